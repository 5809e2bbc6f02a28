"""What a run leaves in its folder: trades and equity as CSV, the summary, the charts
and a self-contained HTML report.
"""

import json
import os
import re

import numpy as np
import pandas as pd

try:
    from pandas.api.internals import create_dataframe_from_blocks as _from_blocks
except ImportError:  # pandas before 3.0
    _from_blocks = None

from . import account_report as _account
from . import figures as _figures
from .broker import BUY, STATUS_ACCEPTED, STATUS_CANCELLED, STATUS_FILLED, STATUS_REJECTED
from .cells import write_csv
from .kinds import trade_kind

TRADING_DAYS_PER_YEAR = 252


class Outcome:
    """Everything a finished run knows, handed from the runner to the report."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    @property
    def window(self):
        return np.arange(self.first, self.stop)


# ---------------------------------------------------------------- equity and summary

def equity_table(outcome):
    """Per bar: cash, shares and value of every code, equity and drawdown."""
    n = outcome.stop - outcome.first
    codes = list(outcome.data.series)
    shares = np.zeros((len(codes), n), dtype=np.int64)  # one row per code: the frame's int block
    numbers = np.empty((len(codes) + 4, n))  # prices, then cash, market value, equity and drawdown
    changes = {code: [] for code in codes}  # (bar, shares bought, sold or added by a split)
    cash_delta = np.zeros(n)
    cash_delta[0] += outcome.broker.start_cash
    for t in outcome.broker.trades:
        if t.code in changes:
            changes[t.code].append((t.index, t.quantity if t.side == BUY else -t.quantity))
        cash_delta[t.index - outcome.first] += (-(t.amount + t.fee) if t.side == BUY else t.amount - t.fee)
    for e in outcome.broker.events:
        if e.code in changes:
            changes[e.code].append((e.index, e.shares))
    value = np.zeros(n)
    for k, code in enumerate(codes):
        held = np.zeros(n)
        for index, delta in changes[code]:
            held[index - outcome.first] += delta
        held = np.cumsum(held)
        shares[k] = held
        numbers[k] = price = _close_path(outcome, code)
        value += np.where(held != 0, held * np.nan_to_num(price), 0.0)
    for index, payment, _what in outcome.cash_events:
        cash_delta[index - outcome.first] += payment
    cash = np.cumsum(cash_delta)
    equity = cash + value
    peak = np.maximum.accumulate(equity)
    m = len(codes)
    numbers[m] = np.round(cash, 2)
    numbers[m + 1] = np.round(value, 2)
    numbers[m + 2] = np.round(equity, 2)
    numbers[m + 3] = np.round(equity / peak - 1.0, 6)
    times = pd.Series(outcome.clock.texts[outcome.first:outcome.stop])
    names = ["time"] + [kind + code for code in codes for kind in ("shares ", "price ")]
    names += ["cash", "market_value", "equity", "drawdown"]
    return _frame(times, shares, numbers, names)


def _frame(times, shares, numbers, names):
    """The equity table from its time column, its int block (shares of each code) and its float block
    (price of each code, then the account's four columns), columns in the order of `names`.

    Handing pandas the two blocks as they are saves a copy of the whole table (the plain
    constructor gathers one-column arrays into blocks); older pandas gets the plain one.
    """
    m = len(shares)
    places = np.arange(m)
    if _from_blocks is None:
        columns = {"time": times}
        for k in places:
            columns[names[1 + 2 * k]] = shares[k]
            columns[names[2 + 2 * k]] = numbers[k]
        columns.update((name, numbers[m + j]) for j, name in enumerate(names[-4:]))
        return pd.DataFrame(columns)
    time_block = times.array if isinstance(times.dtype, pd.api.extensions.ExtensionDtype) else times.to_numpy()[None]
    blocks = [(time_block, np.array([0])), (shares, 1 + 2 * places),
              (numbers, np.concatenate([2 + 2 * places, 1 + 2 * m + np.arange(4)]))]
    return _from_blocks(blocks, pd.RangeIndex(len(times)), pd.Index(names))


def _close_path(outcome, code):
    """The code's close per bar as traded (the account's prices, not the adjusted ones the strategy sees)."""
    pos = outcome.data.positions(code)[outcome.first:outcome.stop]
    close = outcome.data.series[code].close
    if not len(close):
        return np.full(len(pos), np.nan)
    return np.where(pos >= 0, close[np.maximum(pos, 0)], np.nan)


def summarise(outcome, equity):
    start_equity = outcome.broker.start_cash
    end_equity = float(equity["equity"].iloc[-1])
    days = len({t[:10] for t in equity["time"].tolist()})
    total = end_equity / start_equity - 1.0 if start_equity else 0.0
    annual = (1.0 + total) ** (TRADING_DAYS_PER_YEAR / days) - 1.0 if days and total > -1 else -1.0
    dd = equity["drawdown"].to_numpy()
    trough = int(np.argmin(dd))
    peak = int(np.argmax(equity["equity"].to_numpy()[: trough + 1]))
    return {
        "mode": outcome.mode,
        "first_bar": equity["time"].iloc[0],
        "last_bar": equity["time"].iloc[-1],
        "trading_days": days,
        "bars": len(equity),
        "start_equity": round(start_equity, 2),
        "end_equity": round(end_equity, 2),
        "total_return": round(total, 6),
        "annualised_return": round(annual, 6),
        "max_drawdown": round(float(dd[trough]), 6),
        "max_drawdown_amount": round(float(equity["equity"].iloc[peak] - equity["equity"].iloc[trough]), 2),
        "max_drawdown_from": equity["time"].iloc[peak],
        "max_drawdown_to": equity["time"].iloc[trough],
        "fees": round(outcome.broker.fees, 2),
        "dividends": round(sum(p for _i, p, _w in outcome.cash_events), 2),
        "trades": len(outcome.broker.trades),
        "trades_by_kind": _trades_by_kind(outcome.broker.trades),
        "orders": _order_counts(outcome.orders),
        "rejections": _account.rejections_by_rule(outcome.orders),
        "plan_vs_account": _account.plan_vs_account(outcome, equity),
        "module_refusals": dict(sorted(getattr(outcome, "refusals", {}).items(), key=lambda kv: -kv[1])),
        "final_positions": _final_positions(outcome, equity),
        "final_cash": round(float(equity["cash"].iloc[-1]), 2),
        "settings": outcome.settings,
        "seconds": round(outcome.elapsed, 3),
    }


def journal_check(outcome):
    """The module's trade journals in the run folder against the broker's fills and the round-trip matching."""
    from .roundtrips import check_journal, fills_from_trades
    fills = fills_from_trades(outcome.broker.trades)
    checked = {}
    for code in sorted({f.code for f in fills}):
        path = os.path.join(outcome.run_dir, "velmora_trade_%s.csv" % code)
        if os.path.exists(path):
            checked[code] = check_journal(path, [f for f in fills if f.code == code])
    return {"journals": len(checked), "agrees": not any(checked.values()),
            "problems": [p for problems in checked.values() for p in problems]}


def _trades_by_kind(trades):
    kinds = {}
    for t in trades:
        entry = kinds.setdefault(t.label, {"kind": t.kind, "count": 0, "shares": 0, "amount": 0.0, "fees": 0.0})
        entry["count"] += 1
        entry["shares"] += t.quantity
        entry["amount"] = round(entry["amount"] + t.amount, 2)
        entry["fees"] = round(entry["fees"] + t.fee, 2)
    return kinds


def _order_counts(orders):
    names = {STATUS_FILLED: "filled", STATUS_REJECTED: "rejected", STATUS_CANCELLED: "cancelled",
             STATUS_ACCEPTED: "open"}
    counts = {"placed": len(orders), "filled": 0, "rejected": 0, "cancelled": 0, "open": 0}
    for order in orders:
        counts[names.get(order.status, "open")] += 1
    return counts


def _final_positions(outcome, equity):
    plans = (outcome.final_g or {}).get("paramObj") or {}
    positions = {}
    for code in outcome.data.series:
        shares = int(equity["shares " + code].iloc[-1])
        price = equity["price " + code].iloc[-1]
        price = None if pd.isna(price) else float(price)
        plan = plans.get(code)
        status = "active" if plan is not None else ("completed" if code in outcome.names else "not in plan")
        positions[code] = {
            "name": outcome.names.get(code, ""), "shares": shares, "last_price": price,
            "value": round(shares * price, 2) if price is not None else 0.0,
            "plan_position": plan.get("planPositionAmount") if isinstance(plan, dict) else None,
            "plan": status,
        }
    return positions


def summary_text(summary, run_dir=None):
    """The summary table printed at the end of a run."""
    s = summary
    lines = ["velmora %s  %s .. %s  (%d trading days, %d bars)"
             % ("back-test" if s["mode"] == "backtest" else "paper trading", s["first_bar"][:16],
                s["last_bar"][:16], s["trading_days"], s["bars"])]
    if run_dir:
        lines.append("run folder: %s" % run_dir)
    where = s.get("settings", {}).get("module_files")
    if where:
        lines.append("module files: %s" % ("kept in memory during the run, then copied to the run folder"
                                           if where == "memory" else "written in the run folder"))
    rows = [
        ("Start equity", _money(s["start_equity"])),
        ("End equity", _money(s["end_equity"])),
        ("Total return", _pct(s["total_return"])),
        ("Annualised return", _pct(s["annualised_return"])),
        ("Max drawdown", "%s  (%s, %s .. %s)" % (_pct(s["max_drawdown"]), _money(s["max_drawdown_amount"]),
                                                 s["max_drawdown_from"][:16], s["max_drawdown_to"][:16])),
        ("Fees", _money(s["fees"])),
    ]
    if s["dividends"]:
        rows.append(("Dividends", _money(s["dividends"])))
    orders = s["orders"]
    rows.append(("Trades", "%d  (orders: %d placed, %d rejected, %d cancelled, %d open)"
                 % (s["trades"], orders["placed"], orders["rejected"], orders["cancelled"], orders["open"])))
    refusals = s.get("module_refusals")
    if refusals:
        listed = ", ".join(f"{kind} {n:,}" for kind, n in refusals.items())
        rows.append(("Module refusals", f"{sum(refusals.values()):,}  ({listed})"))
    width = max(len(r[0]) for r in rows) + 2
    lines.append("-" * 72)
    lines += ["%-*s%s" % (width, k, v) for k, v in rows]
    if s.get("figures"):
        lines += [""] + figure_lines(s["figures"])
    journal = s.get("journal")
    if journal and journal["journals"]:
        lines.append("Trade journals          %d, %s" % (journal["journals"], "agree with the fills and the round trips"
                                                         if journal["agrees"] else "DIFFER: " + journal["problems"][0]))
    if s["trades_by_kind"]:
        lines.append("")
        lines.append("Trades by kind        count      shares        amount      fees")
        for label, e in s["trades_by_kind"].items():
            lines.append("  %-18s %7d %11d %13s %9s  %s" % (trade_kind(e["kind"]).english, e["count"],
                                                           e["shares"], _money(e["amount"]), _money(e["fees"]), label))
    lines += _account.summary_lines(s)
    lines.append("")
    lines.append("Final positions      shares     price          value  plan")
    for code, p in s["final_positions"].items():
        price = "%.3f" % p["last_price"] if p["last_price"] is not None else "-"
        plan = p["plan"] if p["plan_position"] is None else "%s, planned %s" % (p["plan"], p["plan_position"])
        lines.append("  %-12s %11d %9s %14s  %s  %s" % (code, p["shares"], price, _money(p["value"]), plan, p["name"]))
    lines.append("  %-12s %11s %9s %14s" % ("cash", "", "", _money(s["final_cash"])))
    lines.append("-" * 72)
    return "\n".join(lines)


def figure_lines(f):
    """The main figures: the strategy beside buy-and-hold, the grid's own profit, capital use."""
    s, b = f["risk"]["strategy"], f["risk"]["buy_and_hold"]
    lines = ["%-24s %14s %14s" % ("Figures", "strategy", "buy-and-hold")]
    for label, key, form in (("Total return", "total_return", _pct), ("Annualised return", "annualised_return", _pct),
                             ("Max drawdown", "max_drawdown", _pct), ("Volatility (yearly)", "volatility", _pct),
                             ("Sharpe", "sharpe", _ratio), ("Sortino", "sortino", _ratio),
                             ("Calmar", "calmar", _ratio)):
        lines.append("  %-22s %14s %14s" % (label, _or_dash(s[key], form), _or_dash(b[key], form)))
    bench = f["benchmark"]
    lines.append("  %-22s %14s   beta %s" % ("Excess return", _or_dash(bench["excess_return"], _pct),
                                            _or_dash(bench["beta"], _ratio)))
    grid, trips, capital = f["grid"], f["round_trips"], f["capital"]
    lines.append("Grid profit             realised %s; open purchases marked to market %s (%s shares)"
                 % (_money(grid["realised_profit"]), _money(grid["unrealised_profit"]), _shares(grid["open_shares"])))
    lines.append("Round trips             %d, win rate %s, average win %s, average loss %s"
                 % (trips["count"], _or_dash(trips["win_rate"], _pct), _or_dash(trips["average_win"], _money),
                    _or_dash(trips["average_loss"], _money)))
    lines.append("                        profit factor %s, average holding %s days"
                 % (_or_dash(trips["profit_factor"], _ratio), _or_dash(trips["average_holding_days"], _ratio)))
    lines.append("Capital                 peak deployed %s, average idle cash %s, turnover %s"
                 % (_money(capital["peak_deployed"]), _money(capital["average_idle_cash"]),
                    _or_dash(capital["turnover"], _ratio)))
    for code, limits in f["outside_limits"].items():
        if limits["bars"]:
            lines.append("  %-12s outside its limits: above %s, below %s of bars"
                         % (code, _pct(limits["share_above"]), _pct(limits["share_below"])))
    return lines


def _or_dash(value, form):
    return "-" if value is None else form(value)


def _ratio(x):
    return "%.2f" % x


def _shares(x):
    return "%d" % x if float(x).is_integer() else "%g" % x


def _money(x):
    return f"{x:,.2f}"


def _pct(x):
    return "%.2f %%" % (x * 100)


# ---------------------------------------------------------------- files

def write_outputs(outcome, write_report=True):
    """Write trades.csv, equity.csv, round_trips.csv, summary.json/.txt and (optionally) report.html."""
    equity = equity_table(outcome)
    summary = summarise(outcome, equity)
    risk_free = float((outcome.settings or {}).get("risk_free") or 0.0)
    run_figures, benchmark, matching = _figures.run_figures(outcome, equity, risk_free=risk_free)
    equity["buy_and_hold"] = np.round(benchmark, 2)
    drawing = None
    if write_report:  # the charts are drawn while the tables and the page are written
        from . import charts
        drawing = charts.Drawing(outcome, equity)
    try:
        _write_tables(outcome, summary, equity, run_figures, benchmark, matching, drawing)
    finally:
        if drawing:
            drawing.close()
    return summary, equity


def _write_tables(outcome, summary, equity, run_figures, benchmark, matching, drawing):
    """Everything but the equity table and the figures; the PNG charts and the page with `drawing`."""
    summary["figures"] = _figures.json_ready(run_figures)
    summary["journal"] = journal_check(outcome)
    folder = outcome.run_dir
    write_csv(_figures.round_trip_table(matching), os.path.join(folder, "round_trips.csv"), encoding="utf-8")
    trades = pd.DataFrame([t.as_row() for t in outcome.broker.trades],
                          columns=["order_id", "time", "code", "name", "side", "label", "kind", "quantity",
                                   "price", "amount", "fee", "cash_after", "position_after", "commission",
                                   "stamp_duty", "transfer_fee"])
    write_csv(trades, os.path.join(folder, "trades.csv"), encoding="utf-8")
    write_csv(_account.orders_table(outcome.orders, outcome.names), os.path.join(folder, "orders.csv"),
              encoding="utf-8")
    write_csv(equity, os.path.join(folder, "equity.csv"), encoding="utf-8")
    with open(os.path.join(folder, "summary.json"), "w", encoding="utf-8") as handle:
        json.dump(summary, handle, ensure_ascii=False, indent=2, default=_json_default)
    text = summary_text(summary, folder)
    with open(os.path.join(folder, "summary.txt"), "w", encoding="utf-8") as handle:
        handle.write(text + "\n")
    if drawing:
        from . import report_page
        page = report_page.build_page(outcome, summary, equity, benchmark=benchmark, matching=matching)
        for name, png in drawing.result():
            with open(os.path.join(folder, chart_file_name(name)), "wb") as handle:
                handle.write(png)
        with open(os.path.join(folder, "report.html"), "w", encoding="utf-8") as handle:
            handle.write(page)


def chart_file_name(name):
    """A chart's file name in the run folder: a code's "/" or other path characters made "_"."""
    return re.sub(r"[^\w.+-]", "_", name).lstrip(".") + ".png"


def _json_default(value):
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (np.floating,)):
        return float(value)
    return str(value)

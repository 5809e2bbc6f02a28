"""The run's report page: one self-contained HTML file, with tables of the summary and
interactive charts drawn by a small canvas script embedded in the page.

The page needs no network: the script, its style and the run's data are all inside
it. The data is compact: bar times as minute steps, dense series as scaled integer
steps, step-wise series (plan prices, positions) as their change points only.
"""

import html
import json
import os

import numpy as np

from .broker import BUY, STATUS_REJECTED
from .kinds import TRADE_KINDS, trade_kind
from .rules import RULE_NAMES

_HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT_FILE = os.path.join(_HERE, "report_page.js")

# the trade-kinds table's matplotlib markers as the page's shapes
_SHAPES = {"^": "up", "v": "down", "D": "diamond", "o": "circle", "X": "cross"}
_PLAN_LINES = (("basePrice", "base price", "#2ca02c", []), ("upPrice", "upper limit", "#d62728", [6, 4]),
               ("downPrice", "lower limit", "#9467bd", [6, 4]))
_PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
            "#bcbd22", "#17becf")

_STYLE = """
body{font-family:system-ui,sans-serif;margin:20px auto;max-width:1320px;padding:0 16px;color:#222}
h1{font-size:22px}h2{font-size:18px;margin-top:28px;border-bottom:1px solid #ddd}
h3{font-size:14px;margin:14px 0 4px}table{border-collapse:collapse;font-size:13px;margin:6px 0}
td,th{border:1px solid #d4d4d4;padding:2px 8px;text-align:right;white-space:nowrap}th{background:#f0f0f0}
td.t,th.t{text-align:left}tr.neg td.p{color:#b00}tr.pos td.p{color:#070}
.scroll{max-height:460px;overflow:auto;display:inline-block;border:1px solid #ddd}
.pager{font-size:12px;margin:4px 0}.paged th{cursor:pointer}.scroll th{position:sticky;top:0}
.chart{margin:6px 0 14px}.chart canvas.plot{display:block;cursor:crosshair;user-select:none}
.legend{font-size:12px;color:#333}.legend .item{margin-right:14px;cursor:pointer;white-space:nowrap}
.legend .item i{display:inline-block;width:22px;margin-right:4px;vertical-align:middle}
.legend .item canvas{vertical-align:middle;margin-right:3px}.legend .off{opacity:.35}
#tooltip{position:absolute;display:none;background:rgba(255,255,255,.96);border:1px solid #999;padding:4px 8px;
font-size:12px;pointer-events:none;box-shadow:0 1px 4px rgba(0,0,0,.2);z-index:5;max-width:460px}
#tooltip .trade{color:#0a3d91}.tools{font-size:13px;margin:4px 0}.tools button{margin-right:4px}
.note{color:#666;font-size:12px}.cards{display:flex;flex-wrap:wrap;gap:8px 28px;align-items:flex-start}
pre{background:#f6f6f6;padding:10px;overflow-x:auto;font-size:12px}
"""


# ---------------------------------------------------------------- compact series

def encode_times(timeline):
    """Bar times as minutes since 1970 in the bars' own clock: the first, then the steps."""
    minutes = np.asarray(timeline, dtype="datetime64[m]").astype(np.int64)
    if not len(minutes):
        return {"t0": 0, "d": []}
    return {"t0": 0, "d": np.diff(minutes, prepend=0).tolist()}


def encode_dense(values, decimals):
    """Values rounded to `decimals` as integer steps from the previous known value; None where unknown."""
    values = np.asarray(values, dtype=float)
    known = np.isfinite(values)
    scaled = np.rint(values[known] * 10 ** decimals).astype(np.int64)
    steps = np.diff(scaled, prepend=0)
    out = np.full(len(values), None, dtype=object)
    out[known] = steps.tolist()
    return {"q": decimals, "d": out.tolist()}


def encode_steps(values, decimals=3):
    """[[bar, value], ...] where a step-wise series changes; None where it becomes unknown."""
    values = np.asarray(values, dtype=float)
    if not len(values):
        return []
    rounded = np.where(np.isfinite(values), np.round(values, decimals), np.nan)
    same = (rounded[1:] == rounded[:-1]) | (np.isnan(rounded[1:]) & np.isnan(rounded[:-1]))
    at = np.r_[0, np.flatnonzero(~same) + 1]
    return [[int(i), None if np.isnan(rounded[i]) else float(rounded[i])] for i in at]


# ---------------------------------------------------------------- the charts

def _price_chart(outcome, equity, code):
    first, stop = outcome.first, outcome.stop
    plan = outcome.trace.values.get(code, {})
    series = [{"name": "close", "color": "#444444", "values": encode_dense(equity["price " + code], 3),
               "decimals": 3}]
    for field, name, colour, dash in _PLAN_LINES:
        values = plan.get(field)
        if values is not None and np.isfinite(values[first:stop]).any():
            series.append({"name": name, "color": colour, "dash": dash, "width": 1.3, "fit": 2, "decimals": 3,
                           "steps": encode_steps(values[first:stop])})
    trades = [t for t in outcome.broker.trades if t.code == code]
    markers = [_marker(t, first) for t in trades]
    markers.sort(key=lambda m: m["i"])
    title = "%s %s" % (code, outcome.names.get(code, ""))
    return {"id": "chart-price-" + _slug(code), "title": title.strip() + ": price, grid base and limits, trades",
            "series": series, "markers": markers, "marker_kinds": _kind_legend(trades), "height": 300}


def _marker(trade, first):
    kind = trade_kind(trade.kind)
    side = "buy" if trade.side == BUY else "sell"
    text = "%s %s: %s %d @ %.3f = %s, fee %.2f, holding %d" % (
        html.escape(kind.english), html.escape(trade.label), side, trade.quantity, trade.price, _money(trade.amount),
        trade.fee, trade.position_after)
    return {"i": trade.index - first, "v": trade.price, "shape": _SHAPES.get(kind.marker, "circle"),
            "color": kind.colour,
            "text": "%s %s" % (trade.time[11:16], text)}


def _kind_legend(trades):
    """The kinds this code traded, in the table's order, any other after."""
    counts = {}
    for t in trades:
        counts[t.kind] = counts.get(t.kind, 0) + 1
    order = [k.kind for k in TRADE_KINDS if k.kind in counts] + sorted(set(counts) - {k.kind for k in TRADE_KINDS})
    legend = []
    for name in order:
        kind = trade_kind(name)
        legend.append({"shape": _SHAPES.get(kind.marker, "circle"), "color": kind.colour, "name": kind.english,
                       "count": counts[name]})
    return legend


def _equity_charts(outcome, equity, benchmark=None):
    series = [{"name": "equity", "color": "#1f77b4", "width": 1.4, "values": encode_dense(equity["equity"], 2)}]
    if benchmark is not None:
        series.append({"name": "buy and hold", "color": "#8c8c8c", "width": 1.1, "dash": [5, 3],
                       "values": encode_dense(benchmark, 2)})
    series.append({"name": "start cash", "color": "#bbbbbb", "fit": 2,
                   "steps": [[0, round(float(outcome.broker.start_cash), 2)]]})
    drawdown = [{"name": "drawdown", "color": "#d62728", "area": True, "decimals": 4,
                 "values": encode_dense(equity["drawdown"], 6)}]
    if benchmark is not None:
        bench = np.asarray(benchmark, dtype=float)
        peak = np.fmax.accumulate(bench)
        drawdown.append({"name": "buy and hold drawdown", "color": "#8c8c8c", "dash": [5, 3], "decimals": 4,
                         "values": encode_dense(np.where(peak > 0, bench / peak - 1.0, np.nan), 6)})
    return [{"id": "chart-equity", "title": "Equity (cash + positions at close)"
             + (" against buy and hold" if benchmark is not None else ""), "series": series, "height": 300},
            {"id": "chart-drawdown", "title": "Drawdown from the running peak", "series": drawdown,
             "height": 170, "zero": True, "percent": True}]


def _position_chart(outcome, equity):
    first, stop = outcome.first, outcome.stop
    series = []
    for k, code in enumerate(outcome.data.series):
        colour = _PALETTE[k % len(_PALETTE)]
        held = equity["shares " + code].to_numpy()
        planned = outcome.trace.values.get(code, {}).get("planPositionAmount")
        has_plan = planned is not None and np.isfinite(planned[first:stop]).any()
        if not held.any() and not has_plan:
            continue
        series.append({"name": "%s held" % code, "color": colour, "width": 1.5, "decimals": 0,
                       "steps": encode_steps(held, 0)})
        if has_plan:
            series.append({"name": "%s planned" % code, "color": colour, "dash": [5, 3], "decimals": 0,
                           "steps": encode_steps(planned[first:stop], 0)})
    cash = [{"name": "cash", "color": "#7f7f7f", "values": encode_dense(equity["cash"], 2)},
            {"name": "positions at close", "color": "#6baed6", "values": encode_dense(equity["market_value"], 2)}]
    return [{"id": "chart-positions", "title": "Shares held (solid) and the plan's position (dashed)",
             "series": series, "height": 240, "zero": True},
            {"id": "chart-cash", "title": "Cash and the value of the positions", "series": cash, "height": 200,
             "zero": True}]


def chart_specs(outcome, equity, benchmark=None):
    """Every chart of the page, in page order."""
    specs = [_price_chart(outcome, equity, code) for code in outcome.data.series]
    specs += _equity_charts(outcome, equity, benchmark)
    specs += _position_chart(outcome, equity)
    return specs


def _slug(text):
    return "".join(ch if ch.isalnum() else "-" for ch in text)


# ---------------------------------------------------------------- tables

def _table(head, rows, classes=None, numeric_from=1):
    """An HTML table; cells are escaped here. classes: a row's class (e.g. pos/neg)."""
    cells = "".join("<th class='t'>%s</th>" % html.escape(h) if k < numeric_from else "<th>%s</th>" % html.escape(h)
                    for k, h in enumerate(head))
    body = []
    for n, row in enumerate(rows):
        tds = "".join("<td class='t'>%s</td>" % html.escape(str(v)) if k < numeric_from
                      else "<td>%s</td>" % html.escape(str(v)) for k, v in enumerate(row))
        cls = " class='%s'" % classes[n] if classes and classes[n] else ""
        body.append("<tr%s>%s</tr>" % (cls, tds))
    return "<table><thead><tr>%s</tr></thead><tbody>%s</tbody></table>" % (cells, "".join(body))


def _money(x):
    return f"{x:,.2f}"


def _pct(x):
    return "%.2f %%" % (x * 100)


def summary_rows(summary):
    s = summary
    rows = [("Bars", "%s .. %s" % (s["first_bar"][:16], s["last_bar"][:16])),
            ("Trading days", "%d (%d bars)" % (s["trading_days"], s["bars"])),
            ("Start equity", _money(s["start_equity"])), ("End equity", _money(s["end_equity"])),
            ("Total return", _pct(s["total_return"])), ("Annualised return", _pct(s["annualised_return"])),
            ("Max drawdown", "%s (%s)" % (_pct(s["max_drawdown"]), _money(s["max_drawdown_amount"]))),
            ("Max drawdown from .. to", "%s .. %s" % (s["max_drawdown_from"][:16], s["max_drawdown_to"][:16])),
            ("Fees", _money(s["fees"]))]
    if s.get("dividends"):
        rows.append(("Dividends", _money(s["dividends"])))
    orders = s["orders"]
    rows.append(("Trades", str(s["trades"])))
    rows.append(("Orders", "%d placed, %d filled, %d rejected, %d cancelled, %d open"
                 % (orders["placed"], orders["filled"], orders["rejected"], orders["cancelled"], orders["open"])))
    return rows


def _kinds_table(summary):
    rows = []
    for label, e in summary["trades_by_kind"].items():
        rows.append((trade_kind(e["kind"]).english, label, e["count"], e["shares"], _money(e["amount"]),
                     _money(e["fees"])))
    return _table(("Kind", "Label", "Count", "Shares", "Amount", "Fees"), rows, numeric_from=2)


def _positions_table(summary):
    rows = []
    for code, p in summary["final_positions"].items():
        price = "%.3f" % p["last_price"] if p["last_price"] is not None else "-"
        planned = "" if p["plan_position"] is None else p["plan_position"]
        rows.append((code, p["name"], p["shares"], price, _money(p["value"]), p["plan"], planned))
    rows.append(("cash", "", "", "", _money(summary["final_cash"]), "", ""))
    return _table(("Code", "Name", "Shares", "Last price", "Value", "Plan", "Planned position"), rows,
                  numeric_from=2)


def rejections(orders):
    """Rejected orders counted by reason, then by code: [(reason, count, {code: count})]."""
    by_reason = {}
    for order in orders:
        if order.status == STATUS_REJECTED:
            codes = by_reason.setdefault(order.reason or "(no reason given)", {})
            codes[order.code] = codes.get(order.code, 0) + 1
    ordered = sorted(by_reason.items(), key=lambda item: (-sum(item[1].values()), item[0]))
    return [(reason, sum(codes.values()), codes) for reason, codes in ordered]


def _rejections_table(orders):
    rows = [(reason, count, ", ".join("%s: %d" % item for item in codes.items()))
            for reason, count, codes in rejections(orders)]
    if not rows:
        return ""
    return "<h3>Rejected orders</h3>" + _table(("Reason", "Orders", "By code"), rows, numeric_from=1)


def _rules_table(summary):
    """Rejected orders counted by the rule that refused them."""
    rows = [(rule, RULE_NAMES.get(rule, ""), count) for rule, count in (summary.get("rejections") or {}).items()]
    if not rows:
        return ""
    return "<h3>Rejected orders by rule</h3>" + _table(("Rule", "What it refuses", "Orders"), rows, numeric_from=2)


def _plan_account_table(summary):
    """Codes whose plan position and account holding differ: both, and the bar where they parted."""
    parted = summary.get("plan_vs_account") or {}
    rows = [(code, p["name"], p["plan_position"], p["account_shares"], p["first_parted"][:16],
             p["plan_position_then"], p["account_shares_then"]) for code, p in parted.items()]
    if not rows:
        return ""
    return "<h3>Plan and account differ</h3>" + _table(
        ("Code", "Name", "Plan position", "Account shares", "First parted", "Plan then", "Account then"), rows,
        numeric_from=2)


def paged_table(table_id, head, rows, keys=None, numeric_from=1, classes=None, profit_column=None):
    """A long table the page draws a hundred rows at a time, sortable by any column.

    rows: display texts; keys: the values to sort by (numbers sort as numbers).
    Returns (the holder's HTML, the description of the table for the page data).
    """
    rows = [[str(v) for v in row] for row in rows]
    desc = {"id": table_id, "head": list(head), "numeric_from": numeric_from,
            "keys": [list(k) for k in keys] if keys is not None else None}
    if classes is not None:
        rows = [row + [cls] for row, cls in zip(rows, classes)]
        desc["class_column"] = len(head)
    if profit_column is not None:
        desc["profit_column"] = profit_column
    desc["rows"] = rows
    return "<div class='paged' id='%s'></div>" % html.escape(table_id), desc


def trades_table(trades):
    head = ("Time", "Code", "Kind", "Side", "Shares", "Price", "Amount", "Fee", "Cash after", "Holding after")
    rows, keys = [], []
    for t in trades:
        name = trade_kind(t.kind).english
        side = "buy" if t.side == BUY else "sell"
        rows.append((t.time[:16], t.code, name, side, t.quantity, "%.3f" % t.price, _money(t.amount),
                     _money(t.fee), _money(t.cash_after), t.position_after))
        keys.append((t.time, t.code, name, side, t.quantity, t.price, round(t.amount, 2), round(t.fee, 2),
                     round(t.cash_after, 2), t.position_after))
    return paged_table("table-trades", head, rows, keys, numeric_from=4)


def round_trips_table(matching):
    """Every round trip with its profit after fees, then the purchases still open."""
    head = ("Code", "Bought", "Sold", "Shares", "Buy price", "Sell price", "Gross profit", "Fees", "Profit",
            "Days held")
    rows, keys, classes = [], [], []
    for t in matching.trips:
        days = "" if t.holding_days is None else "%.2f" % t.holding_days
        rows.append((t.code, t.buy_time[:16], t.sell_time[:16], _shares(t.quantity), "%.3f" % t.buy_price,
                     "%.3f" % t.sell_price, _money(t.gross_profit), _money(t.fees), _money(t.profit), days))
        keys.append((t.code, t.buy_time, t.sell_time, t.quantity, t.buy_price, t.sell_price,
                     round(t.gross_profit, 2), round(t.fees, 2), round(t.profit, 2),
                     -1 if t.holding_days is None else t.holding_days))
        classes.append("pos" if t.profit > 0 else "neg" if t.profit < 0 else "")
    for lot in matching.open_lots:
        rows.append((lot.code, lot.time[:16], "open", _shares(lot.quantity), "%.3f" % lot.price, "", "",
                     _money(lot.fee), "", ""))
        keys.append((lot.code, lot.time, "~open", lot.quantity, lot.price, -1, 0, round(lot.fee, 2), 0, -1))
        classes.append("")
    return paged_table("table-round-trips", head, rows, keys, numeric_from=3, classes=classes, profit_column=8)


def _shares(x):
    return "%d" % x if float(x).is_integer() else "%g" % x


def _num(value, form):
    return "-" if value is None else form(value)


def _ratio(x):
    return "%.2f" % x


def figure_sections(f):
    """The run's figures as tables: (cards of the main figures for the top, detail tables for below)."""
    s, b = f["risk"]["strategy"], f["risk"]["buy_and_hold"]
    risk_rows = [(label, _num(s[key], form), _num(b[key], form))
                 for label, key, form in (("Total return", "total_return", _pct),
                                          ("Annualised return", "annualised_return", _pct),
                                          ("Max drawdown", "max_drawdown", _pct),
                                          ("Volatility (yearly)", "volatility", _pct), ("Sharpe", "sharpe", _ratio),
                                          ("Sortino", "sortino", _ratio), ("Calmar", "calmar", _ratio))]
    bench = f["benchmark"]
    risk_rows += [("End equity", "", _money(bench["end_equity"])),
                  ("Excess return", _num(bench["excess_return"], _pct), ""),
                  ("Beta to buy and hold", _num(bench["beta"], _ratio), ""),
                  ("Correlation with buy and hold", _num(bench.get("correlation"), _ratio), "")]
    grid, trips, capital = f["grid"], f["round_trips"], f["capital"]
    grid_rows = [("Realised grid profit (closed round trips, after fees)", _money(grid["realised_profit"])),
                 ("Shares still held: mark-to-market profit", _money(grid["unrealised_profit"])),
                 ("Shares still held", _shares(grid["open_shares"])), ("Fees", _money(grid["fees"])),
                 ("Round trips", "%d (%d won, %d lost)" % (trips["count"], trips["wins"], trips["losses"])),
                 ("Win rate", _num(trips["win_rate"], _pct)), ("Average win", _num(trips["average_win"], _money)),
                 ("Average loss", _num(trips["average_loss"], _money)),
                 ("Largest win", _num(trips["largest_win"], _money)),
                 ("Largest loss", _num(trips["largest_loss"], _money)),
                 ("Profit factor", _num(trips["profit_factor"], _ratio)),
                 ("Average holding (days)", _num(trips["average_holding_days"], _ratio))]
    capital_rows = [("Peak capital deployed", _money(capital["peak_deployed"])),
                    ("Average capital deployed", _money(capital["average_deployed"])),
                    ("Average cash idle", _money(capital["average_idle_cash"])),
                    ("Average share of equity idle", _num(capital["average_idle_share"], _pct)),
                    ("Amount traded", _money(capital["traded_amount"])),
                    ("Turnover (traded / average equity)", _num(capital["turnover"], _ratio))]
    cards = [_card("Strategy against buy and hold", _table(("Figure", "Strategy", "Buy and hold"), risk_rows)),
             _card("The grid's own profit and its round trips", _table(("Figure", "Value"), grid_rows)),
             _card("Capital", _table(("Figure", "Value"), capital_rows))]
    parts = []
    per_code = [(code, _money(c["realised_profit"]), _money(c["unrealised_profit"]),
                 c["round_trips"]["count"], _num(c["round_trips"]["win_rate"], _pct),
                 _num(f["outside_limits"].get(code, {}).get("share_above"), _pct),
                 _num(f["outside_limits"].get(code, {}).get("share_below"), _pct))
                for code, c in f["per_code"].items()]
    if per_code:
        parts += ["<h3>Per code</h3>", _table(("Code", "Realised profit", "Held: mark-to-market", "Round trips",
                                                "Win rate", "Bars above the upper limit", "Bars below the lower limit"),
                                               per_code)]
    for name, title in (("strategy", "Deepest drawdowns"), ("buy_and_hold", "Deepest drawdowns of buy and hold")):
        rows = [(d["start"][:16], d["trough"][:16], (d["recovery"] or "not recovered")[:16], _pct(d["depth"]),
                 _money(d["amount"]), d["trading_days"], d["calendar_days"]) for d in f["drawdowns"].get(name, [])]
        if rows:
            parts += ["<h3>%s</h3>" % title, _table(("Peak", "Trough", "Recovery", "Depth", "Amount",
                                                     "Trading days", "Calendar days"), rows, numeric_from=3)]
    months = [(m["month"], _num(m["strategy"], _pct), _num(m["buy_and_hold"], _pct), _num(m["excess"], _pct))
              for m in f["monthly_returns"]]
    if months:
        parts += ["<h3>Monthly returns</h3>", _table(("Month", "Strategy", "Buy and hold", "Excess"), months)]
    return cards, parts


def _card(heading, body):
    return "<div class='card'><h3>%s</h3>%s</div>" % (html.escape(heading), body)


# ---------------------------------------------------------------- the page

def _chart_box(desc):
    return ("<div class='chart' id='%s'><h3>%s</h3><div class='legend'></div><canvas class='plot'></canvas></div>"
            % (html.escape(desc["id"]), html.escape(desc["title"])))


def _script_json(value):
    """JSON that cannot end the script element it sits in."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return text.replace("</", "<\\/").replace("<!--", "<\\!--")


def build_page(outcome, summary, equity, benchmark=None, matching=None):
    """The whole page as text: benchmark is the buy-and-hold equity per bar, matching the
    run's round trips; the figures come from summary["figures"] when the run has them.
    """
    title = "velmora %s report" % ("back-test" if summary["mode"] == "backtest" else "paper-trading")
    specs = chart_specs(outcome, equity, benchmark)
    tables = [("Round trips", round_trips_table(matching))] if matching is not None else []
    trades_holder, trades_desc = trades_table(outcome.broker.trades)
    data = {"time": encode_times(outcome.data.timeline[outcome.first:outcome.stop]), "charts": specs,
            "tables": [desc for _heading, (_holder, desc) in tables] + [trades_desc]}
    with open(SCRIPT_FILE, encoding="utf-8") as handle:
        script = handle.read()
    price_boxes = [_chart_box(s) for s in specs if s["id"].startswith("chart-price-")]
    other_boxes = [_chart_box(s) for s in specs if not s["id"].startswith("chart-price-")]
    settings = json.dumps(summary["settings"], ensure_ascii=False, indent=2, default=str)
    parts = [
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>",
        "<meta name='viewport' content='width=device-width, initial-scale=1'>",
        "<title>%s</title><style>%s</style></head><body>" % (html.escape(title), _STYLE),
        "<h1>%s</h1>" % html.escape(title),
        "<h2>Summary</h2>",
    ]
    cards, details = figure_sections(summary["figures"]) if summary.get("figures") else ([], [])
    cards.insert(0, _card("The run", _table(("Figure", "Value"), summary_rows(summary))))
    parts.append("<div class='cards'>%s</div>" % "".join(cards))
    parts += [
        "<h2>Charts</h2>",
        "<p class='tools'>Wheel: zoom; drag: pan; double-click: everything; hover: the bar's time, values "
        "and trades; click a legend entry to show or hide it. Show the last "
        "<button data-days='1'>day</button><button data-days='5'>week</button>"
        "<button data-days='21'>month</button><button data-days='0'>everything</button></p>",
    ]
    parts += price_boxes + other_boxes
    parts.append("<h2>Details</h2>")
    if summary["trades_by_kind"]:
        parts += ["<h3>Trades by kind</h3>", _kinds_table(summary)]
    parts += ["<h3>Final positions</h3>", _positions_table(summary), _rejections_table(outcome.orders),
              _rules_table(summary), _plan_account_table(summary)]
    parts += details
    for heading, (holder, _desc) in tables:
        parts.append("<h2>%s</h2>%s" % (html.escape(heading), holder))
    parts += ["<h2>Trades</h2>", trades_holder if outcome.broker.trades else "<p>No trades.</p>",
              "<h2>Settings</h2><pre>%s</pre>" % html.escape(settings),
              "<div id='tooltip'></div>",
              "<script type='application/json' id='report-data'>%s</script>" % _script_json(data),
              "<script>%s</script></body></html>" % script]
    return "\n".join(parts)

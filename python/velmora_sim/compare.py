"""Back-test and paper trading on the same plan, bars and settings, side by side.

The two modes differ by design (see the README): a back-test handles every bar
once and fills at its close, paper trading handles only the newest bar, skips
the first minutes of the day, sees each bar form over several ticks and fills
at the next bar's open through order reports. `compare_runs` runs both and
lines their trades up per code, in order, by kind and quantity: a trade made
in both (perhaps at another time or price), or in one mode only.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import difflib
import os
from typing import Any, Dict, List, Optional

import pandas as pd

from .cells import write_csv
from .kinds import trade_kind
from .runner import RunResult, run_backtest, run_paper
from .settings import Account, MarketRules, RunOptions, resolve

COLUMNS = ["code", "status", "kind", "side", "quantity", "backtest_time", "backtest_price", "paper_time",
           "paper_price", "price_difference"]
BOTH, BACKTEST_ONLY, PAPER_ONLY = "both", "back-test only", "paper only"


class Comparison:
    """The two runs and the table of their trades lined up."""

    def __init__(self, backtest: RunResult, paper: RunResult, table: pd.DataFrame, out_dir: str):
        self.backtest, self.paper, self.table, self.out_dir = backtest, paper, table, out_dir

    @property
    def differences(self) -> pd.DataFrame:
        """The rows where the two modes did not make the same trade at the same price."""
        same = (self.table["status"] == BOTH) & (self.table["price_difference"] == 0)
        return self.table[~same]


def compare_runs(plan: Any = None, bars: Any = None, *, plan_text: Optional[str] = None, events: Any = None,
                 account: Optional[Account] = None, rules: Optional[MarketRules] = None,
                 options: Optional[RunOptions] = None, **fields: Any) -> Comparison:
    """Back-test and paper-trade the same inputs (in OUT/backtest and OUT/paper); compare their trades."""
    settings = resolve(account, rules, options, **fields)
    out_dir = settings.options.out_dir or os.path.join(
        "runs", "compare-%s" % _dt.datetime.now().strftime("%Y%m%d-%H%M%S"))
    runs = {}
    for mode, run in (("backtest", run_backtest), ("paper", run_paper)):
        options_of_mode = dataclasses.replace(settings.options, out_dir=os.path.join(out_dir, mode))
        runs[mode] = run(plan, bars, plan_text=plan_text, events=events, account=settings.account,
                         rules=settings.rules, options=options_of_mode)
    table = line_up(runs["backtest"].trades, runs["paper"].trades)
    write_csv(table, os.path.join(out_dir, "compare.csv"), encoding="utf-8")
    return Comparison(runs["backtest"], runs["paper"], table, os.path.abspath(out_dir))


def line_up(backtest_trades, paper_trades) -> pd.DataFrame:
    """Per code, the two sequences of trades matched in order by kind, side and quantity."""
    rows: List[Dict[str, Any]] = []
    codes = list(dict.fromkeys([t.code for t in backtest_trades] + [t.code for t in paper_trades]))
    for code in codes:
        ours = [t for t in backtest_trades if t.code == code]
        theirs = [t for t in paper_trades if t.code == code]
        matcher = difflib.SequenceMatcher(None, [_key(t) for t in ours], [_key(t) for t in theirs],
                                          autojunk=False)
        for tag, a0, a1, b0, b1 in matcher.get_opcodes():
            if tag == "equal":
                rows += [_row(code, BOTH, a, b) for a, b in zip(ours[a0:a1], theirs[b0:b1])]
                continue
            rows += [_row(code, BACKTEST_ONLY, a, None) for a in ours[a0:a1]]
            rows += [_row(code, PAPER_ONLY, None, b) for b in theirs[b0:b1]]
    table = pd.DataFrame(rows, columns=COLUMNS)
    order = table["backtest_time"].where(table["backtest_time"] != "", table["paper_time"])
    return table.assign(_order=order).sort_values(["_order", "code"], kind="stable").drop(columns="_order") \
        .reset_index(drop=True)


def _key(trade):
    return trade.kind, trade.side, trade.quantity


def _row(code, status, ours, theirs):
    one = ours or theirs
    return {"code": code, "status": status, "kind": one.kind, "side": "buy" if one.side == 23 else "sell",
            "quantity": one.quantity,
            "backtest_time": ours.time if ours else "", "backtest_price": ours.price if ours else "",
            "paper_time": theirs.time if theirs else "", "paper_price": theirs.price if theirs else "",
            "price_difference": round(theirs.price - ours.price, 6) if ours and theirs else ""}


def comparison_text(comparison: Comparison, rows: int = 40) -> str:
    """The figures of both runs and the first trades where they differ."""
    b, p = comparison.backtest.summary, comparison.paper.summary
    lines = ["velmora back-test against paper trading, %s .. %s" % (b["first_bar"][:16], b["last_bar"][:16]),
             "folder: %s" % comparison.out_dir, "-" * 72,
             "%-22s %14s %14s" % ("", "back-test", "paper")]
    figures = (("Trades", "trades", "%d"), ("Total return", "total_return", "pct"), ("Fees", "fees", "%.2f"),
               ("End equity", "end_equity", "%.2f"))
    for label, key, form in figures:
        cells = [("%.2f %%" % (s[key] * 100)) if form == "pct" else form % s[key] for s in (b, p)]
        lines.append("%-22s %14s %14s" % (label, cells[0], cells[1]))
    rejected = [sum((s.get("rejections") or {}).values()) for s in (b, p)]
    lines.append("%-22s %14d %14d" % ("Rejected orders", rejected[0], rejected[1]))
    table = comparison.table
    counts = table["status"].value_counts()
    lines.append("")
    lines.append("Trades lined up: %d in both (%d at another price), %d back-test only, %d paper only"
                 % (counts.get(BOTH, 0), int(((table["status"] == BOTH) & (table["price_difference"] != 0)).sum()),
                    counts.get(BACKTEST_ONLY, 0), counts.get(PAPER_ONLY, 0)))
    differences = comparison.differences
    if len(differences):
        lines.append("")
        lines.append("  %-10s %-15s %-13s %7s  %-16s %8s  %-16s %8s"
                     % ("code", "where", "kind", "shares", "back-test", "price", "paper", "price"))
        for r in differences.head(rows).itertuples():
            lines.append("  %-10s %-15s %-13s %7d  %-16s %8s  %-16s %8s"
                         % (r.code, r.status, trade_kind(r.kind).english, r.quantity, r.backtest_time[:16],
                            r.backtest_price,
                            r.paper_time[:16], r.paper_price))
        if len(differences) > rows:
            lines.append("  ... %d more in compare.csv" % (len(differences) - rows))
    lines.append("-" * 72)
    return "\n".join(lines)

"""Where the plan and the account part: every order with its outcome, the rejections by rule,
and per code the plan's position beside the account's holding.

In a back-test the strategy applies its own orders whatever the broker does, so
an order the account refused leaves the plan counting shares the account never
bought (or sold). These pieces show it in orders.csv, summary.json and the
summary table.
"""

from __future__ import annotations

from typing import Any, Dict, List

import numpy as np
import pandas as pd

from .broker import STATUS_REJECTED
from .rules import RULE_NAMES

ORDER_COLUMNS = ["order_id", "time", "code", "name", "side", "label", "kind", "quantity", "price", "status",
                 "status_code", "fill_time", "fill_price", "fill_amount", "fee", "rule", "reason"]


def orders_table(orders, names: Dict[str, str]) -> pd.DataFrame:
    """orders.csv: every order placed, with its status, its fill and the reason it was refused."""
    return pd.DataFrame([o.as_row(names.get(o.code, "")) for o in orders], columns=ORDER_COLUMNS)


def rejections_by_rule(orders) -> Dict[str, int]:
    """{rule: count} of the refused orders, in the order the rules are checked."""
    counts = {}
    for order in orders:
        if order.status == STATUS_REJECTED:
            counts[order.rule] = counts.get(order.rule, 0) + 1
    return {rule: counts[rule] for rule in RULE_NAMES if rule in counts}


def plan_vs_account(outcome, equity: pd.DataFrame) -> Dict[str, Dict[str, Any]]:
    """Per code whose plan position and account holding ever differed: both now, and where they parted.

    The plan's position counts once its first purchase is done (before it, the
    configured position is a target, not a holding) and is 0 after the plan ends.
    """
    parted = {}
    times = equity["time"].tolist()
    for code in outcome.data.series:
        planned = outcome.trace.held_by_plan.get(code)
        if planned is None:
            continue
        plan = planned[outcome.first:outcome.stop]
        held = equity["shares " + code].to_numpy()
        known = np.isfinite(plan)
        differs = known & (np.where(known, plan, 0) != held)
        if not differs.any():
            continue
        k = int(np.argmax(differs))
        last = int(np.flatnonzero(known)[-1])
        parted[code] = {
            "name": outcome.names.get(code, ""),
            "plan_position": _number(plan[last]), "account_shares": int(held[-1]),
            "first_parted": times[k],
            "plan_position_then": _number(plan[k]), "account_shares_then": int(held[k]),
        }
    return parted


def _number(value):
    value = float(value)
    return int(value) if value.is_integer() else value


def summary_lines(summary: Dict[str, Any]) -> List[str]:
    """The summary table's lines for rejections and for plans the account does not follow."""
    lines = []
    rejected = summary.get("rejections") or {}
    if rejected:
        lines.append("")
        lines.append("Rejected orders by rule")
        for rule, count in rejected.items():
            lines.append("  %-14s %5d  %s" % (rule, count, RULE_NAMES.get(rule, "")))
    parted = summary.get("plan_vs_account") or {}
    if parted:
        lines.append("")
        lines.append("Plan and account differ     plan    account  first parted")
        for code, p in parted.items():
            lines.append("  %-12s %14s %10d  %s (plan %s, account %d)"
                         % (code, p["plan_position"], p["account_shares"], p["first_parted"][:16],
                            p["plan_position_then"], p["account_shares_then"]))
    return lines

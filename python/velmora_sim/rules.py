"""The exchange's rules for an order: T+1, board lots and the daily price limits.

Each rule can be switched off in MarketRules. A rule that refuses an order
gives a Rejection: the rule's key (counted in the summary), the text the
host puts in the order report, and an English reason for orders.csv.
"""

from __future__ import annotations

from typing import Dict, NamedTuple, Optional, Tuple

from .data import BarData
from .fees import decimal, price_tick, round_to_tick
from .settings import MarketRules

# Rule keys, in the order an order is checked.
NO_PRICE, QUANTITY, LOT, PRICE_LIMIT, CASH, SHARES, T_PLUS_1 = (
    "no_price", "quantity", "lot", "price_limit", "cash", "shares", "t_plus_1")
RULE_NAMES = {
    NO_PRICE: "no market price",
    QUANTITY: "quantity below zero",
    LOT: "buy not in whole lots",
    PRICE_LIMIT: "at the daily price limit",
    CASH: "cash does not cover amount and fees",
    SHARES: "shares held do not cover the sale",
    T_PLUS_1: "shares bought today (T+1)",
}


class Rejection(NamedTuple):
    rule: str
    host_text: str   # the order report's cancel info
    reason: str      # English, for orders.csv


class Limits(NamedTuple):
    previous_close: float
    up: float
    down: float


def number_of(code: str) -> str:
    return str(code).partition(".")[0]


class ExchangeRules:
    """The rules of MarketRules applied to the codes of one run's bars."""

    def __init__(self, rules: MarketRules, data: Optional[BarData] = None):
        self.rules = rules
        self.data = data
        self._limits: Dict[Tuple[str, int], Optional[Limits]] = {}
        self._ratios: Dict[Tuple[str, str], float] = {}
        for ev in (data.events if data is not None else ()):
            key = (ev.code, ev.date)
            self._ratios[key] = self._ratios.get(key, 1.0) * ev.ratio

    # -- T+1
    def settles_next_day(self, code: str) -> bool:
        """True when shares bought today can only be sold from the next trading day on."""
        if not self.rules.t_plus_1 or code in self.rules.t0_codes:
            return False
        return not number_of(code).startswith(tuple(self.rules.t0_prefixes))

    # -- lots
    def lot_rejection(self, quantity: int) -> Optional[Rejection]:
        lot = self.rules.lot_size
        if lot > 1 and quantity % lot:
            return Rejection(LOT, "买入数量须为%d股的整数倍" % lot,
                             "a buy of %d shares is not a whole number of lots of %d" % (quantity, lot))
        return None

    # -- price limits
    def limit_rate(self, code: str) -> float:
        rules = self.rules
        if code in rules.limit_rates:
            return rules.limit_rates[code]
        if number_of(code).startswith(tuple(rules.wide_limit_prefixes)):
            return rules.wide_limit_rate
        return rules.limit_rate

    def limits(self, code: str, day: int) -> Optional[Limits]:
        """The limit prices of the code's trading day `day` (an index of its days), or None."""
        if not self.rules.price_limits or self.data is None or day <= 0:
            return None
        key = (code, day)
        if key not in self._limits:
            self._limits[key] = self._day_limits(code, day)
        return self._limits[key]

    def _day_limits(self, code: str, day: int) -> Optional[Limits]:
        rate = self.limit_rate(code)
        series = self.data.series.get(code)
        if not rate or series is None:
            return None
        # On an ex-rights day the limits are taken from the previous close as adjusted for the event.
        previous = float(series.day_close[day - 1]) / self.ex_rights_ratio(code, series.day_dates[day])
        tick = price_tick(code)
        up = round_to_tick(decimal(previous) * (1 + decimal(rate)), tick)
        down = round_to_tick(decimal(previous) * (1 - decimal(rate)), tick)
        return Limits(previous, up, down)

    def ex_rights_ratio(self, code: str, date: str) -> float:
        return self._ratios.get((code, date), 1.0)

    def limit_rejection(self, code: str, side_is_buy: bool, price: float, day: int) -> Optional[Rejection]:
        limits = self.limits(code, day)
        if limits is None:
            return None
        if side_is_buy and price >= limits.up:
            return Rejection(PRICE_LIMIT, "涨停价不能买入",
                             "buy at %s, the upper limit %s (previous close %s)"
                             % (price, limits.up, round(limits.previous_close, 3)))
        if not side_is_buy and price <= limits.down:
            return Rejection(PRICE_LIMIT, "跌停价不能卖出",
                             "sale at %s, the lower limit %s (previous close %s)"
                             % (price, limits.down, round(limits.previous_close, 3)))
        return None

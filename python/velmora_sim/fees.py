"""What an order costs: commission, stamp duty and transfer fee, each booked to the fen.

Amounts are worked in decimal from the prices and rates as written (1.075, not
the binary 1.07499999...), and every fee is rounded to the fen half up, as a
broker books it: 10,750 yuan at a rate of 0.0001 is 1.075, booked 1.08.
Commission is the rate times the amount, at least the minimum per order (an
account can waive the minimum for funds and ETFs); stamp duty is charged on
share sales only; the transfer fee on share buys and sales. Funds and ETFs
pay neither tax nor transfer fee.
"""

from __future__ import annotations

from dataclasses import dataclass
from decimal import ROUND_HALF_UP, Decimal
from typing import Union

from .settings import Account, MarketRules

BUY, SELL = 23, 24
FEN = Decimal("0.01")
FUND_TICK = Decimal("0.001")
SHARE_TICK = Decimal("0.01")

Number = Union[int, float, Decimal]


def decimal(value: Number) -> Decimal:
    """A number as written: a float by its shortest repr, so 1.075 stays 1.075."""
    if isinstance(value, Decimal):
        return value
    if isinstance(value, float):  # numpy's floats too
        return Decimal(repr(float(value)))
    return Decimal(int(value))


def to_fen(value: Number) -> float:
    """Rounded to the fen, halves up (away from zero)."""
    return float(decimal(value).quantize(FEN, rounding=ROUND_HALF_UP))


def round_to_tick(value: Number, tick: Decimal) -> float:
    return float(decimal(value).quantize(tick, rounding=ROUND_HALF_UP))


def order_amount(quantity: int, price: float) -> Decimal:
    """Shares times price, exactly as the decimal price reads."""
    return Decimal(int(quantity)) * decimal(price)


def is_fund(code: str) -> bool:
    """Funds and ETFs by the number: 5xxxxx in Shanghai, 15/16/18xxxx in Shenzhen."""
    number = str(code).partition(".")[0]
    return number[:1] == "5" or number[:2] in ("15", "16", "18")


def price_tick(code: str) -> Decimal:
    return FUND_TICK if is_fund(code) else SHARE_TICK


@dataclass(frozen=True)
class Fees:
    commission: float = 0.0
    stamp_duty: float = 0.0
    transfer_fee: float = 0.0

    @property
    def total(self) -> float:
        return to_fen(decimal(self.commission) + decimal(self.stamp_duty) + decimal(self.transfer_fee))


class FeeSchedule:
    """The fees of one order, from the account's commission and the market's taxes and fees."""

    def __init__(self, account: Account, rules: MarketRules):
        self.rate = decimal(account.commission)
        self.minimum = decimal(account.min_commission)
        self.fund_minimum = account.etf_min_commission
        self.stamp_duty = decimal(rules.stamp_duty)
        self.transfer_fee = decimal(rules.transfer_fee)

    def fees(self, code: str, side: int, amount: Number) -> Fees:
        amount = decimal(amount)
        if amount <= 0:
            return Fees()
        fund = is_fund(code)
        minimum = self.minimum if (self.fund_minimum or not fund) else Decimal(0)
        commission = to_fen(max(amount * self.rate, minimum))
        if fund:
            return Fees(commission)
        stamp = to_fen(amount * self.stamp_duty) if side == SELL else 0.0
        return Fees(commission, stamp, to_fen(amount * self.transfer_fee))

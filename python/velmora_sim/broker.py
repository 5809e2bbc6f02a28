"""The simulated broker: the account, the exchange's rules, and the fills of `passorder`.

The account holds cash and shares at the prices actually traded (never the
front-adjusted prices the strategy is shown), can never go negative, and
refuses what a real account would refuse: a buy the available cash does not
cover with its fees, a sale of shares not held or not yet sellable (T+1), a
buy in odd lots, an order at the day's price limit. Each refused order is kept
with its rule and reason.

In a back-test an order fills at once at the close of the bar being handled;
the strategy applies its own orders whatever the broker does, so a refused
order is where plan and account part. In paper trading an order is first
accepted or rejected (the strategy gets the report, status 57) and fills at
the opening price of the code's next bar; each step reaches the strategy as an
order report.

The start of a trading day (`start_day`) makes yesterday's buys sellable and
books the day's dividends (cash) and splits (shares).
"""

from __future__ import annotations

import bisect
import math
from decimal import Decimal
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

from .data import BarData
from .fees import BUY, SELL, Fees, FeeSchedule, decimal, order_amount, to_fen
from .kinds import kind_of_label
from .rules import CASH, NO_PRICE, QUANTITY, SHARES, T_PLUS_1, ExchangeRules, Rejection
from .settings import Account, MarketRules, resolve

STATUS_ACCEPTED = 50
STATUS_CANCELLED = 54
STATUS_FILLED = 56
STATUS_REJECTED = 57
STATUS_NAMES = {STATUS_ACCEPTED: "open", STATUS_CANCELLED: "cancelled", STATUS_FILLED: "filled",
                STATUS_REJECTED: "rejected"}
_SIDE_NAMES = {BUY: "买入", SELL: "卖出"}

__all__ = ["BUY", "SELL", "STATUS_ACCEPTED", "STATUS_CANCELLED", "STATUS_FILLED", "STATUS_REJECTED",
           "AccountEvent", "BacktestDesk", "Broker", "Order", "PaperDesk", "Trade", "split_code"]


def split_code(code):
    """'512880.SH' -> ('512880', 'SH'); a code without a suffix keeps an empty exchange."""
    instrument, _, exchange = str(code).partition(".")
    return instrument, exchange


class Trade:
    """One fill as the broker booked it; amount and fees in yuan, to the fen."""

    __slots__ = ("amount", "cash_after", "code", "commission", "fee", "index", "label", "name", "order_id",
                 "position_after", "price", "quantity", "side", "stamp_duty", "time", "transfer_fee")

    def __init__(self, **fields):
        self.commission = self.stamp_duty = self.transfer_fee = 0.0
        for key, value in fields.items():
            setattr(self, key, value)

    @property
    def kind(self) -> str:
        """The order label without the strategy's prefix, e.g. 回落卖出."""
        return kind_of_label(self.label)

    def as_row(self) -> Dict[str, Any]:
        return {"order_id": self.order_id, "time": self.time, "code": self.code, "name": self.name,
                "side": "buy" if self.side == BUY else "sell", "label": self.label, "kind": self.kind,
                "quantity": self.quantity, "price": self.price, "amount": round(self.amount, 2),
                "fee": round(self.fee, 2), "cash_after": round(self.cash_after, 2),
                "position_after": self.position_after, "commission": self.commission,
                "stamp_duty": self.stamp_duty, "transfer_fee": self.transfer_fee}


class AccountEvent(NamedTuple):
    """A dividend paid as cash or a split paid as shares, on its ex-rights day."""

    index: int          # timeline position of the day's first bar
    time: str
    code: str
    kind: str           # "dividend" or "split"
    ratio: float
    shares_before: int
    cash: float         # yuan paid
    shares: int         # shares added


class AccountRecord:
    """The account funds record handed to `handlebar`; always shows the broker's current cash."""

    def __init__(self, broker):
        self._broker = broker
        self.m_strAccountID = broker.acc_id

    @property
    def m_dAvailable(self):
        return self._broker.available_cash

    @property
    def m_dBalance(self):
        return self._broker.cash


class PositionRecord:
    """One holding as `get_trade_detail_data(accID, "stock", "position")` lists it."""

    def __init__(self, code, name, volume, available, cost):
        self.m_strInstrumentID, self.m_strExchangeID = split_code(code)
        self.m_strInstrumentName = name
        self.m_nVolume = int(volume)
        self.m_nCanUseVolume = int(available)
        self.m_dOpenPrice = float(cost)

    def __repr__(self):
        return "PositionRecord(%s.%s, %d)" % (self.m_strInstrumentID, self.m_strExchangeID, self.m_nVolume)


class Order:
    """An order placed through `passorder`, with what became of it."""

    def __init__(self, order_id, code, side, quantity, label, price_kind, index, time_text, price):
        self.order_id = order_id
        self.code = code
        self.side = side
        self.quantity = quantity
        self.label = label
        self.price_kind = price_kind
        self.index = index
        self.time = time_text
        self.price = price  # the traded price when placed
        self.status = None
        self.rule = ""      # the rule that refused it
        self.reason = ""    # the host's text for a refusal or cancellation
        self.detail = ""    # the refusal in English
        self.frozen_cash = 0.0
        self.fill = None

    def reject(self, rejection: Rejection) -> None:
        self.status = STATUS_REJECTED
        self.rule, self.reason, self.detail = rejection

    def as_row(self, name: str = "") -> Dict[str, Any]:
        fill = self.fill
        return {"order_id": self.order_id, "time": self.time, "code": self.code, "name": name,
                "side": "buy" if self.side == BUY else "sell", "label": self.label,
                "kind": kind_of_label(self.label), "quantity": self.quantity, "price": self.price,
                "status": STATUS_NAMES.get(self.status, "open"), "status_code": self.status,
                "fill_time": fill.time if fill else "", "fill_price": fill.price if fill else "",
                "fill_amount": round(fill.amount, 2) if fill else "", "fee": round(fill.fee, 2) if fill else "",
                "rule": self.rule, "reason": self.detail or self.reason}


class OrderReport:
    """An order record with the host's field names, as `order_callback` receives it."""

    def __init__(self, order, name, status, traded_price=0.0, traded=0):
        self.m_strInstrumentID, self.m_strExchangeID = split_code(order.code)
        self.m_strInstrumentName = name
        self.m_strOptName = _SIDE_NAMES.get(order.side, str(order.side))
        self.m_strOrderRef = str(order.order_id)
        self.m_strOrderSysID = str(order.order_id)
        self.m_strRemark = order.label
        self.m_nVolumeTraded = int(traded)
        self.m_nVolumeTotal = int(order.quantity)
        self.m_strInsertDate = order.time[:10].replace("-", "")
        self.m_strInsertTime = order.time[11:19].replace(":", "")
        self.m_dTradedPrice = float(traded_price)
        self.m_dTradeAmount = float(traded_price) * int(traded)
        self.m_nOrderStatus = status
        self.m_strCancelInfo = order.reason

    def __repr__(self):
        return "OrderReport(%s %s.%s %s x%d status %d)" % (
            self.m_strRemark, self.m_strInstrumentID, self.m_strExchangeID, self.m_strOptName,
            self.m_nVolumeTotal, self.m_nOrderStatus)


class TradeReport:
    """A trade notice for `on_trade_response`."""

    def __init__(self, trade):
        self.order_id = str(trade.order_id)
        self.price = trade.price
        self.amount = trade.quantity
        self.code = trade.code
        self.time = trade.time

    def __str__(self):
        return "Trade(order_id=%s, code=%s, price=%r, amount=%d, time=%s)" % (
            self.order_id, self.code, self.price, self.amount, self.time)


class Broker:
    """Cash and positions of one simulated stock account, under the market's rules."""

    def __init__(self, account: Optional[Account] = None, rules: Optional[MarketRules] = None, *,
                 names: Optional[Dict[str, str]] = None, data: Optional[BarData] = None, acc_id: str = "SIM001",
                 **fields: Any):
        """The account and rules given (defaults for the rest), single fields such as cash=... on top.

        data: the run's bars, for the price limits and the ex-rights events.
        """
        settings = resolve(account, rules, **fields)
        self.account_settings, self.rules = settings.account, settings.rules
        self.exchange = ExchangeRules(settings.rules, data)
        self.schedule = FeeSchedule(settings.account, settings.rules)
        self.data = data
        self.start_cash = float(settings.account.cash)
        self.cash = self.start_cash
        self.names = dict(names or {})
        self.acc_id = acc_id
        self.positions: Dict[str, int] = {}
        self.costs: Dict[str, float] = {}  # average cost per share
        self.bought_today: Dict[str, int] = {}
        self.frozen_cash = 0.0
        self.frozen_shares: Dict[str, int] = {}
        self.fees = 0.0
        self.trades: List[Trade] = []
        self.events: List[AccountEvent] = []
        self._pending_events = sorted(data.events if data is not None else (), key=lambda ev: ev.date)
        self.account = AccountRecord(self)

    # -- what the account can do
    @property
    def available_cash(self) -> float:
        return self.cash - self.frozen_cash

    def available_shares(self, code: str) -> int:
        """Shares that can be sold now: held, not frozen by an open sale, not bought today under T+1."""
        unsettled = self.bought_today.get(code, 0) if self.exchange.settles_next_day(code) else 0
        return self.positions.get(code, 0) - self.frozen_shares.get(code, 0) - unsettled

    def fees_of(self, code: str, side: int, quantity: int, price: float) -> Tuple[Decimal, Fees]:
        amount = order_amount(quantity, price)
        return amount, self.schedule.fees(code, side, amount)

    def fee_for(self, amount: float, code: Optional[str] = None, side: int = BUY) -> float:
        """The fees of an order of this amount (a fund's when no code is given)."""
        return self.schedule.fees(code or "510000", side, amount).total

    def cost_of_buy(self, code: str, quantity: int, price: float) -> float:
        amount, fees = self.fees_of(code, BUY, quantity, price)
        return to_fen(amount) + fees.total

    def rejection(self, code: str, side: int, quantity: int, price: Optional[float], day: int,
                  frozen_cash: float = 0.0) -> Optional[Rejection]:
        """Why the account or the exchange refuses the order now, or None; frozen_cash is the order's own."""
        if price is None:
            return Rejection(NO_PRICE, "无行情", "no bar of %s yet" % code)
        if quantity < 0:
            return Rejection(QUANTITY, "委托数量无效", "a quantity of %d shares" % quantity)
        if side == BUY:
            return (self.exchange.lot_rejection(quantity)
                    or self.exchange.limit_rejection(code, True, price, day)
                    or self.cash_rejection(code, quantity, price, frozen_cash))
        return self.exchange.limit_rejection(code, False, price, day) or self.shares_rejection(code, quantity)

    def cash_rejection(self, code: str, quantity: int, price: float, frozen_cash: float = 0.0) -> Optional[Rejection]:
        need = self.cost_of_buy(code, quantity, price)
        available = self.available_cash + frozen_cash
        if need > available + 1e-9:
            return Rejection(CASH, "可用资金不足", "needs %.2f with fees, %.2f available" % (need, available))
        return None

    def shares_rejection(self, code: str, quantity: int) -> Optional[Rejection]:
        held = self.positions.get(code, 0) - self.frozen_shares.get(code, 0)
        if quantity > held:
            return Rejection(SHARES, "可用股份不足", "sale of %d shares, %d held" % (quantity, held))
        sellable = self.available_shares(code)
        if quantity > sellable:
            return Rejection(T_PLUS_1, "可卖股份不足（当日买入次日可卖）",
                             "sale of %d shares, %d sellable: %d were bought today (T+1)"
                             % (quantity, sellable, self.bought_today.get(code, 0)))
        return None

    # -- bookings
    def fill(self, order_id: int, code: str, side: int, quantity: int, price: float, label: str, index: int,
             time_text: str) -> Trade:
        """Book a fill the rules allowed and return its Trade."""
        exact, fees = self.fees_of(code, side, quantity, price)
        amount, fee = to_fen(exact), fees.total
        held = self.positions.get(code, 0)
        if side == BUY:
            cash = to_fen(decimal(self.cash) - decimal(amount) - decimal(fee))
            total = held + quantity
            self.costs[code] = (self.costs.get(code, 0.0) * held + amount + fee) / total if total else 0.0
            self.bought_today[code] = self.bought_today.get(code, 0) + quantity
        else:
            cash = to_fen(decimal(self.cash) + decimal(amount) - decimal(fee))
            total = held - quantity
            if total == 0:
                self.costs.pop(code, None)
        if cash < 0 or total < 0:
            raise ValueError("booking %s of %d %s at %s would leave cash %.2f and %d shares"
                             % (_SIDE_NAMES[side], quantity, code, price, cash, total))
        self.cash = cash
        self.positions[code] = total
        self.fees = to_fen(decimal(self.fees) + decimal(fee))
        trade = Trade(order_id=order_id, index=index, time=time_text, code=code,
                      name=self.names.get(code, code), side=side, label=label, quantity=quantity,
                      price=price, amount=amount, fee=fee, cash_after=self.cash, position_after=total,
                      commission=fees.commission, stamp_duty=fees.stamp_duty, transfer_fee=fees.transfer_fee)
        self.trades.append(trade)
        return trade

    def start_day(self, date: str, index: int, time_text: str = "") -> List[AccountEvent]:
        """Open a trading day ("YYYYMMDD"): yesterday's buys become sellable; dividends and splits are booked."""
        self.bought_today.clear()
        booked = []
        while self._pending_events and self._pending_events[0].date <= date:
            event = self._book_event(self._pending_events.pop(0), index, time_text)
            if event is not None:
                booked.append(event)
        self.events.extend(booked)
        return booked

    def _book_event(self, ev, index, time_text) -> Optional[AccountEvent]:
        held = self.positions.get(ev.code, 0)
        series = self.data.series.get(ev.code) if self.data is not None else None
        if held <= 0 or series is None:
            return None
        if getattr(ev, "kind", "dividend") == "split":
            added = int(math.floor(held * (ev.ratio - 1) + 1e-9))
            self.costs[ev.code] = self.costs.get(ev.code, 0.0) * held / (held + added)
            self.positions[ev.code] = held + added
            return AccountEvent(index, time_text, ev.code, "split", ev.ratio, held, 0.0, added)
        day = bisect.bisect_left(series.day_dates, ev.date)
        if day <= 0:
            return None  # no close before the event to measure the dividend by
        before = decimal(float(series.day_close[day - 1]))
        payment = to_fen(Decimal(held) * before * (1 - 1 / decimal(ev.ratio)))
        self.cash = to_fen(decimal(self.cash) + decimal(payment))
        return AccountEvent(index, time_text, ev.code, "dividend", ev.ratio, held, payment, 0)

    @property
    def cash_events(self) -> List[Tuple[int, float, str]]:
        """(timeline position, yuan, what) of every dividend."""
        return [(e.index, e.cash, "%s dividend" % e.code) for e in self.events if e.cash]

    # -- the host's account query
    def position_records(self) -> List[PositionRecord]:
        return [PositionRecord(code, self.names.get(code, code), volume, self.available_shares(code),
                               self.costs.get(code, 0.0))
                for code, volume in self.positions.items() if volume != 0]

    def get_trade_detail_data(self, account_id, account_kind, query_kind, *_more):
        """The host's account query; positions are simulated, other queries give an empty list."""
        if str(query_kind).lower() == "position":
            return self.position_records()
        if str(query_kind).lower() == "account":
            return [self.account]
        return []


def order_side(op_code):
    if op_code not in (BUY, SELL):
        raise ValueError("passorder operation %r is not simulated (23 buy, 24 sale)" % (op_code,))
    return op_code


def record_order(desk, op_code, code, volume, label, price_kind, price):
    """An order as `passorder` hands it over, numbered and kept in the desk's order book."""
    index = desk.market.index
    order = Order(len(desk.orders) + 1, code, order_side(op_code), int(volume), str(label), price_kind,
                  index, desk.clock.texts[index], price)
    desk.orders.append(order)
    return order


def traded_now(desk, code) -> Tuple[Optional[float], int]:
    """The price the code trades at now, as traded (not front-adjusted), and its day index."""
    market = desk.market
    j = market.bar_index(code) if market.has(code) else -1
    if j < 0:
        return None, -1
    series = desk.broker.data.series[code] if desk.broker.data is not None else None
    day = int(series.bar_day[j]) if series is not None else 0
    partial = market.partial
    if partial is not None and code in partial:
        return partial[code][2], day  # the forming bar of paper trading, as traded
    if series is None:
        return market.close_now(code), day
    return float(series.close[j]), day


class BacktestDesk:
    """`passorder` of a back-test: the order fills at once at the close of the current bar, if the rules allow."""

    def __init__(self, broker, market, clock):
        self.broker = broker
        self.market = market
        self.clock = clock
        self.orders = []

    def passorder(self, op_code, order_kind, account_id, code, price_kind, price, volume,
                  strategy_name, quick_trade, label, context=None, *_more):
        close, day = traded_now(self, code)
        if close is None:
            order_side(op_code)
            raise ValueError("passorder for %s at %s: the code has no bar yet"
                             % (code, self.clock.texts[self.market.index]))
        order = record_order(self, op_code, code, volume, label, price_kind, close)
        refused = self.broker.rejection(code, order.side, order.quantity, close, day)
        if refused is not None:
            order.reject(refused)
            return
        order.status = STATUS_FILLED
        if order.quantity > 0:
            order.fill = self.broker.fill(order.order_id, code, order.side, order.quantity, close, order.label,
                                          order.index, order.time)


class PaperDesk:
    """`passorder` of paper trading: accept or reject now, fill at the next bar's open.

    The account's rules (cash, shares, T+1) and the lot rule are checked when the
    order is placed; the price limit and the cash again when it fills, at the
    price it fills at.
    """

    def __init__(self, broker, market, clock):
        self.broker = broker
        self.market = market
        self.clock = clock
        self.orders = []
        self.open_orders = []
        self.reports = []  # (OrderReport, Trade or None) waiting to be delivered

    def passorder(self, op_code, order_kind, account_id, code, price_kind, price, volume,
                  strategy_name, quick_trade, label, context=None, *_more):
        now, _day = traded_now(self, code)
        order = record_order(self, op_code, code, volume, label, price_kind, now)
        refused = self._acceptance_rejection(order, now)
        if refused is not None:
            return self._reject(order, refused)
        broker = self.broker
        if order.side == BUY:
            order.frozen_cash = broker.cost_of_buy(code, order.quantity, now)
            broker.frozen_cash += order.frozen_cash
        else:
            broker.frozen_shares[code] = broker.frozen_shares.get(code, 0) + order.quantity
        order.status = STATUS_ACCEPTED
        self.open_orders.append(order)
        self._report(order, STATUS_ACCEPTED)

    def _acceptance_rejection(self, order, now):
        broker = self.broker
        if now is None:
            return Rejection(NO_PRICE, "无行情", "no bar of %s yet" % order.code)
        if order.quantity < 0:
            return Rejection(QUANTITY, "委托数量无效", "a quantity of %d shares" % order.quantity)
        if order.side == BUY:
            return broker.exchange.lot_rejection(order.quantity) or \
                broker.cash_rejection(order.code, order.quantity, now)
        return broker.shares_rejection(order.code, order.quantity)

    def fill_due(self, index):
        """Fill the open orders placed before timeline position `index` whose code trades then."""
        still_open = []
        for order in self.open_orders:
            price = self.market.open_at(order.code, index) if order.index < index else None
            if price is None:
                still_open.append(order)
                continue
            self._release(order)
            day = self._day_of(order.code, index)
            refused = self.broker.exchange.limit_rejection(order.code, order.side == BUY, price, day)
            if refused is None and order.side == BUY:
                refused = self.broker.cash_rejection(order.code, order.quantity, price)
            if refused is not None:
                self._reject(order, refused)
                continue
            order.status = STATUS_FILLED
            trade = None
            if order.quantity > 0:
                trade = self.broker.fill(order.order_id, order.code, order.side, order.quantity, price,
                                         order.label, index, self.clock.texts[index])
            order.fill = trade
            self._report(order, STATUS_FILLED, price, order.quantity, trade)
        self.open_orders = still_open

    def _day_of(self, code, index):
        data = self.broker.data
        if data is None:
            return 0
        return int(data.series[code].bar_day[self.market.bar_index(code, index)])

    def cancel_open(self, reason="收盘撤单"):
        for order in self.open_orders:
            self._release(order)
            order.reason = reason
            order.detail = "still open at the close: cancelled"
            order.status = STATUS_CANCELLED
            self._report(order, STATUS_CANCELLED)
        self.open_orders = []

    def take_reports(self):
        reports, self.reports = self.reports, []
        return reports

    def _release(self, order):
        if order.side == BUY:
            self.broker.frozen_cash -= order.frozen_cash
            order.frozen_cash = 0.0
        else:
            self.broker.frozen_shares[order.code] -= order.quantity

    def _reject(self, order, rejection):
        order.reject(rejection)
        self._report(order, STATUS_REJECTED)

    def _report(self, order, status, price=0.0, traded=0, trade=None):
        name = self.broker.names.get(order.code, order.code)
        self.reports.append((OrderReport(order, name, status, price, traded), trade))

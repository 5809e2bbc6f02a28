"""The simulated broker: cash, positions, commission, and the fills of `passorder`.

In a back-test an order fills at once at the close of the bar being handled. In
paper trading an order is first accepted (or rejected when the account cannot pay
for it or does not hold the shares) and fills at the opening price of the code's
next bar; each step reaches the module as an order report.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

from .kinds import kind_of_label
from .settings import Account, MarketRules, resolve

BUY, SELL = 23, 24
STATUS_ACCEPTED = 50
STATUS_CANCELLED = 54
STATUS_FILLED = 56
STATUS_REJECTED = 57
_SIDE_NAMES = {BUY: "买入", SELL: "卖出"}


def split_code(code):
    """'512880.SH' -> ('512880', 'SH'); a code without a suffix keeps an empty exchange."""
    instrument, _, exchange = str(code).partition(".")
    return instrument, exchange


class Trade:
    """One fill as the broker booked it."""

    __slots__ = (
        "amount",
        "cash_after",
        "code",
        "fee",
        "index",
        "label",
        "name",
        "order_id",
        "position_after",
        "price",
        "quantity",
        "side",
        "time",
    )

    def __init__(self, **fields):
        for key, value in fields.items():
            setattr(self, key, value)

    @property
    def kind(self) -> str:
        """The order label without the strategy's prefix, e.g. 回落卖出."""
        return kind_of_label(self.label)

    def as_row(self):
        return {"order_id": self.order_id, "time": self.time, "code": self.code, "name": self.name,
                "side": "buy" if self.side == BUY else "sell", "label": self.label, "kind": self.kind,
                "quantity": self.quantity, "price": self.price, "amount": round(self.amount, 2),
                "fee": round(self.fee, 2), "cash_after": round(self.cash_after, 2),
                "position_after": self.position_after}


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
    """An order placed through `passorder`."""

    def __init__(self, order_id, code, side, quantity, label, price_kind, index, time_text, price):
        self.order_id = order_id
        self.code = code
        self.side = side
        self.quantity = quantity
        self.label = label
        self.price_kind = price_kind
        self.index = index
        self.time = time_text
        self.price = price  # the price when placed
        self.status = None
        self.reason = ""
        self.frozen_cash = 0.0
        self.fill = None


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
    """Cash, positions and commission of one simulated stock account."""

    def __init__(self, account: Optional[Account] = None, rules: Optional[MarketRules] = None, *,
                 names: Optional[Dict[str, str]] = None, acc_id: str = "SIM001", **fields: Any):
        """The account and rules given (defaults for the rest), single fields such as cash=... on top."""
        settings = resolve(account, rules, **fields)
        self.account_settings, self.rules = settings.account, settings.rules
        self.start_cash = float(settings.account.cash)
        self.cash = self.start_cash
        self.commission = float(settings.account.commission)
        self.min_commission = float(settings.account.min_commission)
        self.names = dict(names or {})
        self.acc_id = acc_id
        self.positions = {}
        self.costs = {}  # average cost per share
        self.frozen_cash = 0.0
        self.frozen_shares = {}
        self.fees = 0.0
        self.trades = []
        self.account = AccountRecord(self)

    @property
    def available_cash(self):
        return self.cash - self.frozen_cash

    def available_shares(self, code):
        return self.positions.get(code, 0) - self.frozen_shares.get(code, 0)

    def fee_for(self, amount):
        if amount <= 0:
            return 0.0
        return round(max(amount * self.commission, self.min_commission), 2)

    def fill(self, order_id, code, side, quantity, price, label, index, time_text):
        """Book a fill and return its Trade."""
        amount = quantity * price
        fee = self.fee_for(amount)
        held = self.positions.get(code, 0)
        if side == BUY:
            self.cash -= amount + fee
            total = held + quantity
            if total > 0:
                self.costs[code] = (self.costs.get(code, 0.0) * max(held, 0) + amount + fee) / total
            self.positions[code] = total
        else:
            self.cash += amount - fee
            self.positions[code] = held - quantity
            if self.positions[code] == 0:
                self.costs.pop(code, None)
        self.fees += fee
        trade = Trade(order_id=order_id, index=index, time=time_text, code=code,
                      name=self.names.get(code, code), side=side, label=label, quantity=quantity,
                      price=price, amount=amount, fee=fee, cash_after=self.cash,
                      position_after=self.positions[code])
        self.trades.append(trade)
        return trade

    def position_records(self):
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


class BacktestDesk:
    """`passorder` of a back-test: the order fills at once at the close of the current bar."""

    def __init__(self, broker, market, clock):
        self.broker = broker
        self.market = market
        self.clock = clock
        self.orders = []

    def passorder(self, op_code, order_kind, account_id, code, price_kind, price, volume,
                  strategy_name, quick_trade, label, context=None, *_more):
        close = self.market.close_now(code)
        if close is None:
            order_side(op_code)
            raise ValueError("passorder for %s at %s: the code has no bar yet"
                             % (code, self.clock.texts[self.market.index]))
        order = record_order(self, op_code, code, volume, label, price_kind, close)
        order.status = STATUS_FILLED
        if order.quantity > 0:
            order.fill = self.broker.fill(order.order_id, code, order.side, order.quantity, close, order.label,
                                          order.index, order.time)


class PaperDesk:
    """`passorder` of paper trading: accept or reject now, fill at the next bar's open."""

    def __init__(self, broker, market, clock):
        self.broker = broker
        self.market = market
        self.clock = clock
        self.orders = []
        self.open_orders = []
        self.reports = []  # (OrderReport, Trade or None) waiting to be delivered

    def passorder(self, op_code, order_kind, account_id, code, price_kind, price, volume,
                  strategy_name, quick_trade, label, context=None, *_more):
        now = self.market.close_now(code) if self.market.has(code) else None
        order = record_order(self, op_code, code, volume, label, price_kind, now)
        side, quantity = order.side, order.quantity
        if now is None:
            return self._reject(order, "无行情")
        if side == BUY:
            need = quantity * now + self.broker.fee_for(quantity * now)
            if need > self.broker.available_cash:
                return self._reject(order, "可用资金不足")
            order.frozen_cash = need
            self.broker.frozen_cash += need
        else:
            if quantity > self.broker.available_shares(code):
                return self._reject(order, "可用股份不足")
            frozen = self.broker.frozen_shares
            frozen[code] = frozen.get(code, 0) + quantity
        order.status = STATUS_ACCEPTED
        self.open_orders.append(order)
        self._report(order, STATUS_ACCEPTED)

    def fill_due(self, index):
        """Fill the open orders placed before timeline position `index` whose code trades then."""
        still_open = []
        for order in self.open_orders:
            price = self.market.open_at(order.code, index) if order.index < index else None
            if price is None:
                still_open.append(order)
                continue
            self._release(order)
            cost = order.quantity * price + self.broker.fee_for(order.quantity * price)
            if order.side == BUY and cost > self.broker.available_cash:
                self._reject(order, "可用资金不足")
                continue
            order.status = STATUS_FILLED
            trade = None
            if order.quantity > 0:
                trade = self.broker.fill(order.order_id, order.code, order.side, order.quantity, price,
                                         order.label, index, self.clock.texts[index])
            order.fill = trade
            self._report(order, STATUS_FILLED, price, order.quantity, trade)
        self.open_orders = still_open

    def cancel_open(self, reason="收盘撤单"):
        for order in self.open_orders:
            self._release(order)
            order.reason = reason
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

    def _reject(self, order, reason):
        order.status = STATUS_REJECTED
        order.reason = reason
        self._report(order, STATUS_REJECTED)

    def _report(self, order, status, price=0.0, traded=0, trade=None):
        name = self.broker.names.get(order.code, order.code)
        self.reports.append((OrderReport(order, name, status, price, traded), trade))

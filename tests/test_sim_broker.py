"""The simulated broker: commission, back-test fills, paper orders and their reports."""

import numpy as np
import pytest

from velmora_sim.broker import (
    BUY,
    SELL,
    STATUS_ACCEPTED,
    STATUS_CANCELLED,
    STATUS_FILLED,
    STATUS_REJECTED,
    BacktestDesk,
    Broker,
    PaperDesk,
    split_code,
)
from velmora_sim.context import BarClock, MarketView
from velmora_sim.data import BarData, BarSeries

TIMES = ["2024-01-02T09:31", "2024-01-02T09:32", "2024-01-02T09:33"]


@pytest.fixture
def market():
    s = BarSeries("512880.SH", np.array(TIMES, dtype="datetime64[s]"), [1.00, 1.02, 1.04],
                  [1.01, 1.03, 1.05], [0.99, 1.01, 1.03], [1.01, 1.03, 1.05], [1, 1, 1])
    data = BarData({"512880.SH": s})
    return MarketView(data, adjust="asof"), BarClock(data.timeline)


def place(desk, op, quantity, label="velmora反弹买入", code="512880.SH"):
    desk.passorder(op, 1101, "SIM001", code, 3, 0, quantity, "velmora", 1, label, None)


@pytest.mark.parametrize("rate,minimum,amount,fee", [
    (0.0001, 0.0, 10000.0, 1.0),
    (0.0003, 5.0, 10000.0, 5.0),
    (0.0003, 5.0, 100000.0, 30.0),
    (0.0003, 5.0, 0.0, 0.0),
])
def test_commission_is_a_rate_with_a_minimum(rate, minimum, amount, fee):
    assert Broker(commission=rate, min_commission=minimum).fee_for(amount) == fee


def test_buys_and_sales_move_cash_positions_and_fees():
    broker = Broker(cash=10000.0, commission=0.001, min_commission=0.0)
    broker.fill(1, "512880.SH", BUY, 2000, 1.0, "velmora首次买入", 0, "t")
    broker.fill(2, "512880.SH", SELL, 500, 1.2, "velmora回落卖出", 1, "t")
    assert broker.positions == {"512880.SH": 1500}
    assert broker.cash == pytest.approx(10000 - 2000 - 2.0 + 600 - 0.6)
    assert broker.fees == pytest.approx(2.6)
    assert [t.kind for t in broker.trades] == ["首次买入", "回落卖出"]


def test_position_records_carry_the_host_fields():
    broker = Broker()
    broker.fill(1, "512880.SH", BUY, 3000, 1.0, "x", 0, "t")
    (record,) = broker.get_trade_detail_data("SIM001", "stock", "position")
    assert (record.m_strInstrumentID, record.m_strExchangeID, record.m_nVolume) == ("512880", "SH", 3000)
    assert isinstance(record.m_nVolume, int)
    broker.fill(2, "512880.SH", SELL, 3000, 1.0, "x", 0, "t")
    assert broker.get_trade_detail_data("SIM001", "stock", "position") == []


def test_backtest_orders_fill_at_once_at_the_bar_close(market):
    view, clock = market
    broker = Broker(cash=10000.0, commission=0.0, min_commission=0.0)
    desk = BacktestDesk(broker, view, clock)
    view.index = 1
    place(desk, BUY, 1000)
    assert broker.positions["512880.SH"] == 1000
    assert broker.trades[0].price == 1.03 and broker.trades[0].time == "2024-01-02 09:32:00"
    assert broker.account.m_dAvailable == pytest.approx(10000 - 1030)


def test_paper_order_is_accepted_then_fills_at_the_next_bar_open(market):
    view, clock = market
    broker = Broker(cash=10000.0, commission=0.0, min_commission=0.0)
    desk = PaperDesk(broker, view, clock)
    view.index = 0
    place(desk, BUY, 1000)
    (accepted, trade), = desk.take_reports()
    assert accepted.m_nOrderStatus == STATUS_ACCEPTED and trade is None
    assert broker.positions == {} and broker.account.m_dAvailable == pytest.approx(10000 - 1010)
    desk.fill_due(0)
    assert desk.take_reports() == []  # not on the bar that placed it
    desk.fill_due(1)
    (filled, trade), = desk.take_reports()
    assert filled.m_nOrderStatus == STATUS_FILLED
    assert filled.m_dTradedPrice == 1.02 and filled.m_nVolumeTraded == 1000
    assert filled.m_strRemark == "velmora反弹买入"
    assert (filled.m_strInstrumentID, filled.m_strExchangeID) == ("512880", "SH")
    assert broker.positions["512880.SH"] == 1000 and broker.cash == pytest.approx(10000 - 1020)
    assert broker.frozen_cash == 0


@pytest.mark.parametrize("op,quantity,reason", [
    (BUY, 20000, "可用资金不足"),   # 20000 x 1.01 is more than the cash
    (SELL, 100, "可用股份不足"),    # nothing is held
])
def test_paper_orders_the_account_cannot_cover_are_rejected(market, op, quantity, reason):
    view, clock = market
    desk = PaperDesk(Broker(cash=10000.0), view, clock)
    place(desk, op, quantity)
    (report, _trade), = desk.take_reports()
    assert report.m_nOrderStatus == STATUS_REJECTED and report.m_nOrderStatus != 56
    assert report.m_strCancelInfo == reason
    desk.fill_due(1)
    assert desk.take_reports() == []


def test_open_orders_freeze_what_they_need(market):
    view, clock = market
    broker = Broker(cash=3000.0, commission=0.0)
    desk = PaperDesk(broker, view, clock)
    place(desk, BUY, 2000)
    place(desk, BUY, 2000)  # the first order's cash is frozen
    statuses = [r.m_nOrderStatus for r, _t in desk.take_reports()]
    assert statuses == [STATUS_ACCEPTED, STATUS_REJECTED]


def test_a_zero_share_order_still_completes(market):
    view, clock = market
    desk = PaperDesk(Broker(), view, clock)
    place(desk, SELL, 0, label="velmora回落卖出")
    desk.fill_due(1)
    reports = desk.take_reports()
    assert [r.m_nOrderStatus for r, _t in reports] == [STATUS_ACCEPTED, STATUS_FILLED]
    assert reports[1][1] is None and desk.broker.trades == []


def test_orders_open_at_the_end_of_the_day_are_cancelled(market):
    view, clock = market
    broker = Broker(cash=10000.0)
    desk = PaperDesk(broker, view, clock)
    place(desk, BUY, 1000)
    desk.cancel_open()
    statuses = [r.m_nOrderStatus for r, _t in desk.take_reports()]
    assert statuses == [STATUS_ACCEPTED, STATUS_CANCELLED] and broker.frozen_cash == 0


def test_an_unknown_operation_is_refused(market):
    view, clock = market
    with pytest.raises(ValueError, match="not simulated"):
        place(BacktestDesk(Broker(), view, clock), 25, 100)


@pytest.mark.parametrize("code,parts", [("512880.SH", ("512880", "SH")), ("600000", ("600000", ""))])
def test_codes_split_at_the_point(code, parts):
    assert split_code(code) == parts

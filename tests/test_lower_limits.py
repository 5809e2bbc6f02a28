"""Below the lower grid limit (the bottom purchase) and the lower limit moved
after a rebound purchase."""
import pytest

import velmora
from conftest import BAR_TIME, console_lines, managed_g, plan_record

CODE = "512880.SH"


def line(message):
    return BAR_TIME + " " + CODE + message


def bottom_g(**plan_changes):
    plan = dict(dict(downPrice=1.0, upPrice=1.5, upGridRate=0.03, downGridRate=0.03), **plan_changes)
    return managed_g({CODE: plan_record(**plan)})


def set_closes(context, closes):
    context.daily_closes[CODE] = list(closes)


RISING_10 = [1.0 + day / 100 for day in range(10)]


def daily_calls(context):
    return [call for call in context.calls_to("get_market_data") if call[1].get("period") == "1d"]


def bottom_buy(host, price):
    velmora.updateDownPrice(host.context, CODE, price, host.account, host.passorder)


# --- bottom purchase ----------------------------------------------------------------


@pytest.mark.parametrize("price, goes_on", [(0.95, True), (0.951, False)])
def test_depth_of_five_percent(workdir, host, context, price, goes_on):
    bottom_g()
    set_closes(context, RISING_10)
    bottom_buy(host, price)
    assert bool(daily_calls(context)) == goes_on


def test_daily_closes_are_asked_exactly(workdir, host, context):
    bottom_g()
    set_closes(context, RISING_10)
    bottom_buy(host, 0.9)
    assert daily_calls(context) == [((["close"],), {
        "stock_code": [CODE], "period": "1d", "dividend_type": "front", "count": 10})]


@pytest.mark.parametrize("closes", [
    [1.0] * 10,                                   # ma5 equal to ma10
    [2.0 - day / 100 for day in range(10)],       # falling
    [1.0] * 5 + [1.0002] * 5,                     # 1.0002 above 1.0001, equal at 3 decimals
])
def test_no_rising_trend_no_purchase(workdir, host, context, capsys, closes):
    bottom_g()
    set_closes(context, closes)
    bottom_buy(host, 0.9)
    assert host.orders == [] and console_lines(capsys) == []


def test_short_series_averages_what_there_is(workdir, host, context):
    bottom_g()
    set_closes(context, [1.0, 1.1, 1.2])          # ma5 == ma10: all three
    bottom_buy(host, 0.9)
    assert host.orders == []


def test_back_test_bottom_purchase(workdir, host, context, capsys):
    g = bottom_g()
    set_closes(context, RISING_10)
    host.account.m_dAvailable = 2700.0                        # exactly enough
    bottom_buy(host, 0.9)
    assert host.orders == [(23, 1101, "test_account", CODE, 3, 0, 3000, "velmora", 1,
                            "velmora底部横盘买入", context)]
    plan, state = g["paramObj"][CODE], g["otherParamObj"][CODE]
    assert (plan["basePrice"], plan["planPositionAmount"], plan["downPrice"]) == (0.9, 5000, 0.846)
    assert (state["max_price"], state["min_price"], state["lastTradeType"]) == (0.9, 0.9, "买入")
    lines = console_lines(capsys)
    assert lines[:2] == [line("底部横盘买入股数：3000，网格下限修改为：0.846"),
                         "证券ETF512880.SH复原回落、反弹参数"]
    assert lines[-1] == "参数保存成功"
    assert g["order_status"] == {}


def test_live_bottom_purchase_is_pending(workdir, live_host, live_context, capsys):
    g = bottom_g(oneGridAmount=1000.0)
    set_closes(live_context, RISING_10)
    bottom_buy(live_host, 0.9)
    assert live_host.orders[0][6] == 3000 and type(live_host.orders[0][6]) is int
    assert g["order_status"][CODE] == {"tradeType": "底部横盘买入", "code": CODE,
                                       "amount": 3000.0, "price": 0.9}
    assert g["paramObj"][CODE]["downPrice"] == 1.0 and console_lines(capsys) == []


@pytest.mark.parametrize("cash, pending, message", [
    (100.0, None, line("底部横盘买入失败：资金不够，可用资金100.0元，需要购买资金2700.0元")),
    (1e6, {"tradeType": "首次买入", "code": CODE, "amount": 2000, "price": 1.0},
     "('2023-06-12 10:31:00', '512880.SH', '有未成交的委托，一只基金同时只能有一个委托！', "
     "{'tradeType': '首次买入', 'code': '512880.SH', 'amount': 2000, 'price': 1.0})"),
])
def test_bottom_purchase_refused(workdir, live_host, live_context, capsys, cash, pending, message):
    g = bottom_g()
    if pending:
        g["order_status"][CODE] = pending
    live_host.account.m_dAvailable = cash
    set_closes(live_context, RISING_10)
    bottom_buy(live_host, 0.9)
    assert console_lines(capsys) == [message]
    assert live_host.orders == [] and g["order_status"].get(CODE) == pending


def test_bottom_purchase_of_no_shares_places_nothing(workdir, live_host, live_context, capsys):
    g = bottom_g(upGridRate=0.5)                 # a fall of 0.11 is no whole selling step
    set_closes(live_context, RISING_10)
    bottom_buy(live_host, 0.9)
    assert console_lines(capsys) == [line("底部横盘买入失败：委托股数为0，不能下单，计算股数：0")]
    assert live_host.orders == [] and g["order_status"] == {}


@pytest.mark.parametrize("field, price, message", [
    ("upGridRate", 0.9, "错误：upGridRate为0，不能计算网格"),
    ("downPrice", -0.5, "错误：downPrice为0，不能计算网格"),
])
def test_bottom_purchase_zero_divisor(workdir, live_host, live_context, capsys, field, price,
                                      message):
    bottom_g(**{field: 0})
    bottom_buy(live_host, price)
    assert console_lines(capsys) == [line(message)]
    assert live_host.orders == []


def test_grid_step_hands_over_below_the_limit(workdir, host, context, capsys):
    g = bottom_g()
    set_closes(context, RISING_10)
    context.minute_bars[CODE] = {"high": 0.9, "low": 0.9, "close": 0.9}
    host.step(CODE, g)
    lines = console_lines(capsys)
    assert lines[:2] == [line("休眠：价格低于网格下限"),
                         line("底部横盘买入股数：3000，网格下限修改为：0.846")]


# --- lower limit after a rebound purchase ----------------------------------------------


FALLING_20 = [2.0 - day / 100 for day in range(20)]
RISING_20 = [1.0 + day / 100 for day in range(20)]


def normal_g(**plan_changes):
    plan = dict(dict(downGridRate=0.03, upPrice=1.2, downPrice=0.8), **plan_changes)
    return managed_g({CODE: plan_record(**plan)})


@pytest.mark.parametrize("plan_changes, reference, closes, new_limit", [
    ({}, 1.0, FALLING_20, 0.76),                        # 0.76 is not above 0.912: moved down
    ({"downPrice": 0.7}, 1.0, FALLING_20, 0.76),        # candidate above the limit: raised
    ({"downPrice": 0.7}, 1.0, RISING_20, 0.7),          # rising trend: left alone
    ({"downPrice": 0.7}, 1.0, [1.0] * 20, 0.76),        # ma5 equal to ma20: moved
    ({"downGridRate": -0.03}, 1.0, FALLING_20, 0.76),
    ({"downPrice": 0.76}, 1.0, FALLING_20, 0.76),       # equal candidate that passes: kept, printed
    ({"upPrice": 1.0}, 1.0, FALLING_20, 0.76),          # candidate at the floor under upPrice
])
def test_lower_limit_after_a_rebound(workdir, context, capsys, plan_changes, reference, closes,
                                     new_limit):
    g = normal_g(**plan_changes)
    set_closes(context, closes)
    velmora.updateDownPriceForNormal(context, CODE, reference)
    assert g["paramObj"][CODE]["downPrice"] == new_limit
    moved = closes is not RISING_20
    assert console_lines(capsys) == (["512880.SH修改网格下限为：0.76"] if moved else [])
    assert daily_calls(context) == [((["close"],), {
        "stock_code": [CODE], "period": "1d", "dividend_type": "front", "count": 20})]


def test_well_placed_limit_fetches_nothing(workdir, context, capsys):
    g = normal_g(upPrice=1.0, downPrice=0.9)
    velmora.updateDownPriceForNormal(context, CODE, 1.1)      # candidate 0.836, floor 0.76
    assert g["paramObj"][CODE]["downPrice"] == 0.9
    assert daily_calls(context) == [] and console_lines(capsys) == []

"""The grid step: market data, limits, peak and trough, status line, and its
first-purchase, fallback-sale and rebound-purchase branches in both modes."""
import math

import pytest

from conftest import BAR_TIME, console_lines, managed_g, plan_record

CODE = "512880.SH"
PENDING_TEXT = "有未成交的委托，一只基金同时只能有一个委托！"
SAVED = "参数保存成功"


def line(message):
    return BAR_TIME + " " + CODE + message


def set_bar(context, close, high=None, low=None, code=CODE):
    context.minute_bars[code] = {"high": close if high is None else high,
                                 "low": close if low is None else low, "close": close}


def quiet_state(**fields):
    """A state whose peak and trough the bar leaves alone unless a test says otherwise."""
    state = {"max_price": 1e9, "min_price": 0.000001}
    state.update(fields)
    return state


def step_lines(host, g, capsys):
    console_lines(capsys)
    host.step(CODE, g)
    return console_lines(capsys)


def status_lines(lines):
    return [text for text in lines if "当前价格：" in text]


def branch_lines(lines):
    """The lines of the step without the status line and the saves' printouts."""
    return [text for text in lines
            if "当前价格：" not in text and text != SAVED and not text.startswith('"') and text]


def pending_entry(trade_type, amount, price):
    return {"tradeType": trade_type, "code": CODE, "amount": amount, "price": price}


# --- the step itself ----------------------------------------------------------


def test_market_data_and_chart_are_asked_exactly(workdir, host, context):
    g = managed_g({CODE: plan_record()}, {CODE: quiet_state()})
    set_bar(context, 1.0)
    host.step(CODE, g)
    assert context.calls_to("get_market_data")[0] == (
        (["high", "low", "close"],),
        {"stock_code": [CODE], "skip_paused": True, "period": "1m", "dividend_type": "front"})
    assert context.calls_to("paint") == [(("当前价", 1.0, -1, 0), {})]


def test_no_market_data_ends_the_step(workdir, host, context, capsys):
    g = managed_g({CODE: plan_record()})
    assert step_lines(host, g, capsys) == [
        "('2023-06-12 10:31:00', '获取历史价格错误，请检查代码是否正确', '512880.SH')"]
    assert context.calls_to("paint") == []


def test_status_line_text_and_number_kinds(workdir, host, context, capsys):
    g = managed_g({CODE: plan_record()}, {CODE: quiet_state(fallbackRate=0, reboundRate=0.0347)})
    set_bar(context, 1.005)
    assert step_lines(host, g, capsys) == [
        line(" 当前价格：1.005，当前增长率：0.5%，回撤参数：0%,反弹参数：3.47%")]


@pytest.mark.parametrize("close, first_line, goes_on", [
    (0.79, line("休眠：价格低于网格下限"), False),
    (0.8, None, True),                                         # on the limit: not below
    (1.2, None, True),
    (1.21, line("恭喜：价格突破网格上限，只卖不买！"), True),
])
def test_grid_limits(workdir, host, context, capsys, close, first_line, goes_on):
    g = managed_g({CODE: plan_record()}, {CODE: quiet_state()})
    rising_closes(context)
    set_bar(context, close)
    lines = step_lines(host, g, capsys)
    assert (lines[0] == first_line) if first_line else ("当前价格：" in lines[0])
    assert bool(status_lines(lines)) == goes_on


@pytest.mark.parametrize("base", [0, -1.0])
def test_base_price_guard_ends_the_step(workdir, host, context, capsys, base):
    g = managed_g({CODE: plan_record(basePrice=base)}, {CODE: quiet_state()})
    set_bar(context, 1.0)
    assert step_lines(host, g, capsys) == [line("错误：没有最后交易价格，请手工修改")]


def test_fresh_state_takes_peak_and_trough_and_saves_twice(workdir, host, context, capsys):
    g = managed_g({CODE: plan_record()})
    set_bar(context, 1.0, high=1.1, low=0.8)
    lines = step_lines(host, g, capsys)
    state = g["otherParamObj"][CODE]
    assert (state["max_price"], state["min_price"]) == (1.1, 0.8)
    assert (state["fallbackRate"], state["reboundRate"]) == (0.0347, 0.059)
    assert [text for text in lines if "阈值" in text] == [
        "证券ETF512880.SH 正常回落阈值改为：3.47%", "证券ETF512880.SH 大振幅反弹阈值改为：5.9%"]
    assert lines.count(SAVED) == 2
    assert (workdir / "test_velmora_param.tmp").exists()


def test_fallback_threshold_starts_from_the_upper_limit_when_base_is_above(workdir, host, context):
    g = managed_g({CODE: plan_record(basePrice=1.3, upPrice=1.0, downPrice=0.5)},
                  {CODE: quiet_state(max_price=0)})
    set_bar(context, 1.05, high=1.1)
    host.step(CODE, g)
    assert g["otherParamObj"][CODE]["fallbackRate"] == 0.0347


def test_unchanged_peak_and_trough_save_nothing(workdir, host, context, capsys):
    g = managed_g({CODE: plan_record()}, {CODE: quiet_state(max_price=1.0, min_price=1.0)})
    set_bar(context, 1.0)
    assert SAVED not in step_lines(host, g, capsys)
    assert not (workdir / "test_velmora_param.tmp").exists()


@pytest.mark.parametrize("plan_changes, state_changes, bar, message", [
    ({"upGridRate": 0}, {}, {}, "错误：upGridRate为0，不能计算网格"),
    ({"downGridRate": 0.0}, {}, {}, "错误：downGridRate为0.0，不能计算网格"),
    ({}, {"min_price": 0}, {}, "错误：min_price为0，不能计算网格"),
    ({}, {"max_price": 0}, {"high": 0.0}, "错误：max_price为0，不能计算网格"),
    ({"downPrice": 0}, {"min_price": 5}, {"low": 0.0}, "错误：min_price为0.0，不能计算网格"),
])
def test_zero_divisor_leaves_the_code_alone(workdir, host, context, capsys, plan_changes,
                                            state_changes, bar, message):
    g = managed_g({CODE: plan_record(firstBuyFlag="自动买入", **plan_changes)},
                  {CODE: quiet_state(**state_changes)})
    before = {key: dict(value) for key, value in g["otherParamObj"].items()}
    set_bar(context, 1.0, **bar)
    assert step_lines(host, g, capsys) == [line(message)]
    assert host.orders == [] and g["otherParamObj"] == before


# --- first purchase -------------------------------------------------------------


def first_buy_g(**plan_changes):
    return managed_g({CODE: plan_record(firstBuyFlag="自动买入", **plan_changes)},
                     {CODE: quiet_state()})


def test_live_first_buy_with_exactly_enough_cash(workdir, live_host, live_context, capsys):
    g = first_buy_g()
    live_host.account.m_dAvailable = 2000.0
    set_bar(live_context, 1.0)
    lines = step_lines(live_host, g, capsys)
    assert live_host.orders == [(23, 1101, "test_account", CODE, 5, 0, 2000, "velmora", 1,
                                 "velmora首次买入", live_context)]
    assert g["order_status"][CODE] == pending_entry("首次买入", 2000, 1.0)
    assert g["paramObj"][CODE]["firstBuyAmount"] == 2000
    assert g["paramObj"][CODE]["firstBuyFlag"] == "自动买入"
    assert status_lines(lines)                     # the step goes on
    assert not (workdir / "velmora_config.txt").exists()


def test_first_buy_short_of_cash_reports_before_a_pending_order(workdir, live_host,
                                                               live_context, capsys):
    g = first_buy_g()
    g["order_status"][CODE] = pending_entry("首次买入", 2000, 1.0)
    live_host.account.m_dAvailable = 1999.99
    set_bar(live_context, 1.0)
    assert step_lines(live_host, g, capsys) == [
        line("首次买入失败：资金不够，可用资金1999.99元，需要购买资金2000.0元")]
    assert live_host.orders == []


def test_pending_first_buy_ends_every_later_step(workdir, live_host, live_context, capsys):
    g = first_buy_g()
    g["order_status"][CODE] = pending_entry("首次买入", 2000, 1.0)
    set_bar(live_context, 1.0)
    assert step_lines(live_host, g, capsys) == [
        "('2023-06-12 10:31:00', '512880.SH', '有未成交的委托，一只基金同时只能有一个委托！', "
        "{'tradeType': '首次买入', 'code': '512880.SH', 'amount': 2000, 'price': 1.0})"]
    assert live_host.orders == []


@pytest.mark.parametrize("grid_amount, shown", [(1000, "2000"), (1000.0, "2000.0")])
def test_back_test_first_buy_applies_at_once(workdir, host, context, capsys, grid_amount, shown):
    g = managed_g({CODE: plan_record(oneGridAmount=grid_amount, basePrice=0)},
                  {CODE: quiet_state(lastTradeType="卖出")}, first_run_for_test=True)
    set_bar(context, 0.95)
    lines = step_lines(host, g, capsys)
    assert host.orders[0][6] == 2000 and type(host.orders[0][6]) is int
    plan = g["paramObj"][CODE]
    assert (plan["firstBuyFlag"], plan["basePrice"]) == ("手工填写", 0.95)
    assert plan["planPositionAmount"] == 2000 and str(plan["planPositionAmount"]) == shown
    assert g["otherParamObj"][CODE]["lastTradeType"] == "买入"
    assert line("首次买入股数：" + shown) in lines and SAVED in lines
    assert g["order_status"] == {}


def test_back_test_first_buy_only_on_the_first_bar(workdir, host, context):
    g = managed_g({CODE: plan_record()}, {CODE: quiet_state()}, first_run_for_test=False)
    set_bar(context, 1.0)
    host.step(CODE, g)
    assert host.orders == []


def test_first_buy_of_no_shares_places_nothing(workdir, live_host, live_context, capsys):
    g = first_buy_g(firstBuyGrids=0)
    set_bar(live_context, 1.0)
    assert step_lines(live_host, g, capsys) == [
        line("首次买入失败：委托股数为0，不能下单，计算股数：0")]
    assert live_host.orders == [] and g["order_status"] == {}


def test_live_first_buy_with_no_base_price_orders_then_stops(workdir, live_host, live_context,
                                                             capsys):
    g = first_buy_g(basePrice=0)
    set_bar(live_context, 1.0)
    assert step_lines(live_host, g, capsys) == [line("错误：没有最后交易价格，请手工修改")]
    assert len(live_host.orders) == 1 and CODE in g["order_status"]


# --- fallback sale ----------------------------------------------------------------


def sale_g(base=1.0, peak=1.05, threshold=0.002, **plan_changes):
    plan = dict(dict(basePrice=base, upPrice=200, downPrice=0.5), **plan_changes)
    return managed_g({CODE: plan_record(**plan)},
                     {CODE: quiet_state(max_price=peak, fallbackRate=threshold)})


def fall(close, peak):
    return (close - peak) / peak


@pytest.mark.parametrize("threshold, sells", [
    (-fall(1.04, 1.05), True),                                # exactly at the threshold
    (math.nextafter(-fall(1.04, 1.05), 1), False),
])
def test_sale_at_the_exact_fallback_threshold(workdir, host, context, capsys, threshold, sells):
    g = sale_g(threshold=threshold)
    set_bar(context, 1.04)
    lines = step_lines(host, g, capsys)
    assert line("累计回落：0.95%") in lines
    assert bool(host.orders) == sells


@pytest.mark.parametrize("base, close, grid_amount, plan, expected", [
    (100, 129.0, 100, 100000, "2800/100000"),   # 0.29 / 0.01 truncates to 28 grids
    (100, 103.5, 1000, 100000, "3000/100000"),  # 0.035 / 0.01 gives 3
    (100, 103.5, 1000, 2000, "2000/2000"),      # capped by the plan
    (1.0, 1.01, 1000, 5000, "1000/5000"),       # gain exactly one step: 1 grid
])
def test_sale_size(workdir, host, context, capsys, base, close, grid_amount, plan, expected):
    g = sale_g(base=base, peak=close * 1.1, oneGridAmount=grid_amount, planPositionAmount=plan)
    if base == 1.0:
        g["paramObj"][CODE]["upGridRate"] = 0.010000000000000009   # (1.01 - 1.0) / 1.0
    set_bar(context, close)
    lines = step_lines(host, g, capsys)
    assert line("回落卖出股数：" + expected) in lines
    assert host.orders[0][:7] == (24, 1101, "test_account", CODE, 7, 0,
                                  int(expected.split("/")[0]))
    assert host.orders[0][7:10] == ("velmora", 1, "velmora回落卖出")


@pytest.mark.parametrize("held, amount, plan_after", [
    (1500, 1500, 1500),      # the holding caps the sale and becomes the plan
    (5000, 2000, 2000),
])
def test_live_sale_is_capped_by_the_holding(workdir, live_host, live_context, capsys, held,
                                            amount, plan_after):
    g = sale_g(planPositionAmount=2000, oneGridAmount=1000)
    live_host.hold("510050.SH", 700)
    live_host.hold(CODE, held)
    set_bar(live_context, 1.04)
    lines = step_lines(live_host, g, capsys)
    assert live_host.queries == [("test_account", "stock", "position")]
    assert "('当前持仓：', '510050.SH', 700)" in lines
    assert live_host.orders[0][6] == amount
    assert g["paramObj"][CODE]["planPositionAmount"] == plan_after
    assert g["order_status"][CODE] == pending_entry("回落卖出", amount, 1.04)
    assert g["paramObj"][CODE]["basePrice"] == 1.0        # applied only on the fill


def test_live_sale_with_nothing_held_places_nothing(workdir, live_host, live_context, capsys):
    g = sale_g(planPositionAmount=2000)
    set_bar(live_context, 1.04)
    lines = step_lines(live_host, g, capsys)
    assert branch_lines(lines)[-2:] == [
        line("回落卖出股数：0/0"), line("回落卖出失败：委托股数为0，不能下单，计算股数：0")]
    assert g["paramObj"][CODE]["planPositionAmount"] == 0
    assert live_host.orders == [] and g["order_status"] == {}


@pytest.mark.parametrize("close, high, shown", [
    (1.05, 1.05, "0.0%"),      # at the peak
    (1.06, 1.05, "0%"),        # a close above the bar's high: replaced by the integer 0
])
def test_no_fall_back_no_sale(workdir, host, context, capsys, close, high, shown):
    g = sale_g(peak=1.05, threshold=0.002)
    set_bar(context, close, high=high)
    assert line("累计回落：" + shown) in step_lines(host, g, capsys)
    assert host.orders == []


def test_pending_order_stops_the_sale(workdir, live_host, live_context, capsys):
    g = sale_g()
    g["order_status"][CODE] = pending_entry("反弹买入", 2000.0, 0.9)
    set_bar(live_context, 1.04)
    lines = step_lines(live_host, g, capsys)
    assert lines[-1].startswith("('2023-06-12 10:31:00', '512880.SH', '" + PENDING_TEXT)
    assert live_host.orders == [] and live_host.queries == []


def test_back_test_sale_leaving_shares(workdir, host, context, capsys):
    g = sale_g(planPositionAmount=5000)
    set_bar(context, 1.04)
    lines = step_lines(host, g, capsys)
    plan, state = g["paramObj"][CODE], g["otherParamObj"][CODE]
    assert plan["basePrice"] == 1.04 and plan["planPositionAmount"] == 1000
    assert (state["max_price"], state["min_price"], state["reboundRate"]) == (1.04, 1.04, 0.002)
    assert state["lastTradeType"] == "卖出"
    assert lines.count(SAVED) == 1 and g["order_status"] == {}


@pytest.mark.parametrize("other_plans, completed", [({}, True), ({"512660.SH": plan_record()}, False)])
def test_back_test_sale_that_ends_the_plan(workdir, host, context, capsys, other_plans, completed):
    g = sale_g(planPositionAmount=2000)
    g["paramObj"].update(other_plans)
    g["otherParamObj"].update({code: dict(g["otherParamObj"][CODE], code=code) for code in other_plans})
    g["security"] += list(other_plans)
    set_bar(context, 1.04)
    lines = step_lines(host, g, capsys)
    assert CODE not in g["paramObj"] and CODE not in g["otherParamObj"]
    assert g["security"] == list(other_plans)
    assert g["plan_completed"] is completed
    assert "证券ETF512880.SH 计划完成" in lines
    assert ("所有计划完成" in lines) is completed
    log = (workdir / "test_velmora_log.log").read_text().splitlines()
    assert log[0].endswith(" 512880.SH 计划完成")
    assert [entry[20:] for entry in log[1:]] == (["所有计划完成"] if completed else [])
    assert CODE not in (workdir / "test_velmora_config.txt").read_text()
    assert CODE not in (workdir / "test_velmora_param.tmp").read_text()


def test_back_test_sale_of_no_shares_ends_a_plan_at_zero(workdir, host, context, capsys):
    # A plan already at 0 shares: no order, but the sale ends the plan instead of
    # printing "回落卖出股数：0/0" again on every bar that meets the condition.
    g = sale_g(planPositionAmount=0)
    set_bar(context, 1.04)
    lines = step_lines(host, g, capsys)
    assert branch_lines(lines)[1:] == [
        line("回落卖出股数：0/0"), line("回落卖出失败：委托股数为0，不能下单，计算股数：0"),
        "证券ETF512880.SH复原回落、反弹参数", "证券ETF512880.SH 计划完成", "所有计划完成"]
    assert host.orders == [] and g["order_status"] == {}
    assert g["security"] == [] and g["plan_completed"] is True
    assert (workdir / "test_velmora_config.txt").read_text() == ""


# --- rebound purchase ---------------------------------------------------------------


def rebound_g(base=1.0, trough=0.95, threshold=0.002, **plan_changes):
    plan = dict(dict(basePrice=base, downGridRate=0.01, upPrice=1.2, downPrice=0.5), **plan_changes)
    return managed_g({CODE: plan_record(**plan)},
                     {CODE: quiet_state(min_price=trough, reboundRate=threshold)})


def rising_closes(context, code=CODE, days=20):
    context.daily_closes[code] = [1.0 + day / 100 for day in range(days)]


def falling_closes(context, code=CODE, days=20):
    context.daily_closes[code] = [2.0 - day / 100 for day in range(days)]


@pytest.mark.parametrize("threshold, buys", [
    ((0.97 - 0.95) / 0.95, True),
    (math.nextafter((0.97 - 0.95) / 0.95, 1), False),
])
def test_purchase_at_the_exact_rebound_threshold(workdir, host, context, capsys, threshold, buys):
    g = rebound_g(threshold=threshold)
    rising_closes(context)
    set_bar(context, 0.97)
    assert line("累计反弹：2.11%") in step_lines(host, g, capsys)
    assert bool(host.orders) == buys


@pytest.mark.parametrize("close, grids", [(37.5, 2.0), (12.5, 4.0), (65.0, 1.0)])
def test_grids_round_half_to_even(workdir, live_host, live_context, close, grids):
    # Falls of 0.625, 0.875 and 0.35 over a step of 0.25: 2.5, 3.5 and 1.4 grids.
    g = rebound_g(base=100, trough=close * 0.9, downGridRate=0.25, upPrice=200, downPrice=1)
    rising_closes(live_context)
    set_bar(live_context, close)
    live_host.step(CODE, g)
    amount = g["order_status"][CODE]["amount"]
    assert type(amount) is float and amount == 1000 * grids
    assert live_host.orders == [(23, 1101, "test_account", CODE, 3, 0, int(1000 * grids),
                                 "velmora", 1, "velmora反弹买入", live_context)]


@pytest.mark.parametrize("close, down_rate, up", [
    (0.99, 0.010000000000000009, 1.2),   # a fall of exactly one step: (0.99 - 1.0) / 1.0
    (0.97, 0.01, 0.97),                  # exactly at the upper limit
])
def test_strict_purchase_limits(workdir, host, context, capsys, close, down_rate, up):
    g = rebound_g(downGridRate=down_rate, upPrice=up)
    set_bar(context, close)
    lines = step_lines(host, g, capsys)
    assert not any("累计反弹" in text for text in lines)
    assert host.orders == []


def daily_fetches(context, count):
    return [call for call in context.calls_to("get_market_data")
            if call[1].get("period") == "1d" and call[1]["count"] == count]


def test_live_purchase_moves_the_lower_limit(workdir, live_host, live_context, capsys):
    g = rebound_g(downPrice=0.8)
    falling_closes(live_context)
    set_bar(live_context, 0.97)
    lines = step_lines(live_host, g, capsys)
    assert daily_fetches(live_context, 20) == [
        ((["close"],), {"stock_code": [CODE], "period": "1d", "dividend_type": "front", "count": 20})]
    assert "512880.SH修改网格下限为：0.92" in lines
    assert g["paramObj"][CODE]["downPrice"] == 0.92
    assert g["order_status"][CODE] == pending_entry("反弹买入", 3000.0, 0.97)
    assert g["paramObj"][CODE]["planPositionAmount"] == 2000


@pytest.mark.parametrize("cash, pending", [(2909.99, None), (1e6, pending_entry("回落卖出", 1000, 1.0))])
def test_purchase_refused_leaves_the_lower_limit(workdir, live_host, live_context, capsys, cash,
                                                 pending):
    g = rebound_g(downPrice=0.8)
    if pending:
        g["order_status"][CODE] = pending
    live_host.account.m_dAvailable = cash
    falling_closes(live_context)
    set_bar(live_context, 0.97)
    lines = step_lines(live_host, g, capsys)
    if pending is None:
        assert lines[-1] == line("反弹买入失败：资金不够，可用资金2909.99元，需要购买资金2910.0元")
    else:
        assert PENDING_TEXT in lines[-1]
    assert daily_fetches(live_context, 20) == [] and live_host.orders == []
    assert g["paramObj"][CODE]["downPrice"] == 0.8


def test_back_test_purchase_applies_at_once(workdir, host, context, capsys):
    g = rebound_g(downPrice=0.8)
    host.account.m_dAvailable = 2910.0                       # exactly enough
    rising_closes(context)
    set_bar(context, 0.97)
    lines = step_lines(host, g, capsys)
    plan, state = g["paramObj"][CODE], g["otherParamObj"][CODE]
    assert line("反弹买入股数：3000.0") in lines
    assert plan["basePrice"] == 0.97 and plan["planPositionAmount"] == 5000.0
    assert type(plan["planPositionAmount"]) is float
    assert (state["max_price"], state["min_price"], state["fallbackRate"]) == (0.97, 0.97, 0.002)
    assert plan["downPrice"] == 0.8                          # rising trend: limit kept
    assert lines.count(SAVED) == 1 and g["order_status"] == {}


def test_purchase_of_no_shares_places_nothing(workdir, live_host, live_context, capsys):
    g = rebound_g(oneGridAmount=0.2)
    set_bar(live_context, 0.97)
    assert step_lines(live_host, g, capsys)[-1] == line(
        "反弹买入失败：委托股数为0，不能下单，计算股数：0.6000000000000001")
    assert live_host.orders == [] and g["order_status"] == {}
    assert daily_fetches(live_context, 20) == []

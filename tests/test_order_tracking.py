"""Order reports, trade notices and the position query."""
import errno
import os
import types

import pytest

import velmora
from conftest import console_lines, managed_g, order_report, plan_record

CODE = "512880.SH"
OTHER = "512660.SH"

REPORT_LINES = [
    "收到order_callback：", "买入", "证券ETF", "1", "velmora首次买入", "('成交数量', 2000)", "2000",
    "20230612", "103100", "('成交价格', 0.95)", "('成交金额', 1900.0)", "512880.SH", "56",
]


def pending(trade_type, amount, price=1.0, code=CODE):
    return {"tradeType": trade_type, "code": code, "amount": amount, "price": price}


@pytest.fixture
def g(workdir):
    return managed_g({CODE: plan_record(planPositionAmount=3000, downGridRate=0.03),
                      OTHER: plan_record(name="军工ETF")},
                     {CODE: {"max_price": 1.1, "min_price": 0.9, "fallbackRate": 0.03,
                             "reboundRate": 0.04}})


def report(live_context, g, remark, status=56, price=0.95, code=CODE, volume=2000):
    velmora.order_callback(live_context, order_report(code, remark, status, price, volume), g)


def log_lines(workdir):
    return [entry[20:] for entry in (workdir / "velmora_log.log").read_text().splitlines()]


def test_report_lines(g, live_context, capsys):
    g["order_status"][CODE] = pending("首次买入", 2000)
    report(live_context, g, "velmora首次买入")
    assert console_lines(capsys)[:13] == REPORT_LINES


def test_order_callback_takes_the_shared_dictionary(g, live_context):
    other = dict(g)
    velmora.order_callback(live_context, order_report(CODE, "x", 50), other)
    assert velmora.g is other


@pytest.mark.parametrize("remark, order, checks, log", [
    ("velmora首次买入", pending("首次买入", 2000),
     {"firstBuyFlag": "手工填写", "basePrice": 0.95, "planPositionAmount": 2000,
      "lastTradeType": "买入", "fallbackRate": 0.002, "max_price": 1.1, "reboundRate": 0.04},
     "512880.SH首次买入股数：2000"),
    ("velmora回落卖出", pending("回落卖出", 1000),
     {"basePrice": 0.95, "planPositionAmount": 2000, "lastTradeType": "卖出",
      "max_price": 0.95, "min_price": 0.95, "reboundRate": 0.002, "fallbackRate": 0.03},
     "512880.SH卖出数量：1000/3000"),
    ("velmora反弹买入", pending("反弹买入", 2000.0),
     {"basePrice": 0.95, "planPositionAmount": 5000.0, "max_price": 0.95,
      "fallbackRate": 0.002, "reboundRate": 0.04},
     "512880.SH反弹买入:2000.0股"),
    ("velmora底部横盘买入", pending("底部横盘买入", 3000),
     {"basePrice": 0.9, "planPositionAmount": 6000, "downPrice": 0.819, "fallbackRate": 0.002},
     "512880.SH底部横盘买入3000股，网格下限修改为：0.819"),
])
def test_fill_is_applied_and_saved(g, live_context, workdir, remark, order, checks, log):
    g["order_status"][CODE] = order
    g["order_status"][OTHER] = pending("反弹买入", 1000.0, code=OTHER)
    report(live_context, g, remark, price=0.9 if "底部" in remark else 0.95)
    records = dict(g["otherParamObj"][CODE], **g["paramObj"][CODE])
    assert {key: records[key] for key in checks} == checks
    assert type(records["planPositionAmount"]) is type(checks["planPositionAmount"])
    assert list(g["order_status"]) == [OTHER]
    assert log_lines(workdir) == [log]
    saved = (workdir / "velmora_config.txt").read_text()
    assert '"basePrice":' + str(checks["basePrice"]) in saved


def test_bottom_fill_uses_the_magnitude_of_the_rate(g, live_context):
    g["paramObj"][CODE]["downGridRate"] = -0.03
    g["order_status"][CODE] = pending("底部横盘买入", 3000)
    report(live_context, g, "velmora底部横盘买入", price=0.9)
    assert g["paramObj"][CODE]["downPrice"] == 0.819


@pytest.mark.parametrize("amount, plan_after", [(3000, 0), (4000, -1000)])
def test_sale_fill_that_ends_the_plan(g, live_context, workdir, capsys, amount, plan_after):
    g["order_status"][CODE] = pending("回落卖出", amount)
    report(live_context, g, "velmora回落卖出")
    assert CODE not in g["paramObj"] and CODE not in g["otherParamObj"]
    assert g["security"] == [OTHER] and g["plan_completed"] is False
    assert log_lines(workdir) == ["512880.SH卖出数量：%d/3000" % amount, "512880.SH 计划完成"]
    assert "证券ETF512880.SH 计划完成" in console_lines(capsys)
    assert CODE not in (workdir / "velmora_config.txt").read_text()
    assert CODE not in (workdir / "velmora_param.tmp").read_text()
    assert g["order_status"] == {}


def test_last_plan_ended_puts_the_driver_to_rest(g, live_context, workdir):
    for code in (CODE, OTHER):
        g["order_status"][code] = pending("回落卖出", 3000, code=code)
        g["paramObj"][code]["planPositionAmount"] = 3000
        report(live_context, g, "velmora回落卖出", code=code)
    assert g["plan_completed"] is True and g["security"] == []
    assert log_lines(workdir)[-1] == "所有计划完成"
    assert (workdir / "velmora_config.txt").read_text() == ""


@pytest.mark.parametrize("status, code", [(55, CODE), (50, CODE), (56, "159915.SZ")])
def test_reports_that_change_nothing(g, live_context, workdir, capsys, status, code):
    g["order_status"][CODE] = pending("回落卖出", 1000)
    report(live_context, g, "velmora回落卖出", status=status, code=code)
    assert console_lines(capsys)[13:] == [
        "('状态值：', {'512880.SH': {'tradeType': '回落卖出', 'code': '512880.SH', "
        "'amount': 1000, 'price': 1.0}})"]
    assert g["order_status"][CODE] == pending("回落卖出", 1000)
    assert g["paramObj"][CODE]["planPositionAmount"] == 3000
    assert not (workdir / "velmora_config.txt").exists()


def test_second_fill_report_finds_no_entry(g, live_context, workdir, capsys):
    g["order_status"][CODE] = pending("反弹买入", 2000.0)
    report(live_context, g, "velmora反弹买入")
    console_lines(capsys)
    report(live_context, g, "velmora反弹买入")
    assert console_lines(capsys)[13:] == [
        "('512880.SH', '错误：没有状态值，请检查')", "{}", "证券ETF512880.SH没有状态值{}"]
    assert log_lines(workdir)[-1] == "512880.SH没有状态值{}"
    assert g["paramObj"][CODE]["planPositionAmount"] == 5000.0


def test_unknown_label_keeps_the_entry(g, live_context, workdir, capsys):
    g["order_status"][CODE] = pending("回落卖出", 1000)
    report(live_context, g, "手工下单")
    assert len(console_lines(capsys)) == 13
    assert CODE in g["order_status"] and not (workdir / "velmora_config.txt").exists()


def test_fill_applies_the_ordered_amount_not_the_traded_volume(g, live_context):
    g["order_status"][CODE] = pending("反弹买入", 2000.0)
    report(live_context, g, "velmora反弹买入", volume=300)
    assert g["paramObj"][CODE]["planPositionAmount"] == 5000.0


# --- trade notices ---------------------------------------------------------------------


class Trade:
    order_id = "A1"
    price = 0.95
    amount = 2000

    def __str__(self):
        return "trade A1"


def test_trade_notice_is_printed_only(capsys):
    g = managed_g({CODE: plan_record()})
    before = repr(g)
    velmora.on_trade_response(None, Trade())
    assert console_lines(capsys) == ["收到交易完成信息", "trade A1", "A1", "0.95", "2000"]
    assert repr(g) == before


def test_trade_notice_stops_at_a_missing_attribute(capsys):
    with pytest.raises(AttributeError):
        velmora.on_trade_response(None, types.SimpleNamespace(order_id=7))
    assert console_lines(capsys)[-1] == "7"


# --- position query --------------------------------------------------------------------


@pytest.mark.parametrize("holdings, result, printed", [
    ([("510050.SH", 700), (CODE, 3000), (OTHER, 500)], 3000, 2),
    ([], 0, 0),
    ([(CODE, 1000), (CODE, 2000)], 1000, 1),
    ([("512880.sh", 1000)], 0, 1),
    ([(CODE, 0)], 0, 1),
])
def test_position_query(live_host, live_context, capsys, holdings, result, printed):
    for code, volume in holdings:
        live_host.hold(code, volume)
    held = velmora.getCodeCurPosition(live_context, CODE, live_host.get_trade_detail_data)
    assert held == result and type(held) is int
    lines = console_lines(capsys)
    assert len(lines) == printed
    assert live_host.queries == [("test_account", "stock", "position")]
    if holdings:
        assert lines[0] == "('当前持仓：', '%s', %d)" % holdings[0]


@pytest.mark.parametrize("remark, applied", [
    ("velmora首次买入", {"firstBuyFlag": "手工填写", "basePrice": 0.95, "planPositionAmount": 3000}),
    ("velmora回落卖出", {"basePrice": 1.0, "max_price": 1.1}),
    ("velmora反弹买入", {"basePrice": 0.95, "max_price": 0.95, "fallbackRate": 0.002,
                     "planPositionAmount": 3000}),
    ("velmora底部横盘买入", {"basePrice": 0.95, "downPrice": 0.8, "max_price": 1.1}),
])
def test_pending_record_without_amount_stops_where_it_is_needed(g, live_context, workdir, remark,
                                                                applied):
    g["order_status"][CODE] = {"tradeType": "x", "code": CODE, "price": 1.0}
    with pytest.raises(KeyError):
        report(live_context, g, remark)
    records = dict(g["otherParamObj"][CODE], **g["paramObj"][CODE])
    assert {key: records[key] for key in applied} == applied
    assert CODE in g["order_status"] and not (workdir / "velmora_config.txt").exists()


def test_report_lines_come_before_a_code_that_cannot_be_composed(g, live_context, capsys):
    order = order_report(CODE, "velmora首次买入", volume=2000, price=0.95)
    del order.m_strExchangeID
    with pytest.raises(AttributeError):
        velmora.order_callback(live_context, order, g)
    assert console_lines(capsys) == REPORT_LINES[:11]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
@pytest.mark.parametrize("remark, order, plan_after", [
    ("velmora首次买入", pending("首次买入", 2000), 2000),
    ("velmora回落卖出", pending("回落卖出", 1000), 2000),
    ("velmora回落卖出", pending("回落卖出", 3000), None),      # the sale that ends the plan
    ("velmora反弹买入", pending("反弹买入", 2000.0), 5000.0),
    ("velmora底部横盘买入", pending("底部横盘买入", 3000), 6000),
])
def test_fill_whose_log_line_fails_is_still_applied_and_saved(g, live_context, workdir, remark,
                                                              order, plan_after):
    # The disk is full for the log: the fill is applied, its entry cleared and
    # both files saved before the failure reaches the host script.
    (workdir / "velmora_log.log").symlink_to("/dev/full")
    g["order_status"][CODE] = order
    with pytest.raises(OSError) as failure:
        report(live_context, g, remark, price=0.9)
    assert failure.value.errno == errno.ENOSPC
    assert g["order_status"] == {}
    saved = (workdir / "velmora_config.txt").read_text()
    if plan_after is None:
        assert CODE not in g["paramObj"] and CODE not in saved and g["security"] == [OTHER]
    else:
        assert g["paramObj"][CODE]["planPositionAmount"] == plan_after
        assert '"basePrice":0.9,' in saved.splitlines()[0]


class NoUtf8Form:
    def __repr__(self):
        return "\ud800"


def test_report_field_without_a_utf8_form_is_an_ordinary_error(g, live_context):
    order = order_report(CODE, "velmora首次买入", m_strOptName=[NoUtf8Form()])
    with pytest.raises(UnicodeEncodeError):
        velmora.order_callback(live_context, order, g)

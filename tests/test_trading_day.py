"""Whole trading days through the bar driver: a live day with its order
reports, and the console transcript of a back-test day."""
import pandas as pd
import pytest

import velmora
from conftest import SAMPLE_PLAN_LINES, console_lines, managed_g, order_report, plan_record, seeded_g

CODE = "512880.SH"
KEPT = "512660.SH"


def set_bar(context, code, close, high=None, low=None):
    context.minute_bars[code] = {"high": close if high is None else high,
                                 "low": close if low is None else low, "close": close}


def test_live_day(workdir, live_host, live_context, capsys):
    g = managed_g({CODE: plan_record(firstBuyFlag="自动买入", basePrice=1.0, planPositionAmount=0),
                   KEPT: plan_record(name="军工ETF")}, last_time="")
    set_bar(live_context, KEPT, 1.0)

    # First purchase placed, then filled.
    set_bar(live_context, CODE, 1.0)
    live_host.bar(g, "2023-06-12 10:00:00")
    assert live_host.orders[-1][9] == "velmora首次买入" and live_host.orders[-1][6] == 2000
    velmora.order_callback(live_context, order_report(CODE, "velmora首次买入", 56, 1.0, 2000), g)
    assert g["paramObj"][CODE]["firstBuyFlag"] == "手工填写"
    assert g["paramObj"][CODE]["planPositionAmount"] == 2000 and g["order_status"] == {}

    # A rise: a new peak and its threshold, no sale yet.
    set_bar(live_context, CODE, 1.05)
    live_host.bar(g, "2023-06-12 10:01:00")
    assert g["otherParamObj"][CODE]["fallbackRate"] == 0.0182
    assert len(live_host.orders) == 1

    # The fall-back: a sale of the whole holding is placed.
    live_host.hold(CODE, 2000)
    set_bar(live_context, CODE, 1.03)
    console_lines(capsys)
    live_host.bar(g, "2023-06-12 10:02:00")
    lines = console_lines(capsys)
    assert "2023-06-12 10:02:00 512880.SH累计回落：1.9%" in lines
    assert "2023-06-12 10:02:00 512880.SH回落卖出股数：2000/2000" in lines
    assert live_host.orders[-1][:7] == (24, 1101, "test_account", CODE, 7, 0, 2000)
    assert g["order_status"][CODE]["tradeType"] == "回落卖出"

    # Reports before the fill change nothing; the fill ends the plan.
    for status in (50, 55):
        velmora.order_callback(live_context, order_report(CODE, "velmora回落卖出", status, 1.03), g)
    assert CODE in g["order_status"] and g["paramObj"][CODE]["planPositionAmount"] == 2000
    velmora.order_callback(live_context, order_report(CODE, "velmora回落卖出", 56, 1.03, 2000), g)

    assert g["security"] == [KEPT] and CODE not in g["paramObj"] and g["order_status"] == {}
    assert g["plan_completed"] is False
    config = (workdir / "velmora_config.txt").read_text()
    state = (workdir / "velmora_param.tmp").read_text()
    assert config.startswith('"512660.SH":{"name":"军工ETF"') and CODE not in config
    assert state.startswith('"512660.SH":{"code":"512660.SH"') and CODE not in state
    log = [entry[20:] for entry in (workdir / "velmora_log.log").read_text().splitlines()]
    assert log == ["512880.SH首次买入股数：2000", "512880.SH卖出数量：2000/2000", "512880.SH 计划完成"]

    # The remaining plan trades on; the ended one is no longer stepped.
    console_lines(capsys)
    live_host.bar(g, "2023-06-12 10:03:00")
    assert [text for text in console_lines(capsys) if text.startswith("NO:")] == ["NO:1"]


FIRST, SALE, REBOUND, BOTTOM = "510001.SH", "510002.SH", "510003.SH", "510004.SH"


@pytest.fixture
def back_test_day(workdir, host, context):
    g = managed_g({
        FIRST: plan_record(name="甲", firstBuyFlag="自动买入", basePrice=0),
        SALE: plan_record(name="乙", basePrice=100, upPrice=200, downPrice=50),
        REBOUND: plan_record(name="丙", downPrice=0.8),
        BOTTOM: plan_record(name="丁", downPrice=1.0, upPrice=1.5, upGridRate=0.03,
                            downGridRate=0.03),
    }, {
        FIRST: {"max_price": 1.0, "min_price": 1.0},
        SALE: {"max_price": 105.0, "min_price": 100.0},
        REBOUND: {"max_price": 1.0, "min_price": 0.95},
    }, last_time="")
    set_bar(context, FIRST, 1.0)
    set_bar(context, SALE, 103.5)
    set_bar(context, REBOUND, 0.97)
    set_bar(context, BOTTOM, 0.9)
    context.daily_closes[REBOUND] = [2.0 - day / 100 for day in range(20)]
    context.daily_closes[BOTTOM] = [1.0 + day / 100 for day in range(10)]
    return g


def test_back_test_day_transcript(back_test_day, host, capsys):
    host.bar(back_test_day, "2023-06-12 10:31:00")
    at = "2023-06-12 10:31:00 "
    lines = [text for text in console_lines(capsys) if text and not text.startswith('"')]
    assert lines == [
        "NO:1",
        at + FIRST + "首次买入股数：2000",
        "参数保存成功",
        at + FIRST + " 当前价格：1.0，当前增长率：0.0%，回撤参数：0.2%,反弹参数：0.2%",
        "NO:2",
        at + SALE + " 当前价格：103.5，当前增长率：3.5%，回撤参数：0.2%,反弹参数：0.2%",
        at + SALE + "累计回落：1.43%",
        at + SALE + "回落卖出股数：2000/2000",
        "乙" + SALE + "复原回落、反弹参数",
        "乙" + SALE + " 计划完成",
        "参数保存成功",
        "NO:3",
        at + REBOUND + " 当前价格：0.97，当前增长率：-3.0%，回撤参数：0.2%,反弹参数：0.2%",
        at + REBOUND + "累计反弹：2.11%",
        REBOUND + "修改网格下限为：0.92",
        at + REBOUND + "反弹买入股数：3000.0",
        "丙" + REBOUND + "复原回落、反弹参数",
        "参数保存成功",
        "NO:4",
        at + BOTTOM + "休眠：价格低于网格下限",
        at + BOTTOM + "底部横盘买入股数：3000，网格下限修改为：0.846",
        "丁" + BOTTOM + "复原回落、反弹参数",
        "参数保存成功",
        "-" * 60,
    ]
    assert [order[9] for order in host.orders] == [
        "velmora首次买入", "velmora回落卖出", "velmora反弹买入", "velmora底部横盘买入"]
    assert back_test_day["security"] == [FIRST, REBOUND, BOTTOM]
    assert back_test_day["order_status"] == {}


# The opening and closing work on their own.

OPENING_BAR = "2023-06-12 09:33:00"
CLOSING_PAIR = "('2023-06-12 09:33:00', '盘前处理完成\\n')"


@pytest.fixture
def opening_g(workdir):
    g = seeded_g(barDatetime=OPENING_BAR)
    velmora.g = g
    return g


def test_opening_work_loads_registers_and_shows(workdir, opening_g, context, capsys):
    (workdir / "test_velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    velmora.before_trading_start(context, None)
    assert opening_g["first_run"] is False
    assert context.calls_to("set_universe") == [((["512880.SH", "512660.SH"],), {})]
    lines = console_lines(capsys)
    assert lines[:3] == ["用户参数读取成功", "系统参数读取错误，采用初始值！",
                         "('当前股票、基金数量：', 2, ['512880.SH', '512660.SH'])"]
    assert lines[3] == "当前用户参数："
    assert lines[4] == repr(opening_g["paramObj"])
    assert lines[4].startswith("{'512880.SH': {'name': '证券ETF', 'basePrice': 0.892, 'upPrice': 1,")
    assert lines[5] == "当前系统参数："
    assert lines[6] == repr(opening_g["otherParamObj"])
    assert lines[7:] == [CLOSING_PAIR]


def test_exrights_runs_after_the_universe_is_set(workdir, opening_g, live_context, capsys):
    (workdir / "velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    live_context.daily_ex = {code: {code: pd.DataFrame({"close": [1.0]}, index=["20230609"])}
                             for code in ("512880.SH", "512660.SH")}
    velmora.before_trading_start(live_context, None)
    names = [name for name, _, _ in live_context.calls]
    assert names == ["set_universe", "get_market_data_ex", "get_market_data_ex"]
    lines = console_lines(capsys)
    assert "证券ETF512880.SH 首次修改收盘参数" in lines
    # the reference closes were saved before the records were shown
    assert lines.index("参数保存成功") < lines.index("当前用户参数：")
    assert opening_g["otherParamObj"]["512660.SH"]["lastCloseDate"] == "20230609"


def test_unreadable_live_configuration_ends_in_exrights(workdir, opening_g, live_context):
    live_context.daily_ex = {}
    with pytest.raises(KeyError):   # nothing was read: the ex-rights walk finds no codes
        velmora.before_trading_start(live_context, None)
    assert live_context.calls_to("set_universe") == []
    assert opening_g["param_is_ok"] is False and opening_g["first_run"] is False


def test_unreadable_configuration_in_back_test_prints_closing_pair(workdir, opening_g, context,
                                                                    capsys):
    velmora.before_trading_start(context, None)
    assert context.calls_to("set_universe") == []
    assert console_lines(capsys) == [
        "样例配置文件已生成，请修改./test_velmora_config.txt后，重启策略！", CLOSING_PAIR]


@pytest.mark.parametrize("first_run", [False, None, 0.5])
def test_not_first_run_does_nothing(workdir, opening_g, context, capsys, first_run):
    opening_g["first_run"] = first_run
    velmora.before_trading_start(context, None)
    assert console_lines(capsys) == [] and list(workdir.iterdir()) == []
    assert opening_g["first_run"] == first_run


@pytest.mark.parametrize("param_is_ok, saved", [(True, True), (False, False)])
def test_closing_work(workdir, opening_g, context, capsys, param_is_ok, saved):
    (workdir / "test_velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    velmora.read_param_file(context)
    opening_g["paramObj"]["512880.SH"]["basePrice"] = 0.9
    opening_g["param_is_ok"] = param_is_ok
    capsys.readouterr()
    velmora.after_trading_end(context)
    assert ('"basePrice":0.9,' in (workdir / "test_velmora_config.txt").read_text()) == saved
    assert (workdir / "test_velmora_param.tmp").exists() == saved
    expected = ["参数保存成功"] if saved else []
    assert console_lines(capsys)[-3 if saved else 0:] == expected + ["盘后处理完成", ""]


def test_closing_window_minute_1458_runs_the_closing_work(workdir, host, capsys):
    g = managed_g({CODE: plan_record()}, last_time="")
    host.bar(g, "2023-06-12 14:58:00")
    assert console_lines(capsys)[0] == "2023-06-12 14:58:00这段时间不交易"
    assert (workdir / "test_velmora_config.txt").exists()
    console_lines(capsys)
    host.bar(g, "2023-06-12 14:59:00")
    assert console_lines(capsys) == ["2023-06-12 14:59:00这段时间不交易"]

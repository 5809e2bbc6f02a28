"""Opening and closing work of the trading day."""
import pandas as pd
import pytest

import velmora
from conftest import SAMPLE_PLAN_LINES, console_lines, seeded_g

BAR = "2023-06-12 09:33:00"
CLOSING_PAIR = "('2023-06-12 09:33:00', '盘前处理完成\\n')"


@pytest.fixture
def g(workdir):
    g = seeded_g(barDatetime=BAR)
    velmora.g = g
    return g


def test_opening_work_loads_registers_and_shows(workdir, g, context, capsys):
    (workdir / "test_velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    velmora.before_trading_start(context, None)
    assert g["first_run"] is False
    assert context.calls_to("set_universe") == [((["512880.SH", "512660.SH"],), {})]
    lines = console_lines(capsys)
    assert lines[:3] == ["用户参数读取成功", "系统参数读取错误，采用初始值！",
                         "('当前股票、基金数量：', 2, ['512880.SH', '512660.SH'])"]
    assert lines[3] == "当前用户参数："
    assert lines[4].startswith("{'512880.SH': {'name': '证券ETF', 'basePrice': 0.892, 'upPrice': 1,")
    assert lines[5] == "当前系统参数："
    assert lines[6] == repr(g["otherParamObj"])
    assert lines[7:] == [CLOSING_PAIR]


def test_exrights_runs_after_the_universe_is_set(workdir, g, live_context, capsys):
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
    assert g["otherParamObj"]["512660.SH"]["lastCloseDate"] == "20230609"


def test_unreadable_live_configuration_ends_in_exrights(workdir, g, live_context, capsys):
    live_context.daily_ex = {}
    with pytest.raises(KeyError):   # nothing was read: the ex-rights walk finds no codes
        velmora.before_trading_start(live_context, None)
    assert live_context.calls_to("set_universe") == []
    assert g["param_is_ok"] is False and g["first_run"] is False


def test_unreadable_configuration_in_back_test_prints_closing_pair(workdir, g, context, capsys):
    velmora.before_trading_start(context, None)
    assert context.calls_to("set_universe") == []
    assert console_lines(capsys) == [
        "样例配置文件已生成，请修改./test_velmora_config.txt后，重启策略！", CLOSING_PAIR]


@pytest.mark.parametrize("first_run", [False, None, 0.5])
def test_not_first_run_does_nothing(workdir, g, context, capsys, first_run):
    g["first_run"] = first_run
    velmora.before_trading_start(context, None)
    assert console_lines(capsys) == [] and list(workdir.iterdir()) == []
    assert g["first_run"] == first_run


@pytest.mark.parametrize("param_is_ok, saved", [(True, True), (False, False)])
def test_closing_work(workdir, g, context, capsys, param_is_ok, saved):
    (workdir / "test_velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    velmora.read_param_file(context)
    g["paramObj"]["512880.SH"]["basePrice"] = 0.9
    g["param_is_ok"] = param_is_ok
    capsys.readouterr()
    velmora.after_trading_end(context)
    assert ('"basePrice":0.9,' in (workdir / "test_velmora_config.txt").read_text()) == saved
    assert (workdir / "test_velmora_param.tmp").exists() == saved
    expected = ["参数保存成功"] if saved else []
    assert console_lines(capsys)[-3 if saved else 0:] == expected + ["盘后处理完成", ""]

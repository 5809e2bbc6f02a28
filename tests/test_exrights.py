"""Ex-rights adjustment: plans rescaled when the host's adjusted closes moved."""
import pandas as pd
import pytest

import velmora
from conftest import console_lines, default_state

CODE = "512660.SH"
RECENT_KW = dict(period="1d", start_time="", end_time="", count=3, dividend_type="front",
                 fill_data=True, subscribe=True)


def daily(dates, closes):
    return {CODE: pd.DataFrame({"close": closes}, index=dates)}


@pytest.fixture
def g(workdir, shared_g):
    shared_g["security"] = [CODE]
    shared_g["paramObj"] = {CODE: {
        "name": "军工ETF", "basePrice": 1.067, "upPrice": 1.3, "downPrice": 1.041,
        "upGridRate": 0.01, "downGridRate": 0.008, "oneGridAmount": 1000,
        "firstBuyFlag": "手工填写", "firstBuyGrids": 3, "planPositionAmount": 3000}}
    shared_g["otherParamObj"] = {CODE: dict(default_state(CODE), max_price=1.2, min_price=1.0,
                                            lastCloseDate="20230605", lastClosePrice=1.1)}
    return shared_g


def host_reports(context, recent, stored_day):
    """Recent bars and the answer for the stored reference day (or an exception)."""
    def answer(kwargs):
        if kwargs["count"] == 3:
            return recent
        if isinstance(stored_day, Exception):
            raise stored_day
        return stored_day
    context.daily_ex[CODE] = answer


RECENT = daily(["20230607", "20230608", "20230609"], [1.0, 1.01, 1.02])


def test_dividend_rescales_plan_and_extremes(g, live_context, workdir, capsys):
    host_reports(live_context, RECENT, daily(["20230605"], [1.0]))
    velmora.my_exrights(live_context)
    plan, state = g["paramObj"][CODE], g["otherParamObj"][CODE]
    assert (plan["basePrice"], plan["upPrice"], plan["downPrice"]) == (0.97, 1.182, 0.946)
    assert (state["max_price"], state["min_price"]) == (1.091, 0.909)
    assert (state["lastCloseDate"], state["lastClosePrice"]) == ("20230607", 1.0)
    lines = console_lines(capsys)
    assert lines[:2] == ["军工ETF512660.SH 分红拆分处理完成，修改基准、上下限等价格",
                         "军工ETF512660.SH 修改收盘参数"]
    assert lines[-1] == "参数保存成功"
    assert '"basePrice":0.97,' in (workdir / "velmora_config.txt").read_text()
    asked = live_context.calls_to("get_market_data_ex")
    assert asked[0] == ((["close"], [CODE]), RECENT_KW)
    assert asked[1] == ((["close"], [CODE]), dict(RECENT_KW, start_time="20230605",
                                                  end_time="20230605", count=-1))


@pytest.mark.parametrize("stored_day", [
    daily(["20230605"], [1.1]),            # same close: nothing to scale
    daily(["20230605"], [1.1004]),         # same thousandth
    None,                                  # the host no longer has the day
    daily([], []),                         # empty table: error swallowed
    KeyError("no such code"),              # error while asking: swallowed
    daily(["20230605"], [0.0]),
])
def test_unchanged_close_only_moves_the_reference(g, live_context, capsys, stored_day):
    host_reports(live_context, RECENT, stored_day)
    velmora.my_exrights(live_context)
    assert g["paramObj"][CODE]["basePrice"] == 1.067
    assert g["otherParamObj"][CODE]["max_price"] == 1.2
    assert g["otherParamObj"][CODE]["lastCloseDate"] == "20230607"
    assert console_lines(capsys)[0] == "军工ETF512660.SH 修改收盘参数"


@pytest.mark.parametrize("reference", [dict(lastClosePrice=0), dict(lastCloseDate="20000101")])
def test_first_time_only_takes_a_reference(g, live_context, capsys, reference):
    g["otherParamObj"][CODE].update(reference)
    host_reports(live_context, RECENT, daily(["20230605"], [0.5]))
    velmora.my_exrights(live_context)
    state = g["otherParamObj"][CODE]
    assert (state["lastCloseDate"], state["lastClosePrice"]) == ("20230607", 1.0)
    assert type(state["lastClosePrice"]) is float
    assert g["paramObj"][CODE]["basePrice"] == 1.067
    assert console_lines(capsys)[0] == "军工ETF512660.SH 首次修改收盘参数"
    assert len(live_context.calls_to("get_market_data_ex")) == 1


def test_no_recent_bars_skips_the_code(g, live_context, workdir, capsys):
    host_reports(live_context, None, None)
    before = {k: dict(v) for k, v in g["otherParamObj"].items()}
    velmora.my_exrights(live_context)
    assert console_lines(capsys) == ["军工ETF512660.SH 获取不到前两天收盘价数据"]
    assert g["otherParamObj"] == before
    assert list(workdir.iterdir()) == []


def test_reference_already_recent_changes_nothing(g, live_context, workdir, capsys):
    g["otherParamObj"][CODE]["lastCloseDate"] = "20230607"
    host_reports(live_context, RECENT, daily(["20230607"], [1.1]))
    velmora.my_exrights(live_context)
    assert console_lines(capsys) == []
    assert list(workdir.iterdir()) == []   # no change: no save


def test_back_test_does_nothing(g, context, workdir, capsys):
    host_reports(context, RECENT, daily(["20230605"], [1.0]))
    velmora.my_exrights(context)
    assert context.calls_to("get_market_data_ex") == []
    assert console_lines(capsys) == [] and list(workdir.iterdir()) == []


def test_empty_recent_table_ends_with_the_error(g, live_context, workdir):
    host_reports(live_context, daily([], []), None)
    with pytest.raises(IndexError):
        velmora.my_exrights(live_context)
    assert list(workdir.iterdir()) == []


class CloseColumnOnly:
    """A daily answer that offers its "close" column and nothing else."""

    def __init__(self, closes):
        self.closes = pd.Series(closes)

    def __getitem__(self, column):
        return {"close": self.closes}[column]


def test_stored_day_needs_only_its_close_column(g, live_context, capsys):
    host_reports(live_context, RECENT, {CODE: CloseColumnOnly([1.0])})
    velmora.my_exrights(live_context)
    assert g["paramObj"][CODE]["basePrice"] == 0.97
    assert console_lines(capsys)[0] == "军工ETF512660.SH 分红拆分处理完成，修改基准、上下限等价格"


@pytest.mark.parametrize("stored, reread, scaled", [
    (1.067, 1.0679, False),    # 1067 both: a change below a thousandth goes unnoticed
    (1.067, 1.068, True),
    (1.0679, 1.068, True),     # 1067 against 1068: just across the boundary
])
def test_thousandths_are_compared_by_truncation(g, live_context, capsys, stored, reread, scaled):
    g["otherParamObj"][CODE]["lastClosePrice"] = stored
    host_reports(live_context, RECENT, daily(["20230605"], [reread]))
    velmora.my_exrights(live_context)
    message = "军工ETF512660.SH 分红拆分处理完成，修改基准、上下限等价格"
    assert (message in console_lines(capsys)) is scaled

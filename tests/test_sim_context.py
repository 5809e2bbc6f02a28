"""The host context: bar times, the two kinds of market-data answers, front adjustment."""

import numpy as np
import pandas as pd
import pytest

from velmora_sim.context import BarClock, HostContext, MarketView
from velmora_sim.data import DividendEvent, generate_bars

FIELDS = ["high", "low", "close"]


@pytest.fixture(scope="module")
def data():
    return generate_bars({"512880.SH": 1.0, "512660.SH": 2.0}, days=6, seed=2,
                         events=[DividendEvent("20240105", "512880.SH", 1.25)])


def context(data, mode="light", adjust="end", back_test=True):
    market = MarketView(data, mode, adjust)
    return HostContext(market, BarClock(data.timeline), back_test), market


def test_bar_tags_read_back_as_the_bar_time(data):
    clock = BarClock(data.timeline)
    ctx = HostContext(MarketView(data), clock, True)
    tag = ctx.get_bar_timetag(241)
    assert tag == int(np.datetime64("2024-01-03T09:32", "ms").astype(np.int64))  # milliseconds
    assert clock.timetag_to_datetime(tag, "%Y-%m-%d %H:%M:%S") == "2024-01-03 09:32:00"
    assert clock.timetag_to_datetime(tag, "%Y%m%d") == "20240103"


def test_is_last_bar_in_back_test_and_paper(data):
    ctx, _market = context(data)
    ctx.barpos = 0
    assert not ctx.is_last_bar()
    ctx.barpos = len(data.timeline) - 1
    assert ctx.is_last_bar()
    live, _market = context(data, back_test=False)
    assert live.is_last_bar()


@pytest.mark.parametrize("mode", ["light", "pandas"])
def test_current_bar_answers_by_field(data, mode):
    ctx, market = context(data, mode)
    market.index = 10
    bar = ctx.get_market_data(FIELDS, stock_code=["512660.SH"], skip_paused=True, period="1m",
                              dividend_type="front")
    s = data.series["512660.SH"]
    assert [float(bar[f]) for f in FIELDS] == [s.high[10], s.low[10], s.close[10]]
    if mode == "pandas":
        assert isinstance(bar, pd.Series) and list(bar.index) == FIELDS


def test_no_data_for_an_unknown_code(data):
    ctx, _market = context(data)
    assert ctx.get_market_data(FIELDS, stock_code=["000001.SZ"], period="1m") is None
    assert ctx.get_market_data_ex(["close"], ["000001.SZ"], period="1d", count=3) is None


@pytest.mark.parametrize("mode", ["light", "pandas"])
def test_daily_closes_oldest_first_with_today_so_far(data, mode):
    ctx, market = context(data, mode, adjust="asof")
    market.index = 3 * 240 + 5  # 2024-01-05 09:36
    closes = ctx.get_market_data(["close"], stock_code=["512660.SH"], period="1d",
                                 dividend_type="front", count=10)["close"]
    s = data.series["512660.SH"]
    assert [float(c) for c in closes] == list(s.day_close[:3]) + [s.close[3 * 240 + 5]]
    if mode == "pandas":
        assert list(closes.index) == ["20240102", "20240103", "20240104", "20240105"]


def test_daily_closes_respect_the_count(data):
    ctx, market = context(data)
    market.index = len(data.timeline) - 1
    closes = ctx.get_market_data(["close"], stock_code=["512660.SH"], period="1d", count=3)["close"]
    assert len(closes) == 3 and closes[-1] == data.series["512660.SH"].day_close[-1]


def test_paper_history_is_front_adjusted_to_the_current_day(data):
    ctx, market = context(data, adjust="asof", back_test=False)
    s = data.series["512880.SH"]
    market.index = 2 * 240 + 10  # 2024-01-04: before the event, nothing to adjust
    before = ctx.get_market_data(["close"], stock_code=["512880.SH"], period="1d", count=5)["close"]
    assert before[0] == pytest.approx(s.day_close[0])
    market.index = 4 * 240 + 10  # 2024-01-08: after it, the older closes are divided by 1.25
    after = ctx.get_market_data(["close"], stock_code=["512880.SH"], period="1d", count=5)["close"]
    assert after[0] == pytest.approx(s.day_close[0] / 1.25)
    bar = ctx.get_market_data(FIELDS, stock_code=["512880.SH"], period="1m")
    assert bar["close"] == s.close[4 * 240 + 10]  # today as traded


def test_back_test_prices_are_front_adjusted_to_the_end(data):
    ctx, market = context(data, adjust="end")
    market.index = 0
    bar = ctx.get_market_data(FIELDS, stock_code=["512880.SH"], period="1m")
    assert bar["close"] == pytest.approx(data.series["512880.SH"].close[0] / 1.25)


def test_daily_table_ex_has_dates_and_closes(data):
    ctx, market = context(data, adjust="asof", back_test=False)
    market.index = 4 * 240 + 3
    recent = ctx.get_market_data_ex(["close"], ["512660.SH"], period="1d", start_time="", end_time="",
                                    count=3, dividend_type="front", fill_data=True, subscribe=True)
    table = recent["512660.SH"]
    assert list(table.index) == ["20240104", "20240105", "20240108"] and list(table.columns) == ["close"]
    one = ctx.get_market_data_ex(["close"], ["512660.SH"], period="1d", start_time="20240103",
                                 end_time="20240103", count=-1, dividend_type="front", fill_data=True,
                                 subscribe=True)["512660.SH"]
    assert list(one.index) == ["20240103"]
    assert one["close"].iloc[0] == data.series["512660.SH"].day_close[1]


def test_forming_bar_overrides_the_current_bar(data):
    ctx, market = context(data, adjust="asof", back_test=False)
    market.index = 5
    market.partial = {"512660.SH": (2.5, 1.5, 2.0)}
    bar = ctx.get_market_data(FIELDS, stock_code=["512660.SH"], period="1m")
    assert [bar[f] for f in FIELDS] == [2.5, 1.5, 2.0]
    assert np.isfinite(ctx.get_market_data(FIELDS, stock_code=["512880.SH"], period="1m")["close"])


@pytest.fixture
def gappy():
    """A code with paused bars and one that starts late, on a timeline of both."""
    from velmora_sim.data import BarData, BarSeries
    times = np.array(["2024-01-02T09:31", "2024-01-02T09:32", "2024-01-02T09:33", "2024-01-02T09:34",
                      "2024-01-02T09:35", "2024-01-02T09:36", "2024-01-02T09:37"], dtype="datetime64[s]")
    prices = np.array([1.001, 1.002, 0.1 + 0.2, 1.004, 1.005, 1.006, 1.007])
    paused = [0, 2, 3, 6]
    late = [1, 4, 5, 6]
    return BarData({
        "A.SH": BarSeries("A.SH", times[paused], prices[paused], prices[paused] + 0.01, prices[paused] - 0.01,
                          prices[paused], np.arange(4.0)),
        "B.SH": BarSeries("B.SH", times[late], prices[late] * 2, prices[late] * 2, prices[late] * 2,
                          prices[late] * 2, np.arange(4.0)),
    })


@pytest.mark.parametrize("fields", [["open", "high", "low", "close", "volume"], FIELDS])
@pytest.mark.parametrize("window", [1, 2, 3, 1024])
@pytest.mark.parametrize("adjust", ["end", "asof"])
def test_answers_are_the_arrays_exact_values_across_windows(gappy, monkeypatch, window, adjust, fields):
    """Bars are handed out a window at a time; every answer is the file's float, whatever the window,
    and a new dict of the fields asked for, in their order, whoever changed the last one."""
    from velmora_sim import context as context_module
    monkeypatch.setattr(context_module._CodeBars, "WINDOW", window)
    market = MarketView(gappy, adjust=adjust)
    for code, s in gappy.series.items():
        latest = gappy.positions(code)
        labelled = set(np.searchsorted(gappy.timeline, s.times).tolist())
        for i in list(range(len(gappy.timeline))) + [0, 6, 3]:  # forward, then jumps back
            market.index = i
            row = market.minute(fields, code)
            j = latest[i]
            if j < 0:
                assert row is None and market.close_now(code) is None and market.open_at(code, i) is None
                continue
            expected = {f: float(getattr(s, f)[j]) for f in ("open", "high", "low", "close", "volume")}
            assert row == {f: expected[f] for f in fields} and list(row) == fields
            assert all(type(v) is float for v in row.values())
            row.clear()
            assert market.minute(fields, code) == {f: expected[f] for f in fields}
            assert market.close_now(code) == expected["close"]
            assert market.open_at(code, i) == (expected["open"] if i in labelled else None)
            bar = market.bar_at(code, i)
            assert bar == ((expected["open"], expected["high"], expected["low"], expected["close"])
                           if i in labelled else None)


def test_an_unknown_field_names_the_known_ones(data):
    _ctx, market = context(data)
    with pytest.raises(KeyError, match=r"no one-minute field 'amount' \(known: open, high, low, close, volume"):
        market.minute(["close", "amount"], "512880.SH")


def test_no_python_objects_per_bar_are_kept(data):
    """Only a window of the bars is ever turned into Python values."""
    from velmora_sim import context as context_module
    market = MarketView(data)
    bars = market._codes["512880.SH"]
    for i in range(len(data.timeline)):
        market.index = i
        market.minute(FIELDS, "512880.SH")
        assert len(bars.w_pos) <= context_module._CodeBars.WINDOW
        assert all(len(column) == len(bars.w_pos) for column in bars.w_columns.values())
    assert isinstance(bars.close, np.ndarray) and bars.close.dtype == np.float64

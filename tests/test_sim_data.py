"""Bar data of the substitute host: the generator, CSV loading and its errors, events."""

import gzip
import zipfile

import numpy as np
import pytest

from velmora_sim.data import BarDataError, DividendEvent, generate_bars, load_bars, load_csv, load_events
from velmora_sim.real_data import SSE_COMPOSITE_1MIN_2020_07

REAL_2020 = SSE_COMPOSITE_1MIN_2020_07


@pytest.fixture(scope="module")
def generated():
    return generate_bars({"512880.SH": 0.892, "512660.SH": 1.067}, days=5, seed=3, warmup_days=2)


def test_generator_is_deterministic_per_seed():
    a = generate_bars({"512880.SH": 0.892}, days=3, seed=7).series["512880.SH"]
    b = generate_bars({"512880.SH": 0.892}, days=3, seed=7).series["512880.SH"]
    c = generate_bars({"512880.SH": 0.892}, days=3, seed=8).series["512880.SH"]
    assert np.array_equal(a.close, b.close) and np.array_equal(a.high, b.high)
    assert not np.array_equal(a.close, c.close)


def test_generator_sessions_have_240_bars_labelled_by_minute_end(generated):
    s = generated.series["512880.SH"]
    assert len(s) == 7 * 240
    day = [str(t)[11:16] for t in s.times[:240]]
    assert day[0] == "09:31" and day[119] == "11:30" and day[120] == "13:01" and day[-1] == "15:00"
    assert s.day_dates[:3] == ["20231229", "20240101", "20240102"]  # two warm-up weekdays first


def test_generator_bars_are_consistent_and_on_the_tick(generated):
    for s in generated.series.values():
        assert (s.low <= np.minimum(s.open, s.close)).all()
        assert (s.high >= np.maximum(s.open, s.close)).all()
        assert np.allclose(s.close * 1000, np.round(s.close * 1000))
        assert (s.volume > 0).all()


def test_generator_opens_at_the_start_price_on_the_first_traded_day(generated):
    s = generated.series["512660.SH"]
    first_traded = 2 * 240
    assert abs(s.open[first_traded] - 1.067) < 0.0015


def test_daily_closes_are_the_last_close_of_each_day(generated):
    s = generated.series["512880.SH"]
    assert np.array_equal(s.day_close, s.close[239::240])
    assert s.day_dates[2] == "20240102"


def test_timeline_is_the_union_of_bar_times(tmp_path):
    write_csv(tmp_path / "a.csv", ["2024-01-02 09:31:00", "2024-01-02 09:33:00"])
    write_csv(tmp_path / "b.csv", ["2024-01-02 09:32:00", "2024-01-02 09:33:00"])
    data = load_bars(["A.SH=%s" % (tmp_path / "a.csv"), "B.SH=%s" % (tmp_path / "b.csv")])
    assert len(data.timeline) == 3
    assert data.positions("A.SH").tolist() == [0, 0, 1]  # a paused bar answers with the last one
    assert data.positions("B.SH").tolist() == [-1, 0, 1]


@pytest.mark.parametrize("times_of_codes", [
    [[1, 2, 3], [1, 2, 3], [1, 2, 3]],  # codes that share their times
    [[1, 3], [2, 3], []],               # a gap, a late start, a code without bars
    [[], [5, 6], [1, 9]],
    [[3, 1, 2]],                        # bars given out of order
])
def test_the_timeline_is_every_bar_time_once_in_order(times_of_codes):
    from velmora_sim.data import BarData, BarSeries
    series = {}
    for k, minutes in enumerate(times_of_codes):
        times = np.array(minutes, dtype="datetime64[m]").astype("datetime64[s]")
        ones = np.ones(len(minutes))
        series["%d.SH" % k] = BarSeries("%d.SH" % k, times, ones, ones, ones, ones, ones)
    timeline = BarData(series).timeline
    expected = sorted({m for minutes in times_of_codes for m in minutes})
    assert timeline.dtype == np.dtype("datetime64[s]")
    assert timeline.astype("datetime64[m]").astype(np.int64).tolist() == expected


def write_csv(path, times, header="datetime,open,high,low,close,volume", row="1.0,1.1,0.9,1.05,100"):
    lines = [header] + ["%s,%s" % (t, row) for t in times]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("header,row", [
    ("datetime,open,high,low,close,volume", "{t},1.0,1.1,0.9,1.05,100"),
    ("dt,close,high,low,open,vol", "{t},1.05,1.1,0.9,1.0,100"),
    ("Time,Open,High,Low,Close", "{t},1.0,1.1,0.9,1.05"),
    ("symbol,dt,open,close,high,low,vol", "X.SH,{t},1.0,1.05,1.1,0.9,100"),
])
def test_columns_are_found_by_name_in_any_order(tmp_path, header, row):
    path = tmp_path / "bars.csv"
    path.write_text(header + "\n" + "\n".join(row.format(t=t) for t in ("2024-01-02 09:31:00", "2024-01-02 09:32:00")))
    series = next(iter(load_csv(path, code="512880.SH").values()))
    assert series.open.tolist() == [1.0, 1.0] and series.close.tolist() == [1.05, 1.05]
    assert series.high.tolist() == [1.1, 1.1] and series.low.tolist() == [0.9, 0.9]


@pytest.mark.parametrize("compress", ["gz", "zip"])
def test_compressed_files_load(tmp_path, compress):
    text = "datetime,open,high,low,close,volume\n2024-01-02 09:31:00,1,1.1,0.9,1.05,100\n"
    if compress == "gz":
        path = tmp_path / "bars.csv.gz"
        with gzip.open(path, "wt") as handle:
            handle.write(text)
    else:
        path = tmp_path / "bars.zip"
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("bars.csv", text)
    assert len(load_csv(path, code="A.SH")["A.SH"]) == 1


def test_a_code_column_splits_one_file_into_codes(tmp_path):
    path = tmp_path / "two.csv"
    path.write_text("code,datetime,open,high,low,close,volume\n"
                    "A.SH,2024-01-02 09:31:00,1,1,1,1,1\nB.SZ,2024-01-02 09:31:00,2,2,2,2,2\n"
                    "A.SH,2024-01-02 09:32:00,1,1,1,1,1\n")
    data = load_bars([str(path)])
    assert data.codes == ["A.SH", "B.SZ"] and len(data.series["A.SH"]) == 2


def test_real_minute_bars_load_as_they_are_with_a_price_scale():
    series = load_csv(REAL_2020, code="512880.SH", price_scale=0.001)["512880.SH"]
    assert len(series) == 2640 and len(series.day_dates) == 11
    assert series.close[0] == 2.990  # 2990.43 index points
    assert str(series.times[0]) == "2020-07-01T09:31:00"


@pytest.mark.parametrize("content,expected", [
    ("datetime,open,high,low\n2024-01-02 09:31:00,1,1,1\n", "line 1: missing column close"),
    ("open,high,low,close\n1,1,1,1\n", "line 1: missing column datetime (found: open, high, low, close)"),
    ("datetime,open,high,low,close\n2024-01-02 09:31:00,1,1,1,1\n2024-01-02 09:32:00,1,x,1,1\n",
     "line 3: cannot read the number 'x' in column 'high'"),
    ("datetime,open,high,low,close\n2024-01-02 09:31:00,1,1,1,1\n2024-01-02 09:31:00,1,1,1,1\n",
     "line 3: bar time 2024-01-02 09:31:00 of A.SH is duplicated"),
    ("datetime,open,high,low,close\n2024-01-02 09:32:00,1,1,1,1\n2024-01-02 09:31:00,1,1,1,1\n",
     "line 3: bar time 2024-01-02 09:31:00 of A.SH is out of order"),
    ("datetime,open,high,low,close\n2024-01-02 09:31:00,1,1,1,1\nyesterday,1,1,1,1\n",
     "line 3: cannot read the time 'yesterday'"),
    ("datetime,open,high,low,close\n2024-01-02 09:31:00,1,1,1,0\n", "line 2: a price of A.SH is not positive"),
])
def test_bad_files_give_errors_naming_file_and_line(tmp_path, content, expected):
    path = tmp_path / "bad.csv"
    path.write_text(content)
    with pytest.raises(BarDataError) as info:
        load_csv(path, code="A.SH")
    assert str(path) in str(info.value) and expected in str(info.value)


def test_a_file_without_code_column_needs_a_code(tmp_path):
    path = write_csv(tmp_path / "bars.csv", ["2024-01-02 09:31:00"])
    with pytest.raises(BarDataError, match="no code column"):
        load_bars([str(path)])


def test_a_missing_file_is_named(tmp_path):
    with pytest.raises(BarDataError, match="no such file"):
        load_csv(tmp_path / "nothing.csv", code="A.SH")


def test_events_load_and_front_adjust_the_days_before_them(tmp_path):
    path = tmp_path / "events.csv"
    path.write_text("date,code,ratio\n2024-01-04,512880.SH,2\n")
    events = load_events(path)
    assert [(e.date, e.code, e.ratio) for e in events] == [("20240104", "512880.SH", 2.0)]
    data = generate_bars({"512880.SH": 1.0}, days=4, seed=1, events=events)
    s = data.series["512880.SH"]
    assert s.day_factor.tolist() == [0.5, 0.5, 1.0, 1.0]
    gap = s.open[2 * 240] / s.close[2 * 240 - 1]
    assert 0.45 < gap < 0.55  # the raw prices drop at the ex-rights date


@pytest.mark.parametrize("row,expected", [("2024-13-01,A.SH,1.1", "cannot read the date"),
                                          ("2024-01-02,A.SH,-1", "the ratio '-1' is not a positive number")])
def test_bad_events_are_reported_with_their_line(tmp_path, row, expected):
    path = tmp_path / "events.csv"
    path.write_text("date,code,ratio\n" + row + "\n")
    with pytest.raises(BarDataError, match="line 2: " + expected):
        load_events(path)


def test_window_selects_days_inclusively(generated):
    first, stop = generated.window("2024-01-03", "2024-01-04")
    assert str(generated.timeline[first])[:10] == "2024-01-03"
    assert str(generated.timeline[stop - 1])[:16] == "2024-01-04T15:00"
    assert DividendEvent("20240101", "A", 1.1).ratio == 1.1

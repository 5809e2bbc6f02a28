"""Bad input and quiet failures: a run stops with one clear message instead of running on regardless."""

import gzip
import io
import os
import re
import time
import zipfile

import pytest

import velmora
from velmora_sim import RunError, run_backtest, run_paper
from velmora_sim.data import BarDataError, load_csv
from velmora_sim.report import summary_text
from velmora_sim.runner import RefusalCount, read_console_log
from velmora_sim.sample import SAMPLE_PLAN
from velmora_sim.settings import SettingsError

FIRST_LINE, SECOND_LINE = SAMPLE_PLAN.splitlines(keepends=True)


def backtest(tmp_path, **options):
    options.setdefault("days", 2)
    options.setdefault("report", False)
    return run_backtest(out_dir=str(tmp_path / "run"), strategy=velmora, progress=False, **options)


@pytest.mark.parametrize("plan, message, module_said", [
    (FIRST_LINE.replace("20000},", "20000,") + SECOND_LINE, "the module did not accept the plan",
     "错误：用户参数错误，请检查velmora_config.txt文件！"),
    (FIRST_LINE.replace('"upPrice":1,"downPrice":0.8', '"upPrice":0.8,"downPrice":1'),
     "the module did not accept the plan", "参数错误：上限价格不能小于下限价格"),
    (FIRST_LINE.replace('"upPrice":1,', ""), "the module did not accept the plan", "参数错误：upPrice不存在"),
    (" " * 12 + "\n", "the module read no codes from the plan", "用户参数读取成功"),
    ("no plan in here at all\n", "the module did not accept the plan", "错误：用户参数错误"),
    ("short", "the module did not accept the plan", "计划全部完成或者参数错误"),
])
def test_a_plan_the_module_rejects_or_reads_no_codes_from_stops_quoting_the_module(tmp_path, plan, message,
                                                                                   module_said):
    with pytest.raises(RunError, match=re.escape(message)) as raised:
        backtest(tmp_path, plan_text=plan)
    assert module_said in str(raised.value)


@pytest.mark.parametrize("field, value, problem", [
    ("basePrice", '"abc"', 'basePrice is "abc", not a number'),
    ("oneGridAmount", "true", "oneGridAmount is true, not a number"),
    ("firstBuyGrids", "2.5", "firstBuyGrids is 2.5, not a whole number"),
    ("name", "7", "name is 7, not a text"),
])
def test_a_plan_value_of_the_wrong_kind_is_refused_before_the_run(tmp_path, field, value, problem):
    plan = re.sub('"%s":[^,]+,' % field, '"%s":%s,' % (field, value), FIRST_LINE, count=1)
    with pytest.raises(RunError, match="512880.SH: " + re.escape(problem)):
        backtest(tmp_path, plan_text=plan)


def test_a_plan_code_without_bars_is_an_error_unless_allowed(tmp_path, capsys):
    bars = tmp_path / "bars.csv"
    bars.write_text("datetime,open,high,low,close\n" + "".join(
        "2024-01-02 %s,1,1,1,1\n" % t for t in ("09:31:00", "09:32:00", "09:33:00")))
    given = ["512880.SH=%s" % bars]
    with pytest.raises(RunError, match=re.escape("no bars for 512660.SH of the plan")):
        backtest(tmp_path, bars=given)
    result = run_backtest(bars=given, out_dir=str(tmp_path / "allowed"), strategy=velmora, progress=False,
                          report=False, allow_missing_bars=True)
    assert result.summary["bars"] == 3
    assert "warning: no bars for 512660.SH" in capsys.readouterr().err


def bar_file(path, rows, header="datetime,open,high,low,close"):
    path.write_text(header + "\n" + "\n".join(rows) + "\n")
    return path


def minutes(day, count, step=60, row="1.0,1.1,0.9,1.05"):
    return ["%s %02d:%02d:%02d,%s" % (day, 9 + (31 * 60 + i * step) // 3600, ((31 * 60 + i * step) // 60) % 60,
                                      (i * step) % 60, row) for i in range(count)]


@pytest.mark.parametrize("rows, expected", [
    (["2024-01-%02d 15:00:00,1.0,1.1,0.9,1.05" % d for d in range(2, 12)], "one a day, not one-minute bars"),
    (["2024-01-%02d,1.0,1.1,0.9,1.05" % d for d in range(2, 5)], "one a day, not one-minute bars"),
    (minutes("2024-01-02", 12, step=300), "are 5 minutes apart, not one-minute bars"),
    (minutes("2024-01-02", 12, step=30), "lie 30 seconds apart, not whole minutes"),
    (minutes("2024-01-02", 1, row="1.0,1.1,0.9,1.2"), "line 2: the close of A.SH lies outside its low and high"),
    (minutes("2024-01-02", 1, row="1.0,1.1,0.9,0.8"), "line 2: the close of A.SH lies outside its low and high"),
    (minutes("2024-01-02", 1, row="1.2,1.1,0.9,1.0"), "line 2: the open of A.SH lies outside its low and high"),
])
def test_bars_that_are_not_sound_one_minute_bars_are_refused(tmp_path, rows, expected):
    with pytest.raises(BarDataError, match=re.escape(expected)):
        load_csv(bar_file(tmp_path / "bars.csv", rows), code="A.SH")


def test_minute_bars_with_gaps_are_still_minute_bars(tmp_path):
    rows = minutes("2024-01-02", 3) + minutes("2024-01-03", 8)[::2]  # a thin second day: 2 minutes apart
    assert len(load_csv(bar_file(tmp_path / "bars.csv", rows), code="A.SH")["A.SH"]) == 7


@pytest.mark.parametrize("content", [b"not a zip at all", b"PK\x03\x04 cut short"])
def test_a_bar_file_that_is_no_zip_despite_its_name_is_refused(tmp_path, content):
    path = tmp_path / "bars.zip"
    path.write_bytes(content)
    with pytest.raises(BarDataError, match=re.escape("bars.zip: cannot be read as CSV")):
        load_csv(path, code="A.SH")


def test_an_empty_zip_is_refused(tmp_path):
    path = tmp_path / "bars.zip"
    zipfile.ZipFile(path, "w").close()
    with pytest.raises(BarDataError, match=re.escape("bars.zip: cannot be read as CSV")):
        load_csv(path, code="A.SH")


@pytest.mark.parametrize("name, value, problem", [
    ("ticks_per_bar", 0, "ticks_per_bar: must be at least 1, got 0"),
    ("ticks_per_bar", -2, "ticks_per_bar: must be at least 1, got -2"),
    ("ticks_per_bar", 1.5, "ticks_per_bar: expected a whole number, got 1.5"),
    ("days", 0, "days: must be at least 1, got 0"),
    ("days", -5, "days: must be at least 1, got -5"),
    ("price_scale", 0, "price_scale: must be greater than 0, got 0"),
    ("price_scale", -0.001, "price_scale: must be greater than 0, got -0.001"),
    ("console_log", "zip", "console_log: expected True, False or 'plain', got 'zip'"),
])
def test_options_out_of_range_are_refused_not_bent(tmp_path, name, value, problem):
    with pytest.raises(SettingsError, match="^%s$" % re.escape(problem)):
        run_paper(out_dir=str(tmp_path / "run"), strategy=velmora, progress=False, report=False,
                  **{name: value})


def test_the_summary_counts_the_modules_own_refusals_by_kind(tmp_path):
    result = backtest(tmp_path, cash=10000, days=3)
    refusals = result.summary["module_refusals"]
    console = read_console_log(result.run_dir)
    assert refusals["首次买入失败：资金不够"] == console.count("首次买入失败：资金不够") > 0
    assert sum(refusals.values()) == console.count("失败：资金不够")
    shown = summary_text(result.summary)
    assert "Module refusals" in shown and "首次买入失败：资金不够" in shown


REFUSAL_CONSOLE = ("当前股票、基金数量：2\n首次买入失败：资金不够\n参数保存成功\n"
                   "反弹买入失败：资金不够，稍后再试\n510300.SH有未成交的委托\n首次买入失败：资金不够\n")


@pytest.mark.parametrize("chunk", [1, 2, 3, 7, 64, 1 << 20])
def test_refusals_are_counted_alike_however_the_console_bytes_are_cut(chunk):
    # The counter sees the console as encoded bytes in buffer-sized pieces: a line, or a
    # character, may end in the next piece.
    data = REFUSAL_CONSOLE.encode("utf-8")
    counted = RefusalCount(io.BytesIO())
    for start in range(0, len(data), chunk):
        counted.write(data[start:start + chunk])
    counted.close()
    assert counted.sink.getvalue() == data
    assert counted.counts == {"首次买入失败：资金不够": 2, "反弹买入失败：资金不够": 1, "有未成交的委托": 1}
    assert list(counted.counts) == ["首次买入失败：资金不够", "反弹买入失败：资金不够", "有未成交的委托"]


def test_the_console_log_thread_writes_every_chunk_in_order_and_flush_waits_for_them():
    from velmora_sim.runner import _SinkThread, console_text

    class SlowSink(io.BytesIO):
        def write(self, data):
            time.sleep(0.001)
            return super().write(data)

        def close(self):
            self.kept = self.getvalue()
            super().close()

    sink = SlowSink()
    counted = RefusalCount(_SinkThread(sink, waiting=2))
    console = console_text(counted, 16)
    for k in range(200):
        console.write("%d %s" % (k, REFUSAL_CONSOLE))
    console.flush()
    written = "".join("%d %s" % (k, REFUSAL_CONSOLE) for k in range(200)).encode()
    assert sink.getvalue() == written  # flushed means written, as a reader of the log expects
    console.write("the end\n")
    console.close()
    counted.sink.close()  # as the run closes it after the console
    assert sink.kept == written + b"the end\n" and sink.closed
    assert counted.counts["有未成交的委托"] == 200


def test_a_failed_console_log_write_is_raised_and_nothing_more_is_written():
    from velmora_sim.runner import _SinkThread

    class FullDisk(io.BytesIO):
        def write(self, data):
            if self.tell() >= 10:
                raise OSError(28, "No space left on device")
            return super().write(data)

    sink = FullDisk()
    threaded = _SinkThread(sink)
    threaded.write(b"0123456789")
    threaded.write(b"lost")
    with pytest.raises(OSError, match="No space left"):
        threaded.flush()
    assert sink.getvalue() == b"0123456789"
    with pytest.raises(OSError, match="No space left"):
        threaded.write(b"more")
    with pytest.raises(OSError, match="No space left"):
        threaded.close()
    assert sink.closed


def test_every_refusal_mark_holds_a_byte_the_counter_looks_for_first():
    for mark in RefusalCount._MARKS:
        assert any(probe in mark for probe in RefusalCount._PROBES), mark.decode()


def test_a_last_line_without_its_line_end_is_counted():
    counted = RefusalCount(None)
    counted.write("参数保存成功\n首次买入失败：资金不够".encode())
    assert counted.counts == {}
    counted.close()
    assert counted.counts == {"首次买入失败：资金不够": 1}


def test_the_console_log_is_compressed_unless_asked_plain(tmp_path):
    packed = backtest(tmp_path, days=3)
    names = os.listdir(packed.run_dir)
    assert "console.log.gz" in names and "console.log" not in names
    with gzip.open(os.path.join(packed.run_dir, "console.log.gz"), "rt", encoding="utf-8") as handle:
        text = handle.read()
    assert "用户参数读取成功" in text
    assert os.path.getsize(os.path.join(packed.run_dir, "console.log.gz")) * 5 < len(text.encode("utf-8"))
    plain = run_backtest(days=3, out_dir=str(tmp_path / "plain"), strategy=velmora, progress=False, report=False,
                         console_log="plain")
    with open(os.path.join(plain.run_dir, "console.log"), encoding="utf-8") as handle:
        assert handle.read() == text

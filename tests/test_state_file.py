"""State file: per-code strategy state read into g, with defaults and repairs."""
import json
import sys

import pytest

import velmora
from conftest import SAMPLE_PLAN_LINES, console_lines, default_state

STATE = "test_velmora_param.tmp"
CODES = ["512880.SH", "512660.SH"]
COUNT_LINE = "('当前股票、基金数量：', 2, ['512880.SH', '512660.SH'])"
CHECKED = ["inflectPointRestart", "code", "fallbackRate", "reboundRate", "max_price",
           "min_price", "lastTradeType"]


def state_line(key, changes=None, **fields):
    """A saved state entry; a field set to Ellipsis is left out."""
    record = default_state(key)
    record.update(changes or {}, **fields)
    members = ",".join('"%s":%s' % (k, '"%s"' % v if isinstance(v, str) else
                                    "null" if v is None else repr(v))
                       for k, v in record.items() if v is not Ellipsis)
    return '"%s":{%s},\n' % (key, members)


@pytest.fixture
def read(workdir, shared_g, context, capsys):
    """Reads the sample plans with this state text (None: no state file); returns g."""
    def run(state_text):
        (workdir / "test_velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
        if state_text is not None:
            (workdir / STATE).write_text(state_text)
        velmora.read_param_file(context)
        return shared_g
    return run


def test_saved_state_is_read(read, capsys):
    g = read(state_line("512880.SH", max_price=0.95, lastTradeType="卖出") + state_line("512660.SH"))
    assert g["otherParamObj"]["512880.SH"] == dict(default_state("512880.SH"), max_price=0.95,
                                                   lastTradeType="卖出")
    assert console_lines(capsys) == ["用户参数读取成功", "系统参数读取成功", COUNT_LINE]


@pytest.mark.parametrize("state_text, message", [
    (None, "系统参数读取错误，采用初始值！"),
    ("", "系统参数读取成功"),
    ("\n\n", "系统参数读取成功"),
    ('"512660.SH":5,\n' + state_line("512880.SH"), "系统参数读取错误，采用初始值！"),
    (state_line("512880.SH", max_price=0.95) + "{broken}", "系统参数读取错误，采用初始值！"),
    (state_line("512880.SH", max_price=0.95).replace(":{", ":["), "系统参数读取错误，采用初始值！"),
])
def test_unusable_or_empty_file_gives_defaults(read, capsys, state_text, message):
    g = read(state_text)
    assert g["otherParamObj"] == {code: default_state(code) for code in CODES}
    assert g["param_is_ok"] is True
    assert console_lines(capsys)[1:] == [message, COUNT_LINE]


def test_default_records_are_separate(read):
    g = read(None)
    g["otherParamObj"]["512880.SH"]["max_price"] = 1.5
    assert g["otherParamObj"]["512660.SH"]["max_price"] == 0


@pytest.mark.parametrize("field", ["lastCloseDate", "lastClosePrice"])
@pytest.mark.parametrize("missing_as", [Ellipsis, None])
def test_reference_close_is_repaired_silently(read, capsys, field, missing_as):
    g = read(state_line("512880.SH", {"lastCloseDate": "20230609", "lastClosePrice": 1.1,
                                      field: missing_as}))
    record = g["otherParamObj"]["512880.SH"]
    assert (record["lastCloseDate"], record["lastClosePrice"]) == ("20000101", 0)
    assert console_lines(capsys)[1] == "系统参数读取成功"


@pytest.mark.parametrize("field", CHECKED)
def test_missing_checked_field_stops_the_strategy(workdir, read, capsys, field):
    g = read(state_line("512880.SH") + state_line("512660.SH", {field: Ellipsis}))
    assert g["param_is_ok"] is False
    assert "otherParamObj" not in g
    assert console_lines(capsys) == ["用户参数读取成功",
                                     "军工ETF512660.SH系统参数错误：请联系客服，检查velmora_param.tmp文件"]
    log = (workdir / "test_velmora_log.log").read_text()
    assert log.endswith(" 512660.SH系统参数错误：请联系客服，检查velmora_param.tmp文件\n")


@pytest.mark.parametrize("state_text", [
    None,
    state_line("512880.SH", max_price=0.95) + state_line("512660.SH", lastClosePrice=Ellipsis),
    # a key given twice keeps its first place and its last value, as the parser has it
    state_line("512660.SH").replace('"max_price":0', '"max_price":0.9,"max_price":0.95'),
])
def test_read_records_keep_keys_order_and_values_with_interned_keys(read, state_text):
    g = read(state_text)
    if state_text is not None:
        parsed = json.loads("{" + state_text.rstrip(",\n") + "}")
        for code, record in parsed.items():   # the reference close may be repaired, nothing else
            read_record = g["otherParamObj"][code]
            assert list(read_record)[:len(record)] == list(record)
            assert {key: value for key, value in read_record.items() if not key.startswith("lastClose")} == \
                   {key: value for key, value in record.items() if not key.startswith("lastClose")}
    tables = [g["paramObj"], g["otherParamObj"], *g["paramObj"].values(), *g["otherParamObj"].values()]
    assert all(type(key) is str and sys.intern(key) is key for table in tables for key in table)


def test_records_of_unlisted_codes_stay_in_memory(read):
    g = read(state_line("159915.SZ", max_price=2.5))
    assert list(g["otherParamObj"]) == ["159915.SZ", "512880.SH", "512660.SH"]


def test_count_line_for_no_codes(workdir, shared_g, context, capsys):
    (workdir / "test_velmora_config.txt").write_text(" " * 12 + "\n")  # blank: no plans
    velmora.read_param_file(context)
    assert console_lines(capsys)[-1] == "('当前股票、基金数量：', 0, [])"

"""User configuration file: reading, checks in order, the sample file."""
import json
import locale

import pytest

import velmora
from conftest import SAMPLE_PLAN_LINES, FakeContext, console_lines, plan_record

CONFIG = "test_velmora_config.txt"
LOG = "test_velmora_log.log"
FIELDS_IN_CHECK_ORDER = ["name", "upPrice", "downPrice", "upGridRate", "downGridRate",
                         "oneGridAmount", "basePrice", "firstBuyGrids", "firstBuyFlag",
                         "planPositionAmount"]
GENERAL_ERROR = "错误：用户参数错误，请检查velmora_config.txt文件！"


def plan(**changes):
    """The sample file's first plan, with changes."""
    sample = dict(basePrice=0.892, upPrice=1, downPrice=0.84, downGridRate=0.008)
    sample.update(changes)
    return plan_record(**sample)


def entries(**records):
    """The file's text format for these records: one entry a line."""
    return "".join('"%s":%s,\n' % (code.replace("_", "."), json.dumps(rec, ensure_ascii=False))
                   for code, rec in records.items())


def log_messages(workdir):
    path = workdir / LOG
    return [line[20:] for line in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture
def read(workdir, shared_g, context):
    """Writes the configuration text, reads it, returns g."""
    def run(text, encoding="utf-8"):
        if text is not None:
            (workdir / CONFIG).write_bytes(text.encode(encoding))
        velmora.read_param_file(context)
        return shared_g
    run.g = shared_g
    return run


def test_sample_lines_read(read, capsys):
    g = read(SAMPLE_PLAN_LINES)
    assert g["param_is_ok"] is True
    assert g["security"] == ["512880.SH", "512660.SH"]
    assert g["paramObj"]["512660.SH"] == {
        "name": "军工ETF", "basePrice": 1.067, "upPrice": 1.3, "downPrice": 1.041,
        "upGridRate": 0.01, "downGridRate": 0.008, "oneGridAmount": 1000,
        "firstBuyFlag": "手工填写", "firstBuyGrids": 3, "planPositionAmount": 3000}
    assert type(g["paramObj"]["512880.SH"]["upPrice"]) is int
    assert console_lines(capsys)[0] == "用户参数读取成功"


def test_missing_file_writes_the_sample_and_it_reads(workdir, read, capsys):
    g = read(None)
    assert g["param_is_ok"] is False
    assert "paramObj" not in g and "otherParamObj" not in g
    assert (workdir / CONFIG).read_text() == SAMPLE_PLAN_LINES
    assert console_lines(capsys) == ["样例配置文件已生成，请修改./test_velmora_config.txt后，重启策略！"]
    g = read(None)
    assert g["param_is_ok"] is True and g["security"][0] == "512880.SH"


def decode_error_encoding(data):
    """The codec name the runtime's default text mode reports for these bytes."""
    try:
        data.decode(locale.getpreferredencoding(False))
    except UnicodeDecodeError as error:
        return error.encoding
    raise AssertionError("the bytes decode")


def unreadable_line(reason):
    return ("错误：配置文件./test_velmora_config.txt无法读取（%s），没有写入样例配置，请检查后重启策略！"
            % reason)


def test_file_in_another_encoding_is_left_alone(workdir, read, capsys):
    # A user's plan saved in a legacy code page: once the sample's 512880.SH was
    # appended after it, the next start took the sample's record for the user's.
    users = entries(_512880_SH=plan(name="证券ETF", basePrice=0.95)).encode("gbk")
    (workdir / CONFIG).write_bytes(users)
    g = read(None)
    assert g["param_is_ok"] is False and "paramObj" not in g
    assert (workdir / CONFIG).read_bytes() == users
    reason = "不是%s编码的文本" % decode_error_encoding(users)
    assert console_lines(capsys) == [unreadable_line(reason)]
    assert not (workdir / "test_velmora_param.tmp").exists()


@pytest.mark.parametrize("make, reason", [
    (lambda path: path.mkdir(), "这是一个文件夹"),
    (lambda path: path.symlink_to(path.parent / "gone.txt"), "这是指向不存在的文件的链接"),
])
def test_anything_at_the_path_gets_no_sample(workdir, read, capsys, make, reason):
    make(workdir / CONFIG)
    g = read(None)
    assert g["param_is_ok"] is False
    assert console_lines(capsys) == [unreadable_line(reason)]
    assert sorted(p.name for p in workdir.iterdir()) == [CONFIG]


def test_sample_that_cannot_be_written_leaves_the_plans_rejected(workdir, read, monkeypatch):
    # A folder that is gone: nothing exists at the path, and the sample cannot be made.
    gone = workdir / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(FileNotFoundError):
        read(None)
    assert read.g["param_is_ok"] is False


def test_live_file_name(workdir, shared_g, capsys):
    velmora.read_param_file(FakeContext(back_test=False))
    assert (workdir / "velmora_config.txt").exists()
    assert "./velmora_config.txt" in console_lines(capsys)[0]


@pytest.mark.parametrize("text, ok", [("", False), ("x" * 9, False), (" \t\r\n" * 4, True),
                                      ("\n" * 10, True), ("你" * 9, False)])
def test_short_file_is_a_finished_plan(read, capsys, text, ok):
    g = read(text)
    if ok:
        assert g["param_is_ok"] is True and g["security"] == []
        assert console_lines(capsys)[0] == "用户参数读取成功"
    else:
        assert g["param_is_ok"] is False and "security" not in g
        assert console_lines(capsys) == [
            "('计划全部完成或者参数错误，', './test_velmora_config.txt', '，请检查bin.x64目录！')"]


@pytest.mark.parametrize("present", range(len(FIELDS_IN_CHECK_ORDER)))
@pytest.mark.parametrize("missing_as", ["absent", "null"])
def test_first_missing_field_in_check_order_is_logged(workdir, read, present, missing_as):
    # Every field from `present` on is missing: only the first in check order is reported.
    record = plan()
    for field in FIELDS_IN_CHECK_ORDER[present:]:
        if missing_as == "absent":
            del record[field]
        else:
            record[field] = None
    g = read(entries(A_SH=record, B_SH={}))
    field = FIELDS_IN_CHECK_ORDER[present]
    assert g["param_is_ok"] is False
    assert "paramObj" not in g and "security" not in g
    assert log_messages(workdir) == ["A.SH参数错误：%s不存在，请检查velmora_config.txt文件" % field]
    assert not (workdir / "test_velmora_param.tmp").exists()


@pytest.mark.parametrize("text", [
    "{" + entries(A_SH=plan()) + "}",                       # own outer braces
    entries(A_SH=plan(name="A\u201cB")),                    # typographic quote inside a name
    entries(A_SH=plan()).replace(":{", ":{{"),              # not JSON
    '"A.SH":[1,2,3],"B.SH":{"x":1},\n',                     # record not an object
    '"A.SH":5,{}\n',
    entries(A_SH=plan(upPrice="high")),                     # text against number
])
def test_unparseable_text_logs_the_general_error(workdir, read, text):
    g = read(text)
    assert g["param_is_ok"] is False and "paramObj" not in g
    assert log_messages(workdir)[-1] == GENERAL_ERROR


@pytest.mark.parametrize("text", [
    entries(A_SH=plan())[:30],                              # cut inside its first record
    "\0" * 4096,                                            # the zeros a power cut can leave
    "x" * 10,
    "  \n\t" + "no record here at all\n",
])
def test_text_without_a_record_end_is_damaged_not_empty(workdir, read, capsys, text):
    g = read(text)
    assert g["param_is_ok"] is False and "security" not in g
    assert log_messages(workdir) == [GENERAL_ERROR]
    assert "用户参数读取成功" not in console_lines(capsys)
    assert not (workdir / "test_velmora_param.tmp").exists()


def test_full_width_punctuation_and_trailing_text(read):
    ascii_text = entries(A_SH=plan(name="证券ETF:A,B"), B_SH=plan())
    text = (ascii_text.replace('"A.SH"', "\u201cA.SH\u201d").replace(",", "\uff0c").replace(":", "\uff1a")
            + "这行是说明，会被忽略")
    g = read(text)
    assert g["param_is_ok"] is True
    assert g["paramObj"] == {"A.SH": plan(name="证券ETF:A,B"), "B.SH": plan()}


def test_duplicate_code_keeps_first_place_and_last_values(read):
    g = read(entries(A_SH=plan(basePrice=1)) + entries(B_SH=plan()) + entries(A_SH=plan(basePrice=2)))
    assert g["security"] == ["A.SH", "B.SH"]
    assert g["paramObj"]["A.SH"]["basePrice"] == 2


@pytest.mark.parametrize("up, down", [(1, 1), (1.0, 1), (0.8, 0.84)])
def test_upper_not_above_lower_is_logged_and_read_goes_on(workdir, read, capsys, up, down):
    g = read(entries(A_SH=plan(upPrice=up, downPrice=down), B_SH=plan(), C_SH=plan(upPrice=0)))
    assert g["param_is_ok"] is False
    assert g["security"] == ["A.SH", "B.SH", "C.SH"]
    assert log_messages(workdir) == [
        code + "参数错误：上限价格不能小于下限价格，请检查velmora_config.txt文件"
        for code in ("A.SH", "C.SH")]
    lines = console_lines(capsys)
    assert "用户参数读取成功" in lines and "otherParamObj" in g   # the state file is still read


def test_extra_fields_and_negative_rate_are_kept(read):
    g = read(entries(A_SH=plan(downGridRate=-0.008, note="mine")))
    assert g["paramObj"]["A.SH"]["downGridRate"] == -0.008
    assert g["paramObj"]["A.SH"]["note"] == "mine"


def test_earlier_read_stays_when_a_later_one_fails(read):
    g = read(SAMPLE_PLAN_LINES)
    plans = g["paramObj"]
    read("")
    assert g["paramObj"] is plans and g["param_is_ok"] is False

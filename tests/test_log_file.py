"""Strategy log file: time-stamped lines appended, echoed on the console."""
import re

import pytest

import velmora
from conftest import FakeContext, console_lines

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


@pytest.fixture
def plans(shared_g):
    shared_g["paramObj"] = {"512880.SH": {"name": "证券ETF"}}
    return shared_g


@pytest.mark.parametrize("back_test, path", [(True, "test_velmora_log.log"),
                                              (False, "velmora_log.log")])
def test_file_is_chosen_by_back_test_flag(workdir, plans, back_test, path):
    velmora.write_log_file(FakeContext(back_test=back_test), "512880.SH", " 计划完成")
    assert re.fullmatch(STAMP + r" 512880\.SH 计划完成\n", (workdir / path).read_text())


@pytest.mark.parametrize("code, message, file_tail, console", [
    ("512880.SH", "首次买入股数：2000", "512880.SH首次买入股数：2000", "证券ETF512880.SH首次买入股数：2000"),
    ("512660.SH", "首次买入股数：2000", "512660.SH首次买入股数：2000", "512660.SH首次买入股数：2000"),
    ("", "错误：用户参数错误", "错误：用户参数错误", "错误：用户参数错误"),
    ("512880.SH", 2000.0, "512880.SH2000.0", "证券ETF512880.SH2000.0"),
    ("512880.SH", 0.1 + 0.2, "512880.SH0.30000000000000004", "证券ETF512880.SH0.30000000000000004"),
    ("512880.SH", 3000, "512880.SH3000", "证券ETF512880.SH3000"),
])
def test_line_and_console_echo(workdir, plans, context, capsys, code, message, file_tail, console):
    velmora.write_log_file(context, code, message)
    line = (workdir / "test_velmora_log.log").read_text()
    assert re.fullmatch(STAMP + " " + re.escape(file_tail) + "\n", line)
    assert console_lines(capsys) == [console]


def test_no_plans_read_yet_prints_code_and_message(workdir, shared_g, context, capsys):
    velmora.write_log_file(context, "512880.SH", " 计划完成")
    assert console_lines(capsys) == ["512880.SH 计划完成"]


def test_lines_are_appended_in_call_order(workdir, plans, context):
    (workdir / "test_velmora_log.log").write_text("older line\n")
    velmora.write_log_file(context, "", "第一")
    velmora.write_log_file(context, "", "第二")
    lines = (workdir / "test_velmora_log.log").read_text().splitlines()
    assert lines[0] == "older line"
    assert [line[20:] for line in lines[1:]] == ["第一", "第二"]


def test_unwritable_log_fails_without_console_line(workdir, plans, context, capsys):
    (workdir / "test_velmora_log.log").mkdir()
    with pytest.raises(OSError):
        velmora.write_log_file(context, "", "x")
    assert console_lines(capsys) == []

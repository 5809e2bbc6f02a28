"""Trade record checks and the date helper."""
import os

import pytest

import velmora
from conftest import console_lines


@pytest.fixture
def plans(workdir, shared_g):
    shared_g["paramObj"] = {"512880.SH": {"name": "证券ETF"}}
    return shared_g


@pytest.mark.parametrize("make, expected", [
    (None, False),
    (lambda p: p.write_text("x"), True),
    (lambda p: p.write_text(""), True),
    (lambda p: p.mkdir(), False),
])
def test_file_exist(workdir, make, expected):
    path = workdir / "target"
    if make:
        make(path)
    assert velmora.fileExist("./target") is expected


@pytest.mark.parametrize("path, expected", [(0, False), (1, False), (True, False), (None, False),
                                            (b"./target", True), ("./target\0", False)])
def test_file_exist_never_touches_descriptors_or_fails(workdir, path, expected):
    (workdir / "target").write_text("x")
    assert velmora.fileExist(path) is expected
    os.fstat(1)   # descriptor 1 was not opened and closed behind our back


@pytest.mark.parametrize("exists, amount, printed", [
    (False, -100, ["证券ETF512880.SH首次必须是买入"]),
    (False, -0.5, ["证券ETF512880.SH首次必须是买入"]),
    (False, 0, []),
    (False, 100, []),
    (True, -100, []),
])
def test_new_record_cannot_begin_with_a_sale(workdir, plans, capsys, exists, amount, printed):
    if exists:
        (workdir / "velmora_trade_512880.SH.csv").write_text("")
    velmora.write_trade_rec("512880.SH", "ignored", "2023-06-12", 1.0, amount)
    assert console_lines(capsys) == printed
    # A refused sale makes no file; anything else is a row of the journal.
    assert [p.name for p in workdir.iterdir()] == ([] if printed else ["velmora_trade_512880.SH.csv"])


def test_sale_of_unknown_code_fails(workdir, plans):
    with pytest.raises(KeyError):
        velmora.write_trade_rec("159915.SZ", "x", "2023-06-12", 1.0, -100)


def test_code_without_a_utf8_form_is_an_ordinary_error(workdir, plans):
    with pytest.raises(UnicodeEncodeError):
        velmora.write_trade_rec("\ud800", "x", "2023-06-12", 1.0, 100)


@pytest.mark.parametrize("code", ["../512880.SH", "a/b", "a\\b", ".."])
def test_code_that_leads_out_of_the_folder_is_refused(workdir, plans, capsys, code):
    velmora.write_trade_rec(code, "x", "2023-06-12", 1.0, -100)
    assert console_lines(capsys) == ["代码" + code + "含路径字符，不能用作交易记录文件名"]


@pytest.mark.parametrize("start, end, days", [
    ("2023-06-01", "2023-06-11", 10),
    ("2023-06-11", "2023-06-01", -10),
    ("2023-06-01", "2023-06-01", 0),
    ("2023-6-1", "2023-06-02", 1),
    ("2023-12-31", "2024-03-01", 61),
])
def test_get_days(start, end, days):
    result = velmora.getDays(start, end)
    assert (result, type(result)) == (days, int)


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/New_York", "Asia/Shanghai"])
def test_get_days_counts_calendar_days_across_daylight_saving(monkeypatch, zone):
    import time
    monkeypatch.setenv("TZ", zone)
    time.tzset()
    try:
        assert velmora.getDays("2023-03-01", "2023-04-01") == 31
        assert velmora.getDays("2023-10-01", "2023-11-30") == 60
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize("text", ["2023/06/01", "2023-13-01", "2023-06-01 ", "June 1", ""])
def test_get_days_rejects_other_formats(text):
    with pytest.raises(ValueError):
        velmora.getDays(text, "2023-06-01")

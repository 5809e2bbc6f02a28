"""Trade record checks and the date helper."""
import os
import pickle
import sys
import tempfile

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


def io_open_reads(path):
    """The check the journal makes, asked of io.open itself."""
    try:
        open(path).close()
        return True
    except Exception:
        return False


def fifo_with_writer(base):
    os.mkfifo("fifo")
    os.open("fifo", os.O_RDWR | os.O_NONBLOCK)  # a reader's open does not wait; closed with the process
    return "./fifo"


def folder_without_search(base):
    os.mkdir("closed")
    open("closed/file", "w").close()
    os.chmod("closed", 0o600)
    return "./closed/file"


def file_with_mode(mode):
    def make(base):
        open("file", "w").close()
        os.chmod("file", mode)
        return "./file"
    return make


def linked(target):
    def make(base):
        if target:
            target(base)
        os.symlink("target", "link")
        return "./link"
    return make


# What stands at the path, and whether a process without privileges can read it there.
EXISTENCE_CASES = [
    ("missing", lambda base: "./target", False),
    ("file", lambda base: (open("target", "w").write("x"), "./target")[1], True),
    ("empty file", lambda base: (open("target", "w").close(), "./target")[1], True),
    ("folder", lambda base: (os.mkdir("target"), "./target")[1], False),
    ("link to a file", linked(lambda base: open("target", "w").close()), True),
    ("link to a folder", linked(lambda base: os.mkdir("target")), False),
    ("dangling link", linked(None), False),
    ("link loop", lambda base: (os.symlink("b", "a"), os.symlink("a", "b"), "./a")[2], False),
    ("through a file", lambda base: (open("target", "w").close(), "./target/x")[1], False),
    ("name too long", lambda base: "./" + "x" * 300, False),
    ("unreadable file", file_with_mode(0), False),
    ("write-only file", file_with_mode(0o200), False),
    ("folder without search permission", folder_without_search, False),
    ("fifo with a writer", fifo_with_writer, True),
    ("device", lambda base: os.devnull, True),
]


def outcomes(make):
    """(fileExist, io.open) for what make puts in the current folder."""
    path = make(os.getcwd())
    return velmora.fileExist(path), io_open_reads(path)


def in_child(function, *, unprivileged=False):
    """function() in a forked child (as the nobody user when asked), in a folder of its own."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            if unprivileged:
                os.setgid(65534)
                os.setuid(65534)
            os.chdir(tempfile.mkdtemp())
            os.write(write_end, pickle.dumps(function()))
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        data = reader.read()
    os.waitpid(child, 0)
    assert data, "the child failed"
    return pickle.loads(data)


@pytest.mark.skipif(os.name != "posix", reason="links, modes and fifos of POSIX file systems")
@pytest.mark.parametrize("name, make, readable", EXISTENCE_CASES, ids=[case[0] for case in EXISTENCE_CASES])
def test_file_exist_says_what_io_open_says(workdir, name, make, readable):
    found, reference = outcomes(make)
    assert found is reference
    if os.geteuid() != 0:
        assert found is readable
    elif hasattr(os, "fork"):
        assert in_child(lambda: outcomes(make), unprivileged=True) == (readable, readable)


@pytest.mark.skipif(sys.version_info < (3, 8) or not hasattr(os, "fork"), reason="audit hooks, in a child")
def test_file_exist_raises_the_audit_event_io_open_raises():
    def events():
        open("target", "w").close()
        seen = []
        sys.addaudithook(lambda event, args: seen.append((event, args)) if event == "open" else None)
        velmora.fileExist("./target")
        io_open_reads("./target")
        return seen
    ours, io_opens = in_child(events)
    assert ours == io_opens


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

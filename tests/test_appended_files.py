"""Appended files (the trade journal, the log file): the bytes, the file and the errors io.open(path, "a") gives."""
import codecs
import errno
import locale
import os
import stat
import sys

import pytest

import velmora
from test_trade_journal import JOURNAL, TRADES, expected_text, write

LOG = "test_velmora_log.log"  # the back-test's log file


@pytest.fixture
def plans(workdir, shared_g):
    shared_g["paramObj"] = {"512880.SH": {"name": "证券ETF"}}
    return shared_g


def with_encoding(monkeypatch, encoding, line_end=os.linesep):
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: encoding)
    monkeypatch.setattr(os, "linesep", line_end)


def opened_for_append(monkeypatch):
    """The os.open calls that open a file for appending, recorded as they pass."""
    calls, real = [], os.open
    def recording(path, flags, *rest, **kwargs):
        if flags & os.O_APPEND:
            calls.append((path, flags) + rest)
        return real(path, flags, *rest, **kwargs)
    monkeypatch.setattr(os, "open", recording)
    return calls


@pytest.mark.parametrize("encoding, line_end", [
    ("UTF-8", "\n"), ("utf8", "\r\n"), ("cp936", "\n"), ("GB18030", "\r\n"), ("gb2312", "\n"),
])
def test_journal_bytes_are_the_text_in_the_default_encoding_with_the_platforms_line_ends(
        plans, workdir, monkeypatch, encoding, line_end):
    with_encoding(monkeypatch, encoding, line_end)
    opened = opened_for_append(monkeypatch)
    write(TRADES)
    assert (workdir / JOURNAL).read_bytes() == expected_text().replace("\n", line_end).encode(encoding)
    # one opening per append (a header and a row, then a row per trade), each at the file's end
    assert len(opened) == len(TRADES)
    assert all(flags & os.O_CREAT and flags & os.O_WRONLY and mode == 0o666 for _, flags, mode in opened)


@pytest.mark.parametrize("encoding", ["utf-16", "utf-8-sig", "shift_jis_2004", "iso2022_jp"])
def test_codecs_whose_appends_depend_on_the_file_are_left_to_io_open(plans, workdir, monkeypatch, encoding):
    """A byte-order mark only at the start, a shift state, a codec not known here: io.open writes them."""
    with_encoding(monkeypatch, encoding)
    opened = opened_for_append(monkeypatch)
    write(TRADES)
    with open("reference.csv", "a") as reference:  # io.open's own choice of encoding in this runtime
        reference.write(expected_text())
    assert opened == []
    assert (workdir / JOURNAL).read_bytes() == (workdir / "reference.csv").read_bytes()


def test_a_new_file_gets_the_mode_io_open_gives_it(plans, workdir):
    old = os.umask(0o027)
    try:
        write(TRADES[:1])
        with open("reference.csv", "a"):
            pass
    finally:
        os.umask(old)
    assert stat.S_IMODE((workdir / JOURNAL).stat().st_mode) == stat.S_IMODE((workdir / "reference.csv").stat().st_mode)


def io_open_error(path):
    try:
        open(path, "a")
    except OSError as error:
        return error
    raise AssertionError("io.open opened %s" % path)


@pytest.mark.parametrize("make_path, kind", [
    (lambda workdir: (workdir / LOG).mkdir(), IsADirectoryError),
    (lambda workdir: os.symlink(str(workdir / "gone" / "log.txt"), str(workdir / LOG)), FileNotFoundError),
], ids=["a folder stands there", "a link into a missing folder"])
def test_a_log_file_that_cannot_be_opened_raises_what_io_open_raises(workdir, shared_g, context, make_path,
                                                                     kind):
    make_path(workdir)
    expected = io_open_error("./" + LOG)
    with pytest.raises(kind) as raised:
        velmora.write_log_file(context, "512880.SH", "卖出数量：1000")
    assert (type(raised.value), raised.value.errno, raised.value.strerror, raised.value.filename) == \
        (type(expected), expected.errno, expected.strerror, expected.filename)


def test_a_failing_write_raises_and_closes_the_file(workdir, shared_g, context, monkeypatch):
    fault, closed, real_close, real_write = OSError(errno.ENOSPC, "No space left on device"), [], os.close, os.write
    def full(fd, data):
        raise fault
    monkeypatch.setattr(os, "write", full)
    monkeypatch.setattr(os, "close", lambda fd: closed.append(fd) or real_close(fd))
    opened = opened_for_append(monkeypatch)
    with pytest.raises(OSError) as raised:
        velmora.write_log_file(context, "512880.SH", "卖出数量：1000")
    assert raised.value is fault
    assert len(opened) == 1 and len(closed) == 1
    monkeypatch.setattr(os, "write", real_write)
    velmora.write_log_file(context, "512880.SH", "卖出数量：500")
    assert (workdir / LOG).read_text(encoding=locale.getpreferredencoding(False)).endswith(
        " 512880.SH卖出数量：500" + os.linesep)


def test_log_lines_are_added_at_the_end_of_what_the_file_holds(workdir, shared_g, context):
    (workdir / LOG).write_bytes(b"earlier line without an end")
    velmora.write_log_file(context, "512880.SH", "反弹买入:100股")
    velmora.write_log_file(context, "512880.SH", "反弹买入:200股")
    text = (workdir / LOG).read_bytes().decode(locale.getpreferredencoding(False))
    first, second = text[len("earlier line without an end"):].split(os.linesep)[:2]
    assert text.startswith("earlier line without an end") and text.endswith(os.linesep)
    assert first.endswith(" 512880.SH反弹买入:100股") and second.endswith(" 512880.SH反弹买入:200股")


@pytest.mark.skipif(sys.flags.utf8_mode or os.name == "nt", reason="the default encoding does not follow LC_CTYPE")
def test_a_change_of_the_locales_encoding_is_followed_from_one_row_to_the_next(plans, workdir):
    write(TRADES[:1])
    before = locale.setlocale(locale.LC_CTYPE)
    locale.setlocale(locale.LC_CTYPE, "C")
    try:
        assert codecs.lookup(locale.getpreferredencoding(False)).name == "ascii"
        with pytest.raises(UnicodeEncodeError):
            write(TRADES[1:2])  # the instrument's name has no ASCII form
    finally:
        locale.setlocale(locale.LC_CTYPE, before)
    write(TRADES[1:])
    assert (workdir / JOURNAL).read_bytes() == \
        expected_text().replace("\n", os.linesep).encode(locale.getpreferredencoding(False))

"""Console lines reach sys.stdout exactly as the runtime's print would write them.

The module prints through the runtime's print; whatever sys.stdout is (a
terminal's stream, a recorder, None, missing) must see what print(line) gives
it: the same write calls with equal texts, looked up the same way, the same
errors. A print put in the runtime's place before the module's first line is
the one the module calls.
"""
import os
import subprocess
import sys
import textwrap
import types

import pytest

import velmora

HOLDINGS = [("512880.SH", 3000), ("510050.SH", 700), ("512880.SH", 3000), ("159915.SZ", 0)]
LINES = ["('当前持仓：', '%s', %d)" % holding for holding in HOLDINGS]


class Position(types.SimpleNamespace):
    pass


def query(*args):
    return [Position(m_strInstrumentID=code.split(".")[0], m_strExchangeID=code.split(".")[1], m_nVolume=volume)
            for code, volume in HOLDINGS]


CONTEXT = types.SimpleNamespace(accID="test_account")


def module_prints():
    """One console line per holding, the same line twice among them."""
    velmora.getCodeCurPosition(CONTEXT, "000000.SH", query)


class Recorder:
    """A stream that keeps each write and counts each lookup of its write."""

    def __init__(self, log):
        self.log = log

    def __getattr__(self, name):
        if name != "write":
            raise AttributeError(name)
        self.log.append(("lookup", id(self)))
        return lambda text: self.log.append(("write", id(self), type(text), text))


class Swapping(Recorder):
    """A stream that puts another in sys.stdout during its first write."""

    def __init__(self, log, successor):
        super().__init__(log)
        self.successor = successor

    def __getattr__(self, name):
        write = super().__getattr__(name)

        def swapping_write(text):
            write(text)
            sys.stdout = self.successor
        return swapping_write


def texts_of(log):
    return [entry[3] for entry in log if entry[0] == "write"][0::2]


@pytest.fixture
def stdout(monkeypatch):
    """Sets sys.stdout for one test (None, a stream, or MISSING to delete it)."""
    def use(stream):
        if stream is MISSING:
            monkeypatch.delattr(sys, "stdout", raising=False)
        else:
            monkeypatch.setattr(sys, "stdout", stream)
    return use


MISSING = object()


def test_writes_are_those_of_print(stdout):
    module_log = []
    stdout(Recorder(module_log))
    module_prints()
    lines = texts_of(module_log)
    assert lines == LINES
    print_log = []
    stdout(Recorder(print_log))
    for line in lines:
        print(line)
    assert [entry[2:] for entry in module_log] == [entry[2:] for entry in print_log]
    assert [entry[0] for entry in module_log] == ["lookup", "write"] * 2 * len(HOLDINGS)


class ClassWrite:
    """A stream whose write is a plain method of its class."""

    def __init__(self, log):
        self.log = log

    def write(self, text):
        self.log.append(("class", type(text), text))
        return len(text)


class InstanceWrite(ClassWrite):
    """A write in the instance's own dict takes the place of the class's."""

    def __init__(self, log):
        super().__init__(log)
        self.write = lambda text: log.append(("instance", type(text), text))


class PropertyWrite(ClassWrite):
    """write made by a descriptor at every lookup."""

    @property
    def write(self):
        self.log.append(("property",))
        return lambda text: self.log.append(("made", type(text), text))


class GetattributeWrite(ClassWrite):
    """Every attribute lookup of the stream goes through its own __getattribute__."""

    def __getattribute__(self, name):
        object.__getattribute__(self, "log").append(("getattribute", name))
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("stream_type", [ClassWrite, InstanceWrite, PropertyWrite, GetattributeWrite])
def test_write_is_found_as_print_finds_it(stdout, stream_type):
    def log_of(action):
        log = []
        stdout(stream_type(log))
        action()
        return log
    module_log = log_of(module_prints)
    assert module_log == log_of(lambda: [print(line) for line in LINES])
    assert len([entry for entry in module_log if entry[-1] == "\n"]) == len(LINES)


def test_stream_replaced_during_a_write(stdout):
    """The line end goes to the stream the line started on, as with print."""
    def run(action):
        log = []
        first = Swapping(log, Recorder(log))
        stdout(first)
        action()
        ids = {id(first): "first", id(first.successor): "second"}
        return [(entry[0], ids[entry[1]]) + entry[2:] for entry in log]
    lines = texts_of(run(module_prints))
    assert run(module_prints) == run(lambda: [print(line) for line in lines])


@pytest.mark.parametrize("stream", [None, MISSING], ids=["none", "missing"])
def test_without_a_console(stdout, stream):
    def outcome(action):
        stdout(stream)
        try:
            action()
        except Exception as error:  # the module must fail as print fails
            return type(error), str(error)
        return None
    assert outcome(module_prints) == outcome(lambda: print("line"))


class Failing:
    def write(self, text):
        raise OSError(28, "No space left on device")


class NoWrite:
    pass


@pytest.mark.parametrize("stream", [Failing(), NoWrite()], ids=["write-fails", "no-write"])
def test_broken_console_raises_as_print_does(stdout, stream):
    stdout(stream)
    with pytest.raises(Exception) as by_print:
        print("line")
    with pytest.raises(type(by_print.value)) as by_module:
        module_prints()
    assert str(by_module.value) == str(by_print.value)


PATCHED_PRINT = textwrap.dedent("""
    import builtins, sys
    seen = []
    original = builtins.print
    builtins.print = {replacement}
    sys.path[:0] = {path!r}
    import test_console
    test_console.module_prints()
    builtins.print = original
    print(repr(seen))
""")


@pytest.mark.parametrize("replacement, expected", [
    ("lambda *items, **options: seen.append((items, options))", [((line,), {}) for line in LINES]),
    # a built-in function of another object: called, not taken for the runtime's print
    ("seen.append", LINES),
], ids=["python-function", "other-built-in"])
def test_print_replaced_before_the_first_line_is_called(replacement, expected):
    path = [os.path.dirname(velmora.__file__), os.path.dirname(__file__)]
    script = PATCHED_PRINT.format(replacement=replacement, path=path)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, encoding="utf-8",
                          env=dict(os.environ, PYTHONIOENCODING="utf-8"), check=True)
    assert done.stdout.strip() == repr(expected)

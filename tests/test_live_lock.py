"""One live session per folder: a second live instance is told so and trades nothing;
back-tests are never held up by a live session."""
import os
import subprocess
import sys

import pytest

import velmora
from conftest import SAMPLE_PLAN_LINES, FakeContext, FakeHost, console_lines, default_state, plan_record, seeded_g

pytestmark = pytest.mark.skipif(os.name == "nt", reason="the holder is a POSIX child here")

HOLDER = r"""
import sys, velmora
ctx = type("Ctx", (), {"do_back_test": False})()
velmora.g = {}
velmora.read_param_file(ctx)
sys.stderr.write("read %s\n" % velmora.g["param_is_ok"])
sys.stderr.flush()
sys.stdin.readline()   # holds the folder until told to end
"""
HELD = "错误：另一个实盘策略正在使用本目录（./velmora.lock已被锁定），本策略不交易！"


def start_holder():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)


@pytest.fixture
def live_session(workdir):
    """Another process running a live session in the working folder."""
    (workdir / "velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    holder = start_holder()
    assert holder.stderr.readline() == "read True\n"
    yield holder
    holder.kill()
    holder.wait()


def read(back_test, capsys):
    g = seeded_g()
    velmora.g = g
    capsys.readouterr()
    velmora.read_param_file(FakeContext(back_test=back_test))
    return g, console_lines(capsys)


def test_a_second_live_instance_is_rejected_with_one_line(live_session, capsys):
    g, lines = read(False, capsys)
    assert lines == [HELD]
    assert g["param_is_ok"] is False and "paramObj" not in g and "security" not in g


def test_a_second_live_instance_trades_and_writes_nothing(live_session, workdir, capsys):
    host = FakeHost(FakeContext(back_test=False))
    g = seeded_g()
    capsys.readouterr()
    for minute in range(31, 34):
        host.bar(g, "2023-06-12 10:%d:00" % minute)
    assert console_lines(capsys) == [HELD, "('2023-06-12 10:31:00', '盘前处理完成\\n')", "参数错误！", "参数错误！"]
    assert host.orders == [] and host.context.calls_to("get_market_data_ex") == []
    assert sorted(p.name for p in workdir.iterdir()) == ["velmora.lock", "velmora_config.txt"]


def test_a_save_beside_the_live_session_fails_and_writes_nothing(live_session, workdir, shared_g,
                                                                 capsys):
    shared_g["security"] = ["512880.SH"]
    shared_g["paramObj"] = {"512880.SH": plan_record()}
    shared_g["otherParamObj"] = {"512880.SH": default_state("512880.SH")}
    before = (workdir / "velmora_config.txt").read_bytes()
    with pytest.raises(BlockingIOError) as raised:
        velmora.write_param_file(FakeContext(back_test=False))
    assert raised.value.filename == "./velmora.lock"
    assert (workdir / "velmora_config.txt").read_bytes() == before
    assert not (workdir / "velmora_param.tmp").exists()
    assert console_lines(capsys) == []


def test_the_folder_is_free_again_once_the_session_ends(live_session, capsys):
    live_session.stdin.write("\n")
    live_session.stdin.flush()
    live_session.wait(timeout=30)
    g, lines = read(False, capsys)
    assert g["param_is_ok"] is True and g["security"] == ["512880.SH", "512660.SH"]
    assert HELD not in lines


def test_a_back_test_beside_a_live_session_is_not_held_up(live_session, workdir, capsys):
    (workdir / "test_velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    g, lines = read(True, capsys)
    assert g["param_is_ok"] is True and lines[0] == "用户参数读取成功"


def test_one_process_reading_again_keeps_its_own_lock(workdir, capsys):
    (workdir / "velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    for _ in range(2):
        g, lines = read(False, capsys)
        assert g["param_is_ok"] is True and lines[0] == "用户参数读取成功"


def test_a_lock_file_made_again_is_locked_again(workdir, capsys):
    (workdir / "velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    read(False, capsys)
    os.remove("velmora.lock")      # as a clean-up of the folder between two runs would
    g, _ = read(False, capsys)
    assert g["param_is_ok"] is True
    other = start_holder()
    try:
        assert other.stderr.readline() == "read False\n"
    finally:
        other.kill()
        other.wait()


def holder_reads_in(folder):
    """What a fresh live session reads in `folder` while this process lives."""
    here = os.getcwd()
    os.chdir(folder)
    try:
        other = start_holder()
        try:
            return other.stderr.readline()
        finally:
            other.kill()
            other.wait()
    finally:
        os.chdir(here)


def test_a_session_moving_to_another_folder_lets_go_of_the_first(workdir, tmp_path_factory, capsys):
    """One process works in one folder at a time, and holds one descriptor for it."""
    first, second = workdir, tmp_path_factory.mktemp("second")
    for folder in (first, second):
        (folder / "velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    read(False, capsys)
    os.chdir(second)
    g, _ = read(False, capsys)
    assert g["param_is_ok"] is True
    assert holder_reads_in(first) == "read True\n"
    assert holder_reads_in(second) == "read False\n"


def test_a_lock_file_that_cannot_be_opened_rejects_the_plans(workdir, capsys):
    (workdir / "velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    (workdir / "velmora.lock").mkdir()
    g, lines = read(False, capsys)
    assert len(lines) == 1 and lines[0].startswith("错误：无法锁定./velmora.lock（[Errno ")
    assert lines[0].endswith("），本策略不交易！") and g["param_is_ok"] is False

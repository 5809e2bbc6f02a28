"""Where the module works during a run: a private memory folder in a back-test, copied back however
the run ends; the run folder itself for paper runs and where no memory file system is found."""

import os
import re
import stat
import sys

import pytest

import velmora
from velmora_sim import RunError, run_backtest, run_paper, workfolder

DAYS = 3
MODULE_FILES = ("test_velmora_config.txt", "test_velmora_param.tmp", "test_velmora_log.log")


class Watcher:
    """Forwards to the module, notes the working folder, and can stop the run at a bar."""

    def __init__(self, stop_at=None, stop_with=None):
        self.folders = set()
        self.modes = set()
        self.calls = 0
        self.stop_at, self.stop_with = stop_at, stop_with

    def handlebar(self, ctx, g, *rest):
        self.calls += 1
        self.folders.add(os.getcwd())
        self.modes.add(stat.S_IMODE(os.stat(".").st_mode))
        velmora.handlebar(ctx, g, *rest)
        if self.calls == self.stop_at:
            raise self.stop_with("stopped at bar %d" % self.calls)

    def order_callback(self, *args):
        velmora.order_callback(*args)

    def on_trade_response(self, *args):
        velmora.on_trade_response(*args)


@pytest.fixture
def memory_root(tmp_path, monkeypatch):
    root = tmp_path / "memory"
    root.mkdir()
    monkeypatch.setattr(workfolder, "MEMORY_ROOTS", (str(root),))
    monkeypatch.setattr(workfolder, "MIN_FREE_BYTES", 0)
    return root


WALL_CLOCK = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", re.M)


def module_bytes(folder):
    """The module's files as bytes, the log's wall-clock stamps left out."""
    found = {}
    for name in MODULE_FILES:
        if os.path.exists(os.path.join(folder, name)):
            with open(os.path.join(folder, name), "rb") as handle:
                found[name] = WALL_CLOCK.sub(b"", handle.read())
    return found


def backtest(out_dir, strategy=velmora, **more):
    return run_backtest(days=DAYS, seed=5, out_dir=str(out_dir), strategy=strategy, progress=False,
                        report=False, **more)


def test_a_backtest_works_in_a_private_memory_folder_and_leaves_the_same_files(tmp_path, memory_root,
                                                                               monkeypatch):
    watcher = Watcher()
    in_memory = backtest(tmp_path / "memory-run", watcher)
    (folder,) = watcher.folders
    assert os.path.dirname(folder) == str(memory_root) and watcher.modes == {0o700}
    assert os.listdir(memory_root) == []  # removed at the end
    assert in_memory.summary["settings"]["module_files"] == "memory"

    monkeypatch.setattr(workfolder, "MEMORY_ROOTS", ())
    on_disk = backtest(tmp_path / "disk-run")
    assert on_disk.summary["settings"]["module_files"] == "run folder"
    assert module_bytes(in_memory.run_dir) == module_bytes(on_disk.run_dir)
    assert set(MODULE_FILES[:2]) <= set(module_bytes(on_disk.run_dir))
    assert [t.as_row() for t in in_memory.trades] == [t.as_row() for t in on_disk.trades]
    for result, where in ((in_memory, "kept in memory during the run"), (on_disk, "written in the run folder")):
        with open(os.path.join(result.run_dir, "summary.txt"), encoding="utf-8") as handle:
            assert "module files: " + where in handle.read()


@pytest.mark.parametrize("stop_with, caught", [(KeyboardInterrupt, KeyboardInterrupt), (ValueError, RunError)])
def test_an_interrupted_backtest_still_leaves_the_module_files(tmp_path, memory_root, monkeypatch, stop_with,
                                                               caught):
    with pytest.raises(caught):
        backtest(tmp_path / "memory-run", Watcher(stop_at=300, stop_with=stop_with))
    assert os.listdir(memory_root) == []
    monkeypatch.setattr(workfolder, "MEMORY_ROOTS", ())
    with pytest.raises(caught):
        backtest(tmp_path / "disk-run", Watcher(stop_at=300, stop_with=stop_with))
    left = module_bytes(tmp_path / "memory-run")
    assert set(MODULE_FILES[:2]) <= set(left) and left == module_bytes(tmp_path / "disk-run")
    assert not [n for n in os.listdir(tmp_path / "memory-run") if n.endswith(".copying")]


def test_a_rejected_plan_is_reported_from_the_memory_folders_log(tmp_path, memory_root):
    from velmora_sim.sample import SAMPLE_PLAN
    with pytest.raises(RunError, match="name不存在"):
        backtest(tmp_path / "run", plan_text=SAMPLE_PLAN.replace('"name":"证券ETF",', ""))
    assert os.listdir(memory_root) == [] and "test_velmora_log.log" in os.listdir(tmp_path / "run")


def test_a_paper_run_keeps_its_files_in_the_run_folder(tmp_path, memory_root):
    watcher = Watcher()
    result = run_paper(days=2, seed=5, out_dir=str(tmp_path / "run"), strategy=watcher, progress=False, report=False)
    assert watcher.folders == {result.run_dir}
    assert result.summary["settings"]["module_files"] == "run folder"


@pytest.mark.parametrize("make_root", [
    lambda root: None,                                  # no such folder
    lambda root: open(root, "w").close(),               # a file, not a folder
])
def test_without_a_usable_memory_root_the_run_folder_is_used(tmp_path, monkeypatch, make_root):
    root = str(tmp_path / "shm")
    make_root(root)
    monkeypatch.setattr(workfolder, "MEMORY_ROOTS", (root,))
    watcher = Watcher()
    result = backtest(tmp_path / "run", watcher)
    assert watcher.folders == {result.run_dir}
    assert result.summary["settings"]["module_files"] == "run folder"


def test_a_memory_file_system_too_full_is_not_used(tmp_path, monkeypatch):
    monkeypatch.setattr(workfolder, "MEMORY_ROOTS", (str(tmp_path),))
    monkeypatch.setattr(workfolder, "MIN_FREE_BYTES", 1 << 62)
    assert workfolder.module_folder(str(tmp_path), True).where == "run folder"


@pytest.mark.skipif(not sys.platform.startswith("linux") or not os.path.isdir("/dev/shm"),
                    reason="a memory file system at /dev/shm")
def test_on_linux_the_folder_is_under_dev_shm(tmp_path):
    with workfolder.module_folder(str(tmp_path), True) as work:
        assert work.where == "memory" and os.path.dirname(work.path) == "/dev/shm"
        with open(os.path.join(work.path, "a.txt"), "wb") as handle:
            handle.write(b"kept")
    assert not os.path.exists(work.path)
    assert (tmp_path / "a.txt").read_bytes() == b"kept"


def test_the_environment_can_keep_the_files_in_the_run_folder(tmp_path, memory_root, monkeypatch):
    monkeypatch.setenv("VELMORA_SIM_MODULE_FILES", "run")
    assert workfolder.module_folder(str(tmp_path), True).where == "run folder"


@pytest.mark.skipif(not hasattr(os, "getuid"), reason="process ids and owners")
@pytest.mark.parametrize("name, age, removed", [
    ("velmora-run-%d-abc123xy" % 2 ** 22, 3600, True),        # its process is gone: a killed run's
    ("velmora-run-%d-abc123xy" % 2 ** 22, 5, False),          # gone, but changed a moment ago
    ("velmora-run-%d-abc123xy" % os.getpid(), 3600, False),   # its process is alive
    ("velmora-run-abc123xy", 3600, False),                    # not named with a process id
    ("someone-else-%d" % 2 ** 22, 3600, False),
])
def test_folders_of_killed_runs_are_removed_and_nothing_else(memory_root, tmp_path, name, age, removed):
    folder = memory_root / name
    folder.mkdir()
    (folder / "test_velmora_param.tmp").write_text("left behind")
    past = os.path.getmtime(folder) - age
    os.utime(folder, (past, past))
    with workfolder.module_folder(str(tmp_path), True) as work:
        assert os.path.basename(work.path).startswith("velmora-run-%d-" % os.getpid())
    assert folder.exists() != removed

"""Warm starts of sweep runs: every run is a fresh fork of a server that only imports."""

import os
import signal
import sys
import textwrap
import threading
import time

import pytest

from velmora_sim.sweep import forkserver

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="warm starts need fork")

PROBE = """
    import os, signal, sys
    calls = 0
    def bump(expected_folder):
        global calls
        calls += 1
        assert os.getcwd() == expected_folder and sys.path[0] == expected_folder
        return 40 + calls
    def fail():
        raise ValueError("bad plan")
    def leave(code):
        sys.stderr.write("leaving\\n")
        os._exit(code)
    def killed():
        os.kill(os.getpid(), signal.SIGKILL)
    def kill_server():
        os.kill(os.getppid(), signal.SIGKILL)
    def wait_for(path):
        import time
        open("started-%d" % os.getpid(), "w").close()
        while not os.path.exists(path):
            time.sleep(0.01)
        return 0
"""


@pytest.fixture
def pool(tmp_path, monkeypatch):
    (tmp_path / "fork_probe.py").write_text(textwrap.dedent(PROBE))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    servers = forkserver.ServerPool(preload=["fork_probe"])
    yield servers
    servers.close()


def test_every_call_starts_from_the_modules_as_imported(pool, tmp_path):
    """Module state a run changes never reaches the next run served by the same process."""
    folders = [tmp_path / name for name in ("a", "b", "c")]
    for folder in folders:
        folder.mkdir()
        assert pool.call("fork_probe:bump", [str(folder)], str(folder)) == (41, "")
    assert len(pool.idle) == 1  # one server did all three


@pytest.mark.parametrize("call, args, returncode, stderr", [
    ("fork_probe:fail", [], 1, "ValueError: bad plan"),
    ("fork_probe:leave", [3], 3, "leaving"),
    ("fork_probe:killed", [], -signal.SIGKILL, ""),
    ("no_such_module:main", [], 1, "ModuleNotFoundError"),
])
def test_a_failing_run_reports_as_a_process_of_its_own_would(pool, tmp_path, call, args, returncode, stderr):
    code, text = pool.call(call, args, str(tmp_path))
    assert code == returncode and stderr in text
    assert pool.call("fork_probe:bump", [str(tmp_path)], str(tmp_path))[0] == 41  # the server serves on


def test_a_lost_server_is_reported_and_replaced(pool, tmp_path):
    with pytest.raises(forkserver.ServerLost):
        pool.call("fork_probe:kill_server", [], str(tmp_path))
    assert pool.call("fork_probe:bump", [str(tmp_path)], str(tmp_path))[0] == 41


def test_concurrent_callers_get_a_server_each(pool, tmp_path):
    gate = tmp_path / "go"
    results = []
    threads = [threading.Thread(target=lambda: results.append(pool.call("fork_probe:wait_for", [str(gate)],
                                                                        str(tmp_path))))
               for _ in range(2)]
    for thread in threads:
        thread.start()
    while len([n for n in os.listdir(tmp_path) if n.startswith("started-")]) < 2:
        time.sleep(0.01)  # both runs are in their children at once
    gate.touch()
    for thread in threads:
        thread.join(timeout=30)
    assert results == [(0, ""), (0, "")] and len(pool.idle) == 2


def test_the_server_ends_with_its_caller(pool, tmp_path):
    pool.call("fork_probe:bump", [str(tmp_path)], str(tmp_path))
    (server,) = pool.idle
    pool.close()
    assert server.process.wait(timeout=10) == 0

"""Back-tests killed at random moments, saves included, leave both files whole.

A child process drives the module bar after bar (nearly every bar saves both
files); the test kills it with SIGKILL after a random delay, then checks that
each file holds one complete save and that the next start reads both back.
VELMORA_PROOF_KILLS sets the number of kills (a few by default; the long CI
step asks for hundreds).
"""
import os
import random
import select
import signal
import subprocess
import sys
import time

import pytest

import velmora
from conftest import FakeContext, seeded_g
from proof_helpers import PLAN_MEMBERS, STATE_MEMBERS, fresh_folder, saved_records

KILLS = int(os.environ.get("VELMORA_PROOF_KILLS", "6"))
CODES = ["%06d.SH" % (510000 + i) for i in range(8)]
HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")


def start_child(folder, back_test):
    code = ("import proof_helpers; proof_helpers.run_endless_backtest(%r, %r, back_test=%r)"
            % (folder, CODES, back_test))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env, text=True)


def kill_at_random(child, rng):
    ready, _, _ = select.select([child.stdout], [], [], 60)
    if not ready:
        child.kill()
        pytest.fail("the child neither saved nor ended within a minute")
    assert child.stdout.readline().strip() == "ready", "the child never saved"
    time.sleep(rng.uniform(0.0, 0.25))
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert child.returncode == -signal.SIGKILL


def restart_reads_both(back_test):
    g = seeded_g()
    velmora.g = g
    velmora.read_param_file(FakeContext(back_test=back_test))
    assert g["param_is_ok"] is True
    assert g["security"] == CODES and list(g["otherParamObj"])[:len(CODES)] == CODES


@pytest.mark.parametrize("back_test", [True, False], ids=["back-test", "live"])
def test_killed_backtests_leave_whole_files(back_test, capsys):
    rng = random.Random(20240101 + back_test)
    prefix = "test_" if back_test else ""
    for _ in range(KILLS):
        with fresh_folder() as folder:
            kill_at_random(start_child(folder, back_test), rng)
            saved_records(prefix + "velmora_config.txt", CODES, PLAN_MEMBERS)
            saved_records(prefix + "velmora_param.tmp", CODES, STATE_MEMBERS)
            capsys.readouterr()
            restart_reads_both(back_test)
            assert "系统参数读取成功" in capsys.readouterr().out

"""Sessions killed at any moment, saves included, leave a pair the next start reads whole.

Every save carries one number in both files (proof_helpers.SavingSession), so a
pair from two saves shows. Three kinds of cut:
- SIGKILL at random moments of sessions that keep saving (live: every order
  filled through order_callback at once), on the disk and on a RAM disk; the
  next session in the same folder must read both files, from one save, no older
  than the last save the killed one completed;
- SIGKILL at each step between the moves of one save;
- a power cut at every moment of a live session, by a model of what the disk
  is sure to hold (proof_helpers.PowerCutDisk).
VELMORA_PROOF_KILLS sets the random kills per case (a few by default; the long
CI step asks for hundreds).
"""
import collections
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import velmora
from conftest import FakeContext, seeded_g
from proof_helpers import PowerCutDisk, leftovers, numbers_in

KILLS = int(os.environ.get("VELMORA_PROOF_KILLS", "6"))
CODES = ["%06d.SH" % (510000 + i) for i in range(8)]
HERE = os.path.dirname(os.path.abspath(__file__))
RAM_DISK = "/dev/shm"

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")


@pytest.fixture(params=["disk", "ram disk"])
def folder(request, tmp_path):
    if request.param == "disk":
        yield str(tmp_path)
        return
    if not os.path.isdir(RAM_DISK):
        pytest.skip("no RAM disk here")
    made = tempfile.mkdtemp(dir=RAM_DISK, prefix="velmora-kills-")
    yield made
    shutil.rmtree(made, ignore_errors=True)


class Session:
    """A child process running proof_helpers.run_saving_session."""

    def __init__(self, folder, back_test, check_only=False):
        code = ("import proof_helpers; proof_helpers.run_saving_session(%r, %r, %r, %r)"
                % (folder, CODES, back_test, check_only))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
        self.child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env)
        self.buffer = b""

    def line(self, timeout=60):
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.child.stdout], [], [], timeout)
            chunk = os.read(self.child.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                self.child.kill()
                pytest.fail("the session said nothing more (exit %s)" % self.child.poll())
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def read_numbers(self):
        word, ok, rest = self.line().split(" ", 2)
        assert (word, ok) == ("read", "True"), "the restart rejected the files"
        plans, states = json.loads(rest[:rest.index("]") + 1]), json.loads(rest[rest.index("]") + 1:])
        return plans, states

    def kill_after(self, delay):
        """Kills the session; returns the numbers of the saves it completed."""
        time.sleep(delay)
        self.child.send_signal(signal.SIGKILL)
        self.child.wait()
        assert self.child.returncode == -signal.SIGKILL
        rest = self.buffer + self.child.stdout.read()
        self.child.stdout.close()
        return [int(line.split()[1]) for line in rest.decode().splitlines() if line.startswith("saved")]


def check_pair(plans, states, floor):
    """Both files from one save, and no older than the last save known complete."""
    assert plans == states, "a torn pair: plans %s, states %s" % (plans, states)
    assert len(set(plans)) == 1, plans
    if floor is not None:
        assert plans[0] is not None and plans[0] >= floor, (plans[0], floor)


@pytest.mark.parametrize("back_test", [False, True], ids=["live", "back-test"])
def test_killed_sessions_leave_a_pair_the_next_start_reads(folder, back_test, capsys):
    rng = random.Random(20240101 + back_test)
    floor, figures = None, collections.Counter()
    for _ in range(KILLS):
        session = Session(folder, back_test)
        plans, states = session.read_numbers()
        check_pair(plans, states, floor)
        saved = [int(session.line().split()[1])]          # at least one save is complete
        saved += session.kill_after(rng.uniform(0.0, 0.25))
        floor = saved[-1]
        temporaries, commits = leftovers(folder)
        figures["kills"] += 1
        figures["saves completed"] += len(saved)
        figures["kills inside a save"] += bool(temporaries or commits)
        figures["kills between the moves"] += bool(commits)
    plans, states = Session(folder, back_test, check_only=True).read_numbers()
    check_pair(plans, states, floor)
    assert leftovers(folder) == ([], [])
    with capsys.disabled():
        print("\n%s on %s: %s" % ("live" if back_test is False else "back-test", folder,
                                   ", ".join("%s %d" % item for item in figures.items())))


# ---------------------------------------------------------------- a kill between the moves

TORN = r"""
import os, signal, sys
import velmora, proof_helpers
os.chdir(sys.argv[1])
back_test, moves_before_kill, when, both = sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
sys.stdout = open(os.devnull, "w")
ctx = type("Ctx", (), {"do_back_test": back_test})()
codes = ["510000.SH", "510001.SH"]
session = proof_helpers.SavingSession(codes, back_test, seed=1)
velmora.g = session.g = proof_helpers.seeded_g_for_proofs()
velmora.g["security"] = codes
velmora.g["paramObj"] = {c: {"name": "ETF", "basePrice": 1.0, "upPrice": 1.5, "downPrice": 0.5,
                             "upGridRate": 0.01, "downGridRate": 0.01, "oneGridAmount": 100,
                             "firstBuyFlag": "f", "firstBuyGrids": 1, "planPositionAmount": 100} for c in codes}
velmora.g["otherParamObj"] = {c: {"code": c, "fallbackRate": 0.002, "reboundRate": 0.002, "max_price": 0,
                                  "min_price": 9, "lastTradeType": "t", "inflectPointRestart": "r",
                                  "lastCloseDate": "d", "lastClosePrice": 0} for c in codes}
session.number_the_records()
velmora.write_param_file(ctx)                      # save 1: the pair on disk
if both:
    session.number_the_records()                   # save 2 changes both files
else:
    velmora.g["otherParamObj"]["510000.SH"]["max_price"] = 2   # save 2 changes the state only
real_replace, moves = os.replace, []
def replace(src, dst):
    moves.append(dst)
    if len(moves) == moves_before_kill and when == "before":
        os.kill(os.getpid(), signal.SIGKILL)
    real_replace(src, dst)
    if len(moves) == moves_before_kill and when == "after":
        os.kill(os.getpid(), signal.SIGKILL)
os.replace = replace
velmora.write_param_file(ctx)
"""


@pytest.mark.parametrize("back_test", [False, True], ids=["live", "back-test"])
@pytest.mark.parametrize("both, move, when, number", [
    (True, 1, "before", 1), (True, 1, "after", 2), (True, 2, "before", 2), (True, 2, "after", 2),
    (True, 3, "before", 2), (True, 3, "after", 2), (False, 1, "before", 1), (False, 1, "after", 2),
], ids=["both, before the commit", "both, after the commit", "both, before the second file",
        "both, after the second file", "both, before the first file", "both, after the first file",
        "state only, before its move", "state only, after its move"])
def test_kill_between_the_moves_leaves_the_old_pair_or_the_new(tmp_path, back_test, both, move,
                                                               when, number, capsys):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    child = subprocess.run([sys.executable, "-c", TORN, str(tmp_path), str(int(back_test)), str(move),
                            when, str(int(both))], env=env, timeout=60)
    assert child.returncode == -signal.SIGKILL
    g = seeded_g()
    velmora.g = g
    os.chdir(tmp_path)
    velmora.read_param_file(FakeContext(back_test=back_test))
    assert "系统参数读取成功" in capsys.readouterr().out
    plans, states = numbers_in(g, ["510000.SH", "510001.SH"])
    assert plans == states == [number, number] if both else plans == states == [1, 1]
    if not both:
        assert g["otherParamObj"]["510000.SH"]["max_price"] == (2 if number == 2 else 0)
    assert leftovers(str(tmp_path)) == ([], [])


# ---------------------------------------------------------------- power cuts

def live_saves(disk, count):
    """A live session's saves: numbered pairs, every third one changing the state alone."""
    from proof_helpers import SavingSession
    context = FakeContext(back_test=False)
    session = SavingSession(CODES[:2], False, seed=3)
    session.g = velmora.g
    for n in range(count):
        if n % 3 == 2:
            velmora.g["otherParamObj"][CODES[0]]["max_price"] = n
        else:
            session.number_the_records()
        velmora.write_param_file(context)
        disk.confirm(session.count)


def pair_in(files, check_folder):
    """What a restart reads from the files a cut left: (plan numbers, state numbers)."""
    for name in os.listdir(check_folder):
        os.remove(os.path.join(check_folder, name))
    for name, data in files.items():
        if name.startswith("velmora_") and not name.endswith(".lock"):
            with open(os.path.join(check_folder, "test_" + name), "wb") as handle:
                handle.write(data)
    g = seeded_g()
    velmora.g = g
    here = os.getcwd()
    os.chdir(check_folder)
    try:
        velmora.read_param_file(FakeContext(back_test=True))
    finally:
        os.chdir(here)
    if not g["param_is_ok"]:
        return None, None
    return numbers_in(g, CODES[:2])


def cut_everywhere(workdir, monkeypatch, flush_folders):
    """Runs a live session under the model; the leavings that break the pair or lose a save."""
    velmora.g = seeded_g(security=CODES[:2])
    velmora.g["paramObj"] = {code: {"name": "ETF", "basePrice": 1.0, "upPrice": 1.5, "downPrice": 0.5,
                                    "upGridRate": 0.01, "downGridRate": 0.01, "oneGridAmount": 100,
                                    "firstBuyFlag": "f", "firstBuyGrids": 1, "planPositionAmount": 100}
                             for code in CODES[:2]}
    velmora.g["otherParamObj"] = {code: {"code": code, "fallbackRate": 0.002, "reboundRate": 0.002,
                                         "max_price": 0, "min_price": 9, "lastTradeType": "t",
                                         "inflectPointRestart": "r", "lastCloseDate": "d",
                                         "lastClosePrice": 0} for code in CODES[:2]}
    velmora.write_param_file(FakeContext(back_test=False))      # the pair before the session
    check_folder = tempfile.mkdtemp()
    with monkeypatch.context() as patched:
        patched.setattr(sys, "stdout", open(os.devnull, "w"))
        disk = PowerCutDisk(str(workdir), patched, flush_folders)
        live_saves(disk, 9)
    broken, cuts = [], 0
    for files, confirmed in disk.leavings():
        cuts += 1
        plans, states = pair_in(files, check_folder)
        whole = plans is not None and plans == states and len(set(plans)) == 1
        if not whole or (confirmed is not None and (plans[0] is None or plans[0] < confirmed)):
            broken.append((confirmed, plans, states, sorted(files)))
    shutil.rmtree(check_folder)
    return broken, cuts


def test_a_power_cut_at_any_moment_keeps_the_pair_and_every_completed_save(workdir, monkeypatch,
                                                                             capsys):
    broken, cuts = cut_everywhere(workdir, monkeypatch, flush_folders=True)
    assert broken == []
    with capsys.disabled():
        print("\npower cuts: %d leavings of a live session checked, %d broken" % (cuts, len(broken)))


def test_the_power_cut_model_catches_saves_that_skip_the_folder_flush(workdir, monkeypatch):
    # The same session with the folder flushes withheld: a cut after a completed
    # save can bring back the previous pair, and the model must show it.
    broken, _ = cut_everywhere(workdir, monkeypatch, flush_folders=False)
    assert any(confirmed is not None for confirmed, _, _, _ in broken)

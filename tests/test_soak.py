"""Long runs end with memory flat: the module keeps no reference it should release.

The count of the runtime's allocated blocks (after a collection) is exact: a
reference forgotten on some path (a bar, a save, a fill, a log line) leaves one
block per pass, thousands over a run. The module is driven over thousands of
bars of 10 codes, in back-test and live, in a process of its own on a host
that itself allocates nothing that lasts; after a warm-up as long as the
measured stretch the count may not grow. Then the substitute
host back-tests 10 codes to the end with the process's resident memory flat:
30 days by default, a year of minute bars (60,000 bars) with
VELMORA_PROOF_SOAK=1, as the long CI step runs it.
"""
import contextlib
import gc
import json
import os
import subprocess
import sys

import pytest

import velmora
from conftest import seeded_g
from proof_helpers import EndlessHost, endless_plan, fresh_folder, rss_kb
from velmora_sim.data import generate_bars
from velmora_sim.runner import run_backtest

LONG = os.environ.get("VELMORA_PROOF_SOAK") == "1"
DAYS = 250 if LONG else 15
CODES = ["%06d.SH" % (510000 + i) for i in range(10)]
ALLOWED_GROWTH_KB = 4096
# AddressSanitizer holds freed memory in quarantine: resident memory says nothing there.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
ALLOWED_BLOCKS = 500  # the runtime's own caches settle within a few hundred blocks


def allocated_blocks():
    gc.collect()
    return sys.getallocatedblocks()


def block_samples(back_test, bars, every):
    """The runtime's allocated blocks every `every` bars of the module over the endless plans.

    Run in a process of its own (see below): the console goes to the null device,
    so nothing that holds the output grows with the run.
    """
    samples = []
    with fresh_folder(), open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        with open(("test_" if back_test else "") + "velmora_config.txt", "w") as handle:
            handle.write(endless_plan(CODES))
        host, g = EndlessHost(CODES, back_test), seeded_g()
        for bar in range(1, bars + 1):
            velmora.handlebar(host, g, host.timetag_to_datetime, host.account, host.passorder,
                              host.get_trade_detail_data)
            host.advance()
            if bar % every == 0:
                samples.append(allocated_blocks())
        assert g["param_is_ok"] and not g["plan_completed"]
    return samples


def block_samples_in_own_process(back_test, bars, every):
    """block_samples in a fresh interpreter: what earlier tests left in this one
    (caches of the runtime and of libraries, objects awaiting collection) cannot
    count against the module."""
    script = ("import json, sys; sys.path[:0] = %r; import test_soak; "
              "print(json.dumps(test_soak.block_samples(%r, %d, %d)))"
              % (sys.path, back_test, bars, every))
    done = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE,
                          text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("back_test", [True, False], ids=["back-test", "live"])
def test_module_keeps_no_objects_bar_after_bar(back_test):
    # A reference forgotten on a per-bar path leaves at least one block per bar
    # (ten grid steps): thousands over the measured stretch, which starts only
    # after a warm-up as long as itself, when the runtime's caches have settled.
    bars, every = (40000, 1000) if LONG else (8000, 500)
    samples = block_samples_in_own_process(back_test, bars, every)
    settled = samples[len(samples) // 2:]
    assert settled[-1] - min(settled) < ALLOWED_BLOCKS, samples


class MemorySampling:
    """The module as the strategy, with the resident memory read every `every` bars."""

    def __init__(self, every):
        self.every = every
        self.calls = 0
        self.samples = []
        self.blocks = []

    def handlebar(self, *args):
        velmora.handlebar(*args)
        self.calls += 1
        if self.calls % self.every == 0:
            gc.collect()
            self.samples.append(rss_kb())
            self.blocks.append(sys.getallocatedblocks())

    def order_callback(self, *args):
        velmora.order_callback(*args)

    def on_trade_response(self, *args):
        velmora.on_trade_response(*args)


def plan(codes):
    return "".join(
        '"%s":{"name":"ETF%d","basePrice":1.0,"upPrice":1.6,"downPrice":0.5,"upGridRate":0.01,'
        '"downGridRate":0.008,"oneGridAmount":1000,"firstBuyFlag":"自动买入","firstBuyGrids":2,'
        '"planPositionAmount":100000},\n' % (code, n) for n, code in enumerate(codes))


def test_substitute_host_backtest_runs_to_the_end_with_memory_flat(tmp_path):
    bars = generate_bars(dict.fromkeys(CODES, 1.0), days=DAYS, seed=3)
    strategy = MemorySampling(every=240)
    result = run_backtest(plan_text=plan(CODES), bars=bars, out_dir=str(tmp_path / "run"), cash=1e8,
                          strategy=strategy, report=False, console_log=False, progress=False)
    assert strategy.calls == DAYS * 240
    assert len(result.trades) > DAYS, "the plans hardly traded: nothing was exercised"
    settled = strategy.samples[len(strategy.samples) // 5:]
    growth = max(settled) - settled[0]
    assert UNDER_SANITIZER or growth < ALLOWED_GROWTH_KB, \
        "memory grew by %d kB after warm-up: %s" % (growth, settled[::10])

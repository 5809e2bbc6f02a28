"""Sweep throughput: runs per second one after another, on all local cores, and on a
LocalCluster of 1, 2 and 4 workers, for a sweep of 64 one-month back-tests; and what
starting one run costs.

Every run is a back-test process of its own (as in any sweep). A run is a fork of
a warm process that has imported pandas and the module (warm start), or, with
VELMORA_SIM_COLD_STARTS=1, a new interpreter (cold start): the all-cores cluster
runs both ways side by side. Cluster start-up is timed apart from the runs; every
measurement starts from an empty output folder, so nothing is resumed.

Run: PYTHONPATH=<build dir>:python python bench/bench_sweep.py [--runs 64] [--days 21] [--workers 1,2,4]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from velmora_sim.sweep import forkserver, worker
from velmora_sim.sweep.execute import WORKER_PRELOAD, connect, run_folder, run_sweep
from velmora_sim.sweep.runs import expand
from velmora_sim.sweep.sweepfile import load_sweep
from velmora_sim.sweep.worker import run_task

COLD = "VELMORA_SIM_COLD_STARTS"

SWEEP = """
[plan]
name = "证券ETF"
basePrice = 0.892
upPrice = 1
downPrice = 0.8
upGridRate = 0.01
downGridRate = 0.008
oneGridAmount = 10000
firstBuyFlag = "自动买入"
firstBuyGrids = 2
planPositionAmount = 20000

[vary]
upGridRate = {{ from = 0.006, to = 0.012, step = 0.002 }}
downGridRate = {{ from = 0.006, to = 0.012, step = 0.002 }}

[[instruments]]
code = "512880.SH"
generated = {{ days = {days}, seeds = {seeds} }}
"""


def make_sweep(folder, runs, days):
    seeds = list(range(1, max(1, runs // 16) + 1))  # 16 rate pairs per seed
    path = os.path.join(folder, "bench.toml")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(SWEEP.format(days=days, seeds=seeds))
    return load_sweep(path)


def sequential(sweep, out_dir):
    runs = expand(sweep)
    started = time.perf_counter()
    failed = sum(run_task(run, run_folder(out_dir, run))["status"] != "ok" for run in runs)
    return len(runs), failed, time.perf_counter() - started


def on_cluster(sweep, out_dir, scheduler):
    started = time.perf_counter()
    result = run_sweep(sweep, out_dir, scheduler=scheduler, progress=False)
    elapsed = time.perf_counter() - started
    return len(result.table), int((result.table["status"] != "ok").sum()), elapsed


def local_cluster(workers, cold=False):
    """A LocalCluster; its workers start runs cold when asked (they read the environment when they start)."""
    from dask.distributed import LocalCluster
    started = time.perf_counter()
    before = os.environ.get(COLD)
    os.environ[COLD] = "1" if cold else "0"
    try:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                               preload=WORKER_PRELOAD)
    finally:
        if before is None:
            os.environ.pop(COLD)
        else:
            os.environ[COLD] = before
    return cluster, time.perf_counter() - started


def start_costs(folder, sweep, repeat=20):
    """Milliseconds to start a run that does nothing, warm and cold; seconds of a one-day run, warm and cold."""
    pool = forkserver.ServerPool(preload=["velmora"])
    try:
        pool.call("velmora_sim.sweep.forkserver:ready", [], folder)  # the server's own start is paid once
        warm = []
        for _ in range(repeat):
            started = time.perf_counter()
            pool.call("velmora_sim.sweep.forkserver:ready", [], folder)
            warm.append(time.perf_counter() - started)
    finally:
        pool.close()
    cold = []
    for _ in range(5):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import pandas, velmora, velmora_sim.sweep.worker"], check=True)
        cold.append(time.perf_counter() - started)
    day_run = expand(sweep)[0]
    one_day = {}
    for warm_start in (False, True, True):
        worker.WARM_STARTS = warm_start
        out = run_folder(os.path.join(folder, "one-day-%s" % warm_start), day_run)
        one_day[warm_start] = run_task(day_run, out)["seconds"]
    worker.WARM_STARTS = True
    print("start of a run: warm %.1f ms (median of %d forks), cold %.0f ms (new interpreter importing pandas "
          "and the module, median of %d)" % (statistics.median(warm) * 1e3, repeat, statistics.median(cold) * 1e3,
                                             len(cold)))
    print("a one-day back-test from start to result: warm %.3f s, cold %.3f s" % (one_day[True], one_day[False]))


def report(label, count, failed, seconds, baseline=None, startup=None):
    rate = count / seconds
    line = "%-30s %4d runs %7.2f s %7.2f runs/s" % (label, count, seconds, rate)
    if baseline:
        line += "  speed-up %5.2f" % (rate / baseline)
    if startup is not None:
        line += "  (cluster start %.1f s)" % startup
    if failed:
        line += "  %d FAILED" % failed
    print(line, flush=True)
    return rate


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=64, help="runs in the sweep, a multiple of 16 (default 64)")
    parser.add_argument("--days", type=int, default=21, help="trading days per back-test (default 21)")
    parser.add_argument("--workers", default="1,2,4", help="LocalCluster sizes (default 1,2,4)")
    args = parser.parse_args(argv)
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as folder:
        one_day = os.path.join(folder, "one-day")
        os.makedirs(one_day)
        start_costs(one_day, make_sweep(one_day, 16, 1))
        sweep = make_sweep(folder, args.runs, args.days)
        print("sweep of %d back-tests of %d trading days; %d cores" % (len(expand(sweep)), args.days, cores))
        base = report("sequential (warm starts)", *sequential(sweep, os.path.join(folder, "sequential")))
        sizes = sorted(set([int(w) for w in args.workers.split(",")] + [cores]))
        runs = [(w, False) for w in sizes] + [(cores, True)]
        warm_rate = None  # all cores, warm starts; measured before the cold run
        for workers, cold in runs:
            cluster, startup = local_cluster(workers, cold)
            with cluster:
                label = "LocalCluster %d worker%s" % (workers, "s" if workers > 1 else "")
                if workers == cores:
                    label += " (all)"
                label += ", cold" if cold else ""
                out_dir = os.path.join(folder, "cluster-%d%s" % (workers, "-cold" if cold else ""))
                rate = report(label, *on_cluster(sweep, out_dir, cluster.scheduler_address), baseline=base,
                              startup=startup)
            if workers == cores:
                if cold:
                    print("all cores, warm against cold starts: %.2fx the runs per second" % (warm_rate / rate))
                else:
                    warm_rate = rate
        started = time.perf_counter()
        with connect(workers=None):
            pass
        print("default local start-up (all cores): %.1f s" % (time.perf_counter() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())

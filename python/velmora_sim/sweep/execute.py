"""Running a sweep's runs on a Dask cluster: a LocalCluster of this machine's cores, or a
scheduler at an address. Both go through the same code; only the client differs.

A worker that is lost takes its runs with it; the scheduler gives them to another
worker (up to distributed.scheduler.allowed-failures times), after which the
run is recorded as failed with the scheduler's reason.
"""

import contextlib
import os

from .results import Store, build_table, write_table
from .runs import expand
from .worker import run_task

TASK_PREFIX = "velmora-run-"
# Run on every local worker as it starts: its warm start processes get ready before the first run.
WORKER_PRELOAD = ["velmora_sim.sweep.worker"]


class SweepResult:
    def __init__(self, table, out_dir, csv_path, parquet_path, ran, kept):
        self.table = table
        self.out_dir = out_dir
        self.csv_path, self.parquet_path = csv_path, parquet_path
        self.ran = ran      # runs executed this time
        self.kept = kept    # runs whose earlier outcome was kept


def run_sweep(sweep, out_dir, scheduler=None, workers=None, retry_failed=False, progress=None,
              on_outcome=None):
    """Run every run of the sweep not finished before; write and return the table.

    scheduler: address of a Dask scheduler, or None for a LocalCluster with
    `workers` process workers (default: all cores). on_outcome(outcome) is
    called after each outcome is stored.
    """
    out_dir = os.path.abspath(out_dir)
    runs = expand(sweep)
    store = Store(out_dir)
    pending = _unique(store.pending(runs, retry_failed))
    if pending:
        with connect(scheduler, workers) as client, \
                contextlib.closing(_outcomes(client, pending, out_dir, len(runs), progress)) as outcomes:
            for outcome in outcomes:
                store.add(outcome)
                if on_outcome is not None:
                    on_outcome(outcome)
    table = build_table(runs, store)
    csv_path, parquet_path = write_table(table, out_dir)
    return SweepResult(table, out_dir, csv_path, parquet_path, ran=len(pending), kept=len(runs) - len(pending))


def _unique(runs):
    """Two runs with one key (e.g. equal periods under two names) are run once."""
    seen = {}
    for run in runs:
        seen.setdefault(run["key"], run)
    return list(seen.values())


@contextlib.contextmanager
def connect(scheduler=None, workers=None):
    """A Dask client: to the scheduler at an address, or to a LocalCluster of process workers."""
    from dask.distributed import Client, LocalCluster
    if scheduler:
        with Client(scheduler) as client:
            yield client
        return
    # One thread per worker: each task waits on its own back-test process.
    with LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                      dashboard_address=":0", preload=WORKER_PRELOAD) as cluster, Client(cluster) as client:
        yield client


def run_folder(out_dir, run):
    return os.path.join(out_dir, "runs", run["key"])


def _outcomes(client, pending, out_dir, total, progress):
    """Submit the runs and yield their outcomes as they finish."""
    from dask.distributed import as_completed
    from tqdm import tqdm

    futures = client.map(run_task, pending, [run_folder(out_dir, r) for r in pending],
                         key=[TASK_PREFIX + r["key"] for r in pending])
    by_key = {TASK_PREFIX + r["key"]: r for r in pending}
    bar = tqdm(total=total, initial=total - len(pending), unit="run", disable=progress is False,
               dynamic_ncols=True)
    failed = 0
    try:
        for future in as_completed(futures):
            outcome = _outcome_of(future, by_key[future.key])
            failed += outcome["status"] != "ok"
            bar.set_postfix(failed=failed, refresh=False)
            bar.update()
            yield outcome
    finally:
        bar.close()
        client.cancel(futures)


def _outcome_of(future, run):
    if future.status == "finished":
        return future.result()
    # Not the back-test failing (the task records that itself): the task was lost or cancelled.
    if future.status == "error":
        exc = future.exception()
        reason = "%s: %s" % (type(exc).__name__, exc)
    else:
        reason = "the task was %s" % future.status
    return {"key": run["key"], "status": "failed", "metrics": {}, "seconds": None,
            "error": "the cluster could not run it: " + reason}

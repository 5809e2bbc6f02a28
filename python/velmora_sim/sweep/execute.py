"""Running a sweep's runs on a Dask cluster: a LocalCluster of this machine's cores, or a
scheduler at an address. Both go through the same code; only the client differs.

A worker that is lost takes its runs with it; the scheduler gives them to another
worker (up to distributed.scheduler.allowed-failures times), after which the
run is recorded as failed with the scheduler's reason.
"""

import contextlib
import os
import signal
import sys
import threading

from .results import Store, build_table, write_table
from .runs import expand
from .worker import LOCAL_WORKER_ENV, run_task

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


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped the sweep; the runs finished so far are kept."""

    def __init__(self, finished, total, out_dir):
        super().__init__("interrupted: %d of %d runs are finished and kept in %s; the same command goes on "
                         "from there" % (finished, total, out_dir))
        self.finished, self.total = finished, total


class SchedulerError(RuntimeError):
    """A scheduler address that is not one, or a scheduler that cannot be reached."""


def run_sweep(sweep, out_dir, scheduler=None, workers=None, retry_failed=False, progress=None,
              on_outcome=None, dashboard=False, security=None):
    """Run every run of the sweep not finished before; write and return the table.

    scheduler: address of a Dask scheduler, or None for a LocalCluster with
    `workers` process workers (default: all cores). on_outcome(outcome) is
    called after each outcome is stored. dashboard: serve the local cluster's
    dashboard (on 127.0.0.1). security: a distributed Security for the scheduler
    (default: Dask's configuration). Ctrl-C raises SweepInterrupted.
    """
    out_dir = os.path.abspath(out_dir)
    runs = expand(sweep)
    store = Store(out_dir)
    pending = _unique(store.pending(runs, retry_failed))
    if pending:
        try:
            with connect(scheduler, workers, dashboard, security) as client, \
                    contextlib.closing(_outcomes(client, pending, out_dir, len(runs), progress)) as outcomes:
                for outcome in outcomes:
                    store.add(outcome)
                    if on_outcome is not None:
                        on_outcome(outcome)
        except KeyboardInterrupt:
            finished = sum(1 for r in runs if r["key"] in store.outcomes)
            raise SweepInterrupted(finished, len(runs), out_dir) from None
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
def connect(scheduler=None, workers=None, dashboard=False, security=None):
    """A Dask client: to the scheduler at an address, or to a LocalCluster of process workers."""
    if scheduler:
        with _remote_client(scheduler, security) as client:
            yield client
        return
    with _local_cluster(workers, dashboard) as cluster, _client(cluster) as client:
        yield client


LOCAL_HOST = "127.0.0.1"
CONNECT_SECONDS = 10


@contextlib.contextmanager
def _local_cluster(workers, dashboard):
    """Process workers on this machine, reachable only from it and only with this sweep's credentials.

    Everything listens on 127.0.0.1, over TLS with a certificate authority made
    for this cluster alone (its keys live in memory): another user of the
    machine can neither connect to the scheduler nor send work to the workers.
    Without a dashboard the scheduler's web server answers only health checks.
    The workers ignore Ctrl-C, which is the sweep's to handle: they are stopped
    with the cluster.
    """
    import dask
    from dask.distributed import LocalCluster
    from distributed.security import Security

    routes = None if dashboard else ["distributed.http.health"]
    config = {"distributed.scheduler.http.routes": routes} if routes else {}
    with dask.config.set(config), _ignoring_interrupts():
        # One thread per worker: each task waits on its own back-test process.
        cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                               host=LOCAL_HOST, protocol="tls://", security=Security.temporary(),
                               dashboard_address="%s:0" % LOCAL_HOST, worker_dashboard_address="%s:0" % LOCAL_HOST,
                               preload=WORKER_PRELOAD, env={LOCAL_WORKER_ENV: "1"})
    try:
        if dashboard:
            sys.stderr.write("dashboard: %s\n" % cluster.dashboard_link)
        yield cluster
    finally:
        cluster.close()


@contextlib.contextmanager
def _ignoring_interrupts():
    """Processes started meanwhile inherit an ignored SIGINT (the runtime leaves it ignored)."""
    if not hasattr(signal, "SIGINT") or threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


def _client(cluster):
    from dask.distributed import Client
    return Client(cluster, security=cluster.security)


def scheduler_address(address):
    """Check an address given as --scheduler: "tls://HOST:PORT" (or tcp://, or HOST:PORT for tcp)."""
    scheme, sep, rest = address.partition("://")
    if not sep:
        scheme, rest = "tcp", address
    host, colon, port = rest.rpartition(":")
    if scheme not in ("tcp", "tls") or not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise SchedulerError("%r is not a scheduler address; give tls://HOST:PORT (or tcp://HOST:PORT on a "
                             "trusted network)" % address)
    return scheme, host.strip("[]"), int(port)


def plain_connection_warning(address):
    """A warning for a plain tcp:// address that is not on this machine's loopback, else None."""
    scheme, host, _port = scheduler_address(address)
    if scheme != "tcp" or _is_loopback(host):
        return None
    return ("warning: %s is a plain connection: whoever can reach that scheduler can run code as its "
            "workers' user, and the traffic is readable; use tls:// with certificates (see README)" % address)


def _is_loopback(host):
    import ipaddress
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


@contextlib.contextmanager
def _remote_client(address, security):
    from dask.distributed import Client
    scheduler_address(address)
    try:
        client = Client(address, security=security, timeout=CONNECT_SECONDS)
    except (OSError, TimeoutError, ValueError, TypeError) as exc:
        raise SchedulerError("cannot reach the Dask scheduler at %s within %d s: %s"
                             % (address, CONNECT_SECONDS, _first_line(exc))) from None
    with client:
        yield client


def _first_line(exc):
    text = str(exc).strip().splitlines()
    return text[0] if text else type(exc).__name__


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

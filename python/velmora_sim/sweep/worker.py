"""One run of a sweep, in a process and a folder of its own.

The module keeps a module-wide reference to the shared dictionary and writes its
files in the working folder, so two back-tests in one process would not be
independent. A cluster task therefore only starts a process of its own for the
run and reads back what that process left: run.json in, result.json out. The
process is a fork of a warm server that has imported pandas and the module but
never runs anything itself (forkserver.py), so every run starts as fresh as in
a new interpreter, without paying for one; where processes cannot fork, it is
`python -m velmora_sim.sweep.worker RUN_DIR`.
"""

import json
import logging
import os
import shutil
import subprocess
import sys
import time
import traceback
import uuid

from . import forkserver

# Runs start as forks of a warm server where the platform can fork, unless the
# environment asks for a new interpreter per run (VELMORA_SIM_COLD_STARTS=1).
WARM_STARTS = hasattr(os, "fork") and os.environ.get("VELMORA_SIM_COLD_STARTS", "") in ("", "0")
_pools = {}  # strategy module name -> servers of this process

RUN_FILE = "run.json"
RESULT_FILE = "result.json"
PLAN_FILE = "sweep_plan.txt"
_STDERR_TAIL = 2000
# Set by the sweep's own local cluster in its workers' environment.
LOCAL_WORKER_ENV = "VELMORA_SIM_LOCAL_WORKER"
LOST_SCHEDULER_HEARTBEAT = "Failed to communicate with scheduler during heartbeat."


def run_task(run, run_dir):
    """The cluster task: run one back-test in a subprocess; never raises for a failed back-test.

    The back-test works in a folder of this attempt's own, renamed to run_dir when
    done: when a worker is lost, its orphaned back-test may still be writing
    while the scheduler's next attempt runs.
    """
    from ..runfolder import claim
    attempt_dir = "%s.attempt-%s" % (run_dir, uuid.uuid4().hex[:12])
    claim(attempt_dir, inputs=(RUN_FILE, PLAN_FILE, RESULT_FILE))
    _write_json(os.path.join(attempt_dir, RUN_FILE), run)
    started = time.perf_counter()
    returncode, stderr = _start_run(run["module"], attempt_dir)
    outcome = _read_result(os.path.join(attempt_dir, RESULT_FILE))
    if outcome is None:
        outcome = _crashed(returncode, stderr)
    outcome["key"] = run["key"]
    outcome["seconds"] = round(time.perf_counter() - started, 3)
    _settle(attempt_dir, run_dir)
    return outcome


def dask_setup(worker):
    """Dask worker preload (`dask worker --preload velmora_sim.sweep.worker`): the warm start
    processes for the default strategy module import while the worker waits for its first run."""
    if WARM_STARTS:
        _pool("velmora").prestart(getattr(getattr(worker, "state", worker), "nthreads", 1) or 1)
    if os.environ.get(LOCAL_WORKER_ENV) == "1":
        logging.getLogger("distributed.worker").addFilter(_not_a_lost_local_scheduler)


def _not_a_lost_local_scheduler(record):
    """A worker of the sweep's own cluster outlives its scheduler by a heartbeat when the
    sweep stops (Ctrl-C, or the end): the cluster closes the scheduler first. That
    heartbeat's failure is no news to anyone, and its traceback must not follow the
    sweep's own last line."""
    return record.getMessage() != LOST_SCHEDULER_HEARTBEAT


def _pool(module):
    return _pools.setdefault(module, forkserver.ServerPool(preload=[module]))


def _start_run(module, attempt_dir):
    """Run the worker's main in a process of its own: (returncode, stderr as text)."""
    if WARM_STARTS:
        try:
            return _pool(module).call("velmora_sim.sweep.worker:main", [[attempt_dir]], attempt_dir)
        except forkserver.ServerLost as exc:
            return None, str(exc)
    done = subprocess.run([sys.executable, "-m", "velmora_sim.sweep.worker", attempt_dir], cwd=attempt_dir,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return done.returncode, done.stderr.decode("utf-8", "replace")


def _settle(attempt_dir, run_dir):
    """The finished attempt's folder becomes the run's folder, replacing an earlier run's."""
    if os.path.isdir(run_dir):
        shutil.rmtree(run_dir)
    os.replace(attempt_dir, run_dir)


def _read_result(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return None


def _crashed(returncode, stderr):
    if returncode is None:
        how = "its start process lost"
    else:
        how = "signal %d" % -returncode if returncode < 0 else "exit status %d" % returncode
    tail = stderr[-_STDERR_TAIL:].strip()
    error = "the back-test process ended with %s and left no result" % how
    return {"status": "failed", "error": error + (":\n" + tail if tail else ""), "metrics": {}}


def _write_json(path, value):
    partial = path + ".part"
    with open(partial, "w", encoding="utf-8") as handle:
        json.dump(value, handle, ensure_ascii=False)
    os.replace(partial, path)


# ---------------------------------------------------------------- inside the subprocess

def execute_run(run, run_dir):
    """Run the back-test a run describes, in run_dir; return its outcome dict."""
    from ..runner import run_backtest
    from ..settings import Account, MarketRules, RunOptions, from_dict
    from .runs import finish_record, plan_line

    bars, first_close = _bars_for(run)
    plan_path = os.path.join(run_dir, PLAN_FILE)
    with open(plan_path, "w", encoding="utf-8") as handle:
        handle.write(plan_line(run["code"], finish_record(run["record"], first_close)))
    source = run["bars"]
    generated = {key: source[key] for key in ("seed", "days", "gen_start") if source.get(key) is not None}
    options = RunOptions(out_dir=run_dir, start=run["start"], end=run["end"], strategy=run["module"],
                         progress=False, report=False, **generated)
    result = run_backtest(plan=plan_path, bars=bars, account=from_dict(Account, run["account"]),
                          rules=from_dict(MarketRules, run["rules"]), options=options)
    return {"status": "ok", "error": "", "metrics": summary_metrics(result.summary, run["code"])}


def _bars_for(run):
    """Bars of a bar file (checked against the content the sweep was planned with), or None to generate."""
    source = run["bars"]
    if source["kind"] == "generated":
        return None, None
    from ..data import load_bars
    from .sweepfile import file_hash
    if file_hash(source["path"]) != source["sha256"]:
        raise ValueError("the bar file %s is not the one the sweep was planned with (its content differs)"
                         % source["path"])
    data = load_bars(["%s=%s" % (run["code"], source["path"])], price_scale=source["price_scale"])
    return data, _first_close(data, run["code"], run["start"], run["end"])


def _first_close(data, code, start, end):
    first, stop = data.window(start, end)
    series = data.series[code]
    positions = data.positions(code)[first:stop]
    seen = positions[positions >= 0]
    return float(series.close[seen[0]]) if len(seen) else None


def summary_metrics(summary, code):
    """The run's outcome: the summary's figures, then every other figure a sweep can rank by."""
    from ..figures import figure_values
    position = summary.get("final_positions", {}).get(code, {})
    metrics = {
        "total_return": summary["total_return"],
        "annualised_return": summary["annualised_return"],
        "max_drawdown": summary["max_drawdown"],
        "max_drawdown_amount": summary["max_drawdown_amount"],
        "trades": summary["trades"],
        "fees": summary["fees"],
        "end_equity": summary["end_equity"],
        "final_cash": summary["final_cash"],
        "final_shares": position.get("shares", 0),
        "final_value": position.get("value", 0.0),
        "plan_state": position.get("plan", ""),
        "trading_days": summary["trading_days"],
    }
    if summary.get("figures"):
        for name, value in figure_values(summary["figures"]).items():
            metrics.setdefault(name, value)
    return metrics


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    run_dir = os.path.abspath(argv[0])
    with open(os.path.join(run_dir, RUN_FILE), encoding="utf-8") as handle:
        run = json.load(handle)
    try:
        outcome = execute_run(run, run_dir)
    except Exception as exc:  # recorded in the sweep's table; the sweep goes on
        sys.stderr.write(traceback.format_exc())
        outcome = {"status": "failed", "error": "%s: %s" % (type(exc).__name__, exc), "metrics": {}}
    _write_json(os.path.join(run_dir, RESULT_FILE), outcome)
    return 0


if __name__ == "__main__":
    sys.exit(main())

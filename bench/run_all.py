"""Every figure of the performance section, from one command, and each target beside its figure.

    PYTHONPATH=<build dir>:python python bench/run_all.py [--quick] [--bt-python PATH] [--run-dir DIR]
        [--module-dir DIR] [--baseline-build DIR] [--rounds N]

1. the module's own cost per code and bar beside the I/O floor (its own output
   replayed with plain writes) and a strategy that only reads the market
   (bench_module_cost.py), back-test and live, module files in --module-dir
   (default /dev/shm where it exists), in --rounds rounds; with
   --baseline-build, a build of the module from before the tuning runs in
   the same rounds, alternating with this one;
2. the substitute host's back-test throughput and peak memory for a year of
   minute bars with 1, 10 and 50 codes, its growth with bars and codes, and
   backtrader's empty strategy on the same bars (bench_backtest.py);
3. sweep throughput (bench_sweep.py; skipped with --quick).
Prints the machine first, since every figure belongs to one, and the targets
last. Byte-identical behaviour before and after is the recorded sample run of
the test suite (tests/test_recorded_run.py), not a figure.
"""
import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Sweep runs per second on 15 workers, 64 one-month runs, before the warm workers
# (the sweep's first measurement on this project's 15-CPU machine).
SWEEP_BEFORE = 10.49
# The module's own cost above the reading-only floor, back-test on a RAM disk,
# as measured before the tuning on 4,794 real bars (17.9 us total, 0.72 us
# floor): shown for runs without --baseline-build, not taken as a ratio.
OWN_COST_BEFORE = {"back-test": 17.9 - 0.72}
BAR_FIELDS = 6  # time, open, high, low, close, volume: 8 bytes each per bar and code


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return "%s, %d logical CPUs, %s, Python %s" % (model, os.cpu_count() or 0, platform.platform(),
                                                  platform.python_version())


def run(script, *args, pythonpath=None):
    """Runs a benchmark, passing its lines through; returns its whole output."""
    sys.stdout.flush()
    env = os.environ.copy()
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join([pythonpath] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
                                                            if p])
    with subprocess.Popen([sys.executable, os.path.join(HERE, script), *args], stdout=subprocess.PIPE,
                          text=True, env=env) as process:
        lines = []
        for line in process.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            lines.append(line)
    if process.returncode != 0:
        raise SystemExit("%s failed" % script)
    return "".join(lines)


def module_cost_once(args, build=None):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "figures.json")
        extra = ["--days", "3", "--repeat", "3"] if args.quick else ["--repeat", "1"]
        run("bench_module_cost.py", "--dir", args.module_dir, "--json", path, *extra, pythonpath=build)
        with open(path) as handle:
            return json.load(handle)


def median_figures(rounds):
    """Per mode, the median of every figure over the rounds, ratios taken within each round."""
    merged = {}
    for label in rounds[0]:
        runs = [r[label] for r in rounds]
        merged[label] = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
    return merged


def own_cost(figures):
    """The module's cost above the reading-only floor, per code and bar."""
    return figures["module"] - figures["floor"]


def module_cost(args):
    """This build's module cost and, with --baseline-build, the baseline's, in alternating rounds.

    The machine may be shared: alternating the two builds round by round puts
    both under the same spells of load, so their ratio holds where each figure
    alone would drift.
    """
    builds = [None] + ([args.baseline_build] if args.baseline_build else [])
    rounds = {build: [] for build in builds}
    for number in range(1 if args.quick else args.rounds):
        for build in builds:
            print("round %d, %s:" % (number + 1, "the baseline build in %s" % build if build else "this build"))
            rounds[build].append(module_cost_once(args, build))
    merged = {build: median_figures(found) for build, found in rounds.items()}
    for label in merged[None]:
        merged[None][label]["to_io_floor_rounds"] = [r[label]["to_io_floor"] for r in rounds[None]]
    if args.baseline_build:
        for label in merged[None]:
            shares = [own_cost(ours[label]) / own_cost(theirs[label])
                      for ours, theirs in zip(rounds[None], rounds[args.baseline_build])]
            merged[None][label]["own_share"] = statistics.median(shares)
            merged[None][label]["own_share_rounds"] = shares
    return merged[None], merged[args.baseline_build] if args.baseline_build else None


def backtest_figures(output):
    """Per code count: velmora's bar-codes/s and peak RSS, and its ratio to backtrader."""
    figures, codes = {}, None
    in_codes_section = False
    for line in output.splitlines():
        if line.startswith("growth with codes"):
            in_codes_section = True
        elif line.startswith("growth with bars"):
            in_codes_section = False
        ours = re.search(r"velmora\s+(\d+) bars x\s*(\d+) codes:.*?([\d.]+) bar-codes/s\s+peak RSS\s+([\d.]+) MB",
                         line)
        if ours and in_codes_section:
            codes = int(ours.group(2))
            figures[codes] = {"bars": int(ours.group(1)), "rate": float(ours.group(3)),
                              "peak_mb": float(ours.group(4))}
        ratio = re.search(r"velmora / backtrader.*?([\d.]+)x", line)
        if ratio and codes in figures:
            figures[codes]["to_backtrader"] = float(ratio.group(1))
        floor = re.search(r"output floor / backtrader: ([\d.]+)x", line)
        if floor and codes in figures:
            figures[codes]["floor_to_backtrader"] = float(floor.group(1))
    return figures


def sweep_rate(output):
    """Runs per second on all cores (or 15 workers), if the sweep ran."""
    best = None
    for line in output.splitlines():
        found = re.search(r"LocalCluster (\d+) workers?.*?([\d.]+) runs/s", line)
        if found and "cold" not in line and (int(found.group(1)) == 15 or "(all)" in line):
            best = (int(found.group(1)), float(found.group(2)))
    return best


def verdict(figure, target, at_most):
    if figure is None:
        return "not measured"
    return "met" if (figure <= target if at_most else figure >= target) else "NOT met"


def by_round(ratios):
    return "/".join("%.2f" % ratio for ratio in ratios)


def print_targets(cost, baseline, backtest, sweep, quick):
    rows = []
    limits = {"back-test": 1.0, "live": 1.1}
    for label in ("back-test", "live"):
        figures = cost[label]
        rows.append(("module total / I/O floor, %s" % label,
                     "%.2fx (median of the rounds' %s; the module's own median %.2f us, the floor's %.2f us "
                     "per code and bar)" % (figures["to_io_floor"], by_round(figures["to_io_floor_rounds"]),
                                            figures["module"], figures["io_floor"]),
                     "<= %.1fx" % limits[label], verdict(figures["to_io_floor"], limits[label], True)))
    for label in ("back-test", "live"):
        own = cost[label]["module"] - cost[label]["floor"]
        if baseline is not None:
            before = baseline[label]["module"] - baseline[label]["floor"]
            share = cost[label]["own_share"]
            figure = "%.2f us, %.2fx of the baseline build's %.2f us (median of the rounds' %s)" % (
                own, share, before, by_round(cost[label]["own_share_rounds"]))
        else:
            share = None
            figure = "%.2f us; no --baseline-build to set beside it" % own
            if label in OWN_COST_BEFORE:
                figure += " (%.2f us before the tuning, other bars)" % OWN_COST_BEFORE[label]
        rows.append(("own cost above reading-only floor, %s" % label, figure,
                     "<= 0.5x", verdict(share, 0.5, True)))
    ten = backtest.get(10, {})
    figure = "not measured (no --bt-python)"
    if "to_backtrader" in ten:
        figure = "%.2fx" % ten["to_backtrader"]
        if "floor_to_backtrader" in ten:
            figure += " (only printing and saving its output: %.2fx)" % ten["floor_to_backtrader"]
    rows.append(("velmora-sim / backtrader empty strategy, 10 codes, %s bars" % ten.get("bars", "?"), figure,
                 ">= 2.5x", verdict(ten.get("to_backtrader"), 2.5, False)))
    if sweep is not None:
        rows.append(("sweep runs/s, %d workers, 64 one-month runs" % sweep[0],
                     "%.2f runs/s, %.2fx of %.2f before" % (sweep[1], sweep[1] / SWEEP_BEFORE, SWEEP_BEFORE),
                     ">= 3x", verdict(sweep[1] / SWEEP_BEFORE, 3.0, False)))
    else:
        rows.append(("sweep runs/s, 15 workers, 64 one-month runs", "not measured (--quick)", ">= 3x",
                     "not measured"))
    fifty = backtest.get(50)
    if fifty is not None:
        raw_mb = 50 * fifty["bars"] * BAR_FIELDS * 8 / 2**20
        ratio = fifty["peak_mb"] / raw_mb
        rows.append(("peak memory, 50 codes, %d bars / raw bar bytes" % fifty["bars"],
                     "%.2fx (%.0f MB against %.0f MB)" % (ratio, fifty["peak_mb"], raw_mb), "< 3x",
                     verdict(ratio, 3.0, True)))
    rows.append(("byte-identical output before and after", "tests/test_recorded_run.py", "passes", "(test suite)"))
    print("\ntargets, measured in this run%s:" % (" (a smoke run: too few bars for the figures to mean much)"
                                                  if quick else ""))
    width = max(len(row[0]) for row in rows)
    for name, figure, target, met in rows:
        print("  %-*s  %-62s  target %-8s  %s" % (width, name, figure, target, met))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer bars and repetitions, for a smoke run")
    parser.add_argument("--bt-python", default=None, help="interpreter with backtrader (see bench_backtest.py)")
    parser.add_argument("--run-dir", default=None, help="folder for the back-tests' files")
    parser.add_argument("--module-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir(),
                        help="folder for the module-cost benchmark's files (default: a RAM disk where one exists)")
    parser.add_argument("--baseline-build", default=None,
                        help="a build folder of the module from before the tuning, measured beside this one")
    parser.add_argument("--rounds", type=int, default=5,
                        help="module-cost rounds, each build once per round (default 5; --quick: 1)")
    args = parser.parse_args(argv)
    print("machine: %s" % machine())
    cost, baseline = module_cost(args)
    extra = (["--quick"] if args.quick else []) + (["--bt-python", args.bt_python] if args.bt_python else []) + \
            (["--run-dir", args.run_dir] if args.run_dir else [])
    backtest = backtest_figures(run("bench_backtest.py", *extra))
    sweep = None if args.quick else sweep_rate(run("bench_sweep.py", "--workers", "15"))
    print_targets(cost, baseline, backtest, sweep, args.quick)


if __name__ == "__main__":
    main()

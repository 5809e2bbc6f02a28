"""Back-test throughput of velmora_sim beside backtrader, on the same generated minute bars.

Every run is a process of its own (bench/backtest_worker.py), so peak memory
belongs to that run alone; backtrader may live in another virtual environment
(--bt-python). Prints bars x codes per second, peak memory, how the time grows
with bars and with codes, and the ratio of the two back-testers' throughputs.
"sim floor" is velmora_sim driving a strategy that only reads the market: what
the substitute host costs by itself, so the grid's own share shows. "output
floor" (10 codes) is the sim floor also replaying, bar by bar, the console
lines, saves and log lines of an untimed velmora run with plain Python writes
and os.replace: what printing and saving that output costs on this machine
with no grid logic at all, and so the most a grid back-test that must write it
can reach against backtrader.

Run: PYTHONPATH=<build dir>:python python bench/bench_backtest.py [--bt-python /tmp/venv-bt/bin/python]
     [--repeat 1] [--quick]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BARS_PER_YEAR = 60000  # 240 one-minute bars a day, 250 days
MODULE_FILES = "VELMORA_SIM_MODULE_FILES"


def write_bars(folder, codes, days):
    from velmora_sim.data import generate_bars

    data = generate_bars(dict.fromkeys(codes, 1.0), days=days, seed=11)
    path = os.path.join(folder, "bars-%d-%d.npz" % (len(codes), days))
    series = [data.series[c] for c in codes]
    np.savez(path, codes=np.array(codes), times=series[0].times.astype(np.int64),
             **{f: np.stack([getattr(s, f) for s in series]) for f in ("open", "high", "low", "close", "volume")})
    return path, len(series[0].times)


def run_worker(python, kind, bars_path, run_dir, env=None):
    command = [python, os.path.join(HERE, "backtest_worker.py"), kind, bars_path]
    if kind != "backtrader":
        command.append(run_dir)
    done = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
    if done.returncode != 0:
        raise SystemExit("%s run failed:\n%s" % (kind, done.stderr[-3000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def timed(python, kind, bars_path, run_dir, repeat, env=None):
    runs = [run_worker(python, kind, bars_path, run_dir, env) for _ in range(repeat)]
    return {"seconds": statistics.median(r["seconds"] for r in runs),
            "peak_rss_mb": max(r["peak_rss_mb"] for r in runs),
            "rss_before_mb": min(r["rss_before_mb"] for r in runs),
            "trades": runs[0]["trades"]}


def raw_bar_mb(bars, codes):
    """The bars as float64 arrays: time, open, high, low, close and volume of every code and bar."""
    return bars * codes * 6 * 8 / 2 ** 20


def line(kind, bars, codes, figures):
    rate = bars * codes / figures["seconds"]
    print("  %-12s %6d bars x %2d codes: %8.2f s  %9.0f bar-codes/s  peak RSS %6.0f MB = %.1fx the raw bars "
          "(%.0f MB before the run)%s"
          % (kind, bars, codes, figures["seconds"], rate, figures["peak_rss_mb"],
             figures["peak_rss_mb"] / raw_bar_mb(bars, codes), figures["rss_before_mb"],
             "  %d trades" % figures["trades"] if kind == "velmora" else ""))
    return rate


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bt-python", default=os.environ.get("VELMORA_BT_PYTHON", "/tmp/venv-bt/bin/python"),
                        help="interpreter that can import backtrader (none: skip the comparison)")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="a tenth of the bars, for a smoke run")
    parser.add_argument("--codes", type=int, nargs="+", default=[1, 10, 50], help="code counts to run")
    parser.add_argument("--run-dir", default=None,
                        help="folder for the back-test's files (default: a temporary folder); saves cost "
                             "what the file system makes a rename cost, so try a RAM disk beside the disk")
    args = parser.parse_args(argv)
    days = 25 if args.quick else BARS_PER_YEAR // 240
    with_bt = args.bt_python != "none" and os.path.exists(args.bt_python)
    print("back-test throughput, median of %d run(s) each, one process per run%s"
          % (args.repeat, "" if with_bt else " (backtrader skipped: no --bt-python)"))
    with tempfile.TemporaryDirectory() as folder:
        run_dir = os.path.join(args.run_dir or folder, "velmora-bench-run")
        print("run folder: %s; the module works in a memory folder where the machine has one "
              "(\"files in run folder\": %s=run)" % (run_dir, MODULE_FILES))
        print("growth with codes, %d bars:" % (days * 240))
        by_codes = {}
        for count in args.codes:
            codes = ["%06d.SH" % (510000 + i) for i in range(count)]
            path, bars = write_bars(folder, codes, days)
            ours = line("velmora", bars, count, timed(sys.executable, "velmora", path, run_dir, args.repeat))
            by_codes[count] = bars * count / ours
            floor = line("sim floor", bars, count, timed(sys.executable, "floor", path, run_dir, args.repeat))
            print("  %-12s the grid's share of the back-test time: %.0f %%" % ("", 100 * (1 - ours / floor)))
            if count == 10:
                on_disk = line("velmora", bars, count, timed(sys.executable, "velmora", path, run_dir, args.repeat,
                                                           {MODULE_FILES: "run"}))
                print("  %-12s (above: files in run folder) memory folder against run folder: %.2fx"
                      % ("", ours / on_disk))
                kept = line("velmora", bars, count, timed(sys.executable, "console", path, run_dir, args.repeat))
                print("  %-12s (above: console log kept, as `velmora-sim backtest` keeps it) %.2fx the time without"
                      % ("", ours / kept))
                outputs = line("output floor", bars, count,
                               timed(sys.executable, "outputs", path, run_dir, args.repeat))
                print("  %-12s velmora's time against the output floor's: %.2fx (peak RSS: the recording's)"
                      % ("", outputs / ours))
            if with_bt:
                theirs = line("backtrader", bars, count,
                              timed(args.bt_python, "backtrader", path, run_dir, args.repeat))
                print("  %-12s throughput velmora / backtrader (empty strategy): %.2fx" % ("", ours / theirs))
                if count == 10:
                    print("  %-12s throughput output floor / backtrader: %.2fx" % ("", outputs / theirs))
        print("growth with bars, 10 codes:")
        by_bars = {}
        codes = ["%06d.SH" % (510000 + i) for i in range(10)]
        for share in (4, 2, 1):
            path, bars = write_bars(folder, codes, days // share)
            rate = line("velmora", bars, 10, timed(sys.executable, "velmora", path, run_dir, args.repeat))
            by_bars[bars] = bars * 10 / rate
    print("seconds per million bar-codes, by codes: %s" % ", ".join(
        "%d: %.2f" % (c, s / (c * days * 240) * 1e6) for c, s in by_codes.items()))
    print("seconds per million bar-codes, by bars:  %s" % ", ".join(
        "%d: %.2f" % (b, s / (b * 10) * 1e6) for b, s in by_bars.items()))


if __name__ == "__main__":
    main()

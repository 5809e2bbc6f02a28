"""The module's own cost per code and bar, against a strategy that only reads the market.

Both strategies run on the same minimal host and the same bars, one after the
other within each repetition: the module's handlebar, then a Python handlebar
that makes the same host calls (bar time, newest-bar test, one minute bar and
one chart point per code) and decides nothing. Bars on which the module saved
its files are counted apart, since a save costs far more than a grid step.

Run: PYTHONPATH=<build dir> python bench/bench_module_cost.py [--codes 10] [--days 10] [--repeat 5] [--dir DIR]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import velmora

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import minimal_host as mh

FIELDS = ["high", "low", "close"]


def reading_only_handlebar(ctx, g, timetag_to_datetime, account, passorder, get_trade_detail_data):
    """The floor: the host calls a grid strategy cannot avoid, and nothing else."""
    g["barDatetime"] = timetag_to_datetime(ctx.get_bar_timetag(ctx.barpos), mh.TIME_FORMAT)
    if g["barDatetime"] == g["last_time"]:
        return
    g["last_time"] = g["barDatetime"]
    if not ctx.do_back_test and not ctx.is_last_bar():
        return
    for code in g["security"]:
        data = ctx.get_market_data(FIELDS, stock_code=[code], skip_paused=True, period="1m",
                                   dividend_type="front")
        close = float(data["close"])
        float(data["high"]), float(data["low"])
        ctx.paint("当前价", close, -1, 0)


def file_version(path):
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    return info.st_ino, info.st_mtime_ns


def run_module(folder, codes, back_test, times, paths):
    """Per-bar times in ns and, per bar, whether the module replaced its state file."""
    mh.write_plan(folder, codes, back_test)
    state = os.path.join(folder, ("test_" if back_test else "") + "velmora_param.tmp")
    ctx, host, g = mh.Context(back_test, times, paths), mh.Host(times), mh.seeded_g()
    handlebar, clock = velmora.handlebar, time.perf_counter_ns
    spent, saved = [], []
    version = file_version(state)
    for i in range(len(times)):
        ctx.barpos = i
        start = clock()
        handlebar(ctx, g, host.timetag_to_datetime, host.account, host.passorder, host.get_trade_detail_data)
        spent.append(clock() - start)
        now = file_version(state)
        saved.append(now != version)
        version = now
    if not g["param_is_ok"]:
        raise SystemExit("the module rejected the bench plan")
    return spent, saved


def run_floor(codes, back_test, times, paths):
    ctx, host = mh.Context(back_test, times, paths), mh.Host(times)
    g = dict(mh.seeded_g(), security=list(codes))
    clock = time.perf_counter_ns
    spent = []
    for i in range(len(times)):
        ctx.barpos = i
        start = clock()
        reading_only_handlebar(ctx, g, host.timetag_to_datetime, host.account, host.passorder,
                               host.get_trade_detail_data)
        spent.append(clock() - start)
    return spent


def mean_us(values, per):
    return sum(values) / len(values) / per / 1e3 if values else float("nan")


def one_repetition(codes, back_test, times, paths, parent):
    with tempfile.TemporaryDirectory(dir=parent) as folder:
        before = os.getcwd()
        os.chdir(folder)
        try:
            module, saved = run_module(folder, codes, back_test, times, paths)
        finally:
            os.chdir(before)
    floor = run_floor(codes, back_test, times, paths)
    n = len(codes)
    # The first bar does the opening work (reading both files); it is no trading bar.
    plain = [t for i, t in enumerate(module) if i and not saved[i]]
    saving = [t for i, t in enumerate(module) if i and saved[i]]
    floor_plain = [t for i, t in enumerate(floor) if i and not saved[i]]
    return {
        "total": mean_us(plain, n), "floor": mean_us(floor_plain, n),
        "saving": mean_us(saving, n), "saving_bars": len(saving), "bars": len(times) - 1,
    }


def measure(codes, back_test, days, repeat, parent=None):
    times = mh.bar_times(days)
    paths = mh.price_paths(codes, len(times))
    runs = [one_repetition(codes, back_test, times, paths, parent) for _ in range(repeat)]
    median = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
    median["ratio"] = statistics.median(r["total"] / r["floor"] for r in runs)
    return median


def report(label, figures, codes):
    share = figures["total"] - figures["floor"]
    print("%-10s %3d codes %6d bars | per code and bar, no save: total %7.2f us  floor %6.2f us  "
          "module %7.2f us  total/floor %5.1fx | saving bars: %5d, %8.1f us per code and bar"
          % (label, len(codes), figures["bars"], figures["total"], figures["floor"], share,
             figures["ratio"], figures["saving_bars"], figures["saving"]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codes", type=int, default=10)
    parser.add_argument("--days", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where the module's files go (default: the temporary "
                                                    "folder); a RAM disk shows the saves without the disk")
    args = parser.parse_args(argv)
    codes = mh.codes_for(args.codes)
    real_stdout = sys.stdout
    print("module cost: median of %d repetitions, module and floor side by side in each" % args.repeat)
    for label, back_test in (("back-test", True), ("live", False)):
        with open(os.devnull, "w") as null:
            sys.stdout = null
            try:
                figures = measure(codes, back_test, args.days, args.repeat, args.dir)
            finally:
                sys.stdout = real_stdout
        report(label, figures, codes)


if __name__ == "__main__":
    main()

"""The module's own cost per code and bar, beside the I/O floor and a strategy that only reads the market.

Three contenders run on the same minimal host and the same bars, one after the
other within each repetition:
- the module: handlebar, and in live mode order_callback for every order filled
  at once by the host's broker;
- the I/O floor: the module's own console text, saves and log lines of one
  recorded run, replayed with plain Python writes and os.replace (io_floor.py);
- the reading-only floor: a Python handlebar that makes the host calls any grid
  strategy has to make (bar time, newest-bar test, one minute bar and one chart
  point per code) and decides nothing.
The totals cover every bar but the first (the opening work reads the files).
The split line counts the bars on which the module saved apart, since a save
costs far more than a grid step.

Bars are real (the one-month sample of Shanghai Composite minute bars, each code
on its own scale near 0.001) when the sample file is found, else generated.

Run: PYTHONPATH=<build dir> python bench/bench_module_cost.py [--codes 10] [--days 10] [--repeat 5]
     [--dir DIR] [--bars CSV|generated]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import velmora

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import io_floor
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


class Bars:
    """The bars of one benchmark: times, per-code rows and each code's first close as its base."""

    def __init__(self, codes, days, source):
        if source != "generated" and os.path.exists(source):
            times, paths = mh.real_bars(codes, source)
            count = days * len(mh.SESSION)
            self.times, self.paths = times[:count], {code: rows[:count] for code, rows in paths.items()}
            self.label = "real bars (%s)" % os.path.basename(source)
        else:
            self.times = mh.bar_times(days)
            self.paths = mh.price_paths(codes, len(self.times))
            self.label = "generated bars"
        self.bases = {code: rows[0]["close"] for code, rows in self.paths.items()}


def run_module(folder, codes, back_test, bars, after_bar=None):
    """Per-bar times in ns and, per bar, whether the module replaced its state file."""
    mh.write_plan(folder, codes, back_test, bars.bases)
    state = os.path.join(folder, ("test_" if back_test else "") + "velmora_param.tmp")
    ctx, host, g = mh.Context(back_test, bars.times, bars.paths), mh.Host(bars.times, codes), mh.seeded_g()
    handlebar, order_callback, clock = velmora.handlebar, velmora.order_callback, time.perf_counter_ns
    spent, saved = [], []
    version = file_version(state)
    for i in range(len(bars.times)):
        ctx.barpos = i
        start = clock()
        handlebar(ctx, g, host.timetag_to_datetime, host.account, host.passorder, host.get_trade_detail_data)
        if host.unfilled:
            host.deliver_fills(ctx, g, order_callback)
        spent.append(clock() - start)
        if after_bar is not None:
            after_bar()
        now = file_version(state)
        saved.append(now != version)
        version = now
    if not g["param_is_ok"]:
        raise SystemExit("the module rejected the bench plan")
    return spent, saved


def run_floor(codes, back_test, bars):
    ctx, host = mh.Context(back_test, bars.times, bars.paths), mh.Host(bars.times, codes)
    g = dict(mh.seeded_g(), security=list(codes))
    clock = time.perf_counter_ns
    spent = []
    for i in range(len(bars.times)):
        ctx.barpos = i
        start = clock()
        reading_only_handlebar(ctx, g, host.timetag_to_datetime, host.account, host.passorder,
                               host.get_trade_detail_data)
        spent.append(clock() - start)
    return spent


def in_folder(parent, action):
    """Runs action(folder) in a fresh temporary folder that is also the working directory."""
    with tempfile.TemporaryDirectory(dir=parent) as folder:
        before = os.getcwd()
        os.chdir(folder)
        try:
            return action(folder)
        finally:
            os.chdir(before)


def record_output(codes, back_test, bars, parent):
    """One untimed run of the module whose console text, saves and log lines are kept."""
    def recorded(folder):
        recording = io_floor.Recording(folder, back_test)
        console, sys.stdout = sys.stdout, recording.console
        try:
            run_module(folder, codes, back_test, bars, recording.after_bar)
        finally:
            sys.stdout = console
        return recording
    return in_folder(parent, recorded)


def mean_us(values, per):
    return sum(values) / len(values) / per / 1e3 if values else float("nan")


def one_repetition(codes, back_test, bars, recording, parent):
    module, saved = in_folder(parent, lambda folder: run_module(folder, codes, back_test, bars))
    replayed = in_folder(parent, lambda folder: io_floor.replay(recording, folder, time.perf_counter_ns))
    floor = run_floor(codes, back_test, bars)
    n = len(codes)
    # The first bar does the opening work (reading both files); it is no trading bar.
    plain = [t for i, t in enumerate(module) if i and not saved[i]]
    saving = [t for i, t in enumerate(module) if i and saved[i]]
    floor_plain = [t for i, t in enumerate(floor) if i and not saved[i]]
    return {
        "module": mean_us(module[1:], n), "io_floor": mean_us(replayed[1:], n), "floor": mean_us(floor[1:], n),
        "plain": mean_us(plain, n), "floor_plain": mean_us(floor_plain, n),
        "saving": mean_us(saving, n), "saving_bars": len(saving), "bars": len(module) - 1,
    }


def measure(codes, back_test, bars, repeat, parent=None):
    recording = record_output(codes, back_test, bars, parent)
    runs = [one_repetition(codes, back_test, bars, recording, parent) for _ in range(repeat)]
    median = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
    median["to_io_floor"] = statistics.median(r["module"] / r["io_floor"] for r in runs)
    median["plain_ratio"] = statistics.median(r["plain"] / r["floor_plain"] for r in runs)
    median["saves"] = sum(bar[1] for bar in recording.bars)
    return median


def report(label, figures, codes):
    n = len(codes)
    print("%-10s %3d codes %5d bars, %5d saves | per code and bar: module %6.2f us  I/O floor %6.2f us  "
          "module/I-O floor %5.2fx | reading-only floor %5.2f us, module's own cost above it %6.2f us"
          % (label, n, figures["bars"], figures["saves"], figures["module"], figures["io_floor"],
             figures["to_io_floor"], figures["floor"], figures["module"] - figures["floor"]))
    print("%-10s split | bars without a save: module %6.2f us  floor %5.2f us  (%4.1fx) | %5d bars that save: "
          "%7.1f us per code and bar"
          % ("", figures["plain"], figures["floor_plain"], figures["plain_ratio"], figures["saving_bars"],
             figures["saving"]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codes", type=int, default=10)
    parser.add_argument("--days", type=int, default=10, help="days of bars (240 a day)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--bars", default=mh.SAMPLE_BARS, help="a CSV of real minute bars, or 'generated'")
    parser.add_argument("--dir", default=None, help="where the module's files go (default: the temporary "
                                                    "folder); a RAM disk shows the saves without the disk")
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    args = parser.parse_args(argv)
    codes = mh.codes_for(args.codes)
    bars = Bars(codes, args.days, args.bars)
    real_stdout = sys.stdout
    results = {}
    print("module cost: %s, files in %s; median of %d repetitions, the three side by side in each"
          % (bars.label, args.dir or tempfile.gettempdir(), args.repeat))
    for label, back_test in (("back-test", True), ("live", False)):
        with open(os.devnull, "w") as null:
            sys.stdout = null
            try:
                figures = measure(codes, back_test, bars, args.repeat, args.dir)
            finally:
                sys.stdout = real_stdout
        report(label, figures, codes)
        results[label] = figures
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(results, handle, indent=1)


if __name__ == "__main__":
    main()

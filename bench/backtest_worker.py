"""One timed back-test in a process of its own; prints one JSON line of figures.

    backtest_worker.py velmora <bars.npz> <out dir>     the full grid back-test through velmora_sim
    backtest_worker.py console <bars.npz> <out dir>     as velmora, the console log kept as the command keeps it
    backtest_worker.py floor <bars.npz> <out dir>       velmora_sim with a strategy that only reads the market
    backtest_worker.py outputs <bars.npz> <out dir>     as floor, also replaying the module's own output of an
                                                         untimed velmora run (io_floor.py): the least any grid
                                                         back-test that prints and saves what this one does costs
    backtest_worker.py backtrader <bars.npz>             backtrader with a strategy that does nothing

The bars come from a .npz file (times as epoch seconds, then high, low, close,
open, volume per code) written by bench_backtest.py, so both back-testers see
the very same bars. Reading them is not timed; peak memory is the process's
high-water resident size, read after the run, beside the size before it.
"""
import json
import os
import resource
import sys
import time

import io_floor

# One thread of array work, as velmora-sim sets it for itself: BLAS worker threads would only
# spin beside the run. Set before numpy loads, which is when the bars are read.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")


def peak_rss_mb():
    """This process's own high-water mark (ru_maxrss would carry the parent's over exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def load(path):
    import numpy as np

    archive = np.load(path)
    codes = [str(c) for c in archive["codes"]]
    return codes, archive["times"], {name: archive[name] for name in ("open", "high", "low", "close", "volume")}


class ReadingOnly:
    """The host calls a grid strategy cannot avoid per bar and code, and no decision."""

    fields = ["high", "low", "close"]

    def __init__(self, codes):
        self.codes = codes

    def handlebar(self, ctx, g, timetag_to_datetime, account, passorder, get_trade_detail_data):
        g["param_is_ok"], g["first_run"] = True, False
        timetag_to_datetime(ctx.get_bar_timetag(ctx.barpos), "%Y-%m-%d %H:%M:%S")
        for code in self.codes:
            data = ctx.get_market_data(self.fields, stock_code=[code], skip_paused=True, period="1m",
                                       dividend_type="front")
            ctx.paint("当前价", float(data["close"]), -1, 0)

    def order_callback(self, *args):
        pass

    def on_trade_response(self, *args):
        pass


class Recorded:
    """The module itself, its console, files and log recorded after every handlebar call."""

    def __init__(self, module):
        self.module = module
        self.recording = None

    def __getattr__(self, name):
        return getattr(self.module, name)

    def handlebar(self, *args):
        if self.recording is None:  # the host has made the module's folder the working one by now
            self.recording = io_floor.Recording(os.getcwd(), back_test=True)
        host_console, sys.stdout = sys.stdout, self.recording.console
        try:
            self.module.handlebar(*args)
        finally:
            sys.stdout = host_console
        self.recording.after_bar()


class ReplayingOutputs(ReadingOnly):
    """The reading-only strategy, also printing, saving and logging what a recorded run did at each bar.

    The trade journal's rows are not replayed, so this floor is a little low."""

    def __init__(self, codes, recording):
        super().__init__(codes)
        self.bars = iter(recording.bars)
        self.paths = None
        self.back_test = recording.back_test
        self.first_files = recording.bars[0][2:4]
        self.names = [os.path.basename(path) for path in recording.paths]

    def handlebar(self, *args):
        super().handlebar(*args)
        if self.paths is None:
            self.paths = [os.path.join(os.getcwd(), name) for name in self.names]
            for path, text in zip(self.paths, self.first_files):
                with open(path, "w") as handle:
                    handle.write(text)
        io_floor.replay_bar(next(self.bars), self.paths, os.getcwd(), durable=not self.back_test)


def run_outputs(path, out_dir):
    """Times ReplayingOutputs after an untimed, recorded run of the module on the same bars."""
    import velmora

    recorded = Recorded(velmora)
    run_velmora(path, out_dir, strategy=recorded)
    return run_velmora(path, out_dir, strategy=ReplayingOutputs(load(path)[0], recorded.recording))


def run_velmora(path, out_dir, reading_only=False, console_log=False, strategy=None):
    from velmora_sim.data import BarData, BarSeries
    from velmora_sim.runner import run_backtest

    codes, times, columns = load(path)
    stamps = times.astype("datetime64[s]")
    series = {code: BarSeries(code, stamps, columns["open"][k], columns["high"][k], columns["low"][k],
                              columns["close"][k], columns["volume"][k]) for k, code in enumerate(codes)}
    data = BarData(series)
    # A first purchase of 50 grid steps: no plan sells out within the year, so every
    # bar of every code is a grid step.
    plan = "".join(
        '"%s":{"name":"ETF%d","basePrice":%r,"upPrice":%r,"downPrice":%r,"upGridRate":0.01,'
        '"downGridRate":0.008,"oneGridAmount":1000,"firstBuyFlag":"自动买入","firstBuyGrids":50,'
        '"planPositionAmount":100000},\n'
        % (code, k, round(float(columns["close"][k][0]), 3), round(float(columns["close"][k][0]) * 1.6, 3),
           round(float(columns["close"][k][0]) * 0.5, 3))
        for k, code in enumerate(codes))
    before = peak_rss_mb()
    start = time.perf_counter()
    if reading_only:
        strategy = ReadingOnly(codes)
    result = run_backtest(plan_text=plan, bars=data, out_dir=out_dir, cash=1e8, report=False,
                          console_log=console_log, progress=False, strategy=strategy)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rss_before_mb": before, "peak_rss_mb": peak_rss_mb(),
            "trades": len(result.trades)}


def run_backtrader(path):
    import backtrader as bt

    codes, times, columns = load(path)
    stamps = [bt.date2num(t) for t in times.astype("datetime64[s]").astype(object)]

    class ListFeed(bt.feed.DataBase):
        """Bars handed over from memory, so no file parsing is timed."""

        params = (("rows", None),)

        def start(self):
            super().start()
            self._rows = iter(self.p.rows)

        def _load(self):
            try:
                when, o, h, low, c, v = next(self._rows)
            except StopIteration:
                return False
            self.lines.datetime[0] = when
            self.lines.open[0], self.lines.high[0], self.lines.low[0], self.lines.close[0] = o, h, low, c
            self.lines.volume[0] = v
            self.lines.openinterest[0] = 0.0
            return True

    class DoNothing(bt.Strategy):
        def next(self):
            pass

    cerebro = bt.Cerebro(stdstats=False)
    for k, code in enumerate(codes):
        rows = list(zip(stamps, *(columns[f][k].tolist() for f in ("open", "high", "low", "close", "volume"))))
        cerebro.adddata(ListFeed(rows=rows, timeframe=bt.TimeFrame.Minutes, compression=1), name=code)
    cerebro.addstrategy(DoNothing)
    before = peak_rss_mb()
    start = time.perf_counter()
    cerebro.run()
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rss_before_mb": before, "peak_rss_mb": peak_rss_mb(), "trades": 0}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "backtrader":
        figures = run_backtrader(path)
    elif kind == "outputs":
        figures = run_outputs(path, sys.argv[3])
    else:
        figures = run_velmora(path, sys.argv[3], reading_only=kind == "floor", console_log=kind == "console")
    print(json.dumps(figures))


if __name__ == "__main__":
    main()

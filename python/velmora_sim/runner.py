"""Back-test and paper-trading runs: a run folder, the shared dictionary, the bar loop.

A run writes the plan as the module's configuration file into a folder of its
own, makes that folder (or, in a back-test, a private folder in memory whose
files are copied back at the end; see workfolder.py) the working directory,
where the module keeps its files, captures the module's console lines into
console.log, drives the bars and leaves trades, equity and a report beside the
module's files.
"""

import collections.abc
import contextlib
import datetime as _dt
import gc
import gzip
import importlib
import io
import locale
import operator
import os
import queue
import re
import sys
import threading
import time
import types
import zlib
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import report as _report
from . import runfolder
from .broker import BUY, BacktestDesk, Broker, Order, PaperDesk, Trade, TradeReport
from .context import BarClock, HostContext, MarketView
from .data import BarData, DividendEvent, generate_bars, load_bars, load_events
from .sample import SAMPLE_PLAN, decode_plan, parse_plan, plan_names, plan_start_prices, plan_value_problems
from .settings import Account, MarketRules, RunOptions, Settings, as_dict, resolve
from .workfolder import module_folder

CONFIG_NAME = "velmora_config.txt"
STATE_NAME = "velmora_param.tmp"
LOG_NAME = "velmora_log.log"
CONSOLE_LOG = "console.log"
CONSOLE_LOG_GZ = "console.log.gz"
CONSOLE_BUFFER = 1 << 20
PLAN_COPY = "plan.txt"
WARMUP_DAYS = 20  # generated history before the first traded day, for the daily means
PROGRESS_EVERY = 64  # bars between two looks at the clock for the progress bar


class RunError(RuntimeError):
    """A run that could not be completed; the message says why."""


def seed_shared_dict() -> Dict[str, Any]:
    """The shared dictionary as a terminal's strategy script seeds it."""
    return {"param_is_ok": True, "plan_completed": False, "last_time": "", "first_run": True,
            "first_run_for_test": True, "order_status": {}}


class RunResult:
    """What a run leaves: its folder, summary, trades, equity curve and report."""

    def __init__(self, mode: str, run_dir: str, summary: Dict[str, Any], trades: List[Trade], equity: pd.DataFrame,
                 orders: List[Order], report_path: Optional[str]):
        self.mode = mode
        self.run_dir = run_dir
        self.summary = summary
        self.trades = trades
        self.equity = equity
        self.orders = orders
        self.report_path = report_path

    def __repr__(self):
        return "RunResult(%s, %s, end equity %.2f)" % (self.mode, self.run_dir, self.summary["end_equity"])


# ---------------------------------------------------------------- public entry points

PlanSource = Union[str, "os.PathLike[str]", None]
BarSource = Union[BarData, Sequence[str], None]
EventSource = Union[str, "os.PathLike[str]", Iterable[DividendEvent], None]


def run_backtest(plan: PlanSource = None, bars: BarSource = None, *, plan_text: Optional[str] = None,
                 events: EventSource = None, account: Optional[Account] = None,
                 rules: Optional[MarketRules] = None, options: Optional[RunOptions] = None,
                 **fields: Any) -> "RunResult":
    """Back-test a plan; every order fills at once at the close of its bar.

    plan: path of a plan file (the module's configuration format) or None for the
    built-in sample; plan_text gives the plan as text instead. bars: a BarData, a
    list of 'CODE=PATH' / 'PATH' CSV sources, or None for generated bars. events:
    dividend/split events (a CSV path or DividendEvent objects).
    account, rules, options: the settings records (velmora_sim.settings); any of
    their fields may also be given by name on top, e.g. cash=50000, days=20,
    strategy=module, progress=False. Returns a RunResult.
    """
    settings = resolve(account, rules, options, **fields)
    return _Run("backtest", _Inputs(plan, plan_text, bars, events), settings).execute()


def run_paper(plan: PlanSource = None, bars: BarSource = None, *, plan_text: Optional[str] = None,
              events: EventSource = None, account: Optional[Account] = None,
              rules: Optional[MarketRules] = None, options: Optional[RunOptions] = None,
              **fields: Any) -> "RunResult":
    """Paper-trade a plan: live mode, orders fill through order reports on the next bar.

    Arguments as run_backtest; the run options ticks_per_bar (handlebar calls per
    bar, as ticks arrive) and restart_daily (seed the shared dictionary afresh
    every trading day, as when the strategy is started each morning; the
    module's files carry the plan from one day to the next) apply here.
    """
    settings = resolve(account, rules, options, **fields)
    return _Run("paper", _Inputs(plan, plan_text, bars, events), settings).execute()


class _Inputs:
    """What a run trades: the plan (a file or a text), the bars and the ex-rights events."""

    def __init__(self, plan: PlanSource, plan_text: Optional[str], bars: BarSource, events: EventSource):
        self.plan, self.plan_text, self.bars, self.events = plan, plan_text, bars, events


# ---------------------------------------------------------------- preparation helpers

def _plan_text(plan, plan_text):
    """The plan as text: given, the built-in sample, or a file in UTF-8 (a BOM allowed) or GB18030."""
    if plan_text is not None:
        return plan_text
    if plan is None:
        return SAMPLE_PLAN
    try:
        with open(plan, "rb") as handle:
            raw = handle.read()
    except OSError as exc:
        raise RunError("cannot read the plan file %s: %s" % (plan, exc.strerror)) from None
    try:
        return decode_plan(raw, plan)
    except ValueError as exc:
        raise RunError(str(exc)) from None


def _module_file_bytes(text, plan):
    """The plan as the module reads its configuration file: in the runtime's default encoding."""
    encoding = _default_encoding()
    try:
        return text.encode(encoding)
    except UnicodeEncodeError as exc:
        raise RunError("%s holds %r, which this system's default encoding (%s) cannot write, and the module "
                       "reads its files in that encoding; run with a UTF-8 locale (e.g. LANG=C.UTF-8)"
                       % (plan or "the plan", exc.object[exc.start:exc.end], encoding)) from None


def _default_encoding():
    return locale.getpreferredencoding(False)


def _plan_records(text):
    try:
        return parse_plan(text)
    except ValueError:
        return {}  # the module reads the plan itself and says what is wrong with it


def _resolve_events(events):
    if events is None:
        return []
    if isinstance(events, (str, os.PathLike)):
        return load_events(events)
    return list(events)


def _resolve_bars(bars, records, days, seed, gen_start, price_scale, events):
    if isinstance(bars, BarData):
        if events:
            bars.events = list(events)
            bars.apply_events(bars.events)
        return bars
    if bars:
        return load_bars(list(bars), price_scale=price_scale, events=events)
    if not records:
        raise RunError("no bars given and the plan names no codes to generate bars for")
    return generate_bars(plan_start_prices(records), days=days, seed=seed, start=gen_start, events=events,
                         warmup_days=WARMUP_DAYS)


def _make_run_dir(out_dir, mode):
    if out_dir is None:
        stamp = _dt.datetime.now().strftime("%Y%m%d-%H%M%S")
        base = os.path.join("runs", "%s-%s" % (mode, stamp))
        out_dir, n = base, 1
        while os.path.exists(out_dir):
            n += 1
            out_dir = "%s-%d" % (base, n)
    try:
        return runfolder.claim(out_dir, hold=True)  # held until the run has ended
    except runfolder.RunFolderError as exc:
        raise RunError(str(exc)) from None


def _load_strategy(strategy):
    if strategy is None:
        strategy = "velmora"
    if isinstance(strategy, str):
        try:
            return importlib.import_module(strategy)
        except ImportError as exc:
            raise RunError("cannot import the strategy module %r: %s (install the project with "
                           "`pip install .`, or put the built module on PYTHONPATH)" % (strategy, exc)) from None
    return strategy


@contextlib.contextmanager
def _heap_set_aside():
    """What is alive when the bars start (modules, pandas, the bars) is set aside from the garbage
    collector until the outputs are written, so that its collections look only at what the run
    makes. A freeze the caller made itself is left to the caller."""
    if gc.get_freeze_count():
        yield
        return
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


@contextlib.contextmanager
def _in_folder(folder):
    before = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(before)


class RefusalCount(io.RawIOBase):
    """The console's byte sink: passes the encoded console text on to `sink` (None: nowhere) and
    counts, by kind, the module's own refusals among its lines ("首次买入失败：资金不够").

    It sits under a buffered text stream, so it sees the text in large chunks instead of a
    call per print: only whole lines are scanned, and only chunks that hold a refusal's
    mark are decoded.
    """

    _FAILED = re.compile("([\u4e00-\u9fff]+失败：[^，,：\\s]+)")
    _PENDING = "有未成交的委托"
    _MARKS = ("失败：".encode(), _PENDING.encode())
    # A byte of each mark that the module's usual lines seldom hold (from 失 and 委): a chunk
    # without them is passed over at memory speed instead of searched for the marks themselves.
    _PROBES = (b"\xb1", b"\xa7")

    def __init__(self, sink=None):
        super().__init__()
        self.sink = sink
        self.counts = {}
        self._partial = b""  # the start of a line whose end has not come yet

    def writable(self):
        return True

    def write(self, data):
        data = bytes(data)
        if self.sink is not None:
            self.sink.write(data)
        end = data.rfind(b"\n") + 1
        if end:
            self._scan(self._partial + data[:end])
            self._partial = data[end:]
        else:
            self._partial += data
        return len(data)

    def flush(self):
        super().flush()
        if self.sink is not None:
            self.sink.flush()

    def close(self):
        if not self.closed:
            self._scan(self._partial)
            self._partial = b""
        super().close()

    def _scan(self, chunk):
        if not any(probe in chunk for probe in self._PROBES) or not any(mark in chunk for mark in self._MARKS):
            return
        for line in chunk.decode("utf-8").split("\n"):
            if "失败：" in line or self._PENDING in line:
                self._count(line)

    def _count(self, line):
        kinds = self._FAILED.findall(line)
        if self._PENDING in line:
            kinds.append(self._PENDING)
        for kind in kinds:
            self.counts[kind] = self.counts.get(kind, 0) + 1


class _SinkThread:
    """A byte sink written by a thread of its own, so that the console log is compressed while the
    bars run (zlib lets go of the interpreter while it works); a few chunks wait at most.

    `flush` waits until everything handed over is written. A failed write is raised by every
    call after it, and nothing more is written.
    """

    def __init__(self, sink, waiting=8):
        self.sink = sink
        self._chunks = queue.Queue(waiting)
        self._failure = None
        self._thread = threading.Thread(target=self._write_chunks, name="console log", daemon=True)
        self._thread.start()

    def write(self, data):
        self._raise_failure()
        self._chunks.put(data)
        return len(data)

    def flush(self):
        self._chunks.join()
        self._raise_failure()

    def close(self):
        self._chunks.put(None)
        self._thread.join()
        self.sink.close()
        self._raise_failure()

    def _write_chunks(self):
        while True:
            data = self._chunks.get()
            try:
                if data is None:
                    return
                if self._failure is None:
                    self.sink.write(data)
            except BaseException as exc:  # handed to the writer's next call
                self._failure = exc
            finally:
                self._chunks.task_done()

    def _raise_failure(self):
        if self._failure is not None:
            raise self._failure


class _FlushingWriter(io.BufferedWriter):
    """The console's buffer: a flush reaches the byte sink too, so that what was printed before
    it is in the console log (the log's thread has written it)."""

    def flush(self):
        super().flush()
        self.raw.flush()


def console_text(counted, buffer_size=CONSOLE_BUFFER):
    """sys.stdout while a run keeps the console: text encoded and gathered in C, handed to the
    counter `buffer_size` bytes at a time.

    The text layer is the runtime's own class, not a subclass: the module prints every
    console line through it, and a subclass makes each of those writes a little dearer.
    """
    return io.TextIOWrapper(_FlushingWriter(counted, buffer_size), encoding="utf-8")


class _Tee(io.TextIOBase):
    def __init__(self, *streams):
        self.streams = streams

    def write(self, text):
        for stream in self.streams:
            stream.write(text)
        return len(text)

    def flush(self):
        for stream in self.streams:
            stream.flush()


@contextlib.contextmanager
def _captured_console(run_dir, echo, keep):
    """Route the module's console lines (printed through sys.stdout) into the run's console log.

    The module prints its whole plan at every save, so the log is written
    gzip-compressed (console.log.gz, read with zcat) unless kept plain.
    """
    if keep == "plain":
        sink = open(os.path.join(run_dir, CONSOLE_LOG), "wb", buffering=0)  # noqa: SIM115 closed below
    elif keep:
        sink = _SinkThread(gzip.open(os.path.join(run_dir, CONSOLE_LOG_GZ), "wb", compresslevel=1))  # noqa: SIM115
    else:
        sink = None
    before = sys.stdout
    counted = RefusalCount(sink)
    console = console_text(counted)
    sys.stdout = _Tee(console, before) if echo else console
    try:
        yield counted
    finally:
        sys.stdout = before
        try:
            console.close()
        finally:
            if sink is not None:
                sink.close()


class _Progress:
    """A one-line progress bar on stderr, shown once a run takes longer than a moment."""

    def __init__(self, total, enabled, clock):
        self.total = max(1, total)
        self.enabled = sys.stderr.isatty() if enabled is None else enabled
        self.clock = clock
        self.started = time.monotonic()
        self.next_draw = self.started + 0.5
        self.drawn = False

    def update(self, done, index):
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self.next_draw:
            return
        self.next_draw = now + 0.1
        self.drawn = True
        share = done / self.total
        bar = "#" * int(share * 30)
        sys.stderr.write("\r[%-30s] %5.1f%%  %s  %.0fs" % (bar, share * 100, self.clock.texts[index][:16],
                                                           now - self.started))
        sys.stderr.flush()

    def close(self):
        if self.drawn:
            sys.stderr.write("\r" + " " * 70 + "\r")
            sys.stderr.flush()


AUTO_FIRST_BUY = "自动买入"


class PlanTrace:
    """The plan's prices and planned position per code after every bar, for the charts, and the
    shares the plan counts as held: its position once the first purchase is done, 0 once it ended.

    A plan changes on few bars, so only the bars where a code's values change are
    kept. `values` gives {code: {field: array over the timeline}} and
    `held_by_plan` {code: array} (NaN where there was no plan or no number),
    each built when looked up.

    The module changes its records in place, so every bar looks at every code's
    traced values again; they are gathered in one pass of C calls and compared
    with the last bar's, and only a bar where something differs (or that pass
    cannot be made) walks the codes one by one.
    """

    FIELDS = ("basePrice", "upPrice", "downPrice", "planPositionAmount")
    _MISSING = object()
    _UNSEEN = (None, np.nan)
    # Everything a code's state is made of: the four fields and the first-purchase flag.
    _traced = operator.itemgetter(*FIELDS, "firstBuyFlag")

    def __init__(self, codes, length):
        self.length = length
        self.changes = {code: [] for code in codes}  # [(first bar, (field values or None, held))]
        self._last = dict.fromkeys(codes, self._MISSING)
        self._seen = set()
        self._stop = 0
        self._traced_last = {}  # code: the traced values its last state was made of
        self._with_plan, self._without_plan, self._snapshot = [], [], None
        self._records_of = _records_getter([])
        self._walked_without_plans = False
        self.values = _TraceColumns(self, lambda columns: {f: columns[f] for f in self.FIELDS})
        self.held_by_plan = _TraceColumns(self, lambda columns: columns["held"])

    def record(self, index, g):
        plans = g.get("paramObj")
        if not self._as_last_bar(plans):
            self._record_codes(index, plans)
        self._stop = index + 1

    def _as_last_bar(self, plans):
        """Whether every code's traced values are those it had at the last walk; any doubt answers no."""
        if plans is None:
            return self._walked_without_plans  # every code unseen then and now
        if self._snapshot is None:
            return False
        try:
            now = tuple(map(self._traced, self._records_of(plans)))
            return now == self._snapshot and not (self._without_plan
                                                  and any(map(plans.__contains__, self._without_plan)))
        except Exception:
            return False

    def _record_codes(self, index, plans):
        last, traced_last = self._last, self._traced_last
        with_plan, without_plan = [], []
        for code, changes in self.changes.items():
            rec = None if plans is None else plans.get(code)
            traced = None if rec is None else self._traced_values(rec)
            if traced is None:
                traced_last.pop(code, None)
                if rec is None:
                    without_plan.append(code)
            else:
                with_plan.append(code)
                if traced == traced_last.get(code):
                    continue  # the values its state was made of: the same state
                traced_last[code] = traced
            state = self._UNSEEN if plans is None else self._state(code, rec)
            if state != last[code]:
                changes.append((index, state))
                last[code] = state
        self._remember_walk(plans, with_plan, without_plan)

    def _remember_walk(self, plans, with_plan, without_plan):
        """What the quick look compares with; none when a code's record could not be read whole."""
        self._walked_without_plans = plans is None
        if plans is None or len(with_plan) + len(without_plan) < len(self.changes):
            self._snapshot = None
            return
        self._with_plan, self._without_plan = with_plan, without_plan
        self._records_of = _records_getter(with_plan)
        self._snapshot = tuple(self._traced_last[code] for code in with_plan)

    def _traced_values(self, rec):
        try:
            return self._traced(rec)
        except Exception:
            return None

    def _state(self, code, rec):
        if rec is None:
            return (None, 0) if code in self._seen else self._UNSEEN
        self._seen.add(code)
        try:
            values = (rec["basePrice"], rec["upPrice"], rec["downPrice"], rec["planPositionAmount"])
        except (KeyError, TypeError):
            values = tuple(self._field(rec, f) for f in self.FIELDS)
        return values, self._held(rec)

    def _field(self, rec, field):
        try:
            return rec[field]
        except (KeyError, TypeError):
            return self._MISSING

    @staticmethod
    def _held(rec):
        if rec.get("firstBuyFlag") == AUTO_FIRST_BUY:
            return 0  # the configured position is the first purchase still to come
        try:
            return float(rec.get("planPositionAmount"))
        except (TypeError, ValueError):
            return np.nan

    def columns(self, code):
        """{field: array over the timeline, "held": array} of one code."""
        changes = self.changes[code]
        spans = list(zip(changes, [first for first, _state in changes[1:]] + [self._stop]))
        columns = {}
        for k, field in enumerate(self.FIELDS):
            column = np.full(self.length, np.nan)
            for (first, (values, _held)), stop in spans:
                if values is None or values[k] is self._MISSING:
                    continue
                try:
                    column[first:stop] = values[k]
                except (TypeError, ValueError):
                    pass
            columns[field] = column
        held = np.full(self.length, np.nan)
        for (first, (_values, shares)), stop in spans:
            held[first:stop] = shares
        columns["held"] = held
        return columns


def _records_getter(codes):
    """plans -> a tuple of the records of these codes, in their order: one C call for two or more
    (an itemgetter of one key gives the record itself, not a tuple of it)."""
    if len(codes) >= 2:
        return operator.itemgetter(*codes)
    return lambda plans: tuple(plans[code] for code in codes)


class _TraceColumns(collections.abc.Mapping):
    """{code: arrays} of a PlanTrace, each code's arrays built when looked up."""

    def __init__(self, trace, pick):
        self.trace = trace
        self.pick = pick

    def __getitem__(self, code):
        return self.pick(self.trace.columns(code))

    def __iter__(self):
        return iter(self.trace.changes)

    def __len__(self):
        return len(self.trace.changes)


# ---------------------------------------------------------------- the run

class _Run:
    def __init__(self, mode: str, inputs: _Inputs, settings: Settings):
        options = settings.options
        self.mode = mode
        self.settings = settings
        self.options = options
        text = _plan_text(inputs.plan, inputs.plan_text)
        self.plan_copy = _module_file_bytes(text, inputs.plan)
        self.records = _plan_records(text)
        problems = plan_value_problems(self.records)
        if problems:
            raise RunError("%s: %s" % (inputs.plan or "the plan", "; ".join(problems)))
        self.names = plan_names(self.records)
        self.events = _resolve_events(inputs.events)
        bars = inputs.bars
        self.strategy = _load_strategy(options.strategy)
        start = options.start
        if not bars and start is None:
            start = options.gen_start  # generated bars: the warm-up days are history only
        self.data = None
        if self.records:  # without a plan record the run ends once the module has said why
            self.data = _resolve_bars(bars, self.records, options.days, options.seed, options.gen_start,
                                      options.price_scale, self.events)
            self.first, self.stop = self.data.window(start, options.end)
            if self.stop <= self.first:
                raise RunError("no bars between %s and %s" % (start or "the start", options.end or "the end"))
        self.ticks_per_bar = options.ticks_per_bar if mode == "paper" else 1
        self.restart_daily = options.restart_daily
        self.recorded_settings = {
            "mode": mode, **as_dict(settings.account), "rules": as_dict(settings.rules),
            "seed": options.seed if not bars else None,
            "bars": "generated" if not bars else ("given" if isinstance(bars, BarData) else list(bars)),
            "market_data": options.market_data, "start": start, "end": options.end,
            "risk_free": options.risk_free}

    def execute(self) -> "RunResult":
        self.run_dir = _make_run_dir(self.options.out_dir, self.mode)
        self.work_dir = self.run_dir  # where the module keeps its files; a memory folder while bars run
        try:
            return self._execute(self.options.report)
        finally:
            try:
                runfolder.seal(self.run_dir)
            finally:
                runfolder.release(self.run_dir)

    def _execute(self, write_report: bool) -> "RunResult":
        backtest = self.mode == "backtest"
        prefix = "test_" if backtest else ""
        with open(os.path.join(self.run_dir, prefix + CONFIG_NAME), "wb") as handle:
            handle.write(self.plan_copy)
        with open(os.path.join(self.run_dir, PLAN_COPY), "wb") as handle:
            handle.write(self.plan_copy)
        if self.data is None:
            self._refuse_plan_without_codes()
        missing = [c for c in self.records if c not in self.data.series]
        if missing and not self.options.allow_missing_bars:
            raise RunError("no bars for %s of the plan; give them with --bars, or run without them with "
                           "--allow-missing-bars" % ", ".join(missing))
        if missing:
            sys.stderr.write("warning: no bars for %s; the module will find no price data\n" % ", ".join(missing))

        codes = list(dict.fromkeys(list(self.records) + self.data.codes))
        self.clock = BarClock(self.data.timeline)
        self.market = MarketView(self.data, self.options.market_data, adjust="end" if backtest else "asof")
        self.trace = PlanTrace(codes, len(self.data.timeline))
        self.broker = Broker(self.settings.account, self.settings.rules, names=self.names, data=self.data)
        desk_class = BacktestDesk if backtest else PaperDesk
        self.desk = desk_class(self.broker, self.market, self.clock)
        self.ctx = HostContext(self.market, self.clock, backtest, self.broker.acc_id)

        with _heap_set_aside():
            started = time.perf_counter()
            with module_folder(self.run_dir, backtest, [prefix + CONFIG_NAME]) as work, \
                    _in_folder(work.path), self._console() as console:
                self.work_dir = work.path
                self.recorded_settings["module_files"] = work.where
                bar = self._drive_backtest if backtest else self._drive_paper
                progress = _Progress(self.stop - self.first, self.options.progress, self.clock)
                try:
                    bar(progress)
                finally:
                    progress.close()
            elapsed = time.perf_counter() - started

            outcome = _report.Outcome(
                mode=self.mode, run_dir=self.run_dir, data=self.data, market=self.market, clock=self.clock,
                first=self.first, stop=self.stop, broker=self.broker, orders=self.desk.orders,
                trace=self.trace, names=self.names, final_g=self.g,
                cash_events=self.broker.cash_events, settings=self.recorded_settings, elapsed=elapsed,
                refusals=console.counts)
            summary, equity = _report.write_outputs(outcome, write_report)
        report_path = os.path.join(self.run_dir, "report.html") if write_report else None
        return RunResult(self.mode, self.run_dir, summary, list(self.broker.trades), equity,
                         list(self.desk.orders), report_path)

    # -- back-test: one handlebar call per bar, fills inside passorder
    def _drive_backtest(self, progress):
        handlebar = self.strategy.handlebar
        ctx, market, trace = self.ctx, self.market, self.trace
        ttd = self.clock.timetag_to_datetime
        account = self.broker.account
        passorder = self.desk.passorder
        detail = self.broker.get_trade_detail_data
        day_starts = self._day_starts()
        self.g = g = seed_shared_dict()
        trades, journaled = self.broker.trades, 0
        first = self.first
        for i in range(first, self.stop):
            if i in day_starts:
                self.broker.start_day(day_starts[i], i, self.clock.texts[i])
            market.index = i
            ctx.barpos = i
            try:  # as _call does, without its frame: this is every bar
                handlebar(ctx, g, ttd, account, passorder, detail)
            except Exception as exc:
                raise self._failure(handlebar, i, exc) from exc
            if len(trades) > journaled:
                for trade in trades[journaled:]:
                    self._journal(i, trade)
                journaled = len(trades)
            trace.record(i, g)
            if i == first:
                self._check_plan_accepted(g)
            if (i - first) % PROGRESS_EVERY == 0:
                progress.update(i - first + 1, i)

    # -- paper: several handlebar calls per bar, fills through order reports
    def _drive_paper(self, progress):
        handlebar = self.strategy.handlebar
        ctx, market, desk, trace = self.ctx, self.market, self.desk, self.trace
        ttd = self.clock.timetag_to_datetime
        account = self.broker.account
        detail = self.broker.get_trade_detail_data
        days = self.data.timeline.astype("datetime64[D]")
        day_starts = self._day_starts()
        self.g = g = seed_shared_dict()
        checked = False
        for i in range(self.first, self.stop):
            if i > self.first and days[i] != days[i - 1]:
                desk.cancel_open()
                self._deliver(i - 1)
                # A finished plan leaves empty files behind; restarting on them would only fail.
                if self.restart_daily and not g.get("plan_completed"):
                    self.g = g = seed_shared_dict()
            if i in day_starts:
                self.broker.start_day(day_starts[i], i, self.clock.texts[i])
            market.index = i
            ctx.barpos = i
            desk.fill_due(i)
            self._deliver(i)
            for tick in range(self.ticks_per_bar):
                market.partial = self._forming_bars(i, tick)
                self._call(handlebar, i, ctx, g, ttd, account, desk.passorder, detail)
                self._deliver(i)
            market.partial = None
            trace.record(i, g)
            if not checked and g.get("first_run") is False:
                self._check_plan_accepted(g)  # once, after the first opening work
                checked = True
            if (i - self.first) % PROGRESS_EVERY == 0:
                progress.update(i - self.first + 1, i)

    def _deliver(self, i):
        for report, trade in self.desk.take_reports():
            self._call(self.strategy.order_callback, i, self.ctx, report, self.g)
            if trade is not None:
                self._call(self.strategy.on_trade_response, i, self.ctx, TradeReport(trade))
                self._journal(i, trade)

    def _journal(self, i, trade):
        """Every fill goes into the module's trade journal, as the terminal's strategy script does it."""
        write = getattr(self.strategy, "write_trade_rec", None)
        if write is not None:
            amount = trade.quantity if trade.side == BUY else -trade.quantity
            self._call(write, i, trade.code, trade.name, trade.time, float(trade.price), amount)

    def _forming_bars(self, i, tick):
        """High, low and close of each code's bar as it stands at the given tick."""
        if self.ticks_per_bar == 1:
            return None
        share = tick / (self.ticks_per_bar - 1)
        partial = {}
        for code in self.data.series:
            bar = self.market.bar_at(code, i)
            if bar is None:
                continue
            o, h, lo, c = bar
            path = (o, lo, h, c) if c >= o else (o, h, lo, c)
            seen = path[: 1 + int(round(share * 3))]
            partial[code] = (max(seen), min(seen), seen[-1])
        return partial

    def _day_starts(self):
        """{timeline position of a day's first driven bar: its date "YYYYMMDD"}."""
        days = self.data.timeline[self.first:self.stop].astype("datetime64[D]")
        if not len(days):
            return {}
        firsts = np.r_[0, np.flatnonzero(days[1:] != days[:-1]) + 1]
        dates = np.datetime_as_string(days[firsts], unit="D")
        return {self.first + k: date.replace("-", "") for k, date in zip(firsts.tolist(), dates.tolist())}

    def _call(self, function, i, *args):
        try:
            function(*args)
        except Exception as exc:
            raise self._failure(function, i, exc) from exc

    def _failure(self, function, i, exc):
        """The error of a strategy call that raised at bar i."""
        if self.g.get("param_is_ok") is False:
            # With a rejected plan the module's bar work fails on the keys the plan never filled.
            self._check_plan_accepted(self.g)
        return RunError("the strategy failed at bar %s in %s: %s: %s"
                        % (self.clock.texts[i], getattr(function, "__name__", function), type(exc).__name__, exc))

    def _console(self):
        return _captured_console(self.run_dir, self.options.echo, self.options.console_log)

    def _refuse_plan_without_codes(self):
        """The host found no plan record: the module reads the plan once so that the error quotes it."""
        read = getattr(self.strategy, "read_param_file", None)
        self.g = g = seed_shared_dict()
        if read is not None:
            with _in_folder(self.run_dir), self._console():
                self.strategy.g = g  # the module works on the dictionary its attribute names
                read(types.SimpleNamespace(do_back_test=self.mode == "backtest"))
        self._check_plan_accepted(g)
        raise RunError("the plan names no codes" + self._module_said())

    def _check_plan_accepted(self, g):
        if g.get("param_is_ok", True) is False:
            raise RunError("the module did not accept the plan" + self._module_said())
        if g.get("security") == []:
            raise RunError("the module read no codes from the plan" + self._module_said())

    def _module_said(self):
        sys.stdout.flush()
        return ("; its console said:\n%s\nand its log:\n%s"
                % (_indented(read_console_log(self.run_dir), last=False),
                   _indented(_read_text(os.path.join(self.work_dir, self._prefix() + LOG_NAME), None))))

    def _prefix(self):
        return "test_" if self.mode == "backtest" else ""


def read_console_log(run_dir):
    """The module's console lines a run kept, compressed or plain; "" when it kept none."""
    gz = os.path.join(run_dir, CONSOLE_LOG_GZ)
    if os.path.exists(gz):
        with open(gz, "rb") as handle:
            packed = handle.read()
        # A log still being written has no end marker yet: take what was flushed.
        return zlib.decompressobj(wbits=31).decompress(packed).decode("utf-8", "replace")
    return _read_text(os.path.join(run_dir, CONSOLE_LOG), "utf-8")


def _read_text(path, encoding):
    try:
        with open(path, encoding=encoding, errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


def _indented(text, lines=8, last=True):
    """The last (or first) lines of a text, indented: the module's words quoted in an error."""
    shown = text.splitlines()
    shown = shown[-lines:] if last else shown[:lines]
    return "\n".join("  " + line for line in shown) if shown else "  (nothing)"

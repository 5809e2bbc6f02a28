"""One-minute bar data: CSV loading, a deterministic generator, daily closes and
dividend/split events.

Bars are labelled by the end of their minute (09:31 is the first bar of the
morning, 13:01 of the afternoon), as the real data in the shared folder is.
Prices in a file are the prices as traded; events describe the ex-rights gaps in
them and give the front-adjusted views that the host hands to the module.
"""

import datetime as _dt
import os
import zipfile
import zlib
from typing import Dict, Iterable, List, Optional, Sequence, Union

import numpy as np
import pandas as pd

PathLike = Union[str, "os.PathLike[str]"]

BARS_PER_DAY = 240
TICK = 0.001


class BarDataError(ValueError):
    """A bar or event file that cannot be used; the message names the file and line."""


class BarSeries:
    """The one-minute bars of one code, with the daily closes derived from them."""

    def __init__(self, code, times, open_, high, low, close, volume):
        self.code = code
        self.times = np.asarray(times, dtype="datetime64[s]")
        self.open = np.asarray(open_, dtype=float)
        self.high = np.asarray(high, dtype=float)
        self.low = np.asarray(low, dtype=float)
        self.close = np.asarray(close, dtype=float)
        self.volume = np.asarray(volume, dtype=float)
        day_of_bar = self.times.astype("datetime64[D]")
        day_values, self.bar_day = np.unique(day_of_bar, return_inverse=True)
        self.bar_day = self.bar_day.astype(np.int32)  # a day number per bar: four bytes are plenty
        self.day_dates = [str(d).replace("-", "") for d in day_values]
        last_bar_of_day = np.r_[np.flatnonzero(np.diff(self.bar_day)), len(self.times) - 1]
        self.day_close = self.close[last_bar_of_day] if len(self.times) else np.empty(0)
        # Front-adjustment factor of every day against the end of the data
        # (1.0 when no event follows the day); set by BarData.apply_events.
        self.day_factor = np.ones(len(self.day_dates))

    def __len__(self):
        return len(self.times)

    def __repr__(self):
        if not len(self):
            return "BarSeries(%s, empty)" % self.code
        return "BarSeries(%s, %d bars, %s to %s)" % (self.code, len(self), self.times[0], self.times[-1])


EVENT_KINDS = ("dividend", "split")


class DividendEvent:
    """An ex-rights date: prices from `date` on are the earlier ones divided by `ratio`.

    A dividend is paid as cash (the holding's value lost in the gap), a split as
    shares (ratio 2: one new share for each share held).
    """

    def __init__(self, date, code, ratio, kind="dividend"):
        if kind not in EVENT_KINDS:
            raise ValueError("an ex-rights event is a dividend or a split, not %r" % (kind,))
        self.date = date  # "YYYYMMDD"
        self.code = code
        self.ratio = float(ratio)
        self.kind = kind

    def __repr__(self):
        return "DividendEvent(%s, %s, %r, %s)" % (self.date, self.code, self.ratio, self.kind)


class BarData:
    """Bars of several codes on one timeline (the union of their bar times)."""

    def __init__(self, series, events=()):
        self.series = dict(series)
        self.events = list(events)
        self.apply_events(self.events)
        self.timeline = self._union_times()

    @property
    def codes(self):
        return list(self.series)

    def _union_times(self):
        """Every bar time of any code, sorted; codes that share their times cost no copy."""
        timeline = np.empty(0, dtype="datetime64[s]")
        for s in self.series.values():
            if not len(s) or np.array_equal(s.times, timeline):
                continue
            if len(timeline):
                timeline = np.union1d(timeline, s.times)
            else:
                increasing = len(s) < 2 or bool((s.times[1:] > s.times[:-1]).all())
                timeline = s.times if increasing else np.unique(s.times)
        return timeline

    def apply_events(self, events):
        by_code = {}
        for ev in events:
            by_code.setdefault(ev.code, []).append(ev)
        for code, s in self.series.items():
            factor = np.ones(len(s.day_dates))
            dates = np.array(s.day_dates)
            for ev in by_code.get(code, []):
                factor[dates < ev.date] /= ev.ratio
            s.day_factor = factor

    def window(self, start=None, end=None):
        """Index range [first, stop) of the timeline between two dates (inclusive)."""
        first, stop = 0, len(self.timeline)
        days = self.timeline.astype("datetime64[D]")
        if start is not None:
            first = int(np.searchsorted(days, np.datetime64(_parse_day(start), "D"), side="left"))
        if end is not None:
            stop = int(np.searchsorted(days, np.datetime64(_parse_day(end), "D"), side="right"))
        return first, max(first, stop)

    def positions(self, code):
        """For every timeline bar, the index of the code's latest bar at or before it (-1: none yet)."""
        s = self.series[code]
        return np.searchsorted(s.times, self.timeline, side="right") - 1


def _parse_day(text):
    text = str(text).strip()
    for fmt in ("%Y-%m-%d", "%Y%m%d", "%Y/%m/%d"):
        try:
            return _dt.datetime.strptime(text, fmt).date()
        except ValueError:
            pass
    raise ValueError("not a date (YYYY-MM-DD): %r" % text)


# ---------------------------------------------------------------- CSV loading

_TIME_NAMES = ("datetime", "dt", "time", "date_time", "timestamp", "trade_time", "bar_time", "date")
_FIELD_NAMES = {
    "open": ("open", "o", "open_price"),
    "high": ("high", "h", "high_price"),
    "low": ("low", "l", "low_price"),
    "close": ("close", "c", "close_price", "last"),
    "volume": ("volume", "vol", "v", "qty"),
}
_CODE_NAMES = ("code", "symbol", "ts_code", "stock_code", "instrument", "ticker", "sec_code")
_TIME_FORMATS = ("ISO8601", "%Y%m%d%H%M%S", "%Y%m%d%H%M", "%Y%m%d %H:%M:%S", "%Y%m%d %H:%M",
                 "%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M")


def _find_column(columns, names):
    lowered = {c.strip().lower(): c for c in columns}
    for name in names:
        if name in lowered:
            return lowered[name]
    return None


def _read_table(path):
    if not os.path.exists(path):
        raise BarDataError("%s: no such file" % path)
    try:
        return pd.read_csv(path, dtype=str, keep_default_na=False, skip_blank_lines=False,
                           compression="infer")
    except (pd.errors.ParserError, UnicodeDecodeError, ValueError, OSError, EOFError,
            zipfile.BadZipFile) as exc:
        raise BarDataError("%s: cannot be read as CSV: %s" % (path, exc)) from None


def _line(row_pos):
    return int(row_pos) + 2  # the header is line 1


def _parse_times(path, column, values):
    best = None
    for fmt in _TIME_FORMATS:
        parsed = pd.to_datetime(values, format=fmt, errors="coerce")
        if not parsed.isna().any():
            return parsed.to_numpy(dtype="datetime64[s]")
        if best is None or parsed.isna().sum() < best.isna().sum():
            best = parsed
    bad = int(np.flatnonzero(best.isna().to_numpy())[0])
    raise BarDataError("%s, line %d: cannot read the time %r in column %r"
                       % (path, _line(bad), values.iloc[bad], column))


def _parse_numbers(path, column, values):
    numbers = pd.to_numeric(values.str.strip(), errors="coerce")
    bad = np.flatnonzero(numbers.isna().to_numpy())
    if len(bad):
        raise BarDataError("%s, line %d: cannot read the number %r in column %r"
                           % (path, _line(bad[0]), values.iloc[bad[0]], column))
    return numbers.to_numpy(dtype=float)


def _check_order(path, code, times, rows):
    step = np.diff(times.astype(np.int64))
    bad = np.flatnonzero(step <= 0)
    if len(bad):
        k = bad[0] + 1
        what = "duplicated" if step[bad[0]] == 0 else "out of order (before the line above)"
        raise BarDataError("%s, line %d: bar time %s of %s is %s"
                           % (path, _line(rows[k]), str(times[k]).replace("T", " "), code, what))


def _check_prices(path, code, rows, open_, high, low, close):
    bad = np.flatnonzero((open_ <= 0) | (high <= 0) | (low <= 0) | (close <= 0))
    if len(bad):
        raise BarDataError("%s, line %d: a price of %s is not positive" % (path, _line(rows[bad[0]]), code))
    bad = np.flatnonzero(high < low)
    if len(bad):
        raise BarDataError("%s, line %d: high below low for %s" % (path, _line(rows[bad[0]]), code))
    for name, values in (("open", open_), ("close", close)):
        bad = np.flatnonzero((values > high) | (values < low))
        if len(bad):
            raise BarDataError("%s, line %d: the %s of %s lies outside its low and high"
                               % (path, _line(rows[bad[0]]), name, code))


def _check_minute_bars(path, code, times):
    """One-minute bars, nothing coarser or finer: bars of one day a whole number of minutes apart,
    the closest one minute apart (a short file with gaps may show no neighbours at all)."""
    if len(times) < 2:
        return
    same_day = np.diff(times.astype("datetime64[D]").astype(np.int64)) == 0
    gaps = np.diff(times.astype(np.int64))[same_day]
    if not len(gaps):
        raise BarDataError("%s: the bars of %s are one a day, not one-minute bars; give one-minute bars"
                           % (path, code))
    odd = gaps[(gaps < 60) | (gaps % 60 != 0)]
    if len(odd):
        raise BarDataError("%s: bars of %s lie %s apart, not whole minutes; give one-minute bars"
                           % (path, code, _duration(int(odd[0]))))
    if len(gaps) >= _ENOUGH_NEIGHBOURS and gaps.min() > 60:
        raise BarDataError("%s: the bars of %s are %s apart, not one-minute bars; give one-minute bars"
                           % (path, code, _duration(int(gaps.min()))))


_ENOUGH_NEIGHBOURS = 5  # bars of one day: with as many, one-minute bars show two a minute apart


def _duration(seconds):
    if seconds % 3600 == 0:
        return "%d hours" % (seconds // 3600) if seconds != 3600 else "an hour"
    if seconds % 60 == 0:
        return "%d minutes" % (seconds // 60)
    return "%d seconds" % seconds


def load_csv(path: PathLike, code: Optional[str] = None, price_scale: float = 1.0) -> Dict[str, BarSeries]:
    """Load one-minute bars from a CSV file (plain, .gz, .bz2, .xz or a .zip holding one CSV).

    Columns are found by their header names in any order. With `code` given, every
    row belongs to that code; otherwise the file needs a code column. A
    `price_scale` other than 1 multiplies the prices and rounds them to the tick,
    which turns index points into an ETF-like price (0.001).
    Returns {code: BarSeries}.
    """
    path = os.fspath(path)
    table = _read_table(path)
    table = table[~(table == "").all(axis=1)] if len(table.columns) else table
    time_col = _find_column(table.columns, _TIME_NAMES)
    columns = {field: _find_column(table.columns, names) for field, names in _FIELD_NAMES.items()}
    missing = [f for f, c in columns.items() if c is None and f != "volume"]
    if time_col is None:
        missing.insert(0, "datetime")
    if missing:
        raise BarDataError("%s, line 1: missing column%s %s (found: %s)"
                           % (path, "s" if len(missing) > 1 else "", ", ".join(missing),
                              ", ".join(map(str, table.columns))))
    code_col = _find_column(table.columns, _CODE_NAMES)
    if code is None and code_col is None:
        raise BarDataError("%s, line 1: no code column; name the code as CODE=%s" % (path, path))
    rows = np.arange(len(table)) if not len(table) else table.index.to_numpy()
    times = _parse_times(path, time_col, table[time_col].str.strip())
    values = {}
    for field, col in columns.items():
        if col is None:
            values[field] = np.zeros(len(table))
        else:
            values[field] = _parse_numbers(path, col, table[col])
    if price_scale != 1.0:
        for field in ("open", "high", "low", "close"):
            values[field] = np.round(values[field] * price_scale, 3)
    codes = (np.full(len(table), code, dtype=object) if code is not None
             else table[code_col].str.strip().to_numpy(dtype=object))
    result = {}
    for each in dict.fromkeys(codes):
        mask = codes == each
        t = times[mask]
        r = rows[mask]
        _check_order(path, each, t, r)
        o, h, lo, c = (values[f][mask] for f in ("open", "high", "low", "close"))
        _check_prices(path, each, r, o, h, lo, c)
        _check_minute_bars(path, each, t)
        result[each] = BarSeries(each, t, o, h, lo, c, values["volume"][mask])
    return result


def parse_bar_source(source):
    """'CODE=PATH' or 'PATH' -> (code or None, path)."""
    head, sep, tail = source.partition("=")
    if sep and head and not os.path.exists(source) and "/" not in head and "\\" not in head:
        return head.strip(), tail
    return None, source


def load_bars(sources: Sequence[str], price_scale: float = 1.0, events: Iterable[DividendEvent] = ()) -> BarData:
    """Load bar files given as 'CODE=PATH' or 'PATH' (a file with a code column)."""
    series = {}
    for source in sources:
        code, path = parse_bar_source(source)
        for each, s in load_csv(path, code=code, price_scale=price_scale).items():
            if each in series:
                raise BarDataError("%s: bars of %s are given twice" % (path, each))
            series[each] = s
    return BarData(series, events)


def load_events(path: PathLike) -> List[DividendEvent]:
    """Dividend/split events from a CSV with columns date, code, ratio and optionally kind
    (dividend, the default, or split)."""
    path = os.fspath(path)
    table = _read_table(path)
    cols = {name: _find_column(table.columns, names) for name, names in
            (("date", ("date", "ex_date", "exdate", "dt")), ("code", _CODE_NAMES),
             ("ratio", ("ratio", "factor", "adj_ratio")))}
    missing = [n for n, c in cols.items() if c is None]
    if missing:
        raise BarDataError("%s, line 1: missing column%s %s"
                           % (path, "s" if len(missing) > 1 else "", ", ".join(missing)))
    events = []
    for pos, row in zip(table.index, table.itertuples(index=False)):
        record = dict(zip(table.columns, row))
        if not any(str(v).strip() for v in record.values()):
            continue
        try:
            day = _parse_day(record[cols["date"]]).strftime("%Y%m%d")
        except ValueError:
            raise BarDataError("%s, line %d: cannot read the date %r"
                               % (path, _line(pos), record[cols["date"]])) from None
        try:
            ratio = float(record[cols["ratio"]])
        except ValueError:
            ratio = float("nan")
        if not ratio > 0:
            raise BarDataError("%s, line %d: the ratio %r is not a positive number"
                               % (path, _line(pos), record[cols["ratio"]]))
        kind_col = _find_column(table.columns, ("kind", "type", "event"))
        kind = (record[kind_col].strip().lower() if kind_col is not None else "") or "dividend"
        if kind not in EVENT_KINDS:
            raise BarDataError("%s, line %d: the kind %r is neither dividend nor split"
                               % (path, _line(pos), record[kind_col]))
        events.append(DividendEvent(day, record[cols["code"]].strip(), ratio, kind))
    return events


# ---------------------------------------------------------------- generator

def trading_days(start, count):
    """`count` weekdays from `start` on."""
    day = _parse_day(start)
    days = []
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day)
        day += _dt.timedelta(days=1)
    return days


def weekdays_before(start, count):
    """The `count` weekdays before `start`, oldest first."""
    day = _parse_day(start)
    days = []
    while len(days) < count:
        day -= _dt.timedelta(days=1)
        if day.weekday() < 5:
            days.append(day)
    return days[::-1]


def session_minutes():
    """Minute offsets from midnight of the 240 bar labels of a day."""
    morning = np.arange(9 * 60 + 31, 11 * 60 + 31)
    afternoon = np.arange(13 * 60 + 1, 15 * 60 + 1)
    return np.r_[morning, afternoon]


def _intraday_profile():
    """Volatility weight of each minute: busy open, quieter midday, busier close."""
    m = np.arange(BARS_PER_DAY, dtype=float)
    weight = 1.0 + 1.6 * np.exp(-m / 12.0) + 0.7 * np.exp(-(BARS_PER_DAY - 1 - m) / 18.0)
    return weight / np.sqrt(np.mean(weight ** 2))


def generate_bars(start_prices: Dict[str, float], days: int = 60, seed: int = 1, start: str = "2024-01-02",
                  annual_vol: float = 0.25, annual_drift: float = 0.05, correlation: float = 0.6,
                  events: Iterable[DividendEvent] = (), warmup_days: int = 0) -> BarData:
    """Deterministic realistic one-minute bars for each code of `start_prices` ({code: price}).

    A common market factor and an idiosyncratic part per code, fat-tailed minute
    returns, a daily volatility regime, overnight gaps, an intraday U-shaped
    volatility and volume profile, prices on a 0.001 tick. `warmup_days` of
    history come before `start` (for daily means), and the price opens at the
    start price on `start`. Events put their ex-rights gaps into the prices.
    """
    rng = np.random.default_rng(seed)
    calendar = weekdays_before(start, warmup_days) + trading_days(start, days)
    anchor = warmup_days * BARS_PER_DAY
    days = len(calendar)
    minutes = session_minutes()
    n = days * BARS_PER_DAY
    day_base = np.array(calendar, dtype="datetime64[D]").astype("datetime64[s]")
    times = (day_base[:, None] + (minutes * 60).astype("timedelta64[s]")[None, :]).ravel()
    market = _standard_t(rng, n)
    market_gap = rng.standard_normal(days)
    series = {}
    for code, price in start_prices.items():
        own = np.random.default_rng([seed, zlib.crc32(code.encode("utf-8"))])
        shocks = correlation * market + np.sqrt(1 - correlation ** 2) * _standard_t(own, n)
        gaps = correlation * market_gap + np.sqrt(1 - correlation ** 2) * own.standard_normal(days)
        series[code] = _price_path(code, own, times, shocks, gaps, price, days,
                                   annual_vol, annual_drift, anchor)
    data = BarData(series)
    if events:
        _put_gaps(data, events)
        data = BarData(data.series, events)
    return data


def _standard_t(rng, n, df=5):
    """Student-t draws scaled to unit variance (fat tails of minute returns)."""
    return rng.standard_t(df, n) / np.sqrt(df / (df - 2.0))


def _price_path(code, rng, times, shocks, gaps, start_price, days, annual_vol, annual_drift, anchor=0):
    daily_vol = annual_vol / np.sqrt(252.0)
    regime = np.empty(days)
    level = 0.0
    for d in range(days):  # AR(1) on log volatility: calm and busy spells
        level = 0.8 * level + 0.25 * rng.standard_normal()
        regime[d] = np.exp(level - 0.5 * 0.25 ** 2 / (1 - 0.64))
    minute_vol = (daily_vol * 1.05 / np.sqrt(BARS_PER_DAY)) * np.outer(regime, _intraday_profile())
    drift = annual_drift / 252.0 / BARS_PER_DAY - 0.5 * minute_vol ** 2
    bar_ret = (drift + minute_vol * shocks.reshape(days, BARS_PER_DAY)).ravel()
    gap_ret = np.zeros(days * BARS_PER_DAY)
    gap_ret[np.arange(days) * BARS_PER_DAY] = 0.4 * daily_vol * regime * gaps
    gap_ret[0] = 0.0
    # Each bar opens at the previous close, the first bar of a day after the overnight gap.
    close_exact = start_price * np.exp(np.cumsum(bar_ret + gap_ret))
    open_exact = close_exact * np.exp(-bar_ret)
    scale = start_price / open_exact[anchor]
    close_exact, open_exact = close_exact * scale, open_exact * scale
    minute_vol = minute_vol.ravel()
    wick = minute_vol * np.abs(rng.standard_normal((2, len(close_exact)))) * 0.6
    high_exact = np.maximum(open_exact, close_exact) * np.exp(wick[0])
    low_exact = np.minimum(open_exact, close_exact) * np.exp(-wick[1])
    o, c = _tick(open_exact), _tick(close_exact)
    h = np.maximum(_tick(high_exact), np.maximum(o, c))
    lo = np.minimum(_tick(low_exact), np.minimum(o, c))
    lo = np.maximum(lo, TICK)
    profile = np.tile(_intraday_profile() ** 2, days)
    volume = np.round(rng.lognormal(np.log(2.0e6), 0.5, len(c)) * profile, -2)
    return BarSeries(code, times, o, h, lo, c, volume)


def _tick(prices):
    return np.maximum(np.round(prices / TICK) * TICK, TICK).round(3)


def _put_gaps(data, events):
    """Divide the generated prices from each ex-rights date on by the event's ratio."""
    for ev in events:
        s = data.series.get(ev.code)
        if s is None:
            continue
        after = s.times.astype("datetime64[D]") >= np.datetime64(_dt.datetime.strptime(ev.date, "%Y%m%d").date())
        for field in ("open", "high", "low", "close"):
            values = getattr(s, field)
            values[after] = _tick(values[after] / ev.ratio)
        s.day_close = s.close[np.r_[np.flatnonzero(np.diff(s.bar_day)), len(s) - 1]]

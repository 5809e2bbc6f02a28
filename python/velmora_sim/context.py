"""The host context handed to the module as `ContextInfo`, with its market-data answers.

Two kinds of answers are offered. "light" (the default) answers the current
one-minute bar with a dict of field to float and daily closes with a dict whose
"close" entry is a tuple, oldest first; "pandas" answers exactly as a terminal
does: a Series indexed by field, a DataFrame of daily closes with a "YYYYMMDD"
index. The module reads both the same way (index by field, float(), iterate,
first element by position).
"""

import datetime as _dt

import numpy as np
import pandas as pd

MARKET_DATA_MODES = ("light", "pandas")
DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S"
_EPOCH = _dt.datetime(1970, 1, 1)
_HIGH_LOW_CLOSE = ["high", "low", "close"]


class BarClock:
    """Bar times of the timeline as the terminal's time tags (milliseconds) and texts."""

    def __init__(self, timeline):
        self.tags = timeline.astype("datetime64[ms]").astype(np.int64).tolist()
        texts = np.datetime_as_string(timeline, unit="s")
        self.texts = [t.replace("T", " ") for t in texts.tolist()]
        self._text_of_tag = dict(zip(self.tags, self.texts))

    def timetag_to_datetime(self, tag, fmt):
        """The host's `timetag_to_datetime`: a bar's tag in the given strftime format."""
        if fmt == DATETIME_FORMAT:
            text = self._text_of_tag.get(tag)
            if text is not None:
                return text
        return (_EPOCH + _dt.timedelta(milliseconds=int(tag))).strftime(fmt)


class MarketView:
    """What the host knows of the market at the bar being handled.

    `adjust` is "end" for a back-test (every price front-adjusted to the end of
    the data, as a terminal back-test shows them) or "asof" for paper trading
    (the current bar as traded, history front-adjusted to the current day).
    """

    def __init__(self, data, mode="light", adjust="end"):
        if mode not in MARKET_DATA_MODES:
            raise ValueError("market data mode must be one of %s" % ", ".join(MARKET_DATA_MODES))
        self.data = data
        self.mode = mode
        self.adjust = adjust
        self.index = 0  # timeline position of the bar being handled
        self._partial = None
        self.light_now = mode == "light"  # light answers, and no forming bar to show instead
        self._indexes = {}
        self._codes = {}
        for code, s in data.series.items():
            factor = s.day_factor[s.bar_day] if adjust == "end" and (s.day_factor != 1.0).any() else None
            self._codes[code] = _CodeBars(s, data.positions(code), np.searchsorted(data.timeline, s.times),
                                          factor, adjust)

    @property
    def partial(self):
        """Paper trading: {code: (high, low, close)} of the forming bar, or None."""
        return self._partial

    @partial.setter
    def partial(self, forming):
        self._partial = forming
        self.light_now = self.mode == "light" and forming is None

    def has(self, code):
        return code in self._codes

    def bar_index(self, code, i=None):
        """Index of the code's latest bar at timeline position i (default: now); -1 when none."""
        bars = self._codes.get(code)
        return -1 if bars is None else int(bars.pos[self.index if i is None else i])

    def close_now(self, code):
        bars = self._codes[code]
        if self.partial is not None and code in self.partial:
            return self.partial[code][2]
        k = bars.window(self.index)
        return None if bars.w_pos[k] < 0 else bars.w_columns["close"][k]

    def open_at(self, code, i):
        """The first traded price of the code's bar at timeline position i, if it trades then."""
        bars = self._codes[code]
        k = bars.window(i)
        return bars.w_columns["open"][k] if bars.w_trades[k] else None

    def bar_at(self, code, i):
        """(open, high, low, close) of the code's bar at timeline position i, if it trades then."""
        bars = self._codes[code]
        k = bars.window(i)
        if not bars.w_trades[k]:
            return None
        columns = bars.w_columns
        return columns["open"][k], columns["high"][k], columns["low"][k], columns["close"][k]

    def minute(self, fields, code):
        bars = self._codes.get(code)
        if bars is None:
            return None
        k = self.index - bars.w_first
        if not 0 <= k < bars.w_size:
            k = bars.window(self.index)
        if bars.w_pos[k] < 0:
            return None
        if fields == _HIGH_LOW_CLOSE and self.light_now:
            # What a grid step asks of every code on every bar, as a dict literal: no per-field work.
            return {"high": bars.w_high[k], "low": bars.w_low[k], "close": bars.w_close[k]}
        columns = bars.w_columns
        try:
            if self.partial is not None and code in self.partial:
                high, low, close = self.partial[code]
                values = {"high": high, "low": low, "close": close, "open": columns["open"][k]}
                row = {f: values[f] if f in values else columns[f][k] for f in fields}
            else:
                row = {f: columns[f][k] for f in fields}
        except KeyError as exc:
            raise KeyError("no one-minute field %r (known: open, high, low, close, volume)" % exc.args[0]) from None
        if self.mode == "pandas":
            return pd.Series(np.array([row[f] for f in fields], dtype=float), index=self._field_index(fields),
                             copy=False)
        return row

    def _field_index(self, fields):
        key = tuple(fields)
        index = self._indexes.get(key)
        if index is None:
            index = self._indexes[key] = pd.Index(list(fields))
        return index

    def daily_closes(self, code, count):
        """The last `count` daily closes up to now, oldest first, today's close so far last."""
        bars = self._codes.get(code)
        if bars is None:
            return None
        j = bars.pos[self.index]
        if j < 0:
            return None
        today = bars.series.bar_day[j]
        first = max(0, today - count + 1) if count > 0 else today
        closes = bars.adjusted_day_closes(first, today)
        closes[-1] = self.close_now(code)
        if self.mode == "pandas":
            return pd.DataFrame({"close": closes}, index=bars.series.day_dates[first:today + 1])
        return {"close": tuple(closes)}

    def daily_table(self, code, start_time="", end_time="", count=-1):
        """A terminal's daily table of front-adjusted closes (always pandas), or None."""
        bars = self._codes.get(code)
        if bars is None:
            return None
        j = bars.pos[self.index]
        if j < 0:
            return None
        today = bars.series.bar_day[j]
        dates = bars.series.day_dates[: today + 1]
        closes = bars.adjusted_day_closes(0, today)
        closes[-1] = self.close_now(code)
        table = pd.DataFrame({"close": closes}, index=dates)
        if start_time:
            table = table[table.index >= str(start_time)[:8]]
        if end_time:
            table = table[table.index <= str(end_time)[:8]]
        if count is not None and count > 0:
            table = table.iloc[-count:]
        return table


class _CodeBars:
    """One code's bars as compact arrays over the timeline, handed out as Python values a window at a time.

    The arrays stay float64 (the file's exact values; the front adjustment is
    applied only when there is one). The host hands the module plain floats, so
    the bars of WINDOW timeline positions around the one asked for are turned
    into lists at a time: a lookup is then one list index, and only a window of
    Python objects per code is ever alive.
    """

    WINDOW = 1024
    FIELDS = ("open", "high", "low", "close", "volume")

    def __init__(self, series, pos, time_pos, factor, adjust):
        self.series = series
        self.adjust = adjust
        small = np.int32 if len(series) < 2 ** 31 else np.int64
        self.pos = pos.astype(small)  # per timeline position: the latest bar at or before it, -1: none
        self.trades = np.zeros(len(pos), dtype=bool)  # per timeline position: the code has a bar there
        self.trades[time_pos] = True
        prices = {f: getattr(series, f) for f in self.FIELDS}
        if factor is not None:
            for f in ("open", "high", "low", "close"):
                prices[f] = prices[f] * factor
        self.open, self.high, self.low = prices["open"], prices["high"], prices["low"]
        self.close, self.volume = prices["close"], prices["volume"]
        self.arrays = prices
        self.w_first, self.w_size = 0, 0
        self.w_pos, self.w_trades, self.w_columns = [], [], {}
        self.w_high, self.w_low, self.w_close = [], [], []

    def window(self, i):
        """Offset of timeline position i in the window of lists, loading the window that holds it."""
        k = i - self.w_first
        if 0 <= k < self.w_size:
            return k
        first, stop = i, min(i + self.WINDOW, len(self.pos))
        pos = self.pos[first:stop]
        self.w_first, self.w_size = first, stop - first
        self.w_pos = pos.tolist()
        self.w_trades = self.trades[first:stop].tolist()
        if len(self.close):
            at = np.maximum(pos, 0)
            self.w_columns = {f: a[at].tolist() for f, a in self.arrays.items()}
        else:
            self.w_columns = {f: [None] * len(pos) for f in self.arrays}
        self.w_high, self.w_low, self.w_close = (self.w_columns[f] for f in ("high", "low", "close"))
        return 0

    def adjusted_day_closes(self, first, today):
        s = self.series
        closes = s.day_close[first:today + 1] * s.day_factor[first:today + 1]
        if self.adjust == "asof":
            closes = closes / s.day_factor[today]
        return closes.tolist()


class HostContext:
    """`ContextInfo`: bar position and tags, market data, chart, universe, account id."""

    def __init__(self, market, clock, do_back_test, acc_id="SIM001"):
        self.barpos = 0
        self.do_back_test = do_back_test
        self.accID = acc_id
        self.period = "1m"
        self.universe = []
        self.live_newest = not do_back_test
        self._market = market
        self._clock = clock
        self._last_bar = len(clock.tags) - 1

    def get_bar_timetag(self, index):
        return self._clock.tags[index]

    def is_last_bar(self):
        return self.live_newest or self.barpos == self._last_bar

    def set_universe(self, codes):
        self.universe = list(codes)

    def get_universe(self):
        return list(self.universe)

    def get_market_data(self, fields, stock_code=None, skip_paused=True, period="1d",
                        dividend_type="none", count=-1, **_ignored):
        code = stock_code[0] if stock_code else (self.universe[0] if self.universe else None)
        if period == "1m":
            return self._market.minute(fields, code)
        if period == "1d":
            return self._market.daily_closes(code, count)
        raise ValueError("period %r is not simulated (1m and 1d are)" % (period,))

    def get_market_data_ex(self, fields=(), stock_code=(), period="1d", start_time="", end_time="",
                           count=-1, dividend_type="none", fill_data=True, subscribe=True, **_ignored):
        if period != "1d":
            raise ValueError("period %r is not simulated by get_market_data_ex (1d is)" % (period,))
        result = {}
        for code in stock_code:
            table = self._market.daily_table(code, start_time, end_time, count)
            if table is not None:
                result[code] = table[[f for f in fields if f in table.columns]] if fields else table
        return result or None

    def paint(self, name, value, index=-1, drawstyle=0, *_more):
        """The terminal's chart line; the host draws its charts from the trades and plan trace instead."""

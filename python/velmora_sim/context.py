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
        self.partial = None  # paper trading: {code: (high, low, close)} of the forming bar
        self.last_code = None
        self._indexes = {}
        self._codes = {}
        for code, s in data.series.items():
            factor = s.day_factor[s.bar_day] if adjust == "end" else np.ones(len(s))
            bars = _CodeBars(s, data.positions(code), factor, adjust)
            bars.time_pos = np.searchsorted(data.timeline, s.times).tolist()
            self._codes[code] = bars

    def has(self, code):
        return code in self._codes

    def bar_index(self, code, i=None):
        """Index of the code's latest bar at timeline position i (default: now); -1 when none."""
        bars = self._codes.get(code)
        return -1 if bars is None else bars.pos[self.index if i is None else i]

    def close_now(self, code):
        bars = self._codes[code]
        if self.partial is not None and code in self.partial:
            return self.partial[code][2]
        j = bars.pos[self.index]
        return None if j < 0 else bars.close[j]

    def open_at(self, code, i):
        """The first traded price of the code's bar at timeline position i, if it trades then."""
        bars = self._codes[code]
        j = bars.pos[i]
        if j < 0 or bars.time_pos[j] != i:
            return None
        return bars.open[j]

    def minute(self, fields, code):
        bars = self._codes.get(code)
        if bars is None:
            return None
        j = bars.pos[self.index]
        if j < 0:
            return None
        self.last_code = code
        if self.partial is not None and code in self.partial:
            high, low, close = self.partial[code]
            values = {"high": high, "low": low, "close": close, "open": bars.open[j]}
            row = {f: values[f] if f in values else bars.column(f)[j] for f in fields}
        else:
            row = {f: bars.column(f)[j] for f in fields}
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
    """Per-code arrays as Python lists, so each lookup is one list index."""

    def __init__(self, series, pos, factor, adjust):
        self.series = series
        self.adjust = adjust
        self.pos = pos.tolist()
        self.time_pos = None
        self.open = (series.open * factor).tolist()
        self.high = (series.high * factor).tolist()
        self.low = (series.low * factor).tolist()
        self.close = (series.close * factor).tolist()
        self.volume = series.volume.tolist()
        self._columns = {"open": self.open, "high": self.high, "low": self.low,
                         "close": self.close, "volume": self.volume}

    def column(self, field):
        try:
            return self._columns[field]
        except KeyError:
            raise KeyError("no one-minute field %r (known: open, high, low, close, volume)" % field) from None

    def adjusted_day_closes(self, first, today):
        s = self.series
        closes = s.day_close[first:today + 1] * s.day_factor[first:today + 1]
        if self.adjust == "asof":
            closes = closes / s.day_factor[today]
        return closes.tolist()


class PaintLog:
    """Values the module draws with `paint`, per code and timeline position.

    `paint` carries no code: a value belongs to the code whose bar was asked for last.
    """

    def __init__(self, codes, length):
        self.values = {code: np.full(length, np.nan) for code in codes}
        self.names = set()

    def record(self, code, index, name, value):
        target = self.values.get(code)
        if target is not None:
            self.names.add(name)
            try:
                target[index] = value
            except (TypeError, ValueError):
                pass


class HostContext:
    """`ContextInfo`: bar position and tags, market data, chart, universe, account id."""

    def __init__(self, market, clock, do_back_test, acc_id="SIM001", paints=None):
        self.barpos = 0
        self.do_back_test = do_back_test
        self.accID = acc_id
        self.period = "1m"
        self.universe = []
        self.live_newest = not do_back_test
        self._market = market
        self._clock = clock
        self._last_bar = len(clock.tags) - 1
        self._paints = paints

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
        if self._paints is not None:
            self._paints.record(self._market.last_code, self._market.index, name, value)

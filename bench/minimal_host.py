"""The cheapest host that can drive the module: plain objects, prebuilt answers.

Every bar's time text and every code's minute bar are built before the clock
starts, so what a timed run measures is the module plus the few attribute
reads and calls any host has to answer.
"""
import csv
import math
import os
import random
import types

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
SESSION = [(9, 30 + m) for m in range(30)] + [(h, m) for h in (10,) for m in range(60)] + \
          [(11, m) for m in range(30)] + [(13, m) for m in range(60)] + [(14, m) for m in range(60)]


def bar_times(days, first_day=(2024, 1, 2)):
    """Minute bar times of `days` weekdays, 240 a day, as the host's texts."""
    import datetime as dt
    day = dt.date(*first_day)
    times = []
    while len(times) < days * len(SESSION):
        if day.weekday() < 5:
            times += ["%s %02d:%02d:00" % (day.isoformat(), h, m) for h, m in SESSION]
        day += dt.timedelta(days=1)
    return times


def codes_for(count):
    return ["%06d.SH" % (510000 + i) for i in range(count)]


# The one-month sample of real minute bars (Shanghai Composite, July 2020).
SAMPLE_BARS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python", "velmora_sim",
                           "real_data", "sse-composite-1min-2020-07.csv")
START_SIZE = 1000000  # shares held per code before a live run, and each plan's position


def plan_text(codes, base=1.0):
    """A plan per code whose grid sits around `base` (a number or one per code), never ending within a run."""
    bases = base if isinstance(base, dict) else dict.fromkeys(codes, base)
    lines = ['"%s":{"name":"ETF%d","basePrice":%r,"upPrice":%r,"downPrice":%r,"upGridRate":0.01,'
             '"downGridRate":0.008,"oneGridAmount":1000,"firstBuyFlag":"手工填写",'
             '"firstBuyGrids":2,"planPositionAmount":%d},\n'
             % (code, i, bases[code], round(bases[code] * 1.5, 3), round(bases[code] * 0.5, 3), START_SIZE)
             for i, code in enumerate(codes)]
    return "".join(lines)


def price_paths(codes, length, base=1.0, seed=7):
    """Per code a list of {"high", "low", "close"} dicts: a random walk with a daily swing."""
    rng = random.Random(seed)
    paths = {}
    for n, code in enumerate(codes):
        price, rows = base, []
        for i in range(length):
            step = rng.gauss(0.0, 0.0015) + 0.004 * math.sin((i + 37 * n) / 40.0) / 40.0
            price = min(max(price * (1.0 + step), base * 0.7), base * 1.4)
            close = round(price, 3)
            rows.append({"high": round(close * 1.0005, 3), "low": round(close * 0.9995, 3), "close": close})
        paths[code] = rows
    return paths


def real_bars(codes, path=SAMPLE_BARS):
    """Bar times and per-code rows from a file of real minute bars (index points).

    Each code scales the index by its own factor near 0.001 and rounds to 3
    decimals, as an ETF priced in yuan would, so codes share the path but not
    every price.
    """
    with open(path, newline="", encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    times = [row["dt"] for row in rows]
    paths = {}
    for n, code in enumerate(codes):
        scale = 0.001 * (1.0 + 0.13 * n)
        paths[code] = [{field: round(float(row[field]) * scale, 3) for field in ("high", "low", "close")}
                       for row in rows]
    return times, paths


class Context:
    """ContextInfo with plain attributes; market data answered from prebuilt rows."""

    def __init__(self, back_test, times, paths):
        self.do_back_test = back_test
        self.accID = "bench"
        self.barpos = 0
        self._times = times
        self._paths = paths

    def get_bar_timetag(self, index):
        return index

    def is_last_bar(self):
        return True

    def set_universe(self, codes):
        pass

    def get_market_data(self, fields, stock_code=(), skip_paused=True, period="1m",
                        dividend_type="front", count=-1):
        rows = self._paths[stock_code[0]]
        if period == "1d":
            return {"close": [rows[max(self.barpos - k * 240, 0)]["close"] for k in range(count, 0, -1)]}
        return rows[self.barpos]

    def get_market_data_ex(self, *args, **kwargs):
        return None

    def paint(self, *args):
        pass


class Account:
    m_dAvailable = 1e12


class Host:
    """The host functions handed to handlebar, and a broker that fills live orders at once.

    Live orders wait in `unfilled` until `deliver_fills` reports them, filled
    at the bar's close, through the module's order_callback.
    """

    def __init__(self, times, codes=()):
        self._times = times
        self.account = Account()
        self.orders = 0
        self.unfilled = []
        self._positions = [self._position(code) for code in codes]

    @staticmethod
    def _position(code):
        number, exchange = code.split(".")
        return types.SimpleNamespace(m_strInstrumentID=number, m_strExchangeID=exchange, m_nVolume=START_SIZE)

    def timetag_to_datetime(self, tag, fmt):
        return self._times[tag]

    def passorder(self, operation, kind, account_id, code, price_kind, price, volume, name, quick, remark,
                  context):
        self.orders += 1
        if not context.do_back_test:
            close = context._paths[code][context.barpos]["close"]
            self.unfilled.append((operation, code, volume, remark, close))

    def get_trade_detail_data(self, *args):
        return self._positions

    def deliver_fills(self, context, g, order_callback):
        """Reports every waiting order as filled (status 56) to the module."""
        filling, self.unfilled = self.unfilled, []
        for operation, code, volume, remark, price in filling:
            for position in self._positions:
                if position.m_strInstrumentID + "." + position.m_strExchangeID == code:
                    position.m_nVolume += volume if operation == 23 else -volume
            number, exchange = code.split(".")
            order_callback(context, types.SimpleNamespace(
                m_strOptName="买入" if operation == 23 else "卖出", m_strInstrumentName=code,
                m_strOrderRef="1", m_strRemark=remark, m_nVolumeTraded=volume, m_nVolumeTotal=volume,
                m_strInsertDate="20200701", m_strInsertTime="103100", m_dTradedPrice=price,
                m_dTradeAmount=price * volume, m_strInstrumentID=number, m_strExchangeID=exchange,
                m_nOrderStatus=56), g)


def seeded_g():
    return {"param_is_ok": True, "plan_completed": False, "last_time": "", "first_run": True,
            "first_run_for_test": True, "order_status": {}}


def write_plan(folder, codes, back_test, base=1.0):
    name = ("test_" if back_test else "") + "velmora_config.txt"
    for stale in ("velmora_param.tmp", "test_velmora_param.tmp"):
        if os.path.exists(os.path.join(folder, stale)):
            os.remove(os.path.join(folder, stale))
    with open(os.path.join(folder, name), "w") as handle:
        handle.write(plan_text(codes, base))

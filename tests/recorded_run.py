"""A recorded sample run of the module: three plans over real minute bars.

The run drives the module on a small deterministic host of its own (no
simulated broker, whose market rules may change) through a back-test and a
live session with fills reported through order_callback, and records what a
person or the terminal would see: every console write, every order placed,
every state file text the session left after a bar, and the final bytes of the
module's files (the log without its wall-clock stamps). The test compares a
fresh run with the recording byte for byte, so any change of behaviour shows;
tuning work must leave it untouched.

After a deliberate change of behaviour, record again and review the diff:

    PYTHONPATH=build:python python tests/recorded_run.py --record
"""
import contextlib
import csv
import gzip
import itertools
import json
import os
import re
import sys
import tempfile
import types

import velmora
from velmora_sim.real_data import SSE_COMPOSITE_1MIN_2020_07

HERE = os.path.dirname(os.path.abspath(__file__))
DAYS = 4  # 2020-07-01 to 2020-07-06: first buys, sales, a rebound buy, bottom purchases
BARS_PER_DAY = 240
RECORDING = os.path.join(HERE, "recorded_run", "expected.json.gz")
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")

# Index points scaled to ETF-like prices, a different scale per code so each
# code rounds the same path its own way.
SCALES = {"510300.SH": 0.001, "512880.SH": 0.0003, "159915.SZ": 0.0007}

# The ten daily closes before the first bar (index points, 2020-06-15 to
# 2020-06-30, from the same source's daily file), for the lower-limit trend test.
EARLIER_CLOSES = [2890.03, 2931.75, 2935.87, 2939.32, 2967.63, 2965.27, 2970.62, 2979.55,
                  2961.52, 2984.67]


def plans(back_test):
    """Plan lines: one automatic first buy, one grid around the start, one limit the path crosses."""
    first_buy = "自动买入" if not back_test else "手工填写"
    return (
        '"510300.SH":{"name":"沪深300ETF","basePrice":3.0,"upPrice":3.6,"downPrice":2.7,'
        '"upGridRate":0.01,"downGridRate":0.008,"oneGridAmount":1000,"firstBuyFlag":"FIRST",'
        '"firstBuyGrids":3,"planPositionAmount":0},\n'
        '"512880.SH":{"name":"证券ETF","basePrice":1.0,"upPrice":1.1,"downPrice":0.8,'
        '"upGridRate":0.015,"downGridRate":-0.01,"oneGridAmount":2000,"firstBuyFlag":"手工填写",'
        '"firstBuyGrids":200,"planPositionAmount":6000},\n'
        '"159915.SZ":{"name":"创业板ETF","basePrice":2.36,"upPrice":2.45,"downPrice":2.34,'
        '"upGridRate":0.006,"downGridRate":0.005,"oneGridAmount":500,"firstBuyFlag":"手工填写",'
        '"firstBuyGrids":4,"planPositionAmount":3000},\n').replace("FIRST", first_buy)


def read_bars(path=SSE_COMPOSITE_1MIN_2020_07, days=DAYS):
    """[(time text, {code: {"high", "low", "close"}})] of the first days, in file order."""
    bars = []
    with open(path, newline="", encoding="utf-8") as handle:
        for row in itertools.islice(csv.DictReader(handle), days * BARS_PER_DAY):
            prices = {code: {field: round(float(row[field]) * scale, 3)
                             for field in ("high", "low", "close")}
                      for code, scale in SCALES.items()}
            bars.append((row["dt"], prices))
    return bars


class Console:
    """sys.stdout that keeps every write apart: one print gives the text, then its line end."""

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return len(text)

    def flush(self):
        pass


class Context:
    """ContextInfo: bar position, time tags, newest minute bar, daily closes, chart."""

    def __init__(self, back_test, bars, closes_before):
        self.do_back_test = back_test
        self.accID = "sample"
        self.barpos = 0
        self._bars = bars
        self._closes_before = closes_before   # per bar index: {code: [daily closes]}

    def get_bar_timetag(self, index):
        return index

    def is_last_bar(self):
        return True

    def set_universe(self, codes):
        pass

    def get_market_data(self, fields, stock_code=(), skip_paused=True, period="1m",
                        dividend_type="front", count=-1):
        code = stock_code[0]
        if period == "1d":
            return {"close": self._closes_before[self.barpos][code][-count:]}
        return dict(self._bars[self.barpos][1][code])

    def get_market_data_ex(self, *args, **kwargs):
        return None

    def paint(self, *args):
        pass


class Host:
    """The host functions and a broker that fills every order at its bar's close.

    An order is reported as accepted (status 50) at once and as filled
    (status 56) after the next bar, so one bar sees it pending.
    """

    def __init__(self, context, cash=100000.0):
        self.context = context
        self.account = types.SimpleNamespace(m_dAvailable=cash)
        self.volumes = {}
        self.orders = []
        self.unfilled = []
        self.reports = []

    def timetag_to_datetime(self, tag, fmt):
        assert fmt == TIME_FORMAT
        return self.context._bars[tag][0]

    def passorder(self, operation, kind, account_id, code, price_kind, price, volume, name, quick,
                  remark, context):
        assert context is self.context
        self.orders.append([operation, kind, account_id, code, price_kind, price, volume, name,
                            quick, remark, self.context._bars[self.context.barpos][0]])
        close = self.context._bars[self.context.barpos][1][code]["close"]
        self.unfilled.append((operation, code, volume, remark, close))

    def get_trade_detail_data(self, account_id, kind, what):
        return [self._position(code, volume) for code, volume in self.volumes.items()]

    @staticmethod
    def _position(code, volume):
        number, exchange = code.split(".")
        return types.SimpleNamespace(m_strInstrumentID=number, m_strExchangeID=exchange,
                                     m_nVolume=volume)

    def settle(self, volume_sign, code, volume, price):
        self.volumes[code] = self.volumes.get(code, 0) + volume_sign * volume
        self.account.m_dAvailable -= volume_sign * volume * price

    def report(self, g, order, status):
        operation, code, volume, remark, price = order
        number, exchange = code.split(".")
        traded = volume if status == 56 else 0
        info = types.SimpleNamespace(
            m_strOptName="买入" if operation == 23 else "卖出", m_strInstrumentName=code,
            m_strOrderRef=str(len(self.reports) + 1), m_strRemark=remark,
            m_nVolumeTraded=traded, m_nVolumeTotal=volume,
            m_strInsertDate=self.context._bars[self.context.barpos][0][:10].replace("-", ""),
            m_strInsertTime="103100", m_dTradedPrice=price if traded else 0.0,
            m_dTradeAmount=round(price * traded, 2), m_strInstrumentID=number,
            m_strExchangeID=exchange, m_nOrderStatus=status)
        self.reports.append([remark, status, code, volume, price])
        velmora.order_callback(self.context, info, g)


def closes_before_each_bar(bars):
    closes = {code: [round(c * scale, 3) for c in EARLIER_CLOSES] for code, scale in SCALES.items()}
    per_bar, day = [], None
    for i, (when, _) in enumerate(bars):
        if day is not None and when[:10] != day:
            for code in SCALES:
                closes[code].append(bars[i - 1][1][code]["close"])
        day = when[:10]
        per_bar.append({code: list(values) for code, values in closes.items()})
    return per_bar


def deliver(host, g, filling):
    """Fills of the orders placed a bar ago, then the acceptance of this bar's orders."""
    for order in filling:
        host.settle(1 if order[0] == 23 else -1, order[1], order[2], order[4])
        host.report(g, order, 56)
    for order in host.unfilled:
        host.report(g, order, 50)


def read_text(name):
    try:
        with open(name, "rb") as handle:
            return handle.read().decode("utf-8")
    except FileNotFoundError:
        return None


def without_stamp(line):
    """A log line without its wall-clock time; a line without one stays whole."""
    stamp = STAMP.match(line)
    return line[stamp.end():] if stamp else line


def session(back_test, bars):
    """One session in the current folder; returns its record."""
    prefix = "test_" if back_test else ""
    config, state, log = (prefix + "velmora_config.txt", prefix + "velmora_param.tmp",
                          prefix + "velmora_log.log")
    with open(config, "w", encoding="utf-8") as handle:
        handle.write(plans(back_test))
    context = Context(back_test, bars, closes_before_each_bar(bars))
    host = Host(context)
    g = {"param_is_ok": True, "plan_completed": False, "last_time": "", "first_run": True,
         "first_run_for_test": True, "order_status": {}}
    states, last_state = [], None
    console = Console()
    with contextlib.redirect_stdout(console):
        for i in range(len(bars)):
            context.barpos = i
            filling, host.unfilled = host.unfilled, []
            velmora.handlebar(context, g, host.timetag_to_datetime, host.account, host.passorder,
                              host.get_trade_detail_data)
            if not back_test:
                deliver(host, g, filling)
            now = read_text(state)
            if now != last_state:
                states.append([i, now])
                last_state = now
    log_text = read_text(log) or ""
    return {
        "console": console.writes,
        "orders": host.orders,
        "reports": host.reports,
        "states": states,
        "files": {config: read_text(config), state: read_text(state)},
        "log": [without_stamp(line) for line in log_text.splitlines(keepends=True)],
    }


def run(bars=None):
    """Both sessions, each in a fresh folder."""
    bars = bars if bars is not None else read_bars()
    record = {}
    for label, back_test in (("backtest", True), ("live", False)):
        with tempfile.TemporaryDirectory() as folder:
            before = os.getcwd()
            os.chdir(folder)
            try:
                record[label] = session(back_test, bars)
            finally:
                os.chdir(before)
    return record


def exact(value):
    """The recorded form of a value: JSON text, so 2000 and 2000.0 differ."""
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


def load_recording():
    with gzip.open(RECORDING, "rt", encoding="utf-8") as handle:
        return json.load(handle)


def save_recording(record):
    with gzip.GzipFile(RECORDING, "wb", mtime=0) as raw:
        raw.write(json.dumps(record, ensure_ascii=False, indent=0, sort_keys=True).encode("utf-8"))


if __name__ == "__main__":
    if sys.argv[1:] != ["--record"]:
        raise SystemExit(__doc__)
    save_recording(run())
    print("recorded", RECORDING)

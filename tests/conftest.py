"""A small fake of the host terminal that records every call the module makes.

Tests set bars, daily closes, positions and cash on it, call the module with
its pieces, and read back what the module asked of the host.
"""
import types

import pytest

import velmora

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def seeded_g(**overrides):
    """The shared dictionary as a host script seeds it before the first bar."""
    g = {
        "param_is_ok": True,
        "plan_completed": False,
        "last_time": "",
        "first_run": True,
        "first_run_for_test": True,
        "order_status": {},
    }
    g.update(overrides)
    return g


class FakeContext:
    """The host's ContextInfo: bar position, time tags, market data, chart, universe."""

    def __init__(self, back_test=True, account_id="test_account"):
        self.do_back_test = back_test
        self.accID = account_id
        self.barpos = 0
        self.bar_times = []          # barpos -> "YYYY-mm-dd HH:MM:SS"
        self.last_bar = True         # answer of is_last_bar()
        self.minute_bars = {}        # code -> {"high": .., "low": .., "close": ..} or None
        self.daily_closes = {}       # code -> [closes, oldest first]
        self.daily_ex = {}           # code -> callable(kwargs) -> answer of get_market_data_ex
        self.calls = []              # (name, args, kwargs) in call order

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def calls_to(self, name):
        return [(args, kwargs) for called, args, kwargs in self.calls if called == name]

    def get_bar_timetag(self, index):
        self._record("get_bar_timetag", index)
        return index

    def is_last_bar(self):
        self._record("is_last_bar")
        return self.last_bar

    def set_universe(self, codes):
        self._record("set_universe", list(codes))

    def get_market_data(self, fields, **kwargs):
        self._record("get_market_data", fields, **kwargs)
        code = kwargs["stock_code"][0]
        if kwargs.get("period") == "1d":
            closes = self.daily_closes.get(code)
            if closes is None:
                return None
            return {"close": list(closes[-kwargs["count"]:])}
        return self.minute_bars.get(code)

    def get_market_data_ex(self, fields, codes, **kwargs):
        self._record("get_market_data_ex", fields, codes, **kwargs)
        answer = self.daily_ex.get(codes[0])
        return answer(kwargs) if callable(answer) else answer

    def paint(self, *args):
        self._record("paint", *args)


class FakeHost:
    """The host functions handed to handlebar, with the account they work on."""

    def __init__(self, context, cash=1_000_000.0):
        self.context = context
        self.account = types.SimpleNamespace(m_dAvailable=cash)
        self.positions = []          # position records for get_trade_detail_data
        self.orders = []             # the eleven passorder values of every order
        self.queries = []

    def timetag_to_datetime(self, tag, fmt):
        assert fmt == TIME_FORMAT
        return self.context.bar_times[tag]

    def passorder(self, *args):
        self.orders.append(args)

    def get_trade_detail_data(self, *args):
        self.queries.append(args)
        return list(self.positions)

    def hold(self, code, volume):
        number, exchange = code.split(".")
        self.positions.append(types.SimpleNamespace(
            m_strInstrumentID=number, m_strExchangeID=exchange, m_nVolume=volume))

    def bar(self, g, when):
        """Runs handlebar for one more bar at this time text."""
        self.context.bar_times.append(when)
        self.context.barpos = len(self.context.bar_times) - 1
        velmora.handlebar(self.context, g, self.timetag_to_datetime, self.account,
                          self.passorder, self.get_trade_detail_data)

    def step(self, code, g):
        """Runs the grid step for one code with the records held in g."""
        velmora.doOne(self.context, code, g["paramObj"][code], g["otherParamObj"][code],
                      self.account, self.passorder, self.get_trade_detail_data)


def order_report(code, remark, status=56, price=1.0, volume=0, **fields):
    """An order record as the host reports it to order_callback."""
    number, exchange = code.split(".")
    report = dict(
        m_strOptName="买入", m_strInstrumentName="证券ETF", m_strOrderRef="1",
        m_strRemark=remark, m_nVolumeTraded=volume, m_nVolumeTotal=volume,
        m_strInsertDate="20230612", m_strInsertTime="103100", m_dTradedPrice=price,
        m_dTradeAmount=price * volume, m_strInstrumentID=number, m_strExchangeID=exchange,
        m_nOrderStatus=status)
    report.update(fields)
    return types.SimpleNamespace(**report)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The host's working folder: the module's files land here."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def context():
    return FakeContext(back_test=True)


@pytest.fixture
def live_context():
    return FakeContext(back_test=False)


@pytest.fixture
def host(context):
    return FakeHost(context)


@pytest.fixture
def live_host(live_context):
    return FakeHost(live_context)


def console_lines(capsys):
    """Lines printed since the last call."""
    return capsys.readouterr().out.splitlines()


# The two sample plan lines the module writes when the configuration file cannot be read.
SAMPLE_PLAN_LINES = (
    '"512880.SH":{"name":"证券ETF","basePrice":0.892,"upPrice":1,"downPrice":0.84,'
    '"upGridRate":0.01,"downGridRate":0.008,"oneGridAmount":1000,"firstBuyFlag":"手工填写",'
    '"firstBuyGrids":2,"planPositionAmount":2000},\n'
    '"512660.SH":{"name":"军工ETF","basePrice":1.067,"upPrice":1.3,"downPrice":1.041,'
    '"upGridRate":0.01,"downGridRate":0.008,"oneGridAmount":1000,"firstBuyFlag":"手工填写",'
    '"firstBuyGrids":3,"planPositionAmount":3000},\n'
)


def default_state(code):
    """The strategy state record a code starts with."""
    return {"code": code, "fallbackRate": 0.002, "reboundRate": 0.002, "max_price": 0,
            "min_price": 999999, "lastTradeType": "买入", "inflectPointRestart": "半坡重启",
            "lastCloseDate": "20000101", "lastClosePrice": 0}


@pytest.fixture
def shared_g():
    """A seeded shared dictionary that the module's `g` refers to."""
    g = seeded_g()
    velmora.g = g
    return g


BAR_TIME = "2023-06-12 10:31:00"


def plan_record(**overrides):
    """A user parameter record as read from the configuration file."""
    plan = {"name": "证券ETF", "basePrice": 1.0, "upPrice": 1.2, "downPrice": 0.8,
            "upGridRate": 0.01, "downGridRate": 0.01, "oneGridAmount": 1000,
            "firstBuyFlag": "手工填写", "firstBuyGrids": 2, "planPositionAmount": 2000}
    plan.update(overrides)
    return plan


def managed_g(plans, states=None, **overrides):
    """A shared dictionary managing these plans after the opening work, at BAR_TIME.

    `plans` maps codes to user parameter records, `states` codes to changes of
    their default strategy state records. The module's `g` refers to it.
    """
    states = states or {}
    fields = dict(first_run=False, first_run_for_test=False, barDatetime=BAR_TIME,
                  last_time=BAR_TIME)
    fields.update(overrides)
    g = seeded_g(**fields)
    g["security"] = list(plans)
    g["paramObj"] = dict(plans)
    g["otherParamObj"] = {code: dict(default_state(code), **states.get(code, {})) for code in plans}
    velmora.g = g
    return g

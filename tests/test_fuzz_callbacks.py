"""The grid step and the order callback fed host values of every wrong kind.

A host that answers with None, texts, huge numbers, NaN, lists or objects that
fail when touched may stop the call, but only with one of the runtime's
ordinary exceptions: never a crash, never an error the module made up
(SystemError from a broken C API call, RuntimeError from a failed C++ cast).
"""
import contextlib
import io
import os
import types

from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import velmora
from conftest import BAR_TIME, FakeContext, managed_g, plan_record
from proof_helpers import fresh_folder

EXAMPLES = int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "300"))
fuzz = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))
CODE = "512880.SH"
LABELS = ["velmora首次买入", "velmora回落卖出", "velmora反弹买入", "velmora底部横盘买入", "other"]


class Touchy:
    """A value that fails whenever it is compared, converted or tested."""

    def _fail(self, *args):
        raise ValueError("touchy")

    __float__ = __int__ = __index__ = __bool__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__ = _fail
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _fail
    __str__ = __repr__ = __hash__ = _fail
    __getitem__ = __iter__ = __len__ = _fail


numbers = st.one_of(st.integers(), st.floats(allow_nan=True, allow_infinity=True),
                    st.sampled_from([0, 0.0, -0.0, 1.0, 0.9, 10 ** 40, -(10 ** 40), float("nan")]))
scalars = st.one_of(numbers, st.none(), st.booleans(), st.text(max_size=5),
                    st.text(alphabet="\ud800a", max_size=2), st.builds(Touchy))
anything = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(st.sampled_from(["high", "low", "close", "x"]), inner, max_size=4)),
    max_leaves=5)
prices = st.one_of(st.floats(-2.0, 2.0), st.integers(-5, 5000), anything)


def minute_answers():
    good = st.fixed_dictionaries({f: st.floats(0.5, 1.5) for f in ("high", "low", "close")})
    spoiled = st.fixed_dictionaries({f: st.one_of(st.floats(0.5, 1.5), prices) for f in ("high", "low", "close")})
    return st.one_of(good, spoiled, anything)


class Host:
    """ContextInfo, account and host functions whose answers the example decides."""

    def __init__(self, answers):
        self.answers = answers
        self.do_back_test = answers["back_test"]
        self.accID = answers["account_id"]
        self.barpos = 0

    def get_market_data(self, fields, **kwargs):
        return self.answers["daily"] if kwargs.get("period") == "1d" else self.answers["minute"]

    def get_market_data_ex(self, *args, **kwargs):
        return self.answers["daily"]

    def paint(self, *args):
        return self.answers["paint"]

    def passorder(self, *args):
        return None

    def get_trade_detail_data(self, *args):
        return self.answers["positions"]


position_records = st.builds(lambda i, e, v: types.SimpleNamespace(m_strInstrumentID=i, m_strExchangeID=e, m_nVolume=v),
                             st.one_of(st.just("512880"), scalars), st.one_of(st.just("SH"), scalars), prices)
host_answers = st.fixed_dictionaries({
    "back_test": st.one_of(st.booleans(), scalars),
    "account_id": scalars,
    "minute": minute_answers(),
    "daily": st.one_of(st.none(), st.fixed_dictionaries({"close": st.lists(prices, max_size=12)}), anything),
    "paint": anything,
    "positions": st.one_of(st.lists(position_records, max_size=3), anything),
    "cash": st.one_of(st.just(1e6), prices),
})
plan_changes = st.dictionaries(st.sampled_from(["basePrice", "upPrice", "downPrice", "upGridRate", "downGridRate",
                                                 "oneGridAmount", "firstBuyFlag", "firstBuyGrids",
                                                 "planPositionAmount"]), prices, max_size=2)
state_changes = st.dictionaries(st.sampled_from(["max_price", "min_price", "fallbackRate", "reboundRate",
                                                  "lastTradeType", "inflectPointRestart"]), prices, max_size=2)


def ordinary(exc):
    return isinstance(exc, Exception) and type(exc) not in (SystemError, RuntimeError)


def call_quietly(function, *args):
    """Runs the call; returns the exception it ended with, if any."""
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            function(*args)
        except BaseException as exc:
            return exc
    return None


@fuzz
@given(host_answers, plan_changes, state_changes, st.booleans())
def test_grid_step_with_host_answers_of_any_kind(answers, plan, state, first_bar):
    with fresh_folder():
        g = managed_g({CODE: plan_record(**plan)}, {CODE: state}, first_run_for_test=first_bar)
        host = Host(answers)
        account = types.SimpleNamespace(m_dAvailable=answers["cash"])
        exc = call_quietly(velmora.doOne, host, CODE, g["paramObj"][CODE], g["otherParamObj"][CODE],
                           account, host.passorder, host.get_trade_detail_data)
        event("returned" if exc is None else type(exc).__name__)
        assert exc is None or ordinary(exc), repr(exc)


GOOD_REPORT = {"m_strInstrumentID": "512880", "m_strExchangeID": "SH", "m_nOrderStatus": 56,
               "m_strRemark": LABELS[0], "m_dTradedPrice": 1.0, "m_strOptName": "买入",
               "m_strInstrumentName": "证券ETF", "m_strOrderRef": "1", "m_nVolumeTraded": 1000,
               "m_nVolumeTotal": 1000, "m_strInsertDate": "20230612", "m_strInsertTime": "103100",
               "m_dTradeAmount": 1000.0}


@st.composite
def order_fields(draw):
    """A fill report with its label drawn and a few fields spoiled."""
    report = dict(GOOD_REPORT, m_strRemark=draw(st.sampled_from(LABELS)),
                  m_dTradedPrice=draw(st.floats(0.5, 1.5)))
    for field in draw(st.lists(st.sampled_from(sorted(GOOD_REPORT)), max_size=3)):
        report[field] = draw(st.one_of(prices, scalars))
    return report


pending = st.one_of(st.none(), st.fixed_dictionaries({
    "tradeType": st.sampled_from(["首次买入", "回落卖出", "反弹买入", "底部横盘买入"]), "code": st.just(CODE),
    "amount": st.one_of(st.just(1000), prices), "price": st.one_of(st.just(1.0), prices)}), anything)


@fuzz
@given(order_fields(), pending, plan_changes, state_changes, st.booleans())
def test_order_callback_with_reports_of_any_kind(fields, entry, plan, state, back_test):
    with fresh_folder():
        g = managed_g({CODE: plan_record(**plan)}, {CODE: state}, barDatetime=BAR_TIME)
        g["order_status"] = {CODE: entry}
        host = Host({"back_test": back_test, "account_id": "acc", "minute": None, "daily": None,
                     "paint": None, "positions": [], "cash": 1e6})
        exc = call_quietly(velmora.order_callback, host, types.SimpleNamespace(**fields), g)
        event("returned" if exc is None else type(exc).__name__)
        assert exc is None or ordinary(exc), repr(exc)


def test_save_of_a_text_without_utf8_form_fails_ordinarily_and_keeps_files():
    # A lone surrogate reaches a record through a JSON escape ("\ud800") in a file.
    with fresh_folder() as folder:
        g = managed_g({CODE: plan_record()})
        context = FakeContext(back_test=True)
        call_quietly(velmora.write_param_file, context)
        before = {name: open(name, encoding="utf-8").read() for name in os.listdir(folder)}
        g["otherParamObj"][CODE]["lastTradeType"] = "\ud800"
        exc = call_quietly(velmora.write_param_file, context)
        assert isinstance(exc, UnicodeEncodeError)
        assert {name: open(name, encoding="utf-8").read() for name in os.listdir(folder)} == before

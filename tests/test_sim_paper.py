"""Paper trading through the substitute host: live mode, fills only through order reports."""

import importlib.util
import os

import pytest

import velmora
from velmora_sim import run_paper
from velmora_sim.broker import STATUS_ACCEPTED, STATUS_FILLED, STATUS_REJECTED
from velmora_sim.data import DividendEvent
from velmora_sim.runner import read_console_log
from velmora_sim.sample import SAMPLE_PLAN, parse_plan

DAYS = 8
TICKS = 2


class Recorder:
    """Forwards to a strategy module and notes what each entry call changed in the plans."""

    def __init__(self, module):
        self.module = module
        self.handlebar_calls = 0
        self.reports = []  # (barpos, order ref, status, remark)
        self.plan_changes = {"handlebar": 0, "order_callback": 0}
        self.changing_statuses = set()
        self.trade_notices = 0

    @staticmethod
    def plans(g):
        """What a fill changes: base price, planned position and first-buy flag of every plan."""
        return {code: (rec.get("basePrice"), rec.get("planPositionAmount"), rec.get("firstBuyFlag"))
                for code, rec in (g.get("paramObj") or {}).items()}

    def handlebar(self, ctx, g, *rest):
        before = self.plans(g)
        self.handlebar_calls += 1
        self.module.handlebar(ctx, g, *rest)
        self.plan_changes["handlebar"] += bool(before) and self.plans(g) != before

    def order_callback(self, ctx, report, g):
        before = self.plans(g)
        self.reports.append((ctx.barpos, report.m_strOrderRef, report.m_nOrderStatus, report.m_strRemark))
        self.module.order_callback(ctx, report, g)
        if self.plans(g) != before:
            self.plan_changes["order_callback"] += 1
            self.changing_statuses.add(report.m_nOrderStatus)

    def on_trade_response(self, ctx, trade):
        self.trade_notices += 1
        self.module.on_trade_response(ctx, trade)


@pytest.fixture(scope="module")
def paper(tmp_path_factory):
    recorder = Recorder(velmora)
    result = run_paper(days=DAYS, seed=5, out_dir=str(tmp_path_factory.mktemp("paper")), strategy=recorder,
                       progress=False, report=False, ticks_per_bar=TICKS)
    return result, recorder


def test_handlebar_is_called_for_every_tick(paper):
    result, recorder = paper
    assert recorder.handlebar_calls == result.summary["bars"] * TICKS


def test_fills_reach_the_plan_only_through_order_callback(paper):
    result, recorder = paper
    assert result.trades
    assert recorder.plan_changes["handlebar"] == 0
    assert recorder.plan_changes["order_callback"] == len([o for o in result.orders if o.status == STATUS_FILLED])
    assert recorder.changing_statuses == {STATUS_FILLED}
    assert recorder.trade_notices == len(result.trades)


def test_each_order_is_accepted_then_filled_on_a_later_bar_or_rejected_at_once(paper):
    result, recorder = paper
    for order in result.orders:
        mine = [(bar, status) for bar, ref, status, _remark in recorder.reports if ref == str(order.order_id)]
        if order.status == STATUS_REJECTED:
            assert [status for _bar, status in mine] == [STATUS_REJECTED] and order.rule and order.reason
            continue
        assert [status for _bar, status in mine] == [STATUS_ACCEPTED, STATUS_FILLED]
        assert mine[1][0] > mine[0][0]
    assert any(o.status == STATUS_FILLED for o in result.orders)
    for order, trade in ((o, o.fill) for o in result.orders if o.fill is not None):
        assert trade.index > order.index and trade.label == order.label


def test_positions_agree_with_the_plan_the_module_saved(paper):
    result, _recorder = paper
    with open(os.path.join(result.run_dir, "velmora_config.txt")) as handle:
        saved = parse_plan(handle.read())
    for code in parse_plan(SAMPLE_PLAN):
        held = result.summary["final_positions"][code]["shares"]
        assert held == (saved[code]["planPositionAmount"] if code in saved else 0)


def test_the_module_files_have_no_back_test_prefix(paper):
    result, _recorder = paper
    names = os.listdir(result.run_dir)
    assert "velmora_config.txt" in names and "velmora_param.tmp" in names
    assert not [n for n in names if n.startswith("test_")]


def load_fake_strategy():
    path = os.path.join(os.path.dirname(__file__), "sim_fixtures", "fake_strategy.py")
    found = importlib.util.spec_from_file_location("sim_fake_strategy", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_an_order_the_account_cannot_pay_for_is_rejected(tmp_path):
    fake = load_fake_strategy()
    recorder = Recorder(fake)

    ordered = []

    def careless(ctx, g, ttd, account, passorder, detail):  # orders a block it cannot pay for
        if g.get("first_run") is False and not ordered:
            ordered.append(True)
            passorder(23, 1101, ctx.accID, "512880.SH", 3, 0, 10 ** 7, "velmora", 1, "velmora反弹买入", ctx)
        fake.handlebar(ctx, g, ttd, account, passorder, detail)

    recorder.module = type("M", (), {"handlebar": staticmethod(careless),
                                     "order_callback": staticmethod(fake.order_callback),
                                     "on_trade_response": staticmethod(fake.on_trade_response)})
    result = run_paper(days=2, seed=5, out_dir=str(tmp_path), strategy=recorder, progress=False, report=False)
    rejected = [r for r in recorder.reports if r[2] == STATUS_REJECTED]
    (careless,) = [o for o in result.orders if o.quantity == 10 ** 7]
    assert careless.status == STATUS_REJECTED and careless.rule == "cash"
    assert [r[3] for r in rejected if r[1] == str(careless.order_id)] == ["velmora反弹买入"]
    assert result.summary["orders"]["rejected"] == len(rejected)
    assert sum(result.summary["rejections"].values()) == len(rejected)


def test_a_dividend_rescales_the_plan_and_pays_cash(tmp_path):
    event = DividendEvent("20240105", "512660.SH", 1.05)
    result = run_paper(days=6, seed=5, out_dir=str(tmp_path), strategy=velmora, progress=False, report=False,
                       events=[event], ticks_per_bar=1)
    console = read_console_log(result.run_dir)
    assert "军工ETF512660.SH 分红拆分处理完成，修改基准、上下限等价格" in console
    assert result.summary["dividends"] > 0

"""Back-tests of the real module through the substitute host: the broker agrees with the plan."""

import copy
import os
import re

import numpy as np
import pandas as pd
import pytest

import velmora
from velmora_sim import MarketRules, RunError, run_backtest
from velmora_sim.runner import PlanTrace, read_console_log
from velmora_sim.sample import SAMPLE_PLAN, parse_plan

DAYS = 8
CONSOLE_TRADE = re.compile(r"(首次买入|回落卖出|反弹买入|底部横盘买入)股数：([0-9.]+)")


@pytest.fixture(scope="module")
def backtest(tmp_path_factory):
    return run_backtest(days=DAYS, seed=5, out_dir=str(tmp_path_factory.mktemp("bt")), strategy=velmora,
                        progress=False)


def read_module_file(run_dir, name):
    with open(os.path.join(run_dir, name)) as handle:  # the module writes the system's default encoding
        return handle.read()


def test_the_run_folder_holds_the_module_files_and_outputs(backtest):
    names = set(os.listdir(backtest.run_dir))
    assert {"test_velmora_config.txt", "test_velmora_param.tmp", "console.log.gz", "plan.txt", "trades.csv",
            "equity.csv", "summary.json", "report.html"} <= names
    assert read_module_file(backtest.run_dir, "plan.txt") == SAMPLE_PLAN
    console = read_console_log(backtest.run_dir)
    assert "用户参数读取成功" in console and "盘后处理完成" in console


@pytest.fixture(scope="module")
def backtest_without_rules(tmp_path_factory):
    return run_backtest(days=DAYS, seed=5, out_dir=str(tmp_path_factory.mktemp("bt-free")), strategy=velmora,
                        progress=False, report=False, rules=MarketRules().off(), min_commission=0.0)


def test_positions_agree_with_the_plan_unless_the_summary_says_where_they_part(backtest):
    saved = parse_plan(read_module_file(backtest.run_dir, "test_velmora_config.txt"))
    positions = {code: p["shares"] for code, p in backtest.summary["final_positions"].items()}
    parted = backtest.summary["plan_vs_account"]
    for code in parse_plan(SAMPLE_PLAN):
        # a finished plan leaves the file; the plan then holds nothing
        planned = saved[code]["planPositionAmount"] if code in saved else 0
        if code in parted:
            assert (parted[code]["plan_position"], parted[code]["account_shares"]) == (planned, positions[code])
            assert planned != positions[code] or parted[code]["plan_position_then"] != \
                parted[code]["account_shares_then"]
        else:
            assert positions[code] == planned
    assert backtest.trades, "the sample should trade within %d days" % DAYS


def test_without_the_market_rules_every_order_fills_and_plan_and_account_agree(backtest_without_rules):
    run = backtest_without_rules
    assert run.summary["orders"]["rejected"] == 0 and run.summary["plan_vs_account"] == {}
    saved = parse_plan(read_module_file(run.run_dir, "test_velmora_config.txt"))
    for code, position in run.summary["final_positions"].items():
        assert position["shares"] == (saved[code]["planPositionAmount"] if code in saved else 0)


def test_cash_is_the_start_less_buys_plus_sales_less_fees(backtest):
    cash = 100000.0
    for t in backtest.trades:
        cash += (-t.amount if t.side == 23 else t.amount) - t.fee
    assert backtest.summary["final_cash"] == pytest.approx(cash, abs=0.01)
    assert backtest.summary["fees"] == pytest.approx(sum(t.fee for t in backtest.trades), abs=0.01)


def test_every_trade_is_one_the_module_announced_at_the_bar_close(backtest):
    console = read_console_log(backtest.run_dir)
    announced = [(kind, int(float(amount))) for kind, amount in CONSOLE_TRADE.findall(console)]
    ordered = [(o.label[len("velmora"):], o.quantity) for o in backtest.orders if o.quantity > 0]
    assert ordered == [a for a in announced if a[1] > 0]
    filled = [(o.label[len("velmora"):], o.quantity) for o in backtest.orders if o.quantity > 0 and o.fill]
    assert [(t.kind, t.quantity) for t in backtest.trades] == filled
    closes = pd.read_csv(os.path.join(backtest.run_dir, "equity.csv")).set_index("time")
    for t in backtest.trades:
        assert t.price == closes.loc[t.time, "price " + t.code]


def test_a_second_run_gives_identical_trades(backtest, tmp_path):
    again = run_backtest(days=DAYS, seed=5, out_dir=str(tmp_path), strategy=velmora, progress=False,
                         report=False)
    first = open(os.path.join(backtest.run_dir, "trades.csv"), "rb").read()
    assert open(os.path.join(again.run_dir, "trades.csv"), "rb").read() == first


def test_pandas_answers_give_the_same_trades_as_light_ones(backtest, tmp_path):
    heavy = run_backtest(days=DAYS, seed=5, out_dir=str(tmp_path), strategy=velmora, progress=False,
                         report=False, market_data="pandas")
    assert [t.as_row() for t in heavy.trades] == [t.as_row() for t in backtest.trades]


def test_a_run_in_an_used_folder_starts_from_its_plan_again(backtest, tmp_path):
    first = run_backtest(days=3, seed=5, out_dir=str(tmp_path), strategy=velmora, progress=False, report=False)
    second = run_backtest(days=3, seed=5, out_dir=str(tmp_path), strategy=velmora, progress=False, report=False)
    assert [t.as_row() for t in first.trades] == [t.as_row() for t in second.trades]


def test_a_plan_the_module_rejects_stops_the_run(tmp_path):
    plan = SAMPLE_PLAN.replace('"name":"证券ETF",', "")
    with pytest.raises(RunError, match="did not accept the plan"):
        run_backtest(plan_text=plan, days=2, out_dir=str(tmp_path), strategy=velmora, progress=False,
                     report=False)
    log = read_module_file(str(tmp_path), "test_velmora_log.log")
    assert "name不存在" in log


def test_dates_limit_the_bars_driven(tmp_path):
    result = run_backtest(days=5, seed=5, start="2024-01-03", end="2024-01-04", out_dir=str(tmp_path),
                          strategy=velmora, progress=False, report=False)
    assert result.summary["first_bar"] == "2024-01-03 09:31:00"
    assert result.summary["last_bar"] == "2024-01-04 15:00:00" and result.summary["trading_days"] == 2


def test_a_folder_with_foreign_module_files_is_refused_not_cleared(tmp_path):
    (tmp_path / "velmora_config.txt").write_text("a live plan")
    with pytest.raises(RunError, match="no velmora-sim run made"):
        run_backtest(days=2, out_dir=str(tmp_path), strategy=velmora, progress=False, report=False)
    assert (tmp_path / "velmora_config.txt").read_text() == "a live plan"


def dense_trace(states, codes, length):
    """The plan trace recorded bar by bar into full arrays: what the charts and the account report read."""
    values = {code: {f: np.full(length, np.nan) for f in PlanTrace.FIELDS} for code in codes}
    held = {code: np.full(length, np.nan) for code in codes}
    seen = set()
    for index, plans in states:
        if plans is None:
            continue
        for code, columns in values.items():
            rec = plans.get(code)
            if rec is None:
                if code in seen:
                    held[code][index] = 0
                continue
            seen.add(code)
            held[code][index] = PlanTrace._held(rec)
            for field, column in columns.items():
                try:
                    column[index] = rec[field]
                except (KeyError, TypeError, ValueError):
                    pass
    return values, held


def test_the_plan_trace_keeps_what_a_bar_by_bar_record_would():
    full = {"basePrice": 1.0, "upPrice": 1.2, "downPrice": 0.8, "planPositionAmount": 2000}
    states = [(0, None), (1, {}), (2, {"A": dict(full, firstBuyFlag="自动买入")}), (3, {"A": full}),
              (4, {"A": dict(full, basePrice=1.01)}), (5, {"A": {"basePrice": 1.01, "upPrice": "x"}, "B": full}),
              (6, {"B": full}), (7, None), (8, {"A": dict(full, planPositionAmount=2000.0)}),
              (9, {"A": full, "B": None}), (10, {})]
    trace = PlanTrace(["A", "B", "C"], 12)
    for index, plans in states:
        trace.record(index, {} if plans is None else {"paramObj": plans})
    values, held = dense_trace(states, ["A", "B", "C"], 12)
    assert set(trace.values) == set(trace.held_by_plan) == {"A", "B", "C"}
    for code in values:
        for field, column in values[code].items():
            np.testing.assert_array_equal(trace.values[code][field], column, err_msg="%s %s" % (code, field))
        np.testing.assert_array_equal(trace.held_by_plan[code], held[code], err_msg=code)


def _set(code, field, value):
    def edit(plans):
        plans[code][field] = value
    return edit


def _drop_field(code, field):
    def edit(plans):
        del plans[code][field]
    return edit


def _drop_plan(code):
    def edit(plans):
        del plans[code]
    return edit


def _add(code, **fields):
    def edit(plans):
        plans[code] = fields
    return edit


def _keep(plans):
    pass


# Edits to one plan dictionary, made in place between bars as the module makes them.
IN_PLACE_EDITS = [
    _keep, _keep, _set("A", "basePrice", 1.01), _keep, _set("B", "upPrice", 1.3), _set("A", "basePrice", 1.0),
    _set("A", "firstBuyFlag", "手动"), _set("A", "planPositionAmount", 2000.0), _set("A", "planPositionAmount", 0),
    _add("C", basePrice=2.0, upPrice=2.2, downPrice=1.8, planPositionAmount=300, firstBuyFlag="自动买入"), _keep,
    _drop_field("A", "firstBuyFlag"), _keep, _set("A", "firstBuyFlag", "自动买入"), _drop_plan("B"), _keep,
    _add("B", basePrice=1.0), _set("B", "upPrice", 1.2), _set("C", "downPrice", float("nan")), _keep,
    _add("B", basePrice=1.0, upPrice=1.2, downPrice=0.8, planPositionAmount=100, firstBuyFlag="x"), _keep,
    _set("C", "basePrice", -0.0), _set("C", "basePrice", 0.0), _set("B", "planPositionAmount", "many"), _keep,
]


@pytest.mark.parametrize("codes", [["A", "B", "C"], ["A"], ["C"], ["B", "C"]])
def test_the_plan_trace_sees_every_change_made_in_place(codes):
    """Whatever the traced codes: several, one with a plan, one whose plan comes later."""
    full = {"basePrice": 1.0, "upPrice": 1.2, "downPrice": 0.8, "planPositionAmount": 2000,
            "firstBuyFlag": "自动买入"}
    plans = {"A": dict(full), "B": dict(full)}
    g = {"paramObj": plans}
    trace = PlanTrace(codes, len(IN_PLACE_EDITS) + 3)
    states = []
    for index, edit in enumerate(IN_PLACE_EDITS):
        edit(plans)
        states.append((index, copy.deepcopy(plans)))
        trace.record(index, g)
    gone = len(IN_PLACE_EDITS)
    del g["paramObj"]
    for index in (gone, gone + 1):  # no plans for two bars, then the same plans again
        states.append((index, None))
        trace.record(index, g)
    g["paramObj"] = plans
    states.append((gone + 2, copy.deepcopy(plans)))
    trace.record(gone + 2, g)
    values, held = dense_trace(states, codes, len(states))
    for code in values:
        for field, column in values[code].items():
            np.testing.assert_array_equal(trace.values[code][field], column, err_msg="%s %s" % (code, field))
        np.testing.assert_array_equal(trace.held_by_plan[code], held[code], err_msg=code)


def _day_starts_walked(timeline, first, stop):
    """Each driven bar against the one before it: the day starts the bar loop must see."""
    days = timeline[first:stop].astype("datetime64[D]")
    return {first + k: str(days[k]).replace("-", "") for k in range(len(days))
            if k == 0 or days[k] != days[k - 1]}


@pytest.mark.parametrize("times, first, stop", [
    (["2024-01-02T09:31", "2024-01-02T09:32", "2024-01-03T09:31", "2024-01-05T13:01"], 0, 4),
    (["2024-01-02T09:31", "2024-01-02T09:32", "2024-01-03T09:31", "2024-01-05T13:01"], 1, 4),  # mid-day start
    (["2024-01-02T09:31", "2024-01-02T09:32", "2024-01-03T09:31", "2024-01-05T13:01"], 2, 3),  # one bar
    (["2024-01-02T09:31", "2024-01-02T09:32"], 1, 1),  # nothing driven
    (["2024-12-31T15:00", "2025-01-02T09:31", "2025-01-02T09:32"], 0, 3),  # a new year
    (["2024-01-02T23:59:59", "2024-01-03T00:00:00"], 0, 2),  # midnight apart
])
def test_day_starts_are_the_bars_where_the_date_changes(times, first, stop):
    from types import SimpleNamespace

    from velmora_sim.runner import _Run

    timeline = np.array(times, dtype="datetime64[s]")
    run = SimpleNamespace(data=SimpleNamespace(timeline=timeline), first=first, stop=stop)
    found = _Run._day_starts(run)
    assert found == _day_starts_walked(timeline, first, stop)
    assert all(type(k) is int and type(v) is str for k, v in found.items())


def test_a_run_leaves_the_garbage_collector_as_it_found_it(tmp_path):
    """The heap is set aside from the collector while the bars run and given back after, and a
    freeze the caller made is the caller's: the run neither keeps nor undoes it."""
    import gc

    gc.collect()
    assert gc.get_freeze_count() == 0
    run_backtest(days=2, seed=5, out_dir=str(tmp_path / "a"), strategy=velmora, progress=False, report=False)
    assert gc.get_freeze_count() == 0

    kept = [[]]
    kept[0].append(kept)  # a cycle of the caller's, frozen by the caller
    gc.freeze()
    try:
        run_backtest(days=2, seed=5, out_dir=str(tmp_path / "b"), strategy=velmora, progress=False, report=False)
        assert gc.get_freeze_count() > 0
        assert not any(any(o is kept for o in gc.get_objects(generation)) for generation in range(3))
    finally:
        gc.unfreeze()

"""Round trips and run figures, each on a small series whose answer is worked out by hand."""
import json
import math
import os

import numpy as np
import pandas as pd
import pytest

import velmora
from velmora_sim import figures, run_backtest
from velmora_sim.roundtrips import BUY, SELL, Fill, RoundTrip, match_round_trips

ROOT = math.sqrt(252)


def fill(time, side, quantity, price, fee=0.0, code="512880.SH"):
    return Fill("2024-01-%02d 10:00:00" % time, code, side, quantity, price, fee)


def trip(profit):
    """A one-share trip with the given profit and no fees."""
    return RoundTrip("A", "2024-01-02 10:00:00", "2024-01-03 10:00:00", 1, 1.0, 1.0 + profit)


# ---------------------------------------------------------------- matching

def test_a_sale_closes_the_newest_open_purchase_first():
    fills = [fill(2, BUY, 1000, 1.00, fee=1.0), fill(3, BUY, 1000, 0.99, fee=1.0),
             fill(4, SELL, 1500, 1.01, fee=1.5)]
    m = match_round_trips(fills)
    assert [(t.buy_time[:10], t.quantity, t.buy_price) for t in m.trips] == [
        ("2024-01-03", 1000, 0.99), ("2024-01-02", 500, 1.00)]
    newest, older = m.trips
    assert newest.gross_profit == pytest.approx(20.0)
    assert newest.fees == pytest.approx(1.0 + 1.0)          # the whole buy fee, two thirds of the sale's
    assert older.fees == pytest.approx(0.5 + 0.5)           # half the buy fee, a third of the sale's
    assert newest.holding_days == pytest.approx(1.0) and older.holding_days == pytest.approx(2.0)
    [lot] = m.open_lots
    assert (lot.time[:10], lot.quantity, lot.price, lot.fee) == ("2024-01-02", 500, 1.00, pytest.approx(0.5))
    assert m.unmatched_shares == {}


@pytest.mark.parametrize("fills, trips, open_shares, unmatched", [
    # codes are matched apart
    ([fill(2, BUY, 100, 1.0, code="A"), fill(3, BUY, 100, 2.0, code="B"), fill(4, SELL, 100, 1.5, code="A")],
     [("A", 1.0, 100)], {"B": 100}, {}),
    # a sale beyond every open purchase keeps the rest unmatched
    ([fill(2, BUY, 100, 1.0), fill(3, SELL, 300, 1.1)], [("512880.SH", 1.0, 100)], {}, {"512880.SH": 200}),
    # buy, sell, buy, sell: each sale closes the purchase just before it
    ([fill(2, BUY, 100, 1.0), fill(3, SELL, 100, 1.1), fill(4, BUY, 100, 0.9), fill(5, SELL, 100, 1.0)],
     [("512880.SH", 1.0, 100), ("512880.SH", 0.9, 100)], {}, {}),
])
def test_matching_cases(fills, trips, open_shares, unmatched):
    m = match_round_trips(fills)
    assert [(t.code, t.buy_price, t.quantity) for t in m.trips] == trips
    held = {}
    for lot in m.open_lots:
        held[lot.code] = held.get(lot.code, 0) + lot.quantity
    assert held == open_shares and m.unmatched_shares == unmatched


# ---------------------------------------------------------------- round-trip figures

def test_trip_figures_by_hand():
    f = figures.trip_figures([trip(p) for p in (100.0, 50.0, -30.0, -20.0, 0.0)])
    assert (f["count"], f["wins"], f["losses"]) == (5, 2, 2)
    assert f["win_rate"] == pytest.approx(2 / 5)            # a break-even trip is neither a win nor a loss
    assert f["average_win"] == pytest.approx(75.0)
    assert f["average_loss"] == pytest.approx(-25.0)
    assert f["profit_factor"] == pytest.approx(150.0 / 50.0)
    assert f["average_holding_days"] == pytest.approx(1.0)


def test_trip_figures_without_losses_or_trips_are_none():
    assert figures.trip_figures([trip(10.0)])["profit_factor"] is None
    empty = figures.trip_figures([])
    assert (empty["count"], empty["win_rate"], empty["average_win"]) == (0, None, None)


def test_grid_profit_keeps_the_open_purchases_apart():
    m = match_round_trips([fill(2, BUY, 1000, 1.00, fee=1.0), fill(3, BUY, 1000, 0.95, fee=1.0),
                           fill(4, SELL, 1000, 1.00, fee=1.0)])
    g = figures.grid_profit(m, {"512880.SH": 0.90})
    assert g["realised_profit"] == pytest.approx(1000 * 0.05 - 2.0)
    assert g["unrealised_profit"] == pytest.approx(1000 * (0.90 - 1.00) - 1.0)
    assert g["open_shares"] == 1000


# ---------------------------------------------------------------- returns and risk

def test_daily_and_monthly_returns_by_hand():
    times = ["2024-01-30 10:00:00", "2024-01-30 15:00:00", "2024-01-31 15:00:00", "2024-02-01 15:00:00"]
    days, r = figures.daily_returns(times, [99.0, 101.0, 90.9, 95.445], 100.0)
    assert days == ["2024-01-30", "2024-01-31", "2024-02-01"]
    assert r == pytest.approx([0.01, -0.1, 0.05])
    assert figures.monthly_returns(times, [99.0, 101.0, 90.9, 95.445], 100.0) == [
        ("2024-01", pytest.approx(-0.091)), ("2024-02", pytest.approx(0.05))]


def test_sharpe_and_sortino_on_a_known_series():
    r = [0.01, -0.01, 0.02, 0.0]            # mean 0.005, sample std sqrt(0.0005 / 3)
    f = figures.risk_figures(r, annualised_return=0.3, max_drawdown=-0.1)
    std = math.sqrt(0.0005 / 3)
    assert f["volatility"] == pytest.approx(std * ROOT)
    assert f["sharpe"] == pytest.approx(0.005 / std * ROOT)
    # only -0.01 is below zero: downside deviation sqrt(0.0001 / 4) = 0.005
    assert f["sortino"] == pytest.approx(0.005 / 0.005 * ROOT)
    assert f["calmar"] == pytest.approx(3.0)
    with_rate = figures.risk_figures(r, 0.3, -0.1, risk_free=0.0252)   # 0.0001 a day
    assert with_rate["sharpe"] == pytest.approx(0.0049 / std * ROOT)


@pytest.mark.parametrize("returns", [[], [0.01], [0.01, 0.01]])
def test_risk_figures_undefined_are_none(returns):
    f = figures.risk_figures(returns, 0.0, 0.0)
    assert f["sharpe"] is None and f["calmar"] is None


def test_drawdowns_with_start_trough_and_recovery():
    equity = [100, 110, 99, 104, 88, 111, 105, 106]
    times = ["2024-01-%02d 15:00:00" % d for d in range(2, 10)]
    deep, shallow = figures.deepest_drawdowns(times, equity)
    assert (deep["start"], deep["trough"], deep["recovery"]) == (times[1], times[4], times[5])
    assert deep["depth"] == pytest.approx(88 / 110 - 1) and deep["amount"] == 22
    assert (deep["bars"], deep["trading_days"], deep["calendar_days"], deep["recovered"]) == (4, 5, 4, True)
    assert (shallow["start"], shallow["trough"], shallow["recovery"]) == (times[5], times[6], None)
    assert shallow["depth"] == pytest.approx(105 / 111 - 1) and not shallow["recovered"]
    assert figures.max_drawdown(equity) == pytest.approx(-0.2)


def test_only_the_five_deepest_drawdowns_are_listed():
    equity = [100, 99, 100, 98, 100, 97, 100, 96, 100, 95, 100, 94, 100]
    times = ["2024-01-02 10:%02d:00" % i for i in range(len(equity))]
    assert [round(d["depth"], 2) for d in figures.deepest_drawdowns(times, equity)] == [
        -0.06, -0.05, -0.04, -0.03, -0.02]


def test_beta_of_a_doubled_series():
    b = [0.01, -0.02, 0.015, 0.0]
    beta, corr = figures.beta_to([2 * x for x in b], b)
    assert beta == pytest.approx(2.0) and corr == pytest.approx(1.0)


# ---------------------------------------------------------------- buy-and-hold

@pytest.mark.parametrize("fee, shares_a, curve", [
    (lambda amount, code: 0.0, 2500, [10000, 10000, 2500 * 2.1 + 5000 * 0.9, 2500 * 2.2 + 5000 * 1.1]),
    # a 5 yuan fee: 2500 shares at 2.0 would cost 5005 of a 5000 budget, so one lot less (4900 of B);
    # 290 yuan stay cash
    (lambda amount, code: 5.0, 2400, [9995, 9990, 290 + 2400 * 2.1 + 4900 * 0.9, 290 + 2400 * 2.2 + 4900 * 1.1]),
])
def test_buy_and_hold_buys_each_code_on_its_first_bar(fee, shares_a, curve):
    prices = {"A": np.array([np.nan, 2.0, 2.1, 2.2]), "B": np.array([1.0, 1.0, 0.9, 1.1])}
    equity, shares = figures.benchmark_equity(prices, 10000.0, fee)
    assert shares["A"] == shares_a
    assert equity == pytest.approx(curve)


def test_outside_limits_counts_bars_against_the_limits_then_in_force():
    price = [1.0, 1.2, 0.8, 0.95, np.nan]
    f = figures.outside_limits(price, [1.1, 1.1, 1.1, 1.1, 1.1], [0.9, 0.9, 0.9, 1.0, 0.9])
    assert (f["bars"], f["bars_above"], f["bars_below"]) == (4, 1, 2)
    assert f["share_below"] == pytest.approx(0.5)


# ---------------------------------------------------------------- a whole run

@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return run_backtest(days=20, seed=5, out_dir=str(tmp_path_factory.mktemp("figures")), strategy=velmora,
                        progress=False, report=False)


def test_grid_profit_and_open_shares_add_up_to_the_run_result(run):
    f = run.summary["figures"]
    total = f["grid"]["realised_profit"] + f["grid"]["unrealised_profit"]
    assert total == pytest.approx(run.summary["end_equity"] - run.summary["start_equity"], abs=0.02)
    held = sum(p["shares"] for p in run.summary["final_positions"].values())
    assert f["grid"]["open_shares"] == held


def test_summary_json_carries_every_figure_beside_buy_and_hold(run):
    summary = json.load(open(os.path.join(run.run_dir, "summary.json"), encoding="utf-8"))
    f = summary["figures"]
    values = figures.figure_values(f)
    assert list(values) == list(figures.FIGURE_NAMES)
    assert values["total_return"] == pytest.approx(summary["total_return"], abs=1e-6)
    assert set(f["risk"]["strategy"]) == set(f["risk"]["buy_and_hold"])
    assert f["benchmark"]["excess_return"] == pytest.approx(
        f["risk"]["strategy"]["total_return"] - f["risk"]["buy_and_hold"]["total_return"])
    equity = pd.read_csv(os.path.join(run.run_dir, "equity.csv"))
    assert equity["buy_and_hold"].iloc[0] == pytest.approx(summary["start_equity"], rel=1e-3)
    assert f["benchmark"]["end_equity"] == pytest.approx(equity["buy_and_hold"].iloc[-1], abs=0.01)


def test_round_trips_csv_lists_each_trip_with_its_profit(run):
    trips = pd.read_csv(os.path.join(run.run_dir, "round_trips.csv"))
    closed = trips[~trips["open"]]
    assert len(closed) == run.summary["figures"]["round_trips"]["count"]
    assert closed["profit"].sum() == pytest.approx(run.summary["figures"]["grid"]["realised_profit"], abs=0.05)


def test_the_risk_free_rate_option_reaches_sharpe(tmp_path):
    result = run_backtest(days=10, seed=5, out_dir=str(tmp_path), strategy=velmora, progress=False,
                          report=False, risk_free=0.0252)
    s = result.summary["figures"]["risk"]["strategy"]
    assert result.summary["figures"]["risk_free_rate"] == 0.0252
    assert s["sharpe"] == pytest.approx((s["daily_mean"] - 0.0001) / s["daily_std"] * ROOT)

"""The account of the sample run worked out again from trades.csv, orders.csv and the bars alone,
with the fee schedule as documented, agrees with summary.json."""

import json
import os
from collections import Counter, defaultdict
from decimal import ROUND_HALF_UP, Decimal

import pandas as pd
import pytest

import velmora
from velmora_sim import run_backtest
from velmora_sim.data import generate_bars
from velmora_sim.runner import WARMUP_DAYS
from velmora_sim.sample import SAMPLE_PLAN, parse_plan, plan_start_prices

DAYS, SEED, CASH = 30, 1, 100000.0
RATE, MINIMUM = Decimal("0.0003"), Decimal("5")   # the default commission; the sample's codes are ETFs


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    result = run_backtest(days=DAYS, seed=SEED, out_dir=str(tmp_path_factory.mktemp("sample")), strategy=velmora,
                          progress=False, report=False)
    folder = result.run_dir
    trades = pd.read_csv(os.path.join(folder, "trades.csv"), dtype={"order_id": int})
    orders = pd.read_csv(os.path.join(folder, "orders.csv"), keep_default_na=False)
    summary = json.load(open(os.path.join(folder, "summary.json"), encoding="utf-8"))
    bars = generate_bars(plan_start_prices(parse_plan(SAMPLE_PLAN)), days=DAYS, seed=SEED, start="2024-01-02",
                         warmup_days=WARMUP_DAYS)
    closes = {code: pd.Series(s.close, index=pd.DatetimeIndex(s.times).strftime("%Y-%m-%d %H:%M:%S"))
              for code, s in bars.series.items()}
    return trades, orders, summary, closes


def fen(value):
    return float(Decimal(value).quantize(Decimal("0.01"), rounding=ROUND_HALF_UP))


def test_the_sample_run_has_something_to_check(sample):
    trades, orders, _summary, _closes = sample
    assert len(trades) > 10 and (orders["status"] == "rejected").any()


def test_every_order_is_filled_once_or_refused_with_its_reason(sample):
    trades, orders, summary, _closes = sample
    filled = orders[orders["status"] == "filled"]
    assert sorted(filled["order_id"]) == sorted(trades["order_id"])
    refused = orders[orders["status"] == "rejected"]
    assert (refused["rule"] != "").all() and (refused["reason"] != "").all()
    assert dict(Counter(refused["rule"])) == summary["rejections"]
    assert summary["orders"]["rejected"] == len(refused) and summary["orders"]["placed"] == len(orders)


def test_fills_are_at_the_traded_close_with_the_documented_fees(sample):
    trades, _orders, _summary, closes = sample
    for t in trades.itertuples():
        assert t.price == closes[t.code][t.time]
        amount = Decimal(int(t.quantity)) * Decimal(repr(t.price))
        assert t.amount == fen(amount)
        assert t.fee == fen(max(amount * RATE, MINIMUM))  # funds: commission only
        assert t.quantity % 100 == 0 or t.side == "sell"


def test_cash_and_shares_recomputed_agree_and_never_go_negative(sample):
    trades, _orders, summary, closes = sample
    cash = Decimal(repr(CASH))
    held = defaultdict(int)
    bought_today = defaultdict(int)
    day = None
    for t in trades.itertuples():
        if t.time[:10] != day:
            day, bought_today = t.time[:10], defaultdict(int)
        amount, fee = Decimal(repr(t.amount)), Decimal(repr(t.fee))
        if t.side == "buy":
            cash -= amount + fee
            held[t.code] += t.quantity
            bought_today[t.code] += t.quantity
        else:
            assert held[t.code] - bought_today[t.code] >= t.quantity  # T+1: only earlier shares are sold
            cash += amount - fee
            held[t.code] -= t.quantity
        assert cash >= 0 and held[t.code] >= 0
        assert float(cash) == t.cash_after and held[t.code] == t.position_after
    assert float(cash) == summary["final_cash"]
    value = Decimal(0)
    for code, position in summary["final_positions"].items():
        assert position["shares"] == held[code]
        value += held[code] * Decimal(repr(float(closes[code].iloc[-1])))
    assert summary["end_equity"] == pytest.approx(float(cash + value), abs=0.005)
    assert summary["fees"] == pytest.approx(float(trades["fee"].sum()), abs=0.001)

"""The account and the exchange's rules: each rule accepts its boundary case and refuses the one beyond;
the fee schedule on worked orders; dividends and splits across a back-test; plan and account parting."""

import json
import os

import numpy as np
import pandas as pd
import pytest

from velmora_sim import run_backtest, run_paper
from velmora_sim.broker import BUY, SELL, STATUS_FILLED, STATUS_REJECTED, Broker
from velmora_sim.data import BarData, BarSeries, DividendEvent
from velmora_sim.fees import FeeSchedule, to_fen
from velmora_sim.settings import Account, MarketRules

SHARE, FUND, GROWTH, T0_FUND = "600000.SH", "512880.SH", "300750.SZ", "513100.SH"
DAYS = ("2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05")
MINUTES = ("09:31", "09:32", "10:00", "15:00")


def series(code, closes):
    """Bars of a code: a close per day, the same price all day (one day a list of closes)."""
    times, prices = [], []
    for day, close in zip(DAYS, closes):
        per_bar = close if isinstance(close, (list, tuple)) else [close] * len(MINUTES)
        for minute, price in zip(MINUTES, per_bar):
            times.append("%sT%s" % (day, minute))
            prices.append(price)
    times = np.array(times, dtype="datetime64[s]")
    return BarSeries(code, times, prices, prices, prices, prices, [1] * len(prices))


class Script:
    """A strategy that places the given orders: {(day, minute): [(op, code, shares), ...]}."""

    def __init__(self, orders):
        self.orders = orders

    def handlebar(self, ctx, g, ttd, account, passorder, detail):
        g["first_run"] = False
        text = ttd(ctx.get_bar_timetag(ctx.barpos), "%Y-%m-%d %H:%M:%S")
        for op, code, shares in self.orders.get((text[:10], text[11:16]), ()):
            label = "velmora反弹买入" if op == BUY else "velmora回落卖出"
            passorder(op, 1101, ctx.accID, code, 3, 0, shares, "velmora", 1, label, ctx)

    def order_callback(self, ctx, report, g):
        pass

    def on_trade_response(self, ctx, trade):
        pass


def plan_for(*codes):
    return "".join('"%s":{"name":"%s"},\n' % (code, code[:6]) for code in codes)


def backtest(tmp_path, closes, orders, events=(), **settings):
    data = BarData({code: series(code, c) for code, c in closes.items()}, events)
    return run_backtest(plan_text=plan_for(*closes), bars=data, strategy=Script(orders), out_dir=str(tmp_path),
                        progress=False, report=False, **settings)


def outcome(result, n):
    order = result.orders[n]
    return order.status, order.rule


FILLED, NO_RULE = STATUS_FILLED, ""


# ---------------------------------------------------------------- cash

@pytest.mark.parametrize("cash, expected", [
    (1005.00, (FILLED, NO_RULE)),          # 1,000 shares at 1.00 plus the 5.00 minimum commission
    (1004.99, (STATUS_REJECTED, "cash")),
])
def test_a_buy_needs_cash_for_amount_and_fees(tmp_path, cash, expected):
    result = backtest(tmp_path, {FUND: [1.0, 1.0]}, {(DAYS[0], "09:31"): [(BUY, FUND, 1000)]}, cash=cash)
    assert outcome(result, 0) == expected
    assert result.summary["final_cash"] >= 0
    if expected[0] == FILLED:
        assert result.summary["final_cash"] == 0.0


# ---------------------------------------------------------------- T+1 and held shares

@pytest.mark.parametrize("code, sale_day, rules, expected", [
    (FUND, DAYS[1], {}, (FILLED, NO_RULE)),                       # the next trading day
    (FUND, DAYS[0], {}, (STATUS_REJECTED, "t_plus_1")),           # the same day
    (SHARE, DAYS[0], {}, (STATUS_REJECTED, "t_plus_1")),
    (T0_FUND, DAYS[0], {}, (FILLED, NO_RULE)),                    # a cross-border fund trades T+0
    (FUND, DAYS[0], {"t0_codes": (FUND,)}, (FILLED, NO_RULE)),    # listed as T+0
    (T0_FUND, DAYS[0], {"t0_prefixes": ()}, (STATUS_REJECTED, "t_plus_1")),
    (FUND, DAYS[0], {"t_plus_1": False}, (FILLED, NO_RULE)),
])
def test_shares_bought_today_are_sellable_the_next_trading_day(tmp_path, code, sale_day, rules, expected):
    orders = {(DAYS[0], "09:31"): [(BUY, code, 1000)], (sale_day, "10:00"): [(SELL, code, 1000)]}
    result = backtest(tmp_path, {code: [1.0, 1.0]}, orders, rules=MarketRules(**rules))
    assert outcome(result, 1) == expected


def test_cash_from_a_sale_is_usable_at_once(tmp_path):
    orders = {(DAYS[0], "09:31"): [(BUY, FUND, 1000)],
              (DAYS[1], "09:31"): [(SELL, FUND, 1000), (BUY, FUND, 900)]}  # 995 back, 905 spent
    result = backtest(tmp_path, {FUND: [1.0, 1.0]}, orders, cash=1005.0)
    assert [o.status for o in result.orders] == [FILLED] * 3


@pytest.mark.parametrize("sale, expected", [
    (1000, (FILLED, NO_RULE)),
    (1001, (STATUS_REJECTED, "shares")),
])
def test_a_sale_needs_the_shares_held(tmp_path, sale, expected):
    orders = {(DAYS[0], "09:31"): [(BUY, FUND, 1000)], (DAYS[1], "09:31"): [(SELL, FUND, sale)]}
    result = backtest(tmp_path, {FUND: [1.0, 1.0]}, orders)
    assert outcome(result, 1) == expected
    assert result.summary["final_positions"][FUND]["shares"] >= 0


# ---------------------------------------------------------------- lots

@pytest.mark.parametrize("op, shares, lot_size, expected", [
    (BUY, 100, 100, (FILLED, NO_RULE)),
    (BUY, 150, 100, (STATUS_REJECTED, "lot")),
    (BUY, 150, 1, (FILLED, NO_RULE)),
    (SELL, 150, 100, (FILLED, NO_RULE)),       # a sale may include an odd lot
])
def test_buys_are_whole_lots_and_sales_may_hold_an_odd_lot(tmp_path, op, shares, lot_size, expected):
    orders = {(DAYS[0], "09:31"): [(BUY, FUND, 1000)], (DAYS[1], "09:31"): [(op, FUND, shares)]}
    result = backtest(tmp_path, {FUND: [1.0, 1.0]}, orders, rules=MarketRules(lot_size=lot_size))
    assert outcome(result, 1) == expected
    if expected[1] == "lot":
        assert "150 shares" in result.orders[1].detail and result.orders[1].reason


# ---------------------------------------------------------------- price limits

@pytest.mark.parametrize("code, previous, price, op, rules, expected", [
    (SHARE, 10.00, 11.00, BUY, {}, (STATUS_REJECTED, "price_limit")),   # the upper limit
    (SHARE, 10.00, 10.99, BUY, {}, (FILLED, NO_RULE)),                  # one tick inside
    (SHARE, 10.00, 9.00, SELL, {}, (STATUS_REJECTED, "price_limit")),   # the lower limit
    (SHARE, 10.00, 9.01, SELL, {}, (FILLED, NO_RULE)),
    (GROWTH, 10.00, 12.00, BUY, {}, (STATUS_REJECTED, "price_limit")),  # 20 % for 300...
    (GROWTH, 10.00, 11.99, BUY, {}, (FILLED, NO_RULE)),
    (FUND, 1.000, 1.100, BUY, {}, (STATUS_REJECTED, "price_limit")),    # a fund's tick is 0.001
    (FUND, 1.000, 1.099, BUY, {}, (FILLED, NO_RULE)),
    (SHARE, 10.00, 10.50, BUY, {"limit_rates": {SHARE: 0.05}}, (STATUS_REJECTED, "price_limit")),
    (SHARE, 10.00, 10.49, BUY, {"limit_rates": {SHARE: 0.05}}, (FILLED, NO_RULE)),
    (SHARE, 10.00, 11.00, BUY, {"limit_rates": {SHARE: 0}}, (FILLED, NO_RULE)),
    (SHARE, 10.00, 11.00, BUY, {"price_limits": False}, (FILLED, NO_RULE)),
])
def test_no_buy_at_the_upper_limit_and_no_sale_at_the_lower(tmp_path, code, previous, price, op, rules, expected):
    orders = {(DAYS[0], "09:31"): [(BUY, code, 1000)], (DAYS[1], "10:00"): [(op, code, 100)]}
    result = backtest(tmp_path, {code: [previous, price]}, orders, cash=1e6, rules=MarketRules(**rules))
    assert outcome(result, 0) == (FILLED, NO_RULE)
    assert outcome(result, 1) == expected


def test_limits_on_an_ex_rights_day_start_from_the_adjusted_previous_close(tmp_path):
    # 10.00 before a 2-for-1 split: the limit of the ex-rights day is 10 % above 5.00.
    split = DividendEvent(DAYS[1].replace("-", ""), SHARE, 2.0, kind="split")
    orders = {(DAYS[1], "09:31"): [(BUY, SHARE, 100)], (DAYS[1], "10:00"): [(BUY, SHARE, 100)]}
    result = backtest(tmp_path, {SHARE: [10.0, [5.49, 5.49, 5.5, 5.5]]}, orders, events=[split])
    assert [o.status for o in result.orders] == [FILLED, STATUS_REJECTED]


# ---------------------------------------------------------------- fees

@pytest.mark.parametrize("code, side, amount, account, fees", [
    # 10,750 x 0.0001 is 1.075: booked 1.08 (to the fen, halves up), not the binary 1.07
    (FUND, BUY, 10750, {"commission": 0.0001, "min_commission": 0}, (1.08, 0.0, 0.0)),
    (FUND, BUY, 21250, {"commission": 0.0001, "min_commission": 0}, (2.13, 0.0, 0.0)),
    (FUND, BUY, 9000, {}, (5.0, 0.0, 0.0)),                                  # the minimum per order
    (FUND, BUY, 9000, {"etf_min_commission": False}, (2.7, 0.0, 0.0)),       # waived for funds
    (FUND, SELL, 20000, {}, (6.0, 0.0, 0.0)),                                # no tax on a fund
    (SHARE, BUY, 20000, {}, (6.0, 0.0, 0.2)),                                # transfer fee on shares
    (SHARE, SELL, 20000, {}, (6.0, 10.0, 0.2)),                              # stamp duty on share sales
    (SHARE, SELL, 12345, {}, (5.0, 6.17, 0.12)),
    (SHARE, SELL, 1010, {}, (5.0, 0.51, 0.01)),
    (SHARE, BUY, 0, {}, (0.0, 0.0, 0.0)),
])
def test_fee_schedule_on_worked_orders(code, side, amount, account, fees):
    booked = FeeSchedule(Account(**account), MarketRules()).fees(code, side, amount)
    assert (booked.commission, booked.stamp_duty, booked.transfer_fee) == fees
    assert booked.total == to_fen(sum(fees))


def test_a_fill_books_every_fee_and_the_amount_to_the_fen():
    broker = Broker(cash=100000.0, commission=0.0001, min_commission=0)
    trade = broker.fill(1, SHARE, BUY, 1075, 10.0, "velmora反弹买入", 0, "t")
    assert (trade.amount, trade.commission, trade.transfer_fee, trade.fee) == (10750.0, 1.08, 0.11, 1.19)
    assert broker.cash == 100000 - 10750 - 1.19


def test_rules_off_leave_only_the_commission():
    rules = MarketRules().off()
    assert (rules.t_plus_1, rules.lot_size, rules.price_limits, rules.stamp_duty, rules.transfer_fee) == \
        (False, 1, False, 0.0, 0.0)
    booked = FeeSchedule(Account(), rules).fees(SHARE, SELL, 20000)
    assert (booked.commission, booked.stamp_duty, booked.transfer_fee) == (6.0, 0.0, 0.0)


# ---------------------------------------------------------------- dividends and splits

def test_a_dividend_and_a_split_across_a_back_test(tmp_path):
    # Held 1,000 shares bought at 10.00; a dividend of 0.50 a share (10.00 -> 9.50 on its day),
    # then a 2-for-1 split (9.50 -> 4.75). The strategy sees adjusted prices; the account the traded ones.
    dividend = DividendEvent(DAYS[1].replace("-", ""), SHARE, 10.0 / 9.5)
    split = DividendEvent(DAYS[2].replace("-", ""), SHARE, 2.0, kind="split")
    orders = {(DAYS[0], "09:31"): [(BUY, SHARE, 1000)], (DAYS[3], "10:00"): [(SELL, SHARE, 2000)]}
    result = backtest(tmp_path, {SHARE: [10.0, 9.5, 4.75, 4.75]}, orders, events=[dividend, split],
                      commission=0.0, min_commission=0.0, rules=MarketRules(stamp_duty=0.0, transfer_fee=0.0))
    buy, sale = result.trades
    assert (buy.price, sale.price, sale.quantity) == (10.0, 4.75, 2000)   # unadjusted prices
    assert result.summary["dividends"] == 500.0
    assert result.summary["final_cash"] == 100000 - 10000 + 500 + 9500
    equity = pd.read_csv(os.path.join(result.run_dir, "equity.csv"))
    held = equity.groupby(equity["time"].str[:10])["shares " + SHARE].last().tolist()
    assert held == [1000, 1000, 2000, 0]
    assert equity["equity"].round(2).eq(100000.0).all()  # nothing is lost or made on ex-rights days


def test_a_paper_run_pays_the_same_dividend(tmp_path):
    dividend = DividendEvent(DAYS[1].replace("-", ""), SHARE, 10.0 / 9.5)
    data = BarData({SHARE: series(SHARE, [10.0, 9.5, 9.5])}, [dividend])
    result = run_paper(plan_text=plan_for(SHARE), bars=data, out_dir=str(tmp_path), progress=False, report=False,
                       strategy=Script({(DAYS[0], "09:32"): [(BUY, SHARE, 1000)]}), ticks_per_bar=1)
    assert result.trades[0].price == 10.0 and result.summary["dividends"] == 500.0


# ---------------------------------------------------------------- plan and account part

def test_a_run_whose_plan_and_account_part_shows_both_positions(tmp_path):
    # On its first day the sample plan sells a third of the block it bought that morning: the account
    # refuses the sale (T+1), but a back-test applies it to the plan all the same.
    result = run_backtest(days=3, seed=1, out_dir=str(tmp_path), progress=False)
    refused = next(o for o in result.orders if o.status == STATUS_REJECTED)
    assert (refused.code, refused.rule, refused.quantity) == ("512660.SH", "t_plus_1", 10000)
    parted = result.summary["plan_vs_account"]["512660.SH"]
    assert parted["first_parted"] == refused.time
    assert (parted["plan_position_then"], parted["account_shares_then"]) == (20000, 30000)
    assert result.summary["rejections"]["t_plus_1"] >= 1
    text = open(os.path.join(result.run_dir, "summary.txt"), encoding="utf-8").read()
    assert "Plan and account differ" in text and "Rejected orders by rule" in text
    orders = pd.read_csv(os.path.join(result.run_dir, "orders.csv"), keep_default_na=False)
    row = orders[orders["order_id"] == refused.order_id].iloc[0]
    assert (row["status"], row["rule"], row["fill_price"]) == ("rejected", "t_plus_1", "")
    assert "bought today (T+1)" in row["reason"]
    saved = json.load(open(os.path.join(result.run_dir, "summary.json"), encoding="utf-8"))
    assert saved["plan_vs_account"] == result.summary["plan_vs_account"]
    page = open(result.report_path, encoding="utf-8").read()
    assert "Plan and account differ" in page and refused.time[:16] in page
    assert "Rejected orders by rule" in page and "shares bought today (T+1)" in page

"""Back-test and paper trading side by side: both runs on the same inputs, their trades lined up."""

import os

import pandas as pd
import pytest

from velmora_sim.broker import BUY, SELL, Trade
from velmora_sim.cli import main
from velmora_sim.compare import BACKTEST_ONLY, BOTH, PAPER_ONLY, compare_runs, line_up


def trade(time, label, side, quantity, price, code="512880.SH"):
    return Trade(time=time, code=code, label=label, side=side, quantity=quantity, price=price)


FIRST, SALE, REBOUND = "velmora首次买入", "velmora回落卖出", "velmora反弹买入"


@pytest.mark.parametrize("backtest, paper, statuses", [
    # the same trades a bar apart, the paper fill at another price
    ([trade("d1 09:31", FIRST, BUY, 9000, 3.26)], [trade("d1 09:34", FIRST, BUY, 9000, 3.259)], [BOTH]),
    # a sale of two blocks in the back-test, of one in paper: neither matches
    ([trade("d1 09:31", FIRST, BUY, 9000, 3.26), trade("d1 13:55", SALE, SELL, 6000, 3.327)],
     [trade("d1 09:34", FIRST, BUY, 9000, 3.259), trade("d2 10:35", SALE, SELL, 3000, 3.377)],
     [BOTH, BACKTEST_ONLY, PAPER_ONLY]),
    # paper trades on where the back-test's plan had ended
    ([trade("d1 09:31", FIRST, BUY, 9000, 3.26)],
     [trade("d1 09:34", FIRST, BUY, 9000, 3.259), trade("d2 09:35", REBOUND, BUY, 3000, 3.33)],
     [BOTH, PAPER_ONLY]),
    ([], [], []),
])
def test_trades_are_lined_up_by_kind_and_quantity_in_order(backtest, paper, statuses):
    table = line_up(backtest, paper)
    assert table["status"].tolist() == statuses
    both = table[table["status"] == BOTH]
    assert (both["price_difference"] == (both["paper_price"] - both["backtest_price"]).round(6)).all()


def test_codes_are_lined_up_each_on_its_own():
    backtest = [trade("d1 09:31", FIRST, BUY, 100, 1.0, "A.SH"), trade("d1 09:31", FIRST, BUY, 100, 2.0, "B.SH")]
    paper = [trade("d1 09:34", FIRST, BUY, 100, 2.0, "B.SH")]
    table = line_up(backtest, paper)
    assert list(zip(table["code"], table["status"])) == [("A.SH", BACKTEST_ONLY), ("B.SH", BOTH)]


def test_compare_runs_both_modes_on_the_same_inputs(tmp_path):
    comparison = compare_runs(days=4, seed=5, out_dir=str(tmp_path), progress=False, report=False)
    table = comparison.table
    for mode, result, only in (("backtest", comparison.backtest, BACKTEST_ONLY),
                               ("paper", comparison.paper, PAPER_ONLY)):
        assert result.mode == mode and result.run_dir == os.path.join(str(tmp_path), mode)
        assert len(result.trades) == ((table["status"] == BOTH) | (table["status"] == only)).sum()
    assert comparison.backtest.summary["first_bar"] == comparison.paper.summary["first_bar"]
    saved = pd.read_csv(os.path.join(str(tmp_path), "compare.csv"), keep_default_na=False)
    assert saved["status"].tolist() == table["status"].tolist()


def test_compare_from_the_command_line(tmp_path, capsys):
    assert main(["compare", "--days", "2", "--out", str(tmp_path), "--no-progress", "--no-report"]) == 0
    printed = capsys.readouterr().out
    assert "back-test" in printed and "paper" in printed and "Trades lined up" in printed
    assert (tmp_path / "backtest" / "trades.csv").exists() and (tmp_path / "paper" / "trades.csv").exists()

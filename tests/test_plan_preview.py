"""`velmora-sim plan`: the ladder of a plan, the cash it needs, fees per step, crossings on bars."""
import os

import pytest

import velmora
from velmora_sim.cli import main
from velmora_sim.plan_preview import PlanRejected, crossings, ladder, read_plan
from velmora_sim.real_data import SSE_COMPOSITE_1MIN_2020_07

HERE = os.path.dirname(__file__)
SAMPLE_PLAN = os.path.join(HERE, "..", "examples", "sample_plan.txt")
SSE_PLAN = os.path.join(HERE, "..", "examples", "sse_plan.txt")
REAL_BARS = SSE_COMPOSITE_1MIN_2020_07


def no_fee(amount, code, side):
    return 0.0


@pytest.fixture(scope="module")
def sample():
    return read_plan(SAMPLE_PLAN, velmora)


def test_the_sample_plan_ladder_by_hand(sample):
    lad = ladder("512880.SH", sample["512880.SH"], no_fee)
    # base 0.892, one step down 0.8 %: the first tick below 0.892 x 0.992 = 0.884864 is 0.884, then each
    # next level below the one before, down to the lower limit 0.800 (0.805 x 0.992 = 0.79856 is below it)
    assert [r.price for r in lad.buys] == [0.884, 0.876, 0.868, 0.861, 0.854, 0.847, 0.840, 0.833, 0.826,
                                           0.819, 0.812, 0.805]
    assert {r.shares for r in lad.buys} == {10000}
    assert lad.cash_to_lower_limit == pytest.approx(10000 * 10.125)
    # the automatic first purchase: 2 blocks at the base price
    assert (lad.first_buy, lad.first_buy_cash) == (20000, pytest.approx(17840.0))
    # up 1 %: 0.892 x 1.01 = 0.90092 -> 0.901, 0.901 x 1.01 = 0.91001 -> 0.911; two blocks to sell
    assert [(r.price, r.position) for r in lad.sells] == [(0.901, 10000), (0.911, 0)]


def test_bottom_purchases_below_the_lower_limit(sample):
    lad = ladder("512880.SH", sample["512880.SH"], no_fee)
    first = lad.bottoms[0]
    # 5 % below the limit 0.800: 0.760; int(((0.8 - 0.76) / 0.76) / 0.01) = 5 blocks; limit 0.76 x 0.984
    assert (first.side, first.price, first.shares, first.limit) == ("bottom", 0.760, 50000, 0.748)
    # then one ordinary step (0.760 x 0.992 = 0.75392 -> 0.753) before the new limit 0.748
    assert (lad.bottoms[1].side, lad.bottoms[1].price) == ("buy", 0.753)
    assert lad.bottoms[2].side == "bottom"


@pytest.mark.parametrize("block, up, min_fee, warned", [
    (10000, 0.01, 5.0, False),     # 89.20 yuan a step against 10 yuan of fees
    (100, 0.001, 5.0, True),       # 0.09 yuan a step against 10 yuan
])
def test_a_step_that_earns_less_than_its_fees_is_flagged(sample, block, up, min_fee, warned):
    record = dict(sample["512880.SH"], oneGridAmount=block, upGridRate=up)
    lad = ladder("512880.SH", record, lambda amount, code, side: max(min_fee, amount * 0.0001))
    assert lad.step_profit == pytest.approx(block * 0.892 * up)
    assert lad.fees_exceed_step is warned


@pytest.mark.parametrize("closes, level, count", [
    ([1.0, 1.2, 0.9, 1.1, 1.1], 1.05, 3),
    ([1.0, 1.2, 0.9, 1.1], 1.0, 2),          # a close on the level is on neither side
    ([1.0, 1.0, 1.0], 1.0, 0),
    ([0.9, float("nan"), 1.1], 1.0, 1),
])
def test_crossings(closes, level, count):
    assert crossings(closes, [level]) == [count]


@pytest.mark.parametrize("text, said", [
    ('"512880.SH":{"name":"x","basePrice":1,"downPrice":0.9},\n',
     "参数错误：upPrice不存在，请检查velmora_config.txt文件"),
    ('"512880.SH":{"name":"x","basePrice":1,"upPrice":0.9,"downPrice":0.9,"upGridRate":0.01,"downGridRate":0.01,'
     '"oneGridAmount":100,"firstBuyFlag":"x","firstBuyGrids":1,"planPositionAmount":100},\n',
     "参数错误：上限价格不能小于下限价格，请检查velmora_config.txt文件"),
    ("short", "计划全部完成或者参数错误，"),
])
def test_a_plan_the_module_rejects_is_refused_with_its_words(tmp_path, capsys, text, said):
    plan = tmp_path / "plan.txt"
    plan.write_text(text)
    with pytest.raises(PlanRejected, match=said):
        read_plan(str(plan), velmora)
    assert main(["plan", str(plan), "--chart", ""]) == 2
    err = capsys.readouterr().err
    assert err.startswith("velmora-sim: error: the module did not accept the plan") and said in err


def test_the_command_prints_the_ladder_and_draws_it_over_the_bars(tmp_path, capsys):
    chart = tmp_path / "ladder.png"
    assert main(["plan", SSE_PLAN, "--bars", "512880.SH=" + REAL_BARS, "--price-scale", "0.001",
                 "--chart", str(chart)]) == 0
    out = capsys.readouterr().out
    assert "cash for the fall from the base to the lower limit" in out and "crossed" in out
    assert "WARNING" not in out
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(tmp_path) == ["ladder.png"]     # the module's read left nothing behind

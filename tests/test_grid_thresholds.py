"""Fallback and rebound thresholds, and the peak and trough after a trade."""
import pytest

import velmora
from conftest import console_lines, managed_g, plan_record

CODE = "512880.SH"


@pytest.fixture
def g():
    return managed_g({CODE: plan_record()})


@pytest.mark.parametrize("function, low, high, threshold, line", [
    (velmora.updateFallbackRate, 1.0, 1.1, 0.0347, "证券ETF512880.SH 正常回落阈值改为：3.47%"),
    (velmora.updateReboundRate, 0.8, 1.0, 0.059, "证券ETF512880.SH 大振幅反弹阈值改为：5.9%"),
    (velmora.updateFallbackRate, 1.0, 1.02, 0.0037, "证券ETF512880.SH 低波动精细化回落阈值改为：0.37%"),
    (velmora.updateReboundRate, 0.99, 1.0, 0.002, "证券ETF512880.SH 低波动精细化反弹阈值改为：0.2%"),
    (velmora.updateFallbackRate, 1.0, 1.0, 0.002, "证券ETF512880.SH 低波动精细化回落阈值改为：0.2%"),
    # Moves of exactly 0.2 and 0.03 are normal: both tests are strict.
    (velmora.updateFallbackRate, 4, 5, 0.0764, "证券ETF512880.SH 正常回落阈值改为：7.64%"),
    (velmora.updateReboundRate, 100, 103, 0.0115, "证券ETF512880.SH 正常反弹阈值改为：1.15%"),
])
def test_threshold_follows_the_size_of_the_move(g, capsys, function, low, high, threshold, line):
    result = function(CODE, low, high)
    assert type(result) is float and result == threshold
    assert console_lines(capsys) == [line]


@pytest.mark.parametrize("function", [velmora.updateFallbackRate, velmora.updateReboundRate])
def test_inverted_range_gives_least_threshold_silently(g, capsys, function):
    assert function(CODE, 1.1, 1.0) == 0.002
    assert console_lines(capsys) == []


RESET_LINE = "证券ETF512880.SH复原回落、反弹参数"


@pytest.mark.parametrize("last, trade, price, reset, mode", [
    ("买入", "买入", 1.0, True, "半坡重启"),     # inside the range
    ("买入", "买入", 0.7, False, "半坡累计"),    # below, same direction: accumulates
    ("买入", "卖出", 1.3, True, "半坡累计"),     # above, direction turns
    ("卖出", "卖出", 1.3, False, "半坡累计"),
    ("卖出", "买入", 1.2, True, "半坡重启"),     # on a limit counts as inside
    ("卖出", "卖出", 0.8, True, "半坡重启"),
])
def test_trade_restarts_or_carries_on_peak_and_trough(g, capsys, last, trade, price, reset, mode):
    state = g["otherParamObj"][CODE]
    state.update(max_price=1.1, min_price=0.9, lastTradeType=last, fallbackRate=0.03,
                 reboundRate=0.04)
    velmora.updateMaxMinPrice(CODE, trade, price)
    expected_extremes = (price, price) if reset else (1.1, 0.9)
    assert (state["max_price"], state["min_price"]) == expected_extremes
    assert console_lines(capsys) == ([RESET_LINE] if reset else [])
    assert state["inflectPointRestart"] == mode
    assert state["lastTradeType"] == trade
    expected_rates = (0.002, 0.04) if trade == "买入" else (0.03, 0.002)
    assert (state["fallbackRate"], state["reboundRate"]) == expected_rates


def test_unknown_trade_direction_resets_the_rebound_threshold(g):
    state = g["otherParamObj"][CODE]
    state.update(fallbackRate=0.03, reboundRate=0.04)
    velmora.updateMaxMinPrice(CODE, "其他", 1.0)
    assert (state["fallbackRate"], state["reboundRate"]) == (0.03, 0.002)
    assert state["lastTradeType"] == "其他"


"""A fresh run of the recorded sample matches the recording byte for byte.

The recording (tests/recorded_run/expected.json.gz) holds a back-test and a
live session over real minute bars: console lines, orders, order reports,
state file texts after each bar, final files and log lines. Any difference is
a change of behaviour; if it is meant, record again (see tests/recorded_run.py)
and review the diff.
"""
import pytest

import recorded_run

SECTIONS = ("console", "orders", "reports", "states", "files", "log")


@pytest.fixture(scope="module")
def runs():
    return recorded_run.run(), recorded_run.load_recording()


def test_recording_covers_every_kind_of_trade(runs):
    _, recorded = runs
    for label in ("backtest", "live"):
        remarks = {order[9] for order in recorded[label]["orders"]}
        assert remarks == {"velmora首次买入", "velmora回落卖出", "velmora反弹买入", "velmora底部横盘买入"}
        assert "参数保存成功" in recorded[label]["console"]
    assert {status for _, status, *_ in recorded["live"]["reports"]} == {50, 56}


@pytest.mark.parametrize("label", ["backtest", "live"])
@pytest.mark.parametrize("section", SECTIONS)
def test_run_matches_recording(runs, label, section):
    fresh, recorded = runs
    fresh_items, recorded_items = fresh[label][section], recorded[label][section]
    if isinstance(recorded_items, dict):
        fresh_items, recorded_items = sorted(fresh_items.items()), sorted(recorded_items.items())
    # Item by item in JSON text, so a number's kind counts and a diff shows the first change.
    assert [recorded_run.exact(item) for item in fresh_items] == \
        [recorded_run.exact(item) for item in recorded_items]

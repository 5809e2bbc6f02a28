"""Out-of-sample sweeps: train/test windows, ranking on the test windows, walk-forward picks;
ranking by every figure of a run."""

import os

import pandas as pd
import pytest

import velmora
from sweep_texts import PLAN
from velmora_sim import run_backtest
from velmora_sim.data import trading_days
from velmora_sim.figures import FIGURE_NAMES
from velmora_sim.real_data import SSE_COMPOSITE_1MIN_2020_07
from velmora_sim.sweep import cli
from velmora_sim.sweep.runs import expand
from velmora_sim.sweep.split import Split, train_test, walk_forward, windows
from velmora_sim.sweep.sweepfile import METRICS, SweepFileError, load_sweep
from velmora_sim.sweep.worker import summary_metrics

DAYS = ["d%02d" % k for k in range(1, 11)]


@pytest.mark.parametrize("split,expected", [
    # rolling: the test windows follow each other
    (Split(4, 2), [(1, "d01", "d04", "d05", "d06"), (2, "d03", "d06", "d07", "d08"),
                   (3, "d05", "d08", "d09", "d10")]),
    # windows that do not overlap at all
    (Split(4, 2, 6), [(1, "d01", "d04", "d05", "d06")]),
    (Split(3, 3, 1), [(k, DAYS[k - 1], DAYS[k + 1], DAYS[k + 2], DAYS[k + 4]) for k in range(1, 6)]),
    (Split(8, 3), []),  # too short for one window
])
def test_windows_of_trading_days(split, expected):
    found = [(n, train[0], train[-1], test[0], test[-1]) for n, train, test in windows(DAYS, split)]
    assert found == expected
    for _n, train, test in windows(DAYS, split):
        assert (len(train), len(test)) == (split.train_days, split.test_days)


def sweep_file(tmp_path, text):
    path = tmp_path / "sweep.toml"
    path.write_text(text + PLAN, encoding="utf-8")
    return load_sweep(str(path))


GENERATED_10 = '[[instruments]]\ncode = "512880.SH"\ngenerated = { days = 10, seeds = [1, 2] }\n'
TWO_RATES = "[vary]\nupGridRate = [0.008, 0.012]\n"


@pytest.mark.parametrize("split,message", [
    ("[split]\ntrain_days = 4\n", "split.test_days: missing"),
    ("[split]\ntrain_days = 0\ntest_days = 2\n", "split.train_days: expected a whole number"),
    ("[split]\ntrain_days = 4\ntest_days = \"2\"\n", "split.test_days: expected a whole number"),
    ("[split]\ntrain_days = 4\ntest_days = 2\nstep = 1\n", "split.step: unknown key"),
    ("split = 3\n", "split: expected a table"),
])
def test_a_bad_split_names_its_key(tmp_path, split, message):
    with pytest.raises(SweepFileError, match=message.replace(".", r"\.")):
        sweep_file(tmp_path, split + GENERATED_10 + TWO_RATES)


def test_a_split_sweep_runs_every_set_on_every_train_and_test_window(tmp_path):
    sweep = sweep_file(tmp_path, "[split]\ntrain_days = 4\ntest_days = 3\n" + GENERATED_10 + TWO_RATES)
    runs = expand(sweep)
    days = [d.isoformat() for d in trading_days("2024-01-02", 10)]
    # windows: train days 1-4 / test 5-7, train 4-7 / test 8-10
    spans = [(1, "train", days[0], days[3]), (1, "test", days[4], days[6]),
             (2, "train", days[3], days[6]), (2, "test", days[7], days[9])]
    assert len(runs) == 2 * len(spans) * 2  # seeds x windows and roles x rates
    assert [(r["window"], r["role"], r["start"], r["end"]) for r in runs[:8:2]] == spans
    assert [r["params"]["upGridRate"] for r in runs[:4]] == [0.008, 0.012, 0.008, 0.012]
    assert len({r["key"] for r in runs}) == len(runs)


REAL_BARS = SSE_COMPOSITE_1MIN_2020_07


def test_a_bar_file_is_split_on_its_own_trading_days(tmp_path):
    sweep = sweep_file(tmp_path, "[split]\ntrain_days = 3\ntest_days = 2\nstep_days = 3\n"
                       '[[instruments]]\ncode = "510210.SH"\nbars = "%s"\nprice_scale = 0.001\nbasePrice = 3.0\n'
                       '[[periods]]\nstart = "2020-07-02"\n' % os.path.abspath(REAL_BARS)
                       + "[vary]\nupGridRate = [0.01]\n")
    # the file's days from 2020-07-02 on: 07-02, 03, 06 .. 10, 13, 14, 15; the third window lacks a test day
    spans = [(r["window"], r["role"], r["start"], r["end"]) for r in expand(sweep)]
    assert spans == [(1, "train", "2020-07-02", "2020-07-06"), (1, "test", "2020-07-07", "2020-07-08"),
                     (2, "train", "2020-07-07", "2020-07-09"), (2, "test", "2020-07-10", "2020-07-13")]


def test_a_period_too_short_to_split_is_refused(tmp_path):
    message = r"split: 512880\.SH has 10 trading days in period .*; one window needs 8 \+ 3"
    with pytest.raises(SweepFileError, match=message):  # on reading, where the runs are counted
        expand(sweep_file(tmp_path, "[split]\ntrain_days = 8\ntest_days = 3\n" + GENERATED_10 + TWO_RATES))


def outcomes(rows):
    """A sweep table of hand-made outcomes: (run, window, role, upGridRate, total_return, status)."""
    table = pd.DataFrame(rows, columns=["run", "window", "role", "upGridRate", "total_return", "status"])
    table.insert(1, "code", "512880.SH")
    table.insert(2, "bars", "generated seed 1")
    table.insert(5, "period", "all")
    return table[["run", "code", "bars", "window", "role", "period", "upGridRate", "status", "total_return"]]


# Set A (0.01) is best on every train window and worse on every test window than set B (0.02).
HAND_MADE = outcomes([
    (0, 1, "train", 0.01, 0.10, "ok"), (1, 1, "train", 0.02, 0.02, "ok"),
    (2, 1, "test", 0.01, -0.02, "ok"), (3, 1, "test", 0.02, 0.03, "ok"),
    (4, 2, "train", 0.01, 0.08, "ok"), (5, 2, "train", 0.02, 0.04, "ok"),
    (6, 2, "test", 0.01, 0.00, "ok"), (7, 2, "test", 0.02, 0.01, "ok"),
    (8, 2, "test", 0.01, 9.99, "failed"),  # a failed run counts for nothing
])


@pytest.mark.parametrize("ascending,order", [(False, [0.02, 0.01]), (True, [0.01, 0.02])])
def test_sets_are_ranked_on_their_test_windows_with_the_train_mean_beside(ascending, order):
    ranked = train_test(HAND_MADE, "total_return", ascending)
    assert ranked["upGridRate"].tolist() == order
    by_set = ranked.set_index("upGridRate")
    assert by_set.loc[0.01, ["test", "train", "gap"]].tolist() == pytest.approx([-0.01, 0.09, 0.10])
    assert by_set.loc[0.02, ["test", "train", "gap"]].tolist() == pytest.approx([0.02, 0.03, 0.01])
    assert by_set["windows"].tolist() == [2, 2]


def test_walk_forward_takes_the_train_winner_to_the_test_days():
    picks = walk_forward(HAND_MADE, "total_return")
    found = picks[["window", "upGridRate", "train", "test", "test rank", "sets"]].values.ravel().tolist()
    assert found == pytest.approx([1, 0.01, 0.10, -0.02, 2, 2, 2, 0.01, 0.08, 0.00, 2, 2])


@pytest.mark.parametrize("metric", METRICS)
def test_every_figure_can_rank_a_sweep(tmp_path, metric):
    assert cli.add_arguments(__import__("argparse").ArgumentParser()).parse_args(
        ["sweep.toml", "--rank", metric]).rank == metric
    sweep = sweep_file(tmp_path, '[sweep]\nrank = "%s"\n' % metric + GENERATED_10 + TWO_RATES)
    assert sweep.rank == metric


def test_a_run_outcome_carries_every_figure(tmp_path):
    assert set(FIGURE_NAMES) <= set(METRICS)
    result = run_backtest(days=5, seed=2, out_dir=str(tmp_path / "run"), strategy=velmora, progress=False,
                          report=False)
    metrics = summary_metrics(result.summary, "512880.SH")
    assert set(METRICS) <= set(metrics)
    figures = result.summary["figures"]
    assert metrics["win_rate"] == figures["round_trips"]["win_rate"]
    assert metrics["sharpe"] == figures["risk"]["strategy"]["sharpe"]
    assert metrics["benchmark_total_return"] == figures["risk"]["buy_and_hold"]["total_return"]
    assert metrics["total_return"] == result.summary["total_return"]

"""The run's PNG charts: drawn with less work than matplotlib's plain way, showing the same pixels."""

import io

import numpy as np
import pytest
from PIL import Image

import velmora
from velmora_sim import charts, run_backtest
from velmora_sim.charts import plt


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(int)


@pytest.mark.parametrize("values", [
    np.repeat([1.0, 1.2, 1.1, 1.1, 0.9], 4000),
    np.r_[np.full(500, np.nan), np.repeat([2.0, 2.5], 3000), np.full(700, np.nan), np.repeat([2.2], 900)],
    np.r_[np.repeat([3.0, 3.3], 200), np.nan],  # unknown on the last bar; short enough to be snapped
    np.repeat([3.0, 3.3], 256), np.r_[np.repeat([3.0, 3.3], 256), 3.3],  # 1,023 and 1,025 vertices every bar
])
@pytest.mark.parametrize("linestyle", ["-", "--"])
def test_a_step_line_through_its_change_points_is_the_step_line_through_every_bar(values, linestyle):
    def png(step):
        fig, ax = plt.subplots(figsize=(7, 2.4))
        step(ax)
        ax.set_xlim(0, len(values) - 1)
        ax.set_ylim(np.nanmin(values) - 0.1, np.nanmax(values) + 0.1)
        charts._tight_layout(fig)
        return pixels(charts._png(fig))
    style = dict(color="#9467bd", linewidth=1.1, linestyle=linestyle)
    every_bar = png(lambda ax: ax.step(np.arange(len(values)), values, where="post", **style))
    changes = png(lambda ax: charts._steps(ax, values, **style))
    assert np.abs(every_bar - changes).max() <= 16  # a shade of antialiasing at most


@pytest.fixture(scope="module")
def outcome(tmp_path_factory):
    """A finished short run and its equity table, as the charts get them."""
    from velmora_sim import report
    seen = {}
    original = report.write_outputs

    def keep(outcome, write_report=True):
        seen["outcome"] = outcome
        return original(outcome, write_report=False)
    report.write_outputs = keep
    try:
        run = run_backtest(days=4, seed=9, out_dir=str(tmp_path_factory.mktemp("charts")), strategy=velmora,
                           progress=False)
    finally:
        report.write_outputs = original
    return seen["outcome"], run.equity


def test_one_figure_reused_code_after_code_draws_what_fresh_figures_draw(outcome):
    outcome, equity = outcome
    codes = list(outcome.data.series)
    fresh = [charts.price_chart(outcome, equity, code, False) for code in codes]
    figure = charts.price_figure()
    reused = [charts.price_chart(outcome, equity, code, False, figure) for code in reversed(codes)][::-1]
    plt.close(figure[0])
    assert [np.array_equal(pixels(a), pixels(b)) for a, b in zip(fresh, reused)] == [True] * len(codes)


def test_every_chart_is_an_opaque_picture_at_100_dpi(outcome):
    outcome, equity = outcome
    for name, png in charts.draw_all(outcome, equity):
        image = Image.open(io.BytesIO(png))
        assert image.mode == "RGB" and image.size[0] == 1200, name
        assert [round(v) for v in image.info["dpi"]] == [100, 100], name


def test_a_see_through_figure_keeps_its_alpha():
    fig, ax = plt.subplots(figsize=(3, 2))
    fig.patch.set_alpha(0.0)
    ax.plot([0, 1], [0, 1])
    assert Image.open(io.BytesIO(charts._png(fig))).mode == "RGBA"


def test_charts_drawn_by_forked_workers_are_the_ones_drawn_here_in_the_same_order(outcome):
    outcome, equity = outcome
    here = charts.draw_all(outcome, equity, workers=1)
    shared = charts.draw_all(outcome, equity, workers=3)
    assert [name for name, _png in shared] == [name for name, _png in here] == \
        ["price-" + code for code in outcome.data.series] + ["equity", "positions"]
    assert all(np.array_equal(pixels(a), pixels(b)) for (_n, a), (_m, b) in zip(here, shared))


def test_a_chart_that_fails_in_a_worker_fails_the_drawing(outcome, monkeypatch):
    outcome, equity = outcome

    def broken(*_args):
        raise ValueError("no equity to draw")
    monkeypatch.setattr(charts, "equity_chart", broken)
    with pytest.raises(ValueError, match="no equity to draw"):
        charts.draw_all(outcome, equity, workers=2)

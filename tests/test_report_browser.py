"""The run report as a person sees it: opened in real headless chromium, charts drawn,
hover, zoom and pan working, a long run drawn with a few points per pixel and every trade.
"""

import numpy as np
import pytest

import browser
import velmora
from velmora_sim import run_backtest

CHARTS = """
var R = window.velmoraReport;
if (!R) return null;
return R.charts.map(function (c) {
  var cv = c.canvas, px = c.ctx.getImageData(0, 0, cv.width, cv.height).data, ink = 0;
  for (var i = 3; i < px.length; i += 4) if (px[i]) ink++;
  return {id: c.desc.id, plot_width: c.plotWidth(), height: cv.clientHeight, ink: ink,
          drawn: +cv.dataset.drawn, dense: +cv.dataset.dense, markers: +cv.dataset.markers,
          all_markers: c.markers.length,
          dense_series: c.series.filter(function (s) { return !!s.values; }).length};
});
"""

HOVER_FIRST_TRADE = """
var R = window.velmoraReport, c = R.charts[0], m = c.markers[0], rect = c.canvas.getBoundingClientRect();
c.canvas.dispatchEvent(new MouseEvent("mousemove", {bubbles: true, clientX: rect.left + c.xOf(m.i),
                                                    clientY: rect.top + c.yOf(m.v)}));
var tip = document.getElementById("tooltip");
return {bar: m.i, shown: tip.style.display, text: tip.innerText};
"""

ZOOM_AND_PAN = """
var R = window.velmoraReport, c = R.charts[0], rect = c.canvas.getBoundingClientRect();
var x = rect.left + c.plotWidth() * 0.3 + 64, y = rect.top + 60;
var full = [R.view.a, R.view.b], under = c.barAt(x - rect.left);
for (var k = 0; k < 3; k++)
  c.canvas.dispatchEvent(new WheelEvent("wheel", {bubbles: true, cancelable: true, deltaY: -100,
                                                  clientX: x, clientY: y}));
var zoomed = [R.view.a, R.view.b], stillUnder = c.barAt(x - rect.left);
c.canvas.dispatchEvent(new MouseEvent("mousedown", {bubbles: true, clientX: x, clientY: y}));
c.canvas.dispatchEvent(new MouseEvent("mousemove", {bubbles: true, clientX: x - 200, clientY: y}));
window.dispatchEvent(new MouseEvent("mouseup", {bubbles: true}));
var panned = [R.view.a, R.view.b];
var others = R.charts.map(function (o) { return o.barAt(64); });
return {full: full, zoomed: zoomed, under: under, still_under: stillUnder, panned: panned,
        plot_width: c.plotWidth(), left_bars: others};
"""

SHOW_BARS = """
var R = window.velmoraReport;
R.setView(%d, %d);
return R.charts.map(function (c) {
  return {id: c.desc.id, dense: +c.canvas.dataset.dense, markers: +c.canvas.dataset.markers};
});
"""


TRADES_TABLE = """
var R = window.velmoraReport, t = R.tables[R.tables.length - 1], holder = document.getElementById(t.desc.id);
function shown() { return Array.prototype.map.call(holder.querySelectorAll("tbody tr"), function (tr) {
  return Array.prototype.map.call(tr.cells, function (td) { return td.textContent; }); }); }
var out = {id: t.desc.id, all: shown(), pager: holder.querySelector(".pager").textContent};
var price = holder.querySelectorAll("th")[5];
price.click(); price.click();
out.by_price_down = shown();
t.size = 5; t.page = 0; t.render();
holder.querySelector("button[data-go='1']").click();
out.second_page = shown();
out.second_pager = holder.querySelector(".pager").textContent;
return out;
"""


def chart_ids(run):
    return ["chart-price-" + code.replace(".", "-") for code in run.summary["final_positions"]] + \
        ["chart-equity", "chart-drawdown", "chart-positions", "chart-cash"]


@pytest.fixture(scope="module")
def short(tmp_path_factory):
    browser.chromium()
    return run_backtest(days=10, seed=5, out_dir=str(tmp_path_factory.mktemp("short")), strategy=velmora,
                        progress=False)


@pytest.fixture(scope="module")
def long(tmp_path_factory):
    """Half a year of minute bars for two codes: far more bars than pixels."""
    browser.chromium()
    return run_backtest(days=120, seed=3, out_dir=str(tmp_path_factory.mktemp("long")), strategy=velmora,
                        progress=False)


def test_the_report_opens_without_script_errors_and_draws_every_chart(short, tmp_path):
    seen = browser.probe(short.report_path, CHARTS, tmp_path)
    assert seen["errors"] == []
    charts = seen["result"]
    assert [c["id"] for c in charts] == chart_ids(short)
    for chart in charts:
        assert chart["height"] > 100 and chart["plot_width"] > 600, chart
        assert chart["drawn"] > 0 and chart["ink"] > 0, chart
        assert chart["markers"] == chart["all_markers"], chart
    codes = list(short.summary["final_positions"])
    assert [c["all_markers"] for c in charts[:len(codes)]] == \
        [sum(t.code == code for t in short.trades) for code in codes]


def test_hovering_a_trade_shows_the_bar_time_the_price_and_the_trade(short, tmp_path):
    seen = browser.probe(short.report_path, HOVER_FIRST_TRADE, tmp_path)
    assert seen["errors"] == []
    hover = seen["result"]
    code = next(iter(short.summary["final_positions"]))
    trade = next(t for t in short.trades if t.code == code)
    close = short.equity["price " + code].iloc[hover["bar"]]
    assert hover["shown"] == "block"
    lines = hover["text"].splitlines()
    assert lines[0] == trade.time[:16]
    assert "close: %.3f" % close in lines
    trade_line = next(line for line in lines if trade.label in line)
    assert "%d @ %.3f" % (trade.quantity, trade.price) in trade_line


def test_wheel_zooms_around_the_pointer_and_drag_pans_every_chart(short, tmp_path):
    seen = browser.probe(short.report_path, ZOOM_AND_PAN, tmp_path)
    assert seen["errors"] == []
    r = seen["result"]
    full, zoomed, panned = (b - a for a, b in (r["full"], r["zoomed"], r["panned"]))
    assert zoomed == pytest.approx(full * 0.8 ** 3)
    assert r["still_under"] == pytest.approx(r["under"])
    assert panned == pytest.approx(zoomed)
    assert panned and r["panned"][0] - r["zoomed"][0] == pytest.approx(200 / r["plot_width"] * zoomed)
    assert len(set(r["left_bars"])) == 1  # one view for all charts


def test_a_long_run_is_drawn_with_a_few_points_per_pixel_and_every_trade(long, tmp_path):
    bars = len(long.equity)
    seen = browser.probe(long.report_path, CHARTS, tmp_path)
    assert seen["errors"] == []
    for chart in seen["result"]:
        if chart["dense_series"]:
            # first, lowest, highest and last bar of each pixel column, per line
            assert chart["dense"] <= 4 * (chart["plot_width"] + 3) * chart["dense_series"], chart
            assert chart["dense"] < bars * chart["dense_series"] / 2, chart
        assert chart["markers"] == chart["all_markers"], chart


def test_zoomed_to_one_day_every_bar_and_every_trade_of_the_day_is_drawn(long, tmp_path):
    days = np.array([t[:10] for t in long.equity["time"]])
    traded = long.trades
    assert traded, "the fixture's plan must trade"
    day = traded[-1].time[:10]
    first, last = np.flatnonzero(days == day)[[0, -1]]
    seen = browser.probe(long.report_path, SHOW_BARS % (first, last), tmp_path)
    assert seen["errors"] == []
    codes = list(long.summary["final_positions"])
    index_of = {t: i for i, t in enumerate(long.equity["time"])}
    for code, chart in zip(codes, seen["result"]):
        in_view = [t for t in traded if t.code == code and first <= index_of[t.time] <= last]
        assert chart["markers"] == len(in_view), (code, chart)
        # every bar of the day, and the bar each side that leads into the view
        assert chart["dense"] >= last - first + 1, chart


def test_the_trades_table_lists_every_trade_sorts_and_pages(short, tmp_path):
    seen = browser.probe(short.report_path, TRADES_TABLE, tmp_path)
    assert seen["errors"] == []
    table = seen["result"]
    trades = short.trades
    assert table["id"] == "table-trades" and table["pager"] == "%d rows" % len(trades)
    assert [(row[0], row[1], row[4], row[5]) for row in table["all"]] == \
        [(t.time[:16], t.code, str(t.quantity), "%.3f" % t.price) for t in trades]
    prices = [float(row[5]) for row in table["by_price_down"]]
    assert prices == sorted((t.price for t in trades), reverse=True)
    assert len(table["second_page"]) == 5
    assert table["second_page"] == table["by_price_down"][5:10]
    assert table["second_pager"].startswith("< earlier rows 6 to 10 of %d" % len(trades))


def test_readme_screenshot_can_be_taken(short, tmp_path):
    png = tmp_path / "report.png"
    browser.screenshot(short.report_path, str(png), height=1400)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

"""Charts of a run, drawn with matplotlib's Agg backend into PNG bytes.

The x axis counts bars, so nights, lunch breaks and weekends take no room, and
is labelled with dates as trading software does.
"""

import io
import multiprocessing
import os
import signal
import sys
from concurrent.futures import ProcessPoolExecutor

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from matplotlib import font_manager
from matplotlib.ticker import FuncFormatter, MaxNLocator
from PIL import Image, PngImagePlugin

try:
    from matplotlib.layout_engine import TightLayoutEngine
except ImportError:  # matplotlib before 3.6, whose tight_layout() leaves no layout engine behind
    TightLayoutEngine = None

from .kinds import TRADE_KINDS, trade_kind

_CJK_FONTS = ("Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Zen Hei", "WenQuanYi Micro Hei", "SimHei",
              "Microsoft YaHei", "PingFang SC", "Source Han Sans SC", "AR PL UMing CN")


def _cjk_font():
    installed = {f.name for f in font_manager.fontManager.ttflist}
    for name in _CJK_FONTS:
        if name in installed:
            return name
    return None


def _label(text, cjk):
    """Chinese names only where a font can draw them."""
    return text if cjk or all(ord(ch) < 128 for ch in text) else ""


def _literal(text):
    """A user's text drawn as written: a "$" would start matplotlib's formula notation."""
    return text.replace("$", r"\$")


def _code_title(outcome, code, cjk):
    name = _label(outcome.names.get(code, ""), cjk)
    return _literal("%s %s" % (code, name) if name else code)


DPI = 100
PNG_COMPRESSION = 3  # zlib's level: a chart's file as small as at the default 6, in half the time
_PNG_INFO = PngImagePlugin.PngInfo()
_PNG_INFO.add_text("Software", "Matplotlib version%s, https://matplotlib.org/" % matplotlib.__version__)


def _png(fig, close=True):
    """The figure drawn at `DPI` as PNG bytes; RGB where every pixel is opaque (a quarter less to
    compress, the same picture)."""
    if fig.dpi != DPI:
        fig.set_dpi(DPI)
    fig.canvas.draw()
    pixels = np.asarray(fig.canvas.buffer_rgba())
    if (pixels[..., 3] == 255).all():
        pixels = pixels[..., :3]
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="png", compress_level=PNG_COMPRESSION, dpi=(DPI, DPI),
                                 pnginfo=_PNG_INFO)
    if close:
        plt.close(fig)
    return buffer.getvalue()


def _tight_layout(fig):
    """`fig.tight_layout()`, minus the placeholder layout engine it leaves behind: with one, savefig
    lays the figure out again in a whole dry-run draw before the real one."""
    if TightLayoutEngine is None:
        fig.tight_layout()
    else:
        TightLayoutEngine().execute(fig)


def _date_axis(ax, times):
    def label(x, _pos):  # the day of the bar at a tick: a few per axis, cut when asked for
        i = int(round(x))
        return times[i][:10] if 0 <= i < len(times) else ""

    ax.xaxis.set_major_locator(MaxNLocator(nbins=8, integer=True))
    ax.xaxis.set_major_formatter(FuncFormatter(label))
    ax.set_xlim(0, max(1, len(times) - 1))
    ax.grid(True, color="#e5e5e5", linewidth=0.6)


def price_figure():
    """The figure of a price chart, to be drawn into for one code after another."""
    return plt.subplots(figsize=(12, 4.8))


def price_chart(outcome, equity, code, cjk, figure=None):
    """PNG of one code's chart, drawn into `figure` (fig, ax) from `price_figure()` where given: the
    same picture as in a fresh one, without building a figure and its ticks again for every code."""
    first = outcome.first
    n = len(equity)
    x = np.arange(n)
    price = equity["price " + code].to_numpy()
    plan = outcome.trace.values.get(code, {})
    fig, ax = figure or price_figure()
    if figure:
        _start_again(fig, ax)
    ax.plot(x, price, color="#444444", linewidth=0.7, label="close")
    styles = (("basePrice", "#2ca02c", "-", "base price"), ("upPrice", "#d62728", "--", "upper limit"),
              ("downPrice", "#9467bd", "--", "lower limit"))
    for field, colour, style, name in styles:
        values = plan.get(field)
        if values is not None and np.isfinite(values[first:outcome.stop]).any():
            _steps(ax, values[first:outcome.stop], color=colour, linestyle=style, linewidth=1.1, label=name)
    _trade_markers(ax, [t for t in outcome.broker.trades if t.code == code], first, cjk)
    ax.set_title("%s: price, grid base and limits, trades" % _code_title(outcome, code, cjk), loc="left")
    ax.set_ylabel("price (yuan)")
    _date_axis(ax, equity["time"].tolist())
    _fit_price_range(ax, price, plan, first, outcome.stop)
    ax.legend(loc="upper left", fontsize=8, ncol=4, framealpha=0.85)
    _tight_layout(fig)
    return _png(fig, close=not figure)


def _start_again(fig, ax):
    """An axes as a fresh one would be drawn: no artists, limits from the data again, the default margins."""
    for artist in ax.lines + ax.collections:
        artist.remove()
    if ax.get_legend():
        ax.get_legend().remove()
    ax.relim()
    ax.autoscale(True)
    fig.subplots_adjust(**{side: plt.rcParams["figure.subplot." + side]
                           for side in ("left", "bottom", "right", "top", "wspace", "hspace")})


def _steps(ax, values, **style):
    """A step-wise series over bars 0..n-1 as a step line through its change points only: the same
    line as one through every bar, without two vertices per bar. Snapped to the pixel grid only
    where that line would have been: Agg snaps a path of straight runs of at most 1,024 vertices."""
    values = np.asarray(values, dtype=float)
    if not len(values):
        return
    same = (values[1:] == values[:-1]) | (np.isnan(values[1:]) & np.isnan(values[:-1]))
    at = np.r_[0, np.flatnonzero(~same) + 1]
    if at[-1] != len(values) - 1:
        at = np.r_[at, len(values) - 1]
    ax.step(at, values[at], where="post", snap=None if 2 * len(values) - 1 <= 1024 else False, **style)


def _trade_markers(ax, trades, first, cjk):
    """The trades of one code, a marker style per kind: the table's kinds first, any other after."""
    kinds = [k.kind for k in TRADE_KINDS] + sorted({t.kind for t in trades} - {k.kind for k in TRADE_KINDS})
    for kind in kinds:
        points = [(t.index - first, t.price) for t in trades if t.kind == kind]
        if points:
            style = trade_kind(kind)
            px, py = zip(*points)
            ax.scatter(px, py, marker=style.marker, s=46, color=style.colour, edgecolor="black", linewidth=0.5,
                       zorder=5, label="%s (%d)" % (_label(style.english, cjk) or "other", len(points)))


def _fit_price_range(ax, price, plan, first, stop):
    """Keep the price readable: limits far away from it are clipped, not allowed to flatten it."""
    finite = price[np.isfinite(price)]
    if not len(finite):
        return
    low, high = finite.min(), finite.max()
    for field in ("basePrice", "upPrice", "downPrice"):
        values = plan.get(field)
        if values is None:
            continue
        values = values[first:stop]
        values = values[np.isfinite(values)]
        near = values[(values > low * 0.85) & (values < high * 1.15)]
        if len(near):
            low, high = min(low, near.min()), max(high, near.max())
    pad = (high - low) * 0.06 or high * 0.01
    ax.set_ylim(low - pad, high + pad)


def equity_chart(outcome, equity):
    x = np.arange(len(equity))
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 5.6), sharex=True,
                                      gridspec_kw={"height_ratios": [3, 1.3]})
    top.plot(x, equity["equity"], color="#1f77b4", linewidth=1.1, label="equity")
    if "buy_and_hold" in equity:
        top.plot(x, equity["buy_and_hold"], color="#7f7f7f", linewidth=0.9, linestyle="--",
                 label="buy-and-hold of the same codes")
    top.axhline(outcome.broker.start_cash, color="#bbbbbb", linewidth=0.8)
    top.set_title("Equity (cash + positions at close) against buy-and-hold, and drawdown", loc="left")
    top.set_ylabel("yuan")
    top.legend(loc="upper left", fontsize=8)
    dd = equity["drawdown"].to_numpy() * 100
    bottom.fill_between(x, dd, 0, color="#d62728", alpha=0.35, linewidth=0)
    bottom.plot(x, dd, color="#d62728", linewidth=0.7)
    bottom.set_ylabel("drawdown %")
    low = dd.min()
    bottom.set_ylim(min(low * 1.15, -0.1), 0.05 * max(1.0, -low))
    times = equity["time"].tolist()
    _date_axis(top, times)
    _date_axis(bottom, times)
    _tight_layout(fig)
    return _png(fig)


def position_chart(outcome, equity, cjk):
    x = np.arange(len(equity))
    codes = [c for c in outcome.data.series if (equity["shares " + c] != 0).any()
             or np.isfinite(outcome.trace.values.get(c, {}).get("planPositionAmount", np.array([np.nan]))).any()]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 5.2), sharex=True,
                                      gridspec_kw={"height_ratios": [2.2, 1]})
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for k, code in enumerate(codes):
        colour = colours[k % len(colours)]
        _steps(top, equity["shares " + code].to_numpy(), color=colour, linewidth=1.3,
               label="%s held" % _code_title(outcome, code, cjk))
        planned = outcome.trace.values.get(code, {}).get("planPositionAmount")
        if planned is not None:
            _steps(top, planned[outcome.first:outcome.stop], color=colour, linewidth=0.9, linestyle="--",
                   label="%s planned" % _literal(code))
    top.set_title("Position over time: shares held (solid) and the plan's position (dashed)", loc="left")
    top.set_ylabel("shares")
    if codes:
        top.legend(loc="upper left", fontsize=8, ncol=2)
    bottom.stackplot(x, equity["market_value"], np.maximum(equity["cash"], 0), colors=["#9ecae1", "#d9d9d9"],
                     labels=["positions at close", "cash"], linewidth=0)
    bottom.set_ylabel("yuan")
    bottom.legend(loc="upper left", fontsize=8, ncol=2)
    times = equity["time"].tolist()
    _date_axis(top, times)
    _date_axis(bottom, times)
    _tight_layout(fig)
    return _png(fig)


def draw_all(outcome, equity, workers=None):
    """[(name, png bytes)]: a price chart per code, equity and drawdown, positions (see `Drawing`)."""
    return Drawing(outcome, equity, workers).result()


WORKERS = 4


class Drawing:
    """The charts of a run, started at once so that the caller can write other things meanwhile.

    On Linux they are shared out among up to `workers` (default `WORKERS`, at most the processors
    this process may use) forked copies of this process, which hold the run as it is; each draws
    as one process would, one figure for all its price charts. Elsewhere (no fork, or a fork that
    system libraries do not survive) `result()` draws them here, one after another.
    """

    def __init__(self, outcome, equity, workers=None):
        self.charts = [("price", code) for code in outcome.data.series] + [("equity", None), ("positions", None)]
        self._run = (outcome, equity)
        self._pool, self._shares = None, []
        workers = min(workers or WORKERS, len(self.charts), _processors())
        if workers > 1 and sys.platform.startswith("linux"):
            self._fork(workers)

    def _fork(self, workers):
        for stream in (sys.stdout, sys.stderr):  # what a child would otherwise write again on exit
            if stream is not None:
                stream.flush()
        self._pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("fork"),
                                         initializer=_ignore_interrupts)
        _FORKED[:] = self._run  # the workers are forked at the first submit, all at once
        try:
            self._shares = [self._pool.submit(_draw_forked, self.charts[k::workers]) for k in range(workers)]
        except BaseException:
            self.close()
            raise
        finally:
            _FORKED[:] = []

    def result(self):
        """[(name, png bytes)] in the order of `charts`; the exception of a chart that failed."""
        if self._pool is None:
            return _draw(*self._run, self.charts)
        try:
            drawn = dict(pair for share in self._shares for pair in share.result())
        finally:
            self.close()
        return [drawn[chart] for chart in self.charts]

    def close(self):
        """Let the workers end (each has its share in hand from the start: it is waited for)."""
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None


_FORKED = []  # the run a forked worker draws from


def _processors():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every system
        return os.cpu_count() or 1


def _ignore_interrupts():
    """A worker leaves Ctrl-C to its parent, which then stops the workers, and ends at once on SIGTERM
    (not through its parent's handler, if the parent has one)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "SIGTERM"):
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _draw_forked(charts):
    outcome, equity = _FORKED
    return list(zip(charts, _draw(outcome, equity, charts)))


def _draw(outcome, equity, charts):
    """[(name, png bytes)] of charts [(kind, code)], in their order."""
    font = _cjk_font()
    rc = {"font.sans-serif": [font, "DejaVu Sans"]} if font else {}
    images = []
    with plt.rc_context(rc):
        figure = price_figure() if any(kind == "price" for kind, _code in charts) else None
        try:
            for kind, code in charts:
                if kind == "price":
                    images.append(("price-" + code, price_chart(outcome, equity, code, bool(font), figure)))
                elif kind == "equity":
                    images.append(("equity", equity_chart(outcome, equity)))
                else:
                    images.append(("positions", position_chart(outcome, equity, bool(font))))
        finally:
            if figure:
                plt.close(figure[0])
    return images

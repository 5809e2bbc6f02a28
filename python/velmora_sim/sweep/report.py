"""The sweep report: one self-contained HTML page with a sortable table of the runs and
heat maps of return and drawdown over pairs of varied parameters.
"""

import base64
import html
import io
import itertools
import os

from .results import param_columns
from .split import TEST, train_test, walk_forward

REPORT_NAME = "report.html"
HEAT_METRICS = (("total_return", "total return", "RdYlGn"), ("max_drawdown", "maximum drawdown", "RdYlGn"))
_TABLE_SKIP = ("key",)

_SORT_SCRIPT = """
document.querySelectorAll("table.runs th").forEach(function (th, column) {
  th.addEventListener("click", function () {
    var body = th.closest("table").tBodies[0];
    var down = th.dataset.order !== "down";
    th.dataset.order = down ? "down" : "up";
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = a.cells[column].dataset.v, y = b.cells[column].dataset.v;
      var nx = parseFloat(x), ny = parseFloat(y);
      var order = (isNaN(nx) || isNaN(ny)) ? x.localeCompare(y) : nx - ny;
      return down ? -order : order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
"""

_STYLE = """
body { font-family: sans-serif; margin: 1.5em; }
table.runs { border-collapse: collapse; font-size: 12px; }
table.runs th { cursor: pointer; background: #eee; position: sticky; top: 0; }
table.runs td, table.runs th { border: 1px solid #ccc; padding: 2px 6px; text-align: right; }
tr.failed td { color: #a00; }
.maps img { margin: 0 1em 1em 0; }
"""


def heatmap_pairs(table, chosen=None):
    """The parameter pairs to draw: those chosen, else every pair of parameters with several values."""
    if chosen:
        return list(chosen)
    varied = [c for c in param_columns(table) if table[c].nunique() > 1]
    return list(itertools.combinations(varied, 2))


def write_report(table, folder, title, rank, heatmaps=None, ascending=False):
    pairs = heatmap_pairs(table, heatmaps)
    ok = table[table["status"] == "ok"]
    split = "role" in table.columns
    judged = ok[ok["role"] == TEST] if split else ok  # a split sweep is judged on its test windows
    maps = [_heatmap_png(judged, x, y, metric, label, cmap) for x, y in pairs
            for metric, label, cmap in HEAT_METRICS]
    failed = int((table["status"] == "failed").sum())
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title><style>%s</style></head><body>"
             % (html.escape(title), _STYLE),
             "<h1>%s</h1>" % html.escape(title),
             "<p>%d runs, %d finished, %d failed; ranked by %s. Click a column to sort.</p>"
             % (len(table), len(ok), failed, html.escape(rank))]
    if split:
        parts += _split_sections(table, rank, ascending)
    if maps:
        parts.append("<h2>Heat maps</h2><p>Each cell is the mean over the %sruns with those two values.</p>"
                     "<div class='maps'>%s</div>" % ("test " if split else "", "".join(m for m in maps if m)))
    parts.append("<h2>Runs</h2>" + _table_html(table, rank))
    parts.append("<script>%s</script></body></html>" % _SORT_SCRIPT)
    path = os.path.join(folder, REPORT_NAME)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(parts))
    return path


def _split_sections(table, rank, ascending, top=20):
    """Train against test: the sets ranked on their test windows with the train mean beside, a
    scatter of the two, and the walk-forward picks."""
    ranked = train_test(table, rank, ascending)
    picks = walk_forward(table, rank, ascending)
    parts = ["<h2>Train against test</h2>",
             "<p>Every parameter set ran on each window's train days and, afresh, on the test days after "
             "them. Sets are ranked by their mean %s on the test windows; a set far better on train than on "
             "test was fitted to its train days.</p>" % html.escape(rank)]
    if ranked.empty:
        return parts + ["<p>No run finished.</p>"]
    parts.append(_scatter_png(ranked, rank))
    shown = ranked.head(top).drop(columns=["first run"]).rename(
        columns={"test": "test " + rank, "train": "train " + rank, "gap": "train - test", "windows": "test windows"})
    parts.append("<h3>The best %d of %d sets on the test windows</h3>" % (len(shown), len(ranked)))
    parts.append(_frame_html(shown))
    if not picks.empty:
        parts.append("<h3>Walk-forward: the set best on each window's train days, on its test days</h3>"
                     "<p>Mean %s on test: %.6g (the best fixed set: %.6g). Test rank 1 means the pick was also "
                     "the best set on those test days.</p>"
                     % (html.escape(rank), picks["test"].mean(), ranked["test"].iloc[0]))
        parts.append(_frame_html(picks))
    return parts


def _frame_html(frame):
    head = "".join("<th>%s</th>" % html.escape(str(c)) for c in frame.columns)
    rows = ["<tr>%s</tr>" % "".join(_cell(v) for v in row) for row in frame.itertuples(index=False)]
    return "<table class='runs'><thead><tr>%s</tr></thead><tbody>%s</tbody></table>" % (head, "\n".join(rows))


def _scatter_png(ranked, rank):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    both = ranked.dropna(subset=["train", "test"])
    if both.empty:
        return ""
    fig, ax = plt.subplots(figsize=(5.6, 4.6), dpi=90)
    ax.scatter(both["train"], both["test"], s=22, color="#1f77b4", alpha=0.8)
    for place, (_i, row) in enumerate(both.head(5).iterrows(), 1):
        ax.annotate(str(place), (row["train"], row["test"]), xytext=(4, 4), textcoords="offset points", fontsize=8)
    low = min(both["train"].min(), both["test"].min())
    high = max(both["train"].max(), both["test"].max())
    ax.plot([low, high], [low, high], color="#999999", linewidth=0.8, linestyle="--", label="test = train")
    ax.set_xlabel("train: mean %s" % rank)
    ax.set_ylabel("test: mean %s" % rank)
    ax.set_title("Each parameter set (numbers: the best five on test)", fontsize=10)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    plt.close(fig)
    encoded = base64.b64encode(buffer.getvalue()).decode("ascii")
    return "<div class='maps'><img alt='train against test' src='data:image/png;base64,%s'></div>" % encoded


def _table_html(table, rank):
    shown = [c for c in table.columns if c not in _TABLE_SKIP]
    ordered = table.sort_values([rank, "run"], ascending=[False, True], na_position="last", kind="mergesort")
    head = "".join("<th>%s</th>" % html.escape(str(c)) for c in shown)
    rows = []
    for _, row in ordered.iterrows():
        cells = "".join(_cell(row[c]) for c in shown)
        rows.append("<tr class='%s'>%s</tr>" % (html.escape(str(row["status"])), cells))
    return "<table class='runs'><thead><tr>%s</tr></thead><tbody>%s</tbody></table>" % (head, "\n".join(rows))


def _cell(value):
    if value is None or (isinstance(value, float) and value != value):
        return "<td data-v=''></td>"
    text = "%.6g" % value if isinstance(value, float) else str(value)
    return "<td data-v='%s'>%s</td>" % (html.escape(str(value), quote=True), html.escape(text))


def _heatmap_png(ok, x, y, metric, label, cmap):
    if ok.empty:
        return ""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    grid = ok.pivot_table(index=y, columns=x, values=metric, aggfunc="mean")
    fig, ax = plt.subplots(figsize=(2.4 + 0.9 * len(grid.columns), 1.6 + 0.6 * len(grid.index)), dpi=90)
    image = ax.imshow(grid.values, cmap=cmap, aspect="auto", origin="lower")
    ax.set_xticks(range(len(grid.columns)), [_tick(v) for v in grid.columns])
    ax.set_yticks(range(len(grid.index)), [_tick(v) for v in grid.index])
    ax.set_xlabel(x)
    ax.set_ylabel(y)
    ax.set_title(label, fontsize=10)
    for (i, j), value in _cells(grid.values):
        ax.text(j, i, "%.2f%%" % (value * 100), ha="center", va="center", fontsize=8)
    fig.colorbar(image, ax=ax)
    fig.tight_layout()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    plt.close(fig)
    encoded = base64.b64encode(buffer.getvalue()).decode("ascii")
    return "<img alt='%s over %s and %s' src='data:image/png;base64,%s'>" % (
        html.escape(label), html.escape(x), html.escape(y), encoded)


def _cells(values):
    for i, row in enumerate(values):
        for j, value in enumerate(row):
            if value == value:
                yield (i, j), value


def _tick(value):
    return "%g" % value if isinstance(value, float) else str(value)

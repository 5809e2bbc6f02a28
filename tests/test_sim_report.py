"""What a run leaves for the trader: the summary, the CSV files, the HTML report; the command line."""

import csv
import json
import os
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import velmora
from velmora_sim import report_page, run_backtest, run_paper
from velmora_sim.broker import BUY, SELL, STATUS_FILLED, STATUS_REJECTED, Order
from velmora_sim.cells import neutralise, write_csv
from velmora_sim.cli import main
from velmora_sim.sample import SAMPLE_PLAN


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return run_backtest(days=6, seed=5, out_dir=str(tmp_path_factory.mktemp("report")), strategy=velmora,
                        progress=False)


def report_data(page):
    found = re.search(r"<script type='application/json' id='report-data'>(.*?)</script>", page, re.S)
    return json.loads(found.group(1).replace("<\\/", "</"))


def test_the_html_report_is_self_contained_with_every_chart(run):
    page = open(run.report_path, encoding="utf-8").read()
    assert not re.search(r"""(src|href)\s*=\s*['"]?(?!data:|#)""", page)
    assert "http://" not in page and "https://" not in page
    data = report_data(page)
    codes = list(run.summary["final_positions"])
    ids = [c["id"] for c in data["charts"]]
    assert ids == ["chart-price-" + c.replace(".", "-") for c in codes] + \
        ["chart-equity", "chart-drawdown", "chart-positions", "chart-cash"]
    assert all("id='%s'" % i in page for i in ids)  # a box on the page for every chart
    for code, chart in zip(codes, data["charts"]):
        trades = [t for t in run.trades if t.code == code]
        assert [(m["i"], m["v"]) for m in chart["markers"]] == \
            sorted((run.equity.index[run.equity["time"] == t.time][0], t.price) for t in trades)
    assert len(data["time"]["d"]) == len(run.equity)
    assert "Max drawdown" in page
    assert all(t.label in page for t in run.trades)
    for name in ["price-" + c for c in codes] + ["equity", "positions"]:  # the images stay beside it
        assert open(os.path.join(run.run_dir, name + ".png"), "rb").read(8) == b"\x89PNG\r\n\x1a\n"


def decoded(series):
    """A dense series of the page's data as numbers (None where unknown)."""
    total, out = 0, []
    for step in series["values"]["d"]:
        if step is None:
            out.append(None)
            continue
        total += step
        out.append(total / 10 ** series["values"]["q"])
    return out


def test_the_report_shows_round_trips_with_their_profit_and_buy_and_hold(run):
    page = open(run.report_path, encoding="utf-8").read()
    data = report_data(page)
    trips = pd.read_csv(os.path.join(run.run_dir, "round_trips.csv"))
    table = next(t for t in data["tables"] if t["id"] == "table-round-trips")
    assert "id='table-round-trips'" in page
    assert len(table["rows"]) == len(trips)
    closed = trips[~trips["open"]]
    assert [row[8] for row in table["rows"][:len(closed)]] == [f"{p:,.2f}" for p in closed["profit"]]
    assert [row[-1] for row in table["rows"][:len(closed)]] == \
        ["pos" if p > 0 else "neg" if p < 0 else "" for p in closed["profit"]]
    equity_chart = next(c for c in data["charts"] if c["id"] == "chart-equity")
    bench = next(s for s in equity_chart["series"] if s["name"] == "buy and hold")
    assert decoded(bench) == pytest.approx(run.equity["buy_and_hold"].tolist())
    figures = run.summary["figures"]
    assert "<td class='t'>Sharpe</td><td>%.2f</td><td>%.2f</td>" % (
        figures["risk"]["strategy"]["sharpe"], figures["risk"]["buy_and_hold"]["sharpe"]) in page
    assert "<td class='t'>Win rate</td>" in page and "<h3>Monthly returns</h3>" in page


@pytest.mark.parametrize("values,decimals,encoded", [
    ([1.0, 1.5, float("nan"), 1.25], 2, [100, 50, None, -25]),
    ([float("nan"), 0.895, 0.896, 0.896], 3, [None, 895, 1, 0]),
    ([100000.0, 99999.99], 2, [10000000, -1]),
    ([], 2, []),
])
def test_dense_series_are_scaled_integer_steps_from_the_last_known_value(values, decimals, encoded):
    assert report_page.encode_dense(values, decimals) == {"q": decimals, "d": encoded}


@pytest.mark.parametrize("values,steps", [
    ([0.9, 0.9, 0.9, 1.0, 1.0], [[0, 0.9], [3, 1.0]]),
    ([float("nan"), 2.0, 2.0, float("nan"), float("nan")], [[0, None], [1, 2.0], [3, None]]),
    ([5.0], [[0, 5.0]]),
])
def test_step_series_keep_only_their_change_points(values, steps):
    assert report_page.encode_steps(values) == steps


def test_bar_times_are_minute_steps():
    times = np.array(["2024-01-02T09:31", "2024-01-02T09:32", "2024-01-03T09:31"], dtype="datetime64[s]")
    encoded = report_page.encode_times(times)
    assert np.cumsum(encoded["d"]).tolist() == times.astype("datetime64[m]").astype(np.int64).tolist()
    assert encoded["d"][1:] == [1, 24 * 60 - 1]


def order(code, status, reason=""):
    placed = Order(1, code, BUY, 100, "velmora反弹买入", 11, 0, "2024-01-02 09:31:00", 1.0)
    placed.status, placed.reason = status, reason
    return placed


def test_rejections_are_counted_by_reason_then_code():
    orders = [order("A.SH", STATUS_REJECTED, "可用资金不足"), order("B.SH", STATUS_REJECTED, "可用资金不足"),
              order("A.SH", STATUS_REJECTED, "可用资金不足"), order("A.SH", STATUS_REJECTED, "可用股份不足"),
              order("A.SH", STATUS_FILLED), order("B.SH", STATUS_REJECTED)]
    assert report_page.rejections(orders) == [
        ("可用资金不足", 3, {"A.SH": 2, "B.SH": 1}),
        ("(no reason given)", 1, {"B.SH": 1}),
        ("可用股份不足", 1, {"A.SH": 1}),
    ]


class OverReaching:
    """A strategy that asks, on its first bars, for more than the account holds."""

    def __init__(self, orders):
        self.orders = list(orders)  # (code, op code, shares)

    def handlebar(self, ctx, g, timetag_to_datetime, account, passorder, get_trade_detail_data):
        if self.orders:
            code, op, shares = self.orders.pop(0)
            passorder(op, 1101, account.m_strAccountID, code, 11, -1, shares, "velmora", 2, "velmora反弹买入", ctx)

    def order_callback(self, ctx, report, g):
        pass

    def on_trade_response(self, ctx, report):
        pass


def test_orders_the_account_cannot_carry_are_listed_by_reason(tmp_path):
    strategy = OverReaching([("512880.SH", BUY, 10 ** 7), ("512660.SH", BUY, 10 ** 7), ("512880.SH", SELL, 100),
                             ("512880.SH", BUY, 10 ** 7)])
    result = run_paper(days=1, seed=2, out_dir=str(tmp_path), strategy=strategy, progress=False, ticks_per_bar=1)
    page = open(result.report_path, encoding="utf-8").read()
    start = page.index("<h3>Rejected orders</h3>")
    section = page[start:page.index("<h", start + 4)]
    assert "<td class='t'>可用资金不足</td><td>3</td><td>512880.SH: 2, 512660.SH: 1</td>" in section
    assert "<td class='t'>可用股份不足</td><td>1</td><td>512880.SH: 1</td>" in section


def test_summary_agrees_with_the_equity_curve(run):
    equity = pd.read_csv(os.path.join(run.run_dir, "equity.csv"))
    summary = json.load(open(os.path.join(run.run_dir, "summary.json"), encoding="utf-8"))
    assert summary["end_equity"] == pytest.approx(equity["equity"].iloc[-1])
    assert summary["max_drawdown"] == pytest.approx(equity["drawdown"].min())
    assert summary["total_return"] == pytest.approx(summary["end_equity"] / summary["start_equity"] - 1, abs=1e-6)
    last = equity.iloc[-1]
    held = sum(last["shares " + c] * last["price " + c] for c in summary["final_positions"])
    assert last["equity"] == pytest.approx(last["cash"] + held, abs=0.01)


def test_trades_csv_lists_every_trade_with_its_label(run):
    trades = pd.read_csv(os.path.join(run.run_dir, "trades.csv"))
    assert len(trades) == run.summary["trades"]
    counts = trades["label"].value_counts().to_dict()
    assert counts == {label: e["count"] for label, e in run.summary["trades_by_kind"].items()}


def test_the_command_line_prints_the_summary_and_writes_the_report(tmp_path, capsys):
    out = tmp_path / "run"
    assert main(["backtest", "--days", "3", "--out", str(out), "--no-progress"]) == 0
    printed = capsys.readouterr().out
    for line in ("Start equity", "End equity", "Total return", "Annualised return", "Max drawdown", "Fees",
                 "Trades by kind", "Final positions"):
        assert line in printed
    assert (out / "report.html").exists() and (out / "equity.png").exists()


@pytest.mark.parametrize("args,message", [
    (["--bars", "A.SH=missing.csv"], "missing.csv: no such file"),
    (["--start", "2030-01-01"], "no bars between 2030-01-01"),
    (["--plan", "no-such-plan.txt"], "cannot read the plan file no-such-plan.txt"),
])
def test_command_line_errors_are_one_clear_line(tmp_path, capsys, args, message):
    assert main(["backtest", "--out", str(tmp_path / "run"), "--no-progress"] + args) == 2
    err = capsys.readouterr().err
    assert err.startswith("velmora-sim: error: ") and message in err


def test_paper_from_the_command_line(tmp_path, capsys):
    assert main(["paper", "--days", "2", "--out", str(tmp_path), "--no-progress", "--no-report"]) == 0
    assert "paper trading" in capsys.readouterr().out


@pytest.mark.parametrize("text, written", [
    ("=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"),
    ("+1+1", "'+1+1"),
    ("-2+3", "'-2+3"),
    ("@SUM(A1)", "'@SUM(A1)"),
    ("\t=1+1", "'\t=1+1"),
    ("\r=1+1", "'\r=1+1"),
    ("证券ETF", "证券ETF"),
    ("a=b", "a=b"),
    ("", ""),
    (None, None),
])
def test_text_that_could_start_a_formula_gets_an_apostrophe(text, written):
    assert neutralise(text) == written


@pytest.mark.parametrize("text", ["=1+1", "+1", "-2+3", "@SUM(A1)", "\t=1"])
def test_csv_text_cells_are_neutralised_and_numbers_stay_numbers(tmp_path, text):
    path = tmp_path / "cells.csv"
    write_csv(pd.DataFrame({"name": [text, "plain"], "amount": [-5.5, 1.0], "quantity": [-100, 3],
                            text: ["column name", "x"]}), path)
    with open(path, newline="", encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    assert rows == [["name", "amount", "quantity", "'" + text], ["'" + text, "-5.5", "-100", "column name"],
                    ["plain", "1.0", "3", "x"]]


EDGE_FLOATS = [0.0, -0.0, float("nan"), float("inf"), -float("inf"), 1e16, 9999999999999998.0, 1e-5, 0.0001,
               -1.5e-300, 5e-324, 1.7976931348623157e308, 0.1 + 0.2, 100000.0, -123.456, 2.0 ** 53 + 2]
EDGE_TEXTS = ["2024-01-02 09:31:00", "=1+1", "a,b", 'say "hi"', "two\nlines", "cr\rhere", " spaced ", "证券ETF",
              "-", "tab\there", "'quoted'", "semi;colon", "x"]


@pytest.mark.parametrize("rows_per_chunk", [1, 3, 1000])
def test_a_large_plain_table_is_written_as_pandas_writes_it(tmp_path, monkeypatch, rows_per_chunk):
    """The numbers-and-text tables written without pandas' writer: byte for byte what it writes."""
    from velmora_sim import cells
    n = 40
    rng = np.random.default_rng(3)
    table = pd.DataFrame({
        "time": pd.array([EDGE_TEXTS[k % len(EDGE_TEXTS)] for k in range(n)], dtype="string"),
        "shares 51.SH": rng.integers(-10 ** 12, 10 ** 12, n),
        "price": [EDGE_FLOATS[k % len(EDGE_FLOATS)] for k in range(n)],
        "=cash, \"all\"": np.round(rng.normal(0, 1e6, n), 2),
        "small": np.array([0, 1, 255, 7] * 10, dtype=np.uint8),
        "drawdown": np.round(-rng.random(n) * 1e-6, 6),  # -0.0 among them
    })
    monkeypatch.setattr(cells, "CELLS_PER_CHUNK", rows_per_chunk * len(table.columns))
    write_csv(table, tmp_path / "ours.csv", encoding="utf-8")
    cells.neutralise_frame(table).to_csv(tmp_path / "pandas.csv", index=False, encoding="utf-8")
    assert (tmp_path / "ours.csv").read_bytes() == (tmp_path / "pandas.csv").read_bytes()
    assert cells._plain_table(table)


@pytest.mark.parametrize("odd_cell", [None, "", "=1+1", "-3", "+x", "@a", "a,b", 'say "hi"', "two\nlines",
                                      "cr\rhere", "tab\there", "'quoted'", "semi;colon", "证券ETF", " ", "-"])
@pytest.mark.parametrize("where", [0, 5, 9])
def test_a_text_column_of_plain_cells_is_written_as_pandas_writes_it(tmp_path, odd_cell, where):
    """A column of bar times is written cell for cell as it stands; one cell that needs an apostrophe,
    quotes or nothing at all, anywhere in it, is still written as pandas writes it."""
    from velmora_sim import cells
    texts = ["2024-01-02 09:%02d:00" % minute for minute in range(31, 41)]
    if odd_cell is not None:
        texts[where] = odd_cell
    table = pd.DataFrame({"time": pd.array(texts, dtype="string"), "code": pd.array(["510300.SH"] * 10, dtype="string"),
                          "equity": np.linspace(1e6, 1e6 + 9.5, 10)})
    assert cells._plain_table(table)
    write_csv(table, tmp_path / "ours.csv", encoding="utf-8")
    cells.neutralise_frame(table).to_csv(tmp_path / "pandas.csv", index=False, encoding="utf-8")
    assert (tmp_path / "ours.csv").read_bytes() == (tmp_path / "pandas.csv").read_bytes()


@pytest.mark.parametrize("odd", [
    {"a": [1.0, 2.0]},  # one column
    {"a": [1.0, 2.0], "b": pd.array(["x", None], dtype="string")},  # a missing text
    {"a": [1.0, 2.0], "b": [True, False]},
    {"a": [1.0, 2.0], "b": ["x", 1.5]},  # mixed objects
    {"a": np.array([1.0, 2.0], dtype=np.float32), "b": [1, 2]},
    {0: [1.0, 2.0], "b": [1, 2]},  # a name that is no text
])
def test_other_tables_are_written_by_pandas(tmp_path, odd):
    from velmora_sim import cells
    table = pd.DataFrame(odd)
    assert not cells._plain_table(table)
    write_csv(table, tmp_path / "ours.csv")
    cells.neutralise_frame(table).to_csv(tmp_path / "pandas.csv", index=False)
    assert (tmp_path / "ours.csv").read_bytes() == (tmp_path / "pandas.csv").read_bytes()


def test_a_hostile_plan_name_reaches_trades_csv_as_text(tmp_path):
    plan = SAMPLE_PLAN.replace("证券ETF", "=cmd|' /C calc'!A0")
    result = run_backtest(plan_text=plan, days=6, seed=5, out_dir=str(tmp_path / "run"), strategy=velmora,
                          progress=False, report=False)
    trades = pd.read_csv(os.path.join(result.run_dir, "trades.csv"), dtype=str, keep_default_na=False)
    names = set(trades.loc[trades["code"] == "512880.SH", "name"])
    assert names == {"'=cmd|' /C calc'!A0"}


@pytest.mark.parametrize("codes", [1, 3, 120])
def test_the_equity_table_is_the_frame_its_columns_make(monkeypatch, codes):
    # The table is handed to pandas as two blocks; it must equal the frame the plain
    # constructor makes of its columns, and take a new column without a fragmentation warning.
    from velmora_sim import report

    rng = np.random.default_rng(codes)
    n = 50
    times = pd.Series(["2024-01-02 09:%02d:00" % (k % 60) for k in range(n)])
    shares = rng.integers(0, 10 ** 6, size=(codes, n))
    numbers = rng.random((codes + 4, n)) * 100
    numbers[0, :5] = np.nan  # no bar yet
    names = ["time"] + [kind + "C%d" % k for k in range(codes) for kind in ("shares ", "price ")]
    names += ["cash", "market_value", "equity", "drawdown"]
    table = report._frame(times, shares, numbers, names)
    monkeypatch.setattr(report, "_from_blocks", None)
    pd.testing.assert_frame_equal(table, report._frame(times, shares, numbers, names))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table["buy_and_hold"] = numbers[-1]
    assert list(table.columns) == names + ["buy_and_hold"]

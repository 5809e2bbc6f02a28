"""What a run leaves for the trader: the summary, the CSV files, the HTML report; the command line."""

import base64
import csv
import json
import os
import re

import pandas as pd
import pytest

import velmora
from velmora_sim import run_backtest
from velmora_sim.cells import neutralise, write_csv
from velmora_sim.cli import main
from velmora_sim.sample import SAMPLE_PLAN


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return run_backtest(days=6, seed=5, out_dir=str(tmp_path_factory.mktemp("report")), strategy=velmora,
                        progress=False)


def test_the_html_report_is_self_contained_with_every_chart(run):
    page = open(run.report_path, encoding="utf-8").read()
    assert not re.search(r"""(src|href)=['"](?!data:)""", page)
    images = re.findall(r"data:image/png;base64,([A-Za-z0-9+/=]+)", page)
    assert len(images) == 2 + 2  # a price chart per code, equity with drawdown, positions
    assert all(base64.b64decode(data)[:8] == b"\x89PNG\r\n\x1a\n" for data in images)
    assert "Max drawdown" in page
    assert all(t.label in page for t in run.trades)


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


def test_a_hostile_plan_name_reaches_trades_csv_as_text(tmp_path):
    plan = SAMPLE_PLAN.replace("证券ETF", "=cmd|' /C calc'!A0")
    result = run_backtest(plan_text=plan, days=6, seed=5, out_dir=str(tmp_path / "run"), strategy=velmora,
                          progress=False, report=False)
    trades = pd.read_csv(os.path.join(result.run_dir, "trades.csv"), dtype=str, keep_default_na=False)
    names = set(trades.loc[trades["code"] == "512880.SH", "name"])
    assert names == {"'=cmd|' /C calc'!A0"}

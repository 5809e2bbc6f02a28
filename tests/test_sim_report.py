"""What a run leaves for the trader: the summary, the CSV files, the HTML report; the command line."""

import base64
import json
import os
import re

import pandas as pd
import pytest

import velmora
from velmora_sim import run_backtest
from velmora_sim.cli import main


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

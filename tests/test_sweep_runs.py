"""Sweeps run end to end: alone, locally and on a cluster alike; failures, lost workers, resume."""

import json
import os
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from sweep_texts import GENERATED, PLAN
from velmora_sim.real_data import SSE_COMPOSITE_1MIN_2020_07
from velmora_sim.sweep import cli
from velmora_sim.sweep.execute import run_sweep
from velmora_sim.sweep.results import STORE_NAME
from velmora_sim.sweep.sweepfile import load_sweep

REAL_BARS = SSE_COMPOSITE_1MIN_2020_07
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "sweep.toml")

RATES = "[vary]\nupGridRate = [0.008, 0.012]\n"

# Strategies the back-test processes import (from a folder put on their path):
# one that crashes its process, one that kills its cluster worker on the first run only.
STRATEGIES = {
    "sweep_crash.py": """
        import os
        def handlebar(*args):
            os._exit(3)
        order_callback = on_trade_response = handlebar
    """,
    "sweep_kill_worker_once.py": """
        import os, signal
        import velmora
        from velmora import order_callback, on_trade_response
        MARKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "worker-killed")
        def cluster_worker():
            # The back-test is forked by its worker's warm start process, or started by the worker itself.
            parent = os.getppid()
            with open("/proc/%d/cmdline" % parent, "rb") as handle:
                if b"velmora_sim.sweep.forkserver" not in handle.read():
                    return parent
            with open("/proc/%d/stat" % parent) as handle:
                return int(handle.read().rsplit(")", 1)[1].split()[1])
        def handlebar(*args):
            try:
                os.close(os.open(MARKER, os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                return velmora.handlebar(*args)
            os.kill(cluster_worker(), signal.SIGKILL)
            return velmora.handlebar(*args)
    """,
}


@pytest.fixture(scope="module")
def strategy_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("strategies")
    for name, text in STRATEGIES.items():
        (folder / name).write_text(textwrap.dedent(text))
    return folder


@pytest.fixture(scope="module")
def cluster(strategy_dir):
    """A LocalCluster of 2 process workers; the back-tests they start can import the test strategies."""
    from dask.distributed import LocalCluster
    path = os.pathsep.join([str(strategy_dir)] + [p for p in sys.path if p])
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      env={"PYTHONPATH": path}) as local:
        yield local.scheduler_address


def sweep_file(tmp_path, text, name="sweep.toml"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return load_sweep(str(path))


@pytest.fixture
def small_sweep(tmp_path):
    return sweep_file(tmp_path, PLAN + GENERATED + RATES)


@pytest.fixture(scope="module")
def reference_table(cluster, tmp_path_factory):
    folder = tmp_path_factory.mktemp("reference")
    return run_sweep(sweep_file(folder, PLAN + GENERATED + RATES), str(folder / "out"), scheduler=cluster,
                     progress=False).table


def backtest_alone(tmp_path, plan_line, *args):
    """The back-test run by itself from the command line, as a user would."""
    plan = tmp_path / "alone-plan.txt"
    plan.write_text(plan_line, encoding="utf-8")
    out = tmp_path / "alone"
    subprocess.run([sys.executable, "-m", "velmora_sim.cli", "backtest", "--plan", str(plan), "--out", str(out),
                    "--no-report", "--no-progress"] + list(args), check=True, capture_output=True)
    return json.loads((out / "summary.json").read_text(encoding="utf-8"))


def plan_with(**fields):
    record = {"name": "证券ETF", "basePrice": 0.892, "upPrice": 1, "downPrice": 0.8, "upGridRate": 0.01,
              "downGridRate": 0.008, "oneGridAmount": 10000, "firstBuyFlag": "自动买入", "firstBuyGrids": 2,
              "planPositionAmount": 20000}
    record.update(fields)
    return record


class TestSameResults:
    def test_local_cores_and_cluster_give_one_table(self, small_sweep, tmp_path, reference_table):
        local = run_sweep(small_sweep, str(tmp_path / "local"), workers=2, progress=False)
        assert (local.table["status"] == "ok").all(), local.table["error"].tolist()
        pd.testing.assert_frame_equal(local.table, reference_table)

    CASES = {
        "generated": (GENERATED + "[vary]\nupGridRate = [0.012]\n",
                      "512880.SH", plan_with(upGridRate=0.012), ["--days", "5", "--seed", "2"], 1),
        "bar file, first close, limits as fractions": (
            '[[instruments]]\ncode = "510210.SH"\nname = "上证ETF"\nbars = "%s"\nprice_scale = 0.001\n'
            'basePrice = "first"\n[vary]\nupPriceRatio = [1.1]\ndownPriceRatio = [0.95]\n'
            '[[periods]]\nstart = "2020-07-02"\nend = "2020-07-10"\n' % REAL_BARS,
            "510210.SH",
            # 2020-07-02's first close is 3025.55 points; the limits are 1.1 and 0.95 of 3.026.
            plan_with(name="上证ETF", basePrice=3.026, upPrice=3.329, downPrice=2.875),
            ["--bars", "510210.SH=" + REAL_BARS, "--price-scale", "0.001", "--start", "2020-07-02",
             "--end", "2020-07-10"], 0),
    }

    @pytest.mark.parametrize("case", list(CASES))
    def test_sweep_run_equals_the_backtest_alone(self, case, tmp_path, cluster):
        text, code, record, args, row_index = self.CASES[case]
        table = run_sweep(sweep_file(tmp_path, PLAN + text), str(tmp_path / "out"), scheduler=cluster,
                          progress=False).table
        row = table.iloc[row_index]
        assert row["status"] == "ok", row["error"]
        line = '"%s":%s,\n' % (code, json.dumps(record, ensure_ascii=False, separators=(",", ":")))
        alone = backtest_alone(tmp_path, line, *args)
        assert alone["trades"] > 1  # grid trades after the first purchase
        for column in ("total_return", "annualised_return", "max_drawdown", "trades", "fees", "end_equity",
                       "final_cash"):
            assert row[column] == alone[column], column
        assert row["final_shares"] == alone["final_positions"][code]["shares"]


class TestFailures:
    @pytest.mark.parametrize("vary, module, failing, error", [
        # The module rejects a lower limit above the upper one; the other run goes on.
        ("upPriceRatio = [1.1]\ndownPriceRatio = [0.9, 1.2]\n", "velmora", [False, True, False, True],
         "did not accept the plan"),
        ("upGridRate = [0.01]\n", "sweep_crash", [True, True], "exit status 3"),
        ("upGridRate = [0.01]\n", "no_such_strategy", [True, True], "cannot import"),
    ])
    def test_failed_run_recorded_and_sweep_goes_on(self, tmp_path, cluster, vary, module, failing, error):
        text = PLAN + GENERATED + "[sweep]\nmodule = \"%s\"\n[vary]\n%s" % (module, vary)
        table = run_sweep(sweep_file(tmp_path, text), str(tmp_path / "out"), scheduler=cluster,
                          progress=False).table
        assert (table["status"] == "failed").tolist() == failing
        for message in table.loc[table["status"] == "failed", "error"]:
            assert error in message
        assert table.loc[table["status"] == "ok", "total_return"].notna().all()

    def test_lost_worker_run_is_retried(self, tmp_path, cluster, strategy_dir, reference_table):
        text = PLAN + GENERATED + "[sweep]\nmodule = \"sweep_kill_worker_once\"\n" + RATES
        table = run_sweep(sweep_file(tmp_path, text), str(tmp_path / "out"), scheduler=cluster,
                          progress=False).table
        assert (strategy_dir / "worker-killed").exists()
        assert (table["status"] == "ok").all(), table["error"].tolist()
        results = ["total_return", "max_drawdown", "trades", "fees", "final_shares"]
        pd.testing.assert_frame_equal(table[results], reference_table[results])


class TestResume:
    def test_interrupted_sweep_runs_only_the_rest(self, small_sweep, tmp_path, cluster, reference_table):
        out = str(tmp_path / "out")
        first = []

        def interrupt_after_two(outcome):
            first.append(outcome["key"])
            if len(first) == 2:
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt) as raised:
            run_sweep(small_sweep, out, scheduler=cluster, progress=False, on_outcome=interrupt_after_two)
        assert (raised.value.finished, raised.value.total) == (2, 4)
        with open(os.path.join(out, STORE_NAME), "a") as store:
            store.write('{"key": "cut off by the interrupt')
        second = []
        resumed = run_sweep(small_sweep, out, scheduler=cluster, progress=False,
                            on_outcome=lambda o: second.append(o["key"]))
        assert (resumed.kept, resumed.ran) == (2, 2)
        assert not set(first) & set(second)
        pd.testing.assert_frame_equal(resumed.table, reference_table)

    @pytest.mark.parametrize("retry_failed, ran", [(False, 0), (True, 2)])
    def test_failed_runs_kept_unless_retried(self, tmp_path, cluster, retry_failed, ran):
        sweep = sweep_file(tmp_path, PLAN + GENERATED + "[sweep]\nmodule = \"no_such_strategy\"\n"
                           "[vary]\nupGridRate = [0.01]\n")
        out = str(tmp_path / "out")
        run_sweep(sweep, out, scheduler=cluster, progress=False)
        again = run_sweep(sweep, out, scheduler=cluster, progress=False, retry_failed=retry_failed)
        assert again.ran == ran


class TestCommand:
    def test_sweep_writes_table_and_report(self, tmp_path, cluster, capsys):
        path = tmp_path / "sweep.toml"
        path.write_text(PLAN + GENERATED + RATES + "[vary.downGridRate]\nfrom = 0.006\nto = 0.01\nstep = 0.004\n",
                        encoding="utf-8")
        out = tmp_path / "out"
        status = cli.main([str(path), "--scheduler", cluster, "--out", str(out), "--rank", "max_drawdown",
                           "--no-progress"])
        assert status == 0
        shown = capsys.readouterr().out
        assert "top 8 of 8 runs by max_drawdown" in shown
        csv = pd.read_csv(out / "results.csv")
        parquet = pd.read_parquet(out / "results.parquet")
        assert len(csv) == 8
        assert csv["total_return"].tolist() == parquet["total_return"].tolist()
        report = (out / "report.html").read_text(encoding="utf-8")
        assert report.count("<img") == 2  # return and drawdown over the one pair of varied parameters
        assert report.count("<tr class='ok'>") == 8

    def test_split_sweep_ranks_on_test_windows_and_reports_train_against_test(self, tmp_path, cluster, capsys):
        path = tmp_path / "sweep.toml"
        path.write_text("[split]\ntrain_days = 4\ntest_days = 3\n" + PLAN +
                        '[[instruments]]\ncode = "512880.SH"\ngenerated = { days = 10, seeds = [1] }\n' + RATES,
                        encoding="utf-8")
        out = tmp_path / "out"
        assert cli.main([str(path), "--scheduler", cluster, "--out", str(out), "--rank", "sharpe",
                         "--no-progress"]) == 0
        shown = capsys.readouterr().out
        assert "top 2 of 2 parameter sets by sharpe on the test windows" in shown
        assert "walk-forward" in shown
        table = pd.read_csv(out / "results.csv")
        assert (table["status"] == "ok").all(), table["error"].tolist()
        assert table["role"].value_counts().to_dict() == {"train": 4, "test": 4}
        test = table[table["role"] == "test"]
        best = test.groupby("upGridRate")["sharpe"].mean().sort_values(ascending=False)
        assert shown.index("top 2") < shown.index("%g" % best.index[0]) < shown.index("%g" % best.index[1])
        report = (out / "report.html").read_text(encoding="utf-8")
        assert "<h2>Train against test</h2>" in report and "alt='train against test'" in report
        # a test window's run is the back-test of those days alone
        row = test[test["upGridRate"] == 0.012].iloc[-1]
        line = '"512880.SH":%s,\n' % json.dumps(plan_with(upGridRate=0.012), ensure_ascii=False,
                                                 separators=(",", ":"))
        alone = backtest_alone(tmp_path, line, "--days", "10", "--seed", "1", "--start", row["start"],
                               "--end", row["end"])
        assert alone["trading_days"] == 3
        assert row["total_return"] == alone["total_return"]
        assert row["sharpe"] == pytest.approx(alone["figures"]["risk"]["strategy"]["sharpe"], nan_ok=True)

    def test_bad_sweep_file_exits_with_the_key(self, tmp_path, capsys):
        path = tmp_path / "sweep.toml"
        path.write_text(PLAN + GENERATED + "[vary]\nupGridRat = [0.01]\n", encoding="utf-8")
        assert cli.main([str(path)]) == 2
        assert "vary.upGridRat: cannot be varied" in capsys.readouterr().err

    def test_example_sweep_needs_no_data_files(self):
        from velmora_sim.sweep.runs import expand
        runs = expand(load_sweep(EXAMPLE))
        assert len(runs) == 16
        assert all(r["bars"]["kind"] == "generated" for r in runs)


def test_results_csv_writes_text_cells_as_text_and_parquet_keeps_them(tmp_path):
    from velmora_sim.sweep.results import write_table
    table = pd.DataFrame({"run": [0], "period": ["=HYPERLINK(\"http://x\")"], "firstBuyFlag": ["@x"],
                          "status": ["failed"], "total_return": [-0.25], "error": ["-boom"]})
    csv_path, parquet_path = write_table(table, str(tmp_path))
    written = pd.read_csv(csv_path, dtype={"period": str})
    assert written.iloc[0].tolist() == [0, "'=HYPERLINK(\"http://x\")", "'@x", "failed", -0.25, "'-boom"]
    pd.testing.assert_frame_equal(pd.read_parquet(parquet_path), table)

"""A run writes only into a folder of its own and never deletes what it did not write."""

import os
import subprocess
import sys

import pytest

import velmora
from velmora_sim import RunError, run_backtest
from velmora_sim.runfolder import MARKER
from velmora_sim.sample import SAMPLE_PLAN

ONE_CODE_PLAN = SAMPLE_PLAN.splitlines(keepends=True)[0]


def backtest(out, **options):
    options.setdefault("days", 2)
    return run_backtest(out_dir=str(out), strategy=velmora, progress=False, **options)


def snapshot(folder):
    return {name: (folder / name).read_bytes() for name in os.listdir(folder)}


@pytest.mark.parametrize("files", [
    # a trader's own files that happen to bear the names a run writes
    {"report.html": b"my report", "trades.csv": b"my trades", "summary.txt": b"my notes"},
    # a terminal's working folder: the live files beside a plan.txt
    {"plan.txt": b"my plan", "velmora_config.txt": b"live plan", "velmora_param.tmp": b"live state",
     "velmora_log.log": b"live log"},
    {"test_velmora_config.txt": b"an old test plan"},
    {"unrelated.txt": b"anything"},
])
def test_a_folder_that_holds_files_no_run_wrote_is_refused_and_left_alone(tmp_path, files):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    with pytest.raises(RunError, match="%s holds files that no velmora-sim run made" % tmp_path):
        backtest(tmp_path, report=False)
    assert snapshot(tmp_path) == files


def test_a_run_goes_again_in_its_own_folder_and_clears_what_it_no_longer_writes(tmp_path):
    first = backtest(tmp_path)
    assert {"price-512880.SH.png", "price-512660.SH.png", MARKER} <= set(os.listdir(tmp_path))
    backtest(tmp_path, plan_text=ONE_CODE_PLAN)
    names = set(os.listdir(tmp_path))
    assert "price-512880.SH.png" in names and "price-512660.SH.png" not in names
    assert "velmora_trade_512660.SH.csv" not in names
    assert first.run_dir == str(tmp_path)


def test_a_file_put_into_a_run_folder_makes_it_foreign_again(tmp_path):
    backtest(tmp_path, report=False)
    (tmp_path / "my-notes.txt").write_text("keep me")
    before = snapshot(tmp_path)
    with pytest.raises(RunError, match=r"no velmora-sim run made \(my-notes.txt\)"):
        backtest(tmp_path, report=False)
    assert snapshot(tmp_path) == before


def test_a_marker_cannot_point_outside_its_folder(tmp_path):
    outside = tmp_path / "precious.txt"
    outside.write_text("keep me")
    run = tmp_path / "run"
    run.mkdir()
    (run / MARKER).write_text('{"kind": "velmora-sim run folder", "files": ["../precious.txt"], "inputs": []}')
    backtest(run, report=False)
    assert outside.read_text() == "keep me"


class SecondRunMidway:
    """The module, and at its tenth bar a second back-test started as a command in the same run folder."""

    def __init__(self, folder):
        self.folder, self.bars, self.second = folder, 0, None

    def __getattr__(self, name):
        return getattr(velmora, name)

    def handlebar(self, *args):
        velmora.handlebar(*args)
        self.bars += 1
        if self.bars == 10:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
            self.second = subprocess.run(
                [sys.executable, "-m", "velmora_sim", "backtest", "--days", "2", "--out", str(self.folder),
                 "--no-progress", "--no-report"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                text=True, timeout=120)


def test_a_second_run_in_a_folder_in_use_is_refused_and_the_first_keeps_its_files(tmp_path):
    midway = SecondRunMidway(tmp_path)
    first = run_backtest(out_dir=str(tmp_path), strategy=midway, progress=False, days=2, report=False)
    assert midway.second.returncode == 2
    assert midway.second.stderr.splitlines() == [
        "velmora-sim: error: %s is in use by another velmora-sim run; wait for it to end or choose another "
        "run folder" % tmp_path]
    assert {"test_velmora_param.tmp", "trades.csv", MARKER} <= set(os.listdir(tmp_path))
    assert len(first.trades) > 0
    backtest(tmp_path, report=False)  # free again once the first run has ended


def test_a_failed_run_still_marks_its_folder_as_its_own(tmp_path):
    rejected = SAMPLE_PLAN.replace('"name":"证券ETF",', "")
    with pytest.raises(RunError):
        backtest(tmp_path, plan_text=rejected, report=False)
    backtest(tmp_path, report=False)  # the corrected plan runs in the same folder


@pytest.mark.parametrize("make_out, message", [
    (lambda tmp: tmp / "a-file", "is a file, not a folder"),
    (lambda tmp: tmp / "a-file" / "run", "cannot create the run folder"),
])
def test_an_out_folder_that_cannot_be_made_is_one_clear_error(tmp_path, make_out, message):
    (tmp_path / "a-file").write_text("x")
    with pytest.raises(RunError, match=message):
        backtest(make_out(tmp_path), report=False)
    assert (tmp_path / "a-file").read_text() == "x"


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs file permissions that bind")
def test_a_read_only_parent_is_one_clear_error(tmp_path):
    parent = tmp_path / "locked"
    parent.mkdir()
    parent.chmod(0o500)
    try:
        with pytest.raises(RunError, match="cannot create the run folder"):
            backtest(parent / "run", report=False)
    finally:
        parent.chmod(0o700)


@pytest.mark.parametrize("encode", [
    lambda text: text.encode("utf-8"),
    lambda text: b"\xef\xbb\xbf" + text.encode("utf-8"),
    lambda text: text.encode("gbk"),
    lambda text: text.encode("gb18030"),
], ids=["utf-8", "utf-8 with BOM", "gbk", "gb18030"])
def test_a_plan_file_in_utf8_or_gbk_is_read_as_written(tmp_path, encode):
    plan = tmp_path / "plan.txt"
    plan.write_bytes(encode(SAMPLE_PLAN))
    result = backtest(tmp_path / "run", plan=str(plan), report=False)
    with open(os.path.join(result.run_dir, "plan.txt")) as handle:  # in the runtime's default encoding
        assert handle.read() == SAMPLE_PLAN
    assert {(t.code, t.name) for t in result.trades if t.kind == "首次买入"} == {
        ("512880.SH", "证券ETF"), ("512660.SH", "军工ETF")}  # the module read both plans


def test_a_plan_file_in_neither_encoding_is_refused_naming_the_encodings(tmp_path):
    plan = tmp_path / "plan.txt"
    plan.write_bytes(SAMPLE_PLAN.encode("utf-16"))
    with pytest.raises(RunError, match=r"plan.txt is neither UTF-8 nor GB18030 \(GBK\) text"):
        backtest(tmp_path / "run", plan=str(plan), report=False)

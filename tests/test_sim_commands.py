"""`velmora-sim` run as a command on bad input: one line saying what is wrong, no traceback, a failing exit."""

import glob
import os
import signal
import subprocess
import sys
import time

import pytest

from sweep_texts import GENERATED, PLAN
from velmora_sim.sample import SAMPLE_PLAN

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE_SWEEP = os.path.join(ROOT, "examples", "sweep.toml")


def command():
    """The installed velmora-sim script beside this Python, else the package run as a module."""
    script = os.path.join(os.path.dirname(sys.executable), "velmora-sim")
    return [script] if os.path.exists(script) else [sys.executable, "-m", "velmora_sim"]


def environment():
    """This test run's own velmora and velmora_sim come first, whatever is installed."""
    env = dict(os.environ)
    paths = [os.path.abspath(p) for p in sys.path if p and os.path.isdir(p)]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(paths))
    return env


def velmora_sim(args, cwd, **options):
    return subprocess.run(command() + args, cwd=str(cwd), env=environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120, **options)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inputs")
    (folder / "bars.zip").write_text("this is no zip")
    (folder / "a-file").write_text("x")
    (folder / "daily.csv").write_text("date,open,high,low,close\n" + "".join(
        "2024-01-%02d,1.0,1.1,0.9,1.05\n" % d for d in range(2, 12)))
    (folder / "close-above-high.csv").write_text("datetime,open,high,low,close\n2024-01-02 09:31:00,1.0,1.1,0.9,1.2\n")
    (folder / "plan-utf16.txt").write_bytes(SAMPLE_PLAN.encode("utf-16"))
    (folder / "tiny-step.toml").write_text(PLAN + GENERATED + "[vary]\nupGridRate = { from = 0.001, to = 0.9, "
                                           "step = 1e-12 }\n", encoding="utf-8")
    return folder


BAD_INPUTS = [
    (["backtest", "--bars", "512880.SH=bars.zip"], "bars.zip: cannot be read as CSV"),
    (["backtest", "--bars", "512880.SH=daily.csv"], "not one-minute bars"),
    (["backtest", "--bars", "512880.SH=close-above-high.csv"], "the close of 512880.SH lies outside its low and high"),
    (["backtest", "--plan", "plan-utf16.txt"], "neither UTF-8 nor GB18030"),
    (["backtest", "--out", "a-file"], "is a file, not a folder"),
    (["backtest", "--out", "a-file/run"], "cannot create the run folder"),
    (["backtest", "--out", "."], "holds files that no velmora-sim run made"),
    (["backtest", "--days", "0"], "days: must be at least 1, got 0"),
    (["backtest", "--days", "-3"], "days: must be at least 1, got -3"),
    (["backtest", "--price-scale", "0"], "price_scale: must be greater than 0"),
    (["backtest", "--price-scale", "-1"], "price_scale: must be greater than 0"),
    (["paper", "--ticks-per-bar", "0"], "ticks_per_bar: must be at least 1, got 0"),
    (["paper", "--ticks-per-bar", "-1"], "ticks_per_bar: must be at least 1, got -1"),
    (["backtest", "--no-such-option"], "unrecognized arguments: --no-such-option"),
    (["sweep", EXAMPLE_SWEEP, "--workers", "0"], "--workers: must be at least 1, got 0"),
    (["sweep", EXAMPLE_SWEEP, "--workers", "-2"], "--workers: must be at least 1, got -2"),
    (["sweep", EXAMPLE_SWEEP, "--scheduler", "foo"], "'foo' is not a scheduler address"),
    (["sweep", "tiny-step.toml"], "more than the limit of 10,000 runs"),
]


@pytest.mark.parametrize("args, message", BAD_INPUTS, ids=[" ".join(a) for a, _m in BAD_INPUTS])
def test_bad_input_gets_one_line_and_a_failing_exit(inputs, args, message):
    before = sorted(os.listdir(inputs))
    done = velmora_sim(args, inputs)
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 2, done.stderr
    assert "Traceback" not in done.stderr and len(lines) == 1, done.stderr
    assert message in lines[0] and lines[0].startswith("velmora-sim")
    assert sorted(os.listdir(inputs)) == before  # nothing made, nothing removed


def test_an_unreachable_scheduler_gets_one_line_after_a_short_wait(tmp_path):
    done = velmora_sim(["sweep", EXAMPLE_SWEEP, "--scheduler", "tcp://127.0.0.1:9", "--out", "out"], tmp_path)
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert done.stderr.strip().splitlines()[-1].startswith(
        "velmora-sim sweep: cannot reach the Dask scheduler at tcp://127.0.0.1:9 within 10 s")


@pytest.mark.parametrize("code, name, chart", [
    ("51/2880.SH", "证券ETF", "price-51_2880.SH.png"),
    ("512880.SH", "$x^2$ ETF $", "price-512880.SH.png"),
])
def test_a_code_or_name_with_special_characters_still_gets_its_charts(tmp_path, code, name, chart):
    (tmp_path / "plan.txt").write_text(SAMPLE_PLAN.replace("512880.SH", code).replace("证券ETF", name),
                                       encoding="utf-8")
    done = velmora_sim(["backtest", "--plan", "plan.txt", "--days", "3", "--out", "run", "--no-progress"], tmp_path)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr
    assert chart in os.listdir(tmp_path / "run")


@pytest.mark.skipif(os.name != "posix", reason="Ctrl-C is sent as SIGINT to the process group")
def test_ctrl_c_stops_a_sweep_cleanly_saying_how_far_it_got(tmp_path):
    # Enough runs that the sweep is still at work when the Ctrl-C comes.
    with open(EXAMPLE_SWEEP, encoding="utf-8") as example:
        sweep = example.read().replace("seeds = [1, 2]", "seeds = [1, 2, 3, 4, 5, 6, 7, 8]")
    assert "seeds = [1, 2, 3, 4, 5, 6, 7, 8]" in sweep
    (tmp_path / "sweep.toml").write_text(sweep, encoding="utf-8")
    # A terminal's foreground command takes Ctrl-C; a test run started in the background
    # (nohup, `cmd &` without job control) would hand the sweep an ignored SIGINT instead.
    before = signal.signal(signal.SIGINT, signal.default_int_handler)  # caught here, the default after exec
    try:
        process = subprocess.Popen(command() + ["sweep", "sweep.toml", "--out", "out", "--workers", "2",
                                                "--no-progress"],
                                   cwd=str(tmp_path), env=environment(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    finally:
        signal.signal(signal.SIGINT, before)
    store = tmp_path / "out" / "runs.jsonl"
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not (store.exists() and store.read_text().count("\n") >= 2):
        time.sleep(0.2)
    os.killpg(process.pid, signal.SIGINT)  # as a terminal's Ctrl-C reaches every process of the group
    _out, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert "Traceback" not in err
    last = err.strip().splitlines()[-1]
    assert last.startswith("velmora-sim sweep: interrupted: ") and "of 64 runs are finished" in last
    assert "the same command goes on from there" in last
    finished = int(last.split("interrupted: ")[1].split(" ")[0])
    assert finished == store.read_text().count("\n") >= 2


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="the module's files stay in the run folder here anyway")
def test_sigterm_stops_a_backtest_and_still_leaves_the_module_files_in_the_run_folder(tmp_path):
    process = subprocess.Popen(command() + ["backtest", "--days", "2000", "--out", "run", "--no-progress",
                                            "--no-report"],
                               cwd=str(tmp_path), env=environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    state = "test_velmora_param.tmp"
    at_work = "/dev/shm/velmora-run-%d-*/%s" % (process.pid, state)
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not glob.glob(at_work) and process.poll() is None:
        time.sleep(0.05)
    assert glob.glob(at_work), "the back-test never saved in its memory folder"
    process.send_signal(signal.SIGTERM)  # as `kill` or a stopping service manager sends it
    _out, err = process.communicate(timeout=60)
    assert process.returncode == 128 + signal.SIGTERM, err
    assert err.strip().splitlines()[-1] == "velmora-sim: terminated; the run folder keeps what the run had written"
    assert state in os.listdir(tmp_path / "run")
    assert not glob.glob("/dev/shm/velmora-run-%d-*" % process.pid)

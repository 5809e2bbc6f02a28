"""velmora_sim: a substitute host that back-tests and paper-trades velmora plans on bar data."""

import os

# A back-test is one thread of small array work: BLAS worker threads would only
# spin beside it (and multiply across the processes of a sweep). Set before numpy loads.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

from .data import BarData, BarDataError, BarSeries, DividendEvent, generate_bars, load_bars, load_csv, load_events
from .runner import RunError, RunResult, run_backtest, run_paper, seed_shared_dict
from .sample import SAMPLE_PLAN
from .settings import Account, MarketRules, RunOptions, Settings, SettingsError

__all__ = ["SAMPLE_PLAN", "Account", "BarData", "BarDataError", "BarSeries", "DividendEvent", "MarketRules",
           "RunError", "RunOptions", "RunResult", "Settings", "SettingsError", "generate_bars", "load_bars",
           "load_csv", "load_events", "run_backtest", "run_paper", "seed_shared_dict"]

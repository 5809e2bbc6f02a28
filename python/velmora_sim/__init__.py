"""velmora_sim: a substitute host that back-tests and paper-trades velmora plans on bar data."""

from .data import BarData, BarDataError, BarSeries, DividendEvent, generate_bars, load_bars, load_csv, load_events
from .runner import RunError, RunResult, run_backtest, run_paper, seed_shared_dict
from .sample import SAMPLE_PLAN

__all__ = ["BarData", "BarDataError", "BarSeries", "DividendEvent", "RunError", "RunResult", "SAMPLE_PLAN",
           "generate_bars", "load_bars", "load_csv", "load_events", "run_backtest", "run_paper",
           "seed_shared_dict"]

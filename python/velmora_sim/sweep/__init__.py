"""Parameter sweeps: many back-tests of one plan's variations, on a Dask cluster or all local cores.

Importing the package is cheap; Dask is imported only where runs are sent out.
"""

from .sweepfile import Sweep, SweepFileError, load_sweep

__all__ = ["Sweep", "SweepFileError", "load_sweep", "run_sweep"]


def run_sweep(*args, **kwargs):
    from .execute import run_sweep as _run_sweep
    return _run_sweep(*args, **kwargs)

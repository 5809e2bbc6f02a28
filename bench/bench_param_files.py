"""Prints how long a save and a read of plans and state take for a few dozen codes.

Run: PYTHONPATH=<build dir>:tests python bench/bench_param_files.py
"""
import os
import tempfile
import time

import velmora
from conftest import FakeContext, default_state, seeded_g

CODES = ["%06d.SH" % (510000 + i) for i in range(40)]


def managed():
    g = seeded_g(security=list(CODES))
    g["paramObj"] = {code: {"name": "证券ETF", "basePrice": 0.892, "upPrice": 1, "downPrice": 0.84,
                            "upGridRate": 0.01, "downGridRate": 0.008, "oneGridAmount": 1000,
                            "firstBuyFlag": "手工填写", "firstBuyGrids": 2,
                            "planPositionAmount": 2000} for code in CODES}
    g["otherParamObj"] = {code: default_state(code) for code in CODES}
    return g


def per_call(action, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        action()
    return (time.perf_counter() - start) / repeat * 1e3


def main():
    os.chdir(tempfile.mkdtemp())
    devnull = open(os.devnull, "w")  # noqa: SIM115 (the console of the whole benchmark)
    import sys
    real_stdout, sys.stdout = sys.stdout, devnull
    try:
        velmora.g = managed()
        back_test, live = FakeContext(back_test=True), FakeContext(back_test=False)
        figures = [
            ("write_param_file, back-test (no fsync)", per_call(lambda: velmora.write_param_file(back_test), 200)),
            ("write_param_file, live (fsync)", per_call(lambda: velmora.write_param_file(live), 20)),
            ("read_param_file", per_call(lambda: velmora.read_param_file(back_test), 200)),
        ]
    finally:
        sys.stdout = real_stdout
    for label, ms in figures:
        print("%-42s %8.3f ms per call, %d codes" % (label, ms, len(CODES)))


if __name__ == "__main__":
    main()

"""Prints what one save of both files costs, beside plain Python saves of the same texts.

For each folder (the disk and, where there is one, a RAM disk) and mode, three
kinds of save: both files change, only the state file changes (the common case:
a new peak or trough), nothing changes. The reference is the plainest safe
save in Python: each text written to a temporary file through a text file
object and moved over the old one with os.replace (fsync'd in live mode).

Run: PYTHONPATH=<build dir>:tests python bench/bench_saves.py [--codes 10] [--saves 2000]
     [--only "state file only"]   (module saves of one kind alone, in back-test on a RAM disk where
                                   there is one, for a profiler: e.g. valgrind --tool=callgrind
                                   --toggle-collect='velmora::save_pair*' on a build with symbols)
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import velmora
from conftest import FakeContext, default_state, seeded_g


def managed(codes):
    g = seeded_g(security=list(codes))
    g["paramObj"] = {code: {"name": "证券ETF", "basePrice": 0.892, "upPrice": 1, "downPrice": 0.84,
                            "upGridRate": 0.01, "downGridRate": 0.008, "oneGridAmount": 1000,
                            "firstBuyFlag": "手工填写", "firstBuyGrids": 2,
                            "planPositionAmount": 2000} for code in codes}
    g["otherParamObj"] = {code: default_state(code) for code in codes}
    return g


class Console:
    """Keeps the last printed text: the plan text of the save."""

    def __init__(self):
        self.texts = []

    def write(self, text):
        self.texts.append(text)
        return len(text)

    def flush(self):
        pass


def change(g, kind, n):
    code = g["security"][n % len(g["security"])]
    if kind in ("both files", "state file only"):
        g["otherParamObj"][code]["max_price"] = 1.0 + n * 1e-6
    if kind == "both files":
        g["paramObj"][code]["basePrice"] = 0.9 + n * 1e-6


def module_saves(g, context, kind, saves):
    start = time.perf_counter()
    for n in range(saves):
        change(g, kind, n)
        velmora.write_param_file(context)
    return (time.perf_counter() - start) / saves * 1e6


def python_saves(texts, durable, saves):
    """The same texts saved the plain way: text file object, temporary, os.replace."""
    start = time.perf_counter()
    for _ in range(saves):
        for name, text in texts:
            with open(name + ".tmp", "w") as handle:
                handle.write(text)
                if durable:
                    handle.flush()
                    os.fsync(handle.fileno())
            os.replace(name + ".tmp", name)
    return (time.perf_counter() - start) / saves * 1e6


def measure(folder, codes, saves):
    here = os.getcwd()
    os.chdir(folder)
    rows = []
    real_stdout = sys.stdout
    try:
        for back_test in (True, False):
            context = FakeContext(back_test=back_test)
            n = saves if back_test else max(saves // 20, 20)
            for kind in ("both files", "state file only", "nothing"):
                g = velmora.g = managed(codes)
                sys.stdout = Console()
                velmora.write_param_file(context)
                own = module_saves(g, context, kind, n)
                sys.stdout = real_stdout
                prefix = "test_" if back_test else ""
                with open(prefix + "velmora_config.txt") as handle:
                    plan = handle.read()
                with open(prefix + "velmora_param.tmp") as handle:
                    state = handle.read()
                plain = python_saves([("plain_config", plan), ("plain_state", state)], not back_test, n)
                rows.append(("back-test" if back_test else "live", kind, own, plain))
    finally:
        sys.stdout = real_stdout
        os.chdir(here)
    return rows


def only_module_saves(codes, kind, saves):
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    here, real_stdout = os.getcwd(), sys.stdout
    os.chdir(folder)
    try:
        context = FakeContext(back_test=True)
        g = velmora.g = managed(codes)
        sys.stdout = Console()
        velmora.write_param_file(context)
        own = module_saves(g, context, kind, saves)
    finally:
        sys.stdout = real_stdout
        os.chdir(here)
        shutil.rmtree(folder, ignore_errors=True)
    print("%d module saves (%s, back-test): %.1f µs each" % (saves, kind, own))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codes", type=int, default=10)
    parser.add_argument("--saves", type=int, default=2000)
    parser.add_argument("--only", choices=("both files", "state file only", "nothing"),
                        help="module saves of this kind alone, nothing beside them")
    args = parser.parse_args()
    codes = ["%06d.SH" % (510000 + i) for i in range(args.codes)]
    if args.only:
        return only_module_saves(codes, args.only, args.saves)
    places = [("disk", tempfile.mkdtemp())]
    if os.path.isdir("/dev/shm"):
        places.append(("RAM disk", tempfile.mkdtemp(dir="/dev/shm")))
    print("%-9s %-10s %-16s %12s %14s %7s" % ("folder", "mode", "changed", "module µs", "plain Python µs",
                                                "ratio"))
    for label, folder in places:
        try:
            for mode, kind, own, plain in measure(folder, codes, args.saves):
                print("%-9s %-10s %-16s %12.1f %14.1f %7.2f" % (label, mode, kind, own, plain, own / plain))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print("(%d codes; a save of the module includes building both texts and printing the plan text)"
          % args.codes)


if __name__ == "__main__":
    main()

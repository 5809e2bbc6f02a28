"""Prints what a trade-journal row costs as the journal grows, and what journaling every fill adds to a back-test.

A row is worked out from the rows before it. The journal is read back only when
the file is not as this process last left it, so a row should cost the same
however long the journal is; the figures show whether it does.

Run: PYTHONPATH=<build dir>:python python bench/bench_journal.py [--dir FOLDER]
"""
import argparse
import os
import tempfile
import time
import types

import velmora

SIZES = (10, 100, 1000, 5000)
REPEAT = 200


def trades(count, start=0):
    """A grid's rhythm: two purchases, then a sale of one block, over and over."""
    for i in range(start, start + count):
        sale = i % 3 == 2
        yield ("2024-01-02 10:%02d:%02d" % (i // 60 % 60, i % 60), 1.0 + (i % 7) * 0.001,
               -1000 if sale else 1000)


def row_cost(folder, size):
    path = os.path.join(folder, "velmora_trade_512880.SH.csv")
    if os.path.exists(path):
        os.remove(path)
    for time_text, price, amount in trades(size):
        velmora.write_trade_rec("512880.SH", "证券ETF", time_text, price, amount)
    size_bytes = os.path.getsize(path)
    start = time.perf_counter()
    for time_text, price, amount in trades(REPEAT, size):
        velmora.write_trade_rec("512880.SH", "证券ETF", time_text, price, amount)
    return (time.perf_counter() - start) / REPEAT * 1e6, size_bytes


def backtest_seconds(journal, days):
    from velmora_sim import run_backtest
    strategy = velmora if journal else types.SimpleNamespace(
        handlebar=velmora.handlebar, order_callback=velmora.order_callback,
        on_trade_response=velmora.on_trade_response)
    start = time.perf_counter()
    result = run_backtest(days=days, seed=5, out_dir=tempfile.mkdtemp(), strategy=strategy, progress=False,
                          report=False, console_log=False)
    return time.perf_counter() - start, len(result.trades)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", help="folder for the journal (default a temporary folder)")
    parser.add_argument("--days", type=int, default=120, help="back-test length in generated days")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(dir=args.dir)
    before = os.getcwd()
    os.chdir(folder)
    velmora.g = {"paramObj": {"512880.SH": {"name": "证券ETF"}}}
    try:
        print("write_trade_rec, one row appended to a journal of N rows (mean of %d rows from there):" % REPEAT)
        for size in SIZES:
            micros, size_bytes = row_cost(folder, size)
            print("  %6d rows (%8d bytes): %9.1f us per row" % (size, size_bytes, micros))
    finally:
        os.chdir(before)
    with_journal, fills = backtest_seconds(True, args.days)
    without, _ = backtest_seconds(False, args.days)
    print("back-test of %d generated days, 2 codes, %d fills: %.2f s with the journal, %.2f s without (%+.1f %%)"
          % (args.days, fills, with_journal, without, (with_journal / without - 1) * 100))


if __name__ == "__main__":
    main()

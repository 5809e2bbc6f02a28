"""Prints how long one grid step takes on a quiet bar (status line only) and on a
bar that places a live sale, and how long an order callback fill takes.

Run: PYTHONPATH=<build dir>:tests python bench/bench_grid_step.py
"""
import contextlib
import io
import os
import tempfile
import time

import velmora
from conftest import FakeContext, FakeHost, managed_g, order_report, plan_record

CODE = "512880.SH"


def per_call(action, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        action()
    return (time.perf_counter() - start) / repeat * 1e6


def quiet_step():
    context = FakeContext(back_test=False)
    host = FakeHost(context)
    g = managed_g({CODE: plan_record()}, {CODE: {"max_price": 1.0, "min_price": 1.0}})
    context.minute_bars[CODE] = {"high": 1.0, "low": 1.0, "close": 1.0}
    return lambda: host.step(CODE, g)


def sale_step():
    context = FakeContext(back_test=False)
    host = FakeHost(context)
    host.hold(CODE, 5000)
    g = managed_g({CODE: plan_record(planPositionAmount=2000)},
                  {CODE: {"max_price": 1.05, "min_price": 1.0}})
    context.minute_bars[CODE] = {"high": 1.04, "low": 1.04, "close": 1.04}

    def action():
        g["order_status"].clear()
        context.calls.clear()
        host.orders.clear()
        host.step(CODE, g)
    return action


def fill():
    context = FakeContext(back_test=False)
    g = managed_g({CODE: plan_record()})
    report = order_report(CODE, "velmora反弹买入", 56, 1.0, 1000)

    def action():
        g["order_status"][CODE] = {"tradeType": "反弹买入", "code": CODE, "amount": 0.0, "price": 1.0}
        velmora.order_callback(context, report, g)
    return action


def main():
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        figures = {}
        with contextlib.redirect_stdout(io.StringIO()):
            figures["quiet grid step"] = per_call(quiet_step(), 20000)
            figures["grid step placing a live sale"] = per_call(sale_step(), 20000)
            figures["order callback fill (with save and log)"] = per_call(fill(), 2000)
        for name, micros in figures.items():
            print("%-42s %8.1f us" % (name, micros))


if __name__ == "__main__":
    main()

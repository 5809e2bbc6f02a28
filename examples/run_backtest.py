"""Back-test a plan from Python and compare two grid sizes, each in a run folder of its own.

    python examples/run_backtest.py
"""

from velmora_sim import run_backtest
from velmora_sim.sample import SAMPLE_PLAN

for rate in ("0.01", "0.02"):
    plan = SAMPLE_PLAN.replace('"upGridRate":0.01', '"upGridRate":' + rate)
    result = run_backtest(plan_text=plan, days=60, seed=1, out_dir="runs/example-up-%s" % rate,
                          report=False)
    s = result.summary
    print("upGridRate %s: end equity %.2f, return %.2f %%, max drawdown %.2f %%, %d trades"
          % (rate, s["end_equity"], s["total_return"] * 100, s["max_drawdown"] * 100, s["trades"]))

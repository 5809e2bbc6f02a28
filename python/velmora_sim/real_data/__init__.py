"""Real minute bars shipped with velmora_sim, for examples, tests and a first try.

The month of Shanghai Composite index bars lies beside this file with its
licence notice (NOTICE): index points, so back-test it with a price scale of
0.001 for an ETF-like price.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# 2,640 one-minute bars, 2020-07-01 09:31 to 2020-07-15 15:00.
SSE_COMPOSITE_1MIN_2020_07 = os.path.join(HERE, "sse-composite-1min-2020-07.csv")

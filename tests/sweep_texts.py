"""Pieces of sweep files that the sweep tests put together."""

PLAN = """
[plan]
name = "证券ETF"
basePrice = 0.892
upPrice = 1
downPrice = 0.8
upGridRate = 0.01
downGridRate = 0.008
oneGridAmount = 10000
firstBuyFlag = "自动买入"
firstBuyGrids = 2
planPositionAmount = 20000
"""

GENERATED = """
[[instruments]]
code = "512880.SH"
generated = { days = 5, seeds = [1, 2] }
"""

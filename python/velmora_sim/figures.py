"""The figures a grid trader reads after a run, beside the same figures of buy-and-hold.

Every figure here is computed from plain series so each can be checked by hand;
`run_figures` puts them together for a finished run and `figure_values` flattens
them into one level of named numbers (for ranking sweeps and for tables).

Conventions (the README lists every figure in one line):
- Daily returns: the equity at each trading day's last bar against the day
  before; the first day against the starting cash.
- Annualisation: 252 trading days a year. Volatility = standard deviation of the
  daily returns (ddof=1) x sqrt(252). Sharpe = mean(r - rf/252) / std(r, ddof=1)
  x sqrt(252). Sortino = mean(r - rf/252) / sqrt(mean(min(r - rf/252, 0)^2))
  x sqrt(252), the downside deviation taken over all days. rf is the yearly
  risk-free rate (default 0). Annualised return = (1 + total)^(252 / days) - 1.
  Calmar = annualised return / |max drawdown|.
- Drawdowns are measured bar by bar on the equity curve: from a peak to the
  lowest point before equity is back at that peak (the recovery).
- Buy-and-hold: the starting cash split evenly over the plan's codes that have
  bars; each share is bought on the code's first bar at its close in whole board
  lots, the broker's commission paid, and held to the end. Beta = cov(r, rb) /
  var(rb) on daily returns (ddof=1).
- Round trips are matched last in, first out (see roundtrips.py); a trip's
  profit is after its shares of both fees.
- A figure that cannot be computed (no round trips, one day, no losses for the
  profit factor) is None, null in summary.json.

Interface (stable; keys are added, never renamed):
    run_figures(outcome, equity, risk_free=0.0, lot=100) -> (figures, benchmark curve, Matching);
        figures is a dict with the sections
        "grid", "round_trips", "capital", "outside_limits", "risk" {"strategy", "buy_and_hold"},
        "benchmark", "drawdowns" {"strategy", "buy_and_hold"}, "monthly_returns", "per_code",
        "conventions"
    figure_values(figures) -> {flat name: number or None}, names in FIGURE_NAMES
    benchmark_equity(prices, start_cash, fee_for(amount, code), lot=100) -> (equity array, {code: shares})
    daily_returns(times, equity, start_equity) -> (days, returns)
    risk_figures(returns, annualised_return, max_drawdown, risk_free=0.0) -> dict
    deepest_drawdowns(times, equity, count=5) -> [dict]
    monthly_returns(times, equity, start_equity) -> [(month, return)]
    trip_figures(trips) -> dict
"""

import math

import numpy as np

from .roundtrips import fills_from_trades, match_round_trips

PERIODS_PER_YEAR = 252
DRAWDOWNS_LISTED = 5
BOARD_LOT = 100

CONVENTIONS = {
    "periods_per_year": PERIODS_PER_YEAR,
    "std_ddof": 1,
    "daily_return": "equity at the day's last bar / previous day's (first day: / starting cash) - 1",
    "sharpe": "mean(r - rf/252) / std(r, ddof=1) * sqrt(252)",
    "sortino": "mean(r - rf/252) / sqrt(mean(min(r - rf/252, 0)^2)) * sqrt(252)",
    "calmar": "annualised return / |max drawdown|",
    "matching": "a sale closes the most recent open purchase first (LIFO)",
    "buy_and_hold": "starting cash split evenly, bought at the first bar's close in board lots, fees paid",
}


# ---------------------------------------------------------------- returns and risk

def daily_returns(times, equity, start_equity):
    """(days, returns): each day's last equity against the day before, the first day against the start."""
    days, closes = _last_of_each(times, equity, 10)
    if not len(closes):
        return [], np.empty(0)
    previous = np.r_[start_equity, closes[:-1]]
    with np.errstate(divide="ignore", invalid="ignore"):
        returns = np.where(previous != 0, closes / previous - 1.0, 0.0)
    return days, returns


def _last_of_each(times, values, width):
    """Keys of the first `width` characters of each time (a day, a month) and the last value under each."""
    values = np.asarray(values, dtype=float)
    if not len(times):
        return [], np.asarray([], dtype=float)
    keys = np.array(times, dtype="U%d" % width)  # each time cut to its first `width` characters
    ends = np.append(np.flatnonzero(keys[1:] != keys[:-1]), len(keys) - 1)
    return keys[ends].tolist(), values[ends]


def annualised(total_return, days):
    if not days or total_return <= -1:
        return -1.0 if days else None
    return (1.0 + total_return) ** (PERIODS_PER_YEAR / days) - 1.0


def risk_figures(returns, annualised_return, max_drawdown, risk_free=0.0):
    """Volatility, Sharpe, Sortino and Calmar of daily returns; None where undefined."""
    r = np.asarray(returns, dtype=float)
    excess = r - risk_free / PERIODS_PER_YEAR
    root = math.sqrt(PERIODS_PER_YEAR)
    std = float(np.std(r, ddof=1)) if len(r) > 1 else None
    downside = float(np.sqrt(np.mean(np.minimum(excess, 0.0) ** 2))) if len(r) else None
    mean_excess = float(np.mean(excess)) if len(r) else None
    return {
        "daily_mean": float(np.mean(r)) if len(r) else None,
        "daily_std": std,
        "volatility": std * root if std is not None else None,
        "sharpe": mean_excess / std * root if std else None,
        "downside_deviation": downside * root if downside is not None else None,
        "sortino": mean_excess / downside * root if downside else None,
        "calmar": (annualised_return / abs(max_drawdown)
                   if annualised_return is not None and max_drawdown else None),
        "best_day": float(np.max(r)) if len(r) else None,
        "worst_day": float(np.min(r)) if len(r) else None,
    }


def deepest_drawdowns(times, equity, count=DRAWDOWNS_LISTED):
    """The `count` deepest falls from a peak: start (the peak), trough, recovery (or None), depth, duration."""
    values = np.asarray(equity, dtype=float)
    walked = values.tolist()  # the same doubles, compared without a numpy scalar per bar
    episodes = []
    peak_i, trough_i = 0, 0
    for i in range(1, len(walked)):
        if walked[i] >= walked[peak_i]:
            if trough_i != peak_i:
                episodes.append((peak_i, trough_i, i))
            peak_i = trough_i = i
        elif walked[i] < walked[trough_i]:
            trough_i = i
    if trough_i != peak_i:
        episodes.append((peak_i, trough_i, None))
    listed = []
    for start, trough, end in episodes:
        depth = values[trough] / values[start] - 1.0 if values[start] else 0.0
        last = end if end is not None else len(values) - 1
        listed.append({
            "start": times[start], "trough": times[trough],
            "recovery": times[end] if end is not None else None,
            "depth": depth, "amount": float(values[start] - values[trough]),
            "bars": last - start, "trading_days": len({t[:10] for t in times[start:last + 1]}),
            "calendar_days": _calendar_days(times[start], times[last]),
            "recovered": end is not None,
        })
    listed.sort(key=lambda d: d["depth"])
    return listed[:count]


def _calendar_days(first, last):
    import datetime as _dt
    a = _dt.datetime.strptime(first[:10], "%Y-%m-%d")
    b = _dt.datetime.strptime(last[:10], "%Y-%m-%d")
    return (b - a).days


def max_drawdown(equity):
    values = np.asarray(equity, dtype=float)
    if not len(values):
        return 0.0
    peak = np.maximum.accumulate(values)
    with np.errstate(divide="ignore", invalid="ignore"):
        dd = np.where(peak != 0, values / peak - 1.0, 0.0)
    return float(dd.min())


def monthly_returns(times, equity, start_equity):
    """[(YYYY-MM, return)]: each month's last equity against the month before, the first against the start."""
    months, closes = _last_of_each(times, equity, 7)
    previous = np.r_[start_equity, closes[:-1]] if len(closes) else np.empty(0)
    return [(m, float(c / p - 1.0) if p else None) for m, c, p in zip(months, closes, previous)]


def beta_to(returns, benchmark_returns):
    """(beta, correlation) of daily returns to the benchmark's; None where undefined."""
    r, b = np.asarray(returns, dtype=float), np.asarray(benchmark_returns, dtype=float)
    if len(r) < 2 or len(r) != len(b):
        return None, None
    var_b = float(np.var(b, ddof=1))
    cov = float(np.cov(r, b, ddof=1)[0, 1])
    std_r = float(np.std(r, ddof=1))
    beta = cov / var_b if var_b else None
    corr = cov / (std_r * math.sqrt(var_b)) if var_b and std_r else None
    return beta, corr


# ---------------------------------------------------------------- buy-and-hold

def benchmark_equity(prices, start_cash, fee_for, lot=BOARD_LOT):
    """Buy-and-hold equity per bar and the shares bought.

    prices: {code: close per bar, NaN where the code has no bar yet}. Each code
    gets an even share of the cash and buys on its first bar, whole lots, fee
    included (fee_for(amount, code)); the unspent rest stays cash. A code that
    never trades keeps its share as cash.
    """
    codes = list(prices)
    length = len(next(iter(prices.values()))) if codes else 0
    if not codes:
        return np.full(length, float(start_cash)), {}
    budget = float(start_cash) / len(codes)
    cash = float(start_cash)
    value = np.zeros(length)
    shares_of = {}
    for code in codes:
        price = np.asarray(prices[code], dtype=float)
        seen = np.flatnonzero(np.isfinite(price) & (price > 0))
        if not len(seen):
            shares_of[code] = 0
            continue
        first = int(seen[0])
        def fee(amount, code=code):
            return fee_for(amount, code)
        shares = _lots_affordable(budget, price[first], fee, lot)
        shares_of[code] = shares
        if shares:
            cash_path = np.zeros(length)
            cash_path[first:] = -(shares * price[first] + fee(shares * price[first]))
            held = _forward_fill(price)
            held[:first] = 0.0
            value += shares * held + cash_path
    return cash + value, shares_of


def _lots_affordable(budget, price, fee_for, lot):
    shares = int(budget // (price * lot)) * lot
    while shares > 0 and shares * price + fee_for(shares * price) > budget:
        shares -= lot
    return shares


def _forward_fill(values):
    """Each gap (a bar the code did not trade) holds the price before it; 0 before the first."""
    out = np.array(values, dtype=float)
    seen = np.where(np.isfinite(out), np.arange(len(out)), -1)
    np.maximum.accumulate(seen, out=seen)
    return np.where(seen >= 0, out[np.maximum(seen, 0)], 0.0)


# ---------------------------------------------------------------- round trips

def trip_figures(trips):
    """Count, win rate, average win and loss, profit factor, holding time of round trips."""
    profits = np.array([t.profit for t in trips], dtype=float)
    wins, losses = profits[profits > 0], profits[profits < 0]
    holding = [t.holding_days for t in trips if t.holding_days is not None]
    gross_loss = float(-losses.sum())
    return {
        "count": len(trips),
        "wins": int(len(wins)),
        "losses": int(len(losses)),
        "win_rate": len(wins) / len(trips) if trips else None,
        "average_win": float(wins.mean()) if len(wins) else None,
        "average_loss": float(losses.mean()) if len(losses) else None,
        "largest_win": float(wins.max()) if len(wins) else None,
        "largest_loss": float(losses.min()) if len(losses) else None,
        "profit_factor": float(wins.sum()) / gross_loss if gross_loss else None,
        "average_profit": float(profits.mean()) if len(profits) else None,
        "average_holding_days": float(np.mean(holding)) if holding else None,
        "shares": float(sum(t.quantity for t in trips)),
    }


def grid_profit(matching, last_prices):
    """Realised profit of closed trips apart from the mark-to-market of the purchases still open."""
    realised = sum(t.profit for t in matching.trips)
    open_value = sum(lot.quantity * last_prices.get(lot.code, 0.0) for lot in matching.open_lots)
    open_cost = sum(lot.quantity * lot.price + lot.fee for lot in matching.open_lots)
    return {
        "realised_profit": realised,
        "unrealised_profit": open_value - open_cost,
        "open_shares": float(sum(lot.quantity for lot in matching.open_lots)),
        "open_cost": open_cost,
        "open_value": open_value,
        "unmatched_sold_shares": float(sum(matching.unmatched_shares.values())),
    }


# ---------------------------------------------------------------- time outside the limits

def outside_limits(price, upper, lower):
    """Bars with a price above the upper or below the lower limit in force at that bar."""
    price, upper, lower = (np.asarray(a, dtype=float) for a in (price, upper, lower))
    counted = np.isfinite(price) & np.isfinite(upper) & np.isfinite(lower)
    above = int(np.sum(counted & (price > upper)))
    below = int(np.sum(counted & (price < lower)))
    n = int(counted.sum())
    return {"bars": n, "bars_above": above, "bars_below": below,
            "share_above": above / n if n else None, "share_below": below / n if n else None}


# ---------------------------------------------------------------- a whole run

def run_figures(outcome, equity, risk_free=0.0, lot=None):
    """Every figure of a finished run (the runner's Outcome and equity table).

    Returns (figures, buy-and-hold equity per bar, the round-trip Matching). The board
    lot of buy-and-hold is the market rules' (100 without them).
    """
    from .broker import BUY as HOST_BUY
    broker = outcome.broker
    if lot is None:
        lot = max(1, int(getattr(getattr(broker, "rules", None), "lot_size", BOARD_LOT) or BOARD_LOT))
    times = equity["time"].tolist()
    start = float(outcome.broker.start_cash)
    curve = equity["equity"].to_numpy(dtype=float)
    codes = [c for c in outcome.data.series if c in outcome.names] or list(outcome.data.series)
    prices = {c: equity["price " + c].to_numpy(dtype=float) for c in codes}
    last_prices = {c: _last_finite(equity["price " + c].to_numpy(dtype=float)) for c in outcome.data.series}

    matching = match_round_trips(fills_from_trades(outcome.broker.trades))
    bench, bench_shares = benchmark_equity(prices, start, lambda amount, code: _fee(broker, amount, code, HOST_BUY),
                                           lot)

    days, returns = daily_returns(times, curve, start)
    _bdays, bench_returns = daily_returns(times, bench, start)
    series = {"strategy": (curve, returns), "buy_and_hold": (bench, bench_returns)}
    risk, drawdowns = {}, {}
    for name, (values, rets) in series.items():
        total = float(values[-1] / start - 1.0) if start and len(values) else 0.0
        mdd = max_drawdown(values)
        annual = annualised(total, len(days))
        risk[name] = dict(total_return=total, annualised_return=annual, max_drawdown=mdd,
                          **risk_figures(rets, annual, mdd, risk_free))
        drawdowns[name] = deepest_drawdowns(times, values)
    beta, corr = beta_to(returns, bench_returns)
    months = [{"month": m, "strategy": r, "buy_and_hold": b,
               "excess": r - b if r is not None and b is not None else None}
              for (m, r), (_m, b) in zip(monthly_returns(times, curve, start), monthly_returns(times, bench, start))]

    traded = sum(t.amount for t in outcome.broker.trades)
    deployed = equity["market_value"].to_numpy(dtype=float)
    cash = equity["cash"].to_numpy(dtype=float)
    average_equity = float(np.mean(curve)) if len(curve) else 0.0
    grid = grid_profit(matching, last_prices)
    grid["fees"] = float(outcome.broker.fees)
    per_code = {}
    for code in outcome.data.series:
        code_trips = [t for t in matching.trips if t.code == code]
        code_lots = [lot_ for lot_ in matching.open_lots if lot_.code == code]
        sub = type(matching)(code_trips, code_lots, {code: matching.unmatched_shares.get(code, 0.0)})
        per_code[code] = dict(grid_profit(sub, last_prices), **{"round_trips": trip_figures(code_trips)})
    limits = {}
    for code in outcome.data.series:
        trace = outcome.trace.values.get(code)
        if trace is None:
            continue
        window = slice(outcome.first, outcome.stop)
        limits[code] = outside_limits(equity["price " + code].to_numpy(dtype=float),
                                      trace["upPrice"][window], trace["downPrice"][window])
    return {
        "risk_free_rate": risk_free,
        "conventions": CONVENTIONS,
        "grid": grid,
        "round_trips": trip_figures(matching.trips),
        "capital": {
            "peak_deployed": float(deployed.max()) if len(deployed) else 0.0,
            "average_deployed": float(deployed.mean()) if len(deployed) else 0.0,
            "average_idle_cash": float(cash.mean()) if len(cash) else 0.0,
            "average_idle_share": float(np.mean(cash / curve)) if len(curve) and curve.all() else None,
            "traded_amount": float(traded),
            "turnover": float(traded) / average_equity if average_equity else None,
        },
        "outside_limits": limits,
        "risk": risk,
        "benchmark": {
            "codes": codes, "shares": bench_shares, "start_cash": start,
            "end_equity": float(bench[-1]) if len(bench) else start,
            "total_return": risk["buy_and_hold"]["total_return"],
            "excess_return": risk["strategy"]["total_return"] - risk["buy_and_hold"]["total_return"],
            "beta": beta, "correlation": corr,
        },
        "drawdowns": drawdowns,
        "monthly_returns": months,
        "per_code": per_code,
    }, bench, matching


def round_trip_table(matching):
    """One row per round trip (profit after fees), then one per purchase still open."""
    import pandas as pd
    rows = [{"code": t.code, "buy_time": t.buy_time, "sell_time": t.sell_time, "shares": t.quantity,
             "buy_price": t.buy_price, "sell_price": t.sell_price, "gross_profit": round(t.gross_profit, 2),
             "fees": round(t.fees, 2), "profit": round(t.profit, 2),
             "holding_days": None if t.holding_days is None else round(t.holding_days, 4), "open": False}
            for t in matching.trips]
    rows += [{"code": lot.code, "buy_time": lot.time, "sell_time": None, "shares": lot.quantity,
              "buy_price": lot.price, "sell_price": None, "gross_profit": None, "fees": round(lot.fee, 2),
              "profit": None, "holding_days": None, "open": True} for lot in matching.open_lots]
    return pd.DataFrame(rows, columns=["code", "buy_time", "sell_time", "shares", "buy_price", "sell_price",
                                       "gross_profit", "fees", "profit", "holding_days", "open"])


def json_ready(value):
    """The figures with NaN and infinities as None, numpy numbers as Python's, for summary.json."""
    if isinstance(value, dict):
        return {k: json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(v) for v in value]
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    return value


def _fee(broker, amount, code, side):
    """The broker's fees of an order; a broker without per-code fees charges by the amount alone."""
    try:
        return broker.fee_for(amount, code, side)
    except TypeError:
        return broker.fee_for(amount)


def _last_finite(values):
    finite = values[np.isfinite(values)]
    return float(finite[-1]) if len(finite) else 0.0


# ---------------------------------------------------------------- flat names

FIGURE_NAMES = (
    "total_return", "annualised_return", "max_drawdown", "volatility", "sharpe", "sortino", "calmar",
    "realised_profit", "unrealised_profit", "fees", "round_trips", "win_rate", "average_win", "average_loss",
    "profit_factor", "average_holding_days", "peak_capital_deployed", "average_idle_cash", "turnover",
    "benchmark_total_return", "benchmark_annualised_return", "benchmark_max_drawdown", "benchmark_volatility",
    "benchmark_sharpe", "benchmark_sortino", "benchmark_calmar", "excess_return", "beta",
)


def figure_values(figures):
    """One level of named numbers (FIGURE_NAMES), for ranking and for tables."""
    s, b = figures["risk"]["strategy"], figures["risk"]["buy_and_hold"]
    trips, grid, capital = figures["round_trips"], figures["grid"], figures["capital"]
    values = {
        "realised_profit": grid["realised_profit"], "unrealised_profit": grid["unrealised_profit"],
        "fees": grid["fees"], "round_trips": trips["count"], "win_rate": trips["win_rate"],
        "average_win": trips["average_win"], "average_loss": trips["average_loss"],
        "profit_factor": trips["profit_factor"], "average_holding_days": trips["average_holding_days"],
        "peak_capital_deployed": capital["peak_deployed"], "average_idle_cash": capital["average_idle_cash"],
        "turnover": capital["turnover"], "excess_return": figures["benchmark"]["excess_return"],
        "beta": figures["benchmark"]["beta"],
    }
    for key in ("total_return", "annualised_return", "max_drawdown", "volatility", "sharpe", "sortino", "calmar"):
        values[key] = s[key]
        values["benchmark_" + key] = b[key]
    return {name: values[name] for name in FIGURE_NAMES}

"""Plan preview: the ladder of grid levels a plan trades on, and the cash it needs.

The plan is read by the module's own reader (`read_param_file`, on a copy in a
scratch folder), so a plan the module would reject is rejected here with the
module's own console and log lines.

How the ladder follows from the grid rules, per code:
- A purchase is due when the price is more than one downward step below the
  base price (gain < -|downGridRate|) and below the upper limit; a sale when it
  is at least one upward step above it (gain >= upGridRate). Each trade makes
  its price the new base. So the buy levels are the first tick prices below
  base x (1 - d), then below that price x (1 - d), ... down to the lower limit
  (the grid sleeps strictly below it), each buying one block of oneGridAmount;
  the sell levels are the first tick prices at or above base x (1 + u), ...,
  each selling one block, until the planned position is sold.
- Below the lower limit a bottom purchase is due once the price is 5 % or more
  below the limit (and the 5-day mean of the daily closes is above the 10-day
  one): int(((limit - price) / price) / upGridRate) blocks, and the limit moves
  to round(price x (1 - 2 x d), 3) (three steps on a live fill). The preview
  shows the first few of these, each at 5 % below the limit before it.

Simplifications (stated in the output too): every trade is taken at its level,
where the real grid waits for the fall-back or rebound threshold (0.2 % or more)
and so trades a little beyond it; a fall without rebounds buys several blocks
at once at a lower price, so the stepwise cash is the most a fall to the limit
needs; the ladder uses the limits as written, while in a falling trend (5-day
mean not above the 20-day mean) each rebound purchase moves the lower limit to
8 downward steps below the base, and the grid then goes on buying lower.

Interface: read_plan(path, module="velmora") -> {code: record} or raises PlanRejected;
ladder(code, record, fee_for) -> Ladder; crossings(closes, levels) -> [count];
preview_text(ladders, counts=None) -> str; ladder_chart(ladders, bars) -> PNG bytes.
"""

import contextlib
import dataclasses
import importlib
import io
import math
import os
import shutil
import sys
import tempfile
import types

from .data import TICK

CONFIG_NAME = "velmora_config.txt"
BOTTOM_DEPTH = 0.05          # a bottom purchase needs the price 5 % or more below the limit
BOTTOM_LIMIT_STEPS = 2       # the limit after a bottom purchase, in downward steps below it (back-test)
BOTTOM_ROUNDS = 3            # bottom purchases shown
MAX_RUNGS = 400              # a plan with a tiny step would list thousands of levels


class PlanRejected(ValueError):
    """The module did not accept the plan; the message quotes what it said."""


@dataclasses.dataclass(frozen=True)
class Rung:
    price: float
    side: str            # "buy", "sell" or "bottom"
    shares: float
    cash: float          # money of the trade: paid for a purchase, received for a sale
    position: float      # shares held after it
    limit: float = None  # the lower limit after a bottom purchase


@dataclasses.dataclass
class Ladder:
    code: str
    name: str
    base: float
    upper: float
    lower: float
    up_rate: float
    down_rate: float
    block: float
    first_buy: float           # shares of the automatic first purchase (0 when made by hand)
    start_position: float      # shares held once the plan has opened
    sells: list                # Rung, nearest the base first
    buys: list                 # Rung, nearest the base first, down to the lower limit
    bottoms: list              # Rung, the bottom purchases below the lower limit
    step_profit: float         # one upward step on one block, at the base price
    round_trip_fee: float      # the fees of buying and selling one block around the base
    truncated: bool = False

    @property
    def first_buy_cash(self):
        return self.first_buy * self.base

    @property
    def cash_to_lower_limit(self):
        return sum(r.cash for r in self.buys)

    @property
    def cash_below_lower_limit(self):
        return sum(r.cash for r in self.bottoms)

    @property
    def fees_exceed_step(self):
        return self.step_profit <= self.round_trip_fee


# ---------------------------------------------------------------- reading through the module

def read_plan(path, module="velmora"):
    """The plan's records as the module reads them, or PlanRejected with the module's own lines."""
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except OSError as exc:
        raise PlanRejected("cannot read the plan file %s: %s" % (path, exc.strerror)) from None
    strategy = importlib.import_module(module) if isinstance(module, str) else module
    scratch = tempfile.mkdtemp(prefix="velmora-plan-")
    try:
        with open(os.path.join(scratch, CONFIG_NAME), "wb") as handle:
            handle.write(raw)
        g = {"param_is_ok": True, "plan_completed": False, "last_time": "", "first_run": True,
             "first_run_for_test": True, "order_status": {}}
        strategy.g = g
        console = io.StringIO()
        before = os.getcwd()
        os.chdir(scratch)
        try:
            with contextlib.redirect_stdout(console):
                strategy.read_param_file(types.SimpleNamespace(do_back_test=False))
        finally:
            os.chdir(before)
        if not g.get("param_is_ok") or "paramObj" not in g:
            raise PlanRejected("the module did not accept the plan %s; it said:\n%s" % (
                path, _indented(console.getvalue() + _log_text(scratch))))
        return {code: dict(g["paramObj"][code]) for code in g["security"]}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _log_text(folder):
    try:
        with open(os.path.join(folder, "velmora_log.log"), errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


def _indented(text):
    lines = [line for line in text.splitlines() if line.strip()] or ["(nothing)"]
    return "\n".join("  " + line for line in lines)


# ---------------------------------------------------------------- the ladder

def _buy_level(base, down):
    """The highest tick price strictly more than one downward step below the base."""
    price = math.floor(base * (1 - down) / TICK) * TICK
    while (price - base) / base >= -down:
        price -= TICK
    while (price + TICK - base) / base < -down:
        price += TICK
    return round(price, 3)


def _sell_level(base, up):
    """The lowest tick price at least one upward step above the base."""
    price = math.ceil(base * (1 + up) / TICK) * TICK
    while (price - base) / base < up:
        price += TICK
    while (price - TICK - base) / base >= up:
        price -= TICK
    return round(price, 3)


def ladder(code, record, fee_for):
    """The grid levels of one plan record (as the module read it) and the cash they need.

    fee_for(amount, code, side) gives the fees of an order (side 23 buy, 24 sale)."""
    base, upper, lower = float(record["basePrice"]), float(record["upPrice"]), float(record["downPrice"])
    up, down = float(record["upGridRate"]), abs(float(record["downGridRate"]))
    block = float(record["oneGridAmount"])
    if base <= 0 or up <= 0 or down <= 0 or block <= 0:
        raise PlanRejected("%s: the preview needs a base price, both steps and the block size above 0" % code)
    automatic = record.get("firstBuyFlag") == "自动买入"
    first_buy = block * float(record["firstBuyGrids"]) if automatic else 0.0
    position = first_buy if automatic else float(record["planPositionAmount"])
    truncated = False

    sells, price, held = [], base, position
    while held > 0 and len(sells) < MAX_RUNGS:
        price = _sell_level(price, up)
        shares = min(block, held)
        held -= shares
        sells.append(Rung(price, "sell", shares, shares * price, held))
    truncated |= held > 0

    buys, price, held = [], base, position
    while len(buys) < MAX_RUNGS:
        nxt = _buy_level(price, down)
        if nxt < lower or nxt >= upper or nxt <= 0:
            break
        price = nxt
        held += block
        buys.append(Rung(price, "buy", block, block * price, held))
    truncated |= len(buys) >= MAX_RUNGS

    # Below the limit: a bottom purchase, the ordinary purchases down to the limit it sets, and again.
    bottoms, limit = [], lower
    for _ in range(BOTTOM_ROUNDS):
        price = math.floor(limit * (1 - BOTTOM_DEPTH) / TICK) * TICK
        while (price - limit) / limit > -BOTTOM_DEPTH:
            price -= TICK
        price = round(price, 3)
        if price <= 0:
            break
        shares = block * int(((limit - price) / price) / up)
        held += shares
        limit = round(price * (1 - BOTTOM_LIMIT_STEPS * down), 3)
        bottoms.append(Rung(price, "bottom", shares, shares * price, held, limit))
        while True:
            nxt = _buy_level(price, down)
            if nxt < limit or nxt <= 0:
                break
            price = nxt
            held += block
            bottoms.append(Rung(price, "buy", block, block * price, held))

    return Ladder(code=code, name=str(record.get("name", "")), base=base, upper=upper, lower=lower, up_rate=up,
                  down_rate=down, block=block, first_buy=first_buy, start_position=position, sells=sells,
                  buys=buys, bottoms=bottoms, step_profit=block * base * up,
                  round_trip_fee=fee_for(block * base, code, 23) + fee_for(block * base * (1 + up), code, 24),
                  truncated=truncated)


def crossings(closes, levels):
    """How often the close path crossed each level (a move from one side of it to the other)."""
    import numpy as np
    closes = np.asarray(closes, dtype=float)
    closes = closes[np.isfinite(closes)]
    counts = []
    for level in levels:
        side = np.sign(closes - level)
        side = side[side != 0]          # a close on the level is on neither side
        counts.append(int(np.count_nonzero(np.diff(side))))
    return counts


# ---------------------------------------------------------------- text

def preview_text(ladders, counts=None, cash=None):
    """The preview as the terminal shows it; counts: {code: {price: crossings}} when bars were given,
    cash: the account's starting cash, compared with what the plans need."""
    lines = []
    for lad in ladders:
        crossed = (counts or {}).get(lad.code)
        lines.append("%s %s  base %.3f  limits %.3f .. %.3f  steps +%.2f %% / -%.2f %%  %s shares a block"
                     % (lad.code, lad.name, lad.base, lad.lower, lad.upper, lad.up_rate * 100, lad.down_rate * 100,
                        _shares(lad.block)))
        if lad.first_buy:
            lines.append("  first purchase (automatic): %s shares, about %s yuan at the base price"
                         % (_shares(lad.first_buy), _money(lad.first_buy_cash)))
        header = "  %-8s %9s %8s %10s %14s %14s" % ("level", "price", "trade", "shares", "cash (yuan)", "held after")
        lines.append(header + ("  %8s" % "crossed" if crossed is not None else ""))
        for label, rung in _rows(lad):
            if label == "base":
                lines.append("  %-8s %9.3f %8s %10s %14s %14s" % (label, rung.price, "", "", "",
                                                                _shares(rung.position)))
                continue
            row = "  %-8s %9.3f %8s %10s %14s %14s" % (label, rung.price, rung.side, _shares(rung.shares),
                                                     ("+" if rung.side == "sell" else "-") + _money(rung.cash),
                                                     _shares(rung.position))
            if rung.side == "bottom":
                row += "  limit then %.3f" % rung.limit
            elif crossed is not None:
                row += "  %8d" % crossed.get(rung.price, 0)
            lines.append(row)
        lines.append("  cash for the fall from the base to the lower limit: %s yuan (%d purchases)"
                     % (_money(lad.cash_to_lower_limit), len(lad.buys)))
        lines.append("  and for the %d bottom purchases below it, with the steps between: %s yuan;\n"
                     "  with the first purchase %s yuan in all"
                     % (sum(r.side == "bottom" for r in lad.bottoms), _money(lad.cash_below_lower_limit),
                        _money(lad.first_buy_cash + lad.cash_to_lower_limit + lad.cash_below_lower_limit)))
        lines.append("  one step earns %s yuan on a block; a round trip's fees are %s yuan"
                     % (_money(lad.step_profit), _money(lad.round_trip_fee)))
        if lad.fees_exceed_step:
            lines.append("  WARNING: a step earns no more than its fees; widen the steps or trade larger blocks")
        if lad.truncated:
            lines.append("  (the ladder is cut at %d levels)" % MAX_RUNGS)
        lines.append("")
    if cash is not None:
        need = sum(lad.first_buy_cash + lad.cash_to_lower_limit for lad in ladders)
        lines.append("All plans together need %s yuan for their first purchases and a fall to their lower limits; "
                     "the account starts with %s yuan%s." % (_money(need), _money(cash),
                                                            "" if need <= cash else ": NOT ENOUGH"))
        lines.append("")
    lines.append("Levels are where a trade becomes due; the grid waits for its fall-back or rebound threshold "
                 "and trades a little beyond them.")
    lines.append("A fall without rebounds buys several blocks at once at a lower price, so the cash above is "
                 "the most a fall to the limit needs.")
    lines.append("In a falling trend (5-day mean not above the 20-day mean) a rebound purchase moves the lower "
                 "limit to 8 steps below the base, and the grid goes on buying below the limit shown.")
    return "\n".join(lines)


def _rows(lad):
    for n, rung in reversed(list(enumerate(lad.sells, 1))):
        yield "+%d" % n, rung
    yield "base", Rung(lad.base, "", 0, 0.0, lad.start_position)
    for n, rung in enumerate(lad.buys, 1):
        yield "-%d" % n, rung
    rounds = 0
    for rung in lad.bottoms:
        rounds += rung.side == "bottom"
        yield ("bottom%d" % rounds) if rung.side == "bottom" else "", rung


def _money(x):
    return f"{x:,.2f}"


def _shares(x):
    return "%d" % x if float(x).is_integer() else "%g" % x


# ---------------------------------------------------------------- chart

def ladder_chart(ladders, bars=None):
    """PNG: per code the closes (when bars are given) with the ladder's levels drawn across them."""
    from . import charts
    plt = charts.plt
    fig, axes = plt.subplots(len(ladders), 1, figsize=(12, 4.2 * len(ladders)), squeeze=False)
    for ax, lad in zip(axes[:, 0], ladders):
        series = bars.series.get(lad.code) if bars is not None else None
        if series is not None and len(series):
            ax.plot(range(len(series)), series.close, color="#444444", linewidth=0.7, label="close")
            charts._date_axis(ax, [str(t).replace("T", " ") for t in series.times])
        for rung in lad.sells:
            ax.axhline(rung.price, color="#ff7f0e", linewidth=0.6)
        for rung in lad.buys:
            ax.axhline(rung.price, color="#1f77b4", linewidth=0.6)
        for rung in lad.bottoms:
            ax.axhline(rung.price, color="#9467bd", linewidth=0.8, linestyle=":")
        ax.axhline(lad.base, color="#2ca02c", linewidth=1.4, label="base %.3f" % lad.base)
        ax.axhline(lad.upper, color="#d62728", linewidth=1.2, linestyle="--", label="upper limit %.3f" % lad.upper)
        ax.axhline(lad.lower, color="#9467bd", linewidth=1.2, linestyle="--", label="lower limit %.3f" % lad.lower)
        ax.plot([], [], color="#ff7f0e", label="sell levels (%d)" % len(lad.sells))
        ax.plot([], [], color="#1f77b4", label="buy levels (%d)" % len(lad.buys))
        ax.plot([], [], color="#9467bd", linestyle=":", label="below the lower limit (%d)" % len(lad.bottoms))
        if series is None:
            ax.set_xticks([])
        ax.set_title("%s: grid ladder%s" % (lad.code, " over the bars" if series is not None else ""), loc="left")
        ax.set_ylabel("price (yuan)")
        ax.legend(loc="upper left", fontsize=8, ncol=3, framealpha=0.85)
    charts._tight_layout(fig)
    return charts._png(fig)


# ---------------------------------------------------------------- command

def add_parser(commands):
    parser = commands.add_parser("plan", help="preview a plan: its grid ladder, the cash it needs, fees per step")
    parser.add_argument("file", metavar="FILE", help="plan in the module's configuration format")
    parser.add_argument("--bars", metavar="[CODE=]CSV", action="append", default=[],
                        help="one-minute bars to count level crossings on and draw the ladder over; repeatable")
    parser.add_argument("--price-scale", type=float, default=1.0, metavar="X",
                        help="multiply bar prices by X and round to 0.001, e.g. 0.001 for index points")
    parser.add_argument("--cash", type=float, metavar="YUAN", help="the account's starting cash (default %g)"
                        % _default_cash())
    parser.add_argument("--commission", type=float, metavar="RATE", help="commission rate (default the account's)")
    parser.add_argument("--min-commission", type=float, metavar="YUAN", help="least commission per order")
    parser.add_argument("--chart", metavar="PNG", default="plan-preview.png",
                        help="where to draw the ladder (default plan-preview.png; '' for none)")
    parser.add_argument("--module", default="velmora", metavar="NAME", help="strategy module (default velmora)")
    return parser


def _default_cash():
    from .settings import Account
    return Account().cash


def run(args):
    from .broker import Broker
    from .data import BarDataError, load_bars
    from .settings import Account, SettingsError
    try:
        fields = {k: v for k, v in (("cash", args.cash), ("commission", args.commission),
                                    ("min_commission", args.min_commission)) if v is not None}
        broker = Broker(Account(**fields))  # the market rules' fees: stamp duty on share sales
        records = read_plan(args.file, args.module)
        if not records:
            raise PlanRejected("the plan %s holds no codes" % args.file)
        ladders = [ladder(code, rec, broker.fee_for) for code, rec in records.items()]
        bars = load_bars(list(args.bars), price_scale=args.price_scale) if args.bars else None
    except (PlanRejected, BarDataError, SettingsError, ImportError) as exc:
        sys.stderr.write("velmora-sim: error: %s\n" % exc)
        return 2
    counts = None
    if bars is not None:
        counts = {}
        for lad in ladders:
            series = bars.series.get(lad.code)
            if series is None:
                continue
            levels = [r.price for r in lad.sells + lad.buys]
            counts[lad.code] = dict(zip(levels, crossings(series.close, levels)))
    print(preview_text(ladders, counts, broker.start_cash))
    if args.chart:
        with open(args.chart, "wb") as handle:
            handle.write(ladder_chart(ladders, bars))
        print("chart: %s" % args.chart)
    return 0

"""Round trips: which purchase each sale closes, one rule for every view of a run.

A sale closes the most recent open purchase of its code first (last in, first
out), as a grid trader reads a grid: the shares bought one step down are the
ones sold one step up. A sale larger than the newest open purchase goes on to
the one before it; a purchase only partly sold stays open with the rest, its
fee shared out by shares. Shares sold beyond every open purchase have no
purchase to close; they are counted in `Matching.unmatched_shares`.

The same matching is used by the run's figures and report and by the check of
the module's trade journal (`read_journal`, `journal_round_trips`), so a trip
means the same thing everywhere.

Interface (stable):
    Fill(time, code, side, quantity, price, fee=0.0)      side is BUY or SELL
    RoundTrip(code, buy_time, sell_time, quantity, buy_price, sell_price, buy_fee, sell_fee)
        .gross_profit, .fees, .profit, .holding_days, .buy_amount
    OpenLot(code, time, quantity, price, fee)
    match_round_trips(fills) -> Matching(trips, open_lots, unmatched_shares)
    fills_from_trades(trades)         the broker's Trade objects as fills
    read_journal(path) -> JournalRows (header, rows) or raises JournalError
    check_journal(path, fills) -> [problem texts]; empty when the journal agrees
"""

import dataclasses
import datetime as _dt
import locale
import re

BUY, SELL = "buy", "sell"
TIME_FORMATS = ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%Y%m%d %H%M%S", "%Y%m%d%H%M%S", "%Y%m%d")
_HOST_TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")  # the first of TIME_FORMATS
_EPSILON = 1e-9  # share counts are whole numbers held as floats; this only absorbs binary dust


@dataclasses.dataclass(frozen=True)
class Fill:
    """One executed trade: `quantity` shares (positive) at `price`, `fee` yuan paid on it."""

    time: str
    code: str
    side: str
    quantity: float
    price: float
    fee: float = 0.0


@dataclasses.dataclass(frozen=True)
class OpenLot:
    """The part of a purchase that no sale has closed yet."""

    code: str
    time: str
    quantity: float
    price: float
    fee: float = 0.0


@dataclasses.dataclass(frozen=True)
class RoundTrip:
    """`quantity` shares bought at `buy_price` and sold at `sell_price`; fees are this trip's shares of them."""

    code: str
    buy_time: str
    sell_time: str
    quantity: float
    buy_price: float
    sell_price: float
    buy_fee: float = 0.0
    sell_fee: float = 0.0

    @property
    def buy_amount(self):
        return self.quantity * self.buy_price

    @property
    def gross_profit(self):
        return self.quantity * (self.sell_price - self.buy_price)

    @property
    def fees(self):
        return self.buy_fee + self.sell_fee

    @property
    def profit(self):
        """Profit of the trip after both fees."""
        return self.gross_profit - self.fees

    @property
    def holding_days(self):
        """Calendar days from the purchase to the sale (fractional), or None when a time cannot be read."""
        bought, sold = parse_time(self.buy_time), parse_time(self.sell_time)
        if bought is None or sold is None:
            return None
        return (sold - bought).total_seconds() / 86400.0


@dataclasses.dataclass(frozen=True)
class Matching:
    trips: list
    open_lots: list
    unmatched_shares: dict  # code -> shares sold beyond every open purchase


def parse_time(text):
    """A trade time as the host or the journal writes it, or None."""
    text = str(text).strip()
    if _HOST_TIME.fullmatch(text):
        try:
            return _dt.datetime.fromisoformat(text)  # what strptime makes of the first form, at C speed
        except ValueError:
            pass
    for form in TIME_FORMATS:
        try:
            return _dt.datetime.strptime(text, form)
        except ValueError:
            continue
    return None


def match_round_trips(fills):
    """Match sales to purchases, code by code, last in first out. Fills are taken in the order given."""
    stacks = {}
    trips = []
    unmatched = {}
    for fill in fills:
        stack = stacks.setdefault(fill.code, [])
        if fill.side == BUY:
            stack.append(OpenLot(fill.code, fill.time, float(fill.quantity), float(fill.price), float(fill.fee)))
            continue
        if fill.side != SELL:
            raise ValueError("a fill is a %r or a %r, not %r" % (BUY, SELL, fill.side))
        left = float(fill.quantity)
        while left > _EPSILON and stack:
            lot = stack.pop()
            taken = min(left, lot.quantity)
            share = taken / lot.quantity if lot.quantity else 1.0
            trips.append(RoundTrip(fill.code, lot.time, fill.time, taken, lot.price, float(fill.price),
                                   lot.fee * share, float(fill.fee) * taken / float(fill.quantity)))
            rest = lot.quantity - taken
            if rest > _EPSILON:
                stack.append(dataclasses.replace(lot, quantity=rest, fee=lot.fee - lot.fee * share))
            left -= taken
        if left > _EPSILON:
            unmatched[fill.code] = unmatched.get(fill.code, 0.0) + left
    open_lots = [lot for stack in stacks.values() for lot in stack]
    return Matching(trips, open_lots, unmatched)


def fills_from_trades(trades):
    """The simulated broker's Trade objects (side 23 buy, 24 sale) as fills, in booking order."""
    from .broker import BUY as HOST_BUY
    return [Fill(t.time, t.code, BUY if t.side == HOST_BUY else SELL, t.quantity, t.price, t.fee) for t in trades]


# ---------------------------------------------------------------- the module's trade journal

JOURNAL_COLUMNS = ("代码", "名称", "交易时间", "交易类型", "交易价格", "交易份额", "交易金额（元）", "总购买成本（元）",
                   "持仓总份额", "当前市值", "累计盈亏", "计划状态", "对应买入时间", "对应买入金额", "对应买入价格")
JOURNAL_SEPARATOR = "    "
JOURNAL_SIDES = {"买入": BUY, "卖出": SELL}
NOT_APPLICABLE = "-"


class JournalError(ValueError):
    """A trade journal that cannot be read as one; the message names the file and line."""


@dataclasses.dataclass(frozen=True)
class JournalRows:
    path: str
    rows: list  # one dict per trade row, keyed by the column names

    def fills(self):
        """The journal's trades as fills (the journal records no fees)."""
        return [Fill(r["交易时间"], r["代码"], JOURNAL_SIDES[r["交易类型"]], float(r["交易份额"]),
                     float(r["交易价格"])) for r in self.rows]


def read_journal(path, encoding=None):
    """Read one velmora_trade_<code>.csv journal: the header and 15 fields per row, four blanks apart."""
    encoding = encoding or locale.getpreferredencoding(False)
    try:
        with open(path, encoding=encoding) as handle:
            text = handle.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise JournalError("%s: cannot be read: %s" % (path, exc)) from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != JOURNAL_SEPARATOR.join(JOURNAL_COLUMNS):
        raise JournalError("%s, line 1: not the trade journal's header" % path)
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split(JOURNAL_SEPARATOR)
        if len(fields) != len(JOURNAL_COLUMNS):
            raise JournalError("%s, line %d: %d fields, the journal has %d" % (path, number, len(fields),
                                                                               len(JOURNAL_COLUMNS)))
        row = dict(zip(JOURNAL_COLUMNS, fields))
        if row["交易类型"] not in JOURNAL_SIDES:
            raise JournalError("%s, line %d: trade type %r" % (path, number, row["交易类型"]))
        rows.append(row)
    return JournalRows(path, rows)


def check_journal(path, fills):
    """Compare a journal with the fills of its code: the same trades, and for each sale the same
    purchases closed (times and money) as this module's matching gives. Returns the problems found."""
    try:
        journal = read_journal(path)
    except JournalError as exc:
        return [str(exc)]
    problems = []
    written = journal.fills()
    if [(f.time, f.side, f.quantity) for f in written] != [(f.time, f.side, float(f.quantity)) for f in fills]:
        problems.append("%s: %d rows, but %d fills of the code (or not the same trades)"
                        % (path, len(written), len(fills)))
        return problems
    closed_by = {}  # sale time: the trips it closes, in the matching's order
    for trip in match_round_trips(written).trips:
        closed_by.setdefault(trip.sell_time, []).append(trip)
    for number, (row, fill) in enumerate(zip(journal.rows, written), start=2):
        if abs(float(row["交易价格"]) - float(fill.price)) > 1e-9:
            problems.append("%s, line %d: price %s" % (path, number, row["交易价格"]))
        if fill.side != SELL:
            continue
        closing = closed_by.get(fill.time, [])
        times = ";".join(t.buy_time for t in closing) or NOT_APPLICABLE
        if row["对应买入时间"] != times:
            problems.append("%s, line %d: closes %s, the matching says %s" % (path, number, row["对应买入时间"], times))
        elif closing and abs(float(row["对应买入金额"]) - sum(t.buy_amount for t in closing)) > 0.006:
            problems.append("%s, line %d: closed purchases' money %s" % (path, number, row["对应买入金额"]))
    return problems

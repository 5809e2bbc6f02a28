"""The settings of a run, with their defaults in one place.

Three frozen records: the account (starting cash and the broker's commission),
the market rules the simulated exchange enforces, and the run options (which
bars are driven, how the host answers, what the run leaves behind). The command
line, `run_backtest`/`run_paper` and the sweep file all build these records; a
value is named by its field name everywhere, so an option reaches the broker
without being handed on by hand.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple, Union

# A commission rate is a fraction of the amount; a rate of 1 % or more is a
# mistyped percentage (0.03 meaning 0.03 %), never a broker's schedule.
MAX_COMMISSION_RATE = 0.01


class SettingsError(ValueError):
    """A setting with a value a run cannot use; `name` is the field at fault."""

    def __init__(self, name: str, problem: str):
        super().__init__("%s: %s" % (name, problem))
        self.name = name
        self.problem = problem


def _finite_number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise SettingsError(name, "expected a finite number, got %r" % (value,))
    return value


def _rate(name: str, value: Any, bound: float, what: str = "rate") -> float:
    rate = _finite_number(name, value)
    if not 0 <= rate < bound:
        raise SettingsError(name, "%r is not a %s: give a fraction, at least 0 and below %s (0.0003 is 0.03 %%)"
                            % (rate, what, bound))
    return rate


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise SettingsError(name, "expected true or false, got %r" % (value,))
    return value


def _texts(name: str, value: Any) -> Tuple[str, ...]:
    if isinstance(value, str) or not all(isinstance(v, str) and v for v in value):
        raise SettingsError(name, "expected a list of texts, got %r" % (value,))
    return tuple(value)


def _whole_number_at_least(name: str, value: Any, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise SettingsError(name, "expected a whole number, got %r" % (value,))
    if value < least:
        raise SettingsError(name, "must be at least %d, got %r" % (least, value))
    return value


@dataclass(frozen=True)
class Account:
    """The simulated account: starting cash and the broker's commission."""

    cash: float = 100000.0          # starting cash, yuan
    commission: float = 0.0003      # commission rate, a fraction of the amount
    min_commission: float = 5.0     # least commission per order, yuan
    etf_min_commission: bool = True  # False: ETF and fund orders pay the rate alone, no minimum

    def __post_init__(self) -> None:
        if _finite_number("cash", self.cash) <= 0:
            raise SettingsError("cash", "must be greater than 0, got %r" % (self.cash,))
        _rate("commission", self.commission, MAX_COMMISSION_RATE, "commission rate")
        if _finite_number("min_commission", self.min_commission) < 0:
            raise SettingsError("min_commission", "must not be negative, got %r" % (self.min_commission,))
        _flag("etf_min_commission", self.etf_min_commission)


@dataclass(frozen=True)
class MarketRules:
    """The rules the simulated market enforces on every order; each can be turned off."""

    # Shares bought on a day can be sold from the next trading day on (T+1);
    # codes of T+0 funds (by prefix of the number, or listed) can be sold at once.
    t_plus_1: bool = True
    t0_prefixes: Tuple[str, ...] = ("511", "513", "518", "159001", "159003", "159005")
    t0_codes: Tuple[str, ...] = ()
    # Buys in whole lots of this many shares (1 turns the rule off); sales may include an odd lot.
    lot_size: int = 100
    # No buy at the day's upper limit, no sale at its lower limit: a rate of the previous close,
    # wider for the prefixes of growth boards, per code where listed (0: no limit for the code).
    price_limits: bool = True
    limit_rate: float = 0.10
    wide_limit_rate: float = 0.20
    wide_limit_prefixes: Tuple[str, ...] = ("300", "301", "688", "689")
    limit_rates: Mapping[str, float] = field(default_factory=dict)
    # Taxes and exchange fees of share orders (funds and ETFs pay neither).
    stamp_duty: float = 0.0005      # on share sales
    transfer_fee: float = 0.00001   # on share buys and sales

    def __post_init__(self) -> None:
        for name in ("t_plus_1", "price_limits"):
            _flag(name, getattr(self, name))
        for name in ("t0_prefixes", "t0_codes", "wide_limit_prefixes"):
            object.__setattr__(self, name, _texts(name, getattr(self, name)))
        lot = self.lot_size
        if isinstance(lot, bool) or not isinstance(lot, int) or lot < 1:
            raise SettingsError("lot_size", "expected a whole number of shares, at least 1, got %r" % (lot,))
        _rate("limit_rate", self.limit_rate, 1.0, "price limit")
        _rate("wide_limit_rate", self.wide_limit_rate, 1.0, "price limit")
        if not isinstance(self.limit_rates, Mapping):
            raise SettingsError("limit_rates", "expected a table of code to rate, got %r" % (self.limit_rates,))
        for code, rate in self.limit_rates.items():
            _rate("limit_rates.%s" % code, rate, 1.0, "price limit")
        object.__setattr__(self, "limit_rates", dict(self.limit_rates))
        _rate("stamp_duty", self.stamp_duty, MAX_COMMISSION_RATE, "stamp duty rate")
        _rate("transfer_fee", self.transfer_fee, MAX_COMMISSION_RATE, "transfer fee rate")

    def off(self) -> MarketRules:
        """The same rules with the exchange's rules off: no T+1, no lots, no limits, no taxes or fees."""
        return dataclasses.replace(self, t_plus_1=False, lot_size=1, price_limits=False, stamp_duty=0.0,
                                   transfer_fee=0.0)


@dataclass(frozen=True)
class RunOptions:
    """How a run is driven and what it leaves behind."""

    out_dir: Optional[str] = None   # run folder (default runs/<mode>-<time>)
    start: Optional[str] = None     # first day driven, YYYY-MM-DD
    end: Optional[str] = None       # last day driven
    days: int = 60                  # generated bars: trading days
    seed: int = 1                   # generated bars: random seed
    gen_start: str = "2024-01-02"   # generated bars: first traded day
    price_scale: float = 1.0        # multiply file prices by this (0.001 for index points)
    strategy: Any = None            # the strategy module or its name (default velmora)
    market_data: str = "light"      # "light" or "pandas" answers to market-data calls
    echo: bool = False              # show the module's console lines here too
    progress: Optional[bool] = None  # progress bar: None shows it on a terminal
    console_log: Union[bool, str] = True  # module's console lines: True gzip-compressed in
    #                                 console.log.gz, "plain" in console.log, False discarded
    allow_missing_bars: bool = False  # run although a code of the plan has no bars
    report: bool = True             # draw the charts and write report.html
    ticks_per_bar: int = 3          # paper trading: handlebar calls per bar
    restart_daily: bool = True      # paper trading: seed the shared dictionary every day
    risk_free: float = 0.0          # yearly risk-free rate for Sharpe and Sortino, a fraction

    def __post_init__(self) -> None:
        if _finite_number("price_scale", self.price_scale) <= 0:
            raise SettingsError("price_scale", "must be greater than 0, got %r" % (self.price_scale,))
        _finite_number("risk_free", self.risk_free)
        if self.market_data not in ("light", "pandas"):
            raise SettingsError("market_data", "expected 'light' or 'pandas', got %r" % (self.market_data,))
        _whole_number_at_least("days", self.days, 1)
        _whole_number_at_least("ticks_per_bar", self.ticks_per_bar, 1)
        if self.console_log not in (True, False, "plain"):
            raise SettingsError("console_log", "expected True, False or 'plain', got %r" % (self.console_log,))


@dataclass(frozen=True)
class Settings:
    """Everything a run is set up with besides its plan and bars."""

    account: Account = field(default_factory=Account)
    rules: MarketRules = field(default_factory=MarketRules)
    options: RunOptions = field(default_factory=RunOptions)

    def replace(self, **fields: Any) -> Settings:
        """A copy with some fields changed; each name belongs to exactly one of the three records."""
        parts = {part: {} for part in _PARTS}
        for name, value in fields.items():
            part = _OWNER.get(name)
            if part is None:
                raise TypeError("unknown setting %r (known: %s)" % (name, ", ".join(sorted(_OWNER))))
            parts[part][name] = value
        changed = {part: dataclasses.replace(getattr(self, part), **values)
                   for part, values in parts.items() if values}
        return dataclasses.replace(self, **changed) if changed else self


def account_fields() -> Tuple[str, ...]:
    return tuple(f.name for f in dataclasses.fields(Account))


def rule_fields() -> Tuple[str, ...]:
    return tuple(f.name for f in dataclasses.fields(MarketRules))


def resolve(account: Optional[Account] = None, rules: Optional[MarketRules] = None,
            options: Optional[RunOptions] = None, **fields: Any) -> Settings:
    """Settings from given records (defaults for the rest) with single fields changed on top."""
    base = Settings(account or Account(), rules or MarketRules(), options or RunOptions())
    return base.replace(**fields)


def as_dict(record: Any) -> Dict[str, Any]:
    """A settings record as plain JSON-able values (a strategy object by its name)."""
    values = dataclasses.asdict(record)
    if "strategy" in values and values["strategy"] is not None and not isinstance(values["strategy"], str):
        values["strategy"] = getattr(record.strategy, "__name__", type(record.strategy).__name__)
    return values


def from_dict(kind: type, values: Mapping[str, Any]) -> Any:
    """A settings record from plain values, refusing names the record does not have."""
    known = {f.name for f in dataclasses.fields(kind)}
    unknown = sorted(set(values) - known)
    if unknown:
        raise SettingsError(unknown[0], "unknown setting (expected one of %s)" % ", ".join(sorted(known)))
    return kind(**values)


_PARTS = ("account", "rules", "options")
_OWNER = {f.name: part for part, kind in zip(_PARTS, (Account, MarketRules, RunOptions))
          for f in dataclasses.fields(kind)}
assert len(_OWNER) == sum(len(dataclasses.fields(k)) for k in (Account, MarketRules, RunOptions)), \
    "a setting name is used by two records"

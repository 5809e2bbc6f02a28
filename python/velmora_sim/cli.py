"""The `velmora-sim` command: `velmora-sim backtest` and `velmora-sim paper`."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import signal
import sys
import threading
from typing import List, NoReturn, Optional, Tuple

from . import plan_preview
from .compare import Comparison, compare_runs, comparison_text
from .data import BarDataError
from .report import summary_text
from .runner import RunError, RunResult, run_backtest, run_paper
from .settings import Account, MarketRules, RunOptions, Settings, account_fields, resolve, rule_fields
from .sweep import cli as sweep_cli

_ACCOUNT, _RULES, _OPTIONS = Account(), MarketRules(), RunOptions()


def _codes(text: str) -> Tuple[str, ...]:
    return tuple(part.strip() for part in text.split(",") if part.strip())


def _code_rate(text: str) -> Tuple[str, float]:
    code, sep, rate = text.partition("=")
    try:
        if not sep or not code.strip():
            raise ValueError
        return code.strip(), float(rate)
    except ValueError:
        raise argparse.ArgumentTypeError("expected CODE=RATE, e.g. 300750.SZ=0.2, got %r" % text) from None


def _add_common(parser: argparse.ArgumentParser) -> None:
    """Options named as the settings' fields (dest); an option not given keeps the field's default."""
    data = parser.add_argument_group("plan and bars")
    data.add_argument("--plan", metavar="FILE",
                      help="plan in the module's configuration format (default: the built-in sample)")
    data.add_argument("--bars", metavar="[CODE=]CSV", action="append", default=[],
                      help="one-minute bars: CODE=FILE for a file of one code, or FILE with a code column; "
                           "plain, .gz, .bz2, .xz or .zip; repeatable (default: generated bars)")
    data.add_argument("--price-scale", type=float, metavar="X",
                      help="multiply prices by X and round to 0.001, e.g. 0.001 for index points")
    data.add_argument("--allow-missing-bars", action="store_const", const=True,
                      help="run although a code of the plan has no bars (it will not trade)")
    data.add_argument("--events", metavar="CSV", help="dividend/split events: date, code, ratio")
    data.add_argument("--start", metavar="DATE", help="first day to trade (YYYY-MM-DD)")
    data.add_argument("--end", metavar="DATE", help="last day to trade (YYYY-MM-DD)")
    data.add_argument("--days", type=int, help="generated bars: trading days (default %d)" % _OPTIONS.days)
    data.add_argument("--seed", type=int, help="generated bars: random seed (default %d)" % _OPTIONS.seed)
    data.add_argument("--gen-start", metavar="DATE",
                      help="generated bars: first day (default %s)" % _OPTIONS.gen_start)
    account = parser.add_argument_group("account")
    account.add_argument("--cash", type=float, help="starting cash in yuan (default %g)" % _ACCOUNT.cash)
    account.add_argument("--commission", type=float, metavar="RATE",
                         help="commission as a fraction of the amount (default %g)" % _ACCOUNT.commission)
    account.add_argument("--min-commission", type=float, metavar="YUAN",
                         help="least commission per order (default %g)" % _ACCOUNT.min_commission)
    account.add_argument("--no-etf-min-commission", dest="etf_min_commission", action="store_const", const=False,
                         help="funds and ETFs pay the commission rate alone, without the minimum")
    market = parser.add_argument_group("market rules (all on by default)")
    market.add_argument("--no-market-rules", action="store_true",
                        help="turn off T+1, lots, price limits, stamp duty and transfer fee (the options "
                             "below still set their rule)")
    market.add_argument("--no-t1", dest="t_plus_1", action="store_const", const=False,
                        help="shares bought can be sold the same day (T+0 for every code)")
    market.add_argument("--t0-codes", type=_codes, metavar="CODE,...",
                        help="codes that trade T+0 besides the prefixes of T+0 funds")
    market.add_argument("--t0-prefixes", type=_codes, metavar="PREFIX,...",
                        help="number prefixes of T+0 funds (default %s)" % ",".join(_RULES.t0_prefixes))
    market.add_argument("--lot-size", type=int, metavar="SHARES",
                        help="buys in whole lots of this many shares; 1 turns it off (default %d)" % _RULES.lot_size)
    market.add_argument("--no-price-limits", dest="price_limits", action="store_const", const=False,
                        help="fill at the daily limit prices too")
    market.add_argument("--limit-rate", type=float, metavar="RATE",
                        help="daily price limit as a fraction of the previous close (default %g; %g for codes "
                             "%s)" % (_RULES.limit_rate, _RULES.wide_limit_rate, "/".join(_RULES.wide_limit_prefixes)))
    market.add_argument("--code-limit", dest="limit_rates", type=_code_rate, action="append", metavar="CODE=RATE",
                        help="a code's own price limit, 0 for none; repeatable")
    market.add_argument("--stamp-duty", type=float, metavar="RATE",
                        help="stamp duty on share sales (default %g)" % _RULES.stamp_duty)
    market.add_argument("--transfer-fee", type=float, metavar="RATE",
                        help="transfer fee on share orders (default %g)" % _RULES.transfer_fee)
    output = parser.add_argument_group("output")
    output.add_argument("--out", dest="out_dir", metavar="DIR", help="run folder (default runs/<mode>-<time>)")
    output.add_argument("--echo", action="store_true", default=None,
                        help="also show the module's console lines here")
    output.add_argument("--no-progress", dest="progress", action="store_const", const=False,
                        help="no progress bar")
    output.add_argument("--no-report", dest="report", action="store_const", const=False,
                        help="skip charts and report.html")
    output.add_argument("--risk-free", type=float, metavar="RATE",
                        help="yearly risk-free rate for Sharpe and Sortino, a fraction (default %g)"
                             % _OPTIONS.risk_free)
    output.add_argument("--no-console-log", dest="console_log", action="store_const", const=False,
                        help="discard the module's console lines instead of writing console.log.gz")
    output.add_argument("--plain-console-log", dest="console_log", action="store_const", const="plain",
                        help="write the module's console lines uncompressed, as console.log")
    host = parser.add_argument_group("host")
    host.add_argument("--market-data", choices=("light", "pandas"),
                      help="answer market-data calls with light objects (default) or pandas objects")
    host.add_argument("--module", dest="strategy", metavar="NAME",
                      help="strategy module to import (default velmora)")


class OneLineParser(argparse.ArgumentParser):
    """A mistyped option gets one line naming it, not the whole usage."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, "%s: error: %s (see %s --help)\n" % (self.prog, message, self.prog))


def build_parser() -> argparse.ArgumentParser:
    parser = OneLineParser(prog="velmora-sim",
                                     description="Back-test or paper-trade a velmora plan on one-minute bars.")
    commands = parser.add_subparsers(dest="command", metavar="{backtest,paper,compare,sweep,plan}")
    commands.required = True
    backtest = commands.add_parser("backtest", help="back-test: orders fill at once at the bar's close")
    _add_common(backtest)
    paper = commands.add_parser("paper", help="paper trading: live mode, fills through order reports")
    _add_common(paper)
    _add_paper(paper)
    compare = commands.add_parser("compare", help="back-test and paper-trade the same inputs; list where their "
                                                  "trades differ")
    _add_common(compare)
    _add_paper(compare)
    sweep_cli.add_parser(commands)
    plan_preview.add_parser(commands)
    return parser


def _add_paper(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--ticks-per-bar", type=int, metavar="N",
                        help="handlebar calls per bar as ticks arrive (default %d)" % _OPTIONS.ticks_per_bar)
    parser.add_argument("--single-session", dest="restart_daily", action="store_const", const=False,
                        help="seed the shared dictionary once, not afresh every trading day")


_SETTING_NAMES = frozenset(account_fields() + rule_fields()) | {f.name for f in dataclasses.fields(RunOptions)}


def settings_from_args(args: argparse.Namespace) -> Settings:
    """The settings the options name; options not given keep the defaults."""
    given = {name: value for name, value in vars(args).items() if name in _SETTING_NAMES and value is not None}
    if given.get("limit_rates") is not None:
        given["limit_rates"] = dict(given["limit_rates"])
    rules = MarketRules().off() if getattr(args, "no_market_rules", False) else None
    return resolve(rules=rules, **given)


def _run(args: argparse.Namespace) -> RunResult:
    settings = settings_from_args(args)
    run = run_backtest if args.command == "backtest" else run_paper
    return run(plan=args.plan, bars=args.bars or None, events=args.events, account=settings.account,
               rules=settings.rules, options=settings.options)


def _compare(args: argparse.Namespace) -> Comparison:
    settings = settings_from_args(args)
    return compare_runs(plan=args.plan, bars=args.bars or None, events=args.events, account=settings.account,
                        rules=settings.rules, options=settings.options)


class Terminated(KeyboardInterrupt):
    """SIGTERM, taken as Ctrl-C is: the run stops and still leaves the module's files in the run folder."""


def _raise_terminated(_signum, _frame) -> NoReturn:
    raise Terminated


@contextlib.contextmanager
def _sigterm_as_interrupt():
    """Where SIGTERM would end the process on the spot, make it an interrupt the run can clean up after."""
    if not hasattr(signal, "SIGTERM") or threading.current_thread() is not threading.main_thread() \
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        yield
        return
    signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "sweep":
        return sweep_cli.run(args)
    if args.command == "plan":
        return plan_preview.run(args)
    try:
        with _sigterm_as_interrupt():
            if args.command == "compare":
                print(comparison_text(_compare(args)))
                return 0
            result = _run(args)
    except (RunError, BarDataError, ValueError) as exc:
        sys.stderr.write("velmora-sim: error: %s\n" % exc)
        return 2
    except OSError as exc:  # a file the run had to read or write, named by the system's message
        sys.stderr.write("velmora-sim: error: %s\n" % exc)
        return 2
    except KeyboardInterrupt as exc:
        stopped, status = ("terminated", 128 + signal.SIGTERM) if isinstance(exc, Terminated) else ("interrupted", 130)
        sys.stderr.write("velmora-sim: %s; the run folder keeps what the run had written\n" % stopped)
        return status
    print(summary_text(result.summary, result.run_dir))
    if result.report_path:
        print("report: %s" % result.report_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

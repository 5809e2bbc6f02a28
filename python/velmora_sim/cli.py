"""The `velmora-sim` command: `velmora-sim backtest` and `velmora-sim paper`."""

import argparse
import sys

from .data import BarDataError
from .report import summary_text
from .runner import RunError, run_backtest, run_paper
from .sweep import cli as sweep_cli


def _add_common(parser):
    data = parser.add_argument_group("plan and bars")
    data.add_argument("--plan", metavar="FILE",
                      help="plan in the module's configuration format (default: the built-in sample)")
    data.add_argument("--bars", metavar="[CODE=]CSV", action="append", default=[],
                      help="one-minute bars: CODE=FILE for a file of one code, or FILE with a code column; "
                           "plain, .gz, .bz2, .xz or .zip; repeatable (default: generated bars)")
    data.add_argument("--price-scale", type=float, default=1.0, metavar="X",
                      help="multiply prices by X and round to 0.001, e.g. 0.001 for index points")
    data.add_argument("--events", metavar="CSV", help="dividend/split events: date, code, ratio")
    data.add_argument("--start", metavar="DATE", help="first day to trade (YYYY-MM-DD)")
    data.add_argument("--end", metavar="DATE", help="last day to trade (YYYY-MM-DD)")
    data.add_argument("--days", type=int, default=60, help="generated bars: trading days (default 60)")
    data.add_argument("--seed", type=int, default=1, help="generated bars: random seed (default 1)")
    data.add_argument("--gen-start", default="2024-01-02", metavar="DATE",
                      help="generated bars: first day (default 2024-01-02)")
    account = parser.add_argument_group("account")
    account.add_argument("--cash", type=float, default=100000.0, help="starting cash in yuan (default 100000)")
    account.add_argument("--commission", type=float, default=0.0001, metavar="RATE",
                         help="commission as a fraction of the amount (default 0.0001)")
    account.add_argument("--min-commission", type=float, default=0.0, metavar="YUAN",
                         help="least commission per trade (default 0)")
    output = parser.add_argument_group("output")
    output.add_argument("--out", metavar="DIR", help="run folder (default runs/<mode>-<time>)")
    output.add_argument("--echo", action="store_true", help="also show the module's console lines here")
    output.add_argument("--no-progress", action="store_true", help="no progress bar")
    output.add_argument("--no-report", action="store_true", help="skip charts and report.html")
    output.add_argument("--no-console-log", action="store_true",
                        help="discard the module's console lines instead of writing console.log")
    host = parser.add_argument_group("host")
    host.add_argument("--market-data", choices=("light", "pandas"), default="light",
                      help="answer market-data calls with light objects (default) or pandas objects")
    host.add_argument("--module", default="velmora", metavar="NAME",
                      help="strategy module to import (default velmora)")


def build_parser():
    parser = argparse.ArgumentParser(prog="velmora-sim",
                                     description="Back-test or paper-trade a velmora plan on one-minute bars.")
    commands = parser.add_subparsers(dest="command", metavar="{backtest,paper,sweep}")
    commands.required = True
    backtest = commands.add_parser("backtest", help="back-test: orders fill at once at the bar's close")
    _add_common(backtest)
    paper = commands.add_parser("paper", help="paper trading: live mode, fills through order reports")
    _add_common(paper)
    paper.add_argument("--ticks-per-bar", type=int, default=3, metavar="N",
                       help="handlebar calls per bar as ticks arrive (default 3)")
    paper.add_argument("--single-session", action="store_true",
                       help="seed the shared dictionary once, not afresh every trading day")
    sweep_cli.add_parser(commands)
    return parser


def _run(args):
    common = dict(plan=args.plan, bars=args.bars or None, out_dir=args.out, cash=args.cash,
                  commission=args.commission, min_commission=args.min_commission, start=args.start,
                  end=args.end, seed=args.seed, days=args.days, gen_start=args.gen_start,
                  price_scale=args.price_scale, events=args.events, strategy=args.module,
                  market_data=args.market_data, echo=args.echo,
                  progress=False if args.no_progress else None, console_log=not args.no_console_log,
                  report=not args.no_report)
    if args.command == "backtest":
        return run_backtest(**common)
    return run_paper(ticks_per_bar=args.ticks_per_bar, restart_daily=not args.single_session, **common)


def main(argv=None):
    args = build_parser().parse_args(argv)
    if args.command == "sweep":
        return sweep_cli.run(args)
    try:
        result = _run(args)
    except (RunError, BarDataError, ValueError) as exc:
        sys.stderr.write("velmora-sim: error: %s\n" % exc)
        return 2
    print(summary_text(result.summary, result.run_dir))
    if result.report_path:
        print("report: %s" % result.report_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

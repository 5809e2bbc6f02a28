"""`velmora-sim sweep FILE`: run a sweep file's back-tests, rank them, write the table and report."""

import argparse
import os
import sys

from .execute import SchedulerError
from .sweepfile import DEFAULT_MAX_RUNS, METRICS, SweepFileError, load_sweep


def add_arguments(parser):
    parser.add_argument("file", metavar="FILE", help="sweep file (TOML, or YAML ending in .yaml/.yml)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="Dask scheduler to send the runs to, e.g. tls://10.0.0.5:8786 with --tls-* "
                             "(default: a private local cluster of this machine's cores)")
    parser.add_argument("--tls-ca-file", metavar="PEM", help="with --scheduler tls://: the cluster's CA certificate")
    parser.add_argument("--tls-cert", metavar="PEM", help="with --scheduler tls://: this client's certificate")
    parser.add_argument("--tls-key", metavar="PEM", help="with --scheduler tls://: this client's private key")
    parser.add_argument("--workers", type=_at_least_one, metavar="N",
                        help="local worker processes (default: all cores)")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve the local cluster's dashboard on 127.0.0.1 (off by default)")
    parser.add_argument("--max-runs", type=_at_least_one, default=DEFAULT_MAX_RUNS, metavar="N",
                        help="refuse a sweep of more runs than this (default %s)" % f"{DEFAULT_MAX_RUNS:,}")
    parser.add_argument("--out", metavar="DIR",
                        help="output folder (default: the sweep file's sweep.out, else sweeps/<name>)")
    parser.add_argument("--rank", choices=METRICS, metavar="METRIC",
                        help="rank the runs by this figure (default: the sweep file's sweep.rank; with a "
                             "[split], on the test windows only); one of " + ", ".join(METRICS))
    parser.add_argument("--ascending", action="store_true", help="smallest first (e.g. for fees)")
    parser.add_argument("--top", type=int, default=10, metavar="N", help="runs shown on the terminal (default 10)")
    parser.add_argument("--retry-failed", action="store_true",
                        help="run again the runs that failed last time (finished runs are always kept)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def _at_least_one(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a whole number, got %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, got %d" % value)
    return value


def _security(args):
    """Client credentials for a tls:// scheduler from the --tls-* options; None leaves it to Dask's config."""
    given = (args.tls_ca_file, args.tls_cert, args.tls_key)
    if not any(given):
        return None
    if not all(given):
        raise SchedulerError("--tls-ca-file, --tls-cert and --tls-key go together")
    for path in given:
        if not os.path.isfile(path):
            raise SchedulerError("no such file: %s" % path)
    from distributed.security import Security
    return Security(tls_ca_file=args.tls_ca_file, tls_client_cert=args.tls_cert, tls_client_key=args.tls_key,
                    require_encryption=True)


def add_parser(subparsers):
    """Add the `sweep` command to the velmora-sim command line."""
    parser = subparsers.add_parser("sweep", help="back-test every combination of a sweep file's parameters")
    add_arguments(parser)
    parser.set_defaults(func=run)
    return parser


def output_folder(sweep, requested):
    if requested:
        return os.path.abspath(requested)
    if sweep.out:
        return os.path.abspath(os.path.join(sweep.folder, sweep.out))
    return os.path.abspath(os.path.join("sweeps", sweep.name))


def run(args):
    """Run the command; returns the exit status."""
    from .execute import SweepInterrupted, plain_connection_warning, run_sweep
    from .report import write_report
    from .results import ranking_text
    from .split import ranking_text as split_ranking_text

    try:
        sweep = load_sweep(args.file, max_runs=args.max_runs)
    except SweepFileError as exc:
        return _fail("%s: %s" % (args.file, exc))
    out_dir = output_folder(sweep, args.out)
    rank = args.rank or sweep.rank
    try:
        security = _security(args)
        if args.scheduler:
            warning = plain_connection_warning(args.scheduler)
            if warning:
                sys.stderr.write(warning + "\n")
        sys.stderr.write("%d runs\n" % sweep.run_count)
        result = run_sweep(sweep, out_dir, scheduler=args.scheduler, workers=args.workers,
                           retry_failed=args.retry_failed, progress=False if args.no_progress else None,
                           dashboard=args.dashboard, security=security)
    except SchedulerError as exc:
        return _fail(str(exc))
    except SweepInterrupted as exc:
        sys.stderr.write("velmora-sim sweep: %s\n" % exc)
        return 130
    except SweepFileError as exc:  # found when the runs are laid out, e.g. a period too short to split
        sys.stderr.write("velmora-sim sweep: %s: %s\n" % (args.file, exc))
        return 2
    report = write_report(result.table, out_dir, "Sweep %s" % sweep.name, rank, sweep.heatmaps,
                          ascending=args.ascending)
    rank_text = split_ranking_text if sweep.split is not None else ranking_text
    print(rank_text(result.table, rank, args.top, args.ascending))
    if result.kept:
        print("%d runs kept from before, %d run now" % (result.kept, result.ran))
    print("table: %s\n       %s\nreport: %s" % (result.csv_path, result.parquet_path, report))
    return 0


def _fail(message):
    sys.stderr.write("velmora-sim sweep: %s\n" % message)
    return 2


def main(argv=None):
    from ..cli import OneLineParser
    parser = OneLineParser(prog="velmora-sim sweep", description=__doc__)
    return run(add_arguments(parser).parse_args(argv))

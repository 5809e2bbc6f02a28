"""Every figure of the performance section, from one command.

    PYTHONPATH=<build dir>:python python bench/run_all.py [--quick] [--bt-python PATH] [--run-dir DIR]

1. the module's own cost per code and bar beside a strategy that only reads the
   market (bench_module_cost.py), back-test and live, saves counted apart;
2. the substitute host's back-test throughput and peak memory for a year of
   minute bars with 1, 10 and 50 codes, its growth with bars and codes, and
   backtrader's empty strategy on the same bars (bench_backtest.py).
Prints the machine first, since every figure belongs to one.
"""
import argparse
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return "%s, %d logical CPUs, %s, Python %s" % (model, os.cpu_count() or 0, platform.platform(),
                                                  platform.python_version())


def run(script, *args):
    sys.stdout.flush()
    done = subprocess.run([sys.executable, os.path.join(HERE, script), *args])
    if done.returncode != 0:
        raise SystemExit("%s failed" % script)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer bars and repetitions, for a smoke run")
    parser.add_argument("--bt-python", default=None, help="interpreter with backtrader (see bench_backtest.py)")
    parser.add_argument("--run-dir", default=None, help="folder for the back-tests' files")
    args = parser.parse_args(argv)
    print("machine: %s" % machine())
    run("bench_module_cost.py", *(["--days", "3", "--repeat", "3"] if args.quick else []))
    extra = (["--quick"] if args.quick else []) + (["--bt-python", args.bt_python] if args.bt_python else []) + \
            (["--run-dir", args.run_dir] if args.run_dir else [])
    run("bench_backtest.py", *extra)


if __name__ == "__main__":
    main()

"""Size and opening time of the interactive run report for a long back-test.

Back-tests a grid plan on generated minute bars (default: a year, 250 trading
days, for 10 codes), then prints the report's size, the time to write it, and,
where chromium is installed, how long the page takes in headless chromium from
navigation to every chart drawn, and how long one full redraw (a zoom step) takes.

Run: PYTHONPATH=<build dir>:python python bench/bench_report.py [--days 250] [--codes 10] [--out DIR]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PROBE = """<script>
(function () {
  var R = window.velmoraReport, t0 = performance.now();
  for (var k = 0; k < 10; k++) R.setView(0, R.times.length - 1 - k);
  var redraw = (performance.now() - t0) / 10;
  var pre = document.createElement("pre");
  pre.id = "bench";
  pre.textContent = JSON.stringify({ready: performance.now(), redraw: redraw, charts: R.charts.length,
                                    trades: R.charts.reduce(function (n, c) { return n + c.markersDrawn; }, 0)});
  document.body.appendChild(pre);
})();
</script>"""


def plan_text(codes):
    lines = []
    for k, code in enumerate(codes):
        base = round(1.0 + 0.1 * k, 3)
        record = {"name": "ETF%d" % k, "basePrice": base, "upPrice": round(base * 1.5, 3),
                  "downPrice": round(base * 0.6, 3), "upGridRate": 0.01, "downGridRate": 0.008,
                  "oneGridAmount": 1000, "firstBuyFlag": "自动买入", "firstBuyGrids": 20,
                  "planPositionAmount": 20000}
        lines.append('"%s":%s,' % (code, json.dumps(record, ensure_ascii=False, separators=(",", ":"))))
    return "\n".join(lines) + "\n"


def open_in_chromium(report, folder):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        return None
    with open(report, encoding="utf-8") as handle:
        text = handle.read()
    head, _, tail = text.rpartition("</body>")
    probed = os.path.join(folder, "probed.html")
    with open(probed, "w", encoding="utf-8") as handle:
        handle.write(head + PROBE + "</body>" + tail)
    done = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom",
                           "--window-size=1360,2000", "file://" + probed], capture_output=True, timeout=300)
    found = re.search(r'<pre id="bench">(.*?)</pre>', done.stdout.decode("utf-8"), re.S)
    return json.loads(found.group(1)) if found else {"error": done.stderr.decode("utf-8", "replace")[-500:]}


def timed(function, spent):
    """`function`, adding its wall and processor seconds (its own and its children's) to spent[its name]."""
    def processor():
        used = os.times()
        return used.user + used.system + used.children_user + used.children_system

    def run(*a, **k):
        wall, cpu = time.perf_counter(), processor()
        try:
            return function(*a, **k)
        finally:
            total = spent.setdefault(function.__name__, [0.0, 0.0])
            total[0] += time.perf_counter() - wall
            total[1] += processor() - cpu
    run.__wrapped__ = function
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--codes", type=int, default=10)
    parser.add_argument("--out", help="run folder (default: a temporary one, removed afterwards)")
    args = parser.parse_args()
    from velmora_sim import charts, report_page, run_backtest
    from velmora_sim import report as report_module

    folder = args.out or tempfile.mkdtemp(prefix="bench-report-")
    codes = ["5100%02d.SH" % k for k in range(args.codes)]
    spent = {}
    pieces = [(report_module, "write_outputs"), (report_page, "build_page")]
    if hasattr(charts, "Drawing"):
        pieces.append((charts.Drawing, "result"))
    for module, name in pieces:
        setattr(module, name, timed(getattr(module, name), spent))
    try:
        started = time.perf_counter()
        result = run_backtest(plan_text=plan_text(codes), days=args.days, out_dir=os.path.join(folder, "run"),
                              progress=False, cash=1_000_000.0)
        elapsed = time.perf_counter() - started
    finally:
        for module, name in pieces:
            setattr(module, name, getattr(module, name).__wrapped__)
    size = os.path.getsize(result.report_path)
    print("back-test: %d codes x %d bars (%d trading days), %d trades, %.1f s in all"
          % (len(codes), len(result.equity), result.summary["trading_days"], len(result.trades), elapsed))
    print("outputs written (CSV, summary, %d PNG charts, report): %.2f s (%.2f s of processor time, the "
          "chart workers' included); report.html built in %.2f s"
          % (len(result.summary["final_positions"]) + 2, spent["write_outputs"][0], spent["write_outputs"][1],
             spent["build_page"][0]) + ("; then %.2f s waiting for the charts" % spent["result"][0]
                                        if "result" in spent else ""))
    print("report.html: %.2f MB (%d bytes)" % (size / 1e6, size))
    seen = open_in_chromium(result.report_path, folder)
    if seen is None:
        print("chromium not installed: opening time not measured")
    elif "error" in seen:
        print("chromium failed: %s" % seen["error"])
    else:
        print("headless chromium: %d charts and %d trade markers drawn %.0f ms after navigation; "
              "one redraw of every chart %.1f ms" % (seen["charts"], seen["trades"], seen["ready"], seen["redraw"]))
    if not args.out:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

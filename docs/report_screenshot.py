"""Make docs/report-interactive.png: the interactive report of the README's sample
back-test in headless chromium, the pointer resting on a trade.

Run: PYTHONPATH=<build dir>:python python docs/report_screenshot.py
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# After the page has drawn: show the charts at the top and rest the pointer on a trade.
POINTER = """<script>
setTimeout(function () {
  var R = window.velmoraReport, c = R.charts[1], m = c.markers[6];
  R.setView(0, 2400);
  document.body.style.marginTop = -(document.getElementById(c.desc.id).offsetTop - 40) + "px";
  var rect = c.canvas.getBoundingClientRect();
  c.canvas.dispatchEvent(new MouseEvent("mousemove", {bubbles: true, clientX: rect.left + c.xOf(m.i),
                                                      clientY: rect.top + c.yOf(m.v)}));
}, 300);
</script>"""


def main():
    from velmora_sim import run_backtest

    folder = tempfile.mkdtemp(prefix="report-shot-")
    try:
        result = run_backtest(days=20, out_dir=os.path.join(folder, "run"), progress=False)
        with open(result.report_path, encoding="utf-8") as handle:
            text = handle.read()
        head, _, tail = text.rpartition("</body>")
        page = os.path.join(folder, "shot.html")
        with open(page, "w", encoding="utf-8") as handle:
            handle.write(head + POINTER + "</body>" + tail)
        target = os.path.join(HERE, "report-interactive.png")
        subprocess.run([shutil.which("chromium") or "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", "--window-size=1300,900", "--virtual-time-budget=5000",
                        "--screenshot=" + target, "file://" + page], check=True, capture_output=True)
        print(target)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

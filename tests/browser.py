"""Opening a page in real headless chromium and reading back what its scripts did.

The page is copied with two small scripts added: one at the top of <head> that
records every script error and console error, and a probe at the end of <body>
that runs after the page's own scripts and writes its findings as JSON into the
DOM. chromium's --dump-dom then prints the DOM once the scripts have run.
"""

import json
import os
import re
import shutil
import subprocess

import pytest

_CANDIDATES = ("chromium", "chromium-browser")
_FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
          "--disable-extensions", "--mute-audio", "--virtual-time-budget=15000")

_CATCHER = """<script>
window.__errors = [];
window.addEventListener("error", function (e) { __errors.push(e.message + " (line " + e.lineno + ")"); });
window.addEventListener("unhandledrejection", function (e) { __errors.push("unhandled rejection: " + e.reason); });
(function () { var plain = console.error; console.error = function () {
  __errors.push(Array.prototype.join.call(arguments, " ")); plain.apply(console, arguments); }; })();
</script>"""

_PROBE = """<script>
(function () {
  var out = {errors: window.__errors};
  try { out.result = (function () { %s })(); } catch (e) { out.errors.push("probe: " + e.message); }
  var pre = document.createElement("pre");
  pre.id = "probe-result";
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>"""


def chromium():
    """The chromium executable, or skip (fail where the environment says a browser must be there)."""
    path = os.environ.get("VELMORA_CHROMIUM") or next(filter(None, map(shutil.which, _CANDIDATES)), None)
    if path:
        return path
    reason = "chromium is not installed (apt-get install chromium); the report's browser tests need it"
    if os.environ.get("VELMORA_REQUIRE_CHROMIUM"):
        pytest.fail(reason)
    pytest.skip(reason)


def probe(page_path, body, folder, width=1360, height=2000):
    """Open the page and run `body` (a JS function body returning a JSON-able value) after its scripts.

    Returns {"errors": [...], "result": ...}.
    """
    text = open(page_path, encoding="utf-8").read()
    assert "<head>" in text and "</body>" in text
    text = text.replace("<head>", "<head>" + _CATCHER, 1)
    head, _, tail = text.rpartition("</body>")
    copy = os.path.join(str(folder), "probed-" + os.path.basename(page_path))
    with open(copy, "w", encoding="utf-8") as handle:
        handle.write(head + _PROBE % body + "</body>" + tail)
    dom = _run(["--dump-dom", "--window-size=%d,%d" % (width, height), "file://" + os.path.abspath(copy)])
    found = re.search(r'<pre id="probe-result">(.*?)</pre>', dom, re.S)
    assert found, "the probe left no result; chromium printed:\n" + dom[-2000:]
    return json.loads(_unescape(found.group(1)))


def screenshot(page_path, png_path, width=1360, height=2400):
    _run(["--screenshot=" + os.path.abspath(png_path), "--window-size=%d,%d" % (width, height),
          "file://" + os.path.abspath(page_path)])
    assert os.path.getsize(png_path) > 0


def _run(arguments):
    # The browser is not ours to instrument: a sanitizer preloaded for the module's tests hangs it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    done = subprocess.run([chromium(), *_FLAGS, *arguments], capture_output=True, timeout=180,
                          stdin=subprocess.DEVNULL, env=env)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")[-2000:]
    return done.stdout.decode("utf-8")


def _unescape(text):
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")

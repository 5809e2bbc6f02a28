"""Shared pieces of the fuzz, crash-safety and soak checks.

`expected_read` works out, with the runtime's own json module, what reading a
configuration file and a state file must end in: the outcome, the log
messages in order and the console lines that tell the user. The fuzz tests
hold the module to it on texts nobody would write by hand.
"""
import contextlib
import json
import os
import tempfile

PLAN_FIELDS = ["name", "upPrice", "downPrice", "upGridRate", "downGridRate", "oneGridAmount",
               "basePrice", "firstBuyGrids", "firstBuyFlag", "planPositionAmount"]
STATE_FIELDS = ["inflectPointRestart", "code", "fallbackRate", "reboundRate", "max_price",
                "min_price", "lastTradeType"]
GENERAL_ERROR = "错误：用户参数错误，请检查velmora_config.txt文件！"
PRICE_ERROR = "参数错误：上限价格不能小于下限价格，请检查velmora_config.txt文件"
STATE_ERROR = "系统参数错误：请联系客服，检查velmora_param.tmp文件"
SAMPLE_WRITTEN = "样例配置文件已生成，请修改./test_velmora_config.txt后，重启策略！"
PLANS_READ = "用户参数读取成功"
STATE_READ = "系统参数读取成功"
STATE_DEFAULTS = "系统参数读取错误，采用初始值！"
SHORT_FILE = "('计划全部完成或者参数错误，', './test_velmora_config.txt', '，请检查bin.x64目录！')"


class Outcome:
    """What a read ends in: its name, log messages, flag, and the console lines it must show."""

    def __init__(self, name, param_is_ok, logs=(), console=()):
        self.name = name
        self.param_is_ok = param_is_ok
        self.logs = list(logs)
        self.console = list(console)

    def __repr__(self):
        return "Outcome(%s, ok=%s, logs=%r)" % (self.name, self.param_is_ok, self.logs)


def _entries(text):
    for wide, narrow in (("\u201c", '"'), ("\u201d", '"'), ("\uff0c", ","), ("\uff1a", ":")):
        text = text.replace(wide, narrow)
    return json.loads("{" + text[:text.rfind("}") + 1] + "}")


def _missing(record, field):
    return record.get(field) is None


def _loggable(code):
    """A log line is written in the system's encoding; a lone surrogate cannot be."""
    try:
        str(code).encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def _read_text(path):
    try:
        with open(path) as handle:
            return handle.read()
    except (OSError, UnicodeDecodeError):
        return None


def expected_plans(config_path):
    """Outcome of the configuration half, and the codes when the state half follows."""
    text = _read_text(config_path)
    if text is None:
        return Outcome("unreadable", False, console=[SAMPLE_WRITTEN]), None
    if len(text) < 10:
        return Outcome("short", False, console=[SHORT_FILE]), None
    logs, ok = [], True
    try:
        plans = _entries(text)
        for code, record in plans.items():
            if not isinstance(record, dict):
                raise TypeError("not a record")
            missing = next((f for f in PLAN_FIELDS if _missing(record, f)), None)
            if missing is not None:
                if not _loggable(code):
                    raise UnicodeEncodeError("utf-8", "", 0, 1, "surrogate")
                return Outcome("missing field", False, logs + [
                    str(code) + "参数错误：%s不存在，请检查velmora_config.txt文件" % missing]), None
            if record["upPrice"] <= record["downPrice"]:
                if not _loggable(code):
                    raise UnicodeEncodeError("utf-8", "", 0, 1, "surrogate")
                logs.append(str(code) + PRICE_ERROR)
                ok = False
    except Exception:
        return Outcome("general error", False, logs + [GENERAL_ERROR]), None
    return Outcome("plans read" if ok else "price range", ok, logs, [PLANS_READ]), list(plans)


def expected_read(config_path, state_path):
    """The whole read: the configuration file, then the state file when it is reached."""
    plans, codes = expected_plans(config_path)
    if codes is None:
        return plans
    text = _read_text(state_path)
    try:
        if text is None:
            raise OSError("no state file")
        states = _entries(text)
        for code in codes:
            record = states.get(code)
            if record is None:
                continue
            if not isinstance(record, dict):
                raise TypeError("not a record")
            if any(_missing(record, f) for f in STATE_FIELDS):
                return Outcome("state field missing", False, plans.logs + [str(code) + STATE_ERROR],
                               plans.console)
    except Exception:
        return Outcome("state defaults", plans.param_is_ok, plans.logs, plans.console + [STATE_DEFAULTS])
    return Outcome("state read", plans.param_is_ok, plans.logs, plans.console + [STATE_READ])


def log_messages(path):
    """The messages of the log file, without their time stamps."""
    if not os.path.exists(path):
        return []
    with open(path) as handle:
        return [line[20:] for line in handle.read().splitlines()]


@contextlib.contextmanager
def fresh_folder():
    """A new working folder for one example (hypothesis reruns a test body many times)."""
    before = os.getcwd()
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        try:
            yield folder
        finally:
            os.chdir(before)


def rss_kb():
    """Resident memory of this process now, from /proc (Linux)."""
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")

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
    """The file's text, or the error that reading it raised."""
    try:
        with open(path) as handle:
            return handle.read()
    except (OSError, UnicodeDecodeError) as error:
        return error


def unreadable_line(path, error):
    """The line of a configuration file that is there but cannot be read."""
    if isinstance(error, UnicodeDecodeError):
        reason = "不是%s编码的文本" % error.encoding
    elif isinstance(error, PermissionError):
        reason = "没有读取权限"
    elif isinstance(error, IsADirectoryError):
        reason = "这是一个文件夹"
    elif isinstance(error, FileNotFoundError):
        reason = "这是指向不存在的文件的链接"
    else:
        reason = str(error)
    return "错误：配置文件%s无法读取（%s），没有写入样例配置，请检查后重启策略！" % (path, reason)


def expected_plans(config_path):
    """Outcome of the configuration half, and the codes when the state half follows."""
    text = _read_text(config_path)
    if not isinstance(text, str):
        if isinstance(text, FileNotFoundError) and not os.path.lexists(config_path):
            return Outcome("no file", False, console=[SAMPLE_WRITTEN]), None
        line = unreadable_line("./test_velmora_config.txt", text)
        return Outcome("unreadable", False, console=[line]), None
    if len(text) < 10:
        return Outcome("short", False, console=[SHORT_FILE]), None
    logs, ok = [], True
    try:
        if "}" not in text and text.strip(" \t\r\n"):
            raise ValueError("cut inside the first record")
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
        if not isinstance(text, str):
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


# ---------------------------------------------------------------- a back-test that never ends

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
PLAN_MEMBERS = ["name", "basePrice", "upPrice", "downPrice", "upGridRate", "downGridRate", "oneGridAmount",
                "firstBuyFlag", "firstBuyGrids", "planPositionAmount"]
STATE_MEMBERS = ["code", "fallbackRate", "reboundRate", "max_price", "min_price", "lastTradeType",
                 "inflectPointRestart", "lastCloseDate", "lastClosePrice"]


def endless_plan(codes):
    """Plans that trade often and never use up their position."""
    return "".join(
        '"%s":{"name":"ETF%d","basePrice":1.0,"upPrice":1.5,"downPrice":0.5,"upGridRate":0.002,'
        '"downGridRate":0.002,"oneGridAmount":100,"firstBuyFlag":"自动买入","firstBuyGrids":1000,'
        '"planPositionAmount":100000000},\n' % (code, n) for n, code in enumerate(codes))


class EndlessHost:
    """ContextInfo and host functions for a back-test over an endless random walk."""

    def __init__(self, codes, back_test=True, seed=1):
        import random
        self.rng = random.Random(seed)
        self.do_back_test = back_test
        self.accID = "crash"
        self.barpos = 0
        self.prices = dict.fromkeys(codes, 1.0)
        self.account = type("Account", (), {"m_dAvailable": 1e12})()

    def advance(self):
        self.barpos += 1
        for code, price in self.prices.items():
            self.prices[code] = min(max(price * (1 + self.rng.gauss(0, 0.004)), 0.6), 1.4)

    def get_bar_timetag(self, index):
        return index

    def timetag_to_datetime(self, tag, fmt):
        day, minute = divmod(tag, 200)  # 09:33 to 12:52: never the closing window
        return "%04d-%02d-%02d %02d:%02d:00" % (2000 + day // 300, 1 + day % 300 // 25, 1 + day % 25,
                                                9 + (33 + minute) // 60, (33 + minute) % 60)

    def is_last_bar(self):
        return True

    def set_universe(self, codes):
        pass

    def get_market_data(self, fields, stock_code=(), **kwargs):
        price = round(self.prices[stock_code[0]], 3)
        if kwargs.get("period") == "1d":
            return {"close": [price] * kwargs.get("count", 1)}
        return {"high": price, "low": price, "close": price}

    def get_market_data_ex(self, *args, **kwargs):
        return None

    def paint(self, *args):
        pass

    def passorder(self, *args):
        pass

    def get_trade_detail_data(self, *args):
        # A holding far beyond any plan, so a sale is capped by the plan alone.
        return [type("Position", (), {"m_strInstrumentID": code.split(".")[0], "m_strExchangeID": "SH",
                                      "m_nVolume": 10 ** 9})() for code in self.prices]


class SavingSession(EndlessHost):
    """A session that keeps saving, with every save numbered in both files.

    Before a code's grid step (at its chart call) the session may count one on
    and write the count into every plan's name and every state's own code
    field, so the files of one save carry one number and a torn pair shows. In
    live mode every order is reported filled through order_callback at once,
    so live saves happen throughout.
    """

    def __init__(self, codes, back_test, seed):
        super().__init__(codes, back_test, seed)
        self.count = 0
        self.g = None
        self.orders = []

    def number_the_records(self):
        self.count += 1
        for code in self.prices:
            plan = self.g["paramObj"][code]
            plan["name"] = plan["name"].split("#")[0] + "#%d" % self.count
            self.g["otherParamObj"][code]["code"] = code + "#%d" % self.count

    def paint(self, *args):
        if self.count == 0 or self.rng.random() < 0.5:
            self.number_the_records()

    def passorder(self, *args):
        if not self.do_back_test:
            self.orders.append(args)

    def report_fills(self, velmora):
        orders, self.orders = self.orders, []
        for args in orders:
            code, amount, label = args[3], args[6], args[9]
            number, exchange = code.split(".")
            price = round(self.prices[code], 3)
            report = type("Order", (), dict(
                m_strOptName="买入" if args[0] == 23 else "卖出", m_strInstrumentName=code,
                m_strOrderRef=str(self.barpos), m_strRemark=label, m_nVolumeTraded=amount,
                m_nVolumeTotal=amount, m_strInsertDate="20000101", m_strInsertTime="100000",
                m_dTradedPrice=price, m_dTradeAmount=price * amount, m_strInstrumentID=number,
                m_strExchangeID=exchange, m_nOrderStatus=56))()
            velmora.order_callback(self, report, self.g)


def numbers_in(g, codes):
    """The save numbers the records of every code carry: (plans, states); None when unnumbered."""
    def number(text):
        return int(text.split("#")[1]) if "#" in text else None
    return ([number(g["paramObj"][code]["name"]) for code in codes],
            [number(g["otherParamObj"][code]["code"]) for code in codes])


def run_saving_session(folder, codes, back_test, check_only=False):
    """Reads the folder's files as a restart does and reports what it found, then
    saves on and on until killed, reporting each completed save.

    Lines on stdout: "read <ok> <plan numbers> <state numbers>" once, then
    "saved <number>" each time the module says a save is complete.
    """
    import json
    import sys

    import velmora

    os.chdir(folder)
    prefix = "test_" if back_test else ""
    if not os.path.exists(prefix + "velmora_config.txt"):
        with open(prefix + "velmora_config.txt", "w") as handle:
            handle.write(endless_plan(codes))
    host = SavingSession(codes, back_test, seed=os.getpid())

    def tell(line):
        os.write(1, (line + "\n").encode())

    class Console:
        def write(self, text):
            if text == "参数保存成功":
                tell("saved %d" % host.count)
            return len(text)

        def flush(self):
            pass

    sys.stdout = Console()
    g = seeded_g_for_proofs()
    velmora.g = g
    velmora.read_param_file(host)
    if not g["param_is_ok"]:
        tell("read False [] []")
        return
    plans, states = numbers_in(g, codes)
    tell("read True %s %s" % (json.dumps(plans), json.dumps(states)))
    if check_only:
        return
    host.count = max([n for n in plans + states if n is not None] or [0])
    g = host.g = seeded_g_for_proofs()
    while True:
        velmora.handlebar(host, g, host.timetag_to_datetime, host.account, host.passorder,
                          host.get_trade_detail_data)
        if not g["param_is_ok"]:
            raise SystemExit("plan rejected")
        for plan in g["paramObj"].values():   # never let a plan sell out
            if plan["planPositionAmount"] < 10 ** 7:
                plan["planPositionAmount"] = 10 ** 8
        host.report_fills(velmora)
        host.advance()


def seeded_g_for_proofs():
    return {"param_is_ok": True, "plan_completed": False, "last_time": "", "first_run": True,
            "first_run_for_test": True, "order_status": {}}


def leftovers(folder):
    """Names a cut-short save left in the folder: (temporaries, commit names)."""
    names = os.listdir(folder)
    return ([n for n in names if n.endswith(".saving")], [n for n in names if n.endswith(".commit")])


def saved_records(path, codes, members):
    """The records of a file the writer saved; AssertionError unless it is whole."""
    with open(path) as handle:
        text = handle.read()
    lines = text.split("\n")
    assert lines[-1] == "" and len(lines) == len(codes) + 1, "cut or padded file: %r" % text[-200:]
    records = _entries(text)
    assert list(records) == list(codes), list(records)
    for code, record in records.items():
        assert list(record) == members, (code, record)
    return records


# ---------------------------------------------------------------- power cuts

class PowerCutDisk:
    """What a power cut can leave of one folder, at any moment of a session.

    The runtime's os calls (open, write, fsync, replace, remove) pass through
    and the model follows what the disk is sure to hold, by the rules POSIX
    gives and no more: a file's data is on the disk once fsync on that file has
    returned; the folder's entries (a file created, moved or removed) once fsync
    on the folder has returned. Whatever happened after the last such flush may
    or may not have reached the disk, in any part and any order. So a cut at
    a moment leaves the entries of the last folder flush with any subset of the
    later entry changes applied, and every file with the data of its last flush
    (nothing at all when it was never flushed). A move is one change: the file
    systems in use make a rename atomic. Beyond eight changes since the last
    folder flush only the cuts that keep them in order, up to a point, are tried.
    """

    def __init__(self, folder, monkeypatch, flush_folders=True):
        import itertools
        self.flush_folders = flush_folders
        self._inodes = itertools.count(1)
        self.names, self.data, self.synced, self.fds = {}, {}, {}, {}
        for name in os.listdir(folder):          # what is there before counts as on the disk
            self.names[name] = self._inode()
            with open(os.path.join(folder, name), "rb") as handle:
                self.data[self.names[name]] = self.synced[self.names[name]] = handle.read()
        self.durable_names, self.pending, self.confirmed = dict(self.names), [], None
        self.moments = []
        self._moment()
        self._patch(monkeypatch)

    def _inode(self):
        return next(self._inodes)

    def _moment(self):
        self.moments.append((dict(self.durable_names), list(self.pending), dict(self.synced),
                             self.confirmed))

    def confirm(self, number):
        """The session said the save with this number is complete."""
        self.confirmed = number
        self._moment()

    def _patch(self, monkeypatch):
        real = {name: getattr(os, name) for name in ("open", "write", "fsync", "replace", "remove")}

        def open_(path, flags, mode=0o777, **kwargs):
            fd = real["open"](path, flags, mode, **kwargs)
            name = os.path.basename(path)
            if os.path.isdir(path):
                self.fds[fd] = None
            elif name in self.names and not flags & os.O_EXCL:
                self.fds[fd] = self.names[name]
            else:
                self.fds[fd] = self.names[name] = self._inode()
                self.data[self.fds[fd]] = b""
                self.pending.append(("set", name, self.fds[fd]))
            self._moment()
            return fd

        def write(fd, data):
            written = real["write"](fd, data)
            if fd in self.fds:
                self.data[self.fds[fd]] += bytes(data[:written])
                self._moment()
            return written

        def fsync(fd):
            inode = self.fds.get(fd, "other")
            if inode is None and not self.flush_folders:
                return None
            real["fsync"](fd)
            if inode is None:
                self.durable_names, self.pending = dict(self.names), []
            elif inode != "other":
                self.synced[inode] = self.data[inode]
            self._moment()
            return None

        def replace(src, dst):
            real["replace"](src, dst)
            src, dst = os.path.basename(src), os.path.basename(dst)
            self.names[dst] = self.names.pop(src)
            self.pending.append(("move", src, dst, self.names[dst]))
            self._moment()

        def remove(path):
            real["remove"](path)
            self.names.pop(os.path.basename(path), None)
            self.pending.append(("drop", os.path.basename(path)))
            self._moment()

        for name, function in (("open", open_), ("write", write), ("fsync", fsync),
                               ("replace", replace), ("remove", remove)):
            monkeypatch.setattr(os, name, function)

    def leavings(self):
        """Every folder a cut could leave: (files by name, number confirmed before the cut)."""
        import itertools
        for names, pending, synced, confirmed in self.moments:
            if len(pending) <= 8:
                choices = itertools.product((False, True), repeat=len(pending))
            else:   # too many to try every subset: the disk kept the changes in order, up to a point
                choices = ([True] * n + [False] * (len(pending) - n) for n in range(len(pending) + 1))
            for kept in choices:
                entries = dict(names)
                for keep, change in zip(kept, pending):
                    if not keep:
                        continue
                    if change[0] == "set":
                        entries[change[1]] = change[2]
                    elif change[0] == "move":   # the moved file, whether its creation got there or not
                        entries.pop(change[1], None)
                        entries[change[2]] = change[3]
                    else:
                        entries.pop(change[1], None)
                yield {name: synced.get(inode, b"") for name, inode in entries.items()}, confirmed

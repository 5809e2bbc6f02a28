"""How a save reaches the disk: bytes as the platform's text files hold them,
temporaries that cannot collide or be redirected, the mode of the replaced
file, unchanged files left alone, leftovers settled by the next read, and
durable live saves."""
import errno
import locale
import os
import re
import stat
import subprocess
import sys

import pytest

import velmora
from conftest import FakeContext, console_lines, default_state, plan_record

CONFIG, STATE = "test_velmora_config.txt", "test_velmora_param.tmp"
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def plans(shared_g):
    shared_g["security"] = ["512880.SH", "512660.SH"]
    shared_g["paramObj"] = {"512880.SH": plan_record(), "512660.SH": plan_record(name="军工ETF")}
    shared_g["otherParamObj"] = {code: default_state(code) for code in shared_g["security"]}
    return shared_g


class OsCalls:
    """The runtime's os calls of the save path, passed through and recorded in order."""

    NAMES = ("open", "write", "close", "fsync", "fstat", "lstat", "fchmod", "replace", "remove")

    def __init__(self, monkeypatch):
        self.calls = []   # (name, args, result)
        for name in self.NAMES:
            monkeypatch.setattr(os, name, self._recording(name, getattr(os, name)))

    def _recording(self, name, real):
        def call(*args, **kwargs):
            result = real(*args, **kwargs)
            self.calls.append((name, args, result))
            return result
        return call

    def of(self, name):
        return [args for called, args, _ in self.calls if called == name]

    def moved_to(self):
        return [os.path.basename(dst) for _, dst in self.of("replace")]


def files_now(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def reread(context):
    g = {}
    velmora.g = g
    velmora.read_param_file(context)
    return g


def change_both(plans, value):
    plans["paramObj"]["512880.SH"]["basePrice"] = value
    plans["otherParamObj"]["512880.SH"]["max_price"] = value


# ------------------------------------------------------------------ bytes and system calls

@pytest.mark.parametrize("encoding, line_end", [("UTF-8", "\n"), ("gbk", "\r\n"), ("gb18030", "\n"),
                                                ("utf-8", "\r\n")])
def test_bytes_follow_the_default_encoding_and_line_ends(workdir, plans, context, monkeypatch,
                                                         encoding, line_end):
    velmora.write_param_file(context)
    texts = {name: data.decode("utf-8") for name, data in files_now(workdir).items()}
    for name in texts:
        os.remove(name)
    reread(FakeContext())   # forgets what was written, so both files are written again
    velmora.g = plans
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: encoding)
    monkeypatch.setattr(os, "linesep", line_end)
    velmora.write_param_file(context)
    assert files_now(workdir) == {name: text.replace("\n", line_end).encode(encoding)
                                  for name, text in texts.items()}


def test_text_without_a_form_in_the_encoding_fails_and_keeps_both_files(workdir, plans, context,
                                                                        monkeypatch, capsys):
    velmora.write_param_file(context)
    before = files_now(workdir)
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "gbk")
    plans["paramObj"]["512880.SH"]["name"] = "证券ETF\U0001f600"
    capsys.readouterr()
    with pytest.raises(UnicodeEncodeError):
        velmora.write_param_file(context)
    assert files_now(workdir) == before
    assert "参数保存成功" not in console_lines(capsys)


def test_save_uses_exclusive_descriptor_calls(workdir, plans, context, monkeypatch):
    calls = OsCalls(monkeypatch)
    velmora.write_param_file(context)
    assert {name for name, _, _ in calls.calls} <= {"lstat", "open", "write", "fstat", "close", "replace"}
    wanted = os.O_CREAT | os.O_EXCL | os.O_WRONLY | getattr(os, "O_NOFOLLOW", 0)
    opened = calls.of("open")
    assert len(opened) == 2 and all(flags & wanted == wanted for _, flags, _ in opened)
    committed = os.path.basename(opened[0][0]).replace(".saving", ".commit")
    assert calls.moved_to() == [committed, STATE, CONFIG]


def test_live_save_flushes_each_file_and_the_folder_after_every_move(workdir, plans, live_context,
                                                                     monkeypatch):
    calls = OsCalls(monkeypatch)
    velmora.write_param_file(live_context)
    open_files, steps = {}, []   # descriptors are reused: name each by its path at the time
    for name, args, result in calls.calls:
        if name == "open":
            open_files[result] = args[0]
        if name in ("open", "replace"):
            steps.append((name, args[0]))
        elif name in ("fsync", "close") and args[0] in open_files:   # not the lock of a folder left before
            steps.append((name, open_files[args[0]]))
    temporaries = [path for name, path in steps if name == "open" and path.endswith(".saving")]
    assert len(temporaries) == 2
    for path in temporaries:   # each temporary reaches the disk before it is closed
        assert steps.index(("fsync", path)) < steps.index(("close", path))
    moves = [index for index, (name, _) in enumerate(steps) if name == "replace"]
    assert len(moves) == 3
    for index in moves:        # and every move before the next one starts
        assert steps[index + 1:index + 4] == [("open", "."), ("fsync", "."), ("close", ".")]


def test_back_test_save_never_flushes(workdir, plans, context, monkeypatch):
    calls = OsCalls(monkeypatch)
    velmora.write_param_file(context)
    assert calls.of("fsync") == []


@pytest.mark.parametrize("make_target", ["a folder", "a folder path"])
def test_errors_are_os_errors_with_errno_and_file_name(workdir, plans, context, make_target):
    if make_target == "a folder":
        (workdir / CONFIG).mkdir()
        (workdir / CONFIG / "inside").write_text("x")
    else:
        plans["security"] = ["512880.SH"]
        os.mkdir("gone")
        os.chdir("gone")
        os.rmdir("../gone")
    with pytest.raises(OSError) as raised:
        velmora.write_param_file(context)
    assert raised.value.errno is not None and raised.value.filename
    if make_target == "a folder":
        assert raised.value.errno in (errno.EISDIR, errno.ENOTEMPTY, errno.EEXIST)
        assert CONFIG in str(raised.value)


# ------------------------------------------------------------------ temporary files

def next_temporary_number(calls):
    """The counter of the last temporary this process made, from its name."""
    name = calls.of("open")[-1][0]
    return re.search(r"\.(\d+)-(\d+)\.saving$", name).groups()


def test_temporaries_never_write_through_a_link(workdir, plans, context, monkeypatch, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside") / "victim"
    outside.write_text("keep me")
    calls = OsCalls(monkeypatch)
    velmora.write_param_file(context)
    pid, number = next_temporary_number(calls)
    # the old fixed name and the next names this process would pick
    links = [CONFIG + ".saving", STATE + ".saving"]
    for n in range(int(number) + 1, int(number) + 6):
        links += ["%s.%s-%d.saving" % (name, pid, n) for name in (CONFIG, STATE)]
    for link in links:
        os.symlink(outside, link)
    change_both(plans, 0.95)
    velmora.write_param_file(context)
    assert outside.read_text() == "keep me"
    assert all(os.path.islink(link) for link in links)
    assert reread(context)["paramObj"]["512880.SH"]["basePrice"] == 0.95
    assert outside.read_text() == "keep me"
    assert sorted(p.name for p in workdir.iterdir()) == [CONFIG, STATE]   # the read removed the links


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the platform has no fork")
def test_a_forked_child_names_its_temporaries_with_its_own_process_id(workdir, plans, context,
                                                                       monkeypatch):
    calls = OsCalls(monkeypatch)
    velmora.write_param_file(context)
    assert next_temporary_number(calls)[0] == str(os.getpid())
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            change_both(plans, 0.95)
            velmora.write_param_file(context)
            os.write(write_end, ("%s %d" % (next_temporary_number(calls)[0], os.getpid())).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    told = os.read(read_end, 100).decode().split()
    os.close(read_end)
    os.waitpid(child, 0)
    assert told[0] == told[1] == str(child)


@pytest.mark.parametrize("umask", [0o022, 0o077])
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o644, 0o604])
def test_saved_files_keep_their_mode(workdir, plans, context, mode, umask):
    velmora.write_param_file(context)
    os.chmod(CONFIG, mode)
    os.chmod(STATE, mode)
    old = os.umask(umask)
    try:
        change_both(plans, 0.95)
        velmora.write_param_file(context)
    finally:
        os.umask(old)
    assert [stat.S_IMODE(os.stat(name).st_mode) for name in (CONFIG, STATE)] == [mode, mode]
    assert b'"basePrice":0.95,' in (workdir / CONFIG).read_bytes()


WRITER = r"""
import sys, velmora
sys.stdout = open("/dev/null", "w")
ctx = type("Ctx", (), {"do_back_test": True})()
code = "5100%02d.SH" % int(sys.argv[1])
velmora.g = {"security": [code], "order_status": {},
             "paramObj": {code: {"name": "n", "basePrice": 1, "upPrice": 2, "downPrice": 0.5,
                                 "upGridRate": 0.01, "downGridRate": 0.01, "oneGridAmount": 100,
                                 "firstBuyFlag": "f", "firstBuyGrids": 1, "planPositionAmount": 1}},
             "otherParamObj": {code: {"code": code, "fallbackRate": 0.002, "reboundRate": 0.002,
                                      "max_price": 0, "min_price": 9, "lastTradeType": "t",
                                      "inflectPointRestart": "r", "lastCloseDate": "d",
                                      "lastClosePrice": 0}}}
for n in range(int(sys.argv[2])):
    velmora.g["paramObj"][code]["basePrice"] = n
    velmora.g["otherParamObj"][code]["max_price"] = n
    velmora.write_param_file(ctx)
"""


@pytest.mark.skipif(os.name != "posix", reason="a POSIX runtime's file system encoding")
@pytest.mark.parametrize("environment, encoding", [
    ({}, "utf-8"),
    ({"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}, "ascii"),
], ids=["UTF-8 paths", "paths in the C locale's encoding"])
def test_saves_reach_their_files_whatever_the_runtime_encodes_paths_in(workdir, environment, encoding):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **environment)
    check = "import sys, codecs; print(codecs.lookup(sys.getfilesystemencoding()).name)"
    if subprocess.run([sys.executable, "-c", check], env=env, capture_output=True,
                      text=True).stdout.strip() != encoding:
        pytest.skip("this runtime picks another file system encoding there")
    writer = WRITER.replace('open("/dev/null", "w")', 'open("/dev/null", "w", encoding="utf-8")')
    subprocess.run([sys.executable, "-c", writer, "7", "3"], env=env, check=True, timeout=120)
    assert b'"basePrice":2,' in (workdir / CONFIG).read_bytes()
    assert b'"max_price":2,' in (workdir / STATE).read_bytes()
    assert sorted(p.name for p in workdir.iterdir()) == [CONFIG, STATE]


def test_two_processes_saving_in_one_folder_never_collide(workdir):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(n), "400"], env=env,
                                stderr=subprocess.PIPE, text=True) for n in range(2)]
    errors = [writer.communicate(timeout=120)[1] for writer in writers]
    assert [writer.returncode for writer in writers] == [0, 0], errors
    text = (workdir / CONFIG).read_text()
    assert re.fullmatch(r'"5100\d\d\.SH":\{.*"basePrice":399,.*\},\n', text)
    assert sorted(p.name for p in workdir.iterdir()) == [CONFIG, STATE]


# ------------------------------------------------------------------ unchanged files

def test_an_unchanged_file_is_not_rewritten_and_the_console_is_the_same(workdir, plans, context,
                                                                        monkeypatch, capsys):
    velmora.write_param_file(context)
    full_save = console_lines(capsys)
    before = os.stat(CONFIG)
    calls = OsCalls(monkeypatch)
    plans["otherParamObj"]["512880.SH"]["max_price"] = 1.5
    velmora.write_param_file(context)
    assert calls.moved_to() == [STATE]
    after = os.stat(CONFIG)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert console_lines(capsys) == full_save
    assert reread(context)["otherParamObj"]["512880.SH"]["max_price"] == 1.5


def rewrite_in_place(path):
    data = open(path, "rb").read()
    before = os.stat(path)
    with open(path, "r+b") as handle:
        handle.write(data.replace(b"1.2", b"1.3"))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 10 ** 9))


def replace_by_a_copy(path):
    data = open(path, "rb").read()
    os.remove(path)
    open(path, "wb").write(data)


def replace_by_a_link(path):
    os.rename(path, path + ".real")
    os.symlink(path + ".real", path)


def fail_a_save(path):
    """A save in between that fails writing the other file."""
    state = velmora.g["otherParamObj"]["512880.SH"]
    real_open, state["max_price"] = os.open, 7
    os.open = lambda *args: (_ for _ in ()).throw(OSError(errno.ENOSPC, "full", args[0]))
    try:
        with pytest.raises(OSError):
            velmora.write_param_file(FakeContext())
    finally:
        os.open, state["max_price"] = real_open, 0


@pytest.mark.parametrize("touch", [
    rewrite_in_place, replace_by_a_copy, os.remove, replace_by_a_link, fail_a_save,
    lambda path: reread(FakeContext()),
], ids=["rewritten in place", "replaced by a copy", "removed", "replaced by a link",
        "a failed save since", "read since"])
def test_any_doubt_about_an_unchanged_file_means_a_rewrite(workdir, plans, context, monkeypatch, touch):
    velmora.write_param_file(context)
    expected = (workdir / CONFIG).read_bytes()
    touch(CONFIG)
    velmora.g = plans
    calls = OsCalls(monkeypatch)
    velmora.write_param_file(context)
    assert CONFIG in calls.moved_to()
    assert (workdir / CONFIG).read_bytes() == expected and not os.path.islink(CONFIG)


# ------------------------------------------------------------------ leftovers at the read

PLAN_OLD = '"512880.SH":' + str(plan_record()).replace("'", '"').replace(" ", "") + ",\n"
PLAN_NEW = PLAN_OLD.replace('"basePrice":1.0', '"basePrice":0.9')
STATE_OLD = '"512880.SH":' + str(default_state("512880.SH")).replace("'", '"').replace(" ", "") + ",\n"
STATE_NEW = STATE_OLD.replace('"max_price":0', '"max_price":1.5')


@pytest.mark.parametrize("leftovers, base_price, max_price", [
    ({}, 1.0, 0),
    # cut before the commit: the temporaries go, the old pair stays
    ({CONFIG + ".7-3.saving": PLAN_NEW, STATE + ".7-3.saving": STATE_NEW}, 1.0, 0),
    ({CONFIG + ".7-3.saving": PLAN_NEW[:40]}, 1.0, 0),
    ({CONFIG + ".saving": PLAN_NEW}, 1.0, 0),
    # committed, nothing moved yet
    ({CONFIG + ".7-3.commit": PLAN_NEW, STATE + ".7-3.saving": STATE_NEW}, 0.9, 1.5),
    # committed, the state file already moved
    ({CONFIG + ".7-3.commit": PLAN_NEW, STATE: STATE_NEW}, 0.9, 1.5),
    # a committed save beside another process's cut temporary
    ({CONFIG + ".7-3.commit": PLAN_NEW, STATE: STATE_NEW, STATE + ".8-1.saving": "cut"}, 0.9, 1.5),
], ids=["none", "cut temporaries", "cut first temporary", "old fixed name", "committed",
        "committed, state moved", "committed and a stray"])
def test_the_read_finishes_or_undoes_a_cut_save(workdir, shared_g, context, capsys, leftovers,
                                               base_price, max_price):
    files = {CONFIG: PLAN_OLD, STATE: STATE_OLD, "notes.txt": "mine", "velmora_config.txt.1-1.saving": "live"}
    files.update(leftovers)
    for name, text in files.items():
        (workdir / name).write_text(text)
    g = reread(context)
    assert "系统参数读取成功" in capsys.readouterr().out
    assert g["paramObj"]["512880.SH"]["basePrice"] == base_price
    assert g["otherParamObj"]["512880.SH"]["max_price"] == max_price
    # a back-test read leaves the user's files and the live session's alone
    assert sorted(p.name for p in workdir.iterdir()) == sorted(
        [CONFIG, STATE, "notes.txt", "velmora_config.txt.1-1.saving"])


# ------------------------------------------------------------------ the runtime's os functions and the direct road

def taken_name(name):
    """A file name with the token of its temporary left out: two runs pick different tokens."""
    return None if name is None else re.sub(r"\.\d+-\d+\.(saving|commit)$", r".<token>.\1", name)


def folder_gone(folder, plans):
    os.mkdir("gone")
    os.chdir("gone")
    os.rmdir("../gone")


def next_temporaries_taken(folder, plans):
    """Every name the next save would try for its temporaries already stands."""
    opened, real_open = [], os.open
    os.open = lambda path, *rest: opened.append(path) or real_open(path, *rest)
    try:
        velmora.write_param_file(FakeContext())
    finally:
        os.open = real_open
    pid, number = re.search(r"\.(\d+)-(\d+)\.saving$", opened[-1]).groups()
    for n in range(int(number) + 1, int(number) + 101):
        for name in (CONFIG, STATE):
            open("%s.%s-%d.saving" % (name, pid, n), "w").close()


def name_is_a_folder(folder, plans):
    os.mkdir(CONFIG)
    open(os.path.join(CONFIG, "inside"), "w").close()


def folder_read_only(folder, plans):
    if os.geteuid() == 0:
        pytest.skip("nothing is read-only to root")
    os.chmod(folder, 0o555)


@pytest.mark.parametrize("make_fault, error", [
    (folder_gone, FileNotFoundError),
    (next_temporaries_taken, FileExistsError),
    (name_is_a_folder, OSError),
    (folder_read_only, PermissionError),
], ids=["missing folder", "temporary names taken", "file name is a folder", "read-only folder"])
def test_direct_calls_fail_as_the_runtimes_functions_do(tmp_path, plans, monkeypatch, make_fault, error):
    monkeypatch.chdir(tmp_path)

    def failure(road):
        folder = tmp_path / road
        folder.mkdir()
        os.chdir(folder)
        make_fault(folder, plans)
        change_both(plans, 0.5 + len(road) / 100)
        try:
            with pytest.raises(OSError) as raised:
                velmora.write_param_file(FakeContext())
        finally:
            os.chmod(folder, 0o755)
        found = raised.value
        return type(found), found.errno, found.strerror, taken_name(found.filename), taken_name(found.filename2)

    direct = failure("direct")              # the runtime's own functions stand on os
    OsCalls(monkeypatch)                    # functions of our own in their place
    through_runtime = failure("through the runtime")
    assert direct == through_runtime
    assert issubclass(direct[0], error) and direct[1] is not None and direct[3]
    if make_fault is name_is_a_folder:      # a failed move names both files
        assert os.path.basename(direct[4]) == CONFIG and direct[3].endswith(".commit")


def failing_with(fault):
    def call(*args, **kwargs):
        raise fault
    return call


def saved_files(folder):
    """The files in place, without temporaries a failed save leaves to the next one."""
    return {name: data for name, data in files_now(folder).items() if not name.endswith((".saving", ".commit"))}


@pytest.mark.parametrize("name, live", [(name, False) for name in ("lstat", "open", "write", "fstat", "close",
                                                                  "replace")] + [("fsync", True)])
def test_a_function_put_on_os_after_saves_is_the_one_called(workdir, plans, context, live_context, monkeypatch,
                                                            name, live):
    ctx = live_context if live else context
    for value in (1.1, 1.2, 1.3):
        change_both(plans, value)
        velmora.write_param_file(ctx)
    before = saved_files(workdir)
    real, fault = getattr(os, name), OSError(errno.EIO, "injected", name)
    monkeypatch.setattr(os, name, failing_with(fault))
    change_both(plans, 1.4)
    with pytest.raises(OSError) as raised:
        velmora.write_param_file(ctx)
    assert raised.value is fault
    assert saved_files(workdir) == before
    monkeypatch.setattr(os, name, real)
    velmora.write_param_file(ctx)
    assert reread(ctx)["paramObj"]["512880.SH"]["basePrice"] == 1.4


def test_a_write_put_on_os_after_saves_gets_the_runtimes_descriptor_and_bytes(workdir, plans, context,
                                                                              monkeypatch):
    for value in (1.1, 1.2):
        change_both(plans, value)
        velmora.write_param_file(context)
    written, real_write = [], os.write
    def write(fd, data):
        written.append((fd, data, os.get_inheritable(fd)))
        return real_write(fd, data)
    monkeypatch.setattr(os, "write", write)
    change_both(plans, 1.3)
    velmora.write_param_file(context)
    # descriptors as the runtime's os.open makes them: not inherited by child processes
    assert all(type(fd) is int and type(data) is bytes and not inherited for fd, data, inherited in written)
    assert sorted(data for _, data, _ in written) == sorted(files_now(workdir).values())


def passed_through(monkeypatch, name):
    """os.name replaced by a plain wrapper of itself; returns the list of its calls."""
    calls, real = [], getattr(os, name)
    monkeypatch.setattr(os, name, lambda *args: calls.append(args) or real(*args))
    return calls


@pytest.mark.parametrize("wrapped_at_write, wrapped_at_check", [
    (None, None), (None, "lstat"), ("fstat", None), ("fstat", "lstat"),
], ids=["direct both times", "checked through the runtime", "written through the runtime",
        "the runtime both times"])
def test_stamps_agree_whichever_road_took_them(workdir, plans, context, monkeypatch, wrapped_at_write,
                                               wrapped_at_check):
    with monkeypatch.context() as patch:
        calls = passed_through(patch, wrapped_at_write) if wrapped_at_write else [()]
        change_both(plans, 0.9)
        velmora.write_param_file(context)
    assert calls
    before = {name: os.stat(name) for name in (CONFIG, STATE)}
    with monkeypatch.context() as patch:
        calls = passed_through(patch, wrapped_at_check) if wrapped_at_check else [()]
        velmora.write_param_file(context)   # nothing changed: neither file is rewritten
    assert calls
    for name, was in before.items():
        now = os.stat(name)
        assert (now.st_ino, now.st_mtime_ns) == (was.st_ino, was.st_mtime_ns)
    assert {stat.S_IMODE(was.st_mode) for was in before.values()} == {stat.S_IMODE(os.lstat(CONFIG).st_mode)}

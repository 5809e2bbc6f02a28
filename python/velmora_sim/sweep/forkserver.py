"""Warm starts for sweep runs: a process that has imported everything a run needs and
forks a fresh child for every run.

Starting an interpreter and importing pandas costs about half a second, more
than a short back-test itself. A fork of a process that has already imported
them starts in a few milliseconds. The server never runs a back-test itself, so
every child begins with the modules exactly as imported: the strategy module's
module-wide reference to the shared dictionary and whatever else it keeps are
as fresh as in a new interpreter, and each run has a process and a folder of
its own, as before.

The server talks to the process that started it over its stdin and stdout, one
JSON line per request and per reply, and serves one run at a time; a caller
with several threads starts one server per concurrent run (ServerPool). It
ends when its stdin closes, that is when its caller ends.

    request: {"call": "module:function", "args": [...], "cwd": folder}
    reply:   {"returncode": n, "stderr": last characters the child wrote there}

The child's returncode is what subprocess would report: the function's return
value, 1 for an exception, minus the signal number when a signal ended it.
"""

import importlib
import json
import os
import subprocess
import sys
import threading

# What every run imports, including what pandas imports only when a table is first written.
PRELOAD = ("numpy", "pandas", "pandas.io.formats.csvs", "pyarrow.pandas_compat", "velmora_sim.runner",
           "velmora_sim.report", "velmora_sim.sweep.worker")
STDERR_TAIL = 2000


# ---------------------------------------------------------------- the caller's side

class ServerLost(RuntimeError):
    """The fork server ended while a run was in hand."""


class ForkServer:
    """One warm server process, started with the caller's interpreter and environment."""

    def __init__(self, preload=()):
        command = [sys.executable, "-m", "velmora_sim.sweep.forkserver", *preload]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)

    def call(self, function, args, cwd):
        """Run function(*args) in a fresh child working in cwd; returns (returncode, stderr tail)."""
        request = json.dumps({"call": function, "args": list(args), "cwd": cwd}) + "\n"
        try:
            self.process.stdin.write(request.encode("utf-8"))
            reply = self.process.stdout.readline()
        except (BrokenPipeError, OSError):
            reply = b""
        if not reply:
            self.close()
            raise ServerLost("the warm start process ended (exit status %s)" % self.process.poll())
        answer = json.loads(reply)
        return answer["returncode"], answer["stderr"]

    def alive(self):
        return self.process.poll() is None

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class ServerPool:
    """Idle servers for the threads of one process; a server serves one thread at a time."""

    def __init__(self, preload=()):
        self.preload = tuple(preload)
        self.idle = []
        self.lock = threading.Lock()

    def call(self, function, args, cwd):
        server = self._take()
        try:
            result = server.call(function, args, cwd)
        except BaseException:
            server.close()
            raise
        with self.lock:
            self.idle.append(server)
        return result

    def prestart(self, count):
        """Start servers ahead of the first runs; they import while the caller goes on."""
        started = [ForkServer(self.preload) for _ in range(count)]
        with self.lock:
            self.idle.extend(started)

    def _take(self):
        with self.lock:
            while self.idle:
                server = self.idle.pop()
                if server.alive():
                    return server
        return ForkServer(self.preload)

    def close(self):
        with self.lock:
            servers, self.idle = self.idle, []
        for server in servers:
            server.close()


def ready():
    """A call that does nothing: what a warm start costs by itself."""
    return 0


# ---------------------------------------------------------------- the server

def serve(requests, replies, preload):
    for name in PRELOAD + tuple(preload):
        try:
            importlib.import_module(name)
        except Exception:  # the child will meet the same failure and report it
            pass
    for line in requests:
        request = json.loads(line)
        returncode, stderr = _run_child(request, replies.fileno())
        replies.write(json.dumps({"returncode": returncode, "stderr": stderr}).encode("utf-8") + b"\n")
        replies.flush()


def _run_child(request, replies_fd):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.close(replies_fd)  # an orphaned child must not keep the caller waiting for a reply
        _child(request, write_end)  # never returns
    os.close(write_end)
    tail = _read_tail(read_end)
    _pid, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), tail.decode("utf-8", "replace")


def _read_tail(fd):
    tail = b""
    with os.fdopen(fd, "rb", buffering=0) as pipe:
        while True:
            chunk = pipe.read(65536)
            if not chunk:
                return tail
            tail = (tail + chunk)[-STDERR_TAIL * 4:]


def _child(request, stderr_fd):
    code = 1
    try:
        devnull = os.open(os.devnull, os.O_RDWR)
        os.dup2(devnull, 0)
        os.dup2(devnull, 1)
        os.dup2(stderr_fd, 2)
        os.close(devnull)
        os.close(stderr_fd)
        os.chdir(request["cwd"])
        sys.path[0] = request["cwd"]  # as `python -m` started in that folder would have it
        module, _sep, name = request["call"].partition(":")
        code = getattr(importlib.import_module(module), name)(*request["args"]) or 0
    except SystemExit as exc:
        code = exc.code if isinstance(exc.code, int) else 1
    except BaseException:
        import traceback
        traceback.print_exc()
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(code)


def main(argv=None):
    preload = sys.argv[1:] if argv is None else argv
    requests = sys.stdin.buffer
    replies = os.fdopen(os.dup(sys.stdout.fileno()), "wb")
    # Nothing else may write into the reply channel, and no child may read the requests.
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 1)
    os.close(devnull)
    try:
        serve(requests, replies, preload)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Where the module keeps its files during a run.

A back-test saves the module's files on most bars, and on a disk file system
every replace of an existing file is flushed: the saves would be nearly all of
the run's time. So a back-test lets the module work in a private folder on a
memory file system where the machine has one, and copies the module's files
into the run folder when the run ends, however it ends (finished, failed or
interrupted). A run killed outright cannot copy back; the next run removes its
folder once its process is gone. Elsewhere, for paper runs, which stand for
live trading, and with VELMORA_SIM_MODULE_FILES=run in the environment, the
module works in the run folder itself.
"""

import os
import re
import shutil
import stat
import sys
import tempfile
import time

# Memory file systems tried in turn; a root must be a writable folder with room to spare.
MEMORY_ROOTS = ("/dev/shm",) if sys.platform.startswith("linux") else ()
MIN_FREE_BYTES = 256 * 1024 * 1024

PREFIX = "velmora-run-"
STALE_SECONDS = 60
_STALE_NAME = re.compile(re.escape(PREFIX) + r"(\d+)-\w+")

IN_MEMORY = "memory"
IN_RUN_FOLDER = "run folder"


class ModuleFolder:
    """The module's working folder for one run: `path`, and `where` it is (IN_MEMORY or IN_RUN_FOLDER)."""

    def __init__(self, run_dir, path, where):
        self.run_dir = run_dir
        self.path = path
        self.where = where

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        if self.where == IN_MEMORY:
            try:
                self.copy_back()
            except OSError as exc:
                from .runner import RunError
                raise RunError("cannot copy the module's files into the run folder %s: %s; they are kept in %s"
                               % (self.run_dir, exc, self.path)) from None
            shutil.rmtree(self.path, ignore_errors=True)
        return False

    def copy_back(self):
        """Copy every file the module left into the run folder, each one whole or not at all."""
        for name in sorted(os.listdir(self.path)):
            source = os.path.join(self.path, name)
            if not os.path.isfile(source):
                continue
            target = os.path.join(self.run_dir, name)
            partial = target + ".copying"
            shutil.copy2(source, partial)
            os.replace(partial, target)


def module_folder(run_dir, in_memory, seed_names=()):
    """The folder the module works in; files named in seed_names are copied into it from run_dir.

    Use it as a context manager: leaving it copies the module's files to run_dir
    and removes the private folder.
    """
    root = _memory_root() if in_memory else None
    if root is None:
        return ModuleFolder(run_dir, run_dir, IN_RUN_FOLDER)
    _remove_stale(root)
    # Mode 0700 and a name of its own; the process id in the name tells a stale folder from a live one.
    path = tempfile.mkdtemp(prefix="%s%d-" % (PREFIX, os.getpid()), dir=root)
    try:
        for name in seed_names:
            source = os.path.join(run_dir, name)
            if os.path.isfile(source):
                shutil.copy2(source, os.path.join(path, name))
    except BaseException:
        shutil.rmtree(path, ignore_errors=True)
        raise
    return ModuleFolder(run_dir, path, IN_MEMORY)


def _remove_stale(root):
    """Remove the folders of runs whose process was killed before it could copy its files back.

    Only this user's folders of this naming, whose process is gone and that have
    not changed for STALE_SECONDS, are touched.
    """
    if not hasattr(os, "getuid"):
        return
    now = time.time()
    for name in os.listdir(root):
        match = _STALE_NAME.fullmatch(name)
        if match is None or _alive(int(match.group(1))):
            continue
        path = os.path.join(root, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid() and now - info.st_mtime > STALE_SECONDS:
            shutil.rmtree(path, ignore_errors=True)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # there, but another user's
    return True


def _memory_root():
    if os.environ.get("VELMORA_SIM_MODULE_FILES", "") == "run":  # asked to work in the run folder
        return None
    for root in MEMORY_ROOTS:
        try:
            if not os.path.isdir(root) or not os.access(root, os.W_OK | os.X_OK):
                continue
            usage = os.statvfs(root)
        except OSError:
            continue
        if usage.f_bavail * usage.f_frsize >= MIN_FREE_BYTES:
            return root
    return None

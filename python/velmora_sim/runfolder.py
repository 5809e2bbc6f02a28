"""Run folders: a run writes only into a folder of its own.

A run folder is one the run creates, an empty one, or one that holds nothing but
an earlier run of velmora-sim. The marker file names what the run left there, so
a later run in the same folder can tell its own files from a user's: it removes
the earlier run's files (an old chart of a code no longer traded must not stay
behind) and refuses a folder that holds anything else. Nothing a run did not
write is ever deleted.

Files that velmora-sim put into the folder for the run before it started (a
sweep run's description and plan) are named as the folder's inputs: they are
kept, not removed.

One run at a time: a run holds the folder's lock file, locked, from its claim
to its end, so a second run given the same folder is refused instead of
removing the first one's files under it. The lock file stays in the folder
(removing it would let two runs lock two different files); the system lets go
of the lock when the process ends, however it ends.
"""

import errno
import json
import os

MARKER = "velmora-sim-run.json"
LOCK = ".velmora-sim-run.lock"
# The marker, its partial copy if a write was cut short, and the lock file.
_OWN = (MARKER, MARKER + ".part", LOCK)
_KIND = "velmora-sim run folder"
_held = {}  # folder: its open, locked lock file, while this process's run holds it


class RunFolderError(RuntimeError):
    """A folder a run may not write into, or cannot create; the message names it."""


def claim(folder, inputs=(), hold=False):
    """Make `folder` this run's own and return its absolute path.

    A missing folder is created (with its parents). An existing one must be empty
    or hold only an earlier run's files and its marker; the earlier run's files
    are removed. `inputs` are files velmora-sim put there for this run: kept.
    The folder is locked while this is done and, with `hold`, until release().
    """
    folder = os.path.abspath(folder)
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise RunFolderError("%s is a file, not a folder; give --out a folder to create" % folder)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise RunFolderError("cannot create the run folder %s: %s" % (folder, _reason(exc))) from None
    lock, made = _lock(folder)
    try:
        _make_own(folder, inputs)
    except BaseException:
        if made:  # a refused folder is left as it was
            _remove_quietly(os.path.join(folder, LOCK))
        _unlock(lock)
        raise
    if hold:
        _held[folder] = lock
    else:
        _unlock(lock)
    return folder


def release(folder):
    """Let go of the lock a claim with `hold` took; nothing when this process holds none."""
    lock = _held.pop(os.path.abspath(folder), None)
    if lock is not None:
        _unlock(lock)


def _make_own(folder, inputs):
    earlier = _read_marker(folder)
    kept = set(inputs) | set(earlier.get("inputs", ()))
    present = set(_entries(folder)) - set(_OWN)
    foreign = sorted(present - kept - set(earlier.get("files", ())))
    if foreign:
        raise RunFolderError(
            "%s holds files that no velmora-sim run made (%s); choose a new or empty run folder"
            % (folder, _some(foreign)))
    for name in sorted(present - kept):
        try:
            os.remove(os.path.join(folder, name))
        except OSError as exc:
            raise RunFolderError("cannot remove the earlier run's %s in %s: %s"
                                 % (name, folder, _reason(exc))) from None
    _write_marker(folder, {"files": [], "inputs": sorted(kept)})
    return folder


def seal(folder):
    """Record in the marker every file the run left in its folder (called at the end, even of a failed run)."""
    marker = _read_marker(folder)
    inputs = set(marker.get("inputs", ()))
    files = sorted(set(_entries(folder)) - set(_OWN) - inputs)
    _write_marker(folder, {"files": files, "inputs": sorted(inputs)})


def _lock(folder):
    """The folder's lock file, open and locked by this process, and whether this call made the file.

    RunFolderError while another run holds it."""
    path = os.path.join(folder, LOCK)
    try:
        try:
            descriptor, made = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666), True
        except FileExistsError:
            descriptor, made = os.open(path, os.O_RDWR), False
    except OSError as exc:
        raise RunFolderError("cannot write in the run folder %s: %s" % (folder, _reason(exc))) from None
    handle = os.fdopen(descriptor, "r+b")  # held for the run, closed by _unlock
    try:
        _lock_file(handle)
    except OSError as exc:
        handle.close()
        if _held_elsewhere(exc):
            raise RunFolderError("%s is in use by another velmora-sim run; wait for it to end or choose "
                                 "another run folder" % folder) from None
        raise RunFolderError("cannot lock the run folder %s: %s" % (folder, _reason(exc))) from None
    return handle, made


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _held_elsewhere(exc):
    """Whether a failed lock means another holder (Windows says so with EACCES or EDEADLOCK)."""
    return isinstance(exc, BlockingIOError) or (
        os.name == "nt" and exc.errno in (errno.EACCES, getattr(errno, "EDEADLOCK", errno.EDEADLK)))


if os.name == "nt":
    import msvcrt

    def _lock_file(handle):
        handle.seek(0)
        msvcrt.locking(handle.fileno(), msvcrt.LK_NBLCK, 1)

    def _unlock(handle):
        try:
            handle.seek(0)
            msvcrt.locking(handle.fileno(), msvcrt.LK_UNLCK, 1)
        except OSError:
            pass  # closing lets go of it as well
        handle.close()
else:
    import fcntl

    def _lock_file(handle):
        fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)

    def _unlock(handle):
        handle.close()  # closing the only descriptor of the open file lets go of its lock


def _entries(folder):
    try:
        return os.listdir(folder)
    except OSError as exc:
        raise RunFolderError("cannot list the run folder %s: %s" % (folder, _reason(exc))) from None


def _read_marker(folder):
    """The marker's content; an empty record when there is none (or it is not ours)."""
    try:
        with open(os.path.join(folder, MARKER), encoding="utf-8") as handle:
            content = json.load(handle)
    except (OSError, ValueError):
        return {}
    if not isinstance(content, dict) or content.get("kind") != _KIND:
        return {}
    return {key: [n for n in content.get(key, ()) if isinstance(n, str) and _plain_name(n)]
            for key in ("files", "inputs")}


def _plain_name(name):
    """A marker names files of the folder itself, never a path that leads out of it."""
    return name not in ("", ".", "..") and os.path.basename(name) == name and "/" not in name and "\\" not in name


def _write_marker(folder, content):
    path = os.path.join(folder, MARKER)
    partial = path + ".part"
    try:
        with open(partial, "w", encoding="utf-8") as handle:
            json.dump(dict(kind=_KIND, **content), handle, ensure_ascii=False, indent=1)
        os.replace(partial, path)
    except OSError as exc:
        raise RunFolderError("cannot write in the run folder %s: %s" % (folder, _reason(exc))) from None


def _some(names, shown=5):
    listed = ", ".join(names[:shown])
    return listed + (" and %d more" % (len(names) - shown) if len(names) > shown else "")


def _reason(exc):
    return exc.strerror or str(exc)

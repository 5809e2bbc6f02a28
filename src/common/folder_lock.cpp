#include "common/folder_lock.hpp"

#include <pybind11/pybind11.h>

#include <optional>

#include "common/files.hpp"
#include "common/runtime.hpp"

namespace velmora {
namespace py = pybind11;
namespace {

// The lock file this process holds, by absolute path, with its descriptor,
// which stays open. A process works in one folder: the terminal runs its
// strategy in its working folder, so taking the lock of another folder lets
// go of the one held before (and a process that visits many folders, as a
// test run does, never runs out of descriptors).
struct HeldLock {
    std::string path;
    long long fd;
    FileStamp file;  // of the open file: its device and inode never change
};

std::optional<HeldLock>& held() {
    static auto* const lock = new std::optional<HeldLock>();
    return *lock;
}

void close_quietly(long long fd) {
    try {
        os_module().attr("close")(fd);
    } catch (py::error_already_set&) {  // nothing to do about a descriptor that will not close
    }
}

void let_go_of_held() {
    if (!held()) return;
    close_quietly(held()->fd);
    held().reset();
}

// Whether the locked file stands at this path: a folder removed and made again
// has a new lock file, which this process does not hold, and another folder has
// its own.
bool held_file_at(const std::string& path) {
    const std::optional<FileStamp> now = stamp_of(path);
    return now && now->device == held()->file.device && now->inode == held()->file.inode;
}

// Locks the open file without waiting; false when another process holds it.
bool try_lock(const py::object& fd) {
    try {
        if (on_windows()) {
            static const py::handle msvcrt = runtime_module("msvcrt");
            msvcrt.attr("locking")(fd, msvcrt.attr("LK_NBLCK"), 1);
        } else {
            static const py::handle fcntl = runtime_module("fcntl");
            const py::object exclusive = fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB");
            fcntl.attr("flock")(fd, exclusive);
        }
        return true;
    } catch (py::error_already_set& error) {
        // Windows reports a held range as a plain OSError; POSIX as "would block".
        if (on_windows() ? error.matches(PyExc_OSError)
                         : error.matches(PyExc_BlockingIOError) || error.matches(PyExc_PermissionError)) {
            return false;
        }
        throw;
    }
}

}  // namespace

bool hold_lock(const std::string& path) {
    // Every live save asks: the file held standing at the path settles it.
    if (held() && held_file_at(path)) return true;
    static const py::handle abspath = py::object(py::module_::import("os.path").attr("abspath")).release();
    const std::string key = py::handle(abspath)(path).cast<std::string>();
    if (held() && held()->path == key) let_go_of_held();  // the lock of a file nobody can reach

    const py::handle os = os_module();
    const int flags = os_flag("O_RDWR") | os_flag("O_CREAT") | os_flag("O_BINARY") | os_flag("O_NOFOLLOW");
    const py::object fd = os.attr("open")(path, flags, 0666);
    bool locked = false;
    try {
        locked = try_lock(fd);
    } catch (py::error_already_set&) {
        close_quietly(fd.cast<long long>());  // the first failure is the one to report
        throw;
    }
    if (!locked) {
        os.attr("close")(fd);
        return false;
    }
    FileStamp file;
    try {
        file = stamp_of_open_file(fd.cast<int>());
    } catch (py::error_already_set&) {
        close_quietly(fd.cast<long long>());
        throw;
    }
    let_go_of_held();
    held() = HeldLock{key, fd.cast<long long>(), file};  // stays open: the lock lasts until the process ends
    return true;
}

}  // namespace velmora

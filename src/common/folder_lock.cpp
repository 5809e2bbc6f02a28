#include "common/folder_lock.hpp"

#include <pybind11/pybind11.h>

#include <set>

#include "common/files.hpp"
#include "common/runtime.hpp"

namespace velmora {
namespace py = pybind11;
namespace {

py::handle os_module() {
    static const py::handle os = runtime_module("os");
    return os;
}

// Lock files this process holds, by absolute path; their descriptors stay open.
std::set<std::string>& held() {
    static auto* const paths = new std::set<std::string>();
    return *paths;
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
    static const py::handle abspath = py::object(py::module_::import("os.path").attr("abspath")).release();
    const std::string key = py::handle(abspath)(path).cast<std::string>();
    if (held().count(key) != 0) return true;

    const py::handle os = os_module();
    const int flags = os_flag("O_RDWR") | os_flag("O_CREAT") | os_flag("O_BINARY") | os_flag("O_NOFOLLOW");
    const py::object fd = os.attr("open")(path, flags, 0666);
    bool locked = false;
    try {
        locked = try_lock(fd);
    } catch (py::error_already_set&) {
        try {
            os.attr("close")(fd);
        } catch (py::error_already_set&) {  // the first failure is the one to report
        }
        throw;
    }
    if (!locked) {
        os.attr("close")(fd);
        return false;
    }
    held().insert(key);  // the descriptor stays open: the lock lasts until the process ends
    return true;
}

}  // namespace velmora

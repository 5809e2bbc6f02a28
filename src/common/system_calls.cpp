#include "common/system_calls.hpp"

#include "common/files.hpp"
#include "common/fixed_text.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace velmora {
namespace system_calls {
namespace {

// Names of the runtime's os and stat calls, made once. The functions themselves
// are looked up on every call, as the runtime's own code would find them.
struct OsNames {
    FixedText open{"open"};
    FixedText write{"write"};
    FixedText close{"close"};
    FixedText fsync{"fsync"};
    FixedText fstat{"fstat"};
    FixedText lstat{"lstat"};
    FixedText replace{"replace"};
    FixedText remove{"remove"};
    FixedText st_dev{"st_dev"};
    FixedText st_ino{"st_ino"};
    FixedText st_size{"st_size"};
    FixedText st_mode{"st_mode"};
    FixedText st_mtime_ns{"st_mtime_ns"};
};

const OsNames& names() { return made_once<OsNames>(); }

long long as_integer(const py::handle& number) {
    const long long value = PyLong_AsLongLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

int as_descriptor(const py::handle& number) {
    const long value = PyLong_AsLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int>(value);
}

FileStamp stamp_of_mode(FileStamp stamp, long long mode) {
    stamp.mode = static_cast<int>(mode & 07777);
    stamp.regular = (mode & 0170000) == 0100000;
    return stamp;
}

// A stat result is a tuple whose first ten places mean the same on every
// platform: read there without a lookup. Anything else is asked by name.
py::object stat_field(const py::object& stat, Py_ssize_t position, const FixedText& name) {
    if (PyTuple_Check(stat.ptr()) && PyTuple_GET_SIZE(stat.ptr()) > position) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(stat.ptr(), position));
    }
    return stat.attr(name);
}

FileStamp stamp_from(const py::object& stat) {
    const OsNames& n = names();
    FileStamp stamp;
    stamp.device = PyLong_AsUnsignedLongLongMask(stat_field(stat, 2, n.st_dev).ptr());
    stamp.inode = PyLong_AsUnsignedLongLongMask(stat_field(stat, 1, n.st_ino).ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    stamp.size = as_integer(stat_field(stat, 6, n.st_size));
    stamp.mtime_ns = as_integer(stat.attr(n.st_mtime_ns));  // a named field only
    return stamp_of_mode(stamp, as_integer(stat_field(stat, 0, n.st_mode)));
}

#ifndef _WIN32

// The runtime's own functions, from the platform module its os wraps; each one
// only where it is a built-in, whose behaviour is the one made here.
struct Builtins {
    PyObject* open;
    PyObject* write;
    PyObject* close;
    PyObject* fsync;
    PyObject* fstat;
    PyObject* lstat;
    PyObject* replace;
    PyObject* remove;
};

PyObject* builtin_of(const py::handle& platform, const char* name) {
    PyObject* function = PyObject_GetAttrString(platform.ptr(), name);
    if (function == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyCFunction_Check(function)) {
        Py_DECREF(function);
        return nullptr;
    }
    return function;  // kept for the life of the runtime
}

const Builtins& builtins() {
    static const Builtins* found = [] {
        const std::string platform_name = py::str(os_module().attr("name")).cast<std::string>();
        const py::handle platform = runtime_module(platform_name.c_str());
        return new Builtins{builtin_of(platform, "open"),  builtin_of(platform, "write"),
                            builtin_of(platform, "close"), builtin_of(platform, "fsync"),
                            builtin_of(platform, "fstat"), builtin_of(platform, "lstat"),
                            builtin_of(platform, "replace"), builtin_of(platform, "remove")};
    }();
    return *found;
}

bool is_builtin(const py::object& function, PyObject* builtin) {
    return builtin != nullptr && function.ptr() == builtin;
}

// The call with the interpreter's lock let go, as the runtime makes it; errno
// survives taking the lock back.
template <typename Call>
auto unlocked(Call call) {
    PyThreadState* state = PyEval_SaveThread();
    const auto result = call();
    const int error = errno;
    PyEval_RestoreThread(state);
    errno = error;
    return result;
}

// Retried while a signal cuts it short, unless the signal's handler raises: the
// runtime's rule for the calls it retries.
template <typename Call>
auto retried(Call call) {
    for (;;) {
        const auto result = unlocked(call);
        if (result != -1 || errno != EINTR) return result;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// The runtime's OSError for errno: the subclass errno names, its strerror and
// the file names the runtime's function gives.
[[noreturn]] void raise_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

[[noreturn]] void raise_errno(const RuntimePath& path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.text().ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_errno(const RuntimePath& from, const RuntimePath& to) {
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, from.text().ptr(), to.text().ptr());
    throw py::error_already_set();
}

// The runtime's audit events of the calls that have them (3.8 on).
template <typename... Args>
void audit(const char* event, const char* format, Args... args) {
#if PY_VERSION_HEX >= 0x03080000
    if (PySys_Audit(event, format, args...) < 0) throw py::error_already_set();
#else
    (void)event;
    (void)format;
    ((void)args, ...);
#endif
}

FileStamp stamp_from(const struct stat& status) {
    FileStamp stamp;
    stamp.device = static_cast<unsigned long long>(status.st_dev);
    stamp.inode = static_cast<unsigned long long>(status.st_ino);
    stamp.size = static_cast<long long>(status.st_size);
#if defined(__APPLE__)
    const struct timespec& modified = status.st_mtimespec;
#else
    const struct timespec& modified = status.st_mtim;
#endif
    stamp.mtime_ns = static_cast<long long>(modified.tv_sec) * 1000000000LL + modified.tv_nsec;
    return stamp_of_mode(stamp, status.st_mode);
}

int native_open(const RuntimePath& path, const char* system_path, int flags, int mode) {
    audit("open", "OOi", path.text().ptr(), Py_None, flags);
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;  // the runtime's descriptors are not inherited
#endif
    const int fd = retried([&] { return ::open(system_path, flags, mode); });
    if (fd < 0) raise_errno(path);
#ifndef O_CLOEXEC
    if (::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        raise_errno();
    }
#endif
    return fd;
}

#endif  // _WIN32

}  // namespace

// os.name as the runtime finds it. A plain module answers from its namespace,
// where anything put on os lands; none of these names means anything to the
// module type itself.
py::object os_function(const FixedText& name) {
    PyObject* os = os_module().ptr();
    if (PyModule_CheckExact(os)) {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(os), name.ptr());
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* function = PyObject_GetAttr(os, name.ptr());
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

int open(const RuntimePath& path, int flags, std::optional<int> mode) {
    const py::object function = os_function(names().open);
#ifndef _WIN32
    const char* system_path = path.system_form();
    if (system_path != nullptr && is_builtin(function, builtins().open)) {
        return native_open(path, system_path, flags, mode.value_or(0777));
    }
#endif
    if (!mode) return as_descriptor(call(function, path.text(), py::int_(flags)));
    return as_descriptor(call(function, path.text(), py::int_(flags), py::int_(*mode)));
}

std::size_t write(int fd, const char* data, std::size_t size) {
    const py::object function = os_function(names().write);
#ifndef _WIN32
    if (is_builtin(function, builtins().write)) {
        const ssize_t written = retried([&] { return ::write(fd, data, size); });
        if (written < 0) raise_errno();
        return static_cast<std::size_t>(written);
    }
#endif
    const py::bytes part(data, size);
    const long long written = as_integer(call(function, py::int_(fd), part));
    return written < 0 ? 0 : static_cast<std::size_t>(written);
}

void close(int fd) {
    const py::object function = os_function(names().close);
#ifndef _WIN32
    if (is_builtin(function, builtins().close)) {
        if (unlocked([&] { return ::close(fd); }) < 0) raise_errno();
        return;
    }
#endif
    call(function, py::int_(fd));
}

void fsync(int fd) {
    const py::object function = os_function(names().fsync);
#ifndef _WIN32
    if (is_builtin(function, builtins().fsync)) {
        if (retried([&] { return ::fsync(fd); }) < 0) raise_errno();
        return;
    }
#endif
    call(function, py::int_(fd));
}

std::optional<FileStamp> lstat(const RuntimePath& path) {
    const py::object function = os_function(names().lstat);
#ifndef _WIN32
    const char* system_path = path.system_form();
    if (system_path != nullptr && is_builtin(function, builtins().lstat)) {
        struct stat status;
        if (unlocked([&] { return ::lstat(system_path, &status); }) == 0) return stamp_from(status);
        if (errno == ENOENT) return std::nullopt;  // the runtime's FileNotFoundError
        raise_errno(path);
    }
#endif
    try {
        return stamp_from(call(function, path.text()));
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_FileNotFoundError)) return std::nullopt;
        throw;
    }
}

FileStamp fstat(int fd) {
    const py::object function = os_function(names().fstat);
#ifndef _WIN32
    if (is_builtin(function, builtins().fstat)) {
        struct stat status;
        if (retried([&] { return ::fstat(fd, &status); }) < 0) raise_errno();
        return stamp_from(status);
    }
#endif
    return stamp_from(call(function, py::int_(fd)));
}

void replace(const RuntimePath& from, const RuntimePath& to) {
    const py::object function = os_function(names().replace);
#ifndef _WIN32
    const char* system_from = from.system_form();
    const char* system_to = to.system_form();
    if (system_from != nullptr && system_to != nullptr && is_builtin(function, builtins().replace)) {
        audit("os.rename", "OOii", from.text().ptr(), to.text().ptr(), -1, -1);
        if (unlocked([&] { return ::rename(system_from, system_to); }) != 0) raise_errno(from, to);
        return;
    }
#endif
    call(function, from.text(), to.text());
}

bool remove(const RuntimePath& path) {
    const py::object function = os_function(names().remove);
#ifndef _WIN32
    const char* system_path = path.system_form();
    if (system_path != nullptr && is_builtin(function, builtins().remove)) {
        audit("os.remove", "Oi", path.text().ptr(), -1);
        if (unlocked([&] { return ::unlink(system_path); }) == 0) return true;
        if (errno == ENOENT) return false;  // the runtime's FileNotFoundError
        raise_errno(path);
    }
#endif
    try {
        call(function, path.text());
        return true;
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_FileNotFoundError)) return false;
        throw;
    }
}

std::optional<bool> opens_for_reading(const RuntimePath& path) {
#ifndef _WIN32
    const char* system_path = path.system_form();
    if (system_path == nullptr) return std::nullopt;
    int flags = O_RDONLY;
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    audit("open", "Osi", path.text().ptr(), "r", flags);
    const int fd = retried([&] { return ::open(system_path, flags, 0666); });
    if (fd < 0) return false;
    // io.open refuses a folder; a failing fstat it lets pass.
    struct stat status;
    const bool folder = unlocked([&] { return ::fstat(fd, &status); }) == 0 && S_ISDIR(status.st_mode);
    if (unlocked([&] { return ::close(fd); }) < 0) {
        // Its failing close raises, or a signal handler's own exception on EINTR.
        if (errno == EINTR && PyErr_CheckSignals() != 0) throw py::error_already_set();
        return false;
    }
    return !folder;
#else
    (void)path;
    return std::nullopt;
#endif
}

}  // namespace system_calls
}  // namespace velmora

// The runtime's os calls that saving files makes, each looked up on `os` at
// every call. Where the function found there is the runtime's own built-in, the
// system call is made here directly and behaves as that function does: the
// interpreter's lock released around it, EINTR retried unless a signal handler
// raises, and every failure the same OSError (subclass, errno, strerror, file
// names). Anything else found on `os` (a wrapper, an injected fault) is called
// as it stands, with the runtime's int descriptors and bytes objects. Windows
// takes the runtime's functions always.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

namespace velmora {
namespace py = pybind11;

class FixedText;
class RuntimePath;
struct FileStamp;

namespace system_calls {

// os.<name> as the runtime finds it at this moment (anything put on os included).
py::object os_function(const FixedText& name);

// os.open(path, flags[, mode]): a descriptor the runtime would also make
// non-inheritable. Without a mode, the runtime's default (0o777).
int open(const RuntimePath& path, int flags, std::optional<int> mode = std::nullopt);

// os.write(fd, bytes): how many bytes the file took.
std::size_t write(int fd, const char* data, std::size_t size);

void close(int fd);
void fsync(int fd);

// os.lstat(path), or nothing where nothing stands at the path (FileNotFoundError).
std::optional<FileStamp> lstat(const RuntimePath& path);

// os.fstat(fd).
FileStamp fstat(int fd);

// os.replace(from, to).
void replace(const RuntimePath& from, const RuntimePath& to);

// os.remove(path); false where nothing stood there (FileNotFoundError).
bool remove(const RuntimePath& path);

// Whether the runtime's own io.open(path, "r") would open the file, asked with
// the descriptor calls it makes (open read-only, refuse a folder, close) and
// without the buffer and text layers it puts on top. Nothing where only io.open
// itself can say: Windows, a path without system bytes.
std::optional<bool> opens_for_reading(const RuntimePath& path);

}  // namespace system_calls
}  // namespace velmora

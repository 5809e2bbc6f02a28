#include "common/files.hpp"

#include <clocale>

#include "common/fixed_text.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "common/system_calls.hpp"

namespace velmora {
namespace {

py::handle io_open() {
    static const py::handle open = runtime_attr("io", "open");
    return open;
}

// Names of the runtime's os calls made here rather than through system_calls,
// made once; the functions themselves are looked up on every call.
struct OsNames {
    FixedText fchmod{"fchmod"};
    FixedText listdir{"listdir"};
    FixedText linesep{"linesep"};
};

const OsNames& names() { return made_once<OsNames>(); }

// os.name(args...), called without pybind11's argument packing.
template <typename... Args>
py::object os_call(const FixedText& name, const Args&... args) {
    return call(system_calls::os_function(name), args...);
}

// Exclusive creation for writing, in binary mode where the platform has a text
// mode, and never through a link where the platform can tell.
int new_file_flags() {
    static const int flags = os_flag("O_CREAT") | os_flag("O_EXCL") | os_flag("O_WRONLY") | os_flag("O_BINARY") |
                             os_flag("O_NOFOLLOW");
    return flags;
}

// The runtime's `with open(...) as f:` in C++: the file is closed on every path.
template <typename Body>
void with_open(const std::string& path, const char* mode, Body body) {
    py::object file = io_open()(path, mode);
    try {
        body(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
}

// Cleanup on a path that already failed: its own failure must not hide the first.
template <typename Action>
void quietly(Action action) {
    try {
        action();
    } catch (py::error_already_set&) {
    }
}

[[noreturn]] void raise_os_error(int number, const char* reason, const std::string& path) {
    static const py::handle os_error = runtime_attr("builtins", "OSError");
    PyErr_SetObject(os_error.ptr(), py::handle(os_error)(number, reason, path).ptr());
    throw py::error_already_set();
}

// The codec's own name for an encoding ("utf-8" for "UTF-8", "gbk" for "cp936"),
// asked of the runtime only when the encoding's name changes.
std::string codec_name(const py::object& encoding) {
    static std::string* last_name = new std::string();
    static std::string* last_codec = new std::string();
    const std::string name = py::str(encoding).cast<std::string>();
    if (name != *last_name) {
        static const py::handle lookup = runtime_attr("codecs", "lookup");
        *last_codec = py::str(py::handle(lookup)(name).attr("name")).cast<std::string>();
        *last_name = name;
    }
    return *last_codec;
}

void replace_line_ends(std::string& text, const std::string& line_end) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            out += line_end;
        } else {
            out += c;
        }
    }
    text.swap(out);
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t written = system_calls::write(fd, bytes.data() + done, bytes.size() - done);
        if (written == 0) raise_os_error(5, "the file system took no bytes", path);  // EIO
        done += written;
    }
}

// Gives the open file these permission bits where the platform can (POSIX);
// the runtime's umask would otherwise take bits away.
void set_mode(int fd, int mode, const FileStamp& written) {
    if (written.mode == mode) return;
    const py::handle os = os_module();
    if (py::hasattr(os, "fchmod")) os_call(names().fchmod, py::int_(fd), py::int_(mode));
}

void flush_folder(const RuntimePath& folder) {
    static const int flags = os_flag("O_RDONLY") | os_flag("O_DIRECTORY");
    const int fd = system_calls::open(folder, flags);
    try {
        system_calls::fsync(fd);
    } catch (py::error_already_set&) {
        quietly([&] { system_calls::close(fd); });
        throw;
    }
    system_calls::close(fd);
}

// Windows has no folder to flush: the move itself is written through to the disk.
void write_through_move(const RuntimePath& from, const RuntimePath& to) {
    static const py::handle ctypes = runtime_module("ctypes");
    static const py::handle move = [] {
        py::object kernel32 = ctypes.attr("WinDLL")("kernel32", py::arg("use_last_error") = true);
        py::object function = kernel32.attr("MoveFileExW");
        function.attr("argtypes") =
            py::make_tuple(ctypes.attr("c_wchar_p"), ctypes.attr("c_wchar_p"), ctypes.attr("c_uint"));
        function.attr("restype") = ctypes.attr("c_int");
        return function.release();
    }();
    const unsigned replace_existing = 0x1, write_through = 0x8;
    if (truthy(py::handle(move)(from.text(), to.text(), replace_existing | write_through))) return;
    const py::object code = ctypes.attr("get_last_error")();
    // OSError(errno, text, name, winerror, name2): the runtime derives errno from winerror.
    static const py::handle os_error = runtime_attr("builtins", "OSError");
    const py::object error =
        py::handle(os_error)(0, ctypes.attr("FormatError")(code), from.text(), code, to.text());
    PyErr_SetObject(os_error.ptr(), error.ptr());
    throw py::error_already_set();
}

// Appending as io.open(path, "a") does: created when missing, 0666 less the
// umask, every write at the end, binary where the platform has a text mode.
int append_flags() {
    static const int flags = os_flag("O_WRONLY") | os_flag("O_APPEND") | os_flag("O_CREAT") | os_flag("O_BINARY");
    return flags;
}

// Codecs whose bytes for a text are the same wherever in a file it lands: no
// byte-order mark at the start, no shift state carried from earlier text.
bool appends_as_encoded(const std::string& codec) {
    static const char* const stateless[] = {"utf-8",  "ascii",  "iso8859-1", "cp1252",
                                            "gbk",    "gb2312", "gb18030",   "big5"};
    for (const char* name : stateless) {
        if (codec == name) return true;
    }
    return false;
}

// The bytes io.open(path, "a") would add to the file for this text, or nothing
// where only io.open itself can say (another codec, a text it cannot encode,
// not a text at all): it then writes, or raises, as it does.
std::optional<std::string> appended_bytes(const py::handle& text, const TextFileForm& form) {
    if (!PyUnicode_Check(text.ptr()) || !appends_as_encoded(form.codec)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();  // a lone surrogate: io.open's own encoder raises for it
        return std::nullopt;
    }
    try {
        return file_bytes(std::string(utf8, static_cast<std::size_t>(size)), form);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeError)) throw;
        return std::nullopt;
    }
}

// Whether this is the locale module's own getpreferredencoding, which answers
// from start-up flags and the C library's LC_CTYPE setting alone (where the
// platform has a CODESET to ask; elsewhere it reads the environment), and is
// not asked to warn on every use.
bool answers_from_the_ctype_setting(const py::object& function) {
    static const bool ctype_alone = [] {
        const py::handle flags = runtime_attr("sys", "flags");
        const bool warns = py::hasattr(flags, "warn_default_encoding") && truthy(flags.attr("warn_default_encoding"));
        return !warns && py::hasattr(runtime_module("locale"), "CODESET");
    }();
    if (!ctype_alone || !PyFunction_Check(function.ptr())) return false;
    const py::object module = py::getattr(function, "__module__", py::none());
    return PyUnicode_Check(module.ptr()) && module.cast<std::string>() == "locale";
}

// io.open's choice of encoding when none is named: locale.getpreferredencoding(False),
// looked up at every call. The locale module's own function is asked again only
// when the C library's LC_CTYPE setting has changed since; anything else put
// there is asked every time. Windows asks every time.
py::object default_encoding() {
    static const py::handle locale = runtime_module("locale");
    static const FixedText getpreferredencoding("getpreferredencoding");
    const py::object function = py::reinterpret_steal<py::object>(
        PyObject_GetAttr(locale.ptr(), getpreferredencoding.ptr()));
    if (!function) throw py::error_already_set();
#ifndef _WIN32
    struct Known {
        py::object function;
        std::string ctype;
        py::object encoding;
    };
    static Known* known = new Known();  // with the runtime's lock held
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    if (ctype != nullptr && known->function.is(function) && known->ctype == ctype) return known->encoding;
#endif
    py::object encoding = call(function, py::handle(Py_False));
#ifndef _WIN32
    if (ctype != nullptr && answers_from_the_ctype_setting(function)) {
        *known = Known{function, ctype, encoding};
    } else {
        known->function = py::object();
    }
#endif
    return encoding;
}

}  // namespace

py::object read_text(const std::string& path) {
    py::object text;
    with_open(path, "r", [&](py::object& file) { text = file.attr("read")(); });
    return text;
}

void append_text(const std::string& path, const py::handle& text) {
    const std::optional<std::string> bytes = appended_bytes(text, text_file_form());
    if (!bytes) return with_open(path, "a", [&](py::object& file) { file.attr("write")(text); });
    const RuntimePath target(path);
    const int fd = system_calls::open(target, append_flags(), 0666);
    try {
        write_all(fd, *bytes, path);
    } catch (py::error_already_set&) {
        quietly([&] { system_calls::close(fd); });
        throw;
    }
    system_calls::close(fd);
}

RuntimePath::RuntimePath(std::string utf8) : utf8_(std::move(utf8)), text_(py::str(utf8_)) {}

namespace {

// Whether the runtime hands paths to the system as UTF-8: then a path's bytes
// are its own UTF-8 text (valid, as its text object was made from it). The
// file system encoding is fixed when the runtime starts.
bool system_paths_are_utf8() {
    static const bool utf8 = [] {
        static const py::handle encoding_of = runtime_attr("sys", "getfilesystemencoding");
        static const py::handle lookup = runtime_attr("codecs", "lookup");
        const py::object encoding = py::handle(encoding_of)();
        return py::str(py::handle(lookup)(encoding).attr("name")).cast<std::string>() == "utf-8";
    }();
    return utf8;
}

}  // namespace

const char* RuntimePath::system_form() const {
    if (system_paths_are_utf8()) return utf8_.find('\0') == std::string::npos ? utf8_.c_str() : nullptr;
    if (!system_form_made_) {
        system_form_made_ = true;
        PyObject* encoded = PyUnicode_EncodeFSDefault(text_.ptr());
        if (encoded == nullptr) {
            PyErr_Clear();  // the runtime's own call raises what it raises
        } else {
            std::string bytes(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
            Py_DECREF(encoded);
            if (bytes.find('\0') == std::string::npos) system_form_ = std::move(bytes);
        }
    }
    return system_form_ ? system_form_->c_str() : nullptr;
}

TextFileForm text_file_form() {
    TextFileForm form;
    form.line_end = py::str(os_module().attr(names().linesep)).cast<std::string>();
    form.encoding = default_encoding();
    form.codec = codec_name(form.encoding);
    form.utf8 = form.codec == "utf-8";
    return form;
}

std::string file_bytes(std::string utf8_text, const TextFileForm& form) {
    if (form.line_end != "\n") replace_line_ends(utf8_text, form.line_end);
    if (form.utf8) return utf8_text;
    const py::object encoded = py::str(utf8_text).attr("encode")(form.encoding);
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

std::optional<FileStamp> stamp_of(const RuntimePath& path) { return system_calls::lstat(path); }

FileStamp stamp_of_open_file(int fd) { return system_calls::fstat(fd); }

FileStamp write_new_file(const RuntimePath& path, const std::string& bytes, std::optional<int> mode,
                         bool durable) {
    const int fd = system_calls::open(path, new_file_flags(), mode.value_or(0666));
    bool open = true;
    try {
        write_all(fd, bytes, path.utf8());
        FileStamp written = stamp_of_open_file(fd);
        if (mode) set_mode(fd, *mode, written);
        if (durable) system_calls::fsync(fd);
        open = false;
        system_calls::close(fd);
        return written;
    } catch (py::error_already_set&) {
        if (open) quietly([&] { system_calls::close(fd); });
        quietly([&] { system_calls::remove(path); });
        throw;
    }
}

void move_file(const RuntimePath& from, const RuntimePath& to, bool durable) {
    if (durable && on_windows()) return write_through_move(from, to);
    system_calls::replace(from, to);
    if (durable) flush_folder(folder_of(to.utf8()));
}

void flush_folder_of(const std::string& path) {
    if (!on_windows()) flush_folder(folder_of(path));
}

void remove_if_present(const RuntimePath& path) { system_calls::remove(path); }

std::vector<std::string> folder_names(const std::string& path) {
    std::vector<std::string> found;
    const py::object listed = os_call(names().listdir, py::str(folder_of(path)));
    for (const py::handle name : listed) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();  // a name without a UTF-8 form is none of ours
            continue;
        }
        found.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return found;
}

int os_flag(const char* name) {
    const py::handle os = os_module();
    return py::hasattr(os, name) ? os.attr(name).cast<int>() : 0;
}

bool on_windows() {
    static const bool windows = py::str(os_module().attr("name")).cast<std::string>() == "nt";
    return windows;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace velmora

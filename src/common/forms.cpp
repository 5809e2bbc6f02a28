#include "common/forms.hpp"

#include "common/bits_cache.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace velmora {
namespace {

// Deeper nesting is left to the runtime's own repr, which also guards cycles.
constexpr int kMaxNativeDepth = 64;

std::string repr_at(py::handle value, int depth);

std::string str_of(py::handle value) {
    return utf8_text(py::str(value));
}

// A repr without a UTF-8 form (a lone surrogate) raises UnicodeEncodeError,
// as printing it would.
std::string runtime_repr(py::handle value) {
    return utf8_text(py::repr(value));
}

std::string int_text(py::handle value) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return str_of(value);
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    return std::to_string(small);
}

// Whether the runtime's Unicode tables call a non-ASCII code point printable;
// asking the runtime keeps repr identical across its Unicode versions.
bool printable(std::uint32_t code_point) {
    static std::unordered_map<std::uint32_t, bool> known;
    const auto found = known.find(code_point);
    if (found != known.end()) return found->second;
    const py::object ch = py::reinterpret_steal<py::object>(
        PyUnicode_FromOrdinal(static_cast<int>(code_point)));
    if (!ch) throw py::error_already_set();
    const bool result = ch.attr("isprintable")().cast<bool>();
    known.emplace(code_point, result);
    return result;
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, static_cast<unsigned>(value));
    out += buf;
}

// Decodes one UTF-8 sequence (the runtime produced it, so it is well formed).
std::uint32_t next_code_point(const unsigned char*& p) {
    const unsigned char lead = *p++;
    if (lead < 0x80) return lead;
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    std::uint32_t cp = lead & (0x3F >> extra);
    while (extra-- > 0) cp = (cp << 6) | (*p++ & 0x3F);
    return cp;
}

std::string text_repr(py::handle value) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8 == nullptr) {  // lone surrogates: only the runtime can show them
        PyErr_Clear();
        return runtime_repr(value);
    }
    const std::string text(utf8, static_cast<std::size_t>(size));
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char* start = p;
        const std::uint32_t cp = next_code_point(p);
        if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex(out, "\\x", cp, 2);
        } else if (cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (printable(cp)) {
            out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        } else if (cp <= 0xFF) {
            append_hex(out, "\\x", cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex(out, "\\u", cp, 4);
        } else {
            append_hex(out, "\\U", cp, 8);
        }
    }
    out += quote;
    return out;
}

// The repr of an item may run code of the host's that changes the container
// being walked: every item is held by a strong reference while it is shown,
// and the walk rereads the container's size and position at each step, as the
// runtime's own repr does, so the output equals the runtime's even then.

// Marks a container as being shown, so one that holds itself shows "[...]" or
// "{...}" where it comes again, as the runtime shows it.
class ReprGuard {
public:
    explicit ReprGuard(PyObject* container) : container_(container) {
        const int status = Py_ReprEnter(container);
        if (status < 0) throw py::error_already_set();
        again_ = status > 0;
    }
    ~ReprGuard() {
        if (!again_) Py_ReprLeave(container_);
    }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    bool again() const { return again_; }

private:
    PyObject* container_;
    bool again_ = false;
};

std::string list_repr(py::handle value, int depth) {
    PyObject* list = value.ptr();
    if (PyList_GET_SIZE(list) == 0) return "[]";
    const ReprGuard guard(list);
    if (guard.again()) return "[...]";
    std::string out = "[";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (i > 0) out += ", ";
        const auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
        out += repr_at(item, depth);
    }
    return out + "]";
}

std::string dict_repr(py::handle value, int depth) {
    PyObject* dict = value.ptr();
    if (PyDict_Size(dict) == 0) return "{}";
    const ReprGuard guard(dict);
    if (guard.again()) return "{...}";
    std::string out = "{";
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    bool first = true;
    while (PyDict_Next(dict, &position, &key, &item)) {
        const auto held_key = py::reinterpret_borrow<py::object>(key);
        const auto held_item = py::reinterpret_borrow<py::object>(item);
        if (!first) out += ", ";
        first = false;
        out += repr_at(held_key, depth);
        out += ": ";
        out += repr_at(held_item, depth);
    }
    return out + "}";
}

// A tuple cannot change, and the caller's reference keeps it and its items alive.
std::string tuple_repr(py::handle value, int depth) {
    PyObject* tuple = value.ptr();
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    std::string out = "(";
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (i > 0) out += ", ";
        out += repr_at(PyTuple_GET_ITEM(tuple, i), depth);
    }
    if (size == 1) out += ",";
    return out + ")";
}

std::string repr_at(py::handle value, int depth) {
    PyObject* obj = value.ptr();
    if (obj == Py_None) return "None";
    if (obj == Py_True) return "True";
    if (obj == Py_False) return "False";
    if (PyUnicode_CheckExact(obj)) return text_repr(value);
    if (PyLong_CheckExact(obj)) return int_text(value);
    if (PyFloat_CheckExact(obj)) return float_text(PyFloat_AS_DOUBLE(obj));
    if (depth < kMaxNativeDepth) {
        if (PyDict_CheckExact(obj)) return dict_repr(value, depth + 1);
        if (PyList_CheckExact(obj)) return list_repr(value, depth + 1);
        if (PyTuple_CheckExact(obj)) return tuple_repr(value, depth + 1);
    }
    return runtime_repr(value);
}

}  // namespace

namespace {

// The shortest round-trip text of a finite or infinite double, laid out as the
// runtime's float repr; returns its length. At most 24 characters.
std::size_t write_float_text(double value, char* out) {
    if (std::isnan(value)) return std::strlen(std::strcpy(out, "nan"));
    if (std::isinf(value)) return std::strlen(std::strcpy(out, value > 0 ? "inf" : "-inf"));

    // Shortest digits and exponent: [-]d[.ddd]e[+-]xx.
    char sci[64];
    const char* const sci_end =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const bool negative = sci[0] == '-';
    char digits[32];
    int count = 0;
    const char* p = sci + (negative ? 1 : 0);
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exponent);
    const int point = exponent + 1;  // digits before the decimal point

    char* o = out;
    if (negative) *o++ = '-';
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -point; ++i) *o++ = '0';
            for (int i = 0; i < count; ++i) *o++ = digits[i];
        } else if (point >= count) {
            for (int i = 0; i < count; ++i) *o++ = digits[i];
            for (int i = count; i < point; ++i) *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        } else {
            for (int i = 0; i < count; ++i) {
                if (i == point) *o++ = '.';
                *o++ = digits[i];
            }
        }
        return static_cast<std::size_t>(o - out);
    }
    *o++ = digits[0];
    if (count > 1) {
        *o++ = '.';
        for (int i = 1; i < count; ++i) *o++ = digits[i];
    }
    const int magnitude = std::abs(exponent);
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    if (magnitude < 10) *o++ = '0';
    o = std::to_chars(o, o + 8, magnitude).ptr;
    return static_cast<std::size_t>(o - out);
}

struct FloatText {
    char text[32];
    std::size_t size;
};

// Prices and thresholds are shown and saved many times per bar, mostly the same
// few values: their texts are kept by the values' exact bits.
const FloatText& cached_float_text(double value) {
    static BitsCache<FloatText> cache;
    return cache.get(value, 0, [](double v) {
        FloatText made;
        made.size = write_float_text(v, made.text);
        return made;
    });
}

}  // namespace

std::string float_text(double value) {
    const FloatText& made = cached_float_text(value);
    return std::string(made.text, made.size);
}

void append_float_text(std::string& out, double value) {
    const FloatText& made = cached_float_text(value);
    out.append(made.text, made.size);
}

std::string utf8_text(py::handle text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string text_form(py::handle value) {
    PyObject* obj = value.ptr();
    if (PyUnicode_CheckExact(obj)) return utf8_text(value);
    if (obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
        PyDict_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        return repr_at(value, 0);
    }
    return str_of(value);
}

std::string quoted_form(py::handle value) { return repr_at(value, 0); }

std::string paren_form(const std::vector<py::object>& values) {
    std::string out = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted_form(values[i]);
    }
    if (values.size() == 1) out += ",";
    out += ")";
    return out;
}

}  // namespace velmora

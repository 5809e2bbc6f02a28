#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/fixed_text.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "config/config.hpp"
#include "config/param_pair.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

// Appends a text between double quotes. Ordinary texts go out exactly as stored;
// a double quote, a backslash or a control character is JSON-escaped so the file
// still parses, and the four characters the reader normalises (“ ” ， ：) are
// escaped so they come back as themselves instead of as their ASCII forms.
// The escape of one of the four characters the reader normalises (“ ” ， ：),
// given its three UTF-8 bytes, or nothing for any other character.
const char* normalised_escape(const char* bytes) {
    static const struct {
        const char* utf8;
        const char* escape;
    } escapes[] = {{"\xe2\x80\x9c", "\\u201c"}, {"\xe2\x80\x9d", "\\u201d"},
                   {"\xef\xbc\x8c", "\\uff0c"}, {"\xef\xbc\x9a", "\\uff1a"}};
    for (const auto& each : escapes) {
        if (std::memcmp(bytes, each.utf8, 3) == 0) return each.escape;
    }
    return nullptr;
}

void append_quoted(std::string& out, const char* const data, const std::size_t size) {
    static const char* const hex = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if ((c == 0xe2 || c == 0xef) && i + 2 < size) {
            const char* const escape = normalised_escape(data + i);
            if (escape != nullptr) {
                out += escape;
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void append_quoted(std::string& out, const std::string& text) { append_quoted(out, text.data(), text.size()); }

// A runtime text's UTF-8 bytes between double quotes, without a copy on the way;
// a text without a UTF-8 form (a lone surrogate) raises UnicodeEncodeError.
void append_quoted_text(std::string& out, const py::handle& text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    append_quoted(out, utf8, static_cast<std::size_t>(size));
}

// inf and nan have no plain JSON form; the runtime's json reads these words back.
void append_float_member(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
    } else {
        append_float_text(out, value);
    }
}

// An integer's decimal digits; one beyond 64 bits through the runtime's own text.
void append_integer(std::string& out, const py::handle& value) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) {
        out += text_form(value);
        return;
    }
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    char digits[24];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, small).ptr - digits));
}

// A value in the form its kind has: texts quoted, integers in digits, floats by
// the number-to-text rule, truth values and the empty value as JSON words, so
// every written value reads back with its kind.
void append_value(std::string& out, const py::handle& value) {
    PyObject* obj = value.ptr();
    if (PyUnicode_Check(obj)) return append_quoted_text(out, value);
    if (obj == Py_None) {
        out += "null";
    } else if (PyBool_Check(obj)) {
        out += obj == Py_True ? "true" : "false";
    } else if (PyFloat_Check(obj)) {
        append_float_member(out, PyFloat_AsDouble(obj));
    } else if (PyLong_CheckExact(obj)) {
        append_integer(out, value);
    } else if (PyLong_Check(obj) || PyIndex_Check(obj)) {
        PyObject* digits = PyNumber_Index(obj);
        if (digits == nullptr) throw py::error_already_set();
        out += text_form(py::str(py::reinterpret_steal<py::object>(digits)));
    } else if (PyNumber_Check(obj)) {
        append_float_member(out, to_double(value));
    } else {
        append_quoted(out, text_form(py::str(value)));
    }
}

// The sign of the downward step is ignored by every user of it; its magnitude is saved.
py::object without_sign(const py::object& value) {
    PyObject* obj = value.ptr();
    const bool is_number = (PyLong_Check(obj) && !PyBool_Check(obj)) || PyFloat_Check(obj);
    return is_number ? magnitude(value) : value;
}

// A written member: its key in the record, read with a text made once, and the
// '"field":' that starts it in the file.
struct Member {
    FixedText key;
    std::string opening;
    bool magnitude;

    explicit Member(const char* field, bool magnitude_only = false)
        : key(field), opening(quoted_opening(field)), magnitude(magnitude_only) {}

    static std::string quoted_opening(const char* field) {
        std::string out;
        append_quoted(out, field);
        return out + ':';
    }
};

using Members = std::vector<Member>;

// Made when the first save runs, with the runtime up; kept for its whole life.
const Members& plan_members() {
    static const Members* members = new Members{
        Member("name"),          Member("basePrice"),    Member("upPrice"),
        Member("downPrice"),     Member("upGridRate"),   Member("downGridRate", true),
        Member("oneGridAmount"), Member("firstBuyFlag"), Member("firstBuyGrids"),
        Member("planPositionAmount")};
    return *members;
}

const Members& state_members() {
    static const Members* members = new Members{
        Member("code"),          Member("fallbackRate"),        Member("reboundRate"),
        Member("max_price"),     Member("min_price"),           Member("lastTradeType"),
        Member("inflectPointRestart"), Member("lastCloseDate"), Member("lastClosePrice")};
    return *members;
}

// What a line was built from: the code and each member's value as read. A value
// counts as the same only when its text cannot differ: the very same object of an
// immutable exact kind (a text, an integer, a truth value, the empty value; the
// memo holds a reference, so the object cannot be freed and its address reused),
// or an exact float with the same bits. Anything else is built again.
class LineMemo {
public:
    // Whether the line of this code starts as remembered, and whether its i-th
    // value is still the remembered one.
    bool same_code(const py::handle& code) const { return code_ && code.ptr() == code_.ptr(); }
    bool same_value(std::size_t i, const py::handle& value) const {
        return i < values_.size() && same(value.ptr(), values_[i].ptr());
    }

    static bool rememberable(const py::handle& code, const std::vector<py::object>& values) {
        if (!PyUnicode_CheckExact(code.ptr())) return false;
        for (const py::object& value : values) {
            if (!immutable(value.ptr())) return false;
        }
        return true;
    }

    // Copies into the memo's own storage, which is reused from save to save.
    void remember(const py::handle& code, const std::vector<py::object>& values, const std::string& line) {
        code_ = py::reinterpret_borrow<py::object>(code);
        values_.assign(values.begin(), values.end());
        line_.assign(line);
    }

    const std::string& line() const { return line_; }

    // The first count remembered values, for a line that matched them so far.
    void copy_values(std::size_t count, std::vector<py::object>& out) const {
        out.assign(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(count));
    }

private:
    static bool immutable(PyObject* obj) {
        return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
               PyBool_Check(obj) || obj == Py_None;
    }

    static bool same(PyObject* now, PyObject* then) {
        if (now == then) return true;
        if (!PyFloat_CheckExact(now) || !PyFloat_CheckExact(then)) return false;
        const double a = PyFloat_AS_DOUBLE(now), b = PyFloat_AS_DOUBLE(then);
        return std::memcmp(&a, &b, sizeof a) == 0;
    }

    py::object code_;
    std::vector<py::object> values_;
    std::string line_;
};

// The memos of one file kind, by the code's position in the managed list.
using LineMemos = std::vector<LineMemo>;

// Reads a record's members in the order they are written. Records read from the
// files (and the defaults) hold their entries in that order under the very key
// texts the members use, so the next entry is the member's own and no lookup is
// needed; any other entry, and any other mapping, is looked up. An entry found
// so is the record's entry for that key: keys are unique and compared by identity.
class MemberReader {
public:
    explicit MemberReader(const py::object& record)
        : record_(record), walkable_(PyDict_CheckExact(record.ptr())) {}

    py::object value(const FixedText& key) {
        if (walkable_) {
            Py_ssize_t next = position_;
            PyObject* entry_key = nullptr;
            PyObject* entry_value = nullptr;
            if (PyDict_Next(record_.ptr(), &next, &entry_key, &entry_value) && entry_key == key.ptr()) {
                position_ = next;
                return py::reinterpret_borrow<py::object>(entry_value);
            }
        }
        return item(record_, key);
    }

private:
    const py::object& record_;
    bool walkable_;
    Py_ssize_t position_ = 0;
};

void append_member(std::string& line, const Member& member, const py::object& value, bool first) {
    if (!first) line += ',';
    line += member.opening;
    append_value(line, member.magnitude ? without_sign(value) : value);
}

// One line per code of the managed list: "code":{"field":value,...},
// Every member is read on every save, in the same order as the line is built,
// so a missing member or a value without a text fails exactly where it did.
// While the code and the values read so far are those of the memo of this
// position, the line is not built; at the first difference it is built from the
// start (the values before it are of immutable kinds: appending them runs no
// code of the host's). A line whose values all match is the remembered one.
std::string file_text(const py::object& codes, const py::object& records, const Members& members,
                      LineMemos& memos) {
    std::string text;
    const Py_ssize_t count = PyList_Check(codes.ptr()) ? PyList_GET_SIZE(codes.ptr()) : 1;
    text.reserve(256 * static_cast<std::size_t>(std::max<Py_ssize_t>(count, 1)));
    std::size_t position = 0;
    std::vector<py::object> values;  // of the current line; kept for the next one's use
    values.reserve(members.size());
    std::string line;
    for (py::handle code : codes) {
        const py::object record = item(records, code);
        MemberReader reader(record);
        if (memos.size() <= position) memos.resize(position + 1);
        LineMemo& memo = memos[position++];
        values.clear();
        line.clear();
        bool building = !memo.same_code(code);
        if (building) {
            append_value(line, code);
            line += ":{";
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            py::object value = reader.value(members[i].key);
            if (!building) {
                if (memo.same_value(i, value)) continue;
                // The values before this one are the memo's (or floats of the same
                // bits): their texts, and what the memo keeps of them, are alike.
                building = true;
                memo.copy_values(i, values);
                append_value(line, code);
                line += ":{";
                for (std::size_t j = 0; j < i; ++j) append_member(line, members[j], values[j], j == 0);
            }
            append_member(line, members[i], value, i == 0);
            values.push_back(std::move(value));
        }
        if (!building) {
            text += memo.line();
            continue;
        }
        line += "},\n";
        text += line;
        if (LineMemo::rememberable(code, values)) {
            memo.remember(code, values, line);
        } else {
            memo = LineMemo();
        }
    }
    return text;
}

LineMemos& plan_memos() {
    static LineMemos* memos = new LineMemos();
    return *memos;
}

LineMemos& state_memos() {
    static LineMemos* memos = new LineMemos();
    return *memos;
}

}  // namespace

void write_param_file(py::object context) {
    refuse_unless_owner(context);  // before anything is shown or written
    const py::object g = shared();
    const py::object codes = g["security"];
    // The plan text is shown as soon as it is built; both texts are complete
    // before either file is touched.
    std::string plan_text = file_text(codes, g["paramObj"], plan_members(), plan_memos());
    print_line(plan_text);
    std::string state_text = file_text(codes, g["otherParamObj"], state_members(), state_memos());

    save_param_files(context, std::move(plan_text), std::move(state_text));
    print_line("参数保存成功");
}

}  // namespace velmora

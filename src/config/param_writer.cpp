#include <cmath>
#include <string>

#include "common/console.hpp"
#include "common/files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "config/config.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

// Appends a text between double quotes. Ordinary texts go out exactly as stored;
// a double quote, a backslash or a control character is JSON-escaped so the file
// still parses, and the four characters the reader normalises (“ ” ， ：) are
// escaped so they come back as themselves instead of as their ASCII forms.
void append_quoted(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::string rest = text.substr(i, 3);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (rest == "\xe2\x80\x9c" || rest == "\xe2\x80\x9d") {
            out += rest == "\xe2\x80\x9c" ? "\\u201c" : "\\u201d";
            i += 2;
        } else if (rest == "\xef\xbc\x8c" || rest == "\xef\xbc\x9a") {
            out += rest == "\xef\xbc\x8c" ? "\\uff0c" : "\\uff1a";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// inf and nan have no plain JSON form; the runtime's json reads these words back.
std::string float_member(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return float_text(value);
}

// A value in the form its kind has: texts quoted, integers in digits, floats by
// the number-to-text rule, truth values and the empty value as JSON words, so
// every written value reads back with its kind.
void append_value(std::string& out, const py::handle& value) {
    PyObject* obj = value.ptr();
    if (PyUnicode_Check(obj)) return append_quoted(out, value.cast<std::string>());
    if (obj == Py_None) {
        out += "null";
    } else if (PyBool_Check(obj)) {
        out += obj == Py_True ? "true" : "false";
    } else if (PyFloat_Check(obj)) {
        out += float_member(PyFloat_AsDouble(obj));
    } else if (PyLong_Check(obj) || PyIndex_Check(obj)) {
        PyObject* digits = PyNumber_Index(obj);
        if (digits == nullptr) throw py::error_already_set();
        out += py::str(py::reinterpret_steal<py::object>(digits)).cast<std::string>();
    } else if (PyNumber_Check(obj)) {
        out += float_member(to_double(value));
    } else {
        append_quoted(out, py::str(value).cast<std::string>());
    }
}

// The sign of the downward step is ignored by every user of it; its magnitude is saved.
py::object without_sign(const py::object& value) {
    PyObject* obj = value.ptr();
    const bool is_number = (PyLong_Check(obj) && !PyBool_Check(obj)) || PyFloat_Check(obj);
    return is_number ? magnitude(value) : value;
}

struct Member {
    const char* field;
    bool magnitude;
};

const Member plan_members[] = {
    {"name", false},          {"basePrice", false},     {"upPrice", false},
    {"downPrice", false},     {"upGridRate", false},    {"downGridRate", true},
    {"oneGridAmount", false}, {"firstBuyFlag", false},  {"firstBuyGrids", false},
    {"planPositionAmount", false},
};

const Member state_members[] = {
    {"code", false},          {"fallbackRate", false},      {"reboundRate", false},
    {"max_price", false},     {"min_price", false},         {"lastTradeType", false},
    {"inflectPointRestart", false}, {"lastCloseDate", false}, {"lastClosePrice", false},
};

// One line per code of the managed list: "code":{"field":value,...},
template <std::size_t N>
std::string file_text(const py::object& codes, const py::object& records, const Member (&members)[N]) {
    std::string text;
    for (py::handle code : codes) {
        const py::object record = records[code];
        append_value(text, code);
        text += ":{";
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) text += ',';
            append_quoted(text, members[i].field);
            text += ':';
            py::object value = record[members[i].field];
            append_value(text, members[i].magnitude ? without_sign(value) : value);
        }
        text += "},\n";
    }
    return text;
}

}  // namespace

void write_param_file(py::object context) {
    const py::object g = shared();
    const py::object codes = g["security"];
    // The plan text is shown as soon as it is built; both texts are complete
    // before either file is touched.
    const py::str plan_text(file_text(codes, g["paramObj"], plan_members));
    print_value(plan_text);
    const py::str state_text(file_text(codes, g["otherParamObj"], state_members));

    // Live saves reach the disk before the move; back-tests save far too often for that.
    const bool durable = !back_testing(context);
    replace_text(data_file(context, "velmora_config.txt"), plan_text, durable);
    replace_text(data_file(context, "velmora_param.tmp"), state_text, durable);
    print_line("参数保存成功");
}

}  // namespace velmora

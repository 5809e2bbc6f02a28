#include "common/runtime.hpp"
#include "config/param_files.hpp"

namespace velmora {
namespace {

py::object normalised(py::object text) {
    const char* const replacements[][2] = {
        {"\u201c", "\""}, {"\u201d", "\""}, {"\uff0c", ","}, {"\uff1a", ":"}};
    for (const auto& pair : replacements) text = text.attr("replace")(pair[0], pair[1]);
    return text;
}

// Whatever follows the last "}" (the trailing comma, line ends) is not part of an entry.
py::object cut_after_last_brace(const py::object& text) {
    const Py_ssize_t last = text.attr("rfind")("}").cast<Py_ssize_t>();
    return text[py::slice(0, last + 1, 1)];
}

// The parser makes a new text for every key it reads, while every bar looks the
// records up with the module's interned texts: with the keys interned too, each
// of those lookups is an identity hit instead of a comparison of texts. The new
// dict takes the keys in the parsed order, each with its parsed value, and the
// records inside get the same treatment.
py::object with_interned_keys(const py::object& table) {
    if (!PyDict_CheckExact(table.ptr())) return table;
    py::dict interned;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(table.ptr(), &position, &key, &value)) {
        py::object same_key = py::reinterpret_borrow<py::object>(key);
        if (PyUnicode_CheckExact(key)) {
            PyObject* text = same_key.release().ptr();
            PyUnicode_InternInPlace(&text);
            same_key = py::reinterpret_steal<py::object>(text);
        }
        const py::object same_value = with_interned_keys(py::reinterpret_borrow<py::object>(value));
        if (PyDict_SetItem(interned.ptr(), same_key.ptr(), same_value.ptr()) != 0) throw py::error_already_set();
    }
    return std::move(interned);
}

}  // namespace

py::object parse_entries(const py::object& text) {
    static const py::handle loads = runtime_attr("json", "loads");
    const py::object body = cut_after_last_brace(normalised(text));
    return with_interned_keys(loads(py::str("{") + body + py::str("}")));
}

}  // namespace velmora

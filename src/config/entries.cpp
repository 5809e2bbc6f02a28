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

}  // namespace

py::object parse_entries(const py::object& text) {
    static const py::handle loads = runtime_attr("json", "loads");
    const py::object body = cut_after_last_brace(normalised(text));
    return loads(py::str("{") + body + py::str("}"));
}

}  // namespace velmora

#include "common/files.hpp"

#include "common/fixed_text.hpp"
#include "common/numbers.hpp"
#include "common/runtime.hpp"

namespace velmora {
namespace {

py::handle io_open() {
    static const py::handle open = runtime_attr("io", "open");
    return open;
}

py::handle os_module() {
    static const py::handle os = runtime_module("os");
    return os;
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

}  // namespace

py::object read_text(const std::string& path) {
    py::object text;
    with_open(path, "r", [&](py::object& file) { text = file.attr("read")(); });
    return text;
}

void append_text(const std::string& path, const py::handle& text) {
    with_open(path, "a", [&](py::object& file) { file.attr("write")(text); });
}

void replace_text(const std::string& path, const py::handle& text, bool durable) {
    const py::handle os = os_module();
    const std::string temporary = path + ".saving";
    try {
        with_open(temporary, "w", [&](py::object& file) {
            file.attr("write")(text);
            if (durable) {
                file.attr("flush")();
                os.attr("fsync")(file.attr("fileno")());
            }
        });
        os.attr("replace")(temporary, path);
    } catch (py::error_already_set&) {
        try {
            os.attr("remove")(temporary);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

}  // namespace velmora

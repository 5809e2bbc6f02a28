#include "common/console.hpp"

#include "common/forms.hpp"
#include "common/runtime.hpp"

namespace velmora {
namespace {

py::handle runtime_print() {
    // Looked up once; the builtins module lives as long as the runtime.
    static const py::handle print = runtime_attr("builtins", "print");
    return print;
}

}  // namespace

void print_line(const std::string& text) { runtime_print()(py::str(text)); }

void print_text(py::handle text) { runtime_print()(text); }

void print_value(py::handle value) { print_line(text_form(value)); }

void print_values(const std::vector<py::object>& values) { print_line(paren_form(values)); }

}  // namespace velmora

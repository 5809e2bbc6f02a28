#include "common/console.hpp"

#include "common/forms.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"

namespace velmora {
namespace {

py::handle runtime_print() {
    // Looked up once; the builtins module lives as long as the runtime.
    static const py::handle print = runtime_attr("builtins", "print");
    return print;
}

}  // namespace

// One print call per line, the terminal may show each as a record of its own.
void print_line(const std::string& text) {
    const py::str line(text);
    call(runtime_print(), line);
}

void print_text(py::handle text) { call(runtime_print(), text); }

void print_value(py::handle value) { print_line(text_form(value)); }

void print_values(const std::vector<py::object>& values) { print_line(paren_form(values)); }

}  // namespace velmora

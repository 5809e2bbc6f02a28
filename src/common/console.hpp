// Console lines go through the runtime's print, so whatever the host does with
// sys.stdout sees them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace velmora {
namespace py = pybind11;

// Prints one line holding this text.
void print_line(const std::string& text);

// Prints one line that carries the bar's time, so it is not seen again: it
// does not take the place of a recent line that is.
void print_bar_line(const std::string& text);

// Prints one line holding this runtime text as it is (no conversion on the way).
void print_text(py::handle text);

// Prints one line holding the value's text form.
void print_value(py::handle value);

// Prints the values in the parenthesised form, as in ('当前持仓：', '512880.SH', 3000).
void print_values(const std::vector<py::object>& values);

}  // namespace velmora

// Console forms of values: how the runtime's print and repr show them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace velmora {
namespace py = pybind11;

// The UTF-8 bytes of a text; a text that has none (a lone surrogate) raises the
// runtime's UnicodeEncodeError, as printing or writing it would.
std::string utf8_text(py::handle text);

// Shortest round-trip text of a double, laid out as the runtime's float repr.
std::string float_text(double value);

// Appends float_text(value) to out.
void append_float_text(std::string& out, double value);

// Text form: a text unchanged, numbers by the number-to-text rule, containers in
// their dictionary / list form; anything else as the runtime's str() gives it.
std::string text_form(py::handle value);

// Quoted form: as the runtime's repr() gives it (texts in quotes, True, None, ...).
std::string quoted_form(py::handle value);

// "(" + the values' quoted forms joined by ", " + ")".
std::string paren_form(const std::vector<py::object>& values);

}  // namespace velmora

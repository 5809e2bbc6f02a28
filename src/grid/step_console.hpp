// Console lines of the grid engine that begin with the bar time and the code.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmora {
namespace py = pybind11;

// g["barDatetime"] + " " + code + message.
void print_step_line(py::handle code, const std::string& message);

// A divisor of the grid arithmetic that is zero cannot be worked with: prints
// the line naming it and says so, and the caller leaves the code alone this step.
bool reports_zero_divisor(py::handle code, const char* name, py::handle value);

// round(fraction * 100, 2): a fraction as the figure the lines show before "%".
py::object percent(py::handle fraction);

// The text form of that figure.
std::string percent_text(py::handle fraction);

// The text form of its magnitude, abs(round(fraction * 100, 2)).
std::string percent_magnitude_text(py::handle fraction);

// (price - reference) / reference, the move of a price from a peak or a
// trough, with the runtime's float arithmetic.
py::object move_from(py::handle price, py::handle reference);

}  // namespace velmora

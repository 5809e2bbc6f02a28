// Arithmetic on record values with the runtime's own number protocol, so a
// result has exactly the kind (integer or floating-point) and value the runtime
// would give: 1000 * 2 stays 2000, 1000 * 2.0 is 2000.0, true division is always
// floating-point and comparisons are exact across kinds.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

py::object number(double value);
py::object number(long long value);

py::object add(py::handle a, py::handle b);
py::object subtract(py::handle a, py::handle b);
py::object multiply(py::handle a, py::handle b);
py::object true_divide(py::handle a, py::handle b);
py::object negate(py::handle a);
py::object magnitude(py::handle a);  // abs()

// round(x, digits): floats by their exact binary value, halves to even, kept
// floating-point; integers unchanged; other kinds through the runtime's round.
py::object round_to(py::handle value, int digits);
double round_double(double value, int digits);

// int(x): truncation toward zero.
py::object truncate(py::handle value);

// float(x), as the runtime converts it.
double to_double(py::handle value);

bool less(py::handle a, py::handle b);
bool less_equal(py::handle a, py::handle b);
bool greater(py::handle a, py::handle b);
bool greater_equal(py::handle a, py::handle b);
bool equal(py::handle a, py::handle b);

// Truth test of a value, as `if value:` does it.
bool truthy(py::handle value);

// Whether a value is zero (0, 0.0, -0.0), by the runtime's comparison.
bool is_zero(py::handle value);

}  // namespace velmora

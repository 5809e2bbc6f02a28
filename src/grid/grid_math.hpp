// Small calculations shared by the branches and the order callback.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace velmora {
namespace py = pybind11;

// round(price * (1 - grids * |rate|), 3): a lower limit `grids` buying steps below price.
py::object limit_below(py::handle price, long grids, py::handle rate);

// 1 - |rate| * grids, the factor of a price `grids` buying steps lower.
py::object below_factor(long grids, py::handle rate);

// The code's daily closes, oldest first, front-adjusted: at most `count` of them.
std::vector<double> daily_closes(py::handle context, py::handle code, long count);

// Mean of the last `last` closes (all of them when fewer), rounded to 3 decimals.
double mean_of_last(const std::vector<double>& closes, std::size_t last);

}  // namespace velmora

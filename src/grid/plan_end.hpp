// The end of a plan whose planned position is used up by a sale.
#pragma once

#include <pybind11/pybind11.h>

#include "records/records.hpp"

namespace velmora {
namespace py = pybind11;

// When the plan (the code's user parameter record) holds nothing more: logs
// it, drops the code's records and takes the code off the managed list; after
// the last plan the bar driver rests. The caller saves, then raises any
// failure of the log lines.
void end_plan_if_used_up(DeferredLog& log, py::object code, py::object plan);

}  // namespace velmora

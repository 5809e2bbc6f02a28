// Strategy log file, trade record file and the date helper.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

void write_trade_rec(py::object code, py::object name, py::object tradeDate, py::object price,
                     py::object amount);
bool fileExist(py::object pathFile);
void write_log_file(py::object context, py::object code, py::object logText);
py::object getDays(py::object startDate, py::object endDate);

}  // namespace velmora

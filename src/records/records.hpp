// Strategy log file, trade record file and the date helper.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

void write_trade_rec(py::object code, py::object name, py::object trade_date, py::object price,
                     py::object amount);
bool file_exist(py::object path);
void write_log_file(py::object context, py::object code, py::object text);
py::object get_days(py::object start_date, py::object end_date);

}  // namespace velmora

// Order tracking: fills reported by the host, trade notices, the position query.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

py::object get_code_cur_position(py::object context, py::object code, py::object get_trade_detail_data);
void order_callback(py::object context, py::object order_info, py::object g_in);
void on_trade_response(py::object context, py::object trade_list);

}  // namespace velmora

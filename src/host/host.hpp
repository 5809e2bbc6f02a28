// Entry functions of the host binding and trading-day control.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

void handlebar(py::object context, py::object g_in, py::object timetag_to_datetime,
               py::object account, py::object passorder, py::object get_trade_detail_data);
void before_trading_start(py::object context, py::object timetag_to_datetime);
void after_trading_end(py::object context);
void my_exrights(py::object context);
void del_security(py::object code);

}  // namespace velmora

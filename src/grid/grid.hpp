// The grid step and its calculations.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

void doOne(py::object context, py::object code, py::object curParamObj, py::object curOPrmObj,
           py::object account, py::object passorder, py::object get_trade_detail_data);
void updateMaxMinPrice(py::object code, py::object curTradeType, py::object curPrice);
py::object updateFallbackRate(py::object code, py::object minPrice, py::object maxPrice);
py::object updateReboundRate(py::object code, py::object minPrice, py::object maxPrice);
void updateDownPriceForNormal(py::object context, py::object code, py::object curPrice);
void updateDownPrice(py::object context, py::object code, py::object curPrice, py::object account,
                     py::object passorder);

}  // namespace velmora

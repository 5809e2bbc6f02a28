// The grid step and its calculations.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// Declares the grid step and the threshold and price updates around it; do_one is handed the plan
// and state records, while the updates get a code but no record.
void do_one(py::object context, py::object code, py::object plan, py::object state,
            py::object account, py::object passorder, py::object get_trade_detail_data);
// Changes the shared state in place without saving it; fallback_sell calls write_param_file
// afterwards.
void update_max_min_price(py::object code, py::object trade_type, py::object price);
py::object update_fallback_rate(py::object code, py::object min_price, py::object max_price);
py::object update_rebound_rate(py::object code, py::object min_price, py::object max_price);
void update_down_price_for_normal(py::object context, py::object code, py::object price);
void update_down_price(py::object context, py::object code, py::object price, py::object account,
                       py::object passorder);

}  // namespace velmora

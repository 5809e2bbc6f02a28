// The pending-order table g["order_status"]: one open order per code.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// Whether the code has an open order; prints the pending-order message when it has.
bool reports_pending_order(py::handle code);

// Records the order just placed, so no second one goes out before its fill.
void record_pending_order(py::handle code, const char* trade_type, py::handle amount,
                          py::handle price);

// Takes the code's entry off the table once its fill has been applied.
void clear_pending_order(py::handle code);

}  // namespace velmora

// Placing the grid engine's orders through the host's passorder.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

struct OrderRequest {
    py::object context;
    py::object passorder;
    py::object code;
    long operation;          // 23 purchase, 24 sale
    long price_kind;         // 5 first purchase, 7 sale, 3 other purchases
    py::object amount;       // the quantity as the branch computed it
    py::object quantity;     // whole shares
    const char* trade_type;  // "首次买入" ...; the order label is "velmora" + trade_type
};

// Whether the cash falls short of the purchase; prints the branch's line when it does.
bool reports_short_cash(py::handle code, const char* trade_type, py::handle cash,
                        py::handle buy_cash);

// Places the order. An order of 0 shares is refused by the host and never
// fills, so its pending entry would block the code for good: that one is not
// placed, a line says why, and the result is false.
bool place_order(const OrderRequest& request);

}  // namespace velmora

/*
 * Keeps the open orders in the shared dictionary under the instrument code. An order is recorded
 * when placed, reported while it is open, and cleared by order_callback's treatments once the fill
 * is applied.
 */
#include "orders/pending_order.hpp"

#include "common/console.hpp"
#include "common/objects.hpp"
#include "host/shared.hpp"

namespace velmora {

bool reports_pending_order(py::handle code) {
    const py::object g = shared();
    const py::object table = g["order_status"];
    if (!has_entry(table, code)) return false;
    print_values({g["barDatetime"], py::reinterpret_borrow<py::object>(code),
                  py::str("有未成交的委托，一只基金同时只能有一个委托！"), table[code]});
    return true;
}

void record_pending_order(py::handle code, const char* trade_type, py::handle amount,
                          py::handle price) {
    // Key order shows in the record's dictionary form.
    py::dict record;
    record["tradeType"] = py::str(trade_type);
    record["code"] = code;
    record["amount"] = amount;
    record["price"] = price;
    // Replaces an earlier entry for the code without asking, so one order per code depends on
    // calling reports_pending_order() first.
    shared()["order_status"][code] = record;
}

void clear_pending_order(py::handle code) {
    delete_entry(shared()["order_status"], code);
}

}  // namespace velmora

/*
 * Checks a purchase against the available cash and hands orders to the host's passorder. A branch
 * calls the cash check first, then place_order, and changes or records anything only when that
 * returns true.
 */
#include "grid/order_entry.hpp"

#include <string>

#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "grid/step_console.hpp"

namespace velmora {

bool reports_short_cash(py::handle code, const char* trade_type, py::handle cash,
                        py::handle buy_cash) {
    // Cash exactly equal to the cost is enough.
    if (!less(cash, buy_cash)) return false;
    print_step_line(code, std::string(trade_type) + "失败：资金不够，可用资金" + text_form(cash) +
                              "元，需要购买资金" + text_form(buy_cash) + "元");
    return true;
}

bool place_order(const OrderRequest& request) {
    // The test uses the whole-share quantity but the line shows the computed amount: 0.6 shares
    // truncate to 0 and are printed as 0.6.
    if (is_zero(request.quantity)) {
        print_step_line(request.code, std::string(request.trade_type) +
                                          "失败：委托股数为0，不能下单，计算股数：" +
                                          text_form(request.amount));
        return false;
    }
    // The host's fixed values, made once and kept for the runtime's life.
    static const py::handle order_kind = py::int_(1101).release();
    static const py::handle price = py::int_(0).release();
    static const py::handle strategy = py::str("velmora").release();
    static const py::handle one = py::int_(1).release();
    const py::str label(std::string("velmora") + request.trade_type);
    // Arguments go by position, so their order is part of the host's interface. The true below
    // means that the call returned, not that the order was filled.
    call(request.passorder, py::int_(request.operation), order_kind, request.context.attr("accID"),
         request.code, py::int_(request.price_kind), price, request.quantity, strategy, one, label,
         request.context);
    return true;
}

}  // namespace velmora

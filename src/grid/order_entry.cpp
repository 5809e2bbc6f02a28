#include "grid/order_entry.hpp"

#include <string>

#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "grid/step_console.hpp"

namespace velmora {

bool reports_short_cash(py::handle code, const char* trade_type, py::handle cash,
                        py::handle buy_cash) {
    if (!less(cash, buy_cash)) return false;
    print_step_line(code, std::string(trade_type) + "失败：资金不够，可用资金" + text_form(cash) +
                              "元，需要购买资金" + text_form(buy_cash) + "元");
    return true;
}

bool place_order(const OrderRequest& request) {
    if (is_zero(request.quantity)) {
        print_step_line(request.code, std::string(request.trade_type) +
                                          "失败：委托股数为0，不能下单，计算股数：" +
                                          text_form(request.amount));
        return false;
    }
    const std::string label = std::string("velmora") + request.trade_type;
    request.passorder(request.operation, 1101, request.context.attr("accID"), request.code,
                      request.price_kind, 0, request.quantity, "velmora", 1, label,
                      request.context);
    return true;
}

}  // namespace velmora

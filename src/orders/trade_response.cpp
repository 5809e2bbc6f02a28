// Trade notices: printed only; fills take effect through order_callback.
#include "common/console.hpp"
#include "orders/orders.hpp"

namespace velmora {

void on_trade_response(py::object /*context*/, py::object trade_list) {
    print_line("收到交易完成信息");
    print_value(trade_list);
    print_value(trade_list.attr("order_id"));
    print_value(trade_list.attr("price"));
    print_value(trade_list.attr("amount"));
}

}  // namespace velmora

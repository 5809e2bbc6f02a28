// Shares of one code held in the account, as the host's position query reports them.
#include "common/console.hpp"
#include "common/numbers.hpp"
#include "orders/composed_code.hpp"
#include "orders/orders.hpp"

namespace velmora {

py::object get_code_cur_position(py::object context, py::object code, py::object get_trade_detail_data) {
    const py::object positions = get_trade_detail_data(context.attr("accID"), "stock", "position");
    for (py::handle position : positions) {
        const py::object held_code = composed_code(position);
        const py::object volume = position.attr("m_nVolume");
        print_values({py::str("当前持仓："), held_code, volume});
        if (equal(held_code, code)) return volume;
    }
    return number(0LL);
}

}  // namespace velmora

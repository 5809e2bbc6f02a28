// First purchase of a plan: firstBuyGrids grid steps of oneGridAmount shares.
#include "common/data_files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "config/config.hpp"
#include "grid/branches.hpp"
#include "grid/order_entry.hpp"
#include "grid/step_console.hpp"
#include "orders/pending_order.hpp"

namespace velmora {
namespace {

// Buys a plan's opening position: it sizes the order, ends the step on short cash or a pending
// order, then places it. A back test books the purchase at once, while a live run records a
// pending order instead.
constexpr const char* kTradeType = "首次买入";

void apply_first_buy(const GridStep& step, const py::object& amount) {
    step.plan["firstBuyFlag"] = py::str("手工填写");
    step.plan["basePrice"] = step.price;
    step.plan["planPositionAmount"] = amount;
    print_step_line(step.code, "首次买入股数：" + text_form(amount));
    step.state["lastTradeType"] = py::str("买入");
    // Comes last, so the file gets the new base price, position, flag and trade type together.
    write_param_file(step.context);
}

}  // namespace

Flow first_buy(const GridStep& step) {
    const py::object amount = multiply(step.plan["oneGridAmount"], step.plan["firstBuyGrids"]);
    // Set even when the step ends early below; plan_members does not list this field, so saving
    // leaves it out. 100 shares a grid and 3 grids give 300.
    step.plan["firstBuyAmount"] = amount;
    const py::object cash = step.account.attr("m_dAvailable");
    const py::object buy_cash = multiply(amount, step.price);
    if (reports_short_cash(step.code, kTradeType, cash, buy_cash)) {
        return Flow::end_step;
    }
    if (reports_pending_order(step.code)) return Flow::end_step;

    const py::object quantity = truncate(amount);
    if (!place_order({step.context, step.passorder, step.code, 23, 5, amount, quantity, kTradeType})) {
        return Flow::end_step;
    }
    if (back_testing(step.context)) {
        apply_first_buy(step, amount);
    } else {
        record_pending_order(step.code, kTradeType, quantity, step.price);
    }
    return Flow::go_on;
}

}  // namespace velmora

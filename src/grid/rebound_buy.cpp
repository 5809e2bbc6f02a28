// Purchase after a fall of more than one downward grid step and a rebound from
// the trough by the rebound threshold: one block per grid step of the fall.
#include "common/data_files.hpp"
#include "common/fixed_text.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "config/config.hpp"
#include "grid/branches.hpp"
#include "grid/grid.hpp"
#include "grid/order_entry.hpp"
#include "grid/step_console.hpp"
#include "orders/pending_order.hpp"

namespace velmora {
namespace {

constexpr const char* kTradeType = "反弹买入";

// The state fields read on every bar of a fall: made once.
const FixedText& min_price_key() {
    static const FixedText* key = new FixedText("min_price");
    return *key;
}

const FixedText& rebound_rate_key() {
    static const FixedText* key = new FixedText("reboundRate");
    return *key;
}

// (price - trough) / trough, never below 0: the integer 0 under the trough.
py::object rise_from_trough(const GridStep& step) {
    static const py::handle zero = number(0LL).release();  // kept for the runtime's life
    const py::object rise = move_from(step.price, item(step.state, min_price_key()));
    return less(rise, zero) ? py::reinterpret_borrow<py::object>(zero) : rise;
}

void apply_purchase(const GridStep& step, const py::object& amount) {
    print_step_line(step.code, "反弹买入股数：" + text_form(amount));
    step.plan["basePrice"] = step.price;
    step.state["max_price"] = step.price;
    step.state["min_price"] = step.price;
    step.plan["planPositionAmount"] = add(step.plan["planPositionAmount"], amount);
    update_max_min_price(step.code, py::str("买入"), step.price);
    write_param_file(step.context);
}

}  // namespace

void rebound_buy(const GridStep& step, const py::object& gain_rate) {
    const py::object rise = rise_from_trough(step);
    print_step_line(step.code, "累计反弹：" + percent_text(rise) + "%");
    if (less(rise, item(step.state, rebound_rate_key()))) return;

    // Whole grid steps of the fall, halves to even, kept floating-point (2.0).
    const py::object grids =
        round_to(true_divide(magnitude(gain_rate), magnitude(step.plan["downGridRate"])), 0);
    const py::object amount = multiply(step.plan["oneGridAmount"], grids);
    const py::object cash = step.account.attr("m_dAvailable");
    const py::object buy_cash = multiply(amount, step.price);
    if (reports_short_cash(step.code, kTradeType, cash, buy_cash)) {
        return;
    }
    if (reports_pending_order(step.code)) return;

    const py::object base_before = step.plan["basePrice"];
    if (!place_order({step.context, step.passorder, step.code, 23, 3, amount, truncate(amount),
                      kTradeType})) {
        return;
    }
    update_down_price_for_normal(step.context, step.code, base_before);
    if (back_testing(step.context)) {
        apply_purchase(step, amount);
    } else {
        record_pending_order(step.code, kTradeType, amount, step.price);
    }
}

}  // namespace velmora

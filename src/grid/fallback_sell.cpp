// Sale after a rise of at least one upward grid step and a fall-back from the
// peak by the fallback threshold: one block per whole grid step of the rise.
#include "common/data_files.hpp"
#include "common/fixed_text.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "grid/branches.hpp"
#include "grid/grid.hpp"
#include "grid/order_entry.hpp"
#include "grid/plan_end.hpp"
#include "grid/step_console.hpp"
#include "orders/orders.hpp"
#include "orders/pending_order.hpp"

namespace velmora {
namespace {

constexpr const char* kTradeType = "回落卖出";

// The state fields read on every bar of a rise: made once.
const FixedText& max_price_key() {
    static const FixedText* key = new FixedText("max_price");
    return *key;
}

const FixedText& fallback_rate_key() {
    static const FixedText* key = new FixedText("fallbackRate");
    return *key;
}

// (price - peak) / peak, never above 0: the integer 0 above the peak.
py::object fall_from_peak(const GridStep& step) {
    static const py::handle zero = number(0LL).release();  // kept for the runtime's life
    const py::object fall = move_from(step.price, item(step.state, max_price_key()));
    return greater(fall, zero) ? py::reinterpret_borrow<py::object>(zero) : fall;
}

// round(x): the nearest integer, halves to even; an integer stays as it is.
py::object whole_shares(const py::object& amount) {
    static const py::handle round = runtime_attr("builtins", "round");
    return round(amount);
}

// The sale's size: a block per whole upward grid step, capped by the plan and,
// live, by the shares really held (the plan then becomes the holding).
py::object sale_amount(const GridStep& step, const py::object& gain_rate) {
    const py::object grids = truncate(true_divide(gain_rate, step.plan["upGridRate"]));
    py::object amount = multiply(step.plan["oneGridAmount"], grids);
    if (greater(amount, step.plan["planPositionAmount"])) amount = step.plan["planPositionAmount"];
    if (!back_testing(step.context)) {
        const py::object held = get_code_cur_position(step.context, step.code, step.get_trade_detail_data);
        if (greater_equal(amount, held)) {
            amount = held;
            step.plan["planPositionAmount"] = held;
        }
    }
    return amount;
}

void apply_sale(const GridStep& step, const py::object& amount) {
    step.plan["basePrice"] = step.price;
    step.state["max_price"] = step.price;
    step.state["min_price"] = step.price;
    step.plan["planPositionAmount"] = subtract(step.plan["planPositionAmount"], amount);
    update_max_min_price(step.code, py::str("卖出"), step.price);
    DeferredLog log(step.context);
    end_plan_if_used_up(log, step.code, step.plan);
    write_param_file(step.context);
    log.raise_failure();
}

}  // namespace

Flow fallback_sell(const GridStep& step, const py::object& gain_rate) {
    const py::object fall = fall_from_peak(step);
    print_step_line(step.code, "累计回落：" + percent_magnitude_text(fall) + "%");
    if (greater(fall, negate(item(step.state, fallback_rate_key())))) return Flow::go_on;
    if (reports_pending_order(step.code)) return Flow::end_step;

    const py::object amount = sale_amount(step, gain_rate);
    print_step_line(step.code, "回落卖出股数：" + text_form(amount) + "/" +
                                   text_form(step.plan["planPositionAmount"]));
    const py::object quantity = whole_shares(amount);
    const bool placed =
        place_order({step.context, step.passorder, step.code, 24, 7, amount, quantity, kTradeType});
    if (back_testing(step.context)) {
        // A sale of no shares places no order but is still the sale: a plan
        // already at 0 shares ends here instead of meeting the condition again
        // on every bar.
        apply_sale(step, amount);
        return Flow::go_on;
    }
    if (!placed) return Flow::end_step;
    record_pending_order(step.code, kTradeType, amount, step.price);
    return Flow::go_on;
}

}  // namespace velmora

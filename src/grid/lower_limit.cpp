// Below the lower grid limit: a bottom purchase and a new lower limit when the
// price lies 5 % or more under the limit and the 5-day mean is above the 10-day mean.
#include "common/data_files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "config/config.hpp"
#include "grid/grid.hpp"
#include "grid/grid_math.hpp"
#include "grid/order_entry.hpp"
#include "grid/step_console.hpp"
#include "host/shared.hpp"
#include "orders/pending_order.hpp"

namespace velmora {
namespace {

constexpr const char* kTradeType = "底部横盘买入";
// Buying steps between the purchase price and the new limit: a price of 9 with a downGridRate of
// 0.03 gives 9 * (1 - 2 * 0.03) = 8.46.
constexpr long kBackTestDownGrids = 2;

// These are the three values update_down_price divides by: the limit for the depth, the price for
// the fall, upGridRate for the step count. downGridRate is only multiplied, so a zero there needs
// no check.
bool reports_unusable_divisor(const py::object& code, const py::object& plan,
                              const py::object& price) {
    return reports_zero_divisor(code, "downPrice", plan["downPrice"]) ||
           reports_zero_divisor(code, "curPrice", price) ||
           reports_zero_divisor(code, "upGridRate", plan["upGridRate"]);
}

// Both means end at the newest close. With one to five closes they cover the same values and come
// out equal, which counts as not rising, as does a difference lost in rounding to 3 decimals.
bool trend_rising(const py::object& context, const py::object& code) {
    const std::vector<double> closes = daily_closes(context, code, 10);
    return mean_of_last(closes, 5) > mean_of_last(closes, 10);
}

// Books the purchase as filled at once, for back tests only. The new limit is stored before the
// line is printed, since the text reads it back from the plan.
void apply_bottom_purchase(const py::object& context, const py::object& code,
                           const py::object& plan, const py::object& price,
                           const py::object& amount) {
    plan["basePrice"] = price;
    plan["planPositionAmount"] = add(plan["planPositionAmount"], amount);
    plan["downPrice"] = limit_below(price, kBackTestDownGrids, plan["downGridRate"]);
    print_step_line(code, "底部横盘买入股数：" + text_form(amount) + "，网格下限修改为：" +
                              text_form(plan["downPrice"]));
    update_max_min_price(code, py::str("买入"), price);
    write_param_file(context);
}

}  // namespace

void update_down_price(py::object context, py::object code, py::object price, py::object account,
                       py::object passorder) {
    const py::object plan = shared()["paramObj"][code];
    if (reports_unusable_divisor(code, plan, price)) return;

    // With a limit of 10, a price of 9.6 gives -0.04 and returns, while 9.4 gives -0.06 and goes
    // on.
    const py::object depth = true_divide(subtract(price, plan["downPrice"]), plan["downPrice"]);
    if (greater(depth, number(-0.05))) return;

    const bool rising = trend_rising(context, code);
    // Selling steps by which the price lies under the limit, measured against the price.
    const py::object fall = true_divide(subtract(plan["downPrice"], price), price);
    // Continuing with 9.4 under 10: the fall is 0.6 / 9.4 = 0.0638, and an upGridRate of 0.03
    // makes that 2.13, cut to 2 steps. A fall smaller than one step gives 0 shares, which
    // place_order refuses.
    const py::object grids = truncate(true_divide(fall, plan["upGridRate"]));
    const py::object amount = multiply(plan["oneGridAmount"], grids);
    if (!rising) return;

    const py::object cash = account.attr("m_dAvailable");
    const py::object buy_cash = multiply(amount, price);
    if (reports_short_cash(code, kTradeType, cash, buy_cash)) return;
    if (reports_pending_order(code)) return;
    if (!place_order({context, passorder, code, 23, 3, amount, truncate(amount), kTradeType})) {
        return;
    }
    // Live, the plan stays unchanged here and the order is only recorded as pending.
    if (back_testing(context)) {
        apply_bottom_purchase(context, code, plan, price, amount);
    } else {
        record_pending_order(code, kTradeType, amount, price);
    }
}

}  // namespace velmora

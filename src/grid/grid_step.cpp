// The grid step of one code on one bar: price it, keep the limits, follow the
// peak and trough with their thresholds, and test the three order branches.
#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/fixed_text.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "grid/branches.hpp"
#include "grid/grid.hpp"
#include "grid/step_console.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

// Record fields, host names and texts the step uses for every code on every bar.
struct Keys {
    FixedText base_price{"basePrice"};
    FixedText up_price{"upPrice"};
    FixedText down_price{"downPrice"};
    FixedText up_grid_rate{"upGridRate"};
    FixedText down_grid_rate{"downGridRate"};
    FixedText first_buy_flag{"firstBuyFlag"};
    FixedText max_price{"max_price"};
    FixedText min_price{"min_price"};
    FixedText fallback_rate{"fallbackRate"};
    FixedText rebound_rate{"reboundRate"};
    FixedText bar_datetime{"barDatetime"};
    FixedText first_run_for_test{"first_run_for_test"};
    FixedText high{"high"};
    FixedText low{"low"};
    FixedText close{"close"};
    FixedText get_market_data{"get_market_data"};
    FixedText stock_code{"stock_code"};
    FixedText skip_paused{"skip_paused"};
    FixedText period{"period"};
    FixedText dividend_type{"dividend_type"};
    FixedText one_minute{"1m"};
    FixedText front{"front"};
    FixedText paint{"paint"};
    FixedText price_label{"当前价"};
    FixedText automatic{"自动买入"};
};

const Keys& keys() { return made_once<Keys>(); }

struct MinuteBar {
    py::object high;
    py::object low;
    py::object close;
};

// The names of the market-data keywords, in the order their values are passed.
py::handle market_data_keywords() {
    // The tuple is built on the first call and its reference released into the static handle, so
    // it outlives every later call and nothing drops it at shutdown.
    const Keys& k = keys();
    static const py::handle names =
        py::make_tuple(k.stock_code, k.skip_paused, k.period, k.dividend_type).release();
    return names;
}

// The newest one-minute bar, or none when the host has no data for the code.
// The lists are new on every call: the host may keep or change them.
py::object minute_data(const py::object& context, const py::object& code) {
    const Keys& k = keys();
    // A list made by size starts with empty slots, and PyList_SET_ITEM takes over a reference
    // without adding one. Hence the inc_ref on each item: without it, destroying the list would
    // drop a reference that Keys or the caller still holds.
    py::list fields(3);
    PyList_SET_ITEM(fields.ptr(), 0, k.high.inc_ref().ptr());
    PyList_SET_ITEM(fields.ptr(), 1, k.low.inc_ref().ptr());
    PyList_SET_ITEM(fields.ptr(), 2, k.close.inc_ref().ptr());
    py::list codes(1);
    PyList_SET_ITEM(codes.ptr(), 0, code.inc_ref().ptr());
    // After two leading null entries comes one positional argument, the field list. The four
    // values behind it pair by position with stock_code, skip_paused, period and dividend_type, so
    // a change of order here needs the same change in market_data_keywords.
    PyObject* slots[] = {nullptr,         nullptr,     fields.ptr(), codes.ptr(), Py_True,
                         k.one_minute.ptr(), k.front.ptr()};
    return call_method_slots(context, k.get_market_data, slots, 1, market_data_keywords());
}

// Each figure goes through a C++ double, so later comparisons and divisions work on numbers built
// here rather than on whatever numeric type the host delivered.
MinuteBar read_bar(const py::object& data) {
    const Keys& k = keys();
    return {number(to_double(item(data, k.high))), number(to_double(item(data, k.low))),
            number(to_double(item(data, k.close)))};
}

// A tie returns b, the stored value, which agrees with the strict test in follow_peak: an equal
// high is no new peak.
py::object higher_of(const py::object& a, const py::object& b) {
    return greater(a, b) ? a : b;
}

py::object lower_of(const py::object& a, const py::object& b) {
    return less(a, b) ? a : b;
}

// The grid's divisors this step: both rates, and the peak and trough as they
// will stand after this bar. One of them zero leaves the code alone.
bool reports_unusable_divisor(const GridStep& step, const MinuteBar& bar) {
    // Checked ahead of follow_peak and follow_trough, which divide by these new extremes. A stored
    // max_price of 0 with a high of 10.2 gives 10.2 and passes, while a stored min_price of 0 with
    // a low of 9.8 stays 0 and stops the step.
    const py::object peak = higher_of(bar.high, item(step.state, keys().max_price));
    const py::object trough = lower_of(bar.low, item(step.state, keys().min_price));
    // The chain stops at the first zero, so one bar prints at most one such line per code.
    return reports_zero_divisor(step.code, "upGridRate", item(step.plan, keys().up_grid_rate)) ||
           reports_zero_divisor(step.code, "downGridRate", item(step.plan, keys().down_grid_rate)) ||
           reports_zero_divisor(step.code, "max_price", peak) ||
           reports_zero_divisor(step.code, "min_price", trough);
}

// The plan's flag alone is enough, live or in a back test. Otherwise only a back test qualifies,
// while first_run_for_test is set; handlebar clears that after the whole code loop, so the codes
// of one bar all see the same value.
bool first_buy_due(const GridStep& step) {
    if (equal(item(step.plan, keys().first_buy_flag), keys().automatic)) return true;
    return back_testing(step.context) && truthy(item(shared(), keys().first_run_for_test));
}

// The range under the new peak starts at the smaller of basePrice and upPrice. With a base of 10,
// an upPrice of 12 and a new high of 11, the rate is 0.382 * 1 / 11 = 0.0347, unless the least
// threshold is higher. The peak is stored first because the rate is computed from the stored
// value, and the file is written only when the peak moved.
void follow_peak(const GridStep& step, const py::object& high) {
    if (!greater(high, item(step.state, keys().max_price))) return;
    step.state[keys().max_price] = high;
    py::object lower_end = item(step.plan, keys().base_price);
    if (greater(lower_end, item(step.plan, keys().up_price))) lower_end = item(step.plan, keys().up_price);
    step.state[keys().fallback_rate] =
        update_fallback_rate(step.code, lower_end, item(step.state, keys().max_price));
    write_param_file(step.context);
}

// Mirror of follow_peak, with basePrice as the upper end. A new trough that still lies above the
// base price gives an inverted range, for which golden_threshold returns the least threshold.
void follow_trough(const GridStep& step, const py::object& low) {
    if (!less(low, item(step.state, keys().min_price))) return;
    step.state[keys().min_price] = low;
    step.state[keys().rebound_rate] =
        update_rebound_rate(step.code, item(step.state, keys().min_price), item(step.plan, keys().base_price));
    write_param_file(step.context);
}

void print_status(const GridStep& step, const py::object& gain_rate) {
    // Printed for every code on every bar: built in one buffer.
    std::string line;
    line.reserve(160);
    line += text_form(item(shared(), keys().bar_datetime));
    line += ' ';
    line += text_form(step.code);
    line += " 当前价格：";
    line += text_form(step.price);
    line += "，当前增长率：";
    line += percent_text(gain_rate);
    line += "%，回撤参数：";
    line += percent_text(item(step.state, keys().fallback_rate));
    line += "%,反弹参数：";
    line += percent_text(item(step.state, keys().rebound_rate));
    line += '%';
    print_bar_line(line);
}

// The magnitude makes the sign of downGridRate irrelevant: 0.03 and -0.03 both require a gain
// below -0.03, and exactly -0.03 is not enough. At or above upPrice no rebound purchase is tried.
bool rebound_due(const GridStep& step, const py::object& gain_rate) {
    return less(gain_rate, negate(magnitude(item(step.plan, keys().down_grid_rate)))) &&
           less(step.price, item(step.plan, keys().up_price));
}

}  // namespace

// Runs as a chain of early exits, and their order matters: each later step relies on what the
// earlier ones ruled out. Peak and trough move before the order branches, so rebound_buy measures
// its rise from a trough that already includes this bar's low.
void do_one(py::object context, py::object code, py::object plan, py::object state,
            py::object account, py::object passorder, py::object get_trade_detail_data) {
    const py::object data = minute_data(context, code);
    if (data.is_none()) {
        print_values(
            {item(shared(), keys().bar_datetime), py::str("获取历史价格错误，请检查代码是否正确"), code});
        return;
    }
    const MinuteBar bar = read_bar(data);
    // The close becomes step.price, which the branches compare and the purchases are valued at;
    // high and low serve only the peak, the trough and their zero check.
    const GridStep step{context, code, plan, state, account, passorder,
                        get_trade_detail_data, bar.close};
    static const py::handle minus_one = number(-1LL).release(), zero = number(0LL).release();
    call_method(context, keys().paint, keys().price_label, step.price, minus_one, zero);

    // Strictly under the limit, only update_down_price may act, and it tests its own divisors. The
    // step then ends without following the extremes or printing the status line. A price equal to
    // the limit goes on.
    if (less(step.price, item(plan, keys().down_price))) {
        print_step_line(code, "休眠：价格低于网格下限");
        update_down_price(context, code, step.price, account, passorder);
        return;
    }
    if (reports_unusable_divisor(step, bar)) return;
    // Only a message: the step continues so that a sale stays possible, and rebound_due refuses
    // the purchase.
    if (greater(step.price, item(plan, keys().up_price))) {
        print_step_line(code, "恭喜：价格突破网格上限，只卖不买！");
    }
    // Tried before the base price test, so a plan whose basePrice is still 0 can reach its first
    // purchase. A result other than end_step lets the rest of the step run.
    if (first_buy_due(step) && first_buy(step) == Flow::end_step) return;
    if (less_equal(item(plan, keys().base_price), number(0LL))) {
        print_step_line(code, "错误：没有最后交易价格，请手工修改");
        return;
    }
    follow_peak(step, bar.high);
    follow_trough(step, bar.low);

    // Read after first_buy, so a base price changed there is the one used. A price of 9.5 on a
    // base of 10 gives a gain of -0.05; the exit above keeps this divisor positive.
    const py::object base = item(plan, keys().base_price);
    const py::object gain_rate = move_from(step.price, base);
    print_status(step, gain_rate);
    if (greater_equal(gain_rate, item(plan, keys().up_grid_rate)) &&
        fallback_sell(step, gain_rate) == Flow::end_step) {
        return;
    }
    if (rebound_due(step, gain_rate)) rebound_buy(step, gain_rate);
}

}  // namespace velmora

// The grid step of one code on one bar: price it, keep the limits, follow the
// peak and trough with their thresholds, and test the three order branches.
#include "common/console.hpp"
#include "common/files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "config/config.hpp"
#include "grid/branches.hpp"
#include "grid/grid.hpp"
#include "grid/step_console.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

struct MinuteBar {
    py::object high;
    py::object low;
    py::object close;
};

// The newest one-minute bar, or none when the host has no data for the code.
py::object minute_data(const py::object& context, const py::object& code) {
    py::list fields;
    fields.append("high");
    fields.append("low");
    fields.append("close");
    py::list codes;
    codes.append(code);
    return context.attr("get_market_data")(fields, py::arg("stock_code") = codes,
                                           py::arg("skip_paused") = true, py::arg("period") = "1m",
                                           py::arg("dividend_type") = "front");
}

MinuteBar read_bar(const py::object& data) {
    return {number(to_double(data["high"])), number(to_double(data["low"])),
            number(to_double(data["close"]))};
}

py::object higher_of(const py::object& a, const py::object& b) {
    return greater(a, b) ? a : b;
}

py::object lower_of(const py::object& a, const py::object& b) {
    return less(a, b) ? a : b;
}

// The grid's divisors this step: both rates, and the peak and trough as they
// will stand after this bar. One of them zero leaves the code alone.
bool reports_unusable_divisor(const GridStep& step, const MinuteBar& bar) {
    const py::object peak = higher_of(bar.high, step.state["max_price"]);
    const py::object trough = lower_of(bar.low, step.state["min_price"]);
    return reports_zero_divisor(step.code, "upGridRate", step.plan["upGridRate"]) ||
           reports_zero_divisor(step.code, "downGridRate", step.plan["downGridRate"]) ||
           reports_zero_divisor(step.code, "max_price", peak) ||
           reports_zero_divisor(step.code, "min_price", trough);
}

bool first_buy_due(const GridStep& step) {
    if (equal(step.plan["firstBuyFlag"], py::str("自动买入"))) return true;
    return back_testing(step.context) && truthy(shared()["first_run_for_test"]);
}

void follow_peak(const GridStep& step, const py::object& high) {
    if (!greater(high, step.state["max_price"])) return;
    step.state["max_price"] = high;
    py::object lower_end = step.plan["basePrice"];
    if (greater(lower_end, step.plan["upPrice"])) lower_end = step.plan["upPrice"];
    step.state["fallbackRate"] = updateFallbackRate(step.code, lower_end, step.state["max_price"]);
    write_param_file(step.context);
}

void follow_trough(const GridStep& step, const py::object& low) {
    if (!less(low, step.state["min_price"])) return;
    step.state["min_price"] = low;
    step.state["reboundRate"] =
        updateReboundRate(step.code, step.state["min_price"], step.plan["basePrice"]);
    write_param_file(step.context);
}

std::string percent_text(const py::object& fraction) {
    return text_form(round_to(multiply(fraction, number(100LL)), 2));
}

void print_status(const GridStep& step, const py::object& gain_rate) {
    const py::object g = shared();
    print_line(text_form(g["barDatetime"]) + " " + text_form(step.code) + " 当前价格：" +
               text_form(step.price) + "，当前增长率：" + percent_text(gain_rate) +
               "%，回撤参数：" + percent_text(step.state["fallbackRate"]) + "%,反弹参数：" +
               percent_text(step.state["reboundRate"]) + "%");
}

bool rebound_due(const GridStep& step, const py::object& gain_rate) {
    return less(gain_rate, negate(magnitude(step.plan["downGridRate"]))) &&
           less(step.price, step.plan["upPrice"]);
}

}  // namespace

void doOne(py::object context, py::object code, py::object curParamObj, py::object curOPrmObj,
           py::object account, py::object passorder, py::object get_trade_detail_data) {
    const py::object data = minute_data(context, code);
    if (data.is_none()) {
        print_values({shared()["barDatetime"], py::str("获取历史价格错误，请检查代码是否正确"), code});
        return;
    }
    const MinuteBar bar = read_bar(data);
    const GridStep step{context, code, curParamObj, curOPrmObj, account, passorder,
                        get_trade_detail_data, bar.close};
    context.attr("paint")("当前价", step.price, -1, 0);

    if (less(step.price, curParamObj["downPrice"])) {
        print_step_line(code, "休眠：价格低于网格下限");
        updateDownPrice(context, code, step.price, account, passorder);
        return;
    }
    if (reports_unusable_divisor(step, bar)) return;
    if (greater(step.price, curParamObj["upPrice"])) {
        print_step_line(code, "恭喜：价格突破网格上限，只卖不买！");
    }
    if (first_buy_due(step) && first_buy(step) == Flow::end_step) return;
    if (less_equal(curParamObj["basePrice"], number(0LL))) {
        print_step_line(code, "错误：没有最后交易价格，请手工修改");
        return;
    }
    follow_peak(step, bar.high);
    follow_trough(step, bar.low);

    const py::object base = curParamObj["basePrice"];
    const py::object gain_rate = true_divide(subtract(step.price, base), base);
    print_status(step, gain_rate);
    if (greater_equal(gain_rate, curParamObj["upGridRate"]) &&
        fallback_sell(step, gain_rate) == Flow::end_step) {
        return;
    }
    if (rebound_due(step, gain_rate)) rebound_buy(step, gain_rate);
}

}  // namespace velmora

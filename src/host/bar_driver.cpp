#include <string>

#include "common/console.hpp"
#include "common/files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "grid/grid.hpp"
#include "host/host.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

struct ClockTime {
    long hour;
    long minute;
};

// Hour and minute from "%Y-%m-%d %H:%M:%S": int() of characters 11-12 and 14-15.
ClockTime clock_of(const py::object& bar_time) {
    const auto field = [&](Py_ssize_t from) {
        const py::object part = bar_time[py::slice(from, from + 2, 1)];
        return py::int_(part).cast<long>();
    };
    return {field(11), field(14)};
}

// Live trading works on the newest bar only, and not before 09:33.
bool live_filter_passes(const py::object& context, const ClockTime& at) {
    if (back_testing(context)) return true;
    if (!truthy(context.attr("is_last_bar")())) return false;
    return !(at.hour == 9 && at.minute < 33);
}

bool in_closing_window(const ClockTime& at) {
    return (at.hour == 14 && at.minute > 55) || at.hour == 15;
}

void run_code_loop(const py::object& g, const py::object& context, const py::object& account,
                   const py::object& passorder, const py::object& get_trade_detail_data) {
    // The list held now; removals replace g["security"] and leave this walk whole.
    const py::object codes = g["security"];
    long number = 1;
    for (py::handle each : codes) {
        const py::object code = py::reinterpret_borrow<py::object>(each);
        print_line("NO:" + std::to_string(number));
        // Looked up afresh for every code, the plan before the state.
        const py::object plan = g["paramObj"][code];
        const py::object state = g["otherParamObj"][code];
        doOne(context, code, plan, state, account, passorder, get_trade_detail_data);
        ++number;
    }
}

}  // namespace

void handlebar(py::object context, py::object g_in, py::object timetag_to_datetime,
               py::object account, py::object passorder, py::object get_trade_detail_data) {
    set_shared(g_in);
    const py::object g = shared();
    if (!truthy(g["param_is_ok"])) {
        print_line("参数错误！");
        return;
    }
    if (truthy(g["plan_completed"])) {
        print_line("休眠：所有计划完成");
        return;
    }

    // The bar index first, then its tag: the host sees them asked in this order.
    const py::object index = context.attr("barpos");
    const py::object tag = context.attr("get_bar_timetag")(index);
    g["barDatetime"] = timetag_to_datetime(tag, "%Y-%m-%d %H:%M:%S");
    if (equal(g["barDatetime"], g["last_time"])) return;
    g["last_time"] = g["barDatetime"];

    const py::object bar_time = g["barDatetime"];
    const ClockTime at = clock_of(bar_time);
    if (!live_filter_passes(context, at)) return;

    if (equal(g["first_run"], py::bool_(true))) before_trading_start(context, timetag_to_datetime);

    if (in_closing_window(at)) {
        print_line(text_form(g["barDatetime"]) + "这段时间不交易");
        if (at.hour == 14 && at.minute == 58) after_trading_end(context);
        return;
    }

    run_code_loop(g, context, account, passorder, get_trade_detail_data);
    print_line(std::string(60, '-'));
    g["first_run_for_test"] = false;
}

}  // namespace velmora

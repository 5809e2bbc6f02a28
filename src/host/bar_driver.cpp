#include <climits>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/fixed_text.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "grid/grid.hpp"
#include "host/host.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

// Keys of the shared dictionary and host names read on every bar.
struct Keys {
    FixedText param_is_ok{"param_is_ok"};
    FixedText plan_completed{"plan_completed"};
    FixedText bar_datetime{"barDatetime"};
    FixedText last_time{"last_time"};
    FixedText first_run{"first_run"};
    FixedText first_run_for_test{"first_run_for_test"};
    FixedText security{"security"};
    FixedText param_obj{"paramObj"};
    FixedText other_param_obj{"otherParamObj"};
    FixedText barpos{"barpos"};
    FixedText get_bar_timetag{"get_bar_timetag"};
    FixedText is_last_bar{"is_last_bar"};
    FixedText time_format{"%Y-%m-%d %H:%M:%S"};
    FixedText bad_configuration{"参数错误！"};
    FixedText all_plans_done{"休眠：所有计划完成"};
    FixedText dashes{"------------------------------------------------------------"};
};

const Keys& keys() { return made_once<Keys>(); }

struct ClockTime {
    long hour;
    long minute;
};

// The value of two ASCII digits at `from` in a text, or -1 when they are not that.
long two_digits(const py::object& text, Py_ssize_t from) {
    PyObject* obj = text.ptr();
    if (!PyUnicode_CheckExact(obj)) return -1;
#if PY_VERSION_HEX < 0x030A0000
    if (PyUnicode_READY(obj) != 0) throw py::error_already_set();  // legacy texts of older runtimes
#endif
    if (PyUnicode_GET_LENGTH(obj) < from + 2) return -1;
    const Py_UCS4 tens = PyUnicode_READ_CHAR(obj, from), ones = PyUnicode_READ_CHAR(obj, from + 1);
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
    return static_cast<long>((tens - '0') * 10 + (ones - '0'));
}

// int() of a slice of the bar time. A value beyond the range of long stands
// for the nearest end of it: it compares with the clock's few figures as the
// runtime's own integer would.
long clock_field(const py::object& bar_time, Py_ssize_t from) {
    const long digits = two_digits(bar_time, from);
    if (digits >= 0) return digits;  // what int() gives for two ASCII digits
    const py::int_ value(bar_time[py::slice(from, from + 2, 1)]);
    int overflow = 0;
    const long field = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? LONG_MAX : LONG_MIN;
    if (field == -1 && PyErr_Occurred()) throw py::error_already_set();
    return field;
}

// Hour and minute from "%Y-%m-%d %H:%M:%S": int() of characters 11-12 and 14-15.
ClockTime clock_of(const py::object& bar_time) {
    return {clock_field(bar_time, 11), clock_field(bar_time, 14)};
}

// Live trading works on the newest bar only, and not before 09:33.
bool live_filter_passes(const py::object& context, const ClockTime& at) {
    if (back_testing(context)) return true;
    if (!truthy(call_method(context, keys().is_last_bar))) return false;
    return !(at.hour == 9 && at.minute < 33);
}

bool in_closing_window(const ClockTime& at) {
    return (at.hour == 14 && at.minute > 55) || at.hour == 15;
}

// "NO:1", "NO:2", ...: made once per running number, printed for every code on every bar.
py::handle running_number_text(long number) {
    static std::vector<py::handle>* made = new std::vector<py::handle>();
    while (static_cast<long>(made->size()) < number) {
        made->push_back(py::str("NO:" + std::to_string(made->size() + 1)).release());
    }
    return (*made)[static_cast<std::size_t>(number - 1)];
}

void run_code_loop(const py::object& g, const py::object& context, const py::object& account,
                   const py::object& passorder, const py::object& get_trade_detail_data) {
    const Keys& k = keys();
    // The list held now; removals replace g["security"] and leave this walk whole.
    const py::object codes = g[k.security];
    long number = 1;
    for (py::handle each : codes) {
        const py::object code = py::reinterpret_borrow<py::object>(each);
        print_text(running_number_text(number));
        // Plan first, then state: a missing plan is the error the host sees.
        const py::object plan = g[k.param_obj][code];
        const py::object state = g[k.other_param_obj][code];
        do_one(context, code, plan, state, account, passorder, get_trade_detail_data);
        ++number;
    }
}

}  // namespace

void handlebar(py::object context, py::object g_in, py::object timetag_to_datetime,
               py::object account, py::object passorder, py::object get_trade_detail_data) {
    set_shared(g_in);
    const Keys& k = keys();
    const py::object g = shared();
    if (!truthy(g[k.param_is_ok])) {
        print_text(k.bad_configuration);
        return;
    }
    if (truthy(g[k.plan_completed])) {
        print_text(k.all_plans_done);
        return;
    }

    const py::object tag = call_method(context, k.get_bar_timetag, context.attr(k.barpos));
    g[k.bar_datetime] = call(timetag_to_datetime, tag, k.time_format);
    if (equal(g[k.bar_datetime], g[k.last_time])) return;
    g[k.last_time] = g[k.bar_datetime];

    const py::object bar_time = g[k.bar_datetime];
    const ClockTime at = clock_of(bar_time);
    if (!live_filter_passes(context, at)) return;

    if (equal(g[k.first_run], py::bool_(true))) {
        before_trading_start(context, timetag_to_datetime);
        // A rejected read leaves nothing to trade on: not even this bar.
        if (!truthy(g[k.param_is_ok])) return;
    }

    if (in_closing_window(at)) {
        print_bar_line(text_form(g[k.bar_datetime]) + "这段时间不交易");
        if (at.hour == 14 && at.minute == 58) after_trading_end(context);
        return;
    }

    run_code_loop(g, context, account, passorder, get_trade_detail_data);
    print_text(k.dashes);
    g[k.first_run_for_test] = false;
}

}  // namespace velmora

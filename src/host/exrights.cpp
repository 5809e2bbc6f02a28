#include <initializer_list>
#include <string>

#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "config/config.hpp"
#include "config/param_files.hpp"
#include "config/state_defaults.hpp"
#include "host/host.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

using namespace pybind11::literals;

// Front-adjusted daily closes of one code, as the host reports them now.
py::object daily_closes(const py::object& context, const py::object& code, const py::object& start,
                        const py::object& end, int count) {
    py::list fields;
    fields.append("close");
    py::list codes;
    codes.append(code);
    return context.attr("get_market_data_ex")(fields, codes, "period"_a = "1d",
                                              "start_time"_a = start, "end_time"_a = end,
                                              "count"_a = count, "dividend_type"_a = "front",
                                              "fill_data"_a = true, "subscribe"_a = true);
}

struct Close {
    py::object date;
    py::object price;  // a float of the runtime, whatever kind the table holds
};

// The first close of the code's table, by position.
py::object first_close_price(const py::object& table) {
    return number(to_double(table["close"].attr("iloc")[py::int_(0)]));
}

Close first_close(const py::object& answer, const py::object& code) {
    const py::object table = answer[code];
    const py::object date = table.attr("index")[py::int_(0)];
    return {date, first_close_price(table)};
}

// The close the host reports now for the stored reference day; 0 when it cannot tell.
py::object reread_close(const py::object& context, const py::object& code, const py::object& day) {
    try {
        const py::object answer = daily_closes(context, code, day, day, -1);
        if (answer.is_none()) return py::int_(0);
        return first_close_price(answer[code]);
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        return py::int_(0);
    }
}

void announce(const py::object& g, const py::object& code, const char* message) {
    const py::object name = g["paramObj"][code]["name"];
    print_line(text_form(name) + text_form(code) + message);
}

py::object thousandths(const py::object& price) { return truncate(multiply(price, py::int_(1000))); }

// Each price, in the order given, becomes old / ratio rounded to 3 decimals.
void scale_prices(const py::object& record, std::initializer_list<const char*> fields,
                  const py::object& ratio) {
    for (const char* field : fields) record[field] = round_to(true_divide(record[field], ratio), 3);
}

// A dividend or split changed the adjusted history: rescale the plan's prices
// and the tracked extremes. True when it did.
bool adjust_for_exrights(const py::object& context, const py::object& g, const py::object& code,
                         const py::object& state) {
    const py::object stored = state["lastClosePrice"];
    const py::object reread = reread_close(context, code, state["lastCloseDate"]);
    if (!greater(reread, py::int_(0)) || equal(thousandths(reread), thousandths(stored))) return false;

    const py::object ratio = true_divide(stored, reread);
    const py::object plan = g["paramObj"][code];
    scale_prices(plan, {"basePrice", "upPrice", "downPrice"}, ratio);
    g["paramObj"][code] = plan;
    scale_prices(state, {"max_price", "min_price"}, ratio);
    g["otherParamObj"][code] = state;
    announce(g, code, " 分红拆分处理完成，修改基准、上下限等价格");
    return true;
}

void take_reference(const py::object& g, const py::object& code, const py::object& state,
                    const Close& recent) {
    state["lastCloseDate"] = recent.date;
    state["lastClosePrice"] = recent.price;
    g["otherParamObj"][code] = state;
}

// One code; true when its plan or state changed.
bool exrights_of(const py::object& context, const py::object& g, const py::object& code) {
    const py::str none_yet("");
    const py::object answer = daily_closes(context, code, none_yet, none_yet, 3);
    if (answer.is_none()) {
        announce(g, code, " 获取不到前两天收盘价数据");
        return false;
    }
    const Close recent = first_close(answer, code);
    const py::object state = g["otherParamObj"][code];

    bool changed = false;
    if (equal(state["lastClosePrice"], py::int_(0)) ||
        equal(state["lastCloseDate"], py::str(kNoCloseDate))) {
        take_reference(g, code, state, recent);
        changed = true;
        announce(g, code, " 首次修改收盘参数");
    } else {
        changed = adjust_for_exrights(context, g, code, state);
    }
    // The reference moves to a day the host will still report tomorrow.
    if (!equal(state["lastCloseDate"], recent.date)) {
        take_reference(g, code, state, recent);
        changed = true;
        announce(g, code, " 修改收盘参数");
    }
    return changed;
}

}  // namespace

void my_exrights(py::object context) {
    if (back_testing(context)) return;
    const py::object g = shared();
    bool changed = false;
    const py::object codes = g["security"];
    for (py::handle code : codes) {
        if (exrights_of(context, g, py::reinterpret_borrow<py::object>(code))) changed = true;
    }
    if (changed) write_param_file(context);
}

}  // namespace velmora

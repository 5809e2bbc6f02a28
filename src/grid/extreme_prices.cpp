// Peak and trough after a trade: inside the grid range the measurement starts
// afresh at the trade price; outside it carries on until the direction turns.
#include "common/console.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "config/state_defaults.hpp"
#include "grid/grid.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

bool outside_grid(const py::object& plan, const py::object& price) {
    return greater(price, plan["upPrice"]) || less(price, plan["downPrice"]);
}

}  // namespace

void update_max_min_price(py::object code, py::object trade_type, py::object price) {
    const py::object g = shared();
    const py::object plan = g["paramObj"][code];
    const py::object state = g["otherParamObj"][code];

    state["inflectPointRestart"] = py::str("半坡重启");
    if (outside_grid(plan, price)) state["inflectPointRestart"] = py::str("半坡累计");
    const bool restart = equal(state["inflectPointRestart"], py::str("半坡重启")) ||
                         !equal(state["lastTradeType"], trade_type);
    if (restart) {
        state["max_price"] = price;
        state["min_price"] = price;
        print_line(text_form(plan["name"]) + text_form(code) + "复原回落、反弹参数");
    }
    state["lastTradeType"] = trade_type;
    // The threshold of the move that would reverse this trade starts from its least value.
    const char* reset = equal(trade_type, py::str("买入")) ? "fallbackRate" : "reboundRate";
    state[reset] = number(kLeastThreshold);
}

}  // namespace velmora

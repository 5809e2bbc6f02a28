// Peak and trough after a trade: inside the grid range the measurement starts
// afresh at the trade price; outside it carries on until the direction turns.
#include "common/console.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "grid/grid.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

bool outside_grid(const py::object& plan, const py::object& price) {
    return greater(price, plan["upPrice"]) || less(price, plan["downPrice"]);
}

}  // namespace

void updateMaxMinPrice(py::object code, py::object curTradeType, py::object curPrice) {
    const py::object g = shared();
    const py::object plan = g["paramObj"][code];
    const py::object state = g["otherParamObj"][code];

    state["inflectPointRestart"] = py::str("半坡重启");
    if (outside_grid(plan, curPrice)) state["inflectPointRestart"] = py::str("半坡累计");
    const bool restart = equal(state["inflectPointRestart"], py::str("半坡重启")) ||
                         !equal(state["lastTradeType"], curTradeType);
    if (restart) {
        state["max_price"] = curPrice;
        state["min_price"] = curPrice;
        print_line(text_form(plan["name"]) + text_form(code) + "复原回落、反弹参数");
    }
    state["lastTradeType"] = curTradeType;
    // The threshold of the move that would reverse this trade starts from its least value.
    const char* reset = equal(curTradeType, py::str("买入")) ? "fallbackRate" : "reboundRate";
    state[reset] = number(0.002);
}

}  // namespace velmora

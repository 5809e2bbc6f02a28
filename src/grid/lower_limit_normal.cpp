// After a rebound purchase: the lower grid limit moves to eight buying steps
// below the base price unless it already sits well placed or the trend is rising.
#include "common/console.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "grid/grid.hpp"
#include "grid/grid_math.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

constexpr long kDownGrids = 8;

// The limit is left alone while it is at or above the candidate and the
// candidate still lies above eight buying steps under the upper limit.
bool limit_well_placed(const py::object& plan, const py::object& candidate) {
    if (!less_equal(candidate, plan["downPrice"])) return false;
    const py::object floor = multiply(plan["upPrice"], below_factor(kDownGrids, plan["downGridRate"]));
    return greater(candidate, floor);
}

bool trend_rising(const py::object& context, const py::object& code) {
    const std::vector<double> closes = daily_closes(context, code, 20);
    return mean_of_last(closes, 5) > mean_of_last(closes, 20);
}

}  // namespace

void update_down_price_for_normal(py::object context, py::object code, py::object price) {
    const py::object plan = shared()["paramObj"][code];
    const py::object candidate = limit_below(price, kDownGrids, plan["downGridRate"]);
    if (limit_well_placed(plan, candidate)) return;
    if (trend_rising(context, code)) return;

    plan["downPrice"] = candidate;
    print_line(text_form(code) + "修改网格下限为：" + text_form(plan["downPrice"]));
}

}  // namespace velmora

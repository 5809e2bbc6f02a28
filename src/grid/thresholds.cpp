// Fallback and rebound thresholds: a golden-section share of the move since the
// last trade, measured against the fallback's peak or the rebound's trough.
#include <string>

#include "common/console.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "grid/grid.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

constexpr double kLeastThreshold = 0.002;

struct MoveRule {
    double ratio;
    const char* kind;
};

constexpr MoveRule kNormalMove{0.382, "正常"};
constexpr MoveRule kLargeMove{0.236, "大振幅"};
constexpr MoveRule kSmallMove{0.191, "低波动精细化"};

MoveRule rule_for(const py::object& move) {
    if (greater(move, number(0.2))) return kLargeMove;
    if (less(move, number(0.03))) return kSmallMove;
    return kNormalMove;
}

py::object golden_threshold(const py::object& code, const py::object& minPrice,
                            const py::object& maxPrice, const py::object& reference,
                            const char* line_text) {
    if (greater(minPrice, maxPrice)) return number(kLeastThreshold);
    const py::object range = subtract(maxPrice, minPrice);
    const MoveRule rule = rule_for(magnitude(true_divide(range, reference)));
    py::object threshold =
        round_to(magnitude(true_divide(multiply(number(rule.ratio), range), reference)), 4);
    if (less(threshold, number(kLeastThreshold))) threshold = number(kLeastThreshold);

    const py::object name = shared()["paramObj"][code]["name"];
    print_line(text_form(name) + text_form(code) + " " + rule.kind + line_text +
               text_form(round_to(multiply(threshold, number(100LL)), 2)) + "%");
    return threshold;
}

}  // namespace

py::object updateFallbackRate(py::object code, py::object minPrice, py::object maxPrice) {
    return golden_threshold(code, minPrice, maxPrice, maxPrice, "回落阈值改为：");
}

py::object updateReboundRate(py::object code, py::object minPrice, py::object maxPrice) {
    return golden_threshold(code, minPrice, maxPrice, minPrice, "反弹阈值改为：");
}

}  // namespace velmora

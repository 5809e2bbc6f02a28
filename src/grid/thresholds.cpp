// Fallback and rebound thresholds: a golden-section share of the move since the
// last trade, measured against the fallback's peak or the rebound's trough.
#include <string>

#include "common/console.hpp"
#include "common/fixed_text.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "config/state_defaults.hpp"
#include "grid/grid.hpp"
#include "grid/step_console.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

struct MoveRule {
    double ratio;
    const char* kind;
};

constexpr MoveRule kNormalMove{0.382, "正常"};
constexpr MoveRule kLargeMove{0.236, "大振幅"};
constexpr MoveRule kSmallMove{0.191, "低波动精细化"};

// Both bounds are strict, so a move of exactly 0.2 or 0.03 takes the normal ratio. Larger moves
// get a smaller share of the range.
MoveRule rule_for(const py::object& move) {
    if (greater(move, number(0.2))) return kLargeMove;
    if (less(move, number(0.03))) return kSmallMove;
    return kNormalMove;
}

// The reference must not be zero; do_one rules that out before the extremes are followed. An
// inverted range returns the least threshold without printing a line.
py::object golden_threshold(const py::object& code, const py::object& min_price,
                            const py::object& max_price, const py::object& reference,
                            const char* line_text) {
    if (greater(min_price, max_price)) return number(kLeastThreshold);
    const py::object range = subtract(max_price, min_price);
    const MoveRule rule = rule_for(magnitude(true_divide(range, reference)));
    py::object threshold =
        round_to(magnitude(true_divide(multiply(number(rule.ratio), range), reference)), 4);
    // Applied after rounding, so a tiny or zero range cannot yield a threshold under the least
    // one.
    if (less(threshold, number(kLeastThreshold))) threshold = number(kLeastThreshold);

    // The keys are allocated once and not deleted, so no Python reference is dropped during
    // shutdown.
    static const FixedText* const param_obj = new FixedText("paramObj");
    static const FixedText* const name_key = new FixedText("name");
    const py::object name = item(item(item(shared(), *param_obj), code), *name_key);
    print_line(text_form(name) + text_form(code) + " " + rule.kind + line_text +
               percent_text(threshold) + "%");
    return threshold;
}

}  // namespace

// Divides by the peak: from 10 to 11 the move is 0.0909, the ratio 0.382 and the result 0.0347.
py::object update_fallback_rate(py::object code, py::object min_price, py::object max_price) {
    return golden_threshold(code, min_price, max_price, max_price, "回落阈值改为：");
}

// Divides by the trough, so the same range from 10 to 11 gives 0.382 * 1 / 10 = 0.0382.
py::object update_rebound_rate(py::object code, py::object min_price, py::object max_price) {
    return golden_threshold(code, min_price, max_price, min_price, "反弹阈值改为：");
}

}  // namespace velmora

#include "grid/step_console.hpp"

#include <cmath>

#include "common/bits_cache.hpp"
#include "common/console.hpp"
#include "common/fixed_text.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "host/shared.hpp"

namespace velmora {

void print_step_line(py::handle code, const std::string& message) {
    static const FixedText bar_datetime("barDatetime");
    std::string line = text_form(item(shared(), bar_datetime));
    line += ' ';
    line += text_form(code);
    line += message;
    print_bar_line(line);
}

bool reports_zero_divisor(py::handle code, const char* name, py::handle value) {
    if (!is_zero(value)) return false;
    print_step_line(code, std::string("错误：") + name + "为" + text_form(value) + "，不能计算网格");
    return true;
}

py::object percent(py::handle fraction) {
    static const py::handle hundred = number(100LL).release();  // kept for the runtime's life
    return round_to(multiply(fraction, hundred), 2);
}

namespace {

// The figure of a float fraction, the runtime's own IEEE product and exact
// rounding, and its text; the status line shows three of them for every code on
// every bar, mostly the same rates, so the texts are kept by the fraction's bits.
const std::string& float_percent_text(double fraction, bool magnitude_only) {
    static BitsCache<std::string> cache;
    return cache.get(fraction, magnitude_only ? 1 : 0, [magnitude_only](double value) {
        const double figure = round_double(value * 100.0, 2);
        return float_text(magnitude_only ? std::fabs(figure) : figure);
    });
}

}  // namespace

std::string percent_text(py::handle fraction) {
    if (PyFloat_CheckExact(fraction.ptr())) return float_percent_text(PyFloat_AS_DOUBLE(fraction.ptr()), false);
    return text_form(percent(fraction));
}

std::string percent_magnitude_text(py::handle fraction) {
    if (PyFloat_CheckExact(fraction.ptr())) return float_percent_text(PyFloat_AS_DOUBLE(fraction.ptr()), true);
    return text_form(magnitude(percent(fraction)));
}

py::object move_from(py::handle price, py::handle reference) {
    // Two floats, the usual case, without the two intermediate number objects;
    // a zero reference still raises the runtime's own ZeroDivisionError.
    if (PyFloat_CheckExact(price.ptr()) && PyFloat_CheckExact(reference.ptr()) &&
        PyFloat_AS_DOUBLE(reference.ptr()) != 0.0) {
        const double from = PyFloat_AS_DOUBLE(reference.ptr());
        return number((PyFloat_AS_DOUBLE(price.ptr()) - from) / from);
    }
    return true_divide(subtract(price, reference), reference);
}

}  // namespace velmora

#include "grid/step_console.hpp"

#include "common/console.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "host/shared.hpp"

namespace velmora {

void print_step_line(py::handle code, const std::string& message) {
    const py::object g = shared();
    print_line(text_form(g["barDatetime"]) + " " + text_form(code) + message);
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

std::string percent_text(py::handle fraction) { return text_form(percent(fraction)); }

}  // namespace velmora

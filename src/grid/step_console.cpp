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

}  // namespace velmora

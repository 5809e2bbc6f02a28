#include "common/console.hpp"
#include "common/numbers.hpp"
#include "config/config.hpp"
#include "config/param_pair.hpp"
#include "host/host.hpp"
#include "host/shared.hpp"

namespace velmora {
namespace {

void show_loaded_records(const py::object& g) {
    print_line("当前用户参数：");
    print_value(g["paramObj"]);
    print_line("当前系统参数：");
    print_value(g["otherParamObj"]);
}

}  // namespace

void before_trading_start(py::object context, py::object /*timetag_to_datetime*/) {
    const py::object g = shared();
    if (!equal(g["first_run"], py::bool_(true))) return;
    // Cleared before anything can fail, so one seeding never runs the opening work twice.
    g["first_run"] = false;

    read_param_file(context);
    if (truthy(g["param_is_ok"])) context.attr("set_universe")(g["security"]);
    // A live session turned away from a folder that another one holds leaves its files alone.
    if (owns_param_files(context)) my_exrights(context);
    if (truthy(g["param_is_ok"])) show_loaded_records(g);
    print_values({g["barDatetime"], py::str("盘前处理完成\n")});
}

void after_trading_end(py::object context) {
    const py::object g = shared();
    if (truthy(g["param_is_ok"])) write_param_file(context);
    print_line("盘后处理完成\n");
}

}  // namespace velmora

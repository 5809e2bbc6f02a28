// The module `velmora`: binds the entry functions, in the order of the module
// surface, to their C++ implementations. Nothing but binding happens here.
#include <pybind11/pybind11.h>

#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "config/config.hpp"
#include "grid/grid.hpp"
#include "host/host.hpp"
#include "host/shared.hpp"
#include "orders/orders.hpp"
#include "records/records.hpp"

namespace py = pybind11;
using namespace velmora;

// Runs once, when the runtime first imports the module. The name given here must match the
// extension's file name, because the import looks for an initialiser named after it.
PYBIND11_MODULE(velmora, m) {
    m.doc() = "Grid-trading strategy for exchange-traded funds and shares.";
    // Hands set_shared() and shared() the module dictionary they work on, so it must run before an
    // entry function can be called. It does not create the attribute `g`: until set_shared() has
    // run, shared() raises NameError.
    attach_module(m);

    // The strings are the script-side interface: a caller may pass arguments by these names, so
    // ContextInfo keeps its spelling although the C++ parameter is context. The number of py::arg
    // entries must equal the function's parameters, or the binding does not compile.
    m.def("handlebar", &handlebar, py::arg("ContextInfo"), py::arg("g_in"),
          py::arg("timetag_to_datetime"), py::arg("account"), py::arg("passorder"),
          py::arg("get_trade_detail_data"));
    m.def("before_trading_start", &before_trading_start, py::arg("ContextInfo"),
          py::arg("timetag_to_datetime"));
    m.def("doOne", &do_one, py::arg("ContextInfo"), py::arg("code"), py::arg("curParamObj"),
          py::arg("curOPrmObj"), py::arg("account"), py::arg("passorder"),
          py::arg("get_trade_detail_data"));
    m.def("after_trading_end", &after_trading_end, py::arg("ContextInfo"));
    m.def("getCodeCurPosition", &get_code_cur_position, py::arg("ContextInfo"), py::arg("code"),
          py::arg("get_trade_detail_data"));
    m.def("order_callback", &order_callback, py::arg("ContextInfo"), py::arg("orderInfo"),
          py::arg("g_in"));
    m.def("my_exrights", &my_exrights, py::arg("ContextInfo"));
    m.def("delSecurity", &del_security, py::arg("code"));
    m.def("updateMaxMinPrice", &update_max_min_price, py::arg("code"), py::arg("curTradeType"),
          py::arg("curPrice"));
    m.def("read_param_file", &read_param_file, py::arg("ContextInfo"));
    m.def("write_param_file", &write_param_file, py::arg("ContextInfo"));
    // The first argument is named context here, not ContextInfo as in the other bindings, so a
    // keyword call using ContextInfo raises TypeError.
    m.def("on_trade_response", &on_trade_response, py::arg("context"), py::arg("trade_list"));
    m.def("updateFallbackRate", &update_fallback_rate, py::arg("code"), py::arg("minPrice"),
          py::arg("maxPrice"));
    m.def("updateReboundRate", &update_rebound_rate, py::arg("code"), py::arg("minPrice"),
          py::arg("maxPrice"));
    m.def("updateDownPriceForNormal", &update_down_price_for_normal, py::arg("ContextInfo"),
          py::arg("code"), py::arg("curPrice"));
    m.def("updateDownPrice", &update_down_price, py::arg("ContextInfo"), py::arg("code"),
          py::arg("curPrice"), py::arg("account"), py::arg("passorder"));
    m.def("write_trade_rec", &write_trade_rec, py::arg("code"), py::arg("name"),
          py::arg("tradeDate"), py::arg("price"), py::arg("amount"));
    m.def("fileExist", &file_exist, py::arg("pathFile"));
    m.def("writeDefaultConfigFile", &write_default_config_file, py::arg("ContextInfo"));
    m.def("write_log_file", &write_log_file, py::arg("ContextInfo"), py::arg("code"),
          py::arg("logText"));
    m.def("getDays", &get_days, py::arg("startDate"), py::arg("endDate"));

    // The console forms and roundings, so they can be checked against the runtime itself.
    py::module_ forms = m.def_submodule("_forms", "Console forms and number rules of the module.");
    forms.def("float_text", &float_text);
    // The lambda gives pybind11 one concrete signature, and py::handle takes the object
    // unconverted, so an int is not turned into a float before its form is made.
    forms.def("text_form", [](py::handle value) { return text_form(value); });
    forms.def("quoted_form", [](py::handle value) { return quoted_form(value); });
    // digits is a C++ int, so a float passed there is refused with TypeError instead of being cut.
    forms.def("round_to", [](py::handle value, int digits) { return round_to(value, digits); });
    forms.def("truncate", [](py::handle value) { return truncate(value); });
}

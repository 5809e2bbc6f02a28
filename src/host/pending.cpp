// Not built yet: raises until the trading-day work arrives.
#include "host/host.hpp"

namespace velmora {
void before_trading_start(py::object, py::object) { throw py::type_error("not built yet"); }
void after_trading_end(py::object) { throw py::type_error("not built yet"); }
void my_exrights(py::object) { throw py::type_error("not built yet"); }
}  // namespace velmora

// Not built yet.
#include "orders/orders.hpp"

namespace velmora {
// Raises TypeError in the calling script whatever is passed; the parameters are unnamed because
// none of them is read.
py::object getCodeCurPosition(py::object, py::object, py::object) { throw py::type_error("not built yet"); }
void order_callback(py::object, py::object, py::object) { throw py::type_error("not built yet"); }
void on_trade_response(py::object, py::object) { throw py::type_error("not built yet"); }
}  // namespace velmora

// Not built yet.
#include "grid/grid.hpp"

namespace velmora {
// The camel-case functions are separate from do_one, update_down_price and the other snake_case
// ones, and a call to one does not reach them. Each throws pybind11's type_error, which Python
// code receives as a TypeError.
void doOne(py::object, py::object, py::object, py::object, py::object, py::object, py::object) {
    throw py::type_error("not built yet");
}
void updateMaxMinPrice(py::object, py::object, py::object) { throw py::type_error("not built yet"); }
py::object updateFallbackRate(py::object, py::object, py::object) { throw py::type_error("not built yet"); }
py::object updateReboundRate(py::object, py::object, py::object) { throw py::type_error("not built yet"); }
void updateDownPriceForNormal(py::object, py::object, py::object) { throw py::type_error("not built yet"); }
void updateDownPrice(py::object, py::object, py::object, py::object, py::object) {
    throw py::type_error("not built yet");
}
}  // namespace velmora

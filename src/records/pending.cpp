// Not built yet.
#include "records/records.hpp"

namespace velmora {
// Reads none of its arguments; pybind11 passes the exception on to the calling script as a
// TypeError.
void write_trade_rec(py::object, py::object, py::object, py::object, py::object) {
    throw py::type_error("not built yet");
}
bool fileExist(py::object) { throw py::type_error("not built yet"); }
py::object getDays(py::object, py::object) { throw py::type_error("not built yet"); }
}  // namespace velmora

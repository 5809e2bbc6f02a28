// Not built yet.
#include "config/config.hpp"

namespace velmora {
void read_param_file(py::object) { throw py::type_error("not built yet"); }
void writeDefaultConfigFile(py::object) { throw py::type_error("not built yet"); }
}  // namespace velmora

// Objects of the runtime's standard modules, looked up once. The references are
// kept for the life of the runtime, so nothing is released at shutdown.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

inline py::handle runtime_attr(const char* module, const char* name) {
    return py::object(py::module_::import(module).attr(name)).release();
}

inline py::handle runtime_module(const char* module) {
    return py::module_::import(module).release();
}

}  // namespace velmora

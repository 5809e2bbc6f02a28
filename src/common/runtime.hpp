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

// The runtime's os module. What is on it is looked up at each use, as the
// runtime's own code finds it.
inline py::handle os_module() {
    static const py::handle os = runtime_module("os");
    return os;
}

// The one object of this type, made on first use, when the runtime is up (a
// struct of names made into the runtime's texts, say), and kept for the
// runtime's whole life: it is never destroyed, as its references may outlive
// the runtime at shutdown.
template <typename Made>
const Made& made_once() {
    static const Made* const made = new Made();
    return *made;
}

}  // namespace velmora

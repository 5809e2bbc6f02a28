// The module-wide reference to the host script's shared dictionary. It is the
// module attribute `g`, so the host script sees exactly what the module uses.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// Remembers the module whose attribute `g` holds the shared dictionary.
void attach_module(py::module_ module);

// Makes `g` refer to this dictionary (first step of handlebar and order_callback).
void set_shared(py::handle g_in);

// The dictionary `g` refers to now; NameError before any handlebar or order_callback call.
py::object shared();

}  // namespace velmora

#include "host/shared.hpp"

namespace velmora {
namespace {

PyObject* module_dict = nullptr;  // borrowed: the module lives as long as the runtime

}  // namespace

void attach_module(py::module_ module) { module_dict = PyModule_GetDict(module.ptr()); }

void set_shared(py::handle g_in) {
    if (PyDict_SetItemString(module_dict, "g", g_in.ptr()) != 0) throw py::error_already_set();
}

py::object shared() {
    PyObject* g = PyDict_GetItemString(module_dict, "g");
    if (g == nullptr) {
        PyErr_SetString(PyExc_NameError, "name 'g' is not defined");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(g);
}

}  // namespace velmora

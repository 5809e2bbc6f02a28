#include "host/shared.hpp"

namespace velmora {
namespace {

PyObject* module_dict = nullptr;  // borrowed: the module lives as long as the runtime
PyObject* g_name = nullptr;       // "g", interned once: looked up many times per bar

}  // namespace

void attach_module(py::module_ module) {
    module_dict = PyModule_GetDict(module.ptr());
    g_name = PyUnicode_InternFromString("g");
    if (g_name == nullptr) throw py::error_already_set();
}

void set_shared(py::handle g_in) {
    if (PyDict_SetItem(module_dict, g_name, g_in.ptr()) != 0) throw py::error_already_set();
}

py::object shared() {
    PyObject* g = PyDict_GetItemWithError(module_dict, g_name);
    if (g == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetString(PyExc_NameError, "name 'g' is not defined");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(g);
}

}  // namespace velmora

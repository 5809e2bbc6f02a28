#include "common/objects.hpp"

namespace velmora {

bool has_entry(py::handle table, py::handle key) {
    if (PyDict_Check(table.ptr())) {
        PyObject* value = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return value != nullptr && value != Py_None;
    }
    // table.get(key) is not None, for any other mapping.
    return !table.attr("get")(key).is_none();
}

void delete_entry(py::handle table, py::handle key) {
    if (PyObject_DelItem(table.ptr(), key.ptr()) != 0) throw py::error_already_set();
}

py::object call_with_keywords(py::handle function, const py::tuple& args, const py::dict& kwargs) {
    PyObject* result = PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace velmora

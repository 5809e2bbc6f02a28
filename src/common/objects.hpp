// Small helpers over the runtime's objects that every subsystem uses.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// Whether table[key] holds a value other than None (an absent key counts as none).
bool has_entry(py::handle table, py::handle key);

// del table[key]: the runtime's KeyError when the key is absent.
void delete_entry(py::handle table, py::handle key);

// function(*args, **kwargs).
py::object call_with_keywords(py::handle function, const py::tuple& args, const py::dict& kwargs);

// Failures the module absorbs where it absorbs any: the runtime's ordinary
// exceptions, not interrupts or exits.
inline bool is_ordinary_failure(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
}

}  // namespace velmora

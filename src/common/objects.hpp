// Small helpers over the runtime's objects that every subsystem uses.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace velmora {
namespace py = pybind11;

// Whether table[key] holds a value other than None (an absent key counts as none).
bool has_entry(py::handle table, py::handle key);

// del table[key]: the runtime's KeyError when the key is absent.
void delete_entry(py::handle table, py::handle key);

// function(*args, **kwargs).
py::object call_with_keywords(py::handle function, const py::tuple& args, const py::dict& kwargs);

// Calls with the arguments as they stand, without building a tuple or a dict
// where the runtime can take them so (vectorcall, 3.8 on; older runtimes get a
// fresh tuple and dict). `slots[0]` is scratch space the callee may use, the
// arguments follow: `positional` values, then one value per name in `names`
// (a tuple of texts, or a null handle for none).
py::object call_slots(py::handle function, PyObject** slots, std::size_t positional, py::handle names);

// As call_slots on object.name, without making the bound method where the
// runtime allows (3.9 on). `slots[0]` is scratch, `slots[1]` is left for the object.
py::object call_method_slots(py::handle object, py::handle name, PyObject** slots, std::size_t positional,
                             py::handle names);

// function(args...): positional arguments only.
template <typename... Args>
py::object call(py::handle function, const Args&... args) {
    PyObject* slots[] = {nullptr, py::handle(args).ptr()...};
    return call_slots(function, slots, sizeof...(Args), py::handle());
}

// object.name(args...), the name an interned text made once.
template <typename... Args>
py::object call_method(py::handle object, py::handle name, const Args&... args) {
    PyObject* slots[] = {nullptr, nullptr, py::handle(args).ptr()...};
    return call_method_slots(object, name, slots, sizeof...(Args), py::handle());
}

// table[key] through the generic item protocol, for whatever item() does not
// find on its direct road.
py::object item_slow(py::handle table, py::handle key);

// table[key] for a dict without the generic item protocol; the runtime's
// KeyError when the key is missing, and any other mapping through its own [].
// Inline: record fields are read many times per code on every bar.
inline py::object item(py::handle table, py::handle key) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* value = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    }
    return item_slow(table, key);
}

// Failures the module absorbs where it absorbs any: the runtime's ordinary
// exceptions, not interrupts or exits.
inline bool is_ordinary_failure(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
}

}  // namespace velmora

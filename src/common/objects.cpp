/*
 * Looks up and deletes entries and calls functions through the runtime's C interface, turning each
 * failure into a C++ exception. The slot calls take arguments from an array the caller lays out,
 * with the values of named arguments after the positional ones, and choose the runtime's call by
 * its version. A method call either puts the receiver in the array or fetches the bound method and
 * goes on as a function call.
 */
#include "common/objects.hpp"

namespace velmora {

bool has_entry(py::handle table, py::handle key) {
    if (PyDict_Check(table.ptr())) {
        // The reference is borrowed and only compared, so nothing is released. Null has two
        // meanings, told apart by the error state: an absent key, or a failed lookup such as an
        // unhashable key. A stored None counts as no entry.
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

namespace {

py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

#if PY_VERSION_HEX < 0x03080000
// Older runtimes: the classic call with a tuple of the positional values and a
// dict of the named ones, made fresh (the callee may keep either).
py::object call_classic(py::handle function, PyObject* const* args, std::size_t positional,
                        py::handle names) {
    py::tuple tuple(positional);
    for (std::size_t i = 0; i < positional; ++i) {
        // PyTuple_SET_ITEM takes over a reference while the caller keeps its own in the slots, so
        // one is added first.
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), args[i]);
    }
    if (!names) return steal_or_throw(PyObject_Call(function.ptr(), tuple.ptr(), nullptr));
    py::dict kwargs;
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(names.ptr(), k), args[positional + k]) != 0)
            throw py::error_already_set();
    }
    return steal_or_throw(PyObject_Call(function.ptr(), tuple.ptr(), kwargs.ptr()));
}
#endif

}  // namespace

py::object call_slots(py::handle function, PyObject** slots, std::size_t positional, py::handle names) {
#if PY_VERSION_HEX >= 0x03090000
    // slots[0] must exist and be writable: the offset flag lets the callee overwrite it for the
    // length of the call. With two positional values and one name, slots[1] and slots[2] are
    // positional and slots[3] is the named value, which the count of 2 leaves out.
    return steal_or_throw(PyObject_Vectorcall(function.ptr(), slots + 1,
                                              positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
#elif PY_VERSION_HEX >= 0x03080000
    return steal_or_throw(_PyObject_Vectorcall(function.ptr(), slots + 1,
                                               positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
#else
    return call_classic(function, slots + 1, positional, names);
#endif
}

py::object call_method_slots(py::handle object, py::handle name, PyObject** slots, std::size_t positional,
                             py::handle names) {
#if PY_VERSION_HEX >= 0x03090000
    // The receiver takes slots[1], so the arguments start at slots[2] and the count grows by one.
    // On the older path below, slots[1] is instead the spare slot of the function call.
    slots[1] = object.ptr();
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), slots + 1,
                                                    (positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    names.ptr()));
#else
    const py::object method = steal_or_throw(PyObject_GetAttr(object.ptr(), name.ptr()));
    return call_slots(method, slots + 1, positional, names);
#endif
}

py::object item_slow(py::handle table, py::handle key) {
    // An error already pending from a lookup in an exact dict is thrown as it is, before another
    // lookup could replace it.
    if (PyDict_CheckExact(table.ptr()) && PyErr_Occurred()) throw py::error_already_set();
    // Absent, or not a dict: the generic protocol raises the runtime's own KeyError.
    return steal_or_throw(PyObject_GetItem(table.ptr(), key.ptr()));
}

}  // namespace velmora

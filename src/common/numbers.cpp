/*
 * Does arithmetic, rounding, conversion and comparison on runtime objects, with shortcuts where a
 * value's exact type allows one. Arithmetic goes straight to the runtime's number protocol, and
 * one shared step turns its result into an owned object or a C++ exception. Comparisons meet in
 * one function that settles two exact floats itself and hands other pairs to the runtime. Floats
 * are rounded through decimal text, with results cached.
 */
#include "common/numbers.hpp"

#include "common/bits_cache.hpp"
#include "common/runtime.hpp"

#include <charconv>
#include <cstdint>
#include <cmath>

namespace velmora {
namespace {

// Takes over the new reference a runtime call returned; null means that call left an error set,
// which is rethrown. A borrowed reference passed here would be released once too often.
py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Two floats compare as the runtime compares them (IEEE, NaN unordered), without
// the round trip through its comparison protocol; every other pair goes through it.
bool compare_floats(double x, double y, int op) {
    switch (op) {
        case Py_LT: return x < y;
        case Py_LE: return x <= y;
        case Py_GT: return x > y;
        case Py_GE: return x >= y;
        case Py_EQ: return x == y;
        default: return x != y;
    }
}

bool compare(py::handle a, py::handle b, int op) {
    // NaN compared with itself is unequal here, while PyObject_RichCompareBool would answer equal
    // for one and the same object without looking at its value.
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr())) {
        return compare_floats(PyFloat_AS_DOUBLE(a.ptr()), PyFloat_AS_DOUBLE(b.ptr()), op);
    }
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace

py::object number(double value) { return steal_or_throw(PyFloat_FromDouble(value)); }
py::object number(long long value) { return steal_or_throw(PyLong_FromLongLong(value)); }

py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
}
py::object multiply(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}
py::object true_divide(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
py::object negate(py::handle a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }
py::object magnitude(py::handle a) { return steal_or_throw(PyNumber_Absolute(a.ptr())); }

namespace {

double correctly_rounded(double value, int digits) {
    // Fixed notation with `digits` decimals is the correctly rounded decimal of
    // the exact binary value (ties to even); reading it back gives the nearest double.
    char buf[400];
    // The largest double has 309 integer digits, so with a sign, a point and 20 decimals the text
    // takes 331 characters and fits the buffer. 2.675 at two digits is written 2.67, because its
    // binary value lies just below the half.
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    double rounded = value;
    std::from_chars(buf, written.ptr, rounded);
    return rounded;
}

}  // namespace

double round_double(double value, int digits) {
    if (!std::isfinite(value)) return value;
    // The same few rates and prices are rounded on every bar: kept by their exact bits.
    static BitsCache<double> cache;
    // The digits go in with the value because they change the result: 1.256 gives 1.26 at two, 1.3
    // at one.
    return cache.get(value, static_cast<std::uint32_t>(digits),
                     [digits](double v) { return correctly_rounded(v, digits); });
}

py::object round_to(py::handle value, int digits) {
    PyObject* obj = value.ptr();
    if (PyFloat_CheckExact(obj) && digits >= 0 && digits <= 20) {
        return number(round_double(PyFloat_AS_DOUBLE(obj), digits));
    }
    // Negative digits do change an integer (1234 at -2 gives 1200), so they go to the runtime, as
    // does a bool, which is not an exact int.
    if (PyLong_CheckExact(obj) && digits >= 0) return py::reinterpret_borrow<py::object>(value);
    static const py::handle round = runtime_attr("builtins", "round");
    return round(value, digits);
}

py::object truncate(py::handle value) {
    PyObject* obj = value.ptr();
    if (PyLong_CheckExact(obj)) return py::reinterpret_borrow<py::object>(value);
    // Numeric texts convert too; NaN and infinity raise, having no integer form.
    return steal_or_throw(PyNumber_Long(obj));
}

double to_double(py::handle value) {
    PyObject* obj = value.ptr();
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    // float(x) itself: numbers, objects with __float__ and numeric texts alike.
    const py::object converted = steal_or_throw(PyNumber_Float(obj));
    return PyFloat_AS_DOUBLE(converted.ptr());
}

bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool less_equal(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool greater_equal(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_zero(py::handle value) {
    // -0.0 counts as zero here and NaN does not.
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) == 0.0;
    static const py::handle zero = PyLong_FromLong(0);
    return equal(value, zero);
}

}  // namespace velmora

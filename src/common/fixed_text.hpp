// Keys, attribute names and messages that never change, made into the runtime's
// text objects once instead of on every bar. Interned, so their hash is computed
// once and a dictionary lookup with them is as cheap as the runtime's own.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// A handle that owns its text for the life of the runtime: nothing is released
// at shutdown, when the runtime may already be gone.
class FixedText : public py::handle {
public:
    explicit FixedText(const char* utf8) : py::handle(PyUnicode_InternFromString(utf8)) {
        if (!*this) throw py::error_already_set();
    }
};

}  // namespace velmora

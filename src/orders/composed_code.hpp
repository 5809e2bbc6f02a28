// The instrument code of a host record: number, ".", exchange suffix.
#pragma once

#include <pybind11/pybind11.h>

#include "common/numbers.hpp"

namespace velmora {
namespace py = pybind11;

// Plain concatenation of the record's two texts, as the host gives them.
inline py::object composed_code(py::handle record) {
    return add(add(record.attr("m_strInstrumentID"), py::str(".")), record.attr("m_strExchangeID"));
}

}  // namespace velmora

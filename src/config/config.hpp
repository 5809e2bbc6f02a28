// User configuration file, state file and the writer that saves both.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

void read_param_file(py::object context);
void write_param_file(py::object context);
void write_default_config_file(py::object context);

}  // namespace velmora

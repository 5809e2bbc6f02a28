// Pieces shared by the readers of the user configuration file and the state file.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// The files' text format: entries without enclosing braces. Full-width and
// typographic punctuation is made ASCII, everything after the last "}" is cut,
// the braces are added and the result is parsed with the runtime's json.
py::object parse_entries(const py::object& text);

// Second half of read_param_file: the state records of these codes into g.
void read_state_file(const py::object& context, const py::object& codes);

}  // namespace velmora

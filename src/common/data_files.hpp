// The run mode and the names of the module's own files: a back-test keeps its
// files apart from the live ones by the "./test_" prefix.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmora {
namespace py = pybind11;

// The user configuration file, the state file and the log file.
inline constexpr const char kConfigFileName[] = "velmora_config.txt";
inline constexpr const char kStateFileName[] = "velmora_param.tmp";
inline constexpr const char kLogFileName[] = "velmora_log.log";

// Whether the host's back-test attribute is set (a truth test, read each time).
bool back_testing(py::handle context);

// "./test_" + name while back-testing, "./" + name otherwise.
std::string data_file(py::handle context, const char* name);

}  // namespace velmora

// The user configuration file and the state file as one pair on disk.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmora {
namespace py = pybind11;

// Before the pair is read: in live mode takes the folder's lock (one live
// session per folder), then finishes or undoes a save that was cut short.
// False, after one console line saying why, when the files must not be used.
bool claim_param_files(const py::object& context);

// Whether this process may work on the files: always in a back-test; in live
// mode when it holds the folder's lock (taking it when free).
bool owns_param_files(const py::object& context);

// In live mode only the holder of the folder's lock saves: for any other
// process this raises BlockingIOError (taking the lock when it is free).
void refuse_unless_owner(const py::object& context);

// Writes both texts as one pair (durable in live mode).
void save_param_files(const py::object& context, std::string plan_text, std::string state_text);

}  // namespace velmora

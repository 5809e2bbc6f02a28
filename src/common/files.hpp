// Whole-file text I/O through the runtime's io.open, so the encoding is the
// system's default and line ends are the platform's, as on the host.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmora {
namespace py = pybind11;

// Reads the whole file as text (the runtime's exception on any failure).
py::object read_text(const std::string& path);

// Appends text, creating the file when missing.
void append_text(const std::string& path, const py::handle& text);

// Replaces the file with this text: written to a temporary file beside it and
// moved over it, so the old content stays whole until the new one is complete.
// `durable` also flushes the data to disk before the move.
void replace_text(const std::string& path, const py::handle& text, bool durable);

}  // namespace velmora

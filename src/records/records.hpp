// Strategy log file, trade record file and the date helper.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

namespace velmora {
namespace py = pybind11;

void write_trade_rec(py::object code, py::object name, py::object trade_date, py::object price,
                     py::object amount);
bool file_exist(py::object path);
void write_log_file(py::object context, py::object code, py::object text);
py::object get_days(py::object start_date, py::object end_date);

// The log lines of a change that must be applied whole (a fill, the end of a
// plan): a line that cannot be written (a full disk) stops nothing, and the
// first such failure is raised by raise_failure() once the change is applied
// and saved. Otherwise the plan would change in memory with its save undone.
class DeferredLog {
public:
    explicit DeferredLog(py::object context) : context_(std::move(context)) {}

    void write(py::handle code, const py::str& text);

    // Raises the first failure, if there was one.
    void raise_failure();

private:
    py::object context_;
    std::optional<py::error_already_set> failure_;
};

}  // namespace velmora

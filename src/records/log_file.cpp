#include <string>

#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/files.hpp"
#include "common/forms.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "host/shared.hpp"
#include "records/records.hpp"

namespace velmora {
namespace {

// Local wall-clock time of the machine, not the bar time.
std::string wall_clock_stamp() {
    static const py::handle strftime = runtime_attr("time", "strftime");
    static const py::handle format = py::str("%Y-%m-%d %H:%M:%S").release();  // kept for the runtime's life
    return call(strftime, format).cast<std::string>();
}

// The instrument's configured name, when the plans hold a record for the code.
// Before the first successful read there are no plans yet: no name then.
std::string name_prefix(const py::handle& code) {
    const py::object g = shared();
    if (!g.contains("paramObj")) return "";
    const py::object plans = g["paramObj"];
    if (!has_entry(plans, code)) return "";
    return text_form(plans[code]["name"]);
}

}  // namespace

void write_log_file(py::object context, py::object code, py::object text) {
    const std::string message = text_form(code) + text_form(text);
    const std::string path = data_file(context, kLogFileName);
    append_text(path, py::str(wall_clock_stamp() + " " + message + "\n"));
    print_line(name_prefix(code) + message);
}

void DeferredLog::write(py::handle code, const py::str& text) {
    try {
        write_log_file(context_, py::reinterpret_borrow<py::object>(code), text);
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        if (!failure_) failure_ = error;
    }
}

void DeferredLog::raise_failure() {
    if (!failure_) return;
    py::error_already_set failure = *failure_;
    failure_.reset();
    throw failure;
}

}  // namespace velmora

#include "common/runtime.hpp"
#include "records/records.hpp"

namespace velmora {
namespace {

py::object calendar_date(const py::object& text) {
    // Kept for the runtime's life, like the module it comes from.
    static const py::handle strptime =
        py::object(runtime_attr("datetime", "datetime").attr("strptime")).release();
    return strptime(text, "%Y-%m-%d").attr("date")();
}

}  // namespace

// Calendar days between the dates: a daylight-saving change in between does not
// make a day shorter here.
py::object get_days(py::object start_date, py::object end_date) {
    const py::object start = calendar_date(start_date);
    const py::object end = calendar_date(end_date);
    return (end - start).attr("days");
}

}  // namespace velmora

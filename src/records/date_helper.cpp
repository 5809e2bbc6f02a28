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
py::object getDays(py::object startDate, py::object endDate) {
    const py::object start = calendar_date(startDate);
    const py::object end = calendar_date(endDate);
    return (end - start).attr("days");
}

}  // namespace velmora

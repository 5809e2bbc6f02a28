/*
 * Retires a plan once its planned position is 0 or less, removing the code's records and its
 * managed-list entry.
 */
#include "grid/plan_end.hpp"

#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "host/host.hpp"
#include "host/shared.hpp"
#include "records/records.hpp"

namespace velmora {

void end_plan_if_used_up(DeferredLog& log, py::object code, py::object plan) {
    if (!less_equal(plan["planPositionAmount"], number(0LL))) return;

    const py::object g = shared();
    log.write(code, py::str(" 计划完成"));
    delete_entry(g["paramObj"], code);
    delete_entry(g["otherParamObj"], code);
    del_security(code);
    // Tested after the deletion, since only then is the dictionary empty for the last plan;
    // handlebar returns early once the flag is set.
    if (!truthy(g["paramObj"])) {
        g["plan_completed"] = true;
        log.write(py::str(""), py::str("所有计划完成"));
    }
}

}  // namespace velmora

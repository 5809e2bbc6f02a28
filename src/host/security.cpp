#include "common/numbers.hpp"
#include "host/host.hpp"
#include "host/shared.hpp"

namespace velmora {

// The managed list is replaced, never changed in place, so a walk over the old
// list that is under way still visits every code it held.
void del_security(py::object code) {
    py::object g = shared();
    py::list kept;
    for (py::handle each : g["security"]) {
        if (!equal(each, code)) kept.append(each);
    }
    g["security"] = kept;
}

}  // namespace velmora

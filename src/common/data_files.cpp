#include "common/data_files.hpp"

#include "common/fixed_text.hpp"
#include "common/numbers.hpp"

namespace velmora {

bool back_testing(py::handle context) {
    // Asked on every step of every code: the attribute name is made once.
    static const FixedText* const attribute = new FixedText("do_back_test");
    return truthy(context.attr(*attribute));
}

std::string data_file(py::handle context, const char* name) {
    return std::string(back_testing(context) ? "./test_" : "./") + name;
}

}  // namespace velmora

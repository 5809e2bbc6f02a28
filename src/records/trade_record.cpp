#include <string>

#include "common/console.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "host/shared.hpp"
#include "records/records.hpp"

namespace velmora {
namespace {

// A code is part of a file name: it must not lead out of the working folder.
bool names_a_path(const std::string& code) {
    return code.find('/') != std::string::npos || code.find('\\') != std::string::npos ||
           code.find("..") != std::string::npos;
}

}  // namespace

bool file_exist(py::object path) {
    // An integer would open, and then close, one of the process's file descriptors.
    if (PyLong_Check(path.ptr())) return false;
    static const py::handle open = runtime_attr("io", "open");
    try {
        open(path, "r").attr("close")();
        return true;
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        return false;
    }
}

void write_trade_rec(py::object code, py::object /*name*/, py::object /*trade_date*/,
                     py::object /*price*/, py::object amount) {
    if (!PyUnicode_Check(code.ptr())) throw py::type_error("the instrument code must be a text");
    const std::string code_text = code.cast<std::string>();
    if (names_a_path(code_text)) {
        print_line("代码" + code_text + "含路径字符，不能用作交易记录文件名");
        return;
    }
    const py::str path("./velmora_trade_" + code_text + ".csv");
    // A new trade record cannot begin with a sale.
    if (!file_exist(path) && less(amount, py::int_(0))) {
        const py::object name = shared()["paramObj"][code]["name"];
        print_line(text_form(name) + code_text + "首次必须是买入");
    }
}

}  // namespace velmora

#include <optional>
#include <string>

#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "config/param_files.hpp"
#include "config/param_pair.hpp"
#include "host/shared.hpp"
#include "records/records.hpp"

namespace velmora {
namespace {

// How the messages about the plans end: "请检查", the file name, "文件".
const std::string kCheckConfigFile = std::string("请检查") + kConfigFileName + "文件";

// The plan fields in the order they are checked for presence.
const char* const checked_plan_fields[] = {
    "name",          "upPrice",   "downPrice",     "upGridRate",   "downGridRate",
    "oneGridAmount", "basePrice", "firstBuyGrids", "firstBuyFlag", "planPositionAmount",
};

void log_problem(const py::object& context, const py::object& code, const std::string& text) {
    write_log_file(context, code, py::str(text));
}

// The file's whole text, or the reason it could not be opened, read or decoded.
struct ConfigText {
    std::string path;
    std::optional<py::object> text;
    std::optional<py::error_already_set> failure;
};

ConfigText config_text(const py::object& context) {
    ConfigText read{data_file(context, kConfigFileName), std::nullopt, std::nullopt};
    try {
        read.text = read_text(read.path);
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        read.failure = error;
    }
    return read;
}

// Only a path where nothing at all exists gets the sample: a file that is
// there but unreadable (another encoding, no access, a dangling link) is the
// user's, and appending to it would let the sample's plans replace theirs.
bool nothing_at(const std::string& path, const py::error_already_set& failure) {
    static const py::handle lexists =
        py::object(os_module().attr("path").attr("lexists")).release();
    return failure.matches(PyExc_FileNotFoundError) && !truthy(lexists(path));
}

std::string unreadable_reason(const py::error_already_set& failure) {
    if (failure.matches(PyExc_UnicodeDecodeError)) {
        return "不是" + text_form(failure.value().attr("encoding")) + "编码的文本";
    }
    if (failure.matches(PyExc_PermissionError)) return "没有读取权限";
    if (failure.matches(PyExc_IsADirectoryError)) return "这是一个文件夹";
    if (failure.matches(PyExc_FileNotFoundError)) return "这是指向不存在的文件的链接";
    return text_form(py::str(failure.value()));
}

void report_unreadable(const ConfigText& read) {
    print_line("错误：配置文件" + read.path + "无法读取（" + unreadable_reason(*read.failure) +
               "），没有写入样例配置，请检查后重启策略！");
}

// A text without any "}" holds no complete record. Blanks and line ends alone
// are an empty plan list; anything else is a record cut short (or the zeros a
// power cut can leave), which must not read as "no plans" and be saved empty.
void raise_if_cut_short(const py::object& text) {
    if (text.attr("rfind")("}").cast<Py_ssize_t>() >= 0) return;
    if (py::len(text.attr("strip")(" \t\r\n")) == 0) return;
    PyErr_SetString(PyExc_ValueError, "the configuration holds no complete record");
    throw py::error_already_set();
}

// An empty (or nearly empty) file is how a finished plan shows.
bool too_short(const py::object& context, const py::object& text) {
    if (py::len(text) >= 10) return false;
    print_values({py::str("计划全部完成或者参数错误，"),
                  py::str(data_file(context, kConfigFileName)),
                  py::str("，请检查bin.x64目录！")});
    return true;
}

// The first required field the record lacks (absent or null), if any.
const char* first_missing_field(const py::object& record) {
    for (const char* field : checked_plan_fields) {
        if (!has_entry(record, py::str(field))) return field;
    }
    return nullptr;
}

// Checks every plan in file order; false when a missing field ends the read.
// A bad price range is logged but the read goes on.
bool plans_complete(const py::object& context, const py::object& plans, py::list& codes,
                    const py::object& g) {
    for (py::handle each : plans) {
        const py::object code = py::reinterpret_borrow<py::object>(each);
        codes.append(code);
        const py::object record = plans[code];
        if (!PyDict_Check(record.ptr())) {
            PyErr_SetString(PyExc_TypeError, "a plan record is not an object");
            throw py::error_already_set();
        }
        if (const char* field = first_missing_field(record)) {
            log_problem(context, code,
                        std::string("参数错误：") + field + "不存在，" + kCheckConfigFile);
            g["param_is_ok"] = false;
            return false;
        }
        if (less_equal(record["upPrice"], record["downPrice"])) {
            log_problem(context, code, std::string("参数错误：上限价格不能小于下限价格，") + kCheckConfigFile);
            g["param_is_ok"] = false;
        }
    }
    return true;
}

// Parses, checks and stores the plans; false when the read ends here.
bool store_plans(const py::object& context, const py::object& text, py::list& codes,
                 const py::object& g) {
    raise_if_cut_short(text);
    const py::object plans = parse_entries(text);
    if (!plans_complete(context, plans, codes, g)) return false;
    g["paramObj"] = plans;
    g["security"] = codes;
    print_line("用户参数读取成功");
    return true;
}

}  // namespace

void read_param_file(py::object context) {
    const py::object g = shared();
    g["param_is_ok"] = true;
    if (!claim_param_files(context)) {
        g["param_is_ok"] = false;
        return;
    }

    const ConfigText read = config_text(context);
    if (!read.text) {
        // Cleared first: a sample that cannot be written still leaves the plans rejected.
        g["param_is_ok"] = false;
        if (nothing_at(read.path, *read.failure)) {
            write_default_config_file(context);
        } else {
            report_unreadable(read);
        }
        return;
    }
    const py::object& text = *read.text;
    if (too_short(context, text)) {
        g["param_is_ok"] = false;
        return;
    }

    py::list codes;
    try {
        if (!store_plans(context, text, codes, g)) return;
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        log_problem(context, py::str(""), std::string("错误：用户参数错误，") + kCheckConfigFile + "！");
        g["param_is_ok"] = false;
        return;
    }
    read_state_file(context, codes);
}

}  // namespace velmora

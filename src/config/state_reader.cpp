#include <optional>
#include <string>

#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/files.hpp"
#include "common/objects.hpp"
#include "config/param_files.hpp"
#include "config/state_defaults.hpp"
#include "host/shared.hpp"
#include "records/records.hpp"

namespace velmora {
namespace {

// The state fields that must be present, in the order they are checked.
const char* const checked_state_fields[] = {
    "inflectPointRestart", "code", "fallbackRate", "reboundRate",
    "max_price",           "min_price", "lastTradeType",
};

// A field's key as the records read from the file have it: interned, so the
// lookups of every bar are identity hits in these records too.
py::object field_key(const char* field) {
    PyObject* key = PyUnicode_InternFromString(field);
    if (key == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(key);
}

// A new record for every call: no two codes share one.
py::dict default_state(const py::object& code) {
    py::dict record;
    record[field_key("code")] = code;
    record[field_key("fallbackRate")] = kLeastThreshold;
    record[field_key("reboundRate")] = kLeastThreshold;
    record[field_key("max_price")] = 0;
    record[field_key("min_price")] = 999999;
    record[field_key("lastTradeType")] = "买入";
    record[field_key("inflectPointRestart")] = "半坡重启";
    record[field_key("lastCloseDate")] = kNoCloseDate;
    record[field_key("lastClosePrice")] = 0;
    return record;
}

py::dict default_states(const py::object& codes) {
    py::dict states;
    for (py::handle code : codes) states[code] = default_state(py::reinterpret_borrow<py::object>(code));
    return states;
}

void raise_not_a_record() {
    PyErr_SetString(PyExc_TypeError, "a state record is not an object");
    throw py::error_already_set();
}

// Without a reference close the ex-rights adjustment starts afresh: both go back.
void repair_reference_close(const py::object& record) {
    if (has_entry(record, py::str("lastCloseDate")) && has_entry(record, py::str("lastClosePrice"))) return;
    record[field_key("lastCloseDate")] = kNoCloseDate;
    record[field_key("lastClosePrice")] = 0;
}

const char* first_missing_field(const py::object& record) {
    for (const char* field : checked_state_fields) {
        if (!has_entry(record, py::str(field))) return field;
    }
    return nullptr;
}

struct StateRead {
    py::object states;        // the parsed records, completed
    py::object faulty_code;   // set when a record lacks a checked field
};

// Reads and completes the records; the runtime's error when the file is unusable.
StateRead parsed_states(const py::object& context, const py::object& codes) {
    const py::object states = parse_entries(read_text(data_file(context, kStateFileName)));
    for (py::handle each : codes) {
        const py::object code = py::reinterpret_borrow<py::object>(each);
        if (!has_entry(states, code)) {
            states[code] = default_state(code);
            continue;
        }
        const py::object record = states[code];
        if (!PyDict_Check(record.ptr())) raise_not_a_record();
        repair_reference_close(record);
        if (first_missing_field(record) != nullptr) return {states, code};
    }
    return {states, py::object()};
}

// The parsed state, or nothing when the file is missing, unreadable or damaged.
std::optional<StateRead> try_parsed_states(const py::object& context, const py::object& codes) {
    try {
        return parsed_states(context, codes);
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        return std::nullopt;
    }
}

}  // namespace

void read_state_file(const py::object& context, const py::object& codes) {
    const py::object g = shared();
    const std::optional<StateRead> read = try_parsed_states(context, codes);
    if (read && read->faulty_code) {
        write_log_file(context, read->faulty_code,
                       py::str(std::string("系统参数错误：请联系客服，检查") + kStateFileName + "文件"));
        g["param_is_ok"] = false;
        return;
    }
    if (read) {
        g["otherParamObj"] = read->states;
        print_line("系统参数读取成功");
    } else {
        g["otherParamObj"] = default_states(codes);
        print_line("系统参数读取错误，采用初始值！");
    }
    const py::object security = g["security"];
    print_values({py::str("当前股票、基金数量："), py::int_(py::len(security)), security});
}

}  // namespace velmora

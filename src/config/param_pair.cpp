#include "config/param_pair.hpp"

#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/file_pair.hpp"
#include "common/folder_lock.hpp"
#include "common/objects.hpp"

namespace velmora {
namespace {

const char* const live_lock_file = "./velmora.lock";

std::string plan_file(const py::object& context) { return data_file(context, kConfigFileName); }
std::string state_file(const py::object& context) { return data_file(context, kStateFileName); }

std::string reason(py::error_already_set& error) {
    return py::str(error.value()).cast<std::string>();
}

// Back-tests keep their own file names and are not locked against live runs.
bool holds_live_lock(const py::object& context) {
    if (back_testing(context)) return true;
    try {
        if (hold_lock(live_lock_file)) return true;
        print_line(std::string("错误：另一个实盘策略正在使用本目录（") + live_lock_file +
                   "已被锁定），本策略不交易！");
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        print_line(std::string("错误：无法锁定") + live_lock_file + "（" + reason(error) +
                   "），本策略不交易！");
    }
    return false;
}

}  // namespace

bool claim_param_files(const py::object& context) {
    if (!holds_live_lock(context)) return false;
    try {
        settle_pair(plan_file(context), state_file(context), !back_testing(context));
        return true;
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        print_line("错误：上次的参数保存无法完成（" + reason(error) + "），本策略不交易！");
        return false;
    }
}

void save_param_files(const py::object& context, std::string plan_text, std::string state_text) {
    // Live saves reach the disk before they count; back-tests save far too often for that.
    save_pair({plan_file(context), std::move(plan_text)}, {state_file(context), std::move(state_text)},
              !back_testing(context));
}

}  // namespace velmora

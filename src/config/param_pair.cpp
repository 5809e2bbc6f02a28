/*
 * Guards the configuration and state files with one folder lock in live mode, and settles or saves
 * them as a pair. Back-tests pass every check here without touching the lock. A live session
 * claims the files before reading them; later checks ask for the lock again through hold_lock, and
 * differ in how they report a refusal: a console line, a plain false or an exception.
 */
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
    // Both ways of failing, a lock held elsewhere and an ordinary exception while locking, print
    // their own line and end in false; interrupts and exits pass through.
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

// Built from errno, message and file name, so a handler can read the lock file's name from the
// exception as with any OSError.
[[noreturn]] void raise_held_elsewhere() {
    static const py::handle blocking = py::object(py::module_::import("builtins").attr("BlockingIOError")).release();
    static const int would_block = py::module_::import("errno").attr("EAGAIN").cast<int>();
    const py::object error = py::handle(blocking)(
        would_block, "another live session holds this folder; nothing was saved", live_lock_file);
    PyErr_SetObject(blocking.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace

// Silent, unlike holds_live_lock: an ordinary locking failure simply counts as not owning.
bool owns_param_files(const py::object& context) {
    if (back_testing(context)) return true;
    try {
        return hold_lock(live_lock_file);
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        return false;
    }
}

bool claim_param_files(const py::object& context) {
    // The lock comes first because settling may change both files, which another live session
    // could be using.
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

void refuse_unless_owner(const py::object& context) {
    // An exception from hold_lock itself goes to the caller unchanged; only a plain false becomes
    // BlockingIOError.
    if (!back_testing(context) && !hold_lock(live_lock_file)) raise_held_elsewhere();
}

void save_param_files(const py::object& context, std::string plan_text, std::string state_text) {
    // Live saves reach the disk before they count; back-tests save far too often for that.
    save_pair({plan_file(context), std::move(plan_text)}, {state_file(context), std::move(state_text)},
              !back_testing(context));
}

}  // namespace velmora

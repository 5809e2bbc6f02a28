#include <optional>
#include <string>
#include <unordered_map>

#include "common/console.hpp"
#include "common/files.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"
#include "common/system_calls.hpp"
#include "host/shared.hpp"
#include "records/records.hpp"
#include "records/trade_journal.hpp"

namespace velmora {
namespace {

// A code is part of a file name: it must not lead out of the working folder.
bool names_a_path(const std::string& code) {
    return code.find('/') != std::string::npos || code.find('\\') != std::string::npos ||
           code.find("..") != std::string::npos;
}

// A trade argument that is a number: its text form as the row shows it, and its value.
std::string number_argument(const py::handle& value, const char* what, double& parsed) {
    PyObject* obj = value.ptr();
    if (PyBool_Check(obj) || !(PyLong_Check(obj) || PyFloat_Check(obj))) {
        throw py::type_error(std::string("the trade ") + what + " must be a number");
    }
    const std::string text = text_form(value);
    if (!read_journal_number(text, parsed)) {
        throw py::value_error(std::string("the trade ") + what + " must be a finite number, not " + text);
    }
    return text;
}

JournalTrade trade_of(const std::string& code, const py::object& name, const py::object& trade_date,
                      const py::object& price, const py::object& amount) {
    JournalTrade trade;
    trade.code = code;
    trade.name = text_form(name);
    trade.time = text_form(trade_date);
    trade.sale = less(amount, py::int_(0));
    trade.price_text = number_argument(price, "price", trade.price);
    trade.shares_text = number_argument(magnitude(amount), "amount", trade.shares);
    trade.integral_shares = PyLong_Check(amount.ptr());
    return trade;
}

// The field that cannot be written as one field of a row, or nullptr.
const char* unfit_field(const JournalTrade& trade) {
    if (!fits_journal_field(trade.code)) return "代码";
    if (!fits_journal_field(trade.name)) return "名称";
    if (!fits_journal_field(trade.time)) return "交易时间";
    return nullptr;
}

std::string failure_name(py::error_already_set& error) {
    return error.type().attr("__name__").cast<std::string>();
}

// The journal as its file leaves it; nullopt (after a console line) when the
// file cannot be read as one. A damaged file is left as it is.
std::optional<TradeJournal> read_journal(const std::string& path, const std::string& code) {
    std::string text;
    try {
        text = utf8_text(read_text(path));
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        print_line("交易记录文件" + path + "无法读取（" + failure_name(error) + "），本次交易未写入");
        return std::nullopt;
    }
    std::string damage;
    std::optional<TradeJournal> journal = TradeJournal::read(text, code, damage);
    if (!journal) {
        print_line("交易记录文件" + path + "已损坏（" + damage + "），本次交易未写入，请检查该文件");
    }
    return journal;
}

// The journal of each file as this process last left it, beside the file's
// stamp right after that append. A fill is journalled on every trade, and
// reading the whole file back for each one makes a long back-test quadratic:
// while the file still shows that stamp (same device, inode, size and
// modification time), nothing else has written it and its rows are the ones
// worked out here. Any doubt means reading the file.
class KnownJournals {
public:
    // The journal of the file, taken out of the memory (a journal of many open
    // purchases is not copied); nothing when the file is not as it was left.
    std::optional<TradeJournal> take(const std::string& path) {
        const auto known = journals_.find(path);
        if (known == journals_.end()) return std::nullopt;
        Known taken = std::move(known->second);
        journals_.erase(known);
        const std::optional<FileStamp> now = current_stamp(path);
        if (!now || !now->regular || !now->same_file_as(taken.stamp)) return std::nullopt;
        return std::move(taken.journal);
    }

    void remember(const std::string& path, TradeJournal journal) {
        const std::optional<FileStamp> now = current_stamp(path);
        if (now && now->regular) journals_.insert_or_assign(path, Known{*now, std::move(journal)});
    }

private:
    struct Known {
        FileStamp stamp;
        TradeJournal journal;
    };

    static std::optional<FileStamp> current_stamp(const std::string& path) {
        try {
            return stamp_of(path);
        } catch (py::error_already_set& error) {
            if (!is_ordinary_failure(error)) throw;
            return std::nullopt;
        }
    }

    std::unordered_map<std::string, Known> journals_;
};

KnownJournals& known_journals() {
    static KnownJournals* const known = new KnownJournals();  // with the runtime's lock held
    return *known;
}

// The journal the file holds: an empty one for a missing file; as this process
// left it when the file is untouched since; else read back from the file.
// Whatever was remembered of the file is taken out first, so a failed append
// leaves nothing remembered.
std::optional<TradeJournal> journal_of_file(const std::string& path, const std::string& code, bool exists) {
    std::optional<TradeJournal> known = known_journals().take(path);
    if (!exists) return TradeJournal();
    if (known) return known;
    return read_journal(path, code);
}

// Appends the lines; a new file that could not take them (a text the system's
// encoding cannot write) is not left behind empty.
void append_lines(const std::string& path, const std::string& lines, bool existed) {
    try {
        append_text(path, py::str(lines));
    } catch (py::error_already_set&) {
        if (!existed) {
            static const py::handle os_remove = runtime_attr("os", "remove");
            try {
                os_remove(path);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
}

// Whether io.open(path, "r") would open the file, asked at the descriptor level
// when io.open is the runtime's own and the path a plain text: a journal row
// asks this first, and the buffered text file io.open would make for it costs
// several times the system calls. Nothing otherwise: io.open itself is asked.
std::optional<bool> opens_for_reading(py::handle open, py::handle path) {
    static const bool runtime_open =
        PyCFunction_Check(open.ptr()) && open.is(runtime_attr("_io", "open"));
    if (!runtime_open || !PyUnicode_CheckExact(path.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    if (utf8 == nullptr) {  // a lone surrogate: io.open says what the file system makes of it
        PyErr_Clear();
        return std::nullopt;
    }
    return system_calls::opens_for_reading(RuntimePath(std::string(utf8, static_cast<std::size_t>(size))));
}

}  // namespace

bool file_exist(py::object path) {
    // An integer would open, and then close, one of the process's file descriptors.
    if (PyLong_Check(path.ptr())) return false;
    static const py::handle open = runtime_attr("io", "open");
    try {
        if (const std::optional<bool> opens = opens_for_reading(open, path)) return *opens;
        open(path, "r").attr("close")();
        return true;
    } catch (py::error_already_set& error) {
        if (!is_ordinary_failure(error)) throw;
        return false;
    }
}

// One row per trade in "./velmora_trade_" + code + ".csv", worked out from the
// rows before it (see trade_journal.hpp).
void write_trade_rec(py::object code, py::object name, py::object trade_date, py::object price,
                     py::object amount) {
    if (!PyUnicode_Check(code.ptr())) throw py::type_error("the instrument code must be a text");
    const std::string code_text = utf8_text(code);  // UnicodeEncodeError for a lone surrogate
    if (names_a_path(code_text)) {
        print_line("代码" + code_text + "含路径字符，不能用作交易记录文件名");
        return;
    }
    const std::string path = "./velmora_trade_" + code_text + ".csv";
    const bool exists = file_exist(py::str(path));
    // A new trade record cannot begin with a sale.
    if (!exists && less(amount, py::int_(0))) {
        const py::object plan_name = shared()["paramObj"][code]["name"];
        print_line(text_form(plan_name) + code_text + "首次必须是买入");
        return;
    }
    const JournalTrade trade = trade_of(code_text, name, trade_date, price, amount);
    if (const char* column = unfit_field(trade)) {
        print_line(std::string("交易记录未写入：") + column + "含换行、首尾空格或连续四个空格");
        return;
    }
    std::optional<TradeJournal> journal = journal_of_file(path, code_text, exists);
    if (!journal) return;
    const std::string lines = journal->append(trade);
    append_lines(path, lines, exists);
    known_journals().remember(path, std::move(*journal));
}

}  // namespace velmora

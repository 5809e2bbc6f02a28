#include "records/trade_journal.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/forms.hpp"
#include "common/numbers.hpp"

namespace velmora {
namespace {

const char* const kSeparator = "    ";
const char* const kPurchase = "买入";
const char* const kSale = "卖出";
const char* const kOpen = "进行中";
const char* const kCompleted = "计划完成";
const char* const kNone = "-";  // a column that does not apply to the row
const std::size_t kColumns = 15;
enum Column { kCode = 0, kType = 3, kPrice = 4, kShares = 5 };

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
    parts.push_back(text.substr(from));
    return parts;
}

bool integral_text(const std::string& text) {
    return text.find_first_of(".eE") == std::string::npos;
}

// Money to the fen, as the runtime's round(x, 2); a zero never shows a sign.
std::string money(double value) {
    const double rounded = round_double(value, 2);
    return float_text(rounded == 0.0 ? 0.0 : rounded);
}

std::string whole_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", value == 0.0 ? 0.0 : value);
    return buffer;
}

std::string join(const std::vector<std::string>& fields) {
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) row += kSeparator;
        row += fields[i];
    }
    return row;
}

std::string line_damage(std::size_t number, const std::string& why) {
    return "第" + std::to_string(number) + "行" + why;
}

}  // namespace

bool read_journal_number(const std::string& text, double& value) {
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

const std::string& journal_header() {
    static const std::string header = join({"代码", "名称", "交易时间", "交易类型", "交易价格", "交易份额",
                                            "交易金额（元）", "总购买成本（元）", "持仓总份额", "当前市值",
                                            "累计盈亏", "计划状态", "对应买入时间", "对应买入金额",
                                            "对应买入价格"});
    return header;
}

bool fits_journal_field(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) return false;
    if (text.find(kSeparator) != std::string::npos) return false;
    return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

std::optional<TradeJournal> TradeJournal::read(const std::string& text, const std::string& code,
                                               std::string& damage) {
    TradeJournal journal;
    if (text.empty()) return journal;
    if (text.back() != '\n') {
        damage = "最后一行不完整";
        return std::nullopt;
    }
    std::vector<std::string> lines = split(text.substr(0, text.size() - 1), "\n");
    if (lines.front() != journal_header()) {
        damage = line_damage(1, "不是交易记录的表头");
        return std::nullopt;
    }
    journal.has_header_ = true;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        const std::vector<std::string> fields = split(lines[i], kSeparator);
        if (fields.size() != kColumns) {
            damage = line_damage(number, "应有15列，实有" + std::to_string(fields.size()) + "列");
            return std::nullopt;
        }
        JournalTrade trade;
        trade.code = fields[kCode];
        trade.name = fields[1];
        trade.time = fields[2];
        trade.price_text = fields[kPrice];
        trade.shares_text = fields[kShares];
        if (trade.code != code) {
            damage = line_damage(number, "的代码" + trade.code + "不是" + code);
            return std::nullopt;
        }
        if (fields[kType] != kPurchase && fields[kType] != kSale) {
            damage = line_damage(number, "的交易类型" + fields[kType] + "不是买入或卖出");
            return std::nullopt;
        }
        trade.sale = fields[kType] == kSale;
        if (!read_journal_number(trade.price_text, trade.price) ||
            !read_journal_number(trade.shares_text, trade.shares) ||
            trade.shares < 0) {
            damage = line_damage(number, "的交易价格或交易份额不是数字");
            return std::nullopt;
        }
        trade.integral_shares = integral_text(trade.shares_text);
        journal.record(trade);
    }
    return journal;
}

TradeJournal::Closed TradeJournal::close_lots(double shares) {
    Closed closed;
    std::vector<std::string> times;
    while (shares > 0 && !open_.empty()) {
        OpenLot& lot = open_.back();
        const double taken = lot.shares < shares ? lot.shares : shares;
        times.push_back(lot.time);
        closed.amount += taken * lot.price;
        closed.shares += taken;
        closed.price = lot.price_text;
        shares -= taken;
        lot.shares -= taken;
        if (lot.shares <= 0) open_.pop_back();
    }
    if (times.empty()) return closed;
    for (std::size_t i = 0; i < times.size(); ++i) closed.times += (i ? ";" : "") + times[i];
    // Several purchases closed at once: their average price, to four decimals.
    if (times.size() > 1) closed.price = float_text(round_double(closed.amount / closed.shares, 4));
    return closed;
}

double TradeJournal::open_cost() const {
    double cost = 0.0;
    for (const OpenLot& lot : open_) cost += lot.shares * lot.price;
    return cost;
}

std::string TradeJournal::held_text() const {
    return integral_held_ ? whole_text(held_) : float_text(held_ == 0.0 ? 0.0 : held_);
}

std::string TradeJournal::record(const JournalTrade& trade) {
    const double amount = trade.price * trade.shares;
    integral_held_ = integral_held_ && trade.integral_shares;
    Closed closed;
    if (trade.sale) {
        closed = close_lots(trade.shares);
        held_ -= trade.shares;
        sold_ += amount;
    } else {
        if (trade.shares > 0) open_.push_back({trade.time, trade.price_text, trade.price, trade.shares});
        held_ += trade.shares;
        bought_ += amount;
    }
    const double value = held_ * trade.price;
    const bool matched = closed.shares > 0;
    return join({trade.code, trade.name, trade.time, trade.sale ? kSale : kPurchase, trade.price_text,
                 trade.shares_text, money(amount), money(open_cost()), held_text(), money(value),
                 money(sold_ - bought_ + value), trade.sale && held_ <= 0 ? kCompleted : kOpen,
                 matched ? closed.times : kNone, matched ? money(closed.amount) : kNone,
                 matched ? closed.price : kNone});
}

}  // namespace velmora

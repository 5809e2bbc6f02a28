/*
 * Rebuilds the trading position of one code from its journal text and produces the text of further
 * rows. read() checks the rows in order and replays them through apply(), which keeps the open
 * purchases and the running totals; append() sends a new trade through the same apply() and
 * formats the result. Rows must therefore arrive in trading order, since a sale closes the
 * purchases that came before it. Nothing here touches a file: the caller supplies the text and
 * stores what append() returns.
 */
#include "records/trade_journal.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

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
// Zero-based positions in a split row; they must follow the column order of journal_header() and
// record().
enum Column { kCode = 0, kType = 3, kPrice = 4, kShares = 5 };

// Views into `text`, which must outlive them: a journal text is split once, as it is read.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
    // The rest after the last separator is a part even when empty, so the result never is: ""
    // gives one empty part.
    parts.push_back(text.substr(from));
    return parts;
}

bool integral_text(const std::string& text) {
    // Judges the spelling, not the value: "100" is integral, "100.0" and "1e2" are not.
    // held_text() then shows holdings in the style the shares were written in.
    return text.find_first_of(".eE") == std::string::npos;
}

// Money to the fen, as the runtime's round(x, 2); a zero never shows a sign.
std::string money(double value) {
    const double rounded = round_double(value, 2);
    // A value such as -0.001 rounds to -0.0, which compares equal to 0.0 and is replaced by the
    // unsigned zero.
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

// The character check keeps out "inf", "nan" and spaces, and from_chars must consume the whole
// text, so "1.5.2" fails. On false, value may already have been overwritten.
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
    // A space at either end would run into the separator: "A " followed by four spaces splits
    // after "A", and the next field gains a leading space. An empty field still splits correctly.
    return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

// Empty text gives an empty journal. On nullopt, damage holds the reason; otherwise damage is left
// as it was.
std::optional<TradeJournal> TradeJournal::read(const std::string& text, const std::string& code,
                                               std::string& damage) {
    TradeJournal journal;
    if (text.empty()) return journal;
    // A header without its line end is still complete, so it is accepted and lead_in() supplies
    // the missing newline.
    if (text == journal_header()) {
        journal.has_header_ = true;
        journal.header_unterminated_ = true;
        return journal;
    }
    // A last row without its line end may have been cut inside a number and still look valid, so
    // it is refused before any row is parsed.
    if (text.back() != '\n') {
        damage = "最后一行不完整";
        return std::nullopt;
    }
    // The final newline is dropped first; otherwise split() would add an empty last line that
    // fails the column count.
    const std::vector<std::string_view> lines =
        split(std::string_view(text).substr(0, text.size() - 1), "\n");
    if (lines.front() != journal_header()) {
        damage = line_damage(1, "不是交易记录的表头");
        return std::nullopt;
    }
    journal.has_header_ = true;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        const std::vector<std::string_view> fields = split(lines[i], kSeparator);
        if (fields.size() != kColumns) {
            damage = line_damage(number, "应有15列，实有" + std::to_string(fields.size()) + "列");
            return std::nullopt;
        }
        JournalTrade trade;
        trade.code = std::string(fields[kCode]);
        trade.time = std::string(fields[2]);
        trade.price_text = std::string(fields[kPrice]);
        trade.shares_text = std::string(fields[kShares]);
        if (trade.code != code) {
            damage = line_damage(number, "的代码" + trade.code + "不是" + code);
            return std::nullopt;
        }
        if (fields[kType] != kPurchase && fields[kType] != kSale) {
            damage = line_damage(number, "的交易类型" + std::string(fields[kType]) + "不是买入或卖出");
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
        // Totals are recomputed from price and shares, so the row's own total columns are not
        // read. No description of closed purchases is needed for a replay.
        journal.apply(trade, false);
    }
    return journal;
}

std::string TradeJournal::lead_in() const {
    if (!has_header_) return journal_header() + "\n";
    return header_unterminated_ ? "\n" : "";
}

// Changes the journal's state as well as returning text, so call it once per trade and store the
// result. lead_in() must come before the flags are updated, or a new journal would lose its
// header.
std::string TradeJournal::append(const JournalTrade& trade) {
    std::string lines = lead_in();
    lines += record(trade);
    lines += '\n';
    has_header_ = true;
    header_unterminated_ = false;
    return lines;
}

// Closes the newest purchases first. With 100 shares at 1.0 and then 200 at 1.2 open, selling 250
// takes 200 and then 50: amount 290, average price 1.16, and 50 shares at 1.0 stay open. Shares
// beyond the open purchases are not counted in closed.shares.
TradeJournal::Closed TradeJournal::close_lots(double shares, bool describe) {
    Closed closed;
    std::size_t lots = 0;
    while (shares > 0 && !open_.empty()) {
        OpenLot& lot = open_.back();
        const double taken = lot.shares < shares ? lot.shares : shares;
        if (describe) {
            closed.times += (lots ? ";" : "") + lot.time;
            closed.price = lot.price_text;
        }
        ++lots;
        closed.amount += taken * lot.price;
        closed.shares += taken;
        open_cost_ -= taken * lot.price;
        shares -= taken;
        lot.shares -= taken;
        if (lot.shares <= 0) open_.pop_back();
    }
    // Several purchases closed at once: their average price, to four decimals.
    if (describe && lots > 1) closed.price = float_text(round_double(closed.amount / closed.shares, 4));
    return closed;
}

std::string TradeJournal::held_text() const {
    return integral_held_ ? whole_text(held_) : float_text(held_ == 0.0 ? 0.0 : held_);
}

TradeJournal::Closed TradeJournal::apply(const JournalTrade& trade, bool describe) {
    const double amount = trade.price * trade.shares;
    // Once one trade has fractional-style shares, the flag stays false for all later rows.
    integral_held_ = integral_held_ && trade.integral_shares;
    Closed closed;
    if (trade.sale) {
        closed = close_lots(trade.shares, describe);
        held_ -= trade.shares;
        sold_ += amount;
    } else {
        // A purchase of zero shares opens no lot, so it cannot add its time to a later sale's
        // description.
        if (trade.shares > 0) {
            open_.push_back({trade.time, trade.price_text, trade.price, trade.shares});
            open_cost_ += amount;
        }
        held_ += trade.shares;
        bought_ += amount;
    }
    if (open_.empty()) open_cost_ = 0.0;  // no binary dust left behind once everything is sold
    return closed;
}

std::string TradeJournal::record(const JournalTrade& trade) {
    // Applied first, so the totals in the row already include this trade.
    const Closed closed = apply(trade, true);
    // Holdings are valued at this trade's price. After buying 100 at 2.0 and selling 50 at 2.4,
    // value is 120 and the profit column is 120 - 200 + 120 = 40.
    const double value = held_ * trade.price;
    // False for purchases and for a sale that finds no open lot; the last three columns then show
    // "-".
    const bool matched = closed.shares > 0;
    return join({trade.code, trade.name, trade.time, trade.sale ? kSale : kPurchase, trade.price_text,
                 trade.shares_text, money(trade.price * trade.shares), money(open_cost_), held_text(), money(value),
                 money(sold_ - bought_ + value), trade.sale && held_ <= 0 ? kCompleted : kOpen,
                 matched ? closed.times : kNone, matched ? money(closed.amount) : kNone,
                 matched ? closed.price : kNone});
}

}  // namespace velmora

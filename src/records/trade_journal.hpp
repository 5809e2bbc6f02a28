// The trade journal of one instrument: its rows, read back and worked out.
//
// A journal is the header line and one row per trade, each line ending with a
// line end; fields are separated by four blanks, like the header. Every figure
// of a row is worked out again from the trades of the rows before it (price,
// quantity and type), so the file alone decides the next row and a restart of
// the strategy changes nothing. A sale closes the most recent open purchase
// first (last in, first out); a sale larger than it goes on to the one before.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// "代码    名称    ...    对应买入价格": the 15 column names joined by four blanks.
const std::string& journal_header();

// Whether a text can stand as one field of a row and be read back as itself:
// no line break, no blank at either end, no run of four blanks.
bool fits_journal_field(const std::string& text);

// A number as the journal writes it (the number-to-text rule), finite.
bool read_journal_number(const std::string& text, double& value);

// One trade as the journal records it (texts as they are written).
struct JournalTrade {
    std::string code;
    std::string name;
    std::string time;
    bool sale = false;
    std::string price_text;   // the price's text form
    std::string shares_text;  // the quantity's magnitude, text form
    double price = 0.0;
    double shares = 0.0;
    bool integral_shares = true;  // the quantity was written as an integer
};

// The journal as its rows leave it: the purchases still open and the totals.
class TradeJournal {
public:
    // Reads the text of a journal file. An empty text is a journal without rows.
    // A text that is not a journal of `code` gives nullopt and says why in
    // `damage` (line number first).
    static std::optional<TradeJournal> read(const std::string& text, const std::string& code,
                                            std::string& damage);

    // Applies the trade and returns what the file takes for it: its row with
    // a line end, after the header (or the header's line end) where the file
    // does not have it yet. The journal then stands as the file will.
    std::string append(const JournalTrade& trade);

private:
    struct OpenLot {
        std::string time;
        std::string price_text;
        double price;
        double shares;
    };
    struct Closed {
        std::string times;
        std::string price;
        double amount = 0.0;
        double shares = 0.0;
    };

    // Takes `shares` from the newest open purchases; `describe` also names them for the row.
    Closed close_lots(double shares, bool describe);
    Closed apply(const JournalTrade& trade, bool describe);
    std::string held_text() const;
    // What goes in front of the next row: the header for a file without one,
    // the header's line end when the file holds the bare header line.
    std::string lead_in() const;
    // Applies the trade and returns its row (without a line end).
    std::string record(const JournalTrade& trade);

    bool has_header_ = false;
    bool header_unterminated_ = false;  // the file is the header line alone, with no line end
    std::vector<OpenLot> open_;  // oldest first: a sale takes from the back
    double held_ = 0.0;
    bool integral_held_ = true;
    double open_cost_ = 0.0;  // money of the open purchases, at their own prices
    double bought_ = 0.0;     // money of every purchase
    double sold_ = 0.0;    // money of every sale
};

}  // namespace velmora

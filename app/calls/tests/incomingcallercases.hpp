#pragma once
// What an incoming call shows, or whether it is refused, from the caller's texts and the
// blocked-number list: one table every engine adapter's tests run through its own events.
#include "settings/models/dialrules.hpp"

#include <QList>

#include <vector>

namespace incomingcallercases {

struct Row {
    const char* name;
    const char* uri;           // the From URI
    const char* display;       // its display name; nullptr for none
    const char* asserted;      // the asserted identity's URI; nullptr for none
    const char* assertedName;  // its name; nullptr for none
    const char* number;        // the remote address shown; nullptr: refused, nothing published
    const char* shown;         // the display name shown
};

// The blocked numbers the table is read against: an inert broken pattern, a prefix, a regex.
inline QList<BlockedNumber> blockedNumbers() {
    BlockedNumber broken;
    broken.pattern = QStringLiteral("(");
    broken.matchType = BlockedNumberMatchType::regex;
    BlockedNumber international;
    international.pattern = QStringLiteral("0049");
    international.matchType = BlockedNumberMatchType::prefix;
    BlockedNumber spam;
    spam.pattern = QStringLiteral("^\\+1900");
    spam.matchType = BlockedNumberMatchType::regex;
    return {broken, international, spam};
}

inline const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"From user and name", "sip:+123@pbx", "Alice", nullptr, nullptr, "+123", "Alice"},
        {"the asserted identity wins", "sip:200@pbx", "Front desk", "<sip:201@pbx>", "Bob", "201", "Bob"},
        {"an asserted 'Unknown' keeps the From name", "sip:200@pbx", "Carol", "sip:202@pbx", "Unknown", "202", "Carol"},
        {"an unknown name shows the number", "sip:7@pbx", "<UNKNOWN>", nullptr, nullptr, "7", "7"},
        {"a bracketed name keeps its digits", "sip:8@pbx", "[1234]", nullptr, nullptr, "8", "1234"},
        {"a sips caller keeps its scheme", "sips:1000@pbx", "", nullptr, nullptr, "sips:1000", "sips:1000"},
        {"a '+' number is not the '00' prefix", "sip:+4930@pbx", nullptr, nullptr, nullptr, "+4930", "+4930"},
        {"the '00' prefix is blocked", "sip:004930@pbx", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"a regex entry blocks", "sip:+19005550@pbx", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"the asserted number is the one screened", "sip:200@pbx", "Desk", "sip:0049301@pbx", nullptr, nullptr, nullptr},
    };
    return table;
}

}  // namespace incomingcallercases

/*
 * Checks the sign and digits itself, then leaves the conversion to Qt.
 */
#include "settings/models/text.hpp"

namespace text {

std::optional<qint64> decimal(const QString& text) {
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    if (i == text.size()) return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < u'0' || text[j] > u'9') return std::nullopt;
    bool ok = false;
    // Digits alone can still overflow: "9223372036854775808" clears ok and gives nullopt.
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

}  // namespace text

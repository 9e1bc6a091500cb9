#include "settings-window/relativedate.hpp"

#include <cstdlib>

QString relativeDateText(const QDateTime& date, const QDateTime& now) {
    const qint64 delta = date.secsTo(now);  // positive: in the past
    const qint64 span = std::llabs(delta);
    struct Unit {
        qint64 seconds;
        const char* one;
        const char* many;
    };
    // Whole units, largest first; a unit is used once at least one whole of it has passed.
    static constexpr Unit kUnits[] = {
        {365 * 86400, "yr.", "yr."}, {30 * 86400, "mo.", "mo."}, {7 * 86400, "wk.", "wk."},
        {86400, "day", "days"},      {3600, "hr.", "hr."},       {60, "min.", "min."},
    };
    qint64 count = span;
    QString unit = QStringLiteral("sec.");
    for (const Unit& u : kUnits) {
        if (span >= u.seconds) {
            count = span / u.seconds;
            unit = QString::fromLatin1(count == 1 ? u.one : u.many);
            break;
        }
    }
    const QString amount = QString::number(count) + u' ' + unit;
    return delta >= 0 ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
}

/*
 * Turns plan usage counters into display rows whose texts, tones and bar are already settled, so
 * the views need no arithmetic. planUsageRows passes the plan's items in their stored order to
 * planUsageRow, and toVariant makes each result a map keyed by field name. mesvaniSitePage stands
 * apart and only joins text.
 */
#include "messaging/planusage.hpp"

#include "settings/models/networktext.hpp"

#include <algorithm>

QVariantList planUsageRows(const std::optional<MesvaniSubscription>& subscription) {
    QVariantList out;
    if (subscription)
        for (const MesvaniUsageItem& item : subscription->usage) out.push_back(planUsageRow(item).toVariant());
    return out;
}

PlanUsageRow planUsageRow(const MesvaniUsageItem& item) {
    PlanUsageRow r;
    const QStringList words = networktext::name(item.name).replace(QLatin1Char('_'), QLatin1Char(' ')).split(QLatin1Char(' '));
    QStringList shown;
    // "sms_send" reads "Sms Send". An empty word, left by two underscores in a row, passes through
    // as it is.
    for (const QString& w : words) shown << (w.isEmpty() ? w : w.left(1).toUpper() + w.mid(1).toLower());
    r.name = shown.join(QLatin1Char(' '));
    const QString infinity = QStringLiteral("\u221E");
    r.used = QString::number(item.used);
    // 0 and -1 both mean unlimited; returning here also keeps 0 away from the division below.
    if (item.limit == 0 || item.limit == -1) {
        r.limit = infinity;
        r.free = infinity;
        r.usedTone = QStringLiteral("primary");
        r.freeTone = QStringLiteral("green");
        return r;
    }
    r.limit = QString::number(item.limit);
    if (item.limit < 0) {
        r.usedTone = QStringLiteral("primary");
        r.free = QStringLiteral("0");
        r.freeTone = QStringLiteral("red");
        r.freeBold = true;
        return r;
    }
    // The limit is at least 1 here. With 95 used of 100 the ratio is 0.95: used and bar are red,
    // the 5 left orange. With 120 of 100, free shows 0 in red and the bar stops at full width.
    const double ratio = double(item.used) / double(item.limit);
    const qint64 left = item.limit - item.used;
    r.free = QString::number(std::max<qint64>(0, left));
    r.freeBold = true;
    r.usedTone = ratio > 0.9 ? QStringLiteral("red") : ratio > 0.7 ? QStringLiteral("orange") : QStringLiteral("primary");
    r.freeTone = left <= 0 ? QStringLiteral("red") : ratio > 0.7 ? QStringLiteral("orange") : QStringLiteral("green");
    r.hasBar = true;
    r.fraction = std::clamp(ratio, 0.0, 1.0);
    r.barTone = ratio > 0.9 ? QStringLiteral("red") : ratio > 0.7 ? QStringLiteral("orange") : QStringLiteral("accent");
    return r;
}

QVariantMap PlanUsageRow::toVariant() const {
    return {{"name", name},         {"limit", limit},       {"used", used},     {"free", free},
            {"usedTone", usedTone}, {"freeTone", freeTone}, {"freeBold", freeBold}, {"hasBar", hasBar},
            {"fraction", fraction}, {"barTone", barTone}};
}

QString mesvaniSitePage(const QString& base, const QString& path) {
    QString site = base;
    // Only a trailing "/api" is cut, and path must bring its own leading slash.
    if (site.endsWith(QLatin1String("/api"))) site.chop(4);
    return site + path;
}

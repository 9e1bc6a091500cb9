/*
 * Remembers for a limited time which calls were answered on another device, in two separate maps.
 * Marks are keyed by phone key and used up by the first consumeAnsweredElsewhere(); labels saying
 * who answered are keyed by linked id and can be read repeatedly through answeredBy(). Both maps
 * drop expired entries when something is added, are capped at kMaxEntries, and draw their order
 * from one shared serial counter.
 */
#include "state/answeredelsewhere.hpp"

#include "settings/log.hpp"
#include "settings/models/networktext.hpp"
#include "state/numbercaches.hpp"

#include <algorithm>
#include <utility>

// The phrases may stand anywhere in the cause, in any letter case, but the number must be the
// whole trimmed text: " 26 " matches and "126" does not.
bool isAnsweredElsewhereCause(const std::optional<QString>& cause) {
    if (!cause) return false;
    const QString text = cause->trimmed().toLower();
    if (text.isEmpty()) return false;
    return text.contains(QLatin1String("answered elsewhere")) || text.contains(QLatin1String("call completed elsewhere")) ||
           text == QLatin1String("26");
}

namespace {
// Drops the oldest entries (by instant, then by order of storing) beyond `max`.
template <class V>
void keepAtMost(QHash<QString, V>& map, qsizetype max) {
    // With 5 entries and a limit of 3, the partial sort puts the 2 oldest in the first two places,
    // in no particular order, and those are dropped.
    if (map.size() <= max) return;
    QList<typename QHash<QString, V>::iterator> order;
    order.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) order.push_back(it);
    const auto older = [](const auto& a, const auto& b) {
        // Marks noted in one batch share their instant, so the serial decides which of them is
        // older.
        return a->at != b->at ? a->at < b->at : a->serial < b->serial;
    };
    std::nth_element(order.begin(), order.begin() + (map.size() - max), order.end(), older);
    // Keys are copied out before anything is removed, because removing from the hash can
    // invalidate the iterators held in the list.
    QStringList drop;
    for (qsizetype i = 0; i < map.size() - max; ++i) drop.push_back(order[i].key());
    for (const QString& key : drop) map.remove(key);
}
}  // namespace

AnsweredElsewhere::AnsweredElsewhere(Seams seams) : seams_(std::move(seams)) {
    // The other methods call the clock without checking it, so it must be set here.
    if (!seams_.now) seams_.now = [] { return QDateTime::currentDateTimeUtc(); };
}

// Keys must already be in normalizePhoneKey() form, since that is how they are looked up later.
// Noting a key again restarts its time.
void AnsweredElsewhere::noteAnsweredElsewhere(const QStringList& keys) {
    const QDateTime now = seams_.now();
    for (const QString& key : keys)
        if (!key.isEmpty()) answeredElsewhereAt_.insert(key, Mark{now, ++serial_});
    const QDateTime cutoff = now.addSecs(-kMarkSeconds);
    answeredElsewhereAt_.removeIf([&cutoff](const auto& entry) { return entry.value().at < cutoff; });
    keepAtMost(answeredElsewhereAt_, kMaxEntries);
}

bool AnsweredElsewhere::consumeAnsweredElsewhere(const QString& phone) {
    const QString key = NumberCaches::normalizePhoneKey(phone);
    if (key.isEmpty()) return false;
    const auto mark = answeredElsewhereAt_.constFind(key);
    if (mark == answeredElsewhereAt_.cend()) return false;
    // The instant is copied first because erasing invalidates the iterator. An expired mark is
    // erased too, but answers false.
    const QDateTime at = mark->at;
    answeredElsewhereAt_.erase(mark);
    return at.msecsTo(seams_.now()) < kMarkSeconds * 1000;
}

void AnsweredElsewhere::handleCallAnsweredElsewhere(const QJsonObject& fields) {
    // A missing or non-string field reads as empty, so it is handled like an absent one.
    const auto text = [&fields](const char* key) {
        const QJsonValue v = fields.value(QLatin1String(key));
        return v.isString() ? networktext::plain(v.toString()) : QString();
    };
    const QString linkedId = text("linked_id");
    if (linkedId.isEmpty()) return;
    const QString answeredBy = networktext::name(text("answered_by"));
    if (answeredBy.isEmpty()) return;
    const QString name = networktext::name(text("answered_by_name"));
    // "201" with the name "Sales" gives "201 Sales"; an empty name, or one equal to "201", gives
    // just "201".
    const QString label = !name.isEmpty() && name != answeredBy ? answeredBy + QLatin1Char(' ') + name : answeredBy;

    const QDateTime now = seams_.now();
    answeredByLinkedId_.removeIf(
        [&now](const auto& entry) { return entry.value().at.msecsTo(now) >= kLabelSeconds * 1000; });
    answeredByLinkedId_.insert(linkedId, Label{label, now, ++serial_});
    keepAtMost(answeredByLinkedId_, kMaxEntries);

    // The label is stored whether or not a history row matched, so answeredBy() can still supply
    // it afterwards.
    const int count = seams_.markHistory ? seams_.markHistory(linkedId, label) : 0;
    tvplog::line(QStringLiteral("[WS] call_answered_elsewhere linked_id=") + linkedId + QStringLiteral(" by=") + label +
                 QStringLiteral(" — ") + QString::number(count) + QStringLiteral(" History row(s) updated"));
}

std::optional<QString> AnsweredElsewhere::answeredBy(const std::optional<QString>& linkedId) const {
    if (!linkedId) return std::nullopt;
    const auto it = answeredByLinkedId_.constFind(*linkedId);
    if (it == answeredByLinkedId_.cend()) return std::nullopt;
    // Age is checked here as well, because an expired label stays in the map until the next event
    // prunes it.
    if (it->at.msecsTo(seams_.now()) < kLabelSeconds * 1000) return it->by;
    return std::nullopt;
}

// A message of the missed-calls board as the relay may send it: its scope, figures, reason
// and entries are read without fault, an entry read again from the same object is the same,
// and an update applied to an entry leaves its id alone.
//
// Input: the message's JSON text.
#include "missed-calls/smcrecords.hpp"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

void show(const SMCEntry& e, const QDateTime& now) {
    (void)e.displayTitle();
    (void)e.waitedText();
    (void)e.sectionOpenText();
    (void)SMCFormat::shortStamp(e.lastMissedAt(), now);
    (void)SMCFormat::longStamp(e.lastMissedAt(), now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!doc.isObject()) return 0;
    const QJsonObject message = doc.object();
    const QDateTime now(QDate(2026, 12, 17), QTime(3, 0), Qt::UTC);

    if (const auto scope = SMCScope::init(smcJsonObject(message.value(QLatin1String("scope"))))) {
        (void)scope->key();
        (void)scope->displayName();
    }
    (void)SMCStats::init(smcJsonObject(message.value(QLatin1String("stats"))));
    (void)SMCDisabledReason::parse(smcJsonString(message.value(QLatin1String("reason"))));

    QJsonArray items = message.value(QLatin1String("entries")).toArray();
    if (const auto one = smcJsonObject(message.value(QLatin1String("entry")))) items.append(*one);
    std::map<qint64, std::unique_ptr<SMCEntry>> board;
    for (const QJsonValue& item : items) {
        if (!item.isObject()) continue;
        std::unique_ptr<SMCEntry> entry = SMCEntry::init(item.toObject());
        if (!entry) continue;
        const std::unique_ptr<SMCEntry> again = SMCEntry::init(item.toObject());
        if (!again || again->id() != entry->id() || again->callerNumber() != entry->callerNumber() ||
            again->dialNumber() != entry->dialNumber() || again->lastMissedAt() != entry->lastMissedAt() ||
            again->holdState() != entry->holdState() || again->missedCount() != entry->missedCount())
            std::abort();
        entry->setScope(SMCScope::init(smcJsonObject(item.toObject().value(QLatin1String("scope")))));
        show(*entry, now);
        const qint64 id = entry->id();
        auto [at, fresh] = board.try_emplace(id, nullptr);
        if (fresh) {
            at->second = std::move(entry);
        } else {
            at->second->apply(*entry);
            if (at->second->id() != id) std::abort();
        }
        show(*at->second, now);
    }
    return 0;
}

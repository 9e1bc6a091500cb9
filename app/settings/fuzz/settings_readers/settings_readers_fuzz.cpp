// The application's readers of the JSON it finds on disk or is handed, whole or (as a
// crash or a bad copy leaves a file) read up to what is whole: settings.json key by key, history.json, blf.json, accounts.json, integrations.json, the dial rules and
// blocked numbers, and provisioning records. The input is a file's text; every reader
// that takes its shape reads it. A record that reads must write back to a record that
// reads again (what the application saves it must be able to load), and a dial rule or
// blocked number that reads is applied to a few numbers.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "settings/models/blfentry.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/models/dialrules.hpp"
#include "settings/models/integration.hpp"
#include "settings/models/json.hpp"
#include "settings/models/provisioning.hpp"
#include "settings/models/settingsrecords.hpp"
#include "settings/models/sipaccount.hpp"

namespace {

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

// Reads one record; when it reads, what it writes reads again.
template <class T>
std::optional<T> one(const QJsonValue& v) {
    QString why;
    auto r = T::fromJson(v, &why);
    if (r) CHECK(T::fromJson(QJsonValue(r->toJson())).has_value());
    return r;
}

// Reads a list whole, and element by element as the stores read theirs: every element either
// reads or is left out, what reads writes back to a list that reads whole, and a list that
// reads whole loses nothing read element by element.
template <class T>
std::optional<QList<T>> list(const QJsonValue& v) {
    QString why;
    auto r = json::decodeList<T>(v, &why);
    if (r) CHECK(json::decodeList<T>(QJsonValue(json::encodeList(*r))).has_value());
    const auto each = json::decodeEach<T>(v);
    CHECK(each.has_value() == v.isArray());
    if (each) {
        CHECK(each->items.size() + each->dropped.size() == v.toArray().size());
        CHECK(json::decodeList<T>(QJsonValue(json::encodeList(each->items))).has_value());
        if (r) CHECK(each->dropped.isEmpty() && each->items.size() == r->size());
        else CHECK(!each->dropped.isEmpty());
    }
    return each ? std::optional<QList<T>>(each->items) : std::nullopt;
}

const QString kNumbers[] = {QString(), QStringLiteral("0049301234567"), QStringLiteral("+1 (555) 010-9999"),
                            QStringLiteral("*31#100"), QString(64, QLatin1Char('9'))};

void use(const std::optional<QList<DialRule>>& rules, const std::optional<QList<BlockedNumber>>& blocked) {
    if (rules) {
        for (const auto& r : *rules) {
            for (const auto& n : kNumbers) (void)r.apply(n);
        }
    }
    if (blocked) {
        for (const auto& b : *blocked) {
            for (const auto& n : kNumbers) (void)b.matches(n);
        }
    }
}

// settings.json: each key read on its own, as the settings manager does.
void settings_file(const QJsonObject& o) {
    (void)one<FeatureCodes>(o.value(QLatin1String("featureCodes")));
    (void)one<AMISettings>(o.value(QLatin1String("amiSettings")));
    (void)one<CallPopupSettings>(o.value(QLatin1String("callPopupSettings")));
    (void)one<NetworkSettings>(o.value(QLatin1String("networkSettings")));
    (void)one<AudioSettings>(o.value(QLatin1String("audioSettings")));
    (void)one<UISettings>(o.value(QLatin1String("uiSettings")));
    (void)one<PortKnockingSettings>(o.value(QLatin1String("portKnockingSettings")));
    (void)one<ColumnWidthSettings>(o.value(QLatin1String("columnWidths")));
    (void)one<MesvaniSettings>(o.value(QLatin1String("mesvaniSettings")));
    use(list<DialRule>(o.value(QLatin1String("dialRules"))), list<BlockedNumber>(o.value(QLatin1String("blockedNumbers"))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QJsonParseError error;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (doc.isNull()) {
        // A file cut short or damaged is read up to what is whole, as the store reads it: what
        // comes out is a list or object that reads the same when written again, and the path
        // to the part read in part names members of it.
        QStringList cut;
        doc = json::wholePartOf(bytes, bytes.size(), &cut);
        if (doc.isNull()) doc = json::wholePartOf(bytes, std::clamp<qsizetype>(error.offset, 0, bytes.size()), &cut);
        if (!doc.isNull()) {
            CHECK(doc.isArray() || doc.isObject());
            CHECK(QJsonDocument::fromJson(doc.toJson(QJsonDocument::Compact)) == doc);
            if (!cut.isEmpty()) CHECK(doc.isObject() && doc.object().contains(cut.first()));
        }
    }
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        settings_file(o);
        // A provisioning answer and the records it holds, one object each.
        (void)one<ProvisioningConfig>(o);
        (void)one<ProvisionedSession>(o);
        (void)one<TalvanePbxLink>(o);
        (void)one<SIPAccount>(o);
        (void)one<IntegrationConfig>(o);
        (void)one<AMICredentials>(o);
        (void)one<BLFEntry>(o);
        (void)one<CallHistoryEntry>(o);
    } else if (doc.isArray()) {
        const QJsonValue v(doc.array());
        (void)list<CallHistoryEntry>(v);  // history.json
        (void)list<BLFEntry>(v);          // blf.json
        (void)list<SIPAccount>(v);        // accounts.json
        (void)list<IntegrationConfig>(v); // integrations.json
        (void)list<ProvisionedSession>(v);
        use(list<DialRule>(v), list<BlockedNumber>(v));
    }
    return 0;
}

#include "settings/models/blfentry.hpp"

#include "settings/models/json.hpp"

std::optional<BLFEntry> BLFEntry::fromJson(const QJsonValue& v, QString* error) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    json::Strict r(v.toObject());
    BLFEntry e;
    e.id = r.uuid("id");
    e.extension_ = r.string("extension_");
    e.displayName = r.string("displayName");
    e.accountId = r.optUuid("accountId");
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return e;
}

QJsonObject BLFEntry::toJson() const {
    QJsonObject o{{"id", json::uuidText(id)}, {"extension_", extension_}, {"displayName", displayName}};
    if (accountId) o.insert("accountId", json::uuidText(*accountId));
    return o;
}

size_t qHash(const BLFEntry& e, size_t seed) {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, e.id);
    seed = combine(seed, e.extension_);
    seed = combine(seed, e.displayName);
    seed = combine(seed, e.accountId ? 1 : 0);
    if (e.accountId) seed = combine(seed, *e.accountId);
    return seed;
}

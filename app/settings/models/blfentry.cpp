#include "settings/models/blfentry.hpp"

#include "settings/models/json.hpp"
#include "settings/models/networktext.hpp"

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
    // The names come from a file anyone may have written (or a PBX's provisioning): kept as
    // plain text where they come in, so no direction override turns a key's label around.
    e.extension_ = networktext::plain(e.extension_);
    e.displayName = networktext::name(e.displayName);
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

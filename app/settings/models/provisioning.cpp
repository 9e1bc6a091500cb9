/*
 * Converts the provisioning records between their structs and JSON. A configuration holds sessions
 * and a session may hold a PBX link, so reading and writing nest in that order. Fields a record
 * cannot do without are read through a strict reader that fails the record, the others through a
 * lenient one that falls back to a default. Session tokens pass through the secrets functions both
 * ways, so that a SealedSecrets current on the thread can keep them out of Qt's JSON.
 */
#include "settings/models/provisioning.hpp"

#include "settings/models/json.hpp"

std::optional<TalvanePbxLink> TalvanePbxLink::fromJson(const QJsonValue& v, QString* error) {
    return json::readRecord<TalvanePbxLink>(v, error, [](json::Strict& r, const QJsonObject&, TalvanePbxLink& l) {
        l.apiBase = r.string("apiBase");
        l.spkiSha256 = r.optString("spkiSha256");
        l.pinLookup = r.string("pinLookup");
        l.deviceId = r.string("deviceId");
        l.firmId = r.optString("firmId");
        l.configVersion = r.optString("configVersion");
    });
}

QJsonObject TalvanePbxLink::toJson() const {
    QJsonObject o{{"apiBase", apiBase}, {"pinLookup", pinLookup}, {"deviceId", deviceId}};
    // Optional values are left out when unset rather than written as null or as an empty text.
    if (spkiSha256) o.insert("spkiSha256", *spkiSha256);
    if (firmId) o.insert("firmId", *firmId);
    if (configVersion) o.insert("configVersion", *configVersion);
    return o;
}

std::optional<ProvisionedSession> ProvisionedSession::fromJson(const QJsonValue& v, QString* error) {
    return json::readRecord<ProvisionedSession>(v, error, [](json::Strict& strict, const QJsonObject& o, ProvisionedSession& s) {
        (void)strict.string("sessionToken");  // present and a text, or the session fails
        s.sipExtension = strict.string("sipExtension");
        // The lenient part below runs only for a session that has its token and extension, so
        // defaults cannot cover up a broken one.
        if (!strict.ok()) return;
        s.sessionToken = secrets::fromJson(o.value(QLatin1String("sessionToken")));
        const json::Lenient r(o);
        s.displayName = r.string("displayName", {});
        if (const auto text = r.optString("provisionedAccountId")) s.provisionedAccountId = json::uuidFromText(*text);
        // Without a stored flag, a session counts as owner exactly when it names an account. The
        // account id must therefore be read first.
        s.ownsProvisionedAccount = r.boolean("ownsProvisionedAccount", s.provisionedAccountId.has_value());
        const QJsonValue at = o.value(QLatin1String("provisionedAt"));
        // A missing time, or one that is not a number, becomes the moment of reading.
        s.provisionedAt = at.isDouble() ? json::fromReferenceSeconds(at.toDouble()) : QDateTime::currentDateTimeUtc();
        s.isActive = r.boolean("isActive", true);
        s.serverId = json::integerValue(o.value(QLatin1String("serverId")));
        s.serverName = r.optString("serverName");
        // No error is passed on: a link that cannot be read leaves talvanePbx empty and the
        // session is still kept.
        if (o.contains(QLatin1String("talvanePbx"))) s.talvanePbx = TalvanePbxLink::fromJson(o.value(QLatin1String("talvanePbx")));
    });
}

QJsonObject ProvisionedSession::toJson() const {
    QJsonObject o{
        {"sessionToken", secrets::jsonValue(sessionToken)},
        {"sipExtension", sipExtension},
        {"displayName", displayName},
        {"ownsProvisionedAccount", ownsProvisionedAccount},
        {"provisionedAt", json::referenceSeconds(provisionedAt)},
        {"isActive", isActive},
    };
    if (provisionedAccountId) o.insert("provisionedAccountId", json::uuidText(*provisionedAccountId));
    if (serverId) o.insert("serverId", *serverId);
    if (serverName) o.insert("serverName", *serverName);
    if (talvanePbx) o.insert("talvanePbx", talvanePbx->toJson());
    return o;
}

std::optional<ProvisioningConfig> ProvisioningConfig::fromJson(const QJsonValue& v, QString* error) {
    return json::readRecord<ProvisioningConfig>(v, error, [](json::Strict& r, const QJsonObject& o, ProvisioningConfig& c) {
        c.wsUrl = r.string("wsUrl");
        c.serverId = r.integer("serverId");
        c.serverName = r.optString("serverName");
        const QJsonValue locked = o.value(QLatin1String("lockedSettings"));
        // Absent and null both mean that nothing is locked. Any other value that is not an array
        // fails the record, and toArray then gives an empty list, so the loop does not run.
        if (!locked.isUndefined() && !locked.isNull()) {
            if (!locked.isArray()) r.fail("lockedSettings", QStringLiteral("expected an array"));
            for (const QJsonValue& item : locked.toArray()) {
                if (!item.isString()) {
                    r.fail("lockedSettings", QStringLiteral("expected a string"));
                    break;
                }
                c.lockedSettings.push_back(item.toString());
            }
        }
        c.suspended = r.optBool("suspended").value_or(false);
        if (!r.ok()) return;

        // A list that decodes wins, and the top-level session keys are then not looked at.
        if (auto sessions = json::decodeList<ProvisionedSession>(o.value(QLatin1String("sessions")))) {
            c.sessions = *sessions;
            return;
        }
        // The older single-session form keeps its session at the top level.
        const json::Lenient old(o);
        const bool token = old.optString("sessionToken").has_value();
        const auto extension = old.optString("sipExtension");
        // Without both values the configuration still reads, with no sessions.
        if (token && extension) {
            ProvisionedSession s;
            s.sessionToken = secrets::fromJson(o.value(QLatin1String("sessionToken")));
            s.sipExtension = *extension;
            s.isActive = old.boolean("isActive", true);
            const QJsonValue at = o.value(QLatin1String("provisionedAt"));
            s.provisionedAt = at.isDouble() ? json::fromReferenceSeconds(at.toDouble()) : QDateTime::currentDateTimeUtc();
            if (const auto id = old.optString("provisionedAccountId")) s.provisionedAccountId = json::uuidFromText(*id);
            // The single-session form is taken to own its account whatever the file says, unlike a
            // session in the list.
            s.ownsProvisionedAccount = true;
            c.sessions = {s};
        }
    });
}

QJsonObject ProvisioningConfig::toJson() const {
    // Writes the list form even for one session, so a file read in the older form changes over
    // when it is next saved.
    QJsonObject o{
        {"sessions", json::encodeList(sessions)},
        {"wsUrl", wsUrl},
        {"serverId", serverId},
        {"lockedSettings", QJsonArray::fromStringList(lockedSettings)},
        {"suspended", suspended},
    };
    if (serverName) o.insert("serverName", *serverName);
    return o;
}

/*
 * Reads and writes the application's settings records as JSON. Most records have a table that ties
 * a JSON key to a member, and readFields and writeFields use the same table, so both directions
 * agree on names. The records with rules of their own, such as the credentials, the UI settings
 * and the column widths, are read by hand. A record that cannot be read gives no value and an
 * error text, while its caller decides what takes its place.
 */
#include "settings/models/settingsrecords.hpp"

#include "settings/models/fields.hpp"

namespace {

// For the records read by hand: toObject on another kind of value gives an empty object, which
// would look like a record with its keys missing.
bool requireObject(const QJsonValue& v, QString* error) {
    if (v.isObject()) return true;
    json::setError(error, QStringLiteral("expected an object"));
    return false;
}

}  // namespace

// The names are spelled as Asterisk's manager interface sends them.
QStringList defaultAMIEvents() {
    return {QStringLiteral("Newchannel"), QStringLiteral("Hangup"), QStringLiteral("Newstate"),
            QStringLiteral("VarSet"), QStringLiteral("QueueMember"), QStringLiteral("QueueCallerJoin"),
            QStringLiteral("QueueCallerLeave")};
}

// Opus and G.722 carry wideband speech. The other two are the narrowband G.711 pair, A-law before
// mu-law.
QStringList defaultPreferredCodecs() {
    return {QStringLiteral("opus"), QStringLiteral("g722"), QStringLiteral("pcma"), QStringLiteral("pcmu")};
}

// ---- FeatureCodes ----

namespace {
// The table serves both directions, so a member without an entry is neither saved nor loaded. The
// texts are the stored keys, and renaming one loses the value in files already written.
constexpr std::array featureCodeFields{
    json::field<&FeatureCodes::transferMethod>("transferMethod"),
    json::field<&FeatureCodes::blindTransfer>("blindTransfer"),
    json::field<&FeatureCodes::attendedTransfer>("attendedTransfer"),
    json::field<&FeatureCodes::cancelAttendedTransfer>("cancelAttendedTransfer"),
    json::field<&FeatureCodes::pickup>("pickup"),
    json::field<&FeatureCodes::pickupExtension>("pickupExtension"),
    json::field<&FeatureCodes::listen>("listen"),
    json::field<&FeatureCodes::whisper>("whisper"),
    json::field<&FeatureCodes::barge>("barge"),
    json::field<&FeatureCodes::park>("park"),
    json::field<&FeatureCodes::parkRetrieval>("parkRetrieval"),
    json::field<&FeatureCodes::voicemail>("voicemail"),
    json::field<&FeatureCodes::voicemailDirect>("voicemailDirect"),
    json::field<&FeatureCodes::callForwardAll>("callForwardAll"),
    json::field<&FeatureCodes::callForwardBusy>("callForwardBusy"),
    json::field<&FeatureCodes::callForwardNoAnswer>("callForwardNoAnswer"),
    json::field<&FeatureCodes::callForwardDisable>("callForwardDisable"),
    json::field<&FeatureCodes::provisionedSignature>("provisionedSignature"),
};
}  // namespace

std::optional<FeatureCodes> FeatureCodes::fromJson(const QJsonValue& v, QString* error) {
    // The fresh FeatureCodes passed in supplies the values for keys the JSON does not have.
    return json::readFields(v, featureCodeFields, FeatureCodes{}, error);
}

QJsonObject FeatureCodes::toJson() const { return json::writeFields(*this, featureCodeFields); }

// ---- AMISettings ----

namespace {
constexpr std::array amiFields{
    json::field<&AMISettings::enabled>("enabled"),
    json::field<&AMISettings::host>("host"),
    json::field<&AMISettings::port>("port"),
    json::field<&AMISettings::tlsPort>("tlsPort"),
    json::field<&AMISettings::username>("username"),
    json::field<&AMISettings::password>("password"),
    json::field<&AMISettings::useTLS>("useTLS"),
    json::field<&AMISettings::trustPbxCertificate>("trustPbxCertificate"),
    json::field<&AMISettings::trustedCertificateFingerprint>("trustedCertificateFingerprint"),
    json::field<&AMISettings::autoReconnect>("autoReconnect"),
    json::field<&AMISettings::reconnectInterval>("reconnectInterval"),
    json::field<&AMISettings::subscribeToEvents>("subscribeToEvents"),
};
}  // namespace

std::optional<AMISettings> AMISettings::fromJson(const QJsonValue& v, QString* error) {
    return json::readFields(v, amiFields, AMISettings{}, error);
}

QJsonObject AMISettings::toJson() const { return json::writeFields(*this, amiFields); }

// Both texts are required, unlike in AMISettings, where missing keys are covered by a default
// record.
std::optional<AMICredentials> AMICredentials::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    json::Strict r(v.toObject());
    AMICredentials c;
    c.username = r.string("username");
    c.password = secrets::fromJson(QJsonValue(r.string("password")));
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return c;
}

QJsonObject AMICredentials::toJson() const {
    return QJsonObject{{"username", username}, {"password", secrets::jsonValue(password)}};
}

// ---- CallPopupSettings ----

namespace {
constexpr std::array popupFields{
    json::field<&CallPopupSettings::enabled>("enabled"),
    json::field<&CallPopupSettings::showOnIncoming>("showOnIncoming"),
    json::field<&CallPopupSettings::showOnOutgoing>("showOnOutgoing"),
    json::field<&CallPopupSettings::autoClose>("autoClose"),
    json::field<&CallPopupSettings::autoCloseDelay>("autoCloseDelay"),
    json::field<&CallPopupSettings::position>("position"),
    json::field<&CallPopupSettings::showCallerID>("showCallerID"),
    json::field<&CallPopupSettings::showDID>("showDID"),
    json::field<&CallPopupSettings::showIVR>("showIVR"),
    json::field<&CallPopupSettings::showQueue>("showQueue"),
    json::field<&CallPopupSettings::showWaitTime>("showWaitTime"),
    json::field<&CallPopupSettings::showIntegrationData>("showIntegrationData"),
};
}  // namespace

std::optional<CallPopupSettings> CallPopupSettings::fromJson(const QJsonValue& v, QString* error) {
    return json::readFields(v, popupFields, CallPopupSettings{}, error);
}

QJsonObject CallPopupSettings::toJson() const { return json::writeFields(*this, popupFields); }

// ---- NetworkSettings ----

namespace {
// The port members are stored as they stand; the one correction, for localSipPort, is made after
// reading.
constexpr std::array networkFields{
    json::field<&NetworkSettings::stunServer>("stunServer"),
    json::field<&NetworkSettings::stunEnabled>("stunEnabled"),
    json::field<&NetworkSettings::localSipPort>("localSipPort"),
    json::field<&NetworkSettings::rtpPortMin>("rtpPortMin"),
    json::field<&NetworkSettings::rtpPortMax>("rtpPortMax"),
    json::field<&NetworkSettings::keepAliveInterval>("keepAliveInterval"),
    json::field<&NetworkSettings::srtpEnabled>("srtpEnabled"),
    json::field<&NetworkSettings::srtpMode>("srtpMode"),
    json::field<&NetworkSettings::tlsVerifyCertificate>("tlsVerifyCertificate"),
    json::field<&NetworkSettings::iceEnabled>("iceEnabled"),
    json::field<&NetworkSettings::enableRport>("enableRport"),
    json::field<&NetworkSettings::tlsTrustedAuthority>("tlsTrustedAuthority"),
    json::field<&NetworkSettings::tlsPinnedCertificate>("tlsPinnedCertificate"),
};
}  // namespace

std::optional<NetworkSettings> NetworkSettings::fromJson(const QJsonValue& v, QString* error) {
    auto n = json::readFields(v, networkFields, NetworkSettings{}, error);
    // 5060 was once stored as the default; it now means "let the system pick".
    if (n && n->localSipPort == 5060) n->localSipPort = 0;
    return n;
}

QJsonObject NetworkSettings::toJson() const { return json::writeFields(*this, networkFields); }

// ---- AudioSettings ----

namespace {
constexpr std::array audioFields{
    json::field<&AudioSettings::inputDevice>("inputDevice"),
    json::field<&AudioSettings::outputDevice>("outputDevice"),
    json::field<&AudioSettings::ringDevice>("ringDevice"),
    json::field<&AudioSettings::inputVolume>("inputVolume"),
    json::field<&AudioSettings::outputVolume>("outputVolume"),
    json::field<&AudioSettings::ringVolume>("ringVolume"),
    json::field<&AudioSettings::echoCancellation>("echoCancellation"),
    json::field<&AudioSettings::noiseSuppression>("noiseSuppression"),
    json::field<&AudioSettings::autoGainControl>("autoGainControl"),
    json::field<&AudioSettings::preferredCodecs>("preferredCodecs"),
};

// A key missing from a file reads full volume, not the half volume a new store starts with.
AudioSettings audioDecodingFallback() {
    // Starts from the struct's own defaults and raises just the three volumes, so the other
    // missing keys read as in a new record.
    AudioSettings a;
    a.inputVolume = a.outputVolume = a.ringVolume = 1.0f;
    return a;
}
}  // namespace

std::optional<AudioSettings> AudioSettings::fromJson(const QJsonValue& v, QString* error) {
    return json::readFields(v, audioFields, audioDecodingFallback(), error);
}

QJsonObject AudioSettings::toJson() const { return json::writeFields(*this, audioFields); }

// ---- UISettings ----

std::optional<UISettings> UISettings::fromJson(const QJsonValue& v, QString* error) {
    // Keys may be missing, each with its own default, but a log level that names no known one
    // fails the whole record. The reader gathers failures, and they are checked once after the
    // last strict field.
    if (!requireObject(v, error)) return std::nullopt;
    json::Strict r(v.toObject());
    UISettings u;
    u.showInMenuBar = r.optBool("showInMenuBar").value_or(true);
    u.showInDock = r.optBool("showInDock").value_or(true);
    u.launchAtLogin = r.optBool("launchAtLogin").value_or(false);
    u.detailedLogging = r.optBool("detailedLogging").value_or(false);
    // The level follows detailedLogging when the key is absent, so that flag must be read before
    // this point. A file with detailedLogging true and no logLevel gives LogLevel::detailed.
    if (const auto level = r.optString("logLevel")) {
        if (const auto parsed = fromRawValue<LogLevel>(*level)) u.logLevel = *parsed;
        else r.fail("logLevel", "cannot initialize LogLevel from invalid raw value '" + *level + "'");
    } else {
        u.logLevel = u.detailedLogging ? LogLevel::detailed : LogLevel::minimal;
    }
    u.allowCommandApi = r.optBool("allowCommandApi").value_or(false);
    u.setAsDefaultCallApp = r.optBool("setAsDefaultCallApp").value_or(true);
    u.hideOfflineBLF = r.optBool("hideOfflineBLF").value_or(false);
    // Checked before the engine is looked at, so nothing about the engine can add to the failures.
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    // The engine choice never spoils the record.
    const QJsonValue engine = v.toObject().value(QLatin1String("voiceEngine"));
    // A missing key, a value that is not a text and an unknown name all give kelvor. The stored
    // key is voiceEngine, although the member is sipEngine.
    u.sipEngine = engine.isString() ? fromRawValue<SIPEngine>(engine.toString()).value_or(SIPEngine::kelvor)
                                    : SIPEngine::kelvor;
    return u;
}

QJsonObject UISettings::toJson() const {
    // Both logLevel and detailedLogging are written. On the next read the level comes from its own
    // key, and the flag no longer decides it.
    return QJsonObject{
        {"showInMenuBar", showInMenuBar},
        {"showInDock", showInDock},
        {"launchAtLogin", launchAtLogin},
        {"logLevel", rawValue(logLevel)},
        {"detailedLogging", detailedLogging},
        {"allowCommandApi", allowCommandApi},
        {"setAsDefaultCallApp", setAsDefaultCallApp},
        {"hideOfflineBLF", hideOfflineBLF},
        {"voiceEngine", rawValue(sipEngine)},
    };
}

// ---- ColumnWidthSettings ----

std::optional<ColumnWidthSettings> ColumnWidthSettings::fromJson(const QJsonValue& v, QString* error) {
    // Only a value that is not an object fails. Anything wrong further in gives an empty record
    // instead of an error.
    if (!requireObject(v, error)) return std::nullopt;
    ColumnWidthSettings c;
    const QJsonValue weights = v.toObject().value(QLatin1String("weights"));
    if (!weights.isObject()) return c;
    const QJsonObject tables = weights.toObject();
    for (auto t = tables.begin(); t != tables.end(); ++t) {
        // One bad table or width discards the tables already read as well, so the result is the
        // complete set or none of it.
        if (!t.value().isObject()) return ColumnWidthSettings{};
        QMap<QString, double> columns;
        const QJsonObject cols = t.value().toObject();
        for (auto col = cols.begin(); col != cols.end(); ++col) {
            if (!col.value().isDouble()) return ColumnWidthSettings{};
            columns.insert(col.key(), col.value().toDouble());
        }
        c.weights.insert(t.key(), columns);
    }
    return c;
}

QJsonObject ColumnWidthSettings::toJson() const {
    // Rebuilds the nesting that fromJson expects, table name, then column name, then number.
    // Without any widths it still writes an empty weights object.
    QJsonObject tables;
    for (auto t = weights.begin(); t != weights.end(); ++t) {
        QJsonObject cols;
        for (auto col = t.value().begin(); col != t.value().end(); ++col) cols.insert(col.key(), col.value());
        tables.insert(t.key(), cols);
    }
    return QJsonObject{{"weights", tables}};
}

// ---- PortKnockingSettings ----

namespace {
constexpr std::array knockFields{
    json::field<&PortKnockingSettings::enabled>("enabled"),
    json::field<&PortKnockingSettings::host>("host"),
    json::field<&PortKnockingSettings::port>("port"),
    json::field<&PortKnockingSettings::payload>("payload"),
};
}  // namespace

// Missing keys keep the values of a default PortKnockingSettings.
std::optional<PortKnockingSettings> PortKnockingSettings::fromJson(const QJsonValue& v, QString* error) {
    return json::readFields(v, knockFields, PortKnockingSettings{}, error);
}

QJsonObject PortKnockingSettings::toJson() const { return json::writeFields(*this, knockFields); }

// ---- MesvaniSettings ----

namespace {
constexpr std::array mesvaniFields{
    json::field<&MesvaniSettings::enabled>("enabled"),
    json::field<&MesvaniSettings::apiSecret>("apiSecret"),
    json::field<&MesvaniSettings::defaultDeviceId>("defaultDeviceId"),
    json::field<&MesvaniSettings::defaultSim>("defaultSim"),
    json::field<&MesvaniSettings::defaultWhatsAppAccount>("defaultWhatsAppAccount"),
    json::field<&MesvaniSettings::pollingIntervalSeconds>("pollingIntervalSeconds"),
    json::field<&MesvaniSettings::lastUsedChannelRawValue>("lastUsedChannelRawValue"),
    json::field<&MesvaniSettings::lastUsedDeviceId>("lastUsedDeviceId"),
    json::field<&MesvaniSettings::lastUsedSim>("lastUsedSim"),
    json::field<&MesvaniSettings::lastUsedWhatsAppAccount>("lastUsedWhatsAppAccount"),
};
}  // namespace

std::optional<MesvaniSettings> MesvaniSettings::fromJson(const QJsonValue& v, QString* error) {
    return json::readFields(v, mesvaniFields, MesvaniSettings{}, error);
}

QJsonObject MesvaniSettings::toJson() const { return json::writeFields(*this, mesvaniFields); }

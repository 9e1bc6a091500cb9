#include "settings/models/settingsrecords.hpp"

#include "settings/models/json.hpp"

namespace {

bool requireObject(const QJsonValue& v, QString* error) {
    if (v.isObject()) return true;
    json::setError(error, QStringLiteral("expected an object"));
    return false;
}

}  // namespace

QStringList defaultAMIEvents() {
    return {QStringLiteral("Newchannel"), QStringLiteral("Hangup"), QStringLiteral("Newstate"),
            QStringLiteral("VarSet"), QStringLiteral("QueueMember"), QStringLiteral("QueueCallerJoin"),
            QStringLiteral("QueueCallerLeave")};
}

QStringList defaultPreferredCodecs() {
    return {QStringLiteral("opus"), QStringLiteral("g722"), QStringLiteral("pcma"), QStringLiteral("pcmu")};
}

// ---- FeatureCodes ----

std::optional<FeatureCodes> FeatureCodes::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    const json::Lenient r(v.toObject());
    const FeatureCodes d;
    FeatureCodes f;
    f.transferMethod = r.enumValue("transferMethod", d.transferMethod);
    f.blindTransfer = r.string("blindTransfer", d.blindTransfer);
    f.attendedTransfer = r.string("attendedTransfer", d.attendedTransfer);
    f.cancelAttendedTransfer = r.string("cancelAttendedTransfer", d.cancelAttendedTransfer);
    f.pickup = r.string("pickup", d.pickup);
    f.pickupExtension = r.string("pickupExtension", d.pickupExtension);
    f.listen = r.string("listen", d.listen);
    f.whisper = r.string("whisper", d.whisper);
    f.barge = r.string("barge", d.barge);
    f.park = r.string("park", d.park);
    f.parkRetrieval = r.string("parkRetrieval", d.parkRetrieval);
    f.voicemail = r.string("voicemail", d.voicemail);
    f.voicemailDirect = r.string("voicemailDirect", d.voicemailDirect);
    f.callForwardAll = r.string("callForwardAll", d.callForwardAll);
    f.callForwardBusy = r.string("callForwardBusy", d.callForwardBusy);
    f.callForwardNoAnswer = r.string("callForwardNoAnswer", d.callForwardNoAnswer);
    f.callForwardDisable = r.string("callForwardDisable", d.callForwardDisable);
    f.provisionedSignature = r.optString("provisionedSignature");
    return f;
}

QJsonObject FeatureCodes::toJson() const {
    QJsonObject o{
        {"transferMethod", rawValue(transferMethod)},
        {"blindTransfer", blindTransfer},
        {"attendedTransfer", attendedTransfer},
        {"cancelAttendedTransfer", cancelAttendedTransfer},
        {"pickup", pickup},
        {"pickupExtension", pickupExtension},
        {"listen", listen},
        {"whisper", whisper},
        {"barge", barge},
        {"park", park},
        {"parkRetrieval", parkRetrieval},
        {"voicemail", voicemail},
        {"voicemailDirect", voicemailDirect},
        {"callForwardAll", callForwardAll},
        {"callForwardBusy", callForwardBusy},
        {"callForwardNoAnswer", callForwardNoAnswer},
        {"callForwardDisable", callForwardDisable},
    };
    if (provisionedSignature) o.insert("provisionedSignature", *provisionedSignature);
    return o;
}

// ---- AMISettings ----

std::optional<AMISettings> AMISettings::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    const json::Lenient r(v.toObject());
    const AMISettings d;
    AMISettings a;
    a.enabled = r.boolean("enabled", d.enabled);
    a.host = r.string("host", d.host);
    a.port = r.integer("port", d.port);
    a.tlsPort = r.integer("tlsPort", d.tlsPort);
    a.username = r.string("username", d.username);
    a.password = r.string("password", d.password);
    a.useTLS = r.boolean("useTLS", d.useTLS);
    a.trustPbxCertificate = r.boolean("trustPbxCertificate", d.trustPbxCertificate);
    a.trustedCertificateFingerprint = r.string("trustedCertificateFingerprint", d.trustedCertificateFingerprint);
    a.autoReconnect = r.boolean("autoReconnect", d.autoReconnect);
    a.reconnectInterval = r.integer("reconnectInterval", d.reconnectInterval);
    a.subscribeToEvents = r.stringList("subscribeToEvents", d.subscribeToEvents);
    return a;
}

QJsonObject AMISettings::toJson() const {
    return QJsonObject{
        {"enabled", enabled},
        {"host", host},
        {"port", port},
        {"tlsPort", tlsPort},
        {"username", username},
        {"password", password},
        {"useTLS", useTLS},
        {"trustPbxCertificate", trustPbxCertificate},
        {"trustedCertificateFingerprint", trustedCertificateFingerprint},
        {"autoReconnect", autoReconnect},
        {"reconnectInterval", reconnectInterval},
        {"subscribeToEvents", QJsonArray::fromStringList(subscribeToEvents)},
    };
}

std::optional<AMICredentials> AMICredentials::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    json::Strict r(v.toObject());
    AMICredentials c{r.string("username"), r.string("password")};
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return c;
}

QJsonObject AMICredentials::toJson() const {
    return QJsonObject{{"username", username}, {"password", password}};
}

// ---- CallPopupSettings ----

std::optional<CallPopupSettings> CallPopupSettings::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    const json::Lenient r(v.toObject());
    const CallPopupSettings d;
    CallPopupSettings c;
    c.enabled = r.boolean("enabled", d.enabled);
    c.showOnIncoming = r.boolean("showOnIncoming", d.showOnIncoming);
    c.showOnOutgoing = r.boolean("showOnOutgoing", d.showOnOutgoing);
    c.autoClose = r.boolean("autoClose", d.autoClose);
    c.autoCloseDelay = r.integer("autoCloseDelay", d.autoCloseDelay);
    c.position = r.enumValue("position", d.position);
    c.showCallerID = r.boolean("showCallerID", d.showCallerID);
    c.showDID = r.boolean("showDID", d.showDID);
    c.showIVR = r.boolean("showIVR", d.showIVR);
    c.showQueue = r.boolean("showQueue", d.showQueue);
    c.showWaitTime = r.boolean("showWaitTime", d.showWaitTime);
    c.showIntegrationData = r.boolean("showIntegrationData", d.showIntegrationData);
    return c;
}

QJsonObject CallPopupSettings::toJson() const {
    return QJsonObject{
        {"enabled", enabled},
        {"showOnIncoming", showOnIncoming},
        {"showOnOutgoing", showOnOutgoing},
        {"autoClose", autoClose},
        {"autoCloseDelay", autoCloseDelay},
        {"position", rawValue(position)},
        {"showCallerID", showCallerID},
        {"showDID", showDID},
        {"showIVR", showIVR},
        {"showQueue", showQueue},
        {"showWaitTime", showWaitTime},
        {"showIntegrationData", showIntegrationData},
    };
}

// ---- NetworkSettings ----

std::optional<NetworkSettings> NetworkSettings::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    const json::Lenient r(v.toObject());
    const NetworkSettings d;
    NetworkSettings n;
    n.stunServer = r.string("stunServer", d.stunServer);
    n.stunEnabled = r.boolean("stunEnabled", d.stunEnabled);
    // 5060 was once stored as the default; it now means "let the system pick".
    n.localSipPort = r.integer("localSipPort", 0);
    if (n.localSipPort == 5060) n.localSipPort = 0;
    n.rtpPortMin = r.integer("rtpPortMin", d.rtpPortMin);
    n.rtpPortMax = r.integer("rtpPortMax", d.rtpPortMax);
    n.keepAliveInterval = r.integer("keepAliveInterval", d.keepAliveInterval);
    n.srtpEnabled = r.boolean("srtpEnabled", d.srtpEnabled);
    n.srtpMode = r.enumValue("srtpMode", d.srtpMode);
    n.tlsVerifyCertificate = r.boolean("tlsVerifyCertificate", d.tlsVerifyCertificate);
    n.iceEnabled = r.boolean("iceEnabled", d.iceEnabled);
    n.enableRport = r.boolean("enableRport", d.enableRport);
    return n;
}

QJsonObject NetworkSettings::toJson() const {
    return QJsonObject{
        {"stunServer", stunServer},
        {"stunEnabled", stunEnabled},
        {"localSipPort", localSipPort},
        {"rtpPortMin", rtpPortMin},
        {"rtpPortMax", rtpPortMax},
        {"keepAliveInterval", keepAliveInterval},
        {"srtpEnabled", srtpEnabled},
        {"srtpMode", rawValue(srtpMode)},
        {"tlsVerifyCertificate", tlsVerifyCertificate},
        {"iceEnabled", iceEnabled},
        {"enableRport", enableRport},
    };
}

// ---- AudioSettings ----

std::optional<AudioSettings> AudioSettings::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    const json::Lenient r(v.toObject());
    AudioSettings a;
    a.inputDevice = r.string("inputDevice", QStringLiteral("default"));
    a.outputDevice = r.string("outputDevice", QStringLiteral("default"));
    a.ringDevice = r.string("ringDevice", QStringLiteral("default"));
    a.inputVolume = static_cast<float>(r.number("inputVolume", 1.0));
    a.outputVolume = static_cast<float>(r.number("outputVolume", 1.0));
    a.ringVolume = static_cast<float>(r.number("ringVolume", 1.0));
    a.echoCancellation = r.boolean("echoCancellation", true);
    a.noiseSuppression = r.boolean("noiseSuppression", true);
    a.autoGainControl = r.boolean("autoGainControl", true);
    a.preferredCodecs = r.stringList("preferredCodecs", defaultPreferredCodecs());
    return a;
}

QJsonObject AudioSettings::toJson() const {
    return QJsonObject{
        {"inputDevice", inputDevice},
        {"outputDevice", outputDevice},
        {"ringDevice", ringDevice},
        {"inputVolume", static_cast<double>(inputVolume)},
        {"outputVolume", static_cast<double>(outputVolume)},
        {"ringVolume", static_cast<double>(ringVolume)},
        {"echoCancellation", echoCancellation},
        {"noiseSuppression", noiseSuppression},
        {"autoGainControl", autoGainControl},
        {"preferredCodecs", QJsonArray::fromStringList(preferredCodecs)},
    };
}

// ---- UISettings ----

std::optional<UISettings> UISettings::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    json::Strict r(v.toObject());
    UISettings u;
    u.showInMenuBar = r.optBool("showInMenuBar").value_or(true);
    u.showInDock = r.optBool("showInDock").value_or(true);
    u.launchAtLogin = r.optBool("launchAtLogin").value_or(false);
    u.detailedLogging = r.optBool("detailedLogging").value_or(false);
    if (const auto level = r.optString("logLevel")) {
        if (const auto parsed = fromRawValue<LogLevel>(*level)) u.logLevel = *parsed;
        else r.fail("logLevel", "cannot initialize LogLevel from invalid raw value '" + *level + "'");
    } else {
        u.logLevel = u.detailedLogging ? LogLevel::detailed : LogLevel::minimal;
    }
    u.allowCommandApi = r.optBool("allowCommandApi").value_or(false);
    u.setAsDefaultCallApp = r.optBool("setAsDefaultCallApp").value_or(true);
    u.hideOfflineBLF = r.optBool("hideOfflineBLF").value_or(false);
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    // The engine choice never spoils the record.
    const QJsonValue engine = v.toObject().value(QLatin1String("voiceEngine"));
    u.sipEngine = engine.isString() ? fromRawValue<SIPEngine>(engine.toString()).value_or(SIPEngine::kelvor)
                                    : SIPEngine::kelvor;
    return u;
}

QJsonObject UISettings::toJson() const {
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
    if (!requireObject(v, error)) return std::nullopt;
    ColumnWidthSettings c;
    const QJsonValue weights = v.toObject().value(QLatin1String("weights"));
    if (!weights.isObject()) return c;
    const QJsonObject tables = weights.toObject();
    for (auto t = tables.begin(); t != tables.end(); ++t) {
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
    QJsonObject tables;
    for (auto t = weights.begin(); t != weights.end(); ++t) {
        QJsonObject cols;
        for (auto col = t.value().begin(); col != t.value().end(); ++col) cols.insert(col.key(), col.value());
        tables.insert(t.key(), cols);
    }
    return QJsonObject{{"weights", tables}};
}

// ---- PortKnockingSettings ----

std::optional<PortKnockingSettings> PortKnockingSettings::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    const json::Lenient r(v.toObject());
    PortKnockingSettings p;
    p.enabled = r.boolean("enabled", false);
    p.host = r.string("host", {});
    p.port = r.integer("port", 0);
    p.payload = r.string("payload", {});
    return p;
}

QJsonObject PortKnockingSettings::toJson() const {
    return QJsonObject{{"enabled", enabled}, {"host", host}, {"port", port}, {"payload", payload}};
}

// ---- MesvaniSettings ----

std::optional<MesvaniSettings> MesvaniSettings::fromJson(const QJsonValue& v, QString* error) {
    if (!requireObject(v, error)) return std::nullopt;
    const json::Lenient r(v.toObject());
    const MesvaniSettings d;
    MesvaniSettings m;
    m.enabled = r.boolean("enabled", d.enabled);
    m.apiSecret = r.string("apiSecret", d.apiSecret);
    m.defaultDeviceId = r.string("defaultDeviceId", d.defaultDeviceId);
    m.defaultSim = r.integer("defaultSim", d.defaultSim);
    m.defaultWhatsAppAccount = r.string("defaultWhatsAppAccount", d.defaultWhatsAppAccount);
    m.pollingIntervalSeconds = r.integer("pollingIntervalSeconds", d.pollingIntervalSeconds);
    m.lastUsedChannelRawValue = r.string("lastUsedChannelRawValue", d.lastUsedChannelRawValue);
    m.lastUsedDeviceId = r.string("lastUsedDeviceId", d.lastUsedDeviceId);
    m.lastUsedSim = r.integer("lastUsedSim", d.lastUsedSim);
    m.lastUsedWhatsAppAccount = r.string("lastUsedWhatsAppAccount", d.lastUsedWhatsAppAccount);
    return m;
}

QJsonObject MesvaniSettings::toJson() const {
    return QJsonObject{
        {"enabled", enabled},
        {"apiSecret", apiSecret},
        {"defaultDeviceId", defaultDeviceId},
        {"defaultSim", defaultSim},
        {"defaultWhatsAppAccount", defaultWhatsAppAccount},
        {"pollingIntervalSeconds", pollingIntervalSeconds},
        {"lastUsedChannelRawValue", lastUsedChannelRawValue},
        {"lastUsedDeviceId", lastUsedDeviceId},
        {"lastUsedSim", lastUsedSim},
        {"lastUsedWhatsAppAccount", lastUsedWhatsAppAccount},
    };
}

// The administrator's policy: its key table, the stored block, enforcement and re-application.
#include "provisioning/adminpolicy.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/defaultcallapp.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace {

using tvplog::log;

// Strict about the type: a number or boolean is refused instead of being turned into text. An
// empty string passes, so setters that need content check for it themselves.
std::optional<QString> readText(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// A list of texts: an array whose elements are all strings.
std::optional<QStringList> readTextList(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QStringList out;
    for (const QJsonValue& element : value.toArray()) {
        // One wrong element discards the whole list, so a policy is never applied in part.
        if (!element.isString()) return std::nullopt;
        out << element.toString();
    }
    return out;
}

// The match is exact, including case: "Optional" yields nothing, and the caller then refuses the
// value.
std::optional<SRTPMode> srtpModeOf(const QString& text) {
    if (text == QLatin1String("disabled")) return SRTPMode::disabled;
    if (text == QLatin1String("optional")) return SRTPMode::optional;
    if (text == QLatin1String("mandatory")) return SRTPMode::mandatory;
    return std::nullopt;
}

std::optional<PopupPosition> positionOf(const QString& text) {
    if (text == QLatin1String("top_left")) return PopupPosition::topLeft;
    if (text == QLatin1String("top_right")) return PopupPosition::topRight;
    if (text == QLatin1String("bottom_left")) return PopupPosition::bottomLeft;
    if (text == QLatin1String("bottom_right")) return PopupPosition::bottomRight;
    if (text == QLatin1String("center")) return PopupPosition::center;
    return std::nullopt;
}

// An absent value fails here as well, so callers can pass the result of readInt() straight in.
// Both ends count: 1024 and 65535 pass, 1023 and 0 do not.
bool isPolicyPort(const std::optional<int>& port) { return port && *port >= 1024 && *port <= 65535; }

using Setter = bool (*)(const QJsonValue&, SettingsManager&, AdminPolicyManager&);

// A boolean member of one of the store's records.
template <class Record, Record (SettingsManager::*Get)() const, void (SettingsManager::*Set)(const Record&), bool Record::*Member>
bool setBool(const QJsonValue& value, SettingsManager& settings, AdminPolicyManager&) {
    // The record's getter, setter and member are template arguments, so each use becomes a plain
    // function that fits the Setter type without captured state.
    const auto on = AdminPolicyManager::readBool(value);
    if (!on) return false;
    // The store is written one record at a time, so the current record is read first to keep its
    // other members.
    Record record = (settings.*Get)();
    record.*Member = *on;
    (settings.*Set)(record);
    return true;
}

// Each macro names one instance of setBool for a record type, so a table entry only has to give
// the member. They are undefined again right after the table.
#define TVP_NET_BOOL(m) &setBool<NetworkSettings, &SettingsManager::networkSettings, &SettingsManager::setNetworkSettings, &NetworkSettings::m>
#define TVP_AUDIO_BOOL(m) &setBool<AudioSettings, &SettingsManager::audioSettings, &SettingsManager::setAudioSettings, &AudioSettings::m>
#define TVP_POPUP_BOOL(m) \
    &setBool<CallPopupSettings, &SettingsManager::callPopupSettings, &SettingsManager::setCallPopupSettings, &CallPopupSettings::m>
#define TVP_UI_BOOL(m) &setBool<UISettings, &SettingsManager::uiSettings, &SettingsManager::setUiSettings, &UISettings::m>

// Both RTP bounds from the held policy's pair: each key is taken only when both are there,
// both in range, and the lower one is smaller.
bool setRtpPair(const QJsonValue&, SettingsManager& settings, AdminPolicyManager& manager) {
    // Ignores the value passed in and reads both keys from the held policy, so either key gives
    // the same answer and a second run changes nothing. With 10000 and 20000 both are accepted;
    // with 20000 and 20000, or with one missing, both are refused and neither is locked. The
    // policy must already be stored in the manager.
    const auto low = AdminPolicyManager::readInt(manager.policy().value(QLatin1String("network.rtp_port_min")));
    const auto high = AdminPolicyManager::readInt(manager.policy().value(QLatin1String("network.rtp_port_max")));
    if (!isPolicyPort(low) || !isPolicyPort(high) || *low >= *high) return false;
    NetworkSettings network = settings.networkSettings();
    network.rtpPortMin = *low;
    network.rtpPortMax = *high;
    settings.setNetworkSettings(network);
    return true;
}

// Ties a policy name to its setter. The setter returns true only when it accepts the value, and
// that result decides whether the name becomes locked.
struct Row {
    const char* key;
    Setter set;
};

// The full set of names a policy can control: a name without an entry is skipped. Setters check
// the value completely before they write, so a refused value leaves the store as it was.
const Row kRows[] = {
    {"network.srtp_mode",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         const auto mode = readText(v).and_then(srtpModeOf);
         if (!mode) return false;
         NetworkSettings n = s.networkSettings();
         n.srtpMode = *mode;
         // Kept in step with the mode, so the older style of on/off check and the mode cannot
         // contradict each other.
         n.srtpEnabled = *mode != SRTPMode::disabled;
         s.setNetworkSettings(n);
         return true;
     }},
    {"network.tls_verify_certificate", TVP_NET_BOOL(tlsVerifyCertificate)},
    {"network.stun_enabled", TVP_NET_BOOL(stunEnabled)},
    {"network.stun_server",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         const auto server = readText(v);
         // A text of blanks alone counts as empty and is refused. The trimmed form is what gets
         // stored.
         if (!server || server->trimmed().isEmpty()) return false;
         NetworkSettings n = s.networkSettings();
         n.stunServer = server->trimmed();
         s.setNetworkSettings(n);
         return true;
     }},
    {"network.ice_enabled", TVP_NET_BOOL(iceEnabled)},
    {"network.local_sip_port",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         const auto port = AdminPolicyManager::readInt(v);
         // Zero is accepted here in addition to the policy range, unlike for the RTP bounds: 0 and
         // 5060 pass, 80 does not.
         if (!port || (*port != 0 && !isPolicyPort(port))) return false;
         NetworkSettings n = s.networkSettings();
         n.localSipPort = *port;
         s.setNetworkSettings(n);
         return true;
     }},
    {"network.rtp_port_min", &setRtpPair},
    {"network.rtp_port_max", &setRtpPair},
    {"network.keepalive_interval",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         const auto seconds = AdminPolicyManager::readInt(v);
         // Both limits are allowed values: 10 and 300 pass, 9 and 301 are refused instead of being
         // clamped.
         if (!seconds || *seconds < 10 || *seconds > 300) return false;
         NetworkSettings n = s.networkSettings();
         n.keepAliveInterval = *seconds;
         s.setNetworkSettings(n);
         return true;
     }},
    {"audio.echo_cancellation", TVP_AUDIO_BOOL(echoCancellation)},
    {"audio.noise_suppression", TVP_AUDIO_BOOL(noiseSuppression)},
    {"audio.auto_gain_control", TVP_AUDIO_BOOL(autoGainControl)},
    {"audio.codecs",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         static const QStringList known{QStringLiteral("opus"), QStringLiteral("g722"), QStringLiteral("pcma"),
                                        QStringLiteral("pcmu")};
         const auto codecs = readTextList(v);
         if (!codecs || codecs->isEmpty()) return false;
         // indexOf() returns the first occurrence, so a different index means a duplicate. In
         // opus, g722, opus the third entry is found at 0, not 2, and the whole list is refused.
         // Otherwise the given order is kept.
         for (qsizetype i = 0; i < codecs->size(); ++i)
             if (!known.contains(codecs->at(i)) || codecs->indexOf(codecs->at(i)) != i) return false;
         AudioSettings a = s.audioSettings();
         a.preferredCodecs = *codecs;
         s.setAudioSettings(a);
         return true;
     }},
    {"popup.enabled", TVP_POPUP_BOOL(enabled)},
    {"popup.position",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         const auto position = readText(v).and_then(positionOf);
         if (!position) return false;
         CallPopupSettings p = s.callPopupSettings();
         p.position = *position;
         s.setCallPopupSettings(p);
         return true;
     }},
    {"popup.show_on_incoming", TVP_POPUP_BOOL(showOnIncoming)},
    {"popup.show_on_outgoing", TVP_POPUP_BOOL(showOnOutgoing)},
    {"popup.auto_close", TVP_POPUP_BOOL(autoClose)},
    {"popup.auto_close_delay",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         const auto seconds = AdminPolicyManager::readInt(v);
         // Refused outside 1 to 60, both ends allowed, so a delay of 0 cannot be set by a policy.
         if (!seconds || *seconds < 1 || *seconds > 60) return false;
         CallPopupSettings p = s.callPopupSettings();
         p.autoCloseDelay = *seconds;
         s.setCallPopupSettings(p);
         return true;
     }},
    {"popup.show_caller_id", TVP_POPUP_BOOL(showCallerID)},
    {"popup.show_did", TVP_POPUP_BOOL(showDID)},
    {"popup.show_ivr", TVP_POPUP_BOOL(showIVR)},
    {"popup.show_queue", TVP_POPUP_BOOL(showQueue)},
    {"popup.show_wait_time", TVP_POPUP_BOOL(showWaitTime)},
    {"popup.show_integration_data", TVP_POPUP_BOOL(showIntegrationData)},
    {"app.launch_at_login", TVP_UI_BOOL(launchAtLogin)},
    {"app.default_call_app", TVP_UI_BOOL(setAsDefaultCallApp)},
    {"app.allow_command_api", TVP_UI_BOOL(allowCommandApi)},
    {"app.hide_offline_blf", TVP_UI_BOOL(hideOfflineBLF)},
    {"app.sip_engine",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         // Text that matches no engine gives an empty optional, which refuses the value and leaves
         // the present engine in the settings.
         const auto engine = readText(v).and_then([](const QString& t) { return fromRawValue<SIPEngine>(t); });
         if (!engine) return false;
         UISettings u = s.uiSettings();
         u.sipEngine = *engine;
         s.setUiSettings(u);
         return true;
     }},
    {"app.log_level",
     [](const QJsonValue& v, SettingsManager& s, AdminPolicyManager&) {
         const auto level = readText(v).and_then([](const QString& t) { return fromRawValue<LogLevel>(t); });
         if (!level) return false;
         UISettings u = s.uiSettings();
         u.logLevel = *level;
         s.setUiSettings(u);
         return true;
     }},
    {"updates.auto_update",
     [](const QJsonValue& v, SettingsManager&, AdminPolicyManager& m) {
         const auto on = AdminPolicyManager::readBool(v);
         if (!on) return false;
         auto& updates = m.services();
         // Must be read before the setter below changes it. Where the state cannot be read, the
         // opposite of the wanted value is assumed, so the comparison differs and the value is
         // still written to the user defaults.
         const bool before = updates.autoUpdate ? updates.autoUpdate() : !*on;
         if (updates.setAutoUpdate) updates.setAutoUpdate(*on);
         if (before != *on)
             m.userDefaults()->setValue(AdminPolicyManager::autoUpdateKey, *on);
         return true;
     }},
    {"updates.channel",
     [](const QJsonValue& v, SettingsManager&, AdminPolicyManager& m) {
         const auto channel = readText(v).and_then([](const QString& t) { return fromRawValue<UpdateChannel>(t); });
         if (!channel) return false;
         auto& updates = m.services();
         // Calls the setter only if the channel differs or cannot be read, so applying the policy
         // again does not switch to the same channel. The name counts as accepted even when no
         // setter is present.
         if (updates.setChannel && (!updates.channel || updates.channel() != *channel)) updates.setChannel(*channel, true);
         return true;
     }},
};

#undef TVP_NET_BOOL
#undef TVP_AUDIO_BOOL
#undef TVP_POPUP_BOOL
#undef TVP_UI_BOOL

// Returns null for a name not in the table. The pointer stays valid for the whole run because the
// table is static.
const Row* rowOf(const QString& key) {
    for (const Row& row : kRows)
        if (key == QLatin1String(row.key)) return &row;
    return nullptr;
}

// A fixed order makes the log lines repeatable and lets two warning lists be compared directly.
QStringList sortedKeys(const QJsonObject& policy) {
    QStringList keys = policy.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

AdminPolicyManager::Services AdminPolicyManager::defaultServices() {
    // The hooks into the rest of the application are gathered here, so a manager can be given
    // others. Each looks up its target when called, so building the set does not create the shared
    // call manager.
    Services s;
    s.setLoginItem = [](bool enabled) { (void)SettingsManager::setLoginItem(enabled); };
    s.reclaimDefaultCallApp = [] { DefaultCallAppManager::reclaimNow(); };
    s.applyLogLevel = [](LogLevel level) { SettingsManager::applyLogLevel(level); };
    s.runningEngine = [] { return sipEngineRunning(); };
    s.setEchoCancellation = [](bool on) { SIPManager::shared().setEchoCancellation(on); };
    s.applyCodecPriorities = [](const QStringList& codecs) { SIPManager::shared().applyCodecPriorities(codecs); };
    fillUpdateServices(s);
    return s;
}

AdminPolicyManager& AdminPolicyManager::shared() {
    // Made on first use and deliberately kept for the life of the process, so its destructor does
    // not run during shutdown.
    static AdminPolicyManager* made = new AdminPolicyManager();
    return *made;
}

AdminPolicyManager::AdminPolicyManager(Store store, Services services, QObject* parent)
    : QObject(parent), store_(std::move(store)), services_(std::move(services)) {
    // A missing or damaged entry parses to a document that is not an object, and the manager then
    // starts with no policy. Loading does not enforce anything: no name is locked until enforce()
    // runs.
    const QJsonDocument stored = QJsonDocument::fromJson(userDefaults()->value(storageKey).toByteArray());
    if (stored.isObject()) {
        const QJsonObject o = stored.object();
        // Version and settings are checked separately, so a wrong type in one does not discard the
        // other.
        if (o.value(QLatin1String("version")).isString()) version_ = o.value(QLatin1String("version")).toString();
        if (o.value(QLatin1String("settings")).isObject()) policy_ = o.value(QLatin1String("settings")).toObject();
    }
    // A stored policy can already hold refused entries, so their warnings are available without
    // waiting for a new block.
    publishWarnings();
}

AdminPolicyManager::~AdminPolicyManager() {
    // The hook holds this object's address and must not outlive it. Only an attached manager
    // clears it, so destroying another instance leaves the hook alone.
    if (attached_) SettingsManager::neighbours().reapplyAdminPolicy = nullptr;
}

// Sets the store to enforce on without installing the hook, so the store will not call back for
// re-application. The pointer is not owned.
void AdminPolicyManager::setSettingsManager(SettingsManager* settings) { settingsManager_ = settings; }

SettingsManager* AdminPolicyManager::settingsManager() const { return settingsManager_; }

void AdminPolicyManager::attachTo(SettingsManager* settings) {
    settingsManager_ = settings;
    attached_ = true;
    // Lets the store ask for the policy again through a global hook. There is one slot, so the
    // last manager attached is the one called.
    SettingsManager::neighbours().reapplyAdminPolicy = [this](SettingsManager& store) { reapply(store); };
}

std::unique_ptr<QSettings> AdminPolicyManager::userDefaults() const {
    // Each call hands a fresh settings object to the caller. As a temporary it is destroyed at the
    // end of the statement, and a QSettings writes its pending changes out at that point.
    if (store_) return store_();
    return std::make_unique<QSettings>(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
}

std::optional<bool> AdminPolicyManager::readBool(const QJsonValue& value) {
    // Numbers and texts such as 1 or "true" are not booleans here and give an empty result.
    if (!value.isBool()) return std::nullopt;
    return value.toBool();
}

std::optional<int> AdminPolicyManager::readInt(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // JSON numbers arrive as doubles, so whole values must be picked out: 30.0 gives 30, while
    // 30.5 and 3000000000 are refused. The range has to be checked before the cast, because
    // converting a double that does not fit an int is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -2147483648.0 || d > 2147483647.0) return std::nullopt;
    return static_cast<int>(d);
}

// Returns the reason for a refusal, or nothing if the value may go on to its setter. Only one
// direction of each key is refused: a policy may turn certificate checks on or the command links
// off. A value that is not a boolean passes here and is rejected by the setter.
std::optional<QString> AdminPolicyManager::unsafe(const QString& key, const QJsonValue& value) {
    if (key == tlsVerifyKey && value.isBool() && !value.toBool())
        return QStringLiteral("Your administrator's settings asked to stop checking the certificates of SIP servers. "
                              "Talvane Phone keeps checking them; a server with its own certificate can be trusted "
                              "by pinning it instead.");
    if (key == commandApiKey && value.isBool() && value.toBool())
        return QStringLiteral("Your administrator's settings asked to let other programs place calls through command "
                              "links. Only you can allow that, under Settings.");
    return std::nullopt;
}

void AdminPolicyManager::publishWarnings() {
    QStringList warnings;
    for (const QString& key : sortedKeys(policy_))
        if (auto why = unsafe(key, policy_.value(key))) warnings << *why;
    // The signal goes out only when the list really changed, so loading the same policy again does
    // not disturb listeners.
    if (warnings == warnings_) return;
    warnings_ = warnings;
    emit warningsChanged();
}

// Both enforce() and reapply() go through here, so a refused value cannot reach a setter on either
// path. False means that nothing was accepted, whatever the reason.
bool AdminPolicyManager::apply(const QString& key, const QJsonValue& value, SettingsManager& settings) {
    const Row* row = rowOf(key);
    if (!row || unsafe(key, value)) return false;
    return row->set(value, settings, *this);
}

QStringList AdminPolicyManager::lockedNameList() const {
    // A QSet has no dependable order, so the names are sorted before they are handed out.
    QStringList names(lockedNames_.begin(), lockedNames_.end());
    std::sort(names.begin(), names.end());
    return names;
}

void AdminPolicyManager::receive(const std::optional<QJsonValue>& block) {
    // A missing or malformed block leaves the held policy in force; it does not clear it.
    if (!block || !block->isObject()) return;
    const QJsonObject o = block->toObject();
    const QString version = o.value(QLatin1String("version")).isString() ? o.value(QLatin1String("version")).toString() : QString();
    // The version alone decides: a block with changed settings but the same version is ignored. An
    // absent version counts as an empty text, so it too is taken once and then treated as known.
    if (version_ && *version_ == version) return;
    version_ = version;
    // A block without a settings object empties the policy, and enforce() then releases all locked
    // names. The values already in the store stay.
    policy_ = o.value(QLatin1String("settings")).isObject() ? o.value(QLatin1String("settings")).toObject() : QJsonObject();
    const QJsonObject stored{{QStringLiteral("version"), version}, {QStringLiteral("settings"), policy_}};
    // Saved before enforcement, in the form the constructor reads, so the policy survives a
    // restart even when no settings store is set yet.
    userDefaults()->setValue(storageKey, QJsonDocument(stored).toJson(QJsonDocument::Compact));
    // Logs the names only, not their values.
    log(QStringLiteral("[Policy] Administrator settings version ") + version + QStringLiteral(": ") +
        sortedKeys(policy_).join(QStringLiteral(", ")));
    publishWarnings();
    // The policy member has to be replaced by now, because the RTP setter reads its pair from
    // there.
    enforce(true);
}

void AdminPolicyManager::enforce(bool engineRunning) {
    SettingsManager* settings = settingsManager_;
    // Without a store nothing is applied or unlocked. The policy stays held for a later call.
    if (!settings) return;
    // Copies taken before any setter runs, so the end of the method can tell which values the
    // policy really changed.
    const UISettings uiBefore = settings->uiSettings();
    const AudioSettings audioBefore = settings->audioSettings();

    // Built anew on each run, so a name that left the policy or is no longer accepted loses its
    // lock.
    QSet<QString> locked;
    for (const QString& key : sortedKeys(policy_)) {
        const QJsonValue value = policy_.value(key);
        // Only accepted names are locked. A false result does not say why, so unsafe() is asked
        // again to choose between the two log lines.
        if (apply(key, value, *settings)) {
            locked.insert(key);
        } else if (unsafe(key, value)) {
            log(QStringLiteral("[Policy] Refused ") + key + QStringLiteral(": it would lower the user's protection"));
        } else {
            log(QStringLiteral("[Policy] Skipped ") + key + QStringLiteral(": unknown name or value out of range"));
        }
    }
    if (locked != lockedNames_) {
        // Stored before the signal, so a listener that asks for the names gets the new set.
        lockedNames_ = locked;
        emit lockedNamesChanged();
    }
    (void)settings->saveSettings();

    // Read again after all setters have run. Comparing with the earlier copies keeps side effects
    // to real changes, so enforcing the same policy twice does not repeat them.
    const UISettings ui = settings->uiSettings();
    const AudioSettings audio = settings->audioSettings();
    if (ui.launchAtLogin != uiBefore.launchAtLogin && services_.setLoginItem) services_.setLoginItem(ui.launchAtLogin);
    // Acts only on the change from off to on. Turning the setting off triggers no call here.
    if (ui.setAsDefaultCallApp && !uiBefore.setAsDefaultCallApp && services_.reclaimDefaultCallApp)
        services_.reclaimDefaultCallApp();
    // These changes are passed on only to a running engine; otherwise they stay in the saved
    // settings.
    if (engineRunning) {
        if (ui.logLevel != uiBefore.logLevel && services_.applyLogLevel) services_.applyLogLevel(ui.logLevel);
        // Of the engines, only pjsip is told about echo cancellation while running, so the engine
        // in use is checked as well as the hook.
        if (audio.echoCancellation != audioBefore.echoCancellation && services_.setEchoCancellation &&
            services_.runningEngine && services_.runningEngine() == SIPEngine::pjsip)
            services_.setEchoCancellation(audio.echoCancellation);
        if (audio.preferredCodecs != audioBefore.preferredCodecs && services_.applyCodecPriorities)
            services_.applyCodecPriorities(audio.preferredCodecs);
    }
    log(QStringLiteral("[Policy] ") + QString::number(lockedNames_.size()) + QStringLiteral(" setting(s) set by the administrator"));
}

void AdminPolicyManager::reapply(SettingsManager& settings) {
    // Writes the locked values over whatever the given store now holds. Unlike enforce() it saves
    // nothing, emits nothing and calls no engine or login hooks of its own. The check is needed
    // because receive() replaces the policy before the locked names are rebuilt, so a name may no
    // longer have a value.
    for (const QString& name : lockedNameList())
        if (policy_.contains(name)) (void)apply(name, policy_.value(name), settings);
}

void AdminPolicyManager::reset() {
    // Forgetting the version lets the same block be received and applied again later.
    version_.reset();
    policy_ = QJsonObject();
    userDefaults()->remove(storageKey);
    // Releases the locks but does not restore earlier values: the settings keep what the policy
    // last wrote, and the user can change them again.
    if (!lockedNames_.isEmpty()) {
        lockedNames_.clear();
        emit lockedNamesChanged();
    }
    // With the policy now empty the list comes out empty, so listeners are told only if warnings
    // were showing.
    publishWarnings();
}

#include "moc_adminpolicy.cpp"

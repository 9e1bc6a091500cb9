#include "settings/store/settingsmanager.hpp"

#include "loginitem/loginitem.hpp"
#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "settings/store/files.hpp"
#include "settings/store/keychainmanager.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QThreadPool>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

std::optional<QJsonDocument> parseJson(const QByteArray& bytes, QString* error) {
    QJsonParseError parseError{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (doc.isNull()) {
        if (error) *error = parseError.errorString();
        return std::nullopt;
    }
    return doc;
}

QString audioLine(const AudioSettings& a) {
    return QStringLiteral("audio: input='") + a.inputDevice + QStringLiteral("' output='") + a.outputDevice +
           QStringLiteral("'");
}

}  // namespace

SettingsManager::Neighbours& SettingsManager::neighbours() {
    static Neighbours n;
    return n;
}

SettingsManager::SettingsManager(KeychainManager* keychain, QObject* parent)
    : QObject(parent), keychain_(keychain ? keychain : &KeychainManager::shared()) {
    // Every published property already holds its initial value (member initialisers).
    appSupportURL_ = appfiles::applicationFolder();
    appfiles::ensurePrivateFolder(appSupportURL_);
    connect(keychain_, &KeychainManager::keptAsideFilesChanged, this, &SettingsManager::keptAsideFilesChanged);

    loadAccounts();
    loadBLFEntries();
    loadSettings();
    loadIntegrations();
    loadHistory();
    loadMesvaniSettings();
}

SettingsManager::~SettingsManager() = default;

QStringList SettingsManager::keptAsideFiles() const { return keptAside_ + keychain_->keptAsideFiles(); }

bool SettingsManager::keepDamagedAside(const QString& path, bool& damagedFlag) {
    if (!damagedFlag) return true;
    if (!appfiles::exists(path)) {
        damagedFlag = false;
        return true;
    }
    const auto aside = appfiles::keepAside(path);
    if (!aside) {
        tvplog::line(QStringLiteral("[Settings] Cannot move the unreadable ") + QFileInfo(path).fileName() +
                     QStringLiteral(" aside — not replacing it"));
        return false;
    }
    tvplog::line(QStringLiteral("[Settings] Kept the unreadable ") + QFileInfo(path).fileName() +
                 QStringLiteral(" aside as ") + *aside);
    damagedFlag = false;
    keptAside_.push_back(*aside);
    emit keptAsideFilesChanged();
    return true;
}

// ---------------------------------------------------------------- settings file

void SettingsManager::loadSettings() {
    tvplog::line(QStringLiteral("[Settings] loadSettings() called"));
    bool present = false;
    const auto bytes = appfiles::readFile(settingsURL(), &present);
    std::optional<QJsonDocument> doc;
    if (bytes) doc = parseJson(*bytes, nullptr);
    if (!doc || !doc->isObject()) {
        tvplog::line(QStringLiteral(" [Settings] Could not load settings from file"));
        if (present) settingsFileDamaged_ = true;
        // The stored AMI login is still read: with an empty login in memory, the next save
        // would remove the secure item and lose it.
        if (const auto credentials = keychain_->loadSecureCodable<AMICredentials>(QStringLiteral("amiCredentials"))) {
            AMISettings ami = amiSettings_;
            ami.username = credentials->username;
            ami.password = credentials->password;
            setAmiSettings(ami);
        }
        return;
    }
    tvplog::line(QStringLiteral("[Settings] Loaded settings from file"));
    const QJsonObject root = doc->object();

    // Each key is read on its own; a key that is present but does not decode falls back
    // alone, and the file is kept aside before it is next rewritten.
    bool undecodable = false;
    auto read = [&](const char* key, auto decode) {
        const QJsonValue v = root.value(QLatin1String(key));
        if (v.isUndefined()) return decltype(decode(v)){};
        auto decoded = decode(v);
        if (!decoded) undecodable = true;
        return decoded;
    };
    const auto featureCodes = read("featureCodes", [](const QJsonValue& v) { return FeatureCodes::fromJson(v); });
    const auto ami = read("amiSettings", [](const QJsonValue& v) { return AMISettings::fromJson(v); });
    const auto mode = read("pbxConnectionMode", [](const QJsonValue& v) {
        return v.isString() ? fromRawValue<PBXConnectionMode>(v.toString()) : std::nullopt;
    });
    const auto popup = read("callPopupSettings", [](const QJsonValue& v) { return CallPopupSettings::fromJson(v); });
    const auto network = read("networkSettings", [](const QJsonValue& v) { return NetworkSettings::fromJson(v); });
    const auto audio = read("audioSettings", [](const QJsonValue& v) { return AudioSettings::fromJson(v); });
    const auto ui = read("uiSettings", [](const QJsonValue& v) { return UISettings::fromJson(v); });
    const auto rules = read("dialRules", [](const QJsonValue& v) { return json::decodeList<DialRule>(v); });
    const auto blocked = read("blockedNumbers", [](const QJsonValue& v) { return json::decodeList<BlockedNumber>(v); });
    const auto knocking = read("portKnockingSettings", [](const QJsonValue& v) { return PortKnockingSettings::fromJson(v); });
    const auto columns = read("columnWidths", [](const QJsonValue& v) { return ColumnWidthSettings::fromJson(v); });
    const auto schema = read("schemaVersion", [](const QJsonValue& v) -> std::optional<qint64> {
        return json::integerValue(v);
    });
    if (undecodable) settingsFileDamaged_ = true;

    setFeatureCodes(featureCodes.value_or(FeatureCodes{}));
    AMISettings amiSettings = ami.value_or(AMISettings{});
    const bool loginInPlainText = !amiSettings.username.isEmpty() || !amiSettings.password.isEmpty();
    if (const auto credentials = keychain_->loadSecureCodable<AMICredentials>(QStringLiteral("amiCredentials"))) {
        amiSettings.username = credentials->username;
        amiSettings.password = credentials->password;
    }
    setAmiSettings(amiSettings);

    if (mode) setPbxConnectionMode(*mode);
    else if (amiSettings.enabled) setPbxConnectionMode(PBXConnectionMode::ami);

    setCallPopupSettings(popup.value_or(CallPopupSettings{}));
    setNetworkSettings(network.value_or(NetworkSettings{}));
    migrateNetworkSettings(schema ? static_cast<int>(std::clamp<qint64>(*schema, INT_MIN, INT_MAX)) : 0);

    setAudioSettings(audio.value_or(AudioSettings{}));
    setUiSettings(ui.value_or(UISettings{}));
    setDialRules(rules.value_or(QList<DialRule>{}));
    setBlockedNumbers(blocked.value_or(QList<BlockedNumber>{}));
    setPortKnockingSettings(knocking.value_or(PortKnockingSettings{}));
    columnWidths = columns.value_or(ColumnWidthSettings{});

    tvplog::line(QStringLiteral("[Settings] Loaded %1 dial rules, pbxMode=").arg(dialRules_.size()) +
                 rawValue(pbxConnectionMode_) + QStringLiteral(", ") + audioLine(audioSettings_));

    if (loginInPlainText) {
        if (persistAMILogin()) {
            tvplog::line(QStringLiteral("[Settings] Moved the AMI login from settings.json to the encrypted store"));
            saveSettings();
        } else {
            tvplog::line(QStringLiteral("[Settings] The AMI login could not be moved to the encrypted store — settings.json is left as it is"));
        }
    }
}

void SettingsManager::migrateNetworkSettings(int from) {
    if (from >= 1) {
        settingsSchemaVersion = from;
        return;
    }
    NetworkSettings n = networkSettings_;
    n.iceEnabled = false;
    n.stunEnabled = false;
    setNetworkSettings(n);
    settingsSchemaVersion = kCurrentSchemaVersion;
    tvplog::line(QStringLiteral("[Settings] Migrated NAT defaults: ICE off, STUN off ") +
                 QStringLiteral("(schema %1 → %2)").arg(from).arg(kCurrentSchemaVersion));
}

bool SettingsManager::persistAMILogin() {
    if (amiSettings_.username.isEmpty() && amiSettings_.password.isEmpty()) {
        keychain_->deleteData(QStringLiteral("amiCredentials"));
        return true;
    }
    return keychain_->saveSecureCodable(AMICredentials{amiSettings_.username, amiSettings_.password},
                                        QStringLiteral("amiCredentials"));
}

void SettingsManager::saveSettings() {
    tvplog::line(QStringLiteral("[Settings] saveSettings() called - ") + audioLine(audioSettings_));
    if (neighbours().reapplyAdminPolicy) neighbours().reapplyAdminPolicy(*this);
    if (!persistAMILogin())
        tvplog::line(QStringLiteral("[Settings] The AMI login could not be saved to the encrypted store — it is kept only until the app quits"));

    AMISettings ami = amiSettings_;
    ami.username.clear();
    ami.password.clear();
    const QJsonObject root{
        {"featureCodes", featureCodes_.toJson()},
        {"amiSettings", ami.toJson()},
        {"pbxConnectionMode", rawValue(pbxConnectionMode_)},
        {"callPopupSettings", callPopupSettings_.toJson()},
        {"networkSettings", networkSettings_.toJson()},
        {"audioSettings", audioSettings_.toJson()},
        {"uiSettings", uiSettings_.toJson()},
        {"dialRules", json::encodeList(dialRules_)},
        {"blockedNumbers", json::encodeList(blockedNumbers_)},
        {"portKnockingSettings", portKnockingSettings_.toJson()},
        {"columnWidths", columnWidths.toJson()},
        {"schemaVersion", settingsSchemaVersion},
    };
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    QString error;
    if (!appfiles::ensurePrivateFolder(appSupportURL_, &error) || !keepDamagedAside(settingsURL(), settingsFileDamaged_) ||
        !appfiles::writeAtomically(settingsURL(), bytes, &error)) {
        tvplog::line(QStringLiteral("[Settings] Failed to write settings: ") +
                     (error.isEmpty() ? QStringLiteral("the unreadable file could not be kept aside") : error));
        return;
    }
    tvplog::line(QStringLiteral("[Settings] Saved settings to file: ") + audioLine(audioSettings_));
}

void SettingsManager::resetAllSettings() {
    setFeatureCodes(FeatureCodes{});
    setAmiSettings(AMISettings{});
    setPbxConnectionMode(PBXConnectionMode::disabled);
    setCallPopupSettings(CallPopupSettings{});
    setNetworkSettings(NetworkSettings{});
    setAudioSettings(AudioSettings{});
    setUiSettings(UISettings{});
    setDialRules({});
    setDndAccounts({});
    setBlockedNumbers({});
    setPortKnockingSettings(PortKnockingSettings{});
    saveSettings();
    tvplog::line(QStringLiteral("[Settings] Every setting reset to its default"));
}

void SettingsManager::setLoginItem(bool enabled) {
    const QString exe = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    platform::loginitem::LoginItem item("com.talvane.phone", "Talvane Phone", exe.toStdString());
    const auto outcome = enabled ? item.registerItem() : item.unregisterItem();
    if (outcome.ok) {
        tvplog::line(enabled ? QStringLiteral("[Settings] Registered as Login Item")
                             : QStringLiteral("[Settings] Unregistered from Login Items"));
    } else {
        tvplog::line(QStringLiteral("[Settings] Login Item ") +
                     (enabled ? QStringLiteral("register") : QStringLiteral("unregister")) +
                     QStringLiteral(" failed: ") + QString::fromStdString(outcome.error));
    }
}

void SettingsManager::applyLogLevel(LogLevel level) {
    auto& n = neighbours();
    if (level != LogLevel::minimal) {
        if (n.startLogCapture) n.startLogCapture();
    } else if (n.stopLogCapture) {
        n.stopLogCapture();
    }
    if (n.setSipTrace) n.setSipTrace(level == LogLevel::trace);
}

// ---------------------------------------------------------------- accounts

void SettingsManager::loadAccounts() {
    if (const auto stored = keychain_->loadSecureCodable<QList<SIPAccount>>(QStringLiteral("accounts"))) {
        QList<SIPAccount> clean;
        clean.reserve(stored->size());
        for (const auto& a : *stored) clean.push_back(a.sanitized());
        setAccounts(clean);
        tvplog::line(QStringLiteral("Loaded %1 accounts from secure storage").arg(clean.size()));
        if (clean != *stored) {
            tvplog::line(QStringLiteral("Removed stray control characters from saved SIP accounts"));
            saveAccounts();
        }
        if (appfiles::exists(accountsURL())) QFile::remove(accountsURL());
        return;
    }
    bool present = false;
    const auto bytes = appfiles::readFile(accountsURL(), &present);
    std::optional<QList<SIPAccount>> legacy;
    if (bytes) {
        if (const auto doc = parseJson(*bytes, nullptr)) legacy = json::decodeList<SIPAccount>(doc->isArray() ? QJsonValue(doc->array()) : QJsonValue());
    }
    if (!legacy) {
        if (present) {
            // A later load that finds the secure item deletes this file: move it aside first.
            if (const auto aside = appfiles::keepAside(accountsURL())) {
                tvplog::line(QStringLiteral("[Settings] Kept the unreadable accounts.json aside as ") + *aside);
                keptAside_.push_back(*aside);
                emit keptAsideFilesChanged();
            }
        }
        setAccounts({});
        return;
    }
    setAccounts(*legacy);
    tvplog::line(QStringLiteral(" Migrating %1 accounts to encrypted storage").arg(legacy->size()));
    if (keychain_->saveSecureCodable(accounts_, QStringLiteral("accounts"))) {
        tvplog::line(QStringLiteral("Accounts saved securely"));
        QFile::remove(accountsURL());
        tvplog::line(QStringLiteral("Migration complete, removed unencrypted file"));
    } else {
        tvplog::line(QStringLiteral("Failed to save accounts securely"));
    }
}

void SettingsManager::saveAccounts() {
    if (keychain_->saveSecureCodable(accounts_, QStringLiteral("accounts")))
        tvplog::line(QStringLiteral("Accounts saved securely"));
    else
        tvplog::line(QStringLiteral("Failed to save accounts securely"));
}

void SettingsManager::addAccount(const SIPAccount& account) {
    SIPAccount copy = account.sanitized();
    if (std::none_of(accounts_.begin(), accounts_.end(), [](const SIPAccount& a) { return a.isDefault; }))
        copy.isDefault = true;
    auto list = accounts_;
    list.push_back(copy);
    setAccounts(list);
    saveAccounts();
}

void SettingsManager::updateAccount(const SIPAccount& account) {
    auto list = accounts_;
    auto it = std::find_if(list.begin(), list.end(), [&](const SIPAccount& a) { return a.id == account.id; });
    if (it == list.end()) return;
    *it = account.sanitized();
    setAccounts(list);
    saveAccounts();
}

void SettingsManager::deleteAccount(const SIPAccount& account) {
    auto list = accounts_;
    list.removeIf([&](const SIPAccount& a) { return a.id == account.id; });
    if (!list.isEmpty() && std::none_of(list.begin(), list.end(), [](const SIPAccount& a) { return a.isDefault; }))
        list.first().isDefault = true;
    setAccounts(list);
    saveAccounts();
}

void SettingsManager::setDefaultAccount(const SIPAccount& account) {
    auto list = accounts_;
    for (auto& a : list) a.isDefault = a.id == account.id;
    setAccounts(list);
    saveAccounts();
}

std::optional<SIPAccount> SettingsManager::defaultAccount() const {
    for (const auto& a : accounts_)
        if (a.isDefault) return a;
    if (!accounts_.isEmpty()) return accounts_.first();
    return std::nullopt;
}

// ---------------------------------------------------------------- BLF keys

void SettingsManager::loadBLFEntries() {
    tvplog::line(QStringLiteral("[Settings] Loading BLF entries from ") + blfURL());
    if (!QFileInfo(appSupportURL_).isDir()) {
        QString error;
        if (appfiles::ensurePrivateFolder(appSupportURL_, &error))
            tvplog::line(QStringLiteral("[Settings] Created app support directory: ") + appSupportURL_);
        else
            tvplog::line(QStringLiteral("[Settings] Failed to create directory: ") + error);
    }
    bool present = false;
    const auto bytes = appfiles::readFile(blfURL(), &present);
    if (!present) {
        tvplog::line(QStringLiteral(" [Settings] No BLF file found at ") + blfURL());
        setBlfEntries({});
        return;
    }
    QString error = QStringLiteral("the file could not be read");
    std::optional<QList<BLFEntry>> entries;
    if (bytes) {
        if (const auto doc = parseJson(*bytes, &error))
            entries = json::decodeList<BLFEntry>(doc->isArray() ? QJsonValue(doc->array()) : QJsonValue(doc->object()), &error);
    }
    if (!entries) {
        tvplog::line(QStringLiteral("[Settings] Failed to decode BLF entries: ") + error);
        blfFileDamaged_ = true;
        setBlfEntries({});
        return;
    }
    setBlfEntries(*entries);
    tvplog::line(QStringLiteral("[Settings] Loaded %1 BLF entries").arg(entries->size()));
}

void SettingsManager::saveBLFEntries() {
    const bool existed = QFileInfo(appSupportURL_).isDir();
    QString error;
    if (!appfiles::ensurePrivateFolder(appSupportURL_, &error)) {
        tvplog::line(QStringLiteral("[Settings] Failed to create directory: ") + error);
        return;
    }
    if (!existed) tvplog::line(QStringLiteral("[Settings] Created app support directory: ") + appSupportURL_);
    const QByteArray bytes = QJsonDocument(json::encodeList(blfEntries_)).toJson(QJsonDocument::Indented);
    if (!keepDamagedAside(blfURL(), blfFileDamaged_)) {
        tvplog::line(QStringLiteral("[Settings] Failed to save BLF entries: the unreadable file could not be kept aside"));
        return;
    }
    if (!appfiles::writeAtomically(blfURL(), bytes, &error)) {
        tvplog::line(QStringLiteral("[Settings] Failed to save BLF entries: ") + error);
        return;
    }
    tvplog::line(QStringLiteral("[Settings] Saved %1 BLF entries to ").arg(blfEntries_.size()) + blfURL());
    const QFileInfo info(blfURL());
    if (info.exists()) tvplog::line(QStringLiteral("[Settings] BLF file size: %1 bytes").arg(info.size()));
}

void SettingsManager::addBLFEntry(const BLFEntry& entry) {
    auto list = blfEntries_;
    list.push_back(entry);
    setBlfEntries(list);
    saveBLFEntries();
    tvplog::line(QStringLiteral("[Settings] Added BLF entry: ") + entry.extension_);
}

void SettingsManager::updateBLFEntry(const BLFEntry& entry) {
    auto list = blfEntries_;
    auto it = std::find_if(list.begin(), list.end(), [&](const BLFEntry& e) { return e.id == entry.id; });
    if (it == list.end()) return;
    *it = entry;
    setBlfEntries(list);
    saveBLFEntries();
    tvplog::line(QStringLiteral(" [Settings] Updated BLF entry: ") + entry.extension_);
}

void SettingsManager::deleteBLFEntry(const BLFEntry& entry) {
    auto list = blfEntries_;
    list.removeIf([&](const BLFEntry& e) { return e.id == entry.id; });
    setBlfEntries(list);
    saveBLFEntries();
    tvplog::line(QStringLiteral(" [Settings] Deleted BLF entry: ") + entry.extension_);
}

// ---------------------------------------------------------------- integrations

void SettingsManager::loadIntegrations() {
    if (const auto stored = keychain_->loadSecureCodable<QList<IntegrationConfig>>(QStringLiteral("integrations"))) {
        setIntegrations(*stored);
        tvplog::line(QStringLiteral("Loaded %1 integrations from secure storage").arg(stored->size()));
        if (appfiles::exists(integrationsURL())) QFile::remove(integrationsURL());
        return;
    }
    bool present = false;
    const auto bytes = appfiles::readFile(integrationsURL(), &present);
    std::optional<QList<IntegrationConfig>> legacy;
    if (bytes) {
        if (const auto doc = parseJson(*bytes, nullptr))
            legacy = json::decodeList<IntegrationConfig>(doc->isArray() ? QJsonValue(doc->array()) : QJsonValue());
    }
    if (!legacy) {
        if (present) {
            if (const auto aside = appfiles::keepAside(integrationsURL())) {
                tvplog::line(QStringLiteral("[Settings] Kept the unreadable integrations.json aside as ") + *aside);
                keptAside_.push_back(*aside);
                emit keptAsideFilesChanged();
            }
        }
        setIntegrations({});
        return;
    }
    setIntegrations(*legacy);
    tvplog::line(QStringLiteral(" Migrating %1 integrations to encrypted storage").arg(legacy->size()));
    if (keychain_->saveSecureCodable(integrations_, QStringLiteral("integrations"))) {
        tvplog::line(QStringLiteral("Integrations saved securely"));
        QFile::remove(integrationsURL());
    }
}

void SettingsManager::saveIntegrations() {
    if (keychain_->saveSecureCodable(integrations_, QStringLiteral("integrations")))
        tvplog::line(QStringLiteral("Integrations saved securely"));
}

void SettingsManager::addIntegration(const IntegrationConfig& integration) {
    auto list = integrations_;
    list.push_back(integration);
    setIntegrations(list);
    saveIntegrations();
}

void SettingsManager::updateIntegration(const IntegrationConfig& integration) {
    auto list = integrations_;
    auto it = std::find_if(list.begin(), list.end(), [&](const IntegrationConfig& c) { return c.id == integration.id; });
    if (it == list.end()) return;
    *it = integration;
    setIntegrations(list);
    saveIntegrations();
}

void SettingsManager::deleteIntegration(const IntegrationConfig& integration) {
    auto list = integrations_;
    list.removeIf([&](const IntegrationConfig& c) { return c.id == integration.id; });
    setIntegrations(list);
    saveIntegrations();
}

// ---------------------------------------------------------------- do-not-disturb

bool SettingsManager::isDNDEnabledForAnyAccount() const {
    return std::any_of(accounts_.begin(), accounts_.end(), [&](const SIPAccount& a) { return dndAccounts_.contains(a.id); });
}

void SettingsManager::toggleDNDForAllAccounts() {
    UuidSet set = dndAccounts_;
    const bool clear = isDNDEnabledForAnyAccount();
    for (const auto& a : accounts_) {
        if (clear) set.remove(a.id);
        else set.insert(a.id);
    }
    setDndAccounts(set);
    tvplog::line(QStringLiteral("DND ") + (clear ? QStringLiteral("disabled") : QStringLiteral("enabled")) +
                 QStringLiteral(" for all %1 account(s)").arg(accounts_.size()));
}

// ---------------------------------------------------------------- dial rules, blocked numbers

void SettingsManager::removeDialRule(const QUuid& id) {
    auto list = dialRules_;
    list.removeIf([&](const DialRule& r) { return r.id == id; });
    setDialRules(list);
    saveSettings();
}

void SettingsManager::updateDialRule(const DialRule& rule) {
    auto list = dialRules_;
    auto it = std::find_if(list.begin(), list.end(), [&](const DialRule& r) { return r.id == rule.id; });
    if (it == list.end()) return;
    *it = rule;
    setDialRules(list);
    saveSettings();
}

QString SettingsManager::applyDialRules(const QString& dialledNumber) const {
    QList<DialRule> rules;
    for (const auto& r : dialRules_)
        if (r.enabled) rules.push_back(r);
    std::stable_sort(rules.begin(), rules.end(), [](const DialRule& a, const DialRule& b) { return a.priority < b.priority; });
    QString current = dialledNumber;
    for (const auto& rule : rules) {
        if (const auto result = rule.apply(current)) {
            tvplog::line(QStringLiteral("Dial rule '") + rule.name + QStringLiteral("' matched: '") + current +
                         QStringLiteral("' -> '") + *result + QStringLiteral("'"));
            current = *result;
        }
    }
    return current;
}

void SettingsManager::toggleBlockedNumber(const QString& number, const QString& note) {
    const QString trimmed = number.trimmed();
    if (trimmed.isEmpty()) return;
    auto list = blockedNumbers_;
    auto it = std::find_if(list.begin(), list.end(), [&](const BlockedNumber& b) {
        return b.matchType == BlockedNumberMatchType::exact && b.pattern == trimmed;
    });
    if (it != list.end()) {
        list.erase(it);
    } else {
        BlockedNumber entry;
        entry.pattern = trimmed;
        entry.matchType = BlockedNumberMatchType::exact;
        entry.enabled = true;
        entry.note = note;
        list.push_back(entry);
    }
    setBlockedNumbers(list);
    saveSettings();
}

// ---------------------------------------------------------------- call history

void SettingsManager::loadHistory() {
    bool present = false;
    const auto bytes = appfiles::readFile(historyURL(), &present);
    std::optional<QList<CallHistoryEntry>> entries;
    if (bytes) {
        if (const auto doc = parseJson(*bytes, nullptr); doc && doc->isArray())
            entries = json::decodeList<CallHistoryEntry>(doc->array());
    }
    std::lock_guard guard(historyMutex_);
    if (!entries) {
        // An unreadable history must not be replaced by the next call's one-entry list.
        historyFileDamaged_ = present;
        callHistory_.clear();
        return;
    }
    callHistory_ = *entries;
}

QList<CallHistoryEntry> SettingsManager::callHistory() const {
    std::lock_guard guard(historyMutex_);
    return callHistory_;
}

void SettingsManager::writeHistoryLocked() {
    const QByteArray bytes = QJsonDocument(json::encodeList(callHistory_)).toJson(QJsonDocument::Compact);
    QString error;
    if (!appfiles::ensurePrivateFolder(appSupportURL_, &error) || !keepDamagedAside(historyURL(), historyFileDamaged_) ||
        !appfiles::writeAtomically(historyURL(), bytes, &error)) {
        tvplog::line(QStringLiteral("[Settings] Failed to write history: ") +
                     (error.isEmpty() ? QStringLiteral("the unreadable file could not be kept aside") : error));
    }
}

void SettingsManager::addToHistory(CallHistoryEntry entry, bool answeredElsewhere) {
    if (answeredElsewhere) entry.answeredElsewhere = true;
    {
        std::lock_guard guard(historyMutex_);
        callHistory_.prepend(std::move(entry));
        if (callHistory_.size() > kHistoryLimit) callHistory_.resize(kHistoryLimit);
        writeHistoryLocked();
    }
    emit callHistoryChanged();
}

int SettingsManager::markAnsweredElsewhere(const QString& linkedId, const QString& by) {
    int count = 0;
    {
        std::lock_guard guard(historyMutex_);
        for (auto& e : callHistory_) {
            if (!e.linkedId || *e.linkedId != linkedId || e.direction != CallDirection::incoming) continue;
            if (e.wasAnswered && !e.answeredElsewhere) continue;
            e.wasAnswered = true;
            e.answeredElsewhere = true;
            e.answeredBy = by;
            ++count;
        }
        if (count > 0) writeHistoryLocked();
    }
    if (count > 0) emit callHistoryChanged();
    return count;
}

namespace {

// One CSV cell: cells a spreadsheet would run as a formula get a leading apostrophe
// (a plain phone number such as +40 21 ... is left as it is), and cells holding a comma,
// quote or line break are quoted with inner quotes doubled (RFC 4180).
QString csvCell(QString text) {
    static const QRegularExpression phoneNumber(QStringLiteral("^[+-][0-9 ().-]*$"));
    if (!text.isEmpty()) {
        const QChar first = text.front();
        const bool formula = first == u'=' || first == u'@' || first == u'\t' || first == u'\r' ||
                             ((first == u'+' || first == u'-') && !phoneNumber.match(text).hasMatch());
        if (formula) text.prepend(u'\'');
    }
    if (text.contains(u',') || text.contains(u'"') || text.contains(u'\n') || text.contains(u'\r')) {
        text.replace(QStringLiteral("\""), QStringLiteral("\"\""));
        return u'"' + text + u'"';
    }
    return text;
}

}  // namespace

QString SettingsManager::exportCallHistoryCSV() const {
    const auto history = callHistory();
    QString csv = QStringLiteral("Date,Time,Direction,Number,Name,Duration (s),Answered\n");
    for (const auto& e : history) {
        const QDateTime local = e.timestamp.toLocalTime();
        const QString answered = e.answeredElsewhere ? QStringLiteral("Elsewhere")
                                 : e.wasAnswered     ? QStringLiteral("Yes")
                                                     : QStringLiteral("No");
        const QStringList fields{
            local.toString(QStringLiteral("yyyy-MM-dd")),
            local.toString(QStringLiteral("HH:mm:ss")),
            e.direction == CallDirection::incoming ? QStringLiteral("Incoming") : QStringLiteral("Outgoing"),
            csvCell(QString(e.remoteAddress).replace(u',', u';')),
            csvCell(QString(e.displayName).replace(u',', u';')),
            QString::number(static_cast<qint64>(std::trunc(e.duration))),
            answered,
        };
        csv += fields.join(u',') + u'\n';
    }
    return csv;
}

// ---------------------------------------------------------------- port knock, gateway settings

void SettingsManager::performPortKnock() {
    const PortKnockingSettings s = portKnockingSettings_;
    if (!s.enabled || s.host.isEmpty() || s.port < 1 || s.port > 65535) return;
    const QByteArray host = s.host.toUtf8();
    const QByteArray payload = s.payload.toUtf8();
    const int port = s.port;
    QThreadPool::globalInstance()->start([host, payload, port] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.constData(), &address.sin_addr) != 1) {
            // No name look-up and no knock on 0.0.0.0: the host must be a dotted IPv4 address.
            tvplog::line(QStringLiteral("[PortKnock] Not a dotted IPv4 address: ") + QString::fromUtf8(host) +
                         QStringLiteral(" — no packet sent"));
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        ::sendto(fd, payload.constData(), static_cast<size_t>(payload.size()), 0,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
        tvplog::line(QStringLiteral("[PortKnock] Sent UDP packet to ") + QString::fromUtf8(host) +
                     QStringLiteral(":%1").arg(port));
        ::close(fd);
    });
}

void SettingsManager::loadMesvaniSettings() {
    if (const auto stored = keychain_->loadSecureCodable<MesvaniSettings>(QStringLiteral("mesvaniSettings"))) {
        setMesvaniSettings(*stored);
        tvplog::line(QStringLiteral("[Mesvani] Loaded SMS settings from secure storage (enabled=") +
                     (stored->enabled ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
        return;
    }
    setMesvaniSettings(MesvaniSettings{});
    tvplog::line(QStringLiteral("ℹ [Mesvani] No saved SMS settings found — using defaults"));
}

void SettingsManager::saveMesvaniSettings() {
    if (keychain_->saveSecureCodable(mesvaniSettings_, QStringLiteral("mesvaniSettings")))
        tvplog::line(QStringLiteral("[Mesvani] SMS settings saved securely"));
    else
        tvplog::line(QStringLiteral("[Mesvani] Failed to save SMS settings"));
}

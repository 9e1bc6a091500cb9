#include "settings/store/settingsmanager.hpp"


#include "loginitem/loginitem.hpp"
#include "portknock/portknock.hpp"
#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/files.hpp"
#include "settings/store/keychainmanager.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

using appstore::JsonFile;

bool anyDefault(const QList<SIPAccount>& list) {
    return std::any_of(list.begin(), list.end(), [](const SIPAccount& a) { return a.isDefault; });
}

// The account operations' own rules, for the change made now and for one made again later on
// the stored list. A list that is not `whole` holds only the changes made while the stored
// accounts could not be read: the default is then one of the stored accounts unless the user
// chose one of these, so none is flagged of the list's own accord; the stored list decides
// once it is read.
void applyEdit(QList<SIPAccount>& list, const ListEdit<SIPAccount>& e, bool whole) {
    using Kind = ListEdit<SIPAccount>::Kind;
    const auto same = [&](const SIPAccount& a) { return a.id == e.record.id; };
    switch (e.kind) {
        case Kind::add: {
            // Made again after a restart that had saved it already: the same account, once.
            if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) {
                *it = e.record;
                break;
            }
            SIPAccount copy = e.record;
            if (whole && !anyDefault(list)) copy.isDefault = true;
            list.push_back(copy);
            break;
        }
        case Kind::update:
            if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) {
                const bool listed = it->isDefault;
                *it = e.record;
                if (e.flagAsListed) it->isDefault = listed;
            }
            break;
        case Kind::remove:
            list.removeIf(same);
            if (whole && !list.isEmpty() && !anyDefault(list)) list.first().isDefault = true;
            break;
        case Kind::makeDefault:
            for (auto& a : list) a.isDefault = a.id == e.record.id;
            break;
    }
}

void applyEdit(QList<IntegrationConfig>& list, const ListEdit<IntegrationConfig>& e) {
    using Kind = ListEdit<IntegrationConfig>::Kind;
    const auto same = [&](const IntegrationConfig& c) { return c.id == e.record.id; };
    auto it = std::find_if(list.begin(), list.end(), same);
    switch (e.kind) {
        case Kind::add:
            if (it != list.end()) *it = e.record;
            else list.push_back(e.record);
            break;
        case Kind::update:
            if (it != list.end()) *it = e.record;
            break;
        case Kind::remove:
            list.removeIf(same);
            break;
        case Kind::makeDefault:
            break;
    }
}

QList<SIPAccount> replayed(QList<SIPAccount> list, const QList<ListEdit<SIPAccount>>& edits, bool whole) {
    for (const auto& e : edits) applyEdit(list, e, whole);
    return list;
}

QList<IntegrationConfig> replayed(QList<IntegrationConfig> list, const QList<ListEdit<IntegrationConfig>>& edits) {
    for (const auto& e : edits) applyEdit(list, e);
    return list;
}

// The keys of settings.json the user would miss, as the user knows them.
constexpr std::pair<const char*, const char*> kSettingsNames[] = {
    {"featureCodes", "the feature codes"},
    {"amiSettings", "the AMI settings"},
    {"pbxConnectionMode", "the PBX connection mode"},
    {"callPopupSettings", "the call pop-up settings"},
    {"networkSettings", "the network settings"},
    {"audioSettings", "the audio settings"},
    {"uiSettings", "the general settings"},
    {"dialRules", "the dial rules"},
    {"blockedNumbers", "the blocked numbers"},
    {"portKnockingSettings", "the port knocking settings"},
    {"columnWidths", "the column widths"},
};

// What of a list in a file could not be read, for the user: `read` elements were, `dropped`
// were left out (`named` names those the user can tell apart), and the list may have been cut
// short after the last whole one.
bool isKnownSettingsKey(const QString& key) {
    if (key == QLatin1String("schemaVersion")) return true;
    return std::any_of(std::begin(kSettingsNames), std::end(kSettingsNames),
                       [&](const auto& known) { return key == QLatin1String(known.first); });
}

QString settingsName(const char* key) {
    for (const auto& [known, name] : kSettingsNames)
        if (qstrcmp(known, key) == 0) return QLatin1String(name);
    return {};
}

QString listLoss(const QString& what, const QString& file, qsizetype dropped, qsizetype read, bool cut,
                 const QStringList& named = {}) {
    if (read == 0) return QStringLiteral("None of the %1 in %2 could be read.").arg(what, file);
    if (dropped == 0)
        return QStringLiteral("%1 was cut short: the %2 after the last whole one (%3 read) could not be read.")
            .arg(file, what)
            .arg(read);
    // Left out and cut short both: each is said, so those lost after the cut are not passed over.
    QString out = QStringLiteral("%1 of the %2 in %3 could not be read").arg(dropped).arg(what, file);
    if (!cut) out += QStringLiteral(" (%1 read)").arg(read);
    if (!named.isEmpty()) out += QStringLiteral(": ") + named.join(QStringLiteral(", "));
    out += u'.';
    if (cut)
        out += QStringLiteral(" %1 was also cut short: the %2 after the last whole one (%3 read) could not be read.")
                   .arg(file, what)
                   .arg(read);
    return out;
}

// An account that could not be read, as the user knows it: its address, else its name.
QString accountNamed(const QJsonValue& v) {
    const json::Lenient r(v.toObject());
    const QString user = networktext::name(r.string("username", {}));
    const QString domain = networktext::name(r.string("domain", {}));
    if (!user.isEmpty() && !domain.isEmpty()) return user + u'@' + domain;
    if (!user.isEmpty()) return user;
    return networktext::name(r.string("name", {}));
}

QStringList accountsNamed(const QList<QJsonValue>& dropped) {
    QStringList out;
    for (const QJsonValue& v : dropped)
        if (const QString name = accountNamed(v); !name.isEmpty()) out.push_back(name);
    return out;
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
    : QObject(parent),
      ownedKeychain_(keychain ? nullptr : KeychainManager::takeShared()),
      keychain_(keychain ? keychain : ownedKeychain_ ? ownedKeychain_.get() : &KeychainManager::shared()),
      appSupportURL_(appfiles::applicationFolder()),
      folder_(appSupportURL_),
      settingsFile_(folder_, QStringLiteral("settings.json"), {kMaxSettingsFileSize, QJsonDocument::Compact}),
      blfFile_(folder_, QStringLiteral("blf.json"), {kMaxSettingsFileSize, QJsonDocument::Indented}),
      accountsFile_(folder_, QStringLiteral("accounts.json"), {kMaxSettingsFileSize, QJsonDocument::Compact}),
      integrationsFile_(folder_, QStringLiteral("integrations.json"), {kMaxSettingsFileSize, QJsonDocument::Compact}),
      history_(folder_) {
    // Every published property already holds its initial value (member initialisers).
    if (const auto problem = folder_.prepare()) tvplog::line(QStringLiteral("[Settings] ") + *problem);
    // What one run leaves the next (the session lock, crash reports and their ledger) is saved
    // the same way: the temporaries of saves cut short there go too.
    if (!appfiles::folderProblem(appfiles::stateFolder()))
        for (const QString& path : appfiles::removeStaleTemporariesBelow(appfiles::stateFolder(), 2))
            tvplog::line(QStringLiteral("[Settings] Removed the temporary file of an interrupted save: ") + path);
    folder_.onKeptAsideChanged = [this] { emit keptAsideFilesChanged(); };
    connect(keychain_, &KeychainManager::keptAsideFilesChanged, this, &SettingsManager::keptAsideFilesChanged);
    // Items that could not be read for want of the key are read once it is back.
    connect(keychain_, &KeychainManager::keyReturned, this, [this] {
        reloadSecureItems(keychain_->unreadableItems());
        // Lists that were never stored were written from the waiting saves: their changes are
        // done with once saved again.
        if (!accountEdits_.isEmpty()) saveAccounts();
        if (!integrationEdits_.isEmpty()) saveIntegrations();
    });
    connect(keychain_, &KeychainManager::keyAvailabilityChanged, this, &SettingsManager::secretsStorageChanged);
    connect(keychain_, &KeychainManager::keyAvailabilityChanged, this, &SettingsManager::accountsLockChanged);
    connect(keychain_, &KeychainManager::unreadableItemsChanged, this, &SettingsManager::accountsLockChanged);
    connect(keychain_, &KeychainManager::keyAvailabilityChanged, this, &SettingsManager::settleRetry);
    connect(keychain_, &KeychainManager::unreadableItemsChanged, this, &SettingsManager::settleRetry);
    connect(keychain_, &KeychainManager::keyAvailabilityChanged, this, [this] {
        if (keychain_->keyBeingRead()) return;
        // Changes made while the key was being read, whose read has failed: all of them, those
        // made since the last failed read included.
        if (keychain_->keyUnavailable()) {
            keepWaiting(accountEdits_, QStringLiteral("accounts"));
            keepWaiting(integrationEdits_, QStringLiteral("integrations"));
        }
        if (!savesQueuedBehindKey_) return;
        savesQueuedBehindKey_ = false;
        const QStringList waiting = keychain_->pendingItems();
        if (!waiting.isEmpty())
            emit secureSaveRefused(QStringLiteral("Changes could not be saved to the encrypted store yet. ") +
                                   keychain_->saveRefusal(waiting.first()));
    });

    loadAccounts();
    loadBLFEntries();
    loadSettings();
    loadIntegrations();
    // A long history takes a while to decode: it is read beside the launch, and the views
    // hear callHistoryChanged once it is in. Whoever reads it earlier waits for it.
    QPointer<SettingsManager> self(this);
    history_.loadInBackground([self] {
        if (self) QMetaObject::invokeMethod(self, [self] { if (self) emit self->callHistoryChanged(); }, Qt::QueuedConnection);
    });
    loadMesvaniSettings();
}

SettingsManager::~SettingsManager() {
    // Changes still waiting in memory for a key whose read is still under way are kept in the
    // file store, so the next launch makes them (once a read has failed, they are kept there
    // already).
    if (!keychain_->keyBeingRead()) return;
    if (keychain_->waitsForKey(QStringLiteral("accounts")) && !accountEdits_.isEmpty()) {
        secrets::SealedSecrets sealed;
        keychain_->saveWaitingJson(encodeEdits(accountEdits_), QStringLiteral("accounts"));
    }
    if (keychain_->waitsForKey(QStringLiteral("integrations")) && !integrationEdits_.isEmpty()) {
        secrets::SealedSecrets sealed;
        keychain_->saveWaitingJson(encodeEdits(integrationEdits_), QStringLiteral("integrations"));
    }
}

bool SettingsManager::storedListUnread(const QString& item) const {
    return keychain_->waitsForKey(item);
}

QStringList SettingsManager::keptAsideFiles() const {
    QStringList all = folder_.keptAside();
    for (const QString& f : keychain_->keptAsideFiles())
        if (!all.contains(f)) all.push_back(f);
    return all;
}

QStringList SettingsManager::keptAsideLosses() const {
    QMap<QString, QString> lost;
    for (const auto& e : folder_.keptAsideEntries())
        if (!e.lost.isEmpty()) lost.insert(e.path, e.lost);
    QStringList out;
    for (const QString& f : keptAsideFiles())
        if (const QString l = lost.value(f); !l.isEmpty() && !out.contains(l)) out.push_back(l);
    return out;
}

bool SettingsManager::keptAsideAllLost() const {
    QMap<QString, bool> whole;
    for (const auto& e : folder_.keptAsideEntries()) whole.insert(e.path, e.whole);
    const QStringList files = keptAsideFiles();
    return !files.isEmpty() && std::all_of(files.begin(), files.end(), [&](const QString& f) { return whole.value(f); });
}

void SettingsManager::acknowledgeKeptAsideFiles() {
    folder_.acknowledgeKeptAside();
    keychain_->acknowledgeKeptAside();
}

appstore::Saved SettingsManager::secureSaved(bool ok, const QString& what, const QString& item) const {
    if (ok) return {};
    const QString why = keychain_->editsWaiting(item)
                            ? QStringLiteral("The encryption key is not available (the keyring is locked or the desktop's "
                                             "secret service is not running): the change is kept in a file protected only "
                                             "by its permissions and saved to the encrypted store as soon as the key is back.")
                            : keychain_->saveRefusal(item);
    QString message = QStringLiteral("The %1 could not be saved to the encrypted store").arg(what);
    message += why.isEmpty() ? QStringLiteral("; they are kept until Talvane Phone quits.") : QStringLiteral(". ") + why;
    if (keychain_->keyBeingRead() && keychain_->pendingItems().contains(item)) {
        // Queued behind the key's first read, which answers at once on a working desktop: the
        // user hears of it only if that read fails.
        savesQueuedBehindKey_ = true;
    } else {
        emit const_cast<SettingsManager*>(this)->secureSaveRefused(message);
    }
    return std::unexpected(appstore::StoreError{message});
}

void SettingsManager::reloadSecureItems(const QStringList& unreadable) {
    // The lists are read and the changes made meanwhile are made again on them.
    if (unreadable.contains(QStringLiteral("accounts"))) {
        loadAccounts();
        if (!keychain_->unreadableItems().contains(QStringLiteral("accounts"))) emit accountsLoadedLate();
    }
    if (unreadable.contains(QStringLiteral("integrations"))) {
        loadIntegrations();
        if (!keychain_->unreadableItems().contains(QStringLiteral("integrations"))) emit integrationsLoadedLate();
    }
    // An AMI login the user saved meanwhile is the newer one: the stored login is read only
    // so that it may be replaced, then the edit is saved over it.
    const auto edited = [&](const QString& item) {
        if (!unreadable.contains(item) || !recordsEditedMeanwhile_.remove(item)) return false;
        tvplog::line(QStringLiteral("[Settings] Keeping the ") + item +
                     QStringLiteral(" saved while the encryption key was unavailable over the stored one"));
        return true;
    };
    if (unreadable.contains(QStringLiteral("mesvaniSettings"))) loadMesvaniSettings();
    if (edited(QStringLiteral("amiCredentials"))) {
        keychain_->loadSecureCodable<AMICredentials>(QStringLiteral("amiCredentials"));
        persistAMILogin();
    } else if (unreadable.contains(QStringLiteral("amiCredentials"))) {
        loadAMILogin();
        if (!keychain_->unreadableItems().contains(QStringLiteral("amiCredentials"))) emit amiLoginLoadedLate();
    }
}

QString SettingsManager::secretsStorageNote() const {
    if (!keychain_->secretsInSecretService()) return keychain_->secretsStorageNote();
    if (keychain_->editsWaitingInFileStore())
        return QStringLiteral("The keyring is locked or unreachable: changes to your accounts wait for it in a file "
                              "protected only by its permissions, and are saved to the keyring once it is back.");
    return {};
}

bool SettingsManager::accountsLocked() const {
    return keychain_->waitsForKey(QStringLiteral("accounts")) && !keychain_->keyBeingRead();
}

bool SettingsManager::accountsOpening() const {
    return keychain_->waitsForKey(QStringLiteral("accounts")) && keychain_->keyBeingRead();
}

QString SettingsManager::accountsLockedNote() const {
    if (accountsRetrying_) return QStringLiteral("Asking the keyring again for the key of your stored accounts…");
    if (!accountsLocked()) return {};
    return QStringLiteral("Your accounts are stored, but %1locked: %2. Nothing has been deleted. %3, then choose Try Again.")
        .arg(retriedInVain_ ? QStringLiteral("still ") : QString(), keychain_->keyTroubleReason(),
             keychain_->keyTroubleRemedy());
}

void SettingsManager::retryLockedAccounts() {
    tvplog::line(QStringLiteral("[Settings] Asking the keychain again for the key of the stored accounts"));
    accountsRetrying_ = true;
    retryShownLongEnough_ = false;
    emit accountsLockChanged();
    QTimer::singleShot(kRetryShownMs, Qt::PreciseTimer, this, [this, round = ++retryRound_] {
        if (round != retryRound_) return;  // a later Try Again shows its own
        retryShownLongEnough_ = true;
        settleRetry();
    });
    keychain_->retryKey();
    settleRetry();
}

void SettingsManager::settleRetry() {
    if (!accountsRetrying_) return;
    const QString item = QStringLiteral("accounts");
    // Back: at once. Still locked: once the keychain has answered and the user could see it try.
    if (keychain_->waitsForKey(item) && (keychain_->keyBeingRead() || !retryShownLongEnough_)) return;
    accountsRetrying_ = false;
    retriedInVain_ = keychain_->waitsForKey(item);
    tvplog::line(retriedInVain_ ? QStringLiteral("[Settings] The stored accounts are still locked: ") + keychain_->keyTroubleReason()
                                : QStringLiteral("[Settings] The stored accounts are open again"));
    emit accountsLockChanged();
}

template <class T>
void SettingsManager::settleEdits(bool saved, QList<ListEdit<T>>& edits, const QString& item) {
    if (saved) {
        edits.clear();
        keychain_->dropWaiting(item);
        return;
    }
    keepWaiting(edits, item);
}

template <class T>
void SettingsManager::keepWaiting(const QList<ListEdit<T>>& edits, const QString& item) {
    // While the key's first read is under way (an instant on a working desktop) they wait in
    // memory; they go to the file store once the key is known to be out of reach.
    if (edits.isEmpty() || keychain_->keyBeingRead()) return;
    if (!keychain_->keyUnavailable() && !keychain_->waitsForKey(item)) return;
    secrets::SealedSecrets sealed;
    keychain_->saveWaitingJson(encodeEdits(edits), item);
}

template <class T>
QList<ListEdit<T>> SettingsManager::waitingEdits(const QList<ListEdit<T>>& inMemory, const QString& item) {
    // Those of this launch include any an earlier launch left waiting.
    if (!inMemory.isEmpty()) return inMemory;
    secrets::SealedSecrets sealed;
    const auto value = keychain_->loadWaitingJson(item);
    if (!value) return {};
    return decodeEdits<T>(*value).value_or(QList<ListEdit<T>>{});
}

void SettingsManager::loadAMILogin() {
    if (const auto credentials = keychain_->loadSecureCodable<AMICredentials>(QStringLiteral("amiCredentials"))) {
        AMISettings ami = amiSettings_;
        ami.username = credentials->username;
        ami.password = credentials->password;
        setAmiSettings(ami);
    }
}

// ---------------------------------------------------------------- settings file

void SettingsManager::loadSettings() {
    tvplog::line(QStringLiteral("[Settings] loadSettings() called"));
    const auto loaded = settingsFile_.load();
    if (loaded.state != JsonFile::State::loaded || !loaded.document.isObject()) {
        tvplog::line(QStringLiteral(" [Settings] Could not load settings from file"));
        if (loaded.state != JsonFile::State::absent) {
            // Kept aside now, so the window can say so at once; the current values stay, and
            // nothing is written until the next save.
            settingsFile_.markDamaged();
            settingsFile_.keepAside(QStringLiteral("None of the settings in settings.json could be read: every "
                                                   "setting is at its default."),
                                    true);
        }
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
    const QJsonObject root = loaded.document.object();

    // Members this version does not know are kept for the next save. A known section that is
    // missing is what an older version leaves, except where a member of a name that differs
    // from it at a byte or two stands in its place: that is the section, its name damaged, and
    // the file goes aside as for any other damage.
    otherSettingsKeys_ = {};
    for (auto it = root.begin(); it != root.end(); ++it)
        if (!isKnownSettingsKey(it.key())) otherSettingsKeys_.insert(it.key(), it.value());
    const auto nameDamaged = [&](const char* key) {
        const QString known = QLatin1String(key);
        if (root.contains(known)) return false;
        for (auto it = otherSettingsKeys_.begin(); it != otherSettingsKeys_.end(); ++it) {
            if (it.key().size() != known.size()) continue;
            qsizetype differing = 0;
            for (qsizetype i = 0; i < known.size(); ++i) differing += it.key()[i] != known[i];
            if (differing <= 2) return true;
        }
        return false;
    };
    bool namesDamaged = nameDamaged("schemaVersion");
    const bool versionNameDamaged = namesDamaged;
    for (const auto& [key, name] : kSettingsNames) namesDamaged = nameDamaged(key) || namesDamaged;
    if (namesDamaged) {
        tvplog::line(QStringLiteral("[Settings] settings.json holds a section under a damaged name: ") +
                     networktext::plain(QStringList(otherSettingsKeys_.keys()).join(QStringLiteral(", ")), 256));
        settingsFile_.markDamaged();
    }

    // Each key is read on its own; a key that is present but does not decode falls back
    // alone, and the file is kept aside before it is next rewritten.
    bool undecodable = false;
    QSet<QString> decodedKeys;
    auto read = [&](const char* key, auto decode) {
        const QJsonValue v = root.value(QLatin1String(key));
        if (v.isUndefined()) return decltype(decode(v)){};
        auto decoded = decode(v);
        if (!decoded) undecodable = true;
        else decodedKeys.insert(QLatin1String(key));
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
    // The lists element by element: one that does not read costs itself, not the list.
    QMap<QString, qsizetype> droppedOf;
    const auto each = [&]<class T>(const char* key, const T*) {
        return read(key, [&](const QJsonValue& v) -> std::optional<QList<T>> {
            auto decoded = json::decodeEach<T>(v);
            if (!decoded || (decoded->items.isEmpty() && !decoded->dropped.isEmpty())) return std::nullopt;
            if (!decoded->dropped.isEmpty()) {
                undecodable = true;
                droppedOf.insert(QLatin1String(key), decoded->dropped.size());
            }
            return std::move(decoded->items);
        });
    };
    const auto rules = each("dialRules", static_cast<const DialRule*>(nullptr));
    const auto blocked = each("blockedNumbers", static_cast<const BlockedNumber*>(nullptr));
    const auto knocking = read("portKnockingSettings", [](const QJsonValue& v) { return PortKnockingSettings::fromJson(v); });
    const auto columns = read("columnWidths", [](const QJsonValue& v) { return ColumnWidthSettings::fromJson(v); });
    const auto schema = read("schemaVersion", [](const QJsonValue& v) -> std::optional<qint64> {
        return json::integerValue(v);
    });
    if (undecodable) settingsFile_.markDamaged();
    // What the file lost: the keys the store always writes that were not read, and those
    // that were read only in part.
    QStringList lost, leftOut;
    if (settingsFile_.damaged()) {
        for (const auto& [key, name] : kSettingsNames) {
            const QJsonValue v = root.value(QLatin1String(key));
            if (v.isUndefined() || !decodedKeys.contains(QLatin1String(key))) lost.push_back(QLatin1String(name));
            else if (!loaded.cutThrough.isEmpty() && loaded.cutThrough.first() == QLatin1String(key))
                lost.push_back(QLatin1String(name) + QStringLiteral(" (in part)"));
        }
        // Elements of a list that were left out: "one of the dial rules (2 read)".
        const std::pair<const char*, qsizetype> lists[] = {{"dialRules", rules ? rules->size() : 0},
                                                           {"blockedNumbers", blocked ? blocked->size() : 0}};
        for (const auto& [key, read] : lists) {
            const qsizetype dropped = droppedOf.value(QLatin1String(key));
            if (dropped == 0) continue;
            const QString of = settingsName(key).mid(4);  // "dial rules", without "the "
            leftOut.push_back((dropped == 1 ? QStringLiteral("one") : QString::number(dropped)) +
                              QStringLiteral(" of the %1 (%2 read)").arg(of).arg(read));
        }
    }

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
    // The version is written last: a file cut short has lost it to the damage, not to its age.
    // So is one whose version's name is damaged.
    const int fileVersion = schema ? static_cast<int>(std::clamp<qint64>(*schema, INT_MIN, INT_MAX))
                            : loaded.mended || versionNameDamaged ? kCurrentSchemaVersion
                                                                  : 0;
    migrateNetworkSettings(fileVersion);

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
            if (settingsFile_.damaged()) {
                // The file is kept aside for its undecodable part; the password, now in the
                // encrypted store, does not stay behind in plain text with it.
                QJsonObject stripped = root;
                QJsonObject amiObject = stripped.value(QLatin1String("amiSettings")).toObject();
                amiObject.remove(QLatin1String("password"));
                stripped.insert(QLatin1String("amiSettings"), amiObject);
                if (const auto error = appfiles::writeAtomically(settingsFile_.path(),
                                                                  QJsonDocument(stripped).toJson(QJsonDocument::Compact)))
                    tvplog::line(QStringLiteral("[Settings] Failed to write settings: ") + *error);
            } else {
                saveSettings();
            }
        } else {
            tvplog::line(QStringLiteral("[Settings] The AMI login could not be moved to the encrypted store — settings.json is left as it is"));
        }
    }
    if (settingsFile_.damaged()) {
        // The damaged file goes aside now, with what of it was lost, and what could be read
        // takes its place.
        QString note;
        if (!lost.isEmpty())
            note = QStringLiteral("Not read from settings.json, now at their defaults: ") + lost.join(QStringLiteral(", ")) + u'.';
        if (!leftOut.isEmpty())
            note += (note.isEmpty() ? QStringLiteral("Not read from settings.json: ") : QStringLiteral(" Also not read: ")) +
                    leftOut.join(QStringLiteral(", ")) + u'.';
        const QStringList notRead = lost + leftOut;
        tvplog::line(QStringLiteral("[Settings] settings.json could not be read whole") +
                     (loaded.error.isEmpty() ? QString() : QStringLiteral(" (") + loaded.error + u')') +
                     (notRead.isEmpty() ? QString() : QStringLiteral("; not read: ") + notRead.join(QStringLiteral(", "))));
        if (settingsFile_.keepAside(note)) saveSettings();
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
        // A stored login that could not be read stays: the empty one in memory is not it.
        keychain_->deleteData(QStringLiteral("amiCredentials"));
        return true;
    }
    const bool ok = keychain_->saveSecureCodable(AMICredentials{amiSettings_.username, amiSettings_.password},
                                                 QStringLiteral("amiCredentials"));
    if (!ok && keychain_->waitsForKey(QStringLiteral("amiCredentials")))
        recordsEditedMeanwhile_.insert(QStringLiteral("amiCredentials"));
    return ok;
}

appstore::Saved SettingsManager::saveSettings() {
    tvplog::line(QStringLiteral("[Settings] saveSettings() called - ") + audioLine(audioSettings_));
    if (neighbours().reapplyAdminPolicy) neighbours().reapplyAdminPolicy(*this);
    if (!persistAMILogin())
        tvplog::line(QStringLiteral("[Settings] The AMI login could not be saved to the encrypted store — it is kept only until the app quits"));

    AMISettings ami = amiSettings_;
    ami.username.clear();
    ami.password.clear();
    QJsonObject root = otherSettingsKeys_;
    const QJsonObject ours{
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
    for (auto it = ours.begin(); it != ours.end(); ++it) root.insert(it.key(), it.value());
    auto saved = settingsFile_.save(QJsonDocument(root));
    if (!saved) {
        tvplog::line(QStringLiteral("[Settings] Failed to write settings: ") + saved.error().message);
        return saved;
    }
    tvplog::line(QStringLiteral("[Settings] Saved settings to file: ") + audioLine(audioSettings_));
    return saved;
}

appstore::Saved SettingsManager::resetAllSettings() {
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
    auto saved = saveSettings();
    tvplog::line(QStringLiteral("[Settings] Every setting reset to its default"));
    return saved;
}

std::optional<QString> SettingsManager::setLoginItem(bool enabled) {
    const QString exe = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    platform::loginitem::LoginItem item("talvane-phone", "Talvane Phone", exe.toStdString());
    const auto outcome = enabled ? item.registerItem() : item.unregisterItem();
    // Earlier versions named the entry after the bundle identifier; one entry starts it.
    platform::loginitem::LoginItem("com.talvane.phone", "Talvane Phone", exe.toStdString()).unregisterItem();
    if (outcome.ok) {
        tvplog::line(enabled ? QStringLiteral("[Settings] Registered as Login Item")
                             : QStringLiteral("[Settings] Unregistered from Login Items"));
        return std::nullopt;
    }
    const QString error = QString::fromStdString(outcome.error);
    tvplog::line(QStringLiteral("[Settings] Login Item ") +
                 (enabled ? QStringLiteral("register") : QStringLiteral("unregister")) + QStringLiteral(" failed: ") + error);
    return error;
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
    const QString item = QStringLiteral("accounts");
    const auto stored = keychain_->loadSecureList<SIPAccount>(item);
    const QList<ListEdit<SIPAccount>> edits = waitingEdits(accountEdits_, item);
    if (stored) {
        QList<SIPAccount> clean;
        clean.reserve(stored->items.size());
        for (const auto& a : stored->items) clean.push_back(a.sanitized());
        setAccounts(replayed(clean, edits, true));
        tvplog::line(QStringLiteral("Loaded %1 accounts from secure storage").arg(clean.size()));
        // Account by account: one that does not read (its id above all: the other stores and
        // provisioning know an account by it, so none is made up) costs that account alone.
        // The item goes aside, as it was, with the accounts it still holds named.
        const bool inPart = stored->inPart();
        if (inPart) {
            tvplog::line(QStringLiteral("[Settings] accounts.enc could not be read whole: %1 accounts read, %2 left out%3")
                             .arg(clean.size())
                             .arg(stored->dropped.size())
                             .arg(stored->cut ? QStringLiteral(", cut short") : QString()));
            keychain_->keepReadInPartAside(item, listLoss(QStringLiteral("SIP accounts"), QStringLiteral("accounts.enc"),
                                                          stored->dropped.size(), clean.size(), stored->cut,
                                                          accountsNamed(stored->dropped)));
        }
        if (!edits.isEmpty()) {
            tvplog::line(QStringLiteral("Made again %1 account change(s) saved while the encryption key was unavailable")
                             .arg(edits.size()));
            accountEdits_ = edits;
            saveAccounts();
        } else if (clean != stored->items) {
            tvplog::line(QStringLiteral("Removed stray control characters from saved SIP accounts"));
            saveAccounts();
        } else if (inPart) {
            saveAccounts();
        }
        if (accountsFile_.exists()) accountsFile_.remove();
        return;
    }
    if (keychain_->waitsForKey(item) || !edits.isEmpty()) {
        // The stored list is not read (or was never written): what is shown is the changes
        // made without it, which are made on it once it is read.
        setAccounts(replayed(QList<SIPAccount>{}, edits, !keychain_->waitsForKey(item)));
        accountEdits_ = edits;
        if (!edits.isEmpty() && !keychain_->waitsForKey(item)) saveAccounts();
        return;
    }
    const auto loaded = accountsFile_.load();
    std::optional<json::EachDecoded<SIPAccount>> legacy;
    if (loaded.state == JsonFile::State::loaded && loaded.document.isArray())
        legacy = json::decodeEach<SIPAccount>(loaded.document.array());
    if (!legacy || legacy->items.isEmpty()) {
        if (loaded.state != JsonFile::State::absent) {
            // A later load that finds the secure item deletes this file: move it aside first.
            accountsFile_.markDamaged();
            accountsFile_.keepAside(QStringLiteral("None of the SIP accounts in accounts.json could be read."), true);
        }
        setAccounts({});
        return;
    }
    if (!legacy->dropped.isEmpty()) accountsFile_.markDamaged();
    const QString lost = accountsFile_.damaged()
                             ? listLoss(QStringLiteral("SIP accounts"), QStringLiteral("accounts.json"), legacy->dropped.size(),
                                        legacy->items.size(), loaded.mended, accountsNamed(legacy->dropped))
                             : QString();
    setAccounts(legacy->items);
    tvplog::line(QStringLiteral(" Migrating %1 accounts to encrypted storage").arg(legacy->items.size()));
    if (saveAccounts()) {
        // A file read only in part is kept aside, as it was, not removed.
        if (accountsFile_.damaged()) accountsFile_.keepAside(lost);
        else accountsFile_.remove();
        tvplog::line(QStringLiteral("Migration complete, removed unencrypted file"));
    }
}

appstore::Saved SettingsManager::saveAccounts() {
    const bool ok = keychain_->saveSecureCodable(accounts_, QStringLiteral("accounts"));
    tvplog::line(ok ? QStringLiteral("Accounts saved securely") : QStringLiteral("Failed to save accounts securely"));
    settleEdits(ok, accountEdits_, QStringLiteral("accounts"));
    return secureSaved(ok, QStringLiteral("SIP accounts"), QStringLiteral("accounts"));
}

void SettingsManager::editAccounts(ListEdit<SIPAccount> edit) {
    auto list = accounts_;
    applyEdit(list, edit, !storedListUnread(QStringLiteral("accounts")));
    setAccounts(list);
    accountEdits_.push_back(std::move(edit));
    saveAccounts();
}

void SettingsManager::addAccount(const SIPAccount& account) {
    editAccounts({ListEdit<SIPAccount>::Kind::add, account.sanitized()});
}

void SettingsManager::updateAccount(const SIPAccount& account) {
    const auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const SIPAccount& a) { return a.id == account.id; });
    if (it == accounts_.end()) {
        // Not shown because the stored accounts are not read yet: the change is made on them
        // once they are, keeping the default flag they have there.
        if (storedListUnread(QStringLiteral("accounts")))
            editAccounts({ListEdit<SIPAccount>::Kind::update, account.sanitized(), true});
        return;
    }
    // A form saved with the default flag as listed leaves the flag alone: made again on the
    // stored list once it is read, the account keeps the flag it has there.
    editAccounts({ListEdit<SIPAccount>::Kind::update, account.sanitized(), it->isDefault == account.isDefault});
}

void SettingsManager::deleteAccount(const SIPAccount& account) {
    editAccounts({ListEdit<SIPAccount>::Kind::remove, account});
}

void SettingsManager::setDefaultAccount(const SIPAccount& account) {
    editAccounts({ListEdit<SIPAccount>::Kind::makeDefault, account});
}

std::optional<SIPAccount> SettingsManager::defaultAccount() const {
    for (const auto& a : accounts_)
        if (a.isDefault) return a;
    // Unless the user chose one of those added meanwhile, the default is among the stored
    // accounts that cannot be read yet: not the first of the ones shown.
    if (storedListUnread(QStringLiteral("accounts"))) return std::nullopt;
    if (!accounts_.isEmpty()) return accounts_.first();
    return std::nullopt;
}

// ---------------------------------------------------------------- BLF keys

void SettingsManager::loadBLFEntries() {
    tvplog::line(QStringLiteral("[Settings] Loading BLF entries from ") + blfURL());
    ensureFolderForBLF();
    const auto loaded = blfFile_.load();
    if (loaded.state == JsonFile::State::absent) {
        tvplog::line(QStringLiteral(" [Settings] No BLF file found at ") + blfURL());
        setBlfEntries({});
        return;
    }
    // Key by key: one that does not read costs that key, not the others.
    QList<BLFEntry> entries;
    int dropped = 0;
    QString error = loaded.error;
    if (loaded.state == JsonFile::State::loaded && loaded.document.isArray()) {
        for (const QJsonValue& v : loaded.document.array()) {
            QString why;
            if (auto entry = BLFEntry::fromJson(v, &why)) {
                entries.push_back(std::move(*entry));
            } else {
                ++dropped;
                if (error.isEmpty()) error = why;
            }
        }
    } else if (loaded.state == JsonFile::State::loaded) {
        error = QStringLiteral("expected an array");
    }
    setBlfEntries(entries);
    if (loaded.state == JsonFile::State::loaded && loaded.document.isArray() && !blfFile_.damaged() && dropped == 0) {
        tvplog::line(QStringLiteral("[Settings] Loaded %1 BLF entries").arg(entries.size()));
        return;
    }
    tvplog::line(QStringLiteral("[Settings] Failed to decode BLF entries: ") + error);
    blfFile_.markDamaged();
    // The original goes aside now, with what of it was lost, and what could be read takes its
    // place.
    // Of a file none of which could be read, nothing is in use: the notice must not say so.
    const QString lost = listLoss(QStringLiteral("BLF keys"), QStringLiteral("blf.json"), dropped, entries.size(),
                                  loaded.mended);
    if (blfFile_.keepAside(lost, entries.isEmpty()) && !entries.isEmpty()) saveBLFEntries();
}

bool SettingsManager::ensureFolderForBLF() {
    if (!folder_.usable() || QFileInfo(appSupportURL_).isDir()) return folder_.usable();
    QString error;
    if (!appfiles::ensurePrivateFolder(appSupportURL_, &error)) {
        tvplog::line(QStringLiteral("[Settings] Failed to create directory: ") + error);
        return false;
    }
    tvplog::line(QStringLiteral("[Settings] Created app support directory: ") + appSupportURL_);
    return true;
}

appstore::Saved SettingsManager::saveBLFEntries() {
    ensureFolderForBLF();
    auto saved = blfFile_.save(QJsonDocument(json::encodeList(blfEntries_)));
    if (!saved) {
        tvplog::line(QStringLiteral("[Settings] Failed to save BLF entries: ") + saved.error().message);
        return saved;
    }
    tvplog::line(QStringLiteral("[Settings] Saved %1 BLF entries to ").arg(blfEntries_.size()) + blfURL());
    const QFileInfo info(blfURL());
    if (info.exists()) tvplog::line(QStringLiteral("[Settings] BLF file size: %1 bytes").arg(info.size()));
    return saved;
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
    const QString item = QStringLiteral("integrations");
    const auto stored = keychain_->loadSecureList<IntegrationConfig>(item);
    const QList<ListEdit<IntegrationConfig>> edits = waitingEdits(integrationEdits_, item);
    if (stored) {
        setIntegrations(replayed(stored->items, edits));
        tvplog::line(QStringLiteral("Loaded %1 integrations from secure storage").arg(stored->items.size()));
        // One integration that does not read costs that one alone; the item goes aside as it was.
        if (stored->inPart()) {
            tvplog::line(QStringLiteral("[Settings] integrations.enc could not be read whole: %1 integrations read, %2 left out")
                             .arg(stored->items.size())
                             .arg(stored->dropped.size()));
            keychain_->keepReadInPartAside(item, listLoss(QStringLiteral("CRM integrations"),
                                                          QStringLiteral("integrations.enc"), stored->dropped.size(),
                                                          stored->items.size(), stored->cut));
        }
        if (!edits.isEmpty()) {
            integrationEdits_ = edits;
            saveIntegrations();
        } else if (stored->inPart()) {
            saveIntegrations();
        }
        if (integrationsFile_.exists()) integrationsFile_.remove();
        return;
    }
    if (keychain_->waitsForKey(item) || !edits.isEmpty()) {
        setIntegrations(replayed(QList<IntegrationConfig>{}, edits));
        integrationEdits_ = edits;
        if (!edits.isEmpty() && !keychain_->waitsForKey(item)) saveIntegrations();
        return;
    }
    const auto loaded = integrationsFile_.load();
    std::optional<json::EachDecoded<IntegrationConfig>> legacy;
    if (loaded.state == JsonFile::State::loaded && loaded.document.isArray())
        legacy = json::decodeEach<IntegrationConfig>(loaded.document.array());
    if (!legacy || legacy->items.isEmpty()) {
        if (loaded.state != JsonFile::State::absent) {
            integrationsFile_.markDamaged();
            integrationsFile_.keepAside(QStringLiteral("None of the CRM integrations in integrations.json could be read."), true);
        }
        setIntegrations({});
        return;
    }
    if (!legacy->dropped.isEmpty()) integrationsFile_.markDamaged();
    const QString lost = integrationsFile_.damaged()
                             ? listLoss(QStringLiteral("CRM integrations"), QStringLiteral("integrations.json"),
                                        legacy->dropped.size(), legacy->items.size(), loaded.mended)
                             : QString();
    setIntegrations(legacy->items);
    tvplog::line(QStringLiteral(" Migrating %1 integrations to encrypted storage").arg(legacy->items.size()));
    if (saveIntegrations()) {
        if (integrationsFile_.damaged()) integrationsFile_.keepAside(lost);
        else integrationsFile_.remove();
    }
}

appstore::Saved SettingsManager::saveIntegrations() {
    const bool ok = keychain_->saveSecureCodable(integrations_, QStringLiteral("integrations"));
    if (ok) tvplog::line(QStringLiteral("Integrations saved securely"));
    settleEdits(ok, integrationEdits_, QStringLiteral("integrations"));
    return secureSaved(ok, QStringLiteral("CRM integrations"), QStringLiteral("integrations"));
}

void SettingsManager::editIntegrations(ListEdit<IntegrationConfig> edit) {
    auto list = integrations_;
    applyEdit(list, edit);
    setIntegrations(list);
    integrationEdits_.push_back(std::move(edit));
    saveIntegrations();
}

void SettingsManager::addIntegration(const IntegrationConfig& integration) {
    editIntegrations({ListEdit<IntegrationConfig>::Kind::add, integration});
}

void SettingsManager::updateIntegration(const IntegrationConfig& integration) {
    if (std::none_of(integrations_.begin(), integrations_.end(),
                     [&](const IntegrationConfig& c) { return c.id == integration.id; }) &&
        !storedListUnread(QStringLiteral("integrations")))
        return;
    editIntegrations({ListEdit<IntegrationConfig>::Kind::update, integration});
}

void SettingsManager::deleteIntegration(const IntegrationConfig& integration) {
    editIntegrations({ListEdit<IntegrationConfig>::Kind::remove, integration});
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

void SettingsManager::loadHistory() { history_.load(); }

QList<CallHistoryEntry> SettingsManager::callHistory() const { return history_.entries(); }
bool SettingsManager::callHistoryLoaded() const { return history_.isLoaded(); }

appstore::Saved SettingsManager::addToHistory(CallHistoryEntry entry, bool answeredElsewhere) {
    auto saved = history_.add(std::move(entry), answeredElsewhere);
    emit callHistoryChanged();
    return saved;
}

int SettingsManager::markAnsweredElsewhere(const QString& linkedId, const QString& by) {
    const auto marked = history_.markAnsweredElsewhere(linkedId, by);
    if (marked.count > 0) emit callHistoryChanged();
    return marked.count;
}

QString SettingsManager::exportCallHistoryCSV() const { return history_.exportCSV(); }

// ---------------------------------------------------------------- port knock, gateway settings

void SettingsManager::performPortKnock() {
    const PortKnockingSettings s = portKnockingSettings_;
    if (!s.enabled || s.host.isEmpty() || s.port < 1 || s.port > 65535) return;
    const std::string host = s.host.toStdString();
    const QByteArray payload = s.payload.toUtf8();
    const auto port = static_cast<std::uint16_t>(s.port);
    QThreadPool::globalInstance()->start([host, payload, port] {
        const auto sent = platform::portknock::sendKnock(
            host, port, std::span(reinterpret_cast<const std::uint8_t*>(payload.constData()), static_cast<size_t>(payload.size())));
        const QString target = QString::fromStdString(host);
        if (sent == platform::portknock::Result::notAnAddress) {
            // No name look-up and no knock on 0.0.0.0: the host must be a dotted IPv4 address.
            tvplog::line(QStringLiteral("[PortKnock] Not a dotted IPv4 address: ") + target + QStringLiteral(" — no packet sent"));
            return;
        }
        if (sent == platform::portknock::Result::noSocket) return;
        tvplog::line(QStringLiteral("[PortKnock] Sent UDP packet to ") + target + QStringLiteral(":%1").arg(port));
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

appstore::Saved SettingsManager::saveMesvaniSettings() {
    const bool ok = keychain_->saveSecureCodable(mesvaniSettings_, QStringLiteral("mesvaniSettings"));
    tvplog::line(ok ? QStringLiteral("[Mesvani] SMS settings saved securely") : QStringLiteral("[Mesvani] Failed to save SMS settings"));
    return secureSaved(ok, QStringLiteral("SMS gateway settings"), QStringLiteral("mesvaniSettings"));
}

#include "moc_settingsmanager.cpp"

#pragma once
// The settings store: every user setting, SIP account, BLF key, CRM integration, dial
// rule, blocked number and the call history, published as properties and kept in the
// application folder and the secure store.
#include "settings/models/blfentry.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/models/dialrules.hpp"
#include "settings/models/integration.hpp"
#include "settings/models/settingsrecords.hpp"
#include "settings/models/sipaccount.hpp"
#include "settings/store/callhistorystore.hpp"
#include "settings/store/jsonfilestore.hpp"
#include "settings/store/listedits.hpp"

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class KeychainManager;

// Notification names defined with the store.
namespace SettingsNotifications {
inline const QString settingsSaveRequested = QStringLiteral("settingsSaveRequested");
inline const QString provisioningIncomingCall = QStringLiteral("provisioningIncomingCall");
inline const QString provisioningCallUpdate = QStringLiteral("provisioningCallUpdate");
inline const QString provisioningCallEnd = QStringLiteral("provisioningCallEnd");
}  // namespace SettingsNotifications

using UuidSet = QSet<QUuid>;
Q_DECLARE_METATYPE(QList<SIPAccount>)
Q_DECLARE_METATYPE(QList<BLFEntry>)
Q_DECLARE_METATYPE(QList<IntegrationConfig>)
Q_DECLARE_METATYPE(QList<CallHistoryEntry>)
Q_DECLARE_METATYPE(QList<DialRule>)
Q_DECLARE_METATYPE(QList<BlockedNumber>)
Q_DECLARE_METATYPE(UuidSet)
Q_DECLARE_METATYPE(PBXConnectionMode)

#define TVP_PUBLISHED(Type, name, Setter)                                            \
public:                                                                              \
    Type name() const { return name##_; }                                            \
    void Setter(const Type& value) {                                                 \
        name##_ = value;                                                             \
        emit name##Changed();                                                        \
    }                                                                                \
                                                                                     \
private:                                                                             \
    Type name##_

class SettingsManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<SIPAccount> accounts READ accounts WRITE setAccounts NOTIFY accountsChanged)
    Q_PROPERTY(QList<BLFEntry> blfEntries READ blfEntries WRITE setBlfEntries NOTIFY blfEntriesChanged)
    Q_PROPERTY(FeatureCodes featureCodes READ featureCodes WRITE setFeatureCodes NOTIFY featureCodesChanged)
    Q_PROPERTY(AMISettings amiSettings READ amiSettings WRITE setAmiSettings NOTIFY amiSettingsChanged)
    Q_PROPERTY(PBXConnectionMode pbxConnectionMode READ pbxConnectionMode WRITE setPbxConnectionMode NOTIFY pbxConnectionModeChanged)
    Q_PROPERTY(CallPopupSettings callPopupSettings READ callPopupSettings WRITE setCallPopupSettings NOTIFY callPopupSettingsChanged)
    Q_PROPERTY(QList<IntegrationConfig> integrations READ integrations WRITE setIntegrations NOTIFY integrationsChanged)
    Q_PROPERTY(NetworkSettings networkSettings READ networkSettings WRITE setNetworkSettings NOTIFY networkSettingsChanged)
    Q_PROPERTY(AudioSettings audioSettings READ audioSettings WRITE setAudioSettings NOTIFY audioSettingsChanged)
    Q_PROPERTY(UISettings uiSettings READ uiSettings WRITE setUiSettings NOTIFY uiSettingsChanged)
    Q_PROPERTY(QList<CallHistoryEntry> callHistory READ callHistory NOTIFY callHistoryChanged)
    Q_PROPERTY(QList<DialRule> dialRules READ dialRules WRITE setDialRules NOTIFY dialRulesChanged)
    Q_PROPERTY(UuidSet dndAccounts READ dndAccounts WRITE setDndAccounts NOTIFY dndAccountsChanged)
    Q_PROPERTY(MesvaniSettings mesvaniSettings READ mesvaniSettings WRITE setMesvaniSettings NOTIFY mesvaniSettingsChanged)
    Q_PROPERTY(QList<BlockedNumber> blockedNumbers READ blockedNumbers WRITE setBlockedNumbers NOTIFY blockedNumbersChanged)
    Q_PROPERTY(PortKnockingSettings portKnockingSettings READ portKnockingSettings WRITE setPortKnockingSettings NOTIFY portKnockingSettingsChanged)
    // Files and sealed items that could not be read and were moved aside instead of being
    // overwritten, so the UI can tell the user where their old data is.
    // Listed again at every launch until the user has seen them (acknowledgeKeptAsideFiles).
    Q_PROPERTY(QStringList keptAsideFiles READ keptAsideFiles NOTIFY keptAsideFilesChanged)
    // Why the application folder cannot be used (another user's, open to others); empty when
    // it is fine. Nothing is read from or saved to such a folder.
    Q_PROPERTY(QString folderProblem READ folderProblem CONSTANT)
    // Said to the user while secrets are protected only by file permissions (no Secret
    // Service holds the key, or changes wait for the key in the file store); empty otherwise.
    Q_PROPERTY(QString secretsStorageNote READ secretsStorageNote NOTIFY secretsStorageChanged)
    // The stored accounts are there but cannot be read now: their key is out of reach (the
    // keyring is locked or the desktop's Secret Service does not answer). They are not lost,
    // and nothing replaces them; the note says so and what to do. While the key is still being
    // read (an instant on a working desktop) they are opening, not locked.
    Q_PROPERTY(bool accountsLocked READ accountsLocked NOTIFY accountsLockChanged)
    Q_PROPERTY(bool accountsOpening READ accountsOpening NOTIFY accountsLockChanged)
    Q_PROPERTY(QString accountsLockedNote READ accountsLockedNote NOTIFY accountsLockChanged)
    // Try Again is under way: from the click until the keychain has answered, and for at least
    // kRetryShownMs, so that the user sees it tried even when the answer is instant; the note
    // says so meanwhile, and once it is over it tells the outcome (the same one, as "still").
    Q_PROPERTY(bool accountsRetrying READ accountsRetrying NOTIFY accountsLockChanged)

public:
    static constexpr int kCurrentSchemaVersion = 1;
    static constexpr int kRetryShownMs = 1200;
    static constexpr qsizetype kHistoryLimit = CallHistoryStore::kLimit;
    static constexpr qint64 kMaxSettingsFileSize = 4 * 1024 * 1024;

    // The store of this launch; without a secure store of its own it owns the launch's
    // (KeychainManager::shared()), which goes with it.
    explicit SettingsManager(KeychainManager* keychain = nullptr, QObject* parent = nullptr);
    ~SettingsManager() override;

    // Services of neighbouring parts of the application, set by them when they start.
    struct Neighbours {
        std::function<void(SettingsManager&)> reapplyAdminPolicy;  // administrator's locked values
        std::function<void()> startLogCapture;
        std::function<void()> stopLogCapture;
        std::function<void(bool)> setSipTrace;
    };
    static Neighbours& neighbours();

    // Locations.
    QString appSupportURL() const { return appSupportURL_; }
    QString settingsURL() const { return appSupportURL_ + QStringLiteral("/settings.json"); }
    QString accountsURL() const { return appSupportURL_ + QStringLiteral("/accounts.json"); }
    QString blfURL() const { return appSupportURL_ + QStringLiteral("/blf.json"); }
    QString integrationsURL() const { return appSupportURL_ + QStringLiteral("/integrations.json"); }
    QString historyURL() const { return appSupportURL_ + QStringLiteral("/history.json"); }

    // Settings file. Saves log what they do and also return the failure, for the caller to show.
    void loadSettings();
    appstore::Saved saveSettings();
    appstore::Saved resetAllSettings();
    // The reason, when registering or unregistering failed.
    static std::optional<QString> setLoginItem(bool enabled);
    static void applyLogLevel(LogLevel level);

    ColumnWidthSettings columnWidths;
    int settingsSchemaVersion = kCurrentSchemaVersion;

    // Accounts.
    void loadAccounts();
    appstore::Saved saveAccounts();
    void addAccount(const SIPAccount& account);
    void updateAccount(const SIPAccount& account);
    void deleteAccount(const SIPAccount& account);
    void setDefaultAccount(const SIPAccount& account);
    std::optional<SIPAccount> defaultAccount() const;

    // BLF keys.
    void loadBLFEntries();
    appstore::Saved saveBLFEntries();
    void addBLFEntry(const BLFEntry& entry);
    void updateBLFEntry(const BLFEntry& entry);
    void deleteBLFEntry(const BLFEntry& entry);

    // Integrations.
    void loadIntegrations();
    appstore::Saved saveIntegrations();
    void addIntegration(const IntegrationConfig& integration);
    void updateIntegration(const IntegrationConfig& integration);
    void deleteIntegration(const IntegrationConfig& integration);

    // Do-not-disturb.
    bool isDNDEnabledForAnyAccount() const;
    void toggleDNDForAllAccounts();

    // Dial rules and blocked numbers.
    void removeDialRule(const QUuid& id);
    void updateDialRule(const DialRule& rule);
    QString applyDialRules(const QString& dialledNumber) const;
    void toggleBlockedNumber(const QString& number, const QString& note);

    // Call history; safe to call from any thread.
    QList<CallHistoryEntry> callHistory() const;
    // False while the launch's read of the history is under way (callHistory() would wait).
    bool callHistoryLoaded() const;
    appstore::Saved addToHistory(CallHistoryEntry entry, bool answeredElsewhere);
    int markAnsweredElsewhere(const QString& linkedId, const QString& by);
    QString exportCallHistoryCSV() const;

    // Port knocking and the messaging gateway.
    void performPortKnock();
    void loadMesvaniSettings();
    appstore::Saved saveMesvaniSettings();

    QStringList keptAsideFiles() const;
    // What could not be read of the kept-aside files, where their stores said: one sentence
    // for the user each, in the order of keptAsideFiles.
    QStringList keptAsideLosses() const;
    // Whether nothing of any file kept aside could be read.
    bool keptAsideAllLost() const;
    void acknowledgeKeptAsideFiles();
    QString folderProblem() const { return folder_.problem().value_or(QString()); }
    QString secretsStorageNote() const;
    bool accountsLocked() const;
    bool accountsOpening() const;
    QString accountsLockedNote() const;
    bool accountsRetrying() const { return accountsRetrying_; }
    // The user unlocked the keyring or started the Secret Service: the key is asked for again,
    // and the accounts are read once it comes (accountsLoadedLate).
    Q_INVOKABLE void retryLockedAccounts();

signals:
    void accountsChanged();
    // The accounts could be read only once the encryption key came, after the launch had
    // read them as none: whoever started them at launch starts them now.
    void accountsLoadedLate();
    void blfEntriesChanged();
    void featureCodesChanged();
    void amiSettingsChanged();
    // The AMI login could be read only once the encryption key came, after the launch had
    // connected without it: whoever connected at launch connects again with it.
    void amiLoginLoadedLate();
    void pbxConnectionModeChanged();
    void callPopupSettingsChanged();
    void integrationsChanged();
    // The CRM integrations could be read only once the encryption key came, after the launch
    // had activated none: whoever activates them at launch does so now.
    void integrationsLoadedLate();
    void networkSettingsChanged();
    void audioSettingsChanged();
    void uiSettingsChanged();
    void callHistoryChanged();
    void dialRulesChanged();
    void dndAccountsChanged();
    void mesvaniSettingsChanged();
    void blockedNumbersChanged();
    void portKnockingSettingsChanged();
    void keptAsideFilesChanged();
    // A secure save could not be done: the sentence to show the user at once.
    void secureSaveRefused(const QString& message);
    void secretsStorageChanged();
    void accountsLockChanged();

private:
    bool persistAMILogin();
    // The stored list is on disk but not read yet (its key is out of reach or being read).
    bool storedListUnread(const QString& item) const;
    void migrateNetworkSettings(int from);
    void loadHistory();
    appstore::Saved secureSaved(bool ok, const QString& what, const QString& item) const;
    // The secure items read again once their key is back (edits to them were refused meanwhile).
    void reloadSecureItems(const QStringList& unreadable);
    void loadAMILogin();
    // The BLF operations log the folder's creation when it had gone missing.
    bool ensureFolderForBLF();
    // One change to a secure list: made on the list in memory, kept with the changes not yet
    // saved, and saved.
    void editAccounts(ListEdit<SIPAccount> edit);
    void editIntegrations(ListEdit<IntegrationConfig> edit);
    // After a secure save of a list: saved, the kept changes are done with; refused for want of
    // the key, they wait for it in the file store.
    template <class T>
    void settleEdits(bool saved, QList<ListEdit<T>>& edits, const QString& item);
    template <class T>
    void keepWaiting(const QList<ListEdit<T>>& edits, const QString& item);
    template <class T>
    QList<ListEdit<T>> waitingEdits(const QList<ListEdit<T>>& inMemory, const QString& item);

    // Changes to the secure lists since they were last read from or saved to the encrypted
    // store; empty while the lists in memory are the stored ones.
    QList<ListEdit<SIPAccount>> accountEdits_;
    QList<ListEdit<IntegrationConfig>> integrationEdits_;
    // Secure records (the AMI login) the user saved while the stored one could not be read:
    // the edit wins over the stored record once the key is back.
    QSet<QString> recordsEditedMeanwhile_;
    // Try Again: under way, shown long enough, and whether one has ended with the accounts
    // still locked.
    void settleRetry();
    bool accountsRetrying_ = false;
    bool retryShownLongEnough_ = false;
    bool retriedInVain_ = false;
    int retryRound_ = 0;

    // The launch's secure store when this store was made without one of its own: it goes, and
    // its key is wiped, with this store.
    std::unique_ptr<KeychainManager> ownedKeychain_;
    KeychainManager* keychain_;
    mutable bool savesQueuedBehindKey_ = false;  // told to the user only if the key's read fails
    QString appSupportURL_;
    appstore::AppFolder folder_;
    appstore::JsonFile settingsFile_;
    appstore::JsonFile blfFile_;
    appstore::JsonFile accountsFile_;
    appstore::JsonFile integrationsFile_;
    CallHistoryStore history_;
    // Top-level members of settings.json this version does not know (a later version's, or a
    // name damaged in the file): written back as they were, so that no save costs them.
    QJsonObject otherSettingsKeys_;

    TVP_PUBLISHED(QList<SIPAccount>, accounts, setAccounts);
    TVP_PUBLISHED(QList<BLFEntry>, blfEntries, setBlfEntries);
    TVP_PUBLISHED(FeatureCodes, featureCodes, setFeatureCodes);
    TVP_PUBLISHED(AMISettings, amiSettings, setAmiSettings);
    TVP_PUBLISHED(PBXConnectionMode, pbxConnectionMode, setPbxConnectionMode) = PBXConnectionMode::disabled;
    TVP_PUBLISHED(CallPopupSettings, callPopupSettings, setCallPopupSettings);
    TVP_PUBLISHED(QList<IntegrationConfig>, integrations, setIntegrations);
    TVP_PUBLISHED(NetworkSettings, networkSettings, setNetworkSettings);
    TVP_PUBLISHED(AudioSettings, audioSettings, setAudioSettings);
    TVP_PUBLISHED(UISettings, uiSettings, setUiSettings);
    TVP_PUBLISHED(QList<DialRule>, dialRules, setDialRules);
    TVP_PUBLISHED(UuidSet, dndAccounts, setDndAccounts);
    TVP_PUBLISHED(MesvaniSettings, mesvaniSettings, setMesvaniSettings);
    TVP_PUBLISHED(QList<BlockedNumber>, blockedNumbers, setBlockedNumbers);
    TVP_PUBLISHED(PortKnockingSettings, portKnockingSettings, setPortKnockingSettings);
};

#undef TVP_PUBLISHED

#pragma once
// The administrator's policy: settings named by dotted keys ("network.srtp_mode") that a
// provisioning answer forces. The manager keeps the last block it was given (in the user
// defaults as "tvp_admin_policies"), writes its values into the settings store, publishes the
// names it forced, and forces them again at the start of every save of the settings, so a
// user's change of a locked field never reaches the file.
//
// Two keys are never taken whatever their value says, because they would lower the user's
// protection behind their back: turning the check of SIP servers' certificates off (a PBX
// with its own certificate is trusted by a pin instead), and letting other programs place
// calls through command links. Such a key is refused and stays in `warnings` for as long
// as the policy holds it.
//
// Everything runs on the main thread.
#include "settings/models/enums.hpp"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QSettings;
class SettingsManager;

class AdminPolicyManager : public QObject {
    Q_OBJECT
    // The policy keys applied at the last enforcement, sorted.
    Q_PROPERTY(QStringList lockedNames READ lockedNameList NOTIFY lockedNamesChanged)
    // Sentences for the user about keys refused because they would lower their protection.
    Q_PROPERTY(QStringList warnings READ warnings NOTIFY warningsChanged)

public:
    using Store = std::function<std::unique_ptr<QSettings>()>;

    // What an enforcement starts besides writing the settings, and the update manager the
    // "updates." keys act on. The defaults are the application's own; tests give recorders.
    struct Services {
        std::function<void(bool enabled)> setLoginItem;
        std::function<void()> reclaimDefaultCallApp;
        std::function<void(LogLevel)> applyLogLevel;
        std::function<SIPEngine()> runningEngine;
        std::function<void(bool on)> setEchoCancellation;
        std::function<void(const QStringList& codecs)> applyCodecPriorities;
        // The update manager: its automatic-update flag and its channel.
        std::function<bool()> autoUpdate;
        std::function<void(bool)> setAutoUpdate;
        std::function<UpdateChannel()> channel;
        std::function<void(UpdateChannel, bool byPolicy)> setChannel;
    };
    static Services defaultServices();
    // The update manager's part of the services by default: the keys only say they were not
    // passed on (the launch puts the update manager in the shared instance's services).
    static void fillUpdateServices(Services& services);

    static inline const QString storageKey = QStringLiteral("tvp_admin_policies");
    static inline const QString autoUpdateKey = QStringLiteral("tvp_auto_update");
    static inline const QString tlsVerifyKey = QStringLiteral("network.tls_verify_certificate");
    static inline const QString commandApiKey = QStringLiteral("app.allow_command_api");

    // The instance of the launch, over the application's user defaults; made on first use.
    static AdminPolicyManager& shared();

    // Reads the stored policy from `store` (the application's user defaults when none);
    // nothing is applied here.
    explicit AdminPolicyManager(Store store = {}, Services services = defaultServices(), QObject* parent = nullptr);
    ~AdminPolicyManager() override;

    void setSettingsManager(SettingsManager* settings);
    // The settings store the policy is applied to, and whose every save forces the locked
    // values again first.
    void attachTo(SettingsManager* settings);
    SettingsManager* settingsManager() const;
    Services& services() { return services_; }

    // An answer's "admin_policies" value (none when the answer has none: nothing changes).
    void receive(const std::optional<QJsonValue>& block);
    // The held policy onto the settings store, the locked names published, the settings
    // saved, and what the changed values start (the engine's only while it runs).
    void enforce(bool engineRunning);
    // The locked values forced again onto `settings`: no save, no log, nothing started.
    void reapply(SettingsManager& settings);
    // The full local wipe: the policy forgotten; the values it wrote stay, unlocked.
    void reset();
    // One key of the table onto `settings`: true when the value was taken.
    bool apply(const QString& key, const QJsonValue& value, SettingsManager& settings);

    // The two value readers: a JSON boolean only; a number without a fractional part only.
    static std::optional<bool> readBool(const QJsonValue& value);
    static std::optional<int> readInt(const QJsonValue& value);

    const QSet<QString>& lockedNames() const { return lockedNames_; }
    bool isLocked(const QString& name) const { return lockedNames_.contains(name); }
    QStringList lockedNameList() const;
    QStringList warnings() const { return warnings_; }
    const std::optional<QString>& version() const { return version_; }
    const QJsonObject& policy() const { return policy_; }
    // The user-defaults store the policy is kept in.
    std::unique_ptr<QSettings> userDefaults() const;

signals:
    void lockedNamesChanged();
    void warningsChanged();

private:
    // Why a key may never be taken with this value, as a sentence for the user; none when it may.
    static std::optional<QString> unsafe(const QString& key, const QJsonValue& value);
    void publishWarnings();

    Store store_;
    Services services_;
    QPointer<SettingsManager> settingsManager_;
    bool attached_ = false;
    QSet<QString> lockedNames_;
    QStringList warnings_;
    std::optional<QString> version_;
    QJsonObject policy_;
};

#pragma once
// The messaging gateway client: polls the account's devices, WhatsApp accounts, plan and the
// four message lists, groups the messages into conversations with unread and unseen-failure
// counts, remembers what the user has seen, names conversations from the contacts, sends
// messages and follows the ones sent from a conversation until the gateway lists them.
//
// Everything published changes on the main thread. The HTTP requests wait off it (Qt's
// network access), the grouping runs on a worker thread.
#include "messaging/gateway.hpp"
#include "messaging/records.hpp"
#include "settings/models/secret.hpp"
#include "settings/models/settingsrecords.hpp"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#ifndef TALVANE_MESVANI_BASE_URL
#define TALVANE_MESVANI_BASE_URL "https://mesvani.com/api"
#endif

class MesvaniManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoadingDevices READ isLoadingDevices NOTIFY isLoadingDevicesChanged)
    Q_PROPERTY(bool isLoadingMessages READ isLoadingMessages NOTIFY isLoadingMessagesChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY isSendingChanged)
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadCountChanged)
    Q_PROPERTY(int conversationsRevision READ conversationsRevision NOTIFY conversationsChanged)
    Q_PROPERTY(int localMessagesRevision READ localMessagesRevision NOTIFY localMessagesChanged)
    Q_PROPERTY(QString lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)

public:
    static constexpr const char* kBaseURL = TALVANE_MESVANI_BASE_URL;
    static constexpr int kMinPollingSeconds = 30;
    static constexpr qsizetype kMaxSeenFailed = 5000;
    static constexpr qint64 kTrackedMatchSeconds = 120;
    static constexpr qint64 kFreshFailureSeconds = 86400;
    // Names are cached per conversation key; past this many the cache starts again.
    static constexpr qsizetype kMaxCachedNames = 4000;
    // Tracked messages the gateway never lists (failed sends) stay until the end of the run;
    // past this many the oldest go.
    static constexpr qsizetype kMaxLocalMessages = 500;

    inline static const QString kSeenReceivedKey = QStringLiteral("Mesvani_seenReceivedIds");
    inline static const QString kSeenFailedKey = QStringLiteral("Mesvani_seenFailedIds");

    using SendResult = std::expected<qint64, MesvaniError>;
    using SendDone = std::function<void(SendResult)>;

    // What the manager uses of its surroundings. Every member may be left empty.
    struct Seams {
        QString baseURL = QString::fromLatin1(kBaseURL);
        std::optional<QSslConfiguration> tls;
        std::function<QDateTime()> now;  // default: the system clock
        // A repeating timer: `tick` every `period` until the returned stop is called.
        std::function<std::function<void()>(std::chrono::milliseconds period, std::function<void()> tick)> repeat;
        // The user-defaults file; empty: the application's own.
        QString defaultsFile;
        // The contacts: a number that changes when the contact lists change, and the look-up
        // of one number (the contact's display name, none when nobody has it).
        std::function<qint64()> contactsGeneration;
        std::function<void(const QString& number, std::function<void(std::optional<QString>)> done)> lookupContact;
        // The day's usage counters.
        std::function<void(MessageChannel, int count)> countReceived;
        std::function<void(MessageChannel)> countSent;
        // The stored settings item, read and written for the last-used choices.
        std::function<MesvaniSettings()> loadStoredSettings;
        std::function<void(const MesvaniSettings&)> storeSettings;
    };

    explicit MesvaniManager(Seams seams, QObject* parent = nullptr);
    ~MesvaniManager() override;

    // The launch's instance, once the application has made it.
    static MesvaniManager* shared();
    static void setShared(MesvaniManager* manager);
    // A build of the application for the end-to-end tests talks to their stand-in: its program
    // sets the gateway's address and the only authority its certificate is checked against
    // (both fixed when that program is compiled) before the launch makes its client.
    struct BuildGateway {
        QString baseURL;
        QList<QSslCertificate> authorities;
    };
    static void setBuildGateway(BuildGateway gateway);
    static std::optional<BuildGateway> buildGateway();
    // The address every request starts with; the gateway's web site is the same without "/api".
    QString baseURL() const { return seams_.baseURL; }

    // ---- Published state.
    QList<SMSDevice> devices() const { return devices_; }
    QList<WhatsAppAccount> whatsAppAccounts() const { return whatsAppAccounts_; }
    QList<SMSConversation> conversations() const { return conversations_; }
    std::optional<MesvaniSubscription> subscription() const { return subscription_; }
    QList<SMSMessage> localMessages() const { return localMessages_; }
    bool isLoadingDevices() const { return isLoadingDevices_; }
    bool isLoadingMessages() const { return isLoadingMessages_; }
    bool isSending() const { return isSending_; }
    bool isEnabled() const { return isEnabled_; }
    int unreadCount() const { return unreadCount_; }
    int conversationsRevision() const { return conversationsRevision_; }
    int localMessagesRevision() const { return localMessagesRevision_; }
    QString lastError() const { return lastError_; }
    void setLastError(const QString& text);

    // ---- Configuration.
    const SecretText& apiSecret() const { return apiSecret_; }
    // The settings page tests a secret before it is saved.
    void setApiSecret(const SecretText& secret) { apiSecret_ = secret; }
    QString defaultDeviceId() const { return defaultDeviceId_; }
    int defaultSim() const { return defaultSim_; }
    QString defaultWhatsAppAccount() const { return defaultWhatsAppAccount_; }
    MessageChannel lastUsedChannel() const { return lastUsedChannel_; }
    QString lastUsedDeviceId() const { return lastUsedDeviceId_; }
    int lastUsedSim() const { return lastUsedSim_; }
    QString lastUsedWhatsAppAccount() const { return lastUsedWhatsAppAccount_; }
    std::chrono::seconds pollingInterval() const { return pollingInterval_; }

    // Applies the settings; enabled with a secret starts polling afresh, anything else stops it.
    void configure(const MesvaniSettings& settings);
    void startPolling();
    // Forgets the account: stops polling and empties every published list, the conversations,
    // the tracked messages, the devices, accounts and plan, then tells the views.
    void wipe();

    // ---- Fetches; each does nothing without a secret.
    void fetchDevices(std::function<void()> done = {});
    void fetchWhatsAppAccounts(std::function<void()> done = {});
    void fetchSubscription(std::function<void()> done = {});
    void fetchAllMessages(std::function<void()> done = {});

    // ---- Conversations.
    void markConversationAsRead(const QString& phone);
    void acknowledgeFailures(const QString& phone);
    void refreshContactNamesIfNeeded();
    void persistRuntimePreferences();

    // ---- Sending.
    void sendSMS(const QString& to, const QString& message, const std::optional<QString>& deviceId,
                 const std::optional<int>& sim, SendDone done);
    void sendWhatsApp(const QString& to, const QString& message, const std::optional<QString>& account,
                      SendDone done);
    void sendMessageTracked(MessageChannel channel, const QString& phone, const QString& message,
                            const QString& deviceId, int sim, const QString& whatsAppAccount);
    // (success, text to show) for the settings page; tests the secret held now.
    void testConnection(std::function<void(bool, QString)> done);

    static QString normalizePhoneForSending(const QString& phone) { return mesvani::normalizePhoneForSending(phone); }
    static QString normalizedPhoneKey(const QString& phone) { return mesvani::normalizedPhoneKey(phone); }

    // The seen sets as the user defaults hold them.
    MessageKeySet seenReceivedIds() const { return seenReceivedIds_; }
    MessageKeySet seenFailedIds() const { return seenFailedIds_; }

signals:
    void devicesChanged();
    void whatsAppAccountsChanged();
    void subscriptionChanged();
    void conversationsChanged();
    void localMessagesChanged();
    void isLoadingDevicesChanged();
    void isLoadingMessagesChanged();
    void isSendingChanged();
    void isEnabledChanged();
    void unreadCountChanged();
    void lastErrorChanged();

private:
    struct Poll;
    void finishPoll(const std::shared_ptr<Poll>& poll);
    void buildConversations(QList<SMSMessage> merged, MessageKeySet receivedIds, quint64 generation,
                            std::function<void()> done);
    void publishGrouping(mesvani::Grouping grouping, const QList<SMSMessage>& merged, quint64 generation,
                         qint64 startedMs);
    void reconcileLocalMessages(const QList<SMSMessage>& merged);
    void resolveContactNames();
    void resolveNextName(QList<std::pair<QString, QString>> batch, qsizetype index, qint64 resolved);
    void finishContactNames(qint64 resolved);
    void acknowledgeFailedIds(const QList<MessageKey>& ids);
    void storeSeenReceived();
    void storeSeenFailed();
    void loadSeenSets();
    void setLoadingMessages(bool loading);
    void setSending(bool sending);
    void publishUnread(int count);
    void send(MessageChannel channel, const QString& to, const QString& message, const QString& via, int sim,
              SendDone done);
    QDateTime now() const;
    qint64 nowMs() const;

    Seams seams_;
    MesvaniGateway* gateway_;

    QList<SMSDevice> devices_;
    QList<WhatsAppAccount> whatsAppAccounts_;
    QList<SMSConversation> conversations_;
    std::optional<MesvaniSubscription> subscription_;
    QList<SMSMessage> localMessages_;
    bool isLoadingDevices_ = false;
    bool isLoadingMessages_ = false;
    bool isSending_ = false;
    bool isEnabled_ = false;
    int unreadCount_ = 0;
    int conversationsRevision_ = 0;
    int localMessagesRevision_ = 0;
    QString lastError_;

    SecretText apiSecret_;
    QString defaultDeviceId_;
    int defaultSim_ = 1;
    QString defaultWhatsAppAccount_;
    MessageChannel lastUsedChannel_ = MessageChannel::sms;
    QString lastUsedDeviceId_;
    int lastUsedSim_ = 1;
    QString lastUsedWhatsAppAccount_;
    std::chrono::seconds pollingInterval_{kMinPollingSeconds};
    std::function<void()> stopTimer_;
    qint64 nextLocalId_ = -1;

    // Answers belong to the account they were asked for: a new secret or a wipe starts a new
    // epoch, and answers of an older one are dropped.
    quint64 epoch_ = 0;
    // Polls and rebuilds are numbered; what an older one brings after a newer one has been
    // applied is dropped.
    quint64 pollsStarted_ = 0;
    quint64 lastAppliedPoll_ = 0;
    quint64 lastPublishedRebuild_ = 0;
    int pollsRunning_ = 0;
    bool pollFailed_ = false;  // lastError holds the last poll's failure

    QList<SMSMessage> lastGood_[4];
    std::optional<quint64> lastPayloadSignature_;
    MessageKeySet lastReceivedIds_;
    MessageKeySet seenReceivedIds_;
    MessageKeySet seenFailedIds_;
    QList<MessageKey> seenFailedOrder_;
    bool hasSeenFailedIdsBaseline_ = false;
    QHash<QString, std::optional<QString>> contactNameCache_;
    qint64 contactNameCacheGeneration_ = -1;
    bool isResolvingContactNames_ = false;
    qint64 resolveStartedMs_ = 0;
};

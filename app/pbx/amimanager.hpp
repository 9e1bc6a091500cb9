#pragma once
// The application's client of the exchange's manager interface (AMI): one TCP or TLS
// connection with the AMI settings of the store, the Login action, actions matched to their
// replies by ActionID, and the events of the PBX's channels turned into the details of the
// most recent call (`AMICallInfo`), which the application state hands on to the pop-ups.
//
// Everything runs on the main thread. Time (the connect and action time-outs, the Ping
// interval, the 300 ms wait for a new channel's variables, the reconnection interval) comes
// from a KelvorScheduler, so tests turn it by hand.
//
// One connection at a time: every connection is a new generation, and whatever an older
// generation reports afterwards (state changes, bytes, a late reply, a late error) is
// ignored. The manager reports itself connected only once the Login succeeded.
#include "clock/scheduler.hpp"
#include "pbx/amiframing.hpp"
#include "settings/models/settingsrecords.hpp"
#include "state/amidata.hpp"
#include "state/relaydata.hpp"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>


class QSslSocket;

// The reply to an action.
struct AMIResponse {
    QString actionId;
    bool success = false;  // "Response" is "success" in any case
    std::optional<QString> message;
    ami::Headers headers;
};

struct AMIError {
    enum class Kind {
        loginFailed,    // "AMI login failed: " + detail
        actionFailed,   // "AMI action failed: " + detail
        notConfigured,  // "AMI not configured"
        notConnected,   // "Not connected to AMI"
        timeout,        // "AMI request timeout"
        connection,     // the connection's own failure text (domain AMI, code 1)
        connectTimeout, // "Connection timeout" (domain AMI, code 2)
    };
    Kind kind = Kind::notConnected;
    QString detail;

    QString message() const;
    friend bool operator==(const AMIError&, const AMIError&) = default;
};

// One channel the PBX announced and has not hung up.
struct AMIChannel {
    QString channel;
    QString uniqueId;
    std::optional<QString> callerIdNum;
    std::optional<QString> callerIdName;
    std::optional<QString> connectedLineNum;
    std::optional<QString> connectedLineName;
    QString state = QStringLiteral("0");
    QString stateDesc;
    std::optional<QString> dialedNumber;
    std::chrono::steady_clock::time_point seenAt;  // its Newchannel, for ageing out
};

// What an observer of the calls is told.
struct AMICallEvent {
    enum class Kind { newCall, hangup, queueJoin, queueLeave };
    Kind kind = Kind::newCall;
    QString uniqueId;
    QString text;     // hang-up cause; queue name
    qint64 number = 0;  // queue position; wait time
    std::optional<AMICallInfo> info;  // newCall
};

class AMIManager : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};
    static constexpr std::chrono::milliseconds kActionTimeout{10000};
    static constexpr std::chrono::milliseconds kPublishDelay{300};
    // While logged in, a Ping goes out this often; one that gets no reply within
    // kActionTimeout means the link is gone (a PBX that froze, a path that dropped it
    // silently), and the client connects again.
    static constexpr std::chrono::milliseconds kPingInterval{15000};
    // Channels whose hang-up never came (the connection was down) leave after this.
    static constexpr std::chrono::hours kChannelMaxAge{12};
    // The most channels, and channels with cached variables, kept at once; beyond it the
    // oldest goes.
    static constexpr qsizetype kMaxChannels = 2048;
    // The most variables cached for one channel; beyond it the earliest goes.
    static constexpr std::size_t kMaxVariablesPerChannel = 128;

    static constexpr const char* kMismatchText =
        "The PBX is presenting a different certificate than the one you trusted. If the PBX certificate was "
        "replaced on purpose, turn “Trust this PBX’s certificate” off and on again to trust the new one.";

    struct Options {
        std::shared_ptr<KelvorScheduler> clock;  // the system one when empty
        // Stores a fingerprint trusted on first use in the settings store and saves it.
        std::function<void(const QString& fingerprint)> savePin;
        // Certificate authorities for the standard check (trust off); the system's when empty.
        QList<QSslCertificate> caCertificates;
    };

    using Done = std::function<void(std::expected<void, AMIError>)>;
    using Reply = std::function<void(std::expected<AMIResponse, AMIError>)>;
    using Params = std::vector<std::pair<QString, SecretText>>;

    explicit AMIManager(Options options = {}, QObject* parent = nullptr);
    ~AMIManager() override;

    // The launch's client, once the hub made it; none before (or in a test without one).
    static AMIManager* shared();
    static void setShared(AMIManager* manager);

    bool isConnected() const { return isConnected_; }
    const std::optional<QString>& connectionError() const { return connectionError_; }
    const std::optional<AMICallInfo>& currentCallInfo() const { return currentCallInfo_; }
    const QHash<QString, AMIChannel>& activeChannels() const { return activeChannels_; }
    // Set while the stored settings send the login in clear to a host off this machine.
    const std::optional<QString>& cleartextWarning() const { return cleartextWarning_; }
    // The fingerprint the certificate check compares with ("" while none is trusted).
    QString trustedFingerprint() const;
    const std::optional<AMISettings>& settings() const { return settings_; }
    // Actions written and still waiting for their reply.
    qsizetype actionsWaiting() const { return pending_.size(); }

    // SHA-256 of the certificate's DER form, 64 upper-case hex digits.
    static QString sha256Fingerprint(const QSslCertificate& certificate);

    // The DID, route label and IVR context cached for the channels of the call `uniqueId`
    // belongs to (unique ids sharing the text before the first dot).
    AMICachedPBXData getAMICachedPBXData(const QString& uniqueId) const;

    std::function<void(const AMICallEvent&)> onCallEvent;

    // Stores the settings, connects and logs in; `done` once, with the outcome. A connect
    // replaces (and closes) the connection before it.
    void connectTo(const AMISettings& settings, Done done = {});
    // Stops reconnection and the connection; every waiting action fails "Not connected".
    // The channels, the cached variables and the current call stay.
    void disconnect();
    // Writes one action and waits (at most kActionTimeout) for its reply. A time-out drops
    // the connection and reconnects. An action whose name, a key or a value holds a line
    // break is not sent (it would end early and add lines of its own): `actionFailed`.
    void sendAction(const QString& action, Params parameters, Reply reply);

signals:
    void isConnectedChanged();
    void connectionErrorChanged();
    void currentCallInfoChanged();
    void activeChannelsChanged();
    void cleartextWarningChanged();
    void certificatePinned(const QString& fingerprint);

private:
    struct Pending {
        quint64 generation = 0;
        Reply reply;
        KelvorScheduler::TaskPtr timeout;
    };
    struct CacheEntry {
        std::vector<std::pair<QString, QString>> variables;  // in arrival order, repeats included
        quint64 order = 0;
    };

    // Connection.
    void login(quint64 generation);
    void ping(quint64 generation);
    void transportReady(quint64 generation);
    void checkCertificate(quint64 generation, const QList<QSslError>& errors);
    bool pinMatches(const QSslCertificate& leaf);
    void pinCertificate(const QString& fingerprint);
    void readAvailable(quint64 generation);
    void lost(quint64 generation, const QString& logLine, const QString& error);
    void dropConnection(const AMIError& pendingError);
    void scheduleReconnect();
    void finishConnect(std::expected<void, AMIError> outcome);
    void setConnected(bool connected);
    void setConnectionError(std::optional<QString> error);
    bool route(quint64 generation, QByteArrayView message);

    // Events.
    void handleEvent(const QString& name, const ami::Headers& headers);
    void handleNewChannel(const ami::Headers& h);
    void handleHangup(const ami::Headers& h);
    void handleNewState(const ami::Headers& h);
    void handleVarSet(const ami::Headers& h);
    void handleNewexten(const ami::Headers& h);
    void handleQueueCallerJoin(const ami::Headers& h);
    void handleQueueCallerLeave(const ami::Headers& h);
    void handleQueueHoldTime(const ami::Headers& h);
    void handleDial(const ami::Headers& h, bool begin);
    void handleBridge(const ami::Headers& h);
    void publishAfterWait(const QString& uniqueId);
    void updateCurrentCallInfo(const AMIChannel& channel);
    void publish(AMICallInfo info);
    void cacheVariable(const QString& uniqueId, const QString& name, const QString& value);
    void pruneCache(const QString& keep);
    void dropChannel(const QString& uniqueId);
    void forgetChannels();
    static void applyVariableToCallInfo(const QString& variable, const QString& value, AMICallInfo& info);
    void callEvent(AMICallEvent event);

    Options options_;
    std::shared_ptr<KelvorScheduler> clock_;

    bool isConnected_ = false;
    std::optional<QString> connectionError_;
    std::optional<QString> cleartextWarning_;
    std::optional<AMICallInfo> currentCallInfo_;
    QHash<QString, AMIChannel> activeChannels_;
    std::deque<std::pair<QString, std::chrono::steady_clock::time_point>> channelOrder_;
    QHash<QString, CacheEntry> variablesCache_;
    std::deque<std::pair<QString, quint64>> cacheFifo_;  // entries by age, for the bound
    quint64 cacheOrder_ = 0;
    QHash<QString, KelvorScheduler::TaskPtr> publishTasks_;
    // When each caller joined its queue, as this client saw it (Asterisk's leave event does not
    // say how long the caller waited).
    struct QueueStay {
        std::chrono::steady_clock::time_point joined;
        std::optional<int> counted;  // the HoldTime Asterisk gave before the leave
    };
    QHash<QString, QueueStay> queueJoinedAt_;

    std::optional<AMISettings> settings_;
    QSslSocket* socket_ = nullptr;
    quint64 generation_ = 0;
    bool transportReady_ = false;
    bool isLoggedIn_ = false;
    ami::Framer framer_;
    quint64 actionIdCounter_ = 0;
    QHash<QString, Pending> pending_;
    KelvorScheduler::TaskPtr reconnectTask_;
    KelvorScheduler::TaskPtr connectTimeout_;
    KelvorScheduler::TaskPtr pingTask_;
    Done connectDone_;
};

#pragma once
// The portal's administrative channel: one secure WebSocket to the portal for the whole life
// of the application. It announces this machine ("hello"), asks for the commands queued for
// it ("get_pending_commands"), keeps the connection alive ("ping" every 25 s), reconnects
// with a growing, randomised delay, and obeys the portal's two commands: "force_logout"
// (recoverable suspension of the provisioning) and "wipe" (one extension, everything
// provisioned, or, with "wipe_local_config", everything and further local state). Every
// command is acknowledged on the channel; a marker file recognises a full wipe delivered again.
#include "settings/models/provisioning.hpp"
#include "settings/models/secret.hpp"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class ProvisioningManager;
class QWebSocket;

// The session token of the last full wipe that named one, in "last_wipe.marker" in the
// application folder. Written whole and atomically; failures are ignored.
class LastWipeMarker {
public:
    static QString path();
    static void write(const SecretText& token);
    // The marker's text trimmed of white space; none when it cannot be read or is not UTF-8.
    static std::optional<SecretText> read();
};

class PresenceManager : public QObject {
    Q_OBJECT
public:
    using Cancel = std::function<void()>;
    // What the channel uses of its surroundings; every member may be left empty.
    struct Seams {
        QUrl presenceWsUrl;                   // empty: this build's portal, path "/ws/presence"
        std::optional<QSslConfiguration> tls;  // empty: the system's authorities
        // A steady clock in milliseconds, and timers on it: `after` runs once, `repeat` every
        // period, until the returned cancel is called (defaults: QElapsedTimer and QTimer).
        std::function<qint64()> nowMs;
        std::function<Cancel(qint64 ms, std::function<void()> fire)> after;
        std::function<Cancel(qint64 ms, std::function<void()> fire)> repeat;
        // The random factor of a reconnection delay, from 0.5 to 1.0.
        std::function<double()> jitterFactor;
        // The machine identifier sent as "machine_id" (default: this machine's).
        std::function<QString()> machineId;
        // The provisioning that the commands act on (default: the shared one).
        ProvisioningManager* provisioning = nullptr;
        // Recoverable suspension of the provisioning (default: the provisioning's own).
        std::function<void(const QString& reason)> suspendProvisioning;
        // Whether a provisioning link is being consumed, and whether the application has
        // finished initialising: a wipe waits while the first holds or the second does not.
        std::function<bool()> consumeInProgress;
        std::function<bool()> isInitialized;
    };

    static PresenceManager& shared();
    explicit PresenceManager(Seams seams, QObject* parent = nullptr);
    ~PresenceManager() override;

    static constexpr qint64 pingIntervalMs = 25000;
    static constexpr double initialReconnectDelay = 5;
    static constexpr double maxReconnectDelay = 60;
    static constexpr double longReconnectDelay = 300;
    static constexpr int doublingAttempts = 10;
    static constexpr qint64 pendingCommandsQuietMs = 2000;
    static constexpr qint64 pendingCommandsMaxWaitMs = 10000;
    static constexpr qint64 waitPollMs = 200;
    // How long a wipe waits for the end of the initialisation or of a link's consume; past it,
    // the wipe is dropped unacknowledged (the portal delivers it again at the next request for
    // pending commands).
    static constexpr qint64 wipeWaitBoundMs = 60000;
    // Each kind of command waits in a queue of its own. A command equal to one waiting, or to
    // one run less than `commandSpacingMs` before, is folded into it; at most
    // `maxCommandsWaiting` wait, and past that the oldest is dropped unacknowledged (the
    // portal delivers it again). A kind's queue runs at most once per `commandSpacingMs`.
    static constexpr int maxCommandsWaiting = 8;
    static constexpr qint64 commandSpacingMs = 1000;
    // The largest message the portal may send.
    static constexpr qint64 maxIncomingMessage = 256 * 1024;

    // The launch state for the wipe gate, given by the shell.
    void setLaunchGate(std::function<bool()> consumeInProgress, std::function<bool()> isInitialized);

    void start();
    void connectSocket();
    void ensureConnected();
    void disconnectForSleep();
    void shutdown();
    // Runs `done` once the commands queued for this machine have settled, at most after 10 s.
    void waitForPendingCommands(std::function<void()> done);

    bool silentWipes() const { return silentWipes_; }
    void setSilentWipes(bool silent) { silentWipes_ = silent; }

    // Serialises the object and sends it as one text frame; `onSent` runs once it went out on
    // the socket that is still current. Without a socket the frame is dropped.
    void sendJson(const QJsonObject& message, std::function<void()> onSent = {});

    // Observable state.
    bool isActive() const { return isActive_; }
    bool stopped() const { return stopped_; }
    int reconnectAttempts() const { return reconnectAttempts_; }
    double reconnectDelay() const { return reconnectDelay_; }
    int wipesInFlight() const { return static_cast<int>(wipes_.waiting.size()); }
    int forceLogoutsWaiting() const { return static_cast<int>(forceLogouts_.waiting.size()); }
    bool socketRunning() const;

    // One message of the portal, as received (a binary frame once it reads as UTF-8).
    void handleIncomingMessage(const QString& text);

private:
    struct Waiting {
        QByteArray key;  // the command's compact JSON
        QJsonObject message;
        bool silent;  // `silentWipes` at arrival
        qint64 arrivedAt;
    };
    struct CommandQueue {
        const char* type;
        QList<Waiting> waiting{};
        std::optional<qint64> lastRunAt{};
        QList<QByteArray> lastRunKeys{};
        bool runScheduled = false;
        bool dropSaid = false;  // the line about dropping was written since the queue last emptied
        int folded = 0;
        int dropped = 0;
    };
    void enqueue(CommandQueue& queue, const QJsonObject& message);
    void scheduleRun(CommandQueue& queue, qint64 delayMs);
    // Runs what waits in the queue when the launch gate and the spacing allow.
    void runQueue(CommandQueue& queue);
    void handleForceLogoutCommand(const QJsonObject& message);
    struct Outgoing {
        QByteArray frame;
        std::function<void()> onSent;
    };
    void teardown();
    void scheduleReconnect();
    void startPingTimer();
    void failed(const QString& text, QWebSocket* socket);
    void socketConnected(QWebSocket* socket);
    void runWipe(const QJsonObject& message, bool silent);
    bool isStaleWipe(const SecretText& token) const;
    void sendAck(const QString& type, const QString& extension, const QString& sessionToken);
    std::optional<ProvisionedSession> fallbackSession() const;
    std::optional<ProvisioningConfig> config() const;
    ProvisioningManager& provisioning() const;
    void waitPoll(qint64 startedAt, std::function<void()> done);
    qint64 nowMs() const { return seams_.nowMs(); }

    Seams seams_;
    QPointer<QWebSocket> socket_;
    QList<Outgoing> beforeOpen_;
    Cancel pingTimer_;
    Cancel reconnectTask_;
    int reconnectAttempts_ = 0;
    double reconnectDelay_ = initialReconnectDelay;
    bool stopped_ = false;
    bool isActive_ = false;
    std::optional<qint64> pendingSentAt_;
    std::optional<qint64> lastCommandAt_;
    CommandQueue forceLogouts_{"force_logout"};
    CommandQueue wipes_{"wipe"};
    bool silentWipes_ = false;
};

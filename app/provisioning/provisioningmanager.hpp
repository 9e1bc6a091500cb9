#pragma once
// The provisioning manager: what the computer knows about being provisioned by an
// administrator (the provisioned sessions, the agent relay address, the locked settings,
// suspension), kept in the secure store as "tvp_provisioning_session"; the requests to the
// provisioning service; the redemption of provisioning links; and the one ordered apply that
// turns any provisioning answer into accounts, settings and services.
//
// Everything runs on the main thread. Network waits go through one QNetworkAccessManager
// owned by the manager; every request has a transfer time-out and verifies TLS against the
// configuration in Endpoints::tls (the system's authorities unless a caller adds its own).
//
// The heartbeat, the recovery probe, the removals and the wipes are the manager's own
// (provisioningsessions.cpp, provisioningremoval.cpp), and so is the agent relay socket
// (provisioningrelay.cpp): one WebSocket to the maker's relay, authenticated with one
// session's token, with the other sessions subscribed on it; its messages become call
// signals, board updates and the recoverable suspension. The services that live elsewhere
// (messaging, policy, branding, the CRM registry, the alert and the quit) are reached through
// Hooks; an empty hook is skipped with a log line.
#include "clock/replybound.hpp"
#include "clock/scheduler.hpp"
#include "missed-calls/smcrecords.hpp"
#include "provisioning/connectioncode.hpp"
#include "provisioning/talvanepbxclient.hpp"
#include "settings/models/provisioning.hpp"
#include "settings/models/secret.hpp"
#include "settings/models/settingsrecords.hpp"
#include "settings/models/sipaccount.hpp"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QHash>
#include <QSet>

#include <expected>
#include <functional>
#include <memory>
#include <vector>
#include <chrono>
#include <optional>

class KelvorScheduler;
class KeychainManager;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QWebSocket;
class SettingsManager;
class SIPManager;
struct IntegrationConfig;
struct ActiveCall;

enum class ProvisioningWSStatus { disconnected, connecting, connected, reconnecting };

// A refusal of the provisioning service, or a local failure before anything was sent.
struct ProvisioningAPIError {
    QString code;
    QString message;
    int httpStatus = 0;
    bool operator==(const ProvisioningAPIError&) const = default;
};

// Why apiRequest gave no object: the service's refusal (api), or no answer at all (transport:
// the network error as Qt reports it, a time-out included).
struct ProvisioningRequestFailure {
    std::optional<ProvisioningAPIError> api;
    int transportError = 0;  // QNetworkReply::NetworkError
    QString transportText;
};

class ProvisioningManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isProvisioned READ isProvisioned NOTIFY isProvisionedChanged)
    Q_PROPERTY(int wsStatus READ wsStatusValue NOTIFY wsStatusChanged)
    Q_PROPERTY(bool agentOnline READ agentOnline NOTIFY agentOnlineChanged)
    Q_PROPERTY(bool showReprovisionBanner READ showReprovisionBanner NOTIFY showReprovisionBannerChanged)
    Q_PROPERTY(bool networkSettingsChangedRestartRequired READ networkSettingsChangedRestartRequired NOTIFY
                   networkSettingsChangedRestartRequiredChanged)
    Q_PROPERTY(QString closedSessionNotice READ closedSessionNoticeText NOTIFY closedSessionNoticeChanged)
    // The shared missed-calls board.
    Q_PROPERTY(bool smcStatusReceived READ smcStatusReceived NOTIFY smcStatusReceivedChanged)
    Q_PROPERTY(bool smcEnabled READ smcEnabled NOTIFY smcEnabledChanged)
    Q_PROPERTY(QVariantMap smcStats READ smcStatsVariant NOTIFY smcStatsChanged)
    Q_PROPERTY(QString smcClaimError READ smcClaimErrorText NOTIFY smcClaimErrorChanged)
    Q_PROPERTY(bool smcShowSections READ smcShowSections NOTIFY smcShowSectionsChanged)

public:
    // Where the services are and how they are reached. The defaults are this build's own;
    // tests give their stand-ins' addresses, short time-outs and their test authority.
    struct Endpoints {
        QString serverBaseURL;      // heartbeat, status, deprovision (under "/api/provisioning")
        QString redemptionBaseURL;  // link and code redemption
        QString relayHost;          // the maker's relay: the default agent address is wss://<it>/ws/phone
        QStringList trustedRelaySuffixes;  // ".example.net": hosts under these may carry the relay
        int apiTimeoutMs = 10000;
        int consumeTimeoutMs = 15000;
        qint64 maxAnswerBytes = 1024 * 1024;
        // None: the system's default, asked for at the first request (even an empty
        // configuration sets TLS up, which would hold back the window's first frame).
        std::optional<QSslConfiguration> tls;
        QString machineId;   // empty: this computer's own
        QString appVersion;  // empty: the application's version, "1.0.0" without one
        QString machineName; // empty: this computer's host name
        QString portalBaseURL;  // the maker's portal: where a connection code belongs
        int codeTimeoutMs = 15000;
        int pbxProbeTimeoutMs = 3000;
        int pbxTimeoutMs = 15000;
        std::function<QDateTime()> now;  // empty: the system clock
        // The relay socket's time-outs, heartbeat and reconnects, and the heartbeat and recovery
        // timers, run on this (empty: the main loop's own timers).
        std::shared_ptr<KelvorScheduler> scheduler;
        // The relaunch after a wipe: this program (empty: the running executable) started
        // directly, never through a shell, with "--relaunch-after" and this process's id.
        QString relaunchProgram;
        // When set, the requests of connection codes and of the maker's PBX (the portal's
        // resolve, the code's redemption, every request to the PBX and its logo) go to it, never
        // to the network, and its answers are read as those servers' (fuzzing their readers).
        TalvanePbxClient::Exchange exchange;
    };
    static Endpoints defaultEndpoints();

    // Services of the later parts of provisioning and of the CRM registry.
    struct Hooks {
        // No longer called (the manager's own timers run these); kept for code that sets them.
        std::function<void()> startHeartbeatTimer;
        std::function<void()> startSessionRecoveryTimer;
        std::function<void()> stopSessionRecoveryTimer;
        // When set, these stand in for the manager's own relay socket and suspension (tests
        // that have no relay or provisioning service); empty, the manager's members run.
        std::function<void()> connectWebSocket;
        std::function<void()> disconnectWebSocket;
        std::function<void(const QString& reason)> suspendProvisioningRecoverable;
        std::function<void(std::function<void(bool sessionActive)> done)> attemptStatusRecovery;
        // When set, these stand in for the manager's own removals (tests of their callers).
        std::function<bool(const SecretText& sessionToken, const QString& reason)> revokeSingleSession;
        std::function<void(const QString& reason, bool showBanner, bool nuclear)> deprovisionAllLocally;
        std::function<void()> presentNuclearWipeAlertAndRestart;
        // The agent relay's reconnect back-off back to its start (pending reconnect cancelled).
        // When set, it stands in for the manager's own (tests without a relay).
        std::function<void()> resetWSReconnect;
        // Stores the factory wipe clears that live outside provisioning's reach.
        std::function<void()> clearRemotePhonebook;
        std::function<void()> resetAdminPolicy;
        std::function<void()> resetBranding;
        // A modal warning with one "OK"; done runs once the user dismissed it (unset: at once).
        std::function<void(const QString& title, const QString& text, std::function<void()> done)> showAlert;
        // Ends the application through its usual quit path (unset: QCoreApplication::quit).
        std::function<void()> quitApplication;
        // The running messaging gateway client takes new settings.
        std::function<void(const MesvaniSettings&)> configureMessaging;
        std::function<void(const std::optional<QJsonValue>& policy)> receiveAdminPolicy;
        std::function<void(const std::optional<QJsonValue>& branding, const std::optional<QString>& pin)> receiveBranding;
        std::function<void(const QUuid& integrationId)> shutdownIntegration;
        std::function<void(const IntegrationConfig&)> initializeIntegration;
        // When set, sendWSMessage hands its messages here instead of the socket (tests of the
        // board's claims without a relay).
        std::function<bool(const QJsonObject&)> wsSendSeam;
    };

    // One scope's board, one call-back followed, and why a hold is handed back.
    struct SMCBoard {
        std::optional<SMCScope> scope;
        QList<std::shared_ptr<SMCEntry>> entries;
        std::optional<SMCStats> stats;
        std::optional<QUrl> portalURL;
        bool enabled = true;
    };
    struct SMCCallback {
        qint64 entryId = 0;
        bool progressed = false;
        std::optional<SMCScope> scope;
    };
    enum class SMCReleaseReason { callback, manual };

    // The outcome of redeeming a link's token (or a code's answer); text is for the user.
    struct ConsumeOutcome {
        enum class Kind { success, badRequest, networkError, serverError, tokenExpired, tokenAlreadyUsed, tokenInvalid, rateLimited };
        Kind kind = Kind::serverError;
        QString text;                      // badRequest, networkError, serverError
        std::optional<QString> extension;  // success
        // Whether the pending token file is done with: kept only for a later retry.
        bool dropsPending() const;
        // The alert's sentence.
        QString userMessage() const;
        bool operator==(const ConsumeOutcome&) const = default;
    };

    // What a connection code came to: provisioned for an extension, or a sentence for the user.
    struct CodeOutcome {
        enum class Kind { connected, failed };
        Kind kind = Kind::failed;
        QString text;  // the extension, or the message
        bool operator==(const CodeOutcome&) const = default;
    };
    // Where the portal sends a code: one of the maker's PBXs, nowhere (rate limited), or the
    // provisioning service.
    struct CodeRoute {
        enum class Kind { pbx, stop, kestavon };
        Kind kind = Kind::kestavon;
        QStringList candidates;
        std::optional<QString> pin;
        QString lookup;
        QString message;
    };

    static ProvisioningManager& shared();
    // The endpoints the shared manager is made with, for a program that brings the whole
    // application up against stand-ins; it takes effect only before the first shared().
    static void setLaunchEndpoints(Endpoints endpoints);

    explicit ProvisioningManager(Endpoints endpoints = defaultEndpoints(), KeychainManager* secureStore = nullptr,
                                 QObject* parent = nullptr);
    ~ProvisioningManager() override;

    void setSettingsManager(SettingsManager* settings);
    void setSipManager(SIPManager* sip);
    Hooks& hooks() { return hooks_; }

    // Published state.
    bool isProvisioned() const { return isProvisioned_; }
    const std::optional<ProvisioningConfig>& currentConfig() const { return currentConfig_; }
    ProvisioningWSStatus wsStatus() const { return wsStatus_; }
    void setWsStatus(ProvisioningWSStatus status);
    bool agentOnline() const { return agentOnline_; }
    void setAgentOnline(bool online);
    bool showReprovisionBanner() const { return showReprovisionBanner_; }
    void setShowReprovisionBanner(bool show);
    bool networkSettingsChangedRestartRequired() const { return restartRequired_; }
    void setNetworkSettingsChangedRestartRequired(bool required);
    const std::optional<QString>& closedSessionNotice() const { return closedSessionNotice_; }
    void setClosedSessionNotice(std::optional<QString> notice);

    // ---- The shared missed-calls board (all on the main thread).
    bool smcStatusReceived() const { return smcStatusReceived_; }
    bool smcEnabled() const { return smcEnabled_; }
    const std::optional<SMCDisabledReason>& smcDisabledReason() const { return smcDisabledReason_; }
    const std::optional<qint64>& smcClientId() const { return smcClientId_; }
    const QList<std::shared_ptr<SMCEntry>>& smcEntries() const { return smcEntries_; }
    SMCStats smcStats() const { return smcStats_; }
    const std::optional<QUrl>& smcPortalURL() const { return smcPortalURL_; }
    const std::optional<QString>& smcClaimError() const { return smcClaimError_; }
    void setSmcClaimError(const std::optional<QString>& text);
    bool smcShowSections() const { return smcShowSections_; }
    int smcClaimTimeoutCount() const { return static_cast<int>(smcClaimTimeouts_.size()); }
    int smcActiveCallbackCount() const { return static_cast<int>(smcActiveCallbacks_.size()); }
    bool smcCallObserverActive() const { return smcCallObserver_.has_value(); }
    // The waits of the board (claim confirmation, highlight); tests move time by hand.
    void setSmcScheduler(SMCAfter after) { smcAfter_ = std::move(after); }
    static constexpr int smcClaimTimeoutMs = 8000;
    static constexpr int smcHighlightMs = 4000;
    // The most entries one list may bring; the rest of a longer list is dropped.
    static constexpr int smcMaxEntriesPerList = 500;
    // The most scopes kept at once; a message for a further scope is ignored.
    static constexpr int smcMaxBoards = 32;
    // The most caller numbers remembered as asked of the CRM; past it the memory starts again
    // (a number may then be asked once more).
    static constexpr int smcMaxCrmAsked = 4096;
    qsizetype smcCrmAskedCount() const { return smcCrmAsked_.size(); }

    // The dispatcher's entry points, each with the whole message object.
    void handleSmcStatus(const QJsonObject& message);
    void handleSmcList(const QJsonObject& message);
    void handleSmcEntryHighlight(const QJsonObject& message);
    // Recomputes every published board value from the boards.
    void applySmcBoards(bool logStatsKept);
    // Cancels the claim timers and empties the published entries (boards untouched).
    void clearSmcEntries();
    // What the removal of provisioned sessions does to the board: one session gone while others
    // stay (boards discarded, flags kept), or everything deprovisioned (all of it reset).
    void discardSmcBoards();
    void resetSmcBoardState();
    // Fills an entry's name from the CRM once per number and process; done runs when finished.
    void ensureSmcCallerName(const std::shared_ptr<SMCEntry>& entry, std::function<void()> done = {});

    // Claims, calls back, hands back.
    bool claimSmcEntry(const std::shared_ptr<SMCEntry>& entry);
    void claimAndDialSmcEntry(const std::shared_ptr<SMCEntry>& entry);
    void releaseSmcEntry(const std::shared_ptr<SMCEntry>& entry);
    static void addScope(QJsonObject& message, const std::optional<SMCScope>& scope);
    static QString scopeSuffix(const std::optional<SMCScope>& scope);
    static QString smcReleaseReasonText(SMCReleaseReason reason);

    // Once per launch, after the accounts and settings are loaded: reactivates the stored
    // sessions and starts what keeps them alive; a provisioned computer uses the agent relay.
    void startupCheck();


    // Queries on the sessions.
    std::optional<QString> activeExtension() const;
    bool hasWSConfig() const;
    bool hasTalvanePbxSessions() const;
    static QList<ProvisionedSession> activeSessions(const ProvisioningConfig& config);
    // Whether the secure store holds a session of this extension with this token (empty never).
    bool persistedSessionExists(const QString& extension, const SecretText& sessionToken) const;

    // The agent address rule: wss, on the maker's relay host or under one of its domains.
    bool isTrustedAgentWsUrl(const QString& address) const;
    QString defaultAgentWsUrl() const;

    // ---- The agent relay socket (all on the main thread).
    // Largest relay message read; a larger one closes the socket (1009) unread.
    static constexpr qint64 kMaxRelayMessageBytes = 4 * 1024 * 1024;
    static constexpr int kAuthTimeoutSeconds = 10;
    // Opens the socket for the current configuration (closing any previous one), or closes it
    // when there is nothing to connect.
    void connectWebSocket();
    // Closes and forgets the socket, its time-out, heartbeat and pending reconnect; the
    // back-off counters stay.
    void disconnectWebSocket();
    // One JSON object as a text frame on the current socket; false when there is none, it is
    // not open, or the object cannot be written as JSON.
    bool sendWSMessage(const QJsonObject& message);
    void startWSHeartbeatTimer();
    // Arms the next reconnect: 10, 20, 40, 60 s ... by default, 300 s from the 11th attempt.
    void scheduleWSReconnect();
    // Subscribes every session with a token but the excluded extension (none: every one).
    void subscribeRemainingSessions(const std::optional<QString>& excludedExtension);
    void handleSubscribeOk(const QJsonObject& message);
    // One message of the relay, as received.
    void handleWSMessage(const QString& text);
    void handleIncomingCallFromWS(const QJsonObject& data);
    bool wsAuthenticated() const;
    int wsReconnectAttempts() const;
    double wsReconnectDelay() const;
    double wsInitialReconnectDelay() const;
    double wsMaxReconnectDelay() const;
    double wsHeartbeatInterval() const;
    // How long the relay has been failing: from the first failure since it was last connected
    // (nothing while connected, or before any attempt failed), on the manager's clock.
    std::optional<std::chrono::milliseconds> wsFailingFor() const;
    // The back-off back at its start (a wake, a lifted suspension): no attempts, the initial delay.
    void resetWSReconnectBackoff();
    // The back-off back to its start and a pending reconnect cancelled (or the hook, when set).
    void resetWSReconnect();
    // Drops a pending reconnect.
    void cancelWSReconnect();

    // POSTs `body` as JSON to serverBaseURL + "/api/provisioning" + endpoint; done gets the
    // answer's object or the failure. A body that cannot be encoded fails here, unsent.
    using ApiResult = std::expected<QJsonObject, ProvisioningRequestFailure>;
    void apiRequest(const QString& endpoint, const QVariantMap& body, std::function<void(ApiResult)> done);

    // Redeems a provisioning link's token; an empty request id gets a fresh one. dropPending
    // removes the pending token file once the answer is applied and read back from disk.
    void consumeProvisionToken(const SecretText& token, const QString& requestId, std::function<void()> dropPending,
                               std::function<void(ConsumeOutcome)> done);
    // What the application's link intake runs: the redemption, then the pending file removed by
    // outcome (kept after a network or server error and rate limiting); done gets the alert text.
    void redeemLink(const SecretText& token, const QString& requestId, std::function<void()> removePending,
                    std::function<void(QString)> done);
    // An answer of the provisioning service to a link or a code: applied, read back from disk,
    // and the pending file dropped on success.
    ConsumeOutcome applyConsumePayload(const QByteArray& answer, const QString& retryNote, const QString& pendingName,
                                       const std::function<void()>& dropPending);
    // A typed connection code: the portal is asked (with the PIN's look-up value only) whether
    // it belongs to one of the maker's PBXs, else the provisioning service redeems it.
    void connectWithCode(const QString& text, std::function<void(CodeOutcome)> done);
    // The same once the PIN's look-up value is derived (empty: it could not be).
    void connectWithCode(const connectioncode::Parts& code, const QString& lookup, std::function<void(CodeOutcome)> done);
    // Provisioning from the maker's PBX found among the candidates.
    void connectTalvanePbx(const connectioncode::Parts& code, const QStringList& candidates,
                           const std::optional<QString>& pin, const QString& lookup, std::function<void(CodeOutcome)> done);
    // Requests of a session provisioned from the maker's PBX, with its token and pin; a pin the
    // PBX no longer matches is renewed once through the portal. none: no usable answer.
    void talvanePbxCall(const ProvisionedSession& session, const QString& method, const QString& path,
                        const std::optional<QJsonObject>& body, std::function<void(std::optional<TalvanePbxReply>)> done);
    // Whether a reply refuses the session: true (handled, the session goes on or went alone),
    // false (everything provisioned was wiped), none (no refusal).
    std::optional<bool> handleTalvanePbxRefusal(const TalvanePbxReply& reply, const ProvisionedSession& session);
    // done(false) only when the whole local provisioning was wiped.
    void talvanePbxHeartbeat(const ProvisionedSession& session, bool isFirst, std::function<void(bool)> done);
    void refreshTalvanePbxConfig(const ProvisionedSession& session, std::function<void()> done = {});
    // The one apply of every provisioning answer (refresh: a configuration refresh of a session
    // from the maker's PBX). False: the answer was refused whole and nothing changed.
    bool handleConfigureSuccess(QJsonObject response, const QString& sipExtension,
                                const std::optional<TalvanePbxLink>& talvanePbx, bool refresh);

    // ---- Keeping the sessions alive: heartbeat, closed sessions, suspension, recovery, wake.
    enum class SessionVerdict { active, closed, undecided };
    static constexpr int heartbeatInterval = 300;         // seconds
    static constexpr int sessionRecoveryInterval = 900;  // seconds
    void startHeartbeatTimer();
    // One heartbeat per active session, one after another. A pass asked for while one runs
    // joins it: done runs when that pass ends, and no second pass starts.
    void sendHeartbeat(std::function<void()> done = {});
    bool heartbeatRunning() const { return heartbeatInFlight_; }
    // done(true) when at least one stored session is active at the service.
    void attemptStatusRecovery(std::function<void(bool)> done = {});
    void statusVerdict(const ProvisionedSession& session, std::function<void(SessionVerdict)> done);
    void settleClosedSession(const ProvisionedSession& session, std::function<void()> done = {});
    void removeClosedSession(const ProvisionedSession& session);
    void suspendProvisioningRecoverable(const QString& reason);
    void startSessionRecoveryTimer();
    void liftSuspension();
    void handleSystemWake();
    bool heartbeatTimerRunning() const { return heartbeatTimer_ != nullptr; }
    bool sessionRecoveryTimerRunning() const { return sessionRecoveryTimer_ != nullptr; }

    // ---- Removal: the user's disconnects, the administrator's revocations, the wipes.
    // Tells the service (or the maker's PBX), then removes the extension here whatever it said.
    Q_INVOKABLE void deprovision(const QString& sipExtension, const QString& reason, std::function<void()> done = {});
    void deprovisionAll(const QString& reason, std::function<void()> done = {});
    void deprovisionSessionLocally(const QString& sipExtension);
    // True when exactly this session was removed and others remain; false: the caller removes
    // everything. A token no longer stored changes nothing here.
    bool revokeSingleSession(const std::optional<SecretText>& sessionToken, const QString& reason);
    void deprovisionAllLocally(const QString& reason, bool showBanner, bool nuclear);
    // The factory reset of everything that talks to the outside (and both pending provisioning files).
    void nuclearWipeAdditionalState();
    bool isMachineClean() const;
    // The "Access revoked" alert, then a relaunch (a new process that waits for this one to end).
    void presentNuclearWipeAlertAndRestart();

    // The secure item of the provisioning state.
    static inline const QString storageKey = QStringLiteral("tvp_provisioning_session");
    static inline const QString provisioningBase = QStringLiteral("/api/provisioning");
    static inline const QString consumePath = QStringLiteral("/api/talvane-phone/provision/consume");
    static inline const QString codePath = QStringLiteral("/api/talvane-phone/provision/code");
    static inline const QString resolvePath = QStringLiteral("/api/talvane-phone/resolve");
    static inline const QString managedOdooName = QStringLiteral("Provisioned Odoo");

    // Look-ups of the apply.
    std::optional<SIPAccount> duplicateAccount(const QString& username, const QString& domain, int port,
                                               TransportType transport) const;
    std::optional<ProvisionedSession> storedSession(const QString& extension) const;
    std::optional<IntegrationConfig> managedOdooIntegration() const;

    // The text a log line may carry about a request body: cut at 400 characters, with every
    // secret named by a short hash (also one the cut would have split).
    static QString maskedBodyForLog(const QByteArray& body, const QList<SecretText>& secrets, qsizetype limit = 400);
    // A secret's name for the logs: "sha256:" and 12 hex digits of its hash.
    static QString fingerprint(const SecretText& secret);
    // JSON of a request body, or none when a value cannot be encoded faithfully (a number that
    // is not finite, a text with a broken surrogate pair, a type JSON does not have).
    static std::optional<QByteArray> encodeBody(const QVariantMap& body);
    // What marks a feature-codes object as applied: a repeat of the same object is a no-op.
    static QString featureCodesSignature(const QJsonObject& featureCodes);

signals:
    void isProvisionedChanged();
    void currentConfigChanged();
    void wsStatusChanged();
    void agentOnlineChanged();
    void showReprovisionBannerChanged();
    void networkSettingsChangedRestartRequiredChanged();
    void closedSessionNoticeChanged();
    void smcStatusReceivedChanged();
    void smcEnabledChanged();
    void smcDisabledReasonChanged();
    void smcClientIdChanged();
    void smcEntriesChanged();
    void smcStatsChanged();
    void smcPortalURLChanged();
    void smcClaimErrorChanged();
    void smcShowSectionsChanged();
    // The portal named a new certificate pin for a PBX session, which now uses it.
    void talvanePbxPinRenewed(const QString& extension);
    // The relay's call events, each with the message's "data" object (the call record).
    void provisioningIncomingCall(const QJsonObject& callData);
    void provisioningCallUpdate(const QJsonObject& callData);
    void provisioningCallEnd(const QJsonObject& callData);
    // The relay's "call_answered_elsewhere", with its "data" object.
    void callAnsweredElsewhere(const QJsonObject& data);

private:
    void loadFromStorage();
    void saveToStorage();
    void publishConfig(std::optional<ProvisioningConfig> config);
    void setProvisioned(bool provisioned);
    QDateTime now() const;
    QSslConfiguration tls() const;
    QString machineId() const;
    QString appVersion() const;
    // A JSON POST bounded in all: idle for `timeoutMs`, or not finished `timeoutMs` after it
    // started however steadily its bytes trickle in, it is aborted; an answer larger than
    // maxAnswerBytes is cut off unread.
    QNetworkReply* post(QNetworkRequest request, const QByteArray& body, int timeoutMs);
    // Why a finished reply of `post` brought no whole answer, in words for the log; none for a
    // whole HTTP answer, whatever its status.
    using ReplyFailure = replybound::Failure;
    static std::optional<ReplyFailure> replyFailure(QNetworkReply& reply) { return replybound::failure(reply); }
    void applySipAccount(const QJsonObject& sip, ProvisionedSession& session,
                         const std::optional<ProvisionedSession>& stored, bool fromPbx, bool refresh);
    void removeProvisionedAccount(const ProvisionedSession& session);
    void applyOdoo(const QJsonObject& odoo);
    // A status and body, or why none came (the request could not be made: noAnswer).
    using HttpAnswer = std::expected<std::pair<int, QByteArray>, ReplyFailure::Kind>;
    void resolveCodeRoute(const QString& lookup, std::function<void(CodeRoute)> done);
    // The portal's current pin for a look-up value: none (no answer), an answer naming no pin, or the pin.
    void resolvedPin(const QString& lookup, std::function<void(std::optional<std::optional<QString>>)> done);
    void postCodeRequest(const QString& address, const QVariantMap& body, std::function<void(HttpAnswer)> done);
    void redeemCodeAtService(const connectioncode::Parts& code, std::function<void(CodeOutcome)> done);
    QString machineName() const;
    void sendToPbx(const ProvisionedSession& session, const QString& method, const QString& path,
                   const std::optional<QJsonObject>& body, const std::optional<QString>& pin, bool renewed,
                   std::function<void(std::optional<TalvanePbxReply>)> done);
    void closePbxSession(const ProvisionedSession& session);
    TalvanePbxClient::Options pbxOptions() const;
    void applyProvisionedFeatureCodes(const std::optional<QJsonObject>& featureCodes);
    void applyNetworkProvisioning(const std::optional<QJsonObject>& network);
    void applyProvisionedMessagingIfNeeded(const QJsonObject& messaging, SettingsManager& settings);
    void call(const std::function<void()>& hook, const char* what) const;
    void finishHeartbeatPass();
    bool sessionStored(const SecretText& sessionToken) const;
    void heartbeatStep(QList<ProvisionedSession> sessions, int index, SecretText primaryToken);
    void handleHeartbeatAnswer(const ProvisionedSession& session, bool primary, const ApiResult& result,
                               std::function<void(bool goOn)> next);
    void recoveryTick();
    void stopTimers();
    void resetAgentModeIfNeeded();
    void relaunch();
    KelvorScheduler& scheduler();
    int wsStatusValue() const { return static_cast<int>(wsStatus_); }
    struct RelaySocket;
    void initRelaySocket();
    void receiveWSMessage(QWebSocket* task);
    void endWSReceive(QWebSocket* task, const QString& description);
    void tearDownWebSocket();
    // The session whose token authenticates the relay socket: the latest provisioned of the
    // active sessions not linked to the maker's PBX, else of all unlinked ones (ties: stored order).
    const ProvisionedSession* authenticatingSession() const;
    // A message's UTF-8 bytes (a text frame's, or a binary frame as it came).
    void handleWSFrame(const QByteArray& utf8);
    void dispatchWSMessage(const QString& type, const QJsonObject& message);
    void handleAuthOk(const QJsonObject& message);
    void handleAuthError(const QJsonObject& message);
    void recordServerId(const QString& extension, qint64 serverId);
    void closeWSTask();
    // The board's own steps.
    SMCBoard boardFor(const QString& key, const std::optional<SMCScope>& scope);
    bool smcBoardRoomFor(const QString& key) const;
    void mergeSmcEntries(const QList<std::shared_ptr<SMCEntry>>& fresh);
    void resolveSmcNamesFromLocalSources();
    bool sendSmcClaim(qint64 entryId, const std::optional<SMCScope>& scope);
    void sendSmcRelease(qint64 entryId, const std::optional<SMCScope>& scope, SMCReleaseReason reason);
    void cancelSmcClaimTimer(qint64 entryId);
    void startSmcCallObserverIfNeeded();
    void handleSmcCallStates(const QList<ActiveCall>& calls);
    bool smcChecksPass(const SMCEntry& entry, bool dialling);
    SIPManager* smcCallControl() const;
    SMCCancel smcAfter(int ms, std::function<void()> work);
    QVariantMap smcStatsVariant() const;
    QString smcClaimErrorText() const { return smcClaimError_.value_or(QString()); }
    QString closedSessionNoticeText() const { return closedSessionNotice_.value_or(QString()); }

    Endpoints endpoints_;
    KeychainManager* secure_;
    Hooks hooks_;
    QNetworkAccessManager* network_;
    QPointer<SettingsManager> settingsManager_;
    QPointer<SIPManager> sipManager_;

    bool isProvisioned_ = false;
    std::optional<ProvisioningConfig> currentConfig_;
    ProvisioningWSStatus wsStatus_ = ProvisioningWSStatus::disconnected;
    bool agentOnline_ = false;
    bool showReprovisionBanner_ = false;
    bool restartRequired_ = false;
    std::optional<QString> closedSessionNotice_;
    // The relay socket's state (provisioningrelay.cpp).
    std::shared_ptr<RelaySocket> ws_;

    std::shared_ptr<KelvorScheduler> scheduler_;
    KelvorScheduler::TaskPtr heartbeatTimer_;
    KelvorScheduler::TaskPtr sessionRecoveryTimer_;
    bool heartbeatInFlight_ = false;
    // The stored sessions could not be read for want of the secure store's key, and the
    // start-up check that came meanwhile.
    bool configWaitsForKey_ = false;
    bool startupWaitsForKey_ = false;
    std::vector<std::function<void()>> heartbeatWaiters_;
    bool statusRecoveryInFlight_ = false;

    // The missed-calls board.
    bool smcStatusReceived_ = false;
    bool smcEnabled_ = false;
    std::optional<SMCDisabledReason> smcDisabledReason_;
    std::optional<qint64> smcClientId_;
    QList<std::shared_ptr<SMCEntry>> smcEntries_;
    SMCStats smcStats_;
    std::optional<QUrl> smcPortalURL_;
    std::optional<QString> smcClaimError_;
    bool smcShowSections_ = false;
    QMap<QString, SMCBoard> smcBoards_;
    QHash<qint64, SMCCancel> smcClaimTimeouts_;
    QHash<QString, SMCCallback> smcActiveCallbacks_;
    QList<QString> smcCallbackOrder_;  // call ids in the order they were placed
    std::optional<QMetaObject::Connection> smcCallObserver_;
    QSet<QString> smcCrmAsked_;
    SMCAfter smcAfter_;
};

#pragma once
// What every CRM integration shares: its errors and their texts, the health record the
// registry keeps per integration, the interface the registry drives, and the few rules
// of its HTTP requests (which addresses may carry credentials, how a caller number goes
// into a query, how much of an answer is read).
#include "settings/models/integration.hpp"
#include "state/customapievents.hpp"
#include "state/integrationdata.hpp"

#include <QByteArray>
#include <QObject>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

class KelvorScheduler;
class QNetworkAccessManager;

class QNetworkReply;

struct IntegrationError {
    enum class Kind {
        httpError,
        actionFailed,
        invalidURL,
        invalidResponse,
        authenticationFailed,
        notConnected,
        notImplemented,
        sessionExpired,
        transport,  // the network's own failure, its text as the system gives it
    };
    Kind kind = Kind::invalidResponse;
    int code = 0;     // httpError
    QString message;  // httpError (may be empty), actionFailed, transport
    // A refusal that said when to come back (Retry-After), in seconds.
    std::optional<int> retryAfterSeconds;

    static IntegrationError of(Kind kind, QString message = {}) { return {kind, 0, std::move(message), {}}; }
    static IntegrationError http(int code, QString message = {}) { return {Kind::httpError, code, std::move(message), {}}; }
    // The text the user and the log see.
    QString description() const;
};

template <class T>
using IntegrationOutcome = std::expected<T, IntegrationError>;

struct IntegrationStatus {
    QUuid id;
    bool connected = false;
    std::optional<QString> error;
    std::optional<QDateTime> lastOkAt;
    std::optional<QDateTime> lastFailAt;
    QString lastOperation;  // "connect" or "lookup"
};

// One live integration. Everything runs on the main thread's event loop; each callback is
// called exactly once, later than the call that asked.
class Integration {
public:
    using Done = std::function<void(std::optional<IntegrationError>)>;
    using LookupDone = std::function<void(IntegrationOutcome<std::optional<IntegrationData>>)>;

    explicit Integration(IntegrationConfig config);
    virtual ~Integration();
    Integration(const Integration&) = delete;
    Integration& operator=(const Integration&) = delete;

    const IntegrationConfig& config() const { return config_; }
    // Prepares for look-ups (log-in, reachability); an error means it could not be activated.
    virtual void connect(Done done) = 0;
    // Drops whatever session the object holds.
    virtual void disconnect() = 0;
    // Nothing for a number the service does not know; an error when the service failed (a
    // refusal such as 429 or 5xx included: it is not an answer).
    virtual void lookupContact(const QString& phoneNumber, LookupDone done) = 0;

    // The clock the requests' time bounds run on (the system's unless a test gives its own).
    void setClock(std::shared_ptr<KelvorScheduler> clock);

protected:
    QString setting(const char* key) const;
    IntegrationConfig config_;
    std::shared_ptr<KelvorScheduler> clock_;
};

namespace crmhttp {

// Most bytes read of one answer; a longer one is cut off and fails as a transport error.
inline constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

// A caller number as one query value: everything but the unreserved characters is escaped,
// so "&", "=", "/", "?" and "#" from a hostile caller id stay inside the value.
QByteArray queryValue(const QString& number);

// An integration's own network access. An integration may go with the answer that failed it
// (the registry lets go of it there), so its access manager is deleted once the event loop
// turns, never from inside one of its own replies' signals.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object) object->deleteLater();
    }
};
using Network = std::unique_ptr<QNetworkAccessManager, DeleteLater>;

struct Answer {
    int status = 0;  // 0 when no HTTP answer came
    QByteArray body;
    std::optional<int> retryAfterSeconds;  // the answer's Retry-After, when it had a usable one
};
// Reads a reply once it finished: an HTTP answer (any status), or the transport error.
// Bounds the read while it arrives, and its time in all: a reply not finished `total` after
// it started is aborted and fails, however steadily its bytes trickle in (the transfer
// time-out only notices silence).
void collect(QNetworkReply* reply, KelvorScheduler& clock, std::chrono::milliseconds total,
             std::function<void(IntegrationOutcome<Answer>)> done);

// A refusal that is no answer: 429 (too many requests) and every 5xx, with the Retry-After
// the service gave. Nothing for any other status.
std::optional<IntegrationError> refusal(const Answer& answer);

}  // namespace crmhttp

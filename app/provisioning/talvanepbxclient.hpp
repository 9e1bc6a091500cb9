#pragma once
// The one way the application talks to the maker's own PBX: HTTPS only, trusting the PBX's
// certificate by the SHA-256 of its public key (the pin) when one is given, else by the
// authorities of the TLS configuration handed in. Every request has a network access manager
// of its own (no cookie, cache or connection shared between calls), follows no redirect, and
// reads at most maxAnswerBytes of an answer.
#include "clock/scheduler.hpp"
#include "settings/models/secret.hpp"

#include <QByteArray>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <expected>
#include <functional>
#include <optional>
#include <utility>

class QObject;
class QSslCertificate;

// One answer of the PBX: its HTTP status and its body as a JSON object (empty when the body is
// empty, not JSON, or JSON but not an object).
struct TalvanePbxReply {
    int status = 0;
    QJsonObject body;
    QString error() const;                   // the body's "error" text, else empty
    std::optional<QString> message() const;  // the body's "message" text
};

namespace TalvanePbxClient {

struct Failure {
    enum class Kind { unreachable, pinMismatch };
    // How the transfer of an unreachable request ended: nothing came (or it could not be sent),
    // nothing came in time, the answer was cut short of its end, or it was over the answer bound.
    enum class Cause { noAnswer, timedOut, cut, tooLarge };
    Kind kind = Kind::unreachable;
    QString message;  // unreachable
    Cause cause = Cause::noAnswer;
    bool operator==(const Failure&) const = default;
};
using SendResult = std::expected<TalvanePbxReply, Failure>;

// A request as it would go out, and what came back for it: the HTTP status and the whole body,
// or why none came. The pin is the one asked for, in lower case (none: the TLS configuration's
// authorities decide).
struct Request {
    QByteArray method;
    QUrl address;
    QByteArray body;  // empty without one
    std::optional<QString> pin;
};
using Answer = std::expected<std::pair<int, QByteArray>, Failure>;
// What stands in for the network when set: it answers each request as its server would, with
// no socket (fuzzing the readers of the answers in process).
using Exchange = std::function<Answer(const Request&)>;

// How requests reach the PBX: the TLS configuration used without a pin (none: the system's
// default, asked for when a request is made, not when the options are), and the answer bound.
struct Options {
    std::optional<QSslConfiguration> tls;
    qint64 maxAnswerBytes = 4 * 1024 * 1024;
    // The clock of each request's bound in all (empty: the system's): a request not finished
    // its time-out after it started is given up, however its bytes trickle in.
    std::shared_ptr<KelvorScheduler> clock;
    // When set, no request reaches the network: each goes to it, and its answer is read as the
    // server's (within the answer bound, the done call as late as over the network).
    Exchange exchange;
};

inline const QString kApiPrefix = QStringLiteral("/api/phone/v1");

// done runs on context's thread (the caller's), never before send returns.
void send(const QString& method, const QString& address, const std::optional<SecretText>& token,
          const std::optional<QJsonObject>& body, const std::optional<QString>& pin, int timeoutMs, const Options& options,
          QObject* context, std::function<void(SendResult)> done);
// The first candidate whose "/hello" answers as the maker's PBX (without a trailing "/"), or none.
void findPbx(const QStringList& candidates, const std::optional<QString>& pin, int probeTimeoutMs, const Options& options,
             QObject* context, std::function<void(std::optional<QString>)> done);
// A plain GET of a file: (status, bytes), or none on any failure, a pin mismatch included.
void download(const QString& address, const std::optional<QString>& pin, int timeoutMs, const Options& options,
              QObject* context, std::function<void(std::optional<std::pair<int, QByteArray>>)> done);

// The pin of a certificate: SHA-256 of its SubjectPublicKeyInfo, 64 lowercase hex digits.
std::optional<QString> spkiSha256(const QSslCertificate& certificate);
// The complete SubjectPublicKeyInfo element (tag, length, content) of a certificate's DER bytes;
// none when the bytes are no X.509 certificate.
std::optional<QByteArray> subjectPublicKeyInfo(const QByteArray& der);

}  // namespace TalvanePbxClient

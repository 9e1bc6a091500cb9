/*
 * Sends one-off https requests to a PBX and hands the outcome to a callback: a JSON reply from
 * send, raw bytes from download, or the first answering address from findPbx, which probes through
 * send. send and download check the address, lower the pin, then go either to the exchange
 * function in the options or to the network through transfer. On the network path, a TransferState
 * shared by the signal handlers records why a reply was aborted, and the finishing callback reads
 * those marks before it looks at Qt's own error. Results depend on the caller's event loop turning
 * and on the context object still being alive.
 */
#include "provisioning/talvanepbxclient.hpp"

#include "settings/log.hpp"

#include <QJsonDocument>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace {
using tvplog::log;

// An https address with a host; anything else never reaches the network.
QUrl httpsAddress(const QString& address) {
    // StrictMode rejects malformed text instead of repairing it, and the empty QUrl returned below
    // is invalid, so callers need just one isValid test for every kind of refusal.
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty()) return {};
    return url;
}

// An empty pin counts as no pin, which leaves the decision to the ordinary certificate check.
// Lowering matters because spkiSha256 yields lowercase hex and pinMatches compares exactly: "AB12"
// becomes "ab12".
std::optional<QString> lowered(const std::optional<QString>& pin) {
    if (!pin || pin->isEmpty()) return std::nullopt;
    return pin->toLower();
}

// Each mark is set just before the abort it explains. All such aborts look alike to Qt
// (OperationCanceledError), so without the marks the finishing callback could not tell them apart.
struct TransferState {
    bool pinMismatch = false;
    bool tooLarge = false;
    int overTimeMs = 0;  // the bound in all ran out
};

// Why a finished reply with a status line brought less than its whole answer: a failure of
// the link after the status (Qt's errors below 100), or fewer bytes than it declared.
std::optional<QString> cutShort(QNetworkReply& reply) {
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return std::nullopt;
    const QNetworkReply::NetworkError error = reply.error();
    // HTTP error statuses such as 404 map to Qt errors above this range, so they count as whole
    // answers. A cancelled operation does fall inside it, which is why send tests for time-outs
    // before calling cutShort.
    const bool linkFailed = error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
    const QVariant declared = reply.header(QNetworkRequest::ContentLengthHeader);
    // With 1000 bytes declared and 400 available, the message says 400. The count comes from
    // bytesAvailable, so this has to run before anyone reads the reply. Without a declared length,
    // a link error is the sole sign of a cut.
    if (!linkFailed && !(declared.isValid() && reply.bytesAvailable() < declared.toLongLong())) return std::nullopt;
    return QStringLiteral("answer cut off after %1 bytes").arg(reply.bytesAvailable());
}

QString tooLargeMessage(qint64 limit) { return QStringLiteral("answer larger than %1 bytes, not read").arg(limit); }

// A certificate whose key cannot be hashed gives no value and so counts as a mismatch.
bool pinMatches(const QSslCertificate& certificate, const QString& pin) {
    const std::optional<QString> got = TalvanePbxClient::spkiSha256(certificate);
    return got && *got == pin;
}

// Starts one request on a manager of its own; finished gets the reply (deleted afterwards) and
// whether the pin refused the peer. With a pin, the pin alone decides: in sslErrors (a
// certificate the authorities do not vouch for) and again once the handshake is done, before
// any byte of the request is written.
void transfer(const QByteArray& method, QNetworkRequest request, const QByteArray& body, bool hasBody,
              const std::optional<QString>& pin, const TalvanePbxClient::Options& options, QObject* context,
              std::function<void(QNetworkReply*, const TransferState&)> finished) {
    auto* manager = new QNetworkAccessManager();
    // The finished handler at the end deletes the reply itself, after the callback has read from
    // it.
    manager->setAutoDeleteReplies(false);
    // A redirect is not followed: its 3xx status goes back to the caller, so the request stays
    // with the host whose address was checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setSslConfiguration(options.tls ? *options.tls : QSslConfiguration::defaultConfiguration());
    QNetworkReply* reply = hasBody ? manager->sendCustomRequest(request, method, body) : manager->sendCustomRequest(request, method);
    auto state = std::make_shared<TransferState>();
    if (pin) {
        const QString expected = *pin;
        // The connection must be direct, because ignoreSslErrors takes effect only if it is called
        // before this signal's handlers return.
        QObject::connect(
            reply, &QNetworkReply::sslErrors, reply,
            [reply, state, expected](const QList<QSslError>& errors) {
                QSslCertificate peer = reply->sslConfiguration().peerCertificate();
                // The configuration may not hold the peer certificate yet at this stage, so the
                // one attached to the first error serves instead.
                if (peer.isNull() && !errors.isEmpty()) peer = errors.first().certificate();
                if (!peer.isNull() && pinMatches(peer, expected)) {
                    reply->ignoreSslErrors(errors);
                    return;
                }
                // The mark goes first because abort can emit finished before it returns, and that
                // handler reads the state.
                state->pinMismatch = true;
                reply->abort();
            },
            Qt::DirectConnection);
        // A peer whose chain verifies raises no sslErrors, so this is where one with a valid
        // certificate but the wrong key is refused.
        QObject::connect(
            reply, &QNetworkReply::encrypted, reply,
            [reply, state, expected] {
                if (pinMatches(reply->sslConfiguration().peerCertificate(), expected)) return;
                state->pinMismatch = true;
                reply->abort();
            },
            Qt::DirectConnection);
    }
    const qint64 limit = options.maxAnswerBytes;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, state, limit](qint64 received, qint64) {
        // An answer of exactly the limit passes; one byte more aborts the download while it is
        // still running, instead of after it has filled memory.
        if (received > limit) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    // The transfer time-out notices only silence; this bound holds whatever trickles in. The
    // finished reply's connection holds its task, so it goes with the reply.
    if (const int total = request.transferTimeout(); total > 0) {
        // The same figure serves as both limits. With 5000 ms, a peer sending one byte each second
        // keeps resetting Qt's silence timer, but this task still ends the transfer after 5 s.
        // Zero or less sets no overall bound.
        const std::shared_ptr<KelvorScheduler> clock = options.clock ? options.clock : KelvorScheduler::system();
        // The task belongs to the scheduler and may fire after the reply is gone, so it holds a
        // pointer that turns null with it.
        const QPointer<QNetworkReply> watched(reply);
        KelvorScheduler::TaskPtr bound = clock->after(std::chrono::milliseconds(total), [watched, state, total] {
            if (!watched || watched->isFinished()) return;
            state->overTimeMs = total;
            watched->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [bound] { bound->cancel(); });
    }
    QPointer<QObject> guard(context);
    // The manager is the receiver, not the caller's context, so the cleanup runs even when the
    // context has been destroyed; in that case the callback is skipped.
    QObject::connect(reply, &QNetworkReply::finished, manager, [reply, manager, state, guard, finished = std::move(finished)] {
        if (guard) finished(reply, *state);
        // Both objects are still in the middle of emitting a signal here, so their deletion waits
        // for the event loop.
        reply->deleteLater();
        manager->deleteLater();
    });
}

// A request the exchange answers instead of the network: finished gets its answer on context's
// thread once the caller's event loop turns, never before the request's call returns, and an
// answer over the bound fails as one over the network does.
void exchanged(const TalvanePbxClient::Options& options, TalvanePbxClient::Request request, QObject* context,
               std::function<void(const TalvanePbxClient::Answer&)> finished) {
    using TalvanePbxClient::Failure;
    // The exchange function runs at once, inside the caller's request; only the delivery of its
    // answer is queued. If context is destroyed first, Qt drops the queued call.
    TalvanePbxClient::Answer answer = options.exchange(request);
    if (answer && answer->second.size() > options.maxAnswerBytes)
        answer = std::unexpected(Failure{Failure::Kind::unreachable, tooLargeMessage(options.maxAnswerBytes), Failure::Cause::tooLarge});
    QMetaObject::invokeMethod(
        context, [answer = std::move(answer), finished = std::move(finished)] { finished(answer); }, Qt::QueuedConnection);
}

// Malformed JSON, or a top-level array, gives an empty object rather than a failure. An HTML page
// sent with status 502 therefore reaches the caller as 502 with an empty body.
QJsonObject objectOf(const QByteArray& bytes) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    return doc.isObject() ? doc.object() : QJsonObject();
}

}  // namespace

QString TalvanePbxReply::error() const {
    const QJsonValue v = body.value(QLatin1String("error"));
    return v.isString() ? v.toString() : QString();
}

// Unlike error, this keeps a missing or non-string field (nullopt) apart from one that is present
// but empty.
std::optional<QString> TalvanePbxReply::message() const {
    const QJsonValue v = body.value(QLatin1String("message"));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

namespace TalvanePbxClient {

std::optional<QByteArray> subjectPublicKeyInfo(const QByteArray& der) {
    // OpenSSL reads the certificate and writes its key info again: for a certificate in DER,
    // the very bytes it carries, and the ones `openssl pkey -pubin -outform der` gives.
    const auto* at = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_X509 moves the pointer it is given past the bytes it has parsed, so it works on the
    // local copy.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())),
                                                                  X509_free);
    if (!certificate) return std::nullopt;
    // Starting from null makes OpenSSL allocate the output buffer, which is why it is copied into
    // the QByteArray and then released with OPENSSL_free. The key object passed in still belongs
    // to the certificate and is not freed separately.
    unsigned char* encoded = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &encoded);
    if (size <= 0) return std::nullopt;
    QByteArray spki(reinterpret_cast<const char*>(encoded), size);
    OPENSSL_free(encoded);
    return spki;
}

// The hash covers the public key info and not the whole certificate, so a certificate renewed with
// the same key still matches its pin. The result is 64 lowercase hex digits, or nullopt when any
// step fails.
std::optional<QString> spkiSha256(const QSslCertificate& certificate) {
    if (certificate.isNull()) return std::nullopt;
    const std::optional<QByteArray> spki = subjectPublicKeyInfo(certificate.toDer());
    if (!spki) return std::nullopt;
    unsigned char digest[32];
    unsigned int size = 0;
    if (EVP_Digest(spki->constData(), static_cast<size_t>(spki->size()), digest, &size, EVP_sha256(), nullptr) != 1 ||
        size != sizeof digest)
        return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

// done receives a reply for any HTTP status, 404 and 500 included. A Failure means that no whole
// answer arrived or that the pin refused the peer.
void send(const QString& method, const QString& address, const std::optional<SecretText>& token,
          const std::optional<QJsonObject>& body, const std::optional<QString>& pin, int timeoutMs, const Options& options,
          QObject* context, std::function<void(SendResult)> done) {
    const QUrl url = httpsAddress(address);
    if (!url.isValid()) {
        // The refusal is queued, so done does not run inside the call to send here either.
        QMetaObject::invokeMethod(
            context, [done = std::move(done)] { done(std::unexpected(Failure{Failure::Kind::unreachable, QStringLiteral("not an https address")})); },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setRawHeader("Accept", "application/json");
    if (token) request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray(token->utf8().data(), static_cast<qsizetype>(token->utf8().size())));
    QByteArray payload;
    // An absent body and an empty one differ: an empty object is sent as "{}" with a content type,
    // while nullopt sends no body at all.
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    if (options.exchange) {
        // The exchange function gets the method, address, payload and lowered pin; the headers and
        // the timeout set above stay with the network request.
        exchanged(options, Request{method.toLatin1(), url, payload, lowered(pin)}, context,
                  [done = std::move(done)](const Answer& answer) {
                      if (!answer) return done(std::unexpected(answer.error()));
                      done(TalvanePbxReply{answer->first, objectOf(answer->second)});
                  });
        return;
    }
    transfer(method.toLatin1(), request, payload, body.has_value(), lowered(pin), options, context,
             [limit = options.maxAnswerBytes, done = std::move(done)](QNetworkReply* reply, const TransferState& state) {
                 const auto fail = [&](Failure::Cause cause, QString message) {
                     done(std::unexpected(Failure{Failure::Kind::unreachable, std::move(message), cause}));
                 };
                 // The marks are read before the reply's error, because each of these aborts also
                 // shows up as OperationCanceledError and would otherwise be reported as silence.
                 if (state.pinMismatch) return done(std::unexpected(Failure{Failure::Kind::pinMismatch, {}}));
                 const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                 if (state.tooLarge) return fail(Failure::Cause::tooLarge, tooLargeMessage(limit));
                 if (state.overTimeMs > 0)
                     return fail(Failure::Cause::timedOut,
                                 QStringLiteral("timed out: no whole answer within %1 s").arg(state.overTimeMs / 1000.0));
                 // The one abort that leaves no mark of its own is the transfer time-out's: the
                 // exchange was silent (before its status, or in the middle of its body) for all of it.
                 if (reply->error() == QNetworkReply::OperationCanceledError)
                     return fail(Failure::Cause::timedOut, QStringLiteral("timed out: nothing came for %1 s")
                                                               .arg(reply->request().transferTimeout() / 1000.0));
                 // Data that arrived before a cut is not parsed, since half a JSON text would turn
                 // into an empty object that looks like a real answer.
                 if (const auto cut = cutShort(*reply)) return fail(Failure::Cause::cut, *cut);
                 // Without a status the peer never got as far as answering, as with a refused
                 // connection or a failed name lookup. With one, an error such as 404 falls
                 // through to the normal reply.
                 if (!status.isValid() && reply->error() != QNetworkReply::NoError)
                     return fail(Failure::Cause::noAnswer, reply->errorString());
                 done(TalvanePbxReply{status.isValid() ? status.toInt() : 0, objectOf(reply->readAll())});
             });
}

// Every failure, whatever its cause, becomes nullopt. An error status does not: a 404 arrives as
// the pair of 404 and its page, so callers must check the number.
void download(const QString& address, const std::optional<QString>& pin, int timeoutMs, const Options& options,
              QObject* context, std::function<void(std::optional<std::pair<int, QByteArray>>)> done) {
    const QUrl url = httpsAddress(address);
    if (!url.isValid()) {
        QMetaObject::invokeMethod(context, [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    if (options.exchange) {
        exchanged(options, Request{"GET", url, {}, lowered(pin)}, context, [done = std::move(done)](const Answer& answer) {
            if (!answer) return done(std::nullopt);
            done(*answer);
        });
        return;
    }
    transfer("GET", request, {}, false, lowered(pin), options, context,
             [done = std::move(done)](QNetworkReply* reply, const TransferState& state) {
                 const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                 // Silence needs no test of its own here: after a status cutShort reports the
                 // cancelled transfer, and before one the last condition does.
                 if (state.pinMismatch || state.tooLarge || state.overTimeMs > 0 || cutShort(*reply) ||
                     (!status.isValid() && reply->error() != QNetworkReply::NoError))
                     return done(std::nullopt);
                 done(std::pair<int, QByteArray>{status.isValid() ? status.toInt() : 0, reply->readAll()});
             });
}

// Probes run one after another in list order, and the first match ends the search. The timeout
// applies to each probe, so four silent hosts at 2000 ms take about 8 s.
void findPbx(const QStringList& candidates, const std::optional<QString>& pin, int probeTimeoutMs, const Options& options,
             QObject* context, std::function<void(std::optional<QString>)> done) {
    // The callback of the pending send holds the shared pointer and so keeps the search alive
    // between probes. next takes that pointer as an argument; capturing it would make the search
    // own itself and never be freed.
    struct Search {
        QStringList left;
        std::optional<QString> pin;
        int timeoutMs;
        Options options;
        QPointer<QObject> context;
        std::function<void(std::optional<QString>)> done;
        std::function<void(std::shared_ptr<Search>)> next;
    };
    auto search = std::make_shared<Search>(Search{candidates, pin, probeTimeoutMs, options, context, std::move(done), {}});
    search->next = [](std::shared_ptr<Search> s) {
        while (!s->left.isEmpty()) {
            QString candidate = s->left.takeFirst();
            // One closing slash is dropped before the path is joined on. The shortened form is
            // also what done receives.
            if (candidate.endsWith(QLatin1Char('/'))) candidate.chop(1);
            // Entries without the scheme are skipped inside the loop, so they cost no request and
            // no turn of the event loop.
            if (!candidate.toLower().startsWith(QLatin1String("https://"))) {
                log(QStringLiteral("[TalvanePBX] Skipped ") + candidate + QStringLiteral(": not https"));
                continue;
            }
            // The host serves the log lines alone; text with no readable host is logged whole.
            const QString host = QUrl(candidate).host().isEmpty() ? candidate : QUrl(candidate).host();
            // Once the context is gone the search stops without calling done.
            if (!s->context) return;
            send(QStringLiteral("GET"), candidate + kApiPrefix + QStringLiteral("/hello"), std::nullopt, std::nullopt, s->pin,
                 s->timeoutMs, s->options, s->context, [s, candidate, host](SendResult result) {
                     // A success status is not enough, since any web server may give one: the body
                     // must also name the expected app. A redirect fails the status test and the
                     // search moves on.
                     if (result && result->status >= 200 && result->status < 300 &&
                         result->body.value(QLatin1String("app")) == QLatin1String("talvane-phone")) {
                         const QJsonValue contract = result->body.value(QLatin1String("contract"));
                         log(QStringLiteral("[TalvanePBX] ") + host + QStringLiteral(" answers (contract ") +
                             (contract.isString() ? contract.toString() : QStringLiteral("?")) + QStringLiteral(")"));
                         // Moving done out before the call means its captures are released when
                         // this handler returns, not when the search is.
                         auto done = std::move(s->done);
                         done(candidate);
                         return;
                     }
                     if (result)
                         log(QStringLiteral("[TalvanePBX] ") + host + QStringLiteral(" is not a Talvane PBX (HTTP ") +
                             QString::number(result->status) + QStringLiteral(")"));
                     else if (result.error().kind == Failure::Kind::unreachable)
                         log(QStringLiteral("[TalvanePBX] ") + host + QStringLiteral(" unreachable: ") + result.error().message);
                     else
                         log(QStringLiteral("[TalvanePBX] ") + host + QStringLiteral(": certificate does not match the pin"));
                     // A failed or foreign answer of whatever kind leads to the next candidate;
                     // the reason is only logged.
                     s->next(s);
                 });
            // Leaves the loop with one probe under way; its callback resumes with the candidates
            // still in the list.
            return;
        }
        // Reached when the list has run out. If it was empty or held no https entry, that happens
        // within the findPbx call itself.
        auto done = std::move(s->done);
        if (done) done(std::nullopt);
    };
    search->next(search);
}

}  // namespace TalvanePbxClient

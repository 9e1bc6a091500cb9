/*
 * Gives the integrations their common ground: error texts, access to settings, a replaceable
 * clock, and one way to await an HTTP reply. collect() turns a reply into either an Answer,
 * whatever its status, or a transport error; refusal() then lets a reader sort out 429 and 5xx
 * before it looks at the body. A Retry-After travels from the reply's header through Answer and
 * IntegrationError into description().
 */
#include "pbx-crm/integration.hpp"

#include "clock/scheduler.hpp"

#include <QHostAddress>
#include <QNetworkReply>
#include <QPointer>

#include <utility>

// An httpError with code 429, message "Too many requests" and 30 s reads "HTTP 429: Too many
// requests (retry after 30 s)". The switch has no default, so a compiler can point out a new Kind
// that lacks its text.
QString IntegrationError::description() const {
    switch (kind) {
    case Kind::httpError:
        return QStringLiteral("HTTP %1: ").arg(code) + message +
               (retryAfterSeconds ? QStringLiteral(" (retry after %1 s)").arg(*retryAfterSeconds) : QString());
    case Kind::actionFailed:
    case Kind::transport:
        return message;
    case Kind::invalidURL:
        return QStringLiteral("Invalid URL - must include http:// or https://");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid response from server");
    case Kind::authenticationFailed:
        return QStringLiteral("Authentication failed - check username/password");
    case Kind::notConnected:
        return QStringLiteral("Not connected");
    case Kind::notImplemented:
        return QStringLiteral("Not implemented");
    case Kind::sessionExpired:
        return QStringLiteral("Session expired");
    }
    return {};
}

Integration::Integration(IntegrationConfig config) : config_(std::move(config)), clock_(KelvorScheduler::system()) {}

Integration::~Integration() = default;

// Null keeps the present clock, since requests dereference clock_ untested. A request already
// under way keeps the deadline it set on the old clock.
void Integration::setClock(std::shared_ptr<KelvorScheduler> clock) {
    if (clock) clock_ = std::move(clock);
}

QString Integration::setting(const char* key) const {
    const auto it = config_.settings.constFind(QLatin1String(key));
    if (it == config_.settings.cend()) return {};
    const std::string_view v = it->utf8();
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

namespace crmhttp {

QByteArray queryValue(const QString& number) { return QUrl::toPercentEncoding(number); }

namespace {
// The network's failure in words of our own: Qt's texts name the whole address, query and all.
QString failureText(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("The server refused the connection");
    case QNetworkReply::RemoteHostClosedError: return QStringLiteral("The server closed the connection");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("The server's name was not found");
    // An abort, such as the one a transfer time-out brings, shows up as a cancelled operation,
    // hence the shared text.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: return QStringLiteral("The server stopped answering");
    case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("The secure connection to the server failed");
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError: return QStringLiteral("The network is not reachable");
    default: return QStringLiteral("The request failed (network error %1)").arg(int(error));
    }
}
}  // namespace

// Three events compete to answer: the deadline, too many bytes, and the end of the reply.
// Whichever comes first empties state->done, and the others then give no second answer. The two
// signal connections own the state, so it goes with the reply.
void collect(QNetworkReply* reply, KelvorScheduler& clock, std::chrono::milliseconds total,
             std::function<void(IntegrationOutcome<Answer>)> done) {
    struct State {
        QByteArray body;
        bool cut = false;
        std::function<void(IntegrationOutcome<Answer>)> done;  // empty once called
        KelvorScheduler::TaskPtr deadline;
        void answer(IntegrationOutcome<Answer> outcome) {
            if (deadline) deadline->cancel();
            if (auto call = std::exchange(done, nullptr)) call(std::move(outcome));
        }
    };
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    const auto tooLarge = [] {
        return IntegrationError::of(IntegrationError::Kind::transport, QStringLiteral("The answer is larger than 4 MB"));
    };
    QPointer<QNetworkReply> watched(reply);
    // The bound answers by itself: an aborted reply does not always say it finished (Qt drops a
    // second error on some replies), and the caller must hear within the bound whatever the
    // reply does. Weakly: the state holds the deadline's task, which holds this.
    state->deadline = clock.after(total, [watched, total, weak = std::weak_ptr<State>(state)] {
        const auto held = weak.lock();
        // A reply that has already finished is left to its finished handler, which has the real
        // outcome.
        if (!held || !held->done || (watched && watched->isFinished())) return;
        held->deadline.reset();
        const auto late = std::move(held->done);
        // done is emptied before abort(), which can emit finished from within the call; that
        // handler would otherwise answer first with the abort's own error. A moved-from
        // std::function has no defined content, so it is set to null outright.
        held->done = nullptr;
        if (watched) {
            watched->abort();
            watched->deleteLater();
        }
        late(std::unexpected(IntegrationError::of(
            IntegrationError::Kind::transport,
            QStringLiteral("No whole answer within %1 s").arg(std::chrono::duration_cast<std::chrono::seconds>(total).count()))));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, tooLarge] {
        if (!state->done) return;
        // Asking for one byte over the limit tells a full answer from an overlong one: 4194304
        // bytes pass, and byte 4194305 trips the test below.
        state->body.append(reply->read(kMaxAnswerBytes + 1 - state->body.size()));
        if (state->body.size() > kMaxAnswerBytes) {
            // Set before abort(), whose finished signal may come at once: that handler must see an
            // answer cut short, not a whole one.
            state->cut = true;
            reply->abort();
            // Answered here too, should the abort not bring `finished`.
            state->answer(std::unexpected(tooLarge()));
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state, tooLarge] {
        reply->deleteLater();
        if (!state->done) return;
        if (!state->cut) state->body.append(reply->read(kMaxAnswerBytes + 1 - state->body.size()));
        if (state->cut || state->body.size() > kMaxAnswerBytes) return state->answer(std::unexpected(tooLarge()));
        // Qt reports a 404 as an error too, so the status decides, not error(): any HTTP status
        // makes an Answer.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return state->answer(
                std::unexpected(IntegrationError::of(IntegrationError::Kind::transport, failureText(reply->error()))));
        Answer answer{status.toInt(), std::move(state->body), {}};
        // Retry-After may be a number of seconds or a date, and a date needs the present time to
        // become seconds.
        if (reply->hasRawHeader("Retry-After"))
            answer.retryAfterSeconds = crmhttp::retryAfter(reply->rawHeader("Retry-After"), QDateTime::currentDateTimeUtc());
        state->answer(std::move(answer));
    });
}

// A 401 or 404 gives nothing here and is left for the caller to judge; a 503 gives an error that
// still carries the service's Retry-After.
std::optional<IntegrationError> refusal(const Answer& answer) {
    if (answer.status != 429 && (answer.status < 500 || answer.status > 599)) return std::nullopt;
    IntegrationError e = IntegrationError::http(
        answer.status, answer.status == 429 ? QStringLiteral("Too many requests") : QStringLiteral("Server error"));
    e.retryAfterSeconds = answer.retryAfterSeconds;
    return e;
}

}  // namespace crmhttp

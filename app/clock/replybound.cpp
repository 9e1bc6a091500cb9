#include "clock/replybound.hpp"

#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QVariant>

#include <algorithm>

namespace replybound {

namespace {
constexpr char kOverTime[] = "replybound.overTimeMs";
constexpr char kTooLarge[] = "replybound.limit";
constexpr char kReceived[] = "replybound.received";

QString errorName(QNetworkReply::NetworkError error) {
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return key ? QString::fromLatin1(key) : QStringLiteral("network error %1").arg(static_cast<int>(error));
}
}  // namespace

void bound(QNetworkReply* reply, KelvorScheduler& clock, int totalMs, qint64 maxAnswerBytes) {
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxAnswerBytes](qint64 received, qint64) {
        reply->setProperty(kReceived, received);
        if (received > maxAnswerBytes && !reply->property(kTooLarge).isValid()) {
            reply->setProperty(kTooLarge, maxAnswerBytes);
            reply->abort();
        }
    });
    const QPointer<QNetworkReply> watched(reply);
    KelvorScheduler::TaskPtr task = clock.after(std::chrono::milliseconds(totalMs), [watched, totalMs] {
        if (!watched || watched->isFinished()) return;
        watched->setProperty(kOverTime, totalMs);
        watched->abort();
    });
    // The finished reply's connection holds the task, so it goes with the reply.
    QObject::connect(reply, &QNetworkReply::finished, reply, [task] { task->cancel(); });
}

std::optional<Failure> failure(const QNetworkReply& reply) {
    using Kind = Failure::Kind;
    if (const QVariant overTime = reply.property(kOverTime); overTime.isValid())
        return Failure{Kind::overTime, QStringLiteral("timed out: no whole answer within %1 s").arg(overTime.toInt() / 1000.0)};
    if (const QVariant limit = reply.property(kTooLarge); limit.isValid())
        return Failure{Kind::tooLarge, QStringLiteral("answer larger than %1 bytes, not read").arg(limit.toLongLong())};
    const QNetworkReply::NetworkError error = reply.error();
    // The one abort that leaves no mark of its own is the transfer time-out's: the server was
    // silent (before its status, or in the middle of its body) for the whole time-out.
    if (error == QNetworkReply::OperationCanceledError)
        return Failure{Kind::overTime,
                       QStringLiteral("timed out: nothing came for %1 s").arg(reply.request().transferTimeout() / 1000.0)};
    const bool hasStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // With a status line in, Qt's errors from 100 on name the status itself (400, 403, 500,
    // ...), and a refused redirect names the redirect: the answer is whole. Another of the
    // link's own errors came after the status line, or fewer bytes came than the answer
    // declared: the body was cut.
    const bool linkFailed = error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError &&
                            error != QNetworkReply::TooManyRedirectsError && error != QNetworkReply::InsecureRedirectError;
    const qint64 received = std::max(reply.property(kReceived).toLongLong(), reply.bytesAvailable());
    const QVariant declared = reply.header(QNetworkRequest::ContentLengthHeader);
    const bool short_ = declared.isValid() && received < declared.toLongLong();
    if (hasStatus && (linkFailed || short_))
        return Failure{Kind::cut, QStringLiteral("answer cut off after %1 bytes (%2)")
                                      .arg(received)
                                      .arg(errorName(error == QNetworkReply::NoError ? QNetworkReply::RemoteHostClosedError
                                                                                     : error))};
    if (!hasStatus && error != QNetworkReply::NoError) return Failure{Kind::noAnswer, errorName(error)};
    return std::nullopt;
}

}  // namespace replybound

/*
 * Reports call events as JSON over HTTP to the custom integrations enabled in the settings.
 * pushCustomApiEvent copies what it needs from the call into a Delivery and returns; the Delivery
 * later runs from the event loop and asks for each integration's sender. customApiHttpSender
 * builds such a sender: it checks the integration's settings, writes and signs the document, and
 * leaves the sending and its retries to an EventPost. The shared alive_ flag stops a Delivery
 * whose CustomApiEvents is gone, while an EventPost already under way depends on the network
 * manager instead.
 */
#include "state/customapievents.hpp"

#include "settings/log.hpp"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <utility>

CustomApiEvents::CustomApiEvents(Seams seams) : seams_(std::move(seams)) {}

CustomApiEvents::~CustomApiEvents() { *alive_ = false; }

// A key appears only when its value is known, so a receiver must expect any of them to be missing.
QVariantMap CustomApiEvents::buildCustomApiEventExtras(const ActiveCall& call, const QList<SIPAccount>& accounts) {
    QVariantMap extras;
    // A display name equal to the address is just the number again, which the event already
    // carries.
    if (!call.displayName.isEmpty() && call.displayName != call.remoteAddress)
        extras.insert(QStringLiteral("caller_name"), call.displayName);
    if (const auto& info = call.callInfo) {
        if (info->didNumber) extras.insert(QStringLiteral("did_number"), *info->didNumber);
        if (info->didDescription) extras.insert(QStringLiteral("did_label"), *info->didDescription);
        if (info->queueName) extras.insert(QStringLiteral("queue_name"), *info->queueName);
        if (info->totalWaitTime) extras.insert(QStringLiteral("queue_wait_seconds"), *info->totalWaitTime);
        if (info->ivrSelection) extras.insert(QStringLiteral("ivr_path"), *info->ivrSelection);
    }
    if (call.accountId) {
        const auto account = std::find_if(accounts.cbegin(), accounts.cend(),
                                          [&call](const SIPAccount& a) { return a.id == *call.accountId; });
        // The call may name an account that is no longer in the list; the extension is then left
        // out.
        if (account != accounts.cend()) extras.insert(QStringLiteral("account_extension"), account->username);
    }
    return extras;
}

namespace {

// Every receiving integration gets the event at once: each delivery, with its retries, is its
// own, so a service that fails and retries holds back no other (nor any later event).
struct Delivery : std::enable_shared_from_this<Delivery> {
    CustomApiEvent event;
    QList<std::pair<QUuid, QString>> configs;  // id and name
    // Copied from the seams, so run reads nothing through the CustomApiEvents object.
    std::function<CustomApiEvents::Sender(const QUuid&)> active;
    std::weak_ptr<bool> hub;

    void run() {
        for (const auto& [id, name] : configs) {
            // Checked on each turn, because the sender called on the turn before may have led to
            // the hub's destruction.
            if (auto alive = hub.lock(); !alive || !*alive) return;
            // Asked at delivery time, so an integration that stopped after the event was raised is
            // reported below instead of being sent to.
            CustomApiEvents::Sender send = active ? active(id) : CustomApiEvents::Sender{};
            if (!send) {
                // Enabled in the settings, but not running: said, never dropped in silence.
                tvplog::line(QStringLiteral("[CustomAPI] ") + event.event + QStringLiteral(" of call ") +
                             event.callId.value_or(QStringLiteral("(none)")) + QStringLiteral(" not sent to ") + name +
                             QStringLiteral(": the integration is not running"));
                continue;
            }
            // The callback does nothing but hold this Delivery for as long as the sender keeps it.
            send(event, [self = shared_from_this()] {});
        }
    }
};


}  // namespace

// Everything is read from `call` before returning, so the caller may change or destroy it straight
// afterwards. With no enabled custom integration nothing is queued.
void CustomApiEvents::pushCustomApiEvent(const QString& event, const ActiveCall& call, std::optional<int> seconds) {
    QList<std::pair<QUuid, QString>> configs;
    if (seams_.integrations)
        for (const IntegrationConfig& c : seams_.integrations())
            if (c.enabled && c.type == IntegrationType::custom) configs.push_back({c.id, c.name});
    if (configs.isEmpty()) return;

    auto delivery = std::make_shared<Delivery>();
    delivery->event.event = event;
    delivery->event.phoneNumber = call.remoteAddress;
    delivery->event.direction = call.direction == CallDirection::incoming ? QStringLiteral("incoming") : QStringLiteral("outgoing");
    delivery->event.durationSeconds = seconds;
    delivery->event.callId = call.id;
    delivery->event.extraFields = buildCustomApiEventExtras(call, seams_.accounts ? seams_.accounts() : QList<SIPAccount>{});
    delivery->configs = std::move(configs);
    delivery->active = seams_.activeCustomIntegration;
    delivery->hub = alive_;
    // Returns at once: the first delivery starts from the event loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [delivery] { delivery->run(); }, Qt::QueuedConnection);
}

namespace crmhttp {

// Says whether an address may be sent keys and signed data: https to any host, plain http to this
// machine alone. Names are not resolved; one other than "localhost" gives a null QHostAddress and
// is refused over http, even if it would lead back here.
bool carriesSecrets(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

// All or nothing: a single value that is not a text discards the whole set, so half a
// configuration is not applied. An object without entries is valid and gives an empty list.
std::optional<QList<std::pair<QByteArray, QByteArray>>> configuredHeaders(const QString& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    QList<std::pair<QByteArray, QByteArray>> out;
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isString()) return std::nullopt;
        out.push_back({it.key().toUtf8(), it.value().toString().toUtf8()});
    }
    return out;
}

// Reads both forms of Retry-After as seconds from `now`: "120" gives 120, and the date in the
// comment below gives 30 when `now` is 07:27:30 that day. A date already past gives 0, and
// anything else, "-5" included, gives nothing.
std::optional<int> retryAfter(const QByteArray& value, const QDateTime& now) {
    const QByteArray v = value.trimmed();
    if (v.isEmpty()) return std::nullopt;
    if (std::all_of(v.cbegin(), v.cend(), [](char c) { return c >= '0' && c <= '9'; })) {
        bool ok = false;
        const qlonglong seconds = v.toLongLong(&ok);
        // The text is all digits, so a failed conversion means a number too large for 64 bits; it
        // counts as the longest wait rather than as no wait.
        if (!ok) return std::numeric_limits<int>::max();
        return int(std::min<qlonglong>(seconds, std::numeric_limits<int>::max()));
    }
    // The HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT", always in English and in GMT.
    QString text = QString::fromLatin1(v);
    if (!text.endsWith(QLatin1String(" GMT"))) return std::nullopt;
    text.chop(4);
    QDateTime at = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!at.isValid()) return std::nullopt;
    // Relabels the parsed clock reading as UTC without shifting it; the zone was cut off above
    // because the format has no place for it.
    at.setTimeSpec(Qt::UTC);
    return int(std::clamp<qint64>(now.secsTo(at), 0, std::numeric_limits<int>::max()));
}

}  // namespace crmhttp


namespace {
// The pauses after a failed first and second attempt.
constexpr int kEventPausesMs[] = {5'000, 15'000};
// The longest a refusal's Retry-After stretches a pause: an event is news only for so long.
constexpr int kLongestRetryAfterMs = 60'000;
// One more than the pauses above, as the last failure is followed by none.
constexpr int kEventAttempts = 3;

// One event on its way to one integration. No owner keeps it: the reply's handler, and between
// attempts the pause's callback, hold the shared pointer, so it must be created with make_shared.
struct EventPost : std::enable_shared_from_this<EventPost> {
    QPointer<QNetworkAccessManager> net;
    QNetworkRequest request;
    QByteArray body;
    CustomApiPause pause;
    std::function<void()> finished;
    std::function<void(const QString&)> failed;
    QString what;  // "call_missed of call <id> to <integration>", for the log
    int attempt = 0;

    void send() {
        // The manager may be destroyed during a pause; the post then ends without being reported
        // as failed.
        if (!net) return finished();
        ++attempt;
        // Each attempt repeats the same request and body, so timestamp, signature and call_id do
        // not change between retries and a receiver can recognise a repeat.
        QNetworkReply* reply = net->post(request, body);
        auto self = shared_from_this();
        QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply] {
            // Deleted later, not here, because this handler runs inside the reply's own signal and
            // still reads its headers below.
            reply->deleteLater();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Success is judged by the status alone. Anything outside 200..299, a 404 as much as a
            // 503, and a missing status after a network error lead to another attempt.
            if (status.isValid() && status.toInt() >= 200 && status.toInt() <= 299) return self->finished();
            // Qt's error texts carry the whole address, query and all: the error's number only.
            const QString why = status.isValid() ? QStringLiteral("HTTP %1: ").arg(status.toInt())
                                                 : QStringLiteral("network error %1").arg(int(reply->error()));
            if (self->attempt >= kEventAttempts) {
                tvplog::line(QStringLiteral("[CustomAPI] ") + self->what + QStringLiteral(" given up after %1 attempts: ").arg(self->attempt) + why);
                if (self->failed) self->failed(why);
                return self->finished();
            }
            // The first failure waits 5 seconds and the second 15; the clamp keeps the index
            // inside the table if the number of attempts is raised alone.
            const int index = std::clamp(self->attempt - 1, 0, int(std::size(kEventPausesMs)) - 1);
            int wait = kEventPausesMs[index];
            // A service that refused for load and said when to come back is not asked sooner.
            const int code = status.isValid() ? status.toInt() : 0;
            // Retry-After can lengthen the pause but not shorten it. After a first 503, "30" gives
            // 30 seconds, "2" leaves the 5, and "3600" is cut to 60. The product is taken in 64
            // bits because the largest int times 1000 would overflow.
            if ((code == 429 || (code >= 500 && code <= 599)) && reply->hasRawHeader("Retry-After"))
                if (const auto after = crmhttp::retryAfter(reply->rawHeader("Retry-After"), QDateTime::currentDateTimeUtc()))
                    wait = std::max(wait, int(std::min<qint64>(qint64(*after) * 1000, kLongestRetryAfterMs)));
            self->pause(wait, [self] { self->send(); });
        });
    }
};
}  // namespace

CustomApiEvents::Sender customApiHttpSender(QNetworkAccessManager& network, IntegrationConfig config,
                                            std::function<QDateTime()> now, CustomApiPause pause,
                                            std::function<void(const QString& why)> failed) {
    if (!now) now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!pause) pause = [](int ms, std::function<void()> then) { QTimer::singleShot(ms, QCoreApplication::instance(), std::move(then)); };
    QPointer<QNetworkAccessManager> net(&network);
    // The sender owns a copy of the configuration, so later changes to the settings do not reach
    // it; a new sender has to be made for them.
    return [net, config = std::move(config), now, pause, failed](const CustomApiEvent& e, std::function<void()> finished) {
        const auto setting = [&config](const char* key) { return config.settings.value(QLatin1String(key)); };
        QString kind = e.event;
        // The setting's name leaves out the prefix: "call_missed" is switched by "event_missed".
        if (kind.startsWith(QLatin1String("call_"))) kind = kind.mid(5);
        const QUrl url(setting("event_url").toString(), QUrl::StrictMode);
        // The main switch and the event's own switch must both be exactly "true", and the address
        // must pass carriesSecrets. An event held back here still calls `finished`, but not
        // `failed`, since nothing was tried.
        if (!net || setting("events_enabled").utf8() != "true" ||
            config.settings.value(QStringLiteral("event_") + kind).utf8() != "true" || !crmhttp::carriesSecrets(url)) {
            finished();
            return;
        }
        // Read once, so the document's timestamp and the signed stamp name the same moment.
        const QDateTime at = now().toUTC();
        QJsonObject document{{"event", e.event},
                             {"timestamp", at.toString(Qt::ISODate)},
                             {"call_id", e.callId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())},
                             {"direction", e.direction},
                             {"caller_number", e.phoneNumber}};
        if (e.durationSeconds) document.insert("duration_seconds", *e.durationSeconds);
        // Inserted after the standard fields, so an extra of the same name would replace one of
        // them.
        for (auto it = e.extraFields.cbegin(); it != e.extraFields.cend(); ++it)
            document.insert(it.key(), QJsonValue::fromVariant(it.value()));
        // Serialised once: the signature covers these exact bytes, and the same bytes are posted.
        const QByteArray body = QJsonDocument(document).toJson(QJsonDocument::Compact);  // keys sorted
        const QByteArray stamp = QByteArray::number(at.toSecsSinceEpoch());

        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        // Signed events follow a redirect only to the same scheme, host and port.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        const QString version = QCoreApplication::applicationVersion();
        request.setRawHeader("X-Talvane-Version", "TalvanePhone/" + (version.isEmpty() ? QByteArrayLiteral("3.3.0") : version.toUtf8()));
        request.setRawHeader("X-Talvane-Timestamp", stamp);
        if (const SecretText key = setting("api_key"); !key.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + QByteArray(key.utf8().data(), qsizetype(key.utf8().size())));
        if (const SecretText secret = setting("hmac_secret"); !secret.isEmpty()) {
            QMessageAuthenticationCode mac(QCryptographicHash::Sha256,
                                           QByteArray(secret.utf8().data(), qsizetype(secret.utf8().size())));
            // The signed text is the stamp, a dot and the body, as in "1700000000.{...}". The
            // receiver needs the timestamp header to compute the same value, and changing the
            // stamp alone breaks the signature.
            mac.addData(stamp + '.' + body);
            request.setRawHeader("X-Talvane-Signature", "sha256=" + mac.result().toHex());
        }
        // Set last, so a configured header replaces a built-in one of the same name. If the
        // setting cannot be read as headers, the event still goes out without them.
        if (const auto headers = crmhttp::configuredHeaders(setting("headers").toString()))
            for (const auto& [name, value] : *headers) request.setRawHeader(name, value);
        // An attempt on which no data moves for 10 seconds is aborted, which ends in the reply
        // handler as a failure and follows the usual retries.
        request.setTransferTimeout(10'000);
        auto post = std::make_shared<EventPost>();
        post->net = net;
        post->request = request;
        post->body = body;
        post->pause = pause;
        post->finished = std::move(finished);
        post->failed = failed;
        // Takes the id from the document, so the log shows the generated one when the event had
        // none.
        post->what = e.event + QStringLiteral(" of call ") + document.value("call_id").toString() + QStringLiteral(" to ") + config.name;
        post->send();
    };
}

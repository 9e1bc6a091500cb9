#include "state/customapievents.hpp"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <utility>

CustomApiEvents::CustomApiEvents(Seams seams) : seams_(std::move(seams)) {}

CustomApiEvents::~CustomApiEvents() { *alive_ = false; }

QVariantMap CustomApiEvents::buildCustomApiEventExtras(const ActiveCall& call, const QList<SIPAccount>& accounts) {
    QVariantMap extras;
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
        if (account != accounts.cend()) extras.insert(QStringLiteral("account_extension"), account->username);
    }
    return extras;
}

namespace {

// Serves the configurations one after the other: the next starts when the previous finished.
struct Delivery : std::enable_shared_from_this<Delivery> {
    CustomApiEvent event;
    QList<QUuid> configs;
    std::function<CustomApiEvents::Sender(const QUuid&)> active;
    std::weak_ptr<bool> hub;
    qsizetype next = 0;

    void run() {
        while (next < configs.size()) {
            if (auto alive = hub.lock(); !alive || !*alive) return;
            const QUuid id = configs.at(next++);
            CustomApiEvents::Sender send = active ? active(id) : CustomApiEvents::Sender{};
            if (!send) continue;  // enabled in the settings, but not running
            auto self = shared_from_this();
            send(event, [self] { self->run(); });
            return;
        }
    }
};

}  // namespace

void CustomApiEvents::pushCustomApiEvent(const QString& event, const ActiveCall& call, std::optional<int> seconds) {
    QList<QUuid> configs;
    if (seams_.integrations)
        for (const IntegrationConfig& c : seams_.integrations())
            if (c.enabled && c.type == IntegrationType::custom) configs.push_back(c.id);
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

CustomApiEvents::Sender customApiHttpSender(QNetworkAccessManager& network, IntegrationConfig config,
                                            std::function<QDateTime()> now) {
    if (!now) now = [] { return QDateTime::currentDateTimeUtc(); };
    QPointer<QNetworkAccessManager> net(&network);
    return [net, config = std::move(config), now](const CustomApiEvent& e, std::function<void()> finished) {
        const auto setting = [&config](const char* key) { return config.settings.value(QLatin1String(key)); };
        QString kind = e.event;
        if (kind.startsWith(QLatin1String("call_"))) kind = kind.mid(5);
        const QUrl url(setting("event_url").toString(), QUrl::StrictMode);
        if (!net || setting("events_enabled").utf8() != "true" ||
            config.settings.value(QStringLiteral("event_") + kind).utf8() != "true" || !url.isValid() ||
            url.scheme().isEmpty() || url.host().isEmpty()) {
            finished();
            return;
        }
        const QDateTime at = now().toUTC();
        QJsonObject document{{"event", e.event},
                             {"timestamp", at.toString(Qt::ISODate)},
                             {"call_id", e.callId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())},
                             {"direction", e.direction},
                             {"caller_number", e.phoneNumber}};
        if (e.durationSeconds) document.insert("duration_seconds", *e.durationSeconds);
        for (auto it = e.extraFields.cbegin(); it != e.extraFields.cend(); ++it)
            document.insert(it.key(), QJsonValue::fromVariant(it.value()));
        const QByteArray body = QJsonDocument(document).toJson(QJsonDocument::Compact);  // keys sorted
        const QByteArray stamp = QByteArray::number(at.toSecsSinceEpoch());

        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        const QString version = QCoreApplication::applicationVersion();
        request.setRawHeader("X-Talvane-Version", "TalvanePhone/" + (version.isEmpty() ? QByteArrayLiteral("3.3.0") : version.toUtf8()));
        request.setRawHeader("X-Talvane-Timestamp", stamp);
        if (const SecretText key = setting("api_key"); !key.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + QByteArray(key.utf8().data(), qsizetype(key.utf8().size())));
        if (const SecretText secret = setting("hmac_secret"); !secret.isEmpty()) {
            QMessageAuthenticationCode mac(QCryptographicHash::Sha256,
                                           QByteArray(secret.utf8().data(), qsizetype(secret.utf8().size())));
            mac.addData(stamp + '.' + body);
            request.setRawHeader("X-Talvane-Signature", "sha256=" + mac.result().toHex());
        }
        request.setTransferTimeout(10'000);
        QNetworkReply* reply = net->post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, finished] {
            reply->deleteLater();
            finished();
        });
    };
}

#pragma once
// Call events for the CRM integrations of the custom HTTP API type: the hub names the event
// and the call, the receiving integrations are picked from the settings, the call's details
// and the exchange's data become extra fields, and every integration gets the event at once, in
// the background, each delivery with retries of its own. Nothing is reported back: a missing
// integration is skipped and a failed delivery dropped.
#include "settings/models/callmodels.hpp"
#include "settings/models/integration.hpp"
#include "settings/models/sipaccount.hpp"

#include <QList>
#include <QString>
#include <QUuid>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QUrl;

// One event as an integration sends it.
struct CustomApiEvent {
    QString event;
    QString phoneNumber;
    QString direction;  // "incoming" or "outgoing"
    std::optional<int> durationSeconds;
    std::optional<QString> callId;
    QVariantMap extraFields;  // texts and whole numbers
};

class CustomApiEvents {
public:
    // Sends one event; `finished` runs on the main thread when it was sent, skipped or failed.
    using Sender = std::function<void(const CustomApiEvent& event, std::function<void()> finished)>;

    struct Seams {
        std::function<QList<IntegrationConfig>()> integrations;
        std::function<QList<SIPAccount>()> accounts;
        // The active custom HTTP integration of a configuration; empty when there is none.
        std::function<Sender(const QUuid& configId)> activeCustomIntegration;
    };
    explicit CustomApiEvents(Seams seams);
    ~CustomApiEvents();

    void pushCustomApiEvent(const QString& event, const ActiveCall& call, std::optional<int> seconds = std::nullopt);
    static QVariantMap buildCustomApiEventExtras(const ActiveCall& call, const QList<SIPAccount>& accounts);

private:
    Seams seams_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A custom HTTP integration's event delivery: sent only when its settings have
// "events_enabled" and "event_" + the kind (the name without "call_") exactly "true" and a
// valid "event_url" that may carry caller data (https, or http to loopback); the JSON
// document ("event", "timestamp", "call_id", "direction", "caller_number",
// "duration_seconds" when given, the extra fields merged last) is posted with its time
// stamp, the bearer key, the HMAC-SHA256 signature when those are set, and the configured
// "headers" last. Three attempts of 10 s at most, 5 s and then 15 s apart, each the same
// request; `pause` waits that long (a test's hand), `failed` hears of a post given up.
using CustomApiPause = std::function<void(int milliseconds, std::function<void()> then)>;
CustomApiEvents::Sender customApiHttpSender(QNetworkAccessManager& network, IntegrationConfig config,
                                            std::function<QDateTime()> now = {}, CustomApiPause pause = {},
                                            std::function<void(const QString& why)> failed = {});

namespace crmhttp {
// Credentials and caller data go only to https, or to http on this machine's loopback.
bool carriesSecrets(const QUrl& url);
// The extra header fields of a "headers" setting: a JSON object whose values are all
// texts; anything else gives nothing.
std::optional<QList<std::pair<QByteArray, QByteArray>>> configuredHeaders(const QString& json);
// A Retry-After value: whole seconds, or an HTTP date (seconds from `now` until then, 0 when
// past). Nothing for anything else.
std::optional<int> retryAfter(const QByteArray& value, const QDateTime& now);
}  // namespace crmhttp

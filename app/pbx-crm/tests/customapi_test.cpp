// The custom HTTP integration against a loopback receiver: the caller look-up with the
// number as one query value, and signed call events that the receiver checks on its own,
// delivered in at most three attempts.
#include "httpstandin.hpp"
#include "pbx-crm/customapi.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>
#include <QUrlQuery>

namespace crmtest::customapi {
namespace {

IntegrationConfig config(QMap<QString, QString> settings) {
    IntegrationConfig c;
    c.type = IntegrationType::custom;
    c.name = "Desk API";
    c.enabled = true;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) c.settings.insert(it.key(), SecretText::fromString(it.value()));
    return c;
}

// The signature as the receiver's own tool computes it, over the bytes it received.
QByteArray opensslSignature(const QByteArray& secret, const QByteArray& signedBytes) {
    QTemporaryFile file;
    if (!file.open()) return {};
    file.write(signedBytes);
    file.flush();
    QProcess openssl;
    openssl.start("openssl", {"dgst", "-sha256", "-hmac", QString::fromUtf8(secret), "-r", file.fileName()});
    if (!openssl.waitForFinished(10'000)) return {};
    return "sha256=" + openssl.readAllStandardOutput().split(' ').value(0).trimmed();
}

bool connectNow(CustomAPIIntegration& api) {
    bool done = false;
    api.connect([&](std::optional<IntegrationError>) { done = true; });
    return within(3000, [&] { return done; });
}

TEST(CustomApiTest, TheReceiverChecksTheSignatureOfEachAttemptAndAChangedByteFailsIt) {
    QList<int> statuses{500, 500, 204};
    HttpStandIn receiver([&](const HttpStandIn::Request&) { return HttpStandIn::Response{statuses.takeFirst(), {}, {}}; });
    QList<int> pauses;
    CustomAPIIntegration api(config({{"events_enabled", "true"},
                                     {"event_ringing", "true"},
                                     {"event_url", receiver.url("/events")},
                                     {"api_key", "k-123"},
                                     {"hmac_secret", "s3cret"},
                                     {"headers", R"({"X-Tenant":"blue"})"}}),
                             {[] { return QDateTime(QDate(2026, 12, 16), QTime(21, 0, 5), Qt::UTC); },
                              [&](int ms, std::function<void()> then) {
                                  pauses.push_back(ms);
                                  QTimer::singleShot(0, std::move(then));
                              }});
    ASSERT_TRUE(connectNow(api));
    CustomApiEvent event{"call_ringing", "+40 721 234 567", "incoming", std::nullopt, std::nullopt,
                         {{"direction", "outgoing"}, {"queue_wait_seconds", 12}}};
    bool finished = false;
    api.sendEvent(event, [&] { finished = true; });
    ASSERT_TRUE(within(5000, [&] { return finished; }));
    ASSERT_EQ(receiver.requests.size(), 3);
    EXPECT_EQ(pauses, (QList<int>{5000, 15000}));

    const auto& first = receiver.requests[0];
    for (const auto& r : receiver.requests) {
        EXPECT_EQ(r.body, first.body);  // the same request every time
        EXPECT_EQ(r.headers.value("x-talvane-signature"), first.headers.value("x-talvane-signature"));
    }
    EXPECT_EQ(first.headers.value("authorization"), "Bearer k-123");
    EXPECT_EQ(first.headers.value("x-tenant"), "blue");
    EXPECT_EQ(first.headers.value("x-talvane-timestamp"), "1797454805");
    const QByteArray stamp = first.headers.value("x-talvane-timestamp");
    EXPECT_EQ(first.headers.value("x-talvane-signature"), opensslSignature("s3cret", stamp + "." + first.body));
    QByteArray changed = first.body;
    changed[changed.size() / 2] = changed[changed.size() / 2] ^ 0x01;
    EXPECT_NE(first.headers.value("x-talvane-signature"), opensslSignature("s3cret", stamp + "." + changed));

    // Sorted keys, no added blanks; the extra "direction" replaces the standard one.
    const QJsonObject doc = QJsonDocument::fromJson(first.body).object();
    EXPECT_EQ(doc.value("direction"), "outgoing");
    EXPECT_EQ(doc.value("timestamp"), "2026-12-16T21:00:05Z");
    EXPECT_EQ(doc.value("call_id").toString().size(), 36);
    EXPECT_TRUE(first.body.startsWith(R"({"call_id":")")) << first.body.toStdString();
    EXPECT_TRUE(first.body.contains(R"(,"caller_number":"+40 721 234 567","direction":"outgoing","event":"call_ringing",)"));
}

TEST(CustomApiTest, EventsAreSentOnlyWhenSwitchedOnAndOnlyToAnAddressThatMayCarryThem) {
    HttpStandIn receiver([](const HttpStandIn::Request&) { return HttpStandIn::Response{204, {}, {}}; });
    const struct {
        const char* what;
        QMap<QString, QString> settings;
        const char* event;
        qsizetype sent;
    } cases[] = {
        {"switched on", {{"events_enabled", "true"}, {"event_answered_elsewhere", "true"}}, "call_answered_elsewhere", 1},
        {"events in capitals", {{"events_enabled", "TRUE"}, {"event_ringing", "true"}}, "call_ringing", 0},
        {"kind off", {{"events_enabled", "true"}, {"event_ringing", "1"}}, "call_ringing", 0},
        {"no prefix: its own kind", {{"events_enabled", "true"}, {"event_custom", "true"}}, "custom", 1},
        {"plain http to another host", {{"events_enabled", "true"}, {"event_ringing", "true"}, {"event_url", "http://192.0.2.1/e"}},
         "call_ringing", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QMap<QString, QString> settings = c.settings;
        if (!settings.contains("event_url")) settings.insert("event_url", receiver.url("/e"));
        CustomAPIIntegration api(config(settings));
        const qsizetype before = receiver.requests.size();
        bool finished = false;
        api.sendEvent({c.event, "201", "incoming", 5, "call-1", {}}, [&] { finished = true; });
        ASSERT_TRUE(within(3000, [&] { return finished; }));
        EXPECT_EQ(receiver.requests.size() - before, c.sent);
        if (c.sent) EXPECT_FALSE(receiver.requests.last().headers.contains("x-talvane-signature"));  // no secret
    }
}

TEST(CustomApiTest, AHostileCallerIdStaysOneQueryValue) {
    HttpStandIn service([](const HttpStandIn::Request& r) {
        if (r.path.startsWith("/who"))
            return HttpStandIn::Response{200, R"({"name":"Anna","company":7,"fields":[{"label":"Tier","value":"Gold","color":"gold"},{"label":1}]})", {}};
        return HttpStandIn::Response{304, {}, {}};
    });
    CustomAPIIntegration api(config({{"url", service.url("/")}, {"lookup_url", service.url("/who?n={phone}&again={phone}&k=1")}}));
    ASSERT_TRUE(connectNow(api));
    const QString hostile = "+40 7&admin=1/../?x#y";
    std::optional<IntegrationOutcome<std::optional<IntegrationData>>> out;
    api.lookupContact(hostile, [&](auto r) { out = std::move(r); });
    ASSERT_TRUE(within(3000, [&] { return out.has_value(); }));
    ASSERT_EQ(service.requests.size(), 1);
    const QUrlQuery query(QUrl(QString::fromLatin1(service.requests[0].path)).query());
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded),
              (QList<std::pair<QString, QString>>{{"n", hostile}, {"again", hostile}, {"k", "1"}}));
    ASSERT_TRUE(out->has_value() && out->value().has_value());
    const IntegrationData& d = *out->value();
    EXPECT_EQ(d.source, "Desk API");
    EXPECT_EQ(d.customerName, "Anna");
    EXPECT_FALSE(d.companyName);
    ASSERT_EQ(d.displayFields.size(), 1);
    EXPECT_EQ(d.displayFields[0].color, "gold");

    // The health address is base + "/health"; a 304 is healthy.
    std::optional<bool> healthy;
    api.testConnection([&](bool ok) { healthy = ok; });
    ASSERT_TRUE(within(3000, [&] { return healthy.has_value(); }));
    EXPECT_TRUE(*healthy);
    EXPECT_EQ(service.requests.last().path, "/health");
}

}  // namespace
}  // namespace crmtest::customapi

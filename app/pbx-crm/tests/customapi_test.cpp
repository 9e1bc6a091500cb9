// The custom HTTP integration against a loopback receiver: the caller look-up with the
// number as one query value, and signed call events that the receiver checks on its own,
// delivered in at most three attempts.
#include "calls/tests/handclock.hpp"
#include "httpstandin.hpp"
#include "pbx-crm/customapi.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QTemporaryFile>
#include <QUrlQuery>

namespace crmtest::customapi {
namespace {

using namespace std::chrono_literals;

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

// Each event's retries are its own: while the ringing event waits for its next attempt, the
// missed event of the same call goes at once. A refusal's Retry-After stretches the pause
// (up to a minute), never shortens it.
TEST(CustomApiTest, AnEventsRetriesHoldBackNoOtherEvent) {
    HttpStandIn receiver([](const HttpStandIn::Request& r) {
        const QString event = QJsonDocument::fromJson(r.body).object().value("event").toString();
        if (event == "call_ringing") return HttpStandIn::Response{503, {}, {"Retry-After: 7"}};
        if (event == "call_answered") return HttpStandIn::Response{429, {}, {"Retry-After: 3600"}};
        return HttpStandIn::Response{204, {}, {}};
    });
    QList<std::pair<int, std::function<void()>>> pauses;
    CustomAPIIntegration api(config({{"events_enabled", "true"},
                                     {"event_ringing", "true"},
                                     {"event_answered", "true"},
                                     {"event_missed", "true"},
                                     {"event_url", receiver.url("/events")}}),
                             {{}, [&](int ms, std::function<void()> then) { pauses.push_back({ms, std::move(then)}); }});
    ASSERT_TRUE(connectNow(api));
    const auto sent = [&](const char* event) {
        return std::count_if(receiver.requests.cbegin(), receiver.requests.cend(), [&](const HttpStandIn::Request& r) {
            return QJsonDocument::fromJson(r.body).object().value("event").toString() == QLatin1String(event);
        });
    };
    bool ringingDone = false, missedDone = false;
    api.sendEvent({"call_ringing", "0721234567", "incoming", std::nullopt, "call-1", {}}, [&] { ringingDone = true; });
    ASSERT_TRUE(within(3000, [&] { return pauses.size() == 1; }));
    EXPECT_EQ(pauses[0].first, 7000);  // Retry-After 7 s over the 5 s pause
    api.sendEvent({"call_missed", "0721234567", "incoming", std::nullopt, "call-1", {}}, [&] { missedDone = true; });
    ASSERT_TRUE(within(3000, [&] { return missedDone; }));
    EXPECT_EQ(sent("call_missed"), 1);
    EXPECT_EQ(sent("call_ringing"), 1);
    EXPECT_FALSE(ringingDone);
    auto next = std::move(pauses[0].second);
    next();
    ASSERT_TRUE(within(3000, [&] { return pauses.size() == 2; }));
    EXPECT_EQ(pauses[1].first, 15000);  // the 15 s pause is longer than what the service asked
    next = std::move(pauses[1].second);
    next();
    ASSERT_TRUE(within(3000, [&] { return ringingDone; }));
    EXPECT_EQ(sent("call_ringing"), 3);

    api.sendEvent({"call_answered", "0721234567", "incoming", std::nullopt, "call-2", {}}, [] {});
    ASSERT_TRUE(within(3000, [&] { return pauses.size() == 3; }));
    EXPECT_EQ(pauses[2].first, 60000);  // an hour asked: a minute at most
}

// The threads of this process whose name starts with `prefix` (as the kernel keeps it).
int threadsNamed(const QByteArray& prefix) {
    int n = 0;
    for (const QFileInfo& task : QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(task.absoluteFilePath() + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(prefix)) ++n;
    }
    return n;
}

// An integration that has talked to its service leaves no HTTP thread behind once it is gone
// and what it handed to deleteLater has run: a thread left would run on into the process's
// exit handlers.
TEST(CustomApiTest, AnIntegrationGoneLeavesNoHttpThreadBehind) {
    HttpStandIn receiver([](const HttpStandIn::Request&) { return HttpStandIn::Response{204, {}, {}}; });
    // What an earlier test handed to deleteLater goes first, and its HTTP thread with it: else
    // the count taken here holds a thread that ends during this test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    within(3000, [] { return threadsNamed("QNetworkAccessM") == 0; });
    const int before = threadsNamed("QNetworkAccessM");
    {
        CustomAPIIntegration api(config({{"events_enabled", "true"}, {"event_ringing", "true"}, {"event_url", receiver.url("/events")}}));
        ASSERT_TRUE(connectNow(api));
        bool done = false;
        api.sendEvent({"call_ringing", "0721234567", "incoming", std::nullopt, "call-1", {}}, [&] { done = true; });
        ASSERT_TRUE(within(3000, [&] { return done; }));
        EXPECT_GT(threadsNamed("QNetworkAccessM"), before) << "the request ran on no HTTP thread: the check sees nothing";
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(within(3000, [&] { return threadsNamed("QNetworkAccessM") == before; }))
        << threadsNamed("QNetworkAccessM") - before << " HTTP thread(s) outlived their integration";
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
        if (c.sent) {
            EXPECT_FALSE(receiver.requests.last().headers.contains("x-talvane-signature"));  // no secret
        }
    }
}

TEST(CustomApiTest, AHostileCallerIdStaysOneQueryValue) {
    HttpStandIn service([](const HttpStandIn::Request& r) {
        if (r.path.startsWith("/who"))
            return HttpStandIn::Response{200, R"({"name":"Anna","company":null,"fields":[{"label":"Tier","value":"Gold","color":"gold"},{"label":1}]})", {}};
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

// A refusal for load (429) or a failing server (5xx) is no answer about the caller, and an
// answer whose fields are not of their kinds is refused whole: each fails the look-up. A page
// the service does not have (404) still means it does not know the number.
TEST(CustomApiTest, RefusalsAndAnswersOfTheWrongShapeFailTheLookUp) {
    HttpStandIn::Response next;
    HttpStandIn service([&](const HttpStandIn::Request&) { return next; });
    CustomAPIIntegration api(config({{"lookup_url", service.url("/who?n={phone}")}}));
    ASSERT_TRUE(connectNow(api));
    const struct {
        const char* what;
        HttpStandIn::Response answer;
        std::optional<QString> error;  // none: the look-up succeeds
        std::optional<QString> name;
    } cases[] = {
        {"rate limited", {429, {}, {"Retry-After: 30"}}, QString("HTTP 429: Too many requests (retry after 30 s)"), {}},
        {"rate limited till a date", {429, {}, {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}},
         QString("HTTP 429: Too many requests (retry after 0 s)"), {}},
        {"server failing", {503, R"({"name":"Anna"})", {}}, QString("HTTP 503: Server error"), {}},
        {"server error", {500, {}, {}}, QString("HTTP 500: Server error"), {}},
        {"a name that is a number", {200, R"({"name":7})", {}}, QString("Invalid response from server"), {}},
        {"fields that are text", {200, R"({"name":"Anna","fields":"Gold"})", {}}, QString("Invalid response from server"), {}},
        {"not known here", {404, R"({"error":"no such number"})", {}}, std::nullopt, std::nullopt},
        {"a null for a field left out", {200, R"({"name":"Anna","company":null})", {}}, std::nullopt, QString("Anna")},
    };
    for (const auto& c : cases) {
        next = c.answer;
        std::optional<IntegrationOutcome<std::optional<IntegrationData>>> out;
        api.lookupContact("0721234567", [&](auto r) { out = std::move(r); });
        ASSERT_TRUE(within(3000, [&] { return out.has_value(); })) << c.what;
        if (c.error) {
            ASSERT_FALSE(out->has_value()) << c.what;
            EXPECT_EQ(out->error().description(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(out->has_value()) << c.what;
            EXPECT_EQ(out->value() ? out->value()->customerName : std::nullopt, c.name) << c.what;
        }
    }
}

// The transfer time-out notices only silence: a service that sends a byte now and then would
// hold the look-up for ever. Each request ends at its bound in all.
TEST(CustomApiTest, AServiceThatTricklesItsAnswerIsGivenUpAtTheRequestsBound) {
    HttpStandIn service([](const HttpStandIn::Request&) { return HttpStandIn::Response{200, R"({"name":"Anna"})", {}}; });
    service.hold = [](const HttpStandIn::Request&) { return true; };
    auto clock = std::make_shared<testsupport::HandClock>();
    CustomAPIIntegration api(config({{"lookup_url", service.url("/who?n={phone}")}}));
    api.setClock(clock);
    ASSERT_TRUE(connectNow(api));
    std::optional<IntegrationOutcome<std::optional<IntegrationData>>> out;
    api.lookupContact("0721234567", [&](auto r) { out = std::move(r); });
    ASSERT_TRUE(within(3000, [&] { return service.held.size() == 1; }));
    QTcpSocket* line = service.held.first().socket;
    line->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
    // A byte every second of the hand clock: never silent, never done.
    for (auto passed = 0ms; passed < CustomAPIIntegration::kRequestBound - 1s; passed += 1s) {
        clock->advance(1s);
        line->write(" ");
        line->flush();
        within(20, [] { return false; });
        ASSERT_FALSE(out.has_value()) << passed.count() << " ms";
    }
    clock->advance(1s);
    ASSERT_TRUE(within(3000, [&] { return out.has_value(); }));
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().description(), "No whole answer within 8 s");
}

// The bounds run on the application's clock, which must never end a wait early: a request's
// 8 s bound that ends at 7.6 s cuts off a server that keeps its word. Timers of several
// lengths at once, each measured on the steady clock.
TEST(CustomApiTest, TheApplicationsClockNeverEndsAWaitEarly) {
    const auto clock = KelvorScheduler::system();
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::steady_clock::duration>> fired;
    std::vector<KelvorScheduler::TaskPtr> tasks;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        const auto delay = std::chrono::milliseconds(600 + 97 * i);
        tasks.push_back(clock->after(delay, [&fired, delay, start] {
            fired.emplace_back(delay, std::chrono::steady_clock::now() - start);
        }));
    }
    ASSERT_TRUE(within(5000, [&] { return fired.size() == 12; }));
    for (const auto& [delay, after] : fired)
        EXPECT_GE(after, delay) << delay.count() << " ms ended after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";
}

// A reply that says nothing more once aborted, as Qt's replies do when an error comes twice:
// the bound alone must still answer the caller, once, and the reply's late end changes nothing.
TEST(CustomApiTest, TheBoundAnswersTheCallerWhenAnAbortedReplyNeverSaysItFinished) {
    struct MuteReply : QNetworkReply {
        int aborts = 0;
        MuteReply() { open(QIODevice::ReadOnly); }
        void abort() override { ++aborts; }
        qint64 readData(char*, qint64) override { return 0; }
        void end() {
            setFinished(true);
            emit finished();
        }
    };
    testsupport::HandClock clock;
    auto* reply = new MuteReply;
    int calls = 0;
    std::optional<IntegrationOutcome<crmhttp::Answer>> out;
    crmhttp::collect(reply, clock, 8s, [&](IntegrationOutcome<crmhttp::Answer> r) {
        ++calls;
        out = std::move(r);
    });
    clock.advance(7s);
    EXPECT_EQ(calls, 0);
    clock.advance(1s);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(reply->aborts, 1);
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().description(), "No whole answer within 8 s");
    QPointer<QNetworkReply> watched(reply);
    reply->end();
    clock.advance(10s);
    EXPECT_EQ(calls, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull()) << "the given-up reply was never freed";
}

}  // namespace
}  // namespace crmtest::customapi

// The registry of CRM integrations with integrations the test drives by hand: activation and
// its minute between attempts on a hand clock, look-ups in parallel merged by name, an
// integration whose look-up fails kept live, one refusing for load held back, and each
// look-up ended at its bound with the answers that came.
#include "calls/tests/handclock.hpp"
#include "httpstandin.hpp"
#include "odoostandin.hpp"
#include "pbx-crm/crmlaunch.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "settings/log.hpp"
#include "state/crmcoordinator.hpp"
#include "state/customapievents.hpp"
#include "state/numbercaches.hpp"
#include "testing/refusingport.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>

namespace crmtest::registry {
namespace {

// The registry's wall clock and its timers' clock, moved together by the test.
struct HandClock {
    QDateTime at = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    std::shared_ptr<testsupport::HandClock> ticks = std::make_shared<testsupport::HandClock>();
    void advance(double seconds) {
        const auto ms = std::chrono::milliseconds(qint64(seconds * 1000.0));
        at = at.addMSecs(ms.count());
        ticks->advance(ms);
    }
};

// An integration whose answers the test sets; it counts what the registry asks of it.
struct Script {
    std::optional<IntegrationError> connectError;
    std::optional<IntegrationError> lookupError;
    std::optional<IntegrationData> answer;
    int delayMs = 0;
    bool holdConnect = false;  // connects wait in `connecting` until the test answers them
    bool holdLookups = false;  // look-ups wait in `held`
    std::vector<Integration::Done> connecting;
    std::vector<Integration::LookupDone> held;
    int connects = 0;
    int lookups = 0;
    int disconnects = 0;
};

class Scripted : public Integration {
public:
    Scripted(IntegrationConfig c, Script& s) : Integration(std::move(c)), s_(s) {}
    void connect(Done done) override {
        ++s_.connects;
        if (s_.holdConnect) return s_.connecting.push_back(std::move(done));
        QTimer::singleShot(0, [done, e = s_.connectError] { done(e); });
    }
    void disconnect() override { ++s_.disconnects; }
    void lookupContact(const QString&, LookupDone done) override {
        ++s_.lookups;
        if (s_.holdLookups) return s_.held.push_back(std::move(done));
        IntegrationOutcome<std::optional<IntegrationData>> out = s_.answer;
        if (s_.lookupError) out = std::unexpected(*s_.lookupError);
        QTimer::singleShot(s_.delayMs, [done, out] { done(out); });
    }

private:
    Script& s_;
};

// What `source` answers for a caller it knows as `customer`.
IntegrationData found(const QString& source, const QString& customer) {
    IntegrationData d;
    d.source = source;
    d.customerName = customer;
    return d;
}

IntegrationConfig config(const QString& name, IntegrationType type = IntegrationType::custom, bool enabled = true) {
    IntegrationConfig c;
    c.name = name;
    c.type = type;
    c.enabled = enabled;
    return c;
}

class RegistryTest : public ::testing::Test {
protected:
    RegistryTest()
        : manager_({[this] { return configs_; }, [this] { return clock_.at; },
                    [this](const IntegrationConfig& c) { return std::make_shared<Scripted>(c, scripts_[c.name]); },
                    clock_.ticks}) {}
    CRMLookupOutcome ask(const QString& number = "0721234567") {
        std::optional<CRMLookupOutcome> out;
        manager_.lookupCaller(number, [&](CRMLookupOutcome a) { out = std::move(a); });
        EXPECT_TRUE(within(5000, [&] { return out.has_value(); }));
        return out.value_or(std::unexpected(QStringLiteral("(no end)")));
    }
    // A look-up that answered (found something or nothing).
    CRMAnswers lookUp(const QString& number = "0721234567") {
        const CRMLookupOutcome out = ask(number);
        EXPECT_TRUE(out.has_value()) << out.error().toStdString();
        return out.value_or(CRMAnswers{});
    }
    // Why a look-up failed; "(answered)" when it did not.
    QString failure(const QString& number = "0721234567") {
        const CRMLookupOutcome out = ask(number);
        return out ? QStringLiteral("(answered)") : out.error();
    }
    HandClock clock_;
    QList<IntegrationConfig> configs_;
    std::map<QString, Script> scripts_;
    IntegrationManager manager_;
};

TEST_F(RegistryTest, AFailedActivationWaitsAMinuteAndAFailedLookUpReconnectsAtOnce) {
    configs_ = {config("Desk")};
    Script& desk = scripts_["Desk"];
    desk.connectError = IntegrationError::http(503);
    EXPECT_EQ(failure(), "no CRM integration connected");
    EXPECT_EQ(desk.connects, 1);
    const IntegrationStatus failed = manager_.integrationStatuses().value(configs_[0].id);
    EXPECT_FALSE(failed.connected);
    EXPECT_EQ(failed.error, "HTTP 503: ");
    EXPECT_EQ(failed.lastOperation, "connect");
    EXPECT_EQ(failed.lastFailAt, clock_.at);
    EXPECT_FALSE(failed.lastOkAt);

    desk.connectError.reset();
    const struct {
        double advance;
        int connects;
    } steps[] = {{30, 1}, {29.9, 1}, {0.1, 2}};
    for (const auto& s : steps) {
        clock_.advance(s.advance);
        ask();
        EXPECT_EQ(desk.connects, s.connects) << "after " << s.advance << " s more";
    }
    ASSERT_TRUE(manager_.activeIntegrations().contains(configs_[0].id));

    // A look-up that fails is a failure of that look-up only: the integration stays live,
    // and the next caller is asked about at once, without a new connection.
    const IntegrationError failures[] = {IntegrationError::of(IntegrationError::Kind::transport, "Connection refused"),
                                         IntegrationError::http(500, "Server error"),
                                         IntegrationError::of(IntegrationError::Kind::invalidResponse)};
    for (const IntegrationError& e : failures) {
        desk.lookupError = e;
        const QString unreadable = e.kind == IntegrationError::Kind::invalidResponse ? QString(kCRMAnswersUnreadable) : QString();
        EXPECT_EQ(failure(), "Desk: " + e.description() + unreadable);
        EXPECT_TRUE(manager_.activeIntegrations().contains(configs_[0].id)) << e.description().toStdString();
        const IntegrationStatus status = manager_.integrationStatuses().value(configs_[0].id);
        EXPECT_EQ(status.lastOperation, "lookup");
        EXPECT_FALSE(status.connected);
        EXPECT_EQ(status.error, e.description());
    }
    EXPECT_EQ(desk.disconnects, 0);
    desk.lookupError.reset();
    desk.answer = found("Desk", "Anna");
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    EXPECT_EQ(desk.connects, 2);
    EXPECT_TRUE(manager_.integrationStatuses().value(configs_[0].id).connected);
}

// A service that refused and said when to come back (Retry-After) is not asked before then,
// however many callers ring meanwhile; a server error without a time is asked again at the
// next call.
TEST_F(RegistryTest, ARefusalsRetryAfterKeepsItsIntegrationOutUntilThen) {
    configs_ = {config("Desk")};
    Script& desk = scripts_["Desk"];
    IntegrationError limited = IntegrationError::http(429, "Too many requests");
    limited.retryAfterSeconds = 30;
    desk.lookupError = limited;
    EXPECT_EQ(failure(), "Desk: HTTP 429: Too many requests (retry after 30 s)");
    EXPECT_EQ(manager_.integrationStatuses().value(configs_[0].id).error, "HTTP 429: Too many requests (retry after 30 s)");
    desk.lookupError.reset();
    desk.answer = found("Desk", "Anna");
    for (int i = 0; i < 5; ++i) {
        clock_.advance(5.9);
        EXPECT_EQ(failure(), QString("Desk: held back %1 s more after a refusal").arg(30 - 6 * i - 5)) << i;
    }
    EXPECT_EQ(desk.connects, 1);
    EXPECT_EQ(desk.lookups, 1);
    clock_.advance(0.6);  // 30.1 s after the refusal
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    EXPECT_EQ(desk.connects, 1);

    desk.lookupError = IntegrationError::http(503, "Server error");
    EXPECT_EQ(failure(), "Desk: HTTP 503: Server error");
    desk.lookupError.reset();
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    EXPECT_EQ(desk.lookups, 4);
}

// A refusal for load that says nothing of when to come back holds its service back all the
// same, each time twice as long, until it answers again.
TEST_F(RegistryTest, ARefusalForLoadWithoutRetryAfterBacksOffAndAnAnswerEndsIt) {
    configs_ = {config("Desk")};
    Script& desk = scripts_["Desk"];
    desk.answer = found("Desk", "Anna");
    desk.lookupError = IntegrationError::http(429, "Too many requests");
    int asked = 0;
    for (const int hold : {2, 4, 8, 16}) {
        EXPECT_EQ(failure(), "Desk: HTTP 429: Too many requests");
        EXPECT_EQ(desk.lookups, ++asked);
        clock_.advance(hold - 0.1);
        EXPECT_EQ(failure(), "Desk: held back 1 s more after a refusal") << hold;
        EXPECT_EQ(desk.lookups, asked) << "asked again within " << hold << " s";
        clock_.advance(0.1);
    }
    desk.lookupError.reset();
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    desk.lookupError = IntegrationError::http(429, "Too many requests");
    EXPECT_EQ(failure(), "Desk: HTTP 429: Too many requests");
    clock_.advance(2);  // back to the first hold
    desk.lookupError.reset();
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    EXPECT_EQ(desk.connects, 1);
}

// An integration still connecting, or slow to answer, holds back no other: each answer is heard
// as it comes, and the look-up ends at its bound with what came.
TEST_F(RegistryTest, EachAnswerIsHeardAsItComesAndTheLookUpEndsAtItsBound) {
    configs_ = {config("Slow"), config("Fast"), config("Late")};
    scripts_["Slow"].holdConnect = true;
    scripts_["Fast"].answer = found("Fast", "Anna");
    scripts_["Late"].holdLookups = true;
    std::optional<CRMLookupOutcome> out;
    QList<QStringList> heard;
    manager_.lookupCaller("0721234567", [&](CRMLookupOutcome a) { out = std::move(a); },
                          [&](const CRMAnswers& soFar) { heard.push_back(soFar.keys()); });
    ASSERT_TRUE(within(3000, [&] { return !heard.isEmpty(); }));
    EXPECT_EQ(heard, QList<QStringList>{{"Fast"}});
    EXPECT_EQ(scripts_["Late"].lookups, 1);
    clock_.advance(double(IntegrationManager::kLookupBound.count()) / 1000.0 - 0.1);
    within(50, [] { return false; });
    EXPECT_FALSE(out.has_value());
    clock_.advance(0.1);
    ASSERT_TRUE(within(3000, [&] { return out.has_value(); }));
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(out->value().keys(), QStringList{"Fast"});

    // Late answers after the end change nothing of it; the slow one connects and is asked next time.
    for (auto& done : std::exchange(scripts_["Late"].held, {})) done(std::optional(found("Late", "Bo")));
    for (auto& done : std::exchange(scripts_["Slow"].connecting, {})) done(std::nullopt);
    within(50, [] { return false; });
    EXPECT_EQ(out->value().keys(), QStringList{"Fast"});
    scripts_["Late"].holdLookups = false;
    scripts_["Late"].answer = found("Late", "Bo");
    scripts_["Slow"].answer = found("Slow", "Cy");
    EXPECT_EQ(lookUp().keys(), (QStringList{"Fast", "Late", "Slow"}));
    EXPECT_EQ(scripts_["Slow"].connects, 1);
}

TEST_F(RegistryTest, LookUpsRunInParallelAndOnlyEligibleConfigurationsTakePart) {
    configs_ = {config("Slow"), config("Fast"), config("Quiet"), config("Off", IntegrationType::custom, false),
                config("Zoho", IntegrationType::zoho)};
    scripts_["Slow"].delayMs = 300;
    scripts_["Slow"].answer = found("Slow", "From slow");
    scripts_["Fast"].delayMs = 300;
    scripts_["Fast"].answer = found("Fast", "From fast");
    QElapsedTimer elapsed;
    elapsed.start();
    const CRMAnswers answers = lookUp();
    EXPECT_LT(elapsed.elapsed(), 550);  // side by side, not one after the other
    EXPECT_EQ(answers.keys(), (QStringList{"Fast", "Slow"}));
    EXPECT_EQ(scripts_["Quiet"].lookups, 1);
    EXPECT_EQ(scripts_.count("Off") + scripts_.count("Zoho"), 0u);
    EXPECT_EQ(manager_.integrationStatuses().size(), 3);

    manager_.shutdownIntegration(configs_[0].id);
    EXPECT_EQ(scripts_["Slow"].disconnects, 1);
    EXPECT_FALSE(manager_.integrationStatuses().contains(configs_[0].id));
}

// Nothing found is an answer only when every integration asked gave one: with one that failed,
// the look-up failed, naming it; what another found still comes through.
TEST_F(RegistryTest, ALookUpThatFoundNothingWhileOneFailedIsAFailureNotAMiss) {
    configs_ = {config("Desk"), config("Quiet")};
    IntegrationError limited = IntegrationError::http(429, "Too many requests");
    limited.retryAfterSeconds = 30;
    scripts_["Desk"].lookupError = limited;
    EXPECT_EQ(failure(), "Desk: HTTP 429: Too many requests (retry after 30 s)");

    clock_.advance(31);
    scripts_["Desk"].lookupError = IntegrationError::http(503, "Server error");
    scripts_["Quiet"].answer = found("Quiet", "Anna");
    EXPECT_EQ(lookUp().keys(), QStringList{"Quiet"});
}

// The real integrations against a loopback port nothing serves: an Odoo whose log-in fails and
// a custom HTTP service whose look-up fails, again and again, without taking the process down.
// With no integration to ask, a burst of callers (every channel of a busy exchange) finds
// nothing for each, at once: none waits its turn behind look-ups that ask no one, and none is
// dropped from that queue and told as a failure ("CRM could not be reached").
TEST_F(RegistryTest, WithNoIntegrationEveryCallerOfABurstFindsNothingAndNoneFails) {
    configs_ = {config("Off", IntegrationType::custom, false)};
    NumberCaches caches{{[] { return QDateTime::currentDateTimeUtc(); }, {}, {}}};
    CRMCoordinator crm(caches, [this](const QString& number, std::function<void(CRMLookupOutcome)> done) {
        manager_.lookupCaller(number, std::move(done));
    });
    constexpr int callers = 2 * (CRMCoordinator::kMaxInFlight + CRMCoordinator::kMaxQueued);
    std::map<int, CRMCoordinator::Outcome> heard;
    for (int i = 0; i < callers; ++i) {
        const QString number = QString("0791%1").arg(i, 6, 10, QChar('0'));
        crm.lookUp(number, NumberCaches::normalizePhoneKey(number), [&heard, i](CRMCoordinator::Outcome n) { heard[i] = n; });
    }
    ASSERT_TRUE(within(3000, [&] { return int(heard.size()) == callers; })) << heard.size() << " of " << callers;
    for (const auto& [i, outcome] : heard) EXPECT_EQ(outcome, CRMCoordinator::Outcome(0)) << i;
    EXPECT_EQ(scripts_.size(), 0u) << "an integration was made";
}

// A custom HTTP service whose look-ups fail (a server error, a malformed answer, silence past
// the bound) still gets every call event, each call's ringing and missed alike; an event its
// receiver refuses three times is given up with a line in the log, never in silence.
TEST(RegistryRealIntegrations, ACustomServicesFailedLookUpsLoseNoCallEvent) {
    auto clock = std::make_shared<testsupport::HandClock>();
    const auto ms = [clock] { return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count()); };
    int lookupAnswer = 0;  // which failure the next look-up meets
    bool refuseEvents = false;
    HttpStandIn service([&](const HttpStandIn::Request& r) {
        if (r.path.startsWith("/events")) return HttpStandIn::Response{refuseEvents ? 500 : 204, {}, {}};
        switch (lookupAnswer % 3) {
        case 0: return HttpStandIn::Response{500, "<html>down</html>", {}};
        case 1: return HttpStandIn::Response{200, R"({"name":["not","text"]})", {}};
        default: return HttpStandIn::Response{200, R"({"name":"Anna"})", {}};  // held: never sent in time
        }
    });
    service.now = ms;
    service.hold = [&](const HttpStandIn::Request& r) { return !r.path.startsWith("/events") && lookupAnswer % 3 == 2; };
    IntegrationConfig desk(QUuid::createUuid(), IntegrationType::custom, "Desk", true,
                           {{"lookup_url", SecretText::fromString(service.url("/who?n={phone}"))},
                            {"events_enabled", SecretText::fromString("true")},
                            {"event_ringing", SecretText::fromString("true")},
                            {"event_missed", SecretText::fromString("true")},
                            {"event_url", SecretText::fromString(service.url("/events"))}},
                           false, false);
    IntegrationManager registry({[&] { return QList<IntegrationConfig>{desk}; }, {}, {}, clock});
    std::vector<std::function<void()>> pauses;
    CustomApiEvents events({[&] { return QList<IntegrationConfig>{desk}; }, [] { return QList<SIPAccount>{}; },
                            [&](const QUuid& id) { return liveCustomApiSender(registry, id); }});
    registry.initializeIntegration(desk);
    ASSERT_TRUE(within(3000, [&] { return registry.activeIntegrations().contains(desk.id); }));

    const auto eventsOf = [&](const char* name) {
        QList<qint64> at;
        for (qsizetype i = 0; i < service.requests.size(); ++i)
            if (QJsonDocument::fromJson(service.requests[i].body).object().value("event") == QLatin1String(name))
                at.push_back(service.receivedAt[i]);
        return at;
    };
    constexpr int calls = 6;
    for (int call = 0; call < calls; ++call) {
        SCOPED_TRACE(call);
        lookupAnswer = call;
        ActiveCall ringing;
        ringing.id = QString("call-%1").arg(call);
        ringing.remoteAddress = QString("072100000%1").arg(call);
        ringing.direction = CallDirection::incoming;
        std::optional<CRMLookupOutcome> out;
        registry.lookupCaller(ringing.remoteAddress, [&](CRMLookupOutcome a) { out = std::move(a); });
        events.pushCustomApiEvent("call_ringing", ringing);
        if (call % 3 == 2) {
            ASSERT_TRUE(within(3000, [&] { return service.held.size() == 1; }));
            clock->advance(IntegrationManager::kLookupBound);
        }
        ASSERT_TRUE(within(3000, [&] { return out.has_value(); }));
        EXPECT_FALSE(out->has_value());
        ringing.state = CallState::ended;
        events.pushCustomApiEvent("call_missed", ringing);
        ASSERT_TRUE(within(3000, [&] { return eventsOf("call_missed").size() == call + 1; }));
        EXPECT_TRUE(registry.activeIntegrations().contains(desk.id));
        service.held.clear();
        clock->advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(eventsOf("call_ringing").size(), calls);
    EXPECT_EQ(eventsOf("call_missed").size(), calls);
    std::cout << "events delivered under failing look-ups: " << eventsOf("call_ringing").size() + eventsOf("call_missed").size()
              << " of " << 2 * calls << "\n";

    // A receiver that refuses: three attempts, then a line saying the event was given up.
    refuseEvents = true;
    QStringList logged;
    tvplog::setSink([&](const QString& line) { logged << line; });
    ActiveCall last;
    last.id = "call-last";
    last.remoteAddress = "0721000099";
    last.direction = CallDirection::incoming;
    events.pushCustomApiEvent("call_missed", last);
    // The pauses run on the hand clock: it moves to a pause's end once one is waiting.
    const qint64 first = ms();
    ASSERT_TRUE(within(5000, [&] {
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& t : clock->timers)
            if (!t->cancelled && !t->done && (!next || t->due < *next)) next = t->due;
        if (next) clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock->now()));
        return logged.filter("given up").size() == 1;
    }));
    tvplog::setSink({});
    const QList<qint64> attempts = eventsOf("call_missed").mid(calls);
    ASSERT_EQ(attempts.size(), 3);
    // At once, then after pauses of 5 s and 15 s.
    EXPECT_EQ(attempts, (QList<qint64>{first, first + 5000, first + 20000}));
    std::cout << "a refused event's attempts at +" << attempts[0] - first << ", +" << attempts[1] - first << " and +"
              << attempts[2] - first << " ms\n";
    EXPECT_TRUE(logged.contains("[CustomAPI] call_missed of call call-last to Desk given up after 3 attempts: HTTP 500: "))
        << logged.join('\n').toStdString();
}

// An Odoo that answers each request 40 s late (its log-in, its two field probes and its
// searches chain) and a custom service that answers in half a second: the custom answer is
// heard at once, and the whole look-up ends at its bound, whatever Odoo still has to ask.
TEST(RegistryRealIntegrations, ASlowChainOfRequestsHoldsNeitherTheOtherAnswerNorTheLookUpPastItsBound) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<testsupport::HandClock>();
    const auto ms = [clock] { return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count()); };
    OdooStandIn odoo;
    odoo.http().now = ms;
    odoo.http().hold = [](const HttpStandIn::Request&) { return true; };
    HttpStandIn custom([](const HttpStandIn::Request&) { return HttpStandIn::Response{200, R"({"name":"Anna"})", {}}; });
    custom.now = ms;
    custom.hold = [](const HttpStandIn::Request&) { return true; };
    const IntegrationConfig slow = odooConfig(odoo.url());
    const IntegrationConfig desk(QUuid::createUuid(), IntegrationType::custom, "Desk", true,
                                 {{"lookup_url", SecretText::fromString(custom.url("/who?n={phone}"))}}, false, false);
    IntegrationManager registry({[&] { return QList<IntegrationConfig>{slow, desk}; }, {}, {}, clock});
    // Each stand-in answers a request once it has waited its delay on the hand clock.
    const auto answerDue = [&](HttpStandIn& http, qint64 delay) {
        return http.release([&](const HttpStandIn::Request& r) {
            for (qsizetype i = 0; i < http.requests.size(); ++i)
                if (&http.requests[i] != &r && http.requests[i].path == r.path && http.requests[i].body == r.body)
                    return ms() - http.receivedAt[i] >= delay;
            return false;
        });
    };
    qint64 longest = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const qint64 start = ms();
        std::optional<CRMLookupOutcome> out;
        std::optional<qint64> firstHeard, endedAt;
        registry.lookupCaller(QString("072100100%1").arg(round), [&](CRMLookupOutcome a) {
            out = std::move(a);
            endedAt = ms();
        }, [&](const CRMAnswers& soFar) {
            if (!firstHeard && soFar.contains("Desk")) firstHeard = ms();
        });
        ASSERT_TRUE(within(3000, [&] { return custom.held.size() == 1; }));
        ASSERT_TRUE(within(20000, [&] {
            within(2, [] { return false; });
            answerDue(odoo.http(), 40'000);
            // The clock waits while the custom answer is on its way.
            if (answerDue(custom, 500) > 0 && !within(3000, [&] { return firstHeard.has_value(); })) return true;
            if (!out) clock->advance(100ms);
            return out.has_value() || ms() - start > 300'000;
        }));
        ASSERT_TRUE(out && out->has_value());
        EXPECT_EQ(out->value().keys(), QStringList{"Desk"});
        ASSERT_TRUE(firstHeard.has_value());
        EXPECT_LE(*firstHeard - start, 600);
        EXPECT_LE(*endedAt - start, IntegrationManager::kLookupBound.count());
        longest = std::max(longest, *endedAt - start);
        std::cout << "round " << round << ": custom answer heard after " << *firstHeard - start << " ms, look-up ended after "
                  << *endedAt - start << " ms\n";
        // Odoo goes on at its own pace between the rounds (its log-in and probes take 120 s).
        for (int i = 0; i < 1300; ++i) {
            clock->advance(100ms);
            answerDue(odoo.http(), 40'000);
            within(1, [] { return false; });
        }
    }
    EXPECT_TRUE(registry.activeIntegrations().contains(slow.id)) << "Odoo never connected at its pace";
    std::cout << "longest look-up with Odoo answering each request in 40 s: " << longest << " ms (hand clock); "
              << "Odoo requests seen: " << odoo.requests().size() << "\n";
}

TEST(RegistryRealIntegrations, OneThatFailsOnARefusedConnectionGoesWithoutTakingTheRegistryDown) {
    const testsupport::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const QString refused = QStringLiteral("http://127.0.0.1:%1").arg(closed.port());
    const auto secret = [](const char* text) { return SecretText::fromString(QString::fromLatin1(text)); };
    const struct {
        const char* name;
        IntegrationConfig config;
    } cases[] = {
        {"Odoo's log-in", IntegrationConfig(QUuid::createUuid(), IntegrationType::odoo, "Odoo", true,
                                            {{"url", SecretText::fromString(refused)}, {"database", secret("prod")},
                                             {"username", secret("admin")}, {"password", secret("pw")}},
                                            false, false)},
        {"a custom service's look-up", IntegrationConfig(QUuid::createUuid(), IntegrationType::custom, "Desk", true,
                                                         {{"url", SecretText::fromString(refused)},
                                                          {"lookup_url", SecretText::fromString(refused + "/caller?phone={phone}")}},
                                                         false, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntegrationManager manager({[&] { return QList<IntegrationConfig>{c.config}; }, {}, {}, {}});
        manager.activationRetryFloor = 0;
        for (int round = 0; round < 25; ++round) {
            std::optional<CRMLookupOutcome> out;
            manager.lookupCaller("0721234567", [&](CRMLookupOutcome a) { out = std::move(a); });
            ASSERT_TRUE(within(5000, [&] { return out.has_value(); }));
            EXPECT_FALSE(out->has_value());
            within(20, [] { return false; });
        }
        // Odoo never connected; the custom service did, and stays live through its failures.
        EXPECT_EQ(manager.activeIntegrations().contains(c.config.id), c.config.type == IntegrationType::custom);
        EXPECT_FALSE(manager.integrationStatuses().value(c.config.id).connected);
    }
}

}  // namespace
}  // namespace crmtest::registry

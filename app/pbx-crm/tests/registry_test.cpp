// The registry of CRM integrations with integrations the test drives by hand: activation and
// its minute between attempts on a hand clock, look-ups in parallel merged by name, and an
// integration whose look-up fails dropped and connected again by the next look-up.
#include "httpstandin.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "state/crmcoordinator.hpp"
#include "state/numbercaches.hpp"

#include <QTcpServer>
#include <QTimer>

namespace crmtest::registry {
namespace {

struct HandClock {
    QDateTime at = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    void advance(double seconds) { at = at.addMSecs(qint64(seconds * 1000.0)); }
};

// An integration whose answers the test sets; it counts what the registry asks of it.
struct Script {
    std::optional<IntegrationError> connectError;
    std::optional<IntegrationError> lookupError;
    std::optional<IntegrationData> answer;
    int delayMs = 0;
    int connects = 0;
    int lookups = 0;
    int disconnects = 0;
};

class Scripted : public Integration {
public:
    Scripted(IntegrationConfig c, Script& s) : Integration(std::move(c)), s_(s) {}
    void connect(Done done) override {
        ++s_.connects;
        QTimer::singleShot(0, [done, e = s_.connectError] { done(e); });
    }
    void disconnect() override { ++s_.disconnects; }
    void lookupContact(const QString&, LookupDone done) override {
        ++s_.lookups;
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
                    [this](const IntegrationConfig& c) { return std::make_shared<Scripted>(c, scripts_[c.name]); }}) {}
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

    // A look-up that throws drops it; the next look-up connects it again without waiting.
    desk.lookupError = IntegrationError::of(IntegrationError::Kind::transport, "Connection refused");
    EXPECT_EQ(failure(), "Desk: Connection refused");
    EXPECT_FALSE(manager_.activeIntegrations().contains(configs_[0].id));
    EXPECT_EQ(desk.disconnects, 1);
    const IntegrationStatus dropped = manager_.integrationStatuses().value(configs_[0].id);
    EXPECT_EQ(dropped.lastOperation, "lookup");
    EXPECT_EQ(dropped.error, "Connection refused");
    desk.lookupError.reset();
    desk.answer = found("Desk", "Anna");
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    EXPECT_EQ(desk.connects, 3);
    EXPECT_TRUE(manager_.integrationStatuses().value(configs_[0].id).connected);
}

// A service that refused and said when to come back (Retry-After) is not asked before then,
// however many callers ring meanwhile; a refusal without a time is retried at the next call.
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
        EXPECT_EQ(failure(), "no CRM integration connected") << i;
    }
    EXPECT_EQ(desk.connects, 1);
    EXPECT_EQ(desk.lookups, 1);
    clock_.advance(0.6);  // 30.1 s after the refusal
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    EXPECT_EQ(desk.connects, 2);

    desk.lookupError = IntegrationError::http(503, "Server error");
    EXPECT_EQ(failure(), "Desk: HTTP 503: Server error");
    desk.lookupError.reset();
    EXPECT_EQ(lookUp().value("Desk").customerName, "Anna");
    EXPECT_EQ(desk.connects, 3);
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
// a custom HTTP service whose look-up fails both leave the registry holding nothing, which is
// when each dies with the answer that failed it. Again and again, without taking the process
// down with them.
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

TEST(RegistryRealIntegrations, OneThatFailsOnARefusedConnectionGoesWithoutTakingTheRegistryDown) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString refused = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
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
        IntegrationManager manager({[&] { return QList<IntegrationConfig>{c.config}; }, {}, {}});
        manager.activationRetryFloor = 0;
        for (int round = 0; round < 25; ++round) {
            std::optional<CRMLookupOutcome> out;
            manager.lookupCaller("0721234567", [&](CRMLookupOutcome a) { out = std::move(a); });
            ASSERT_TRUE(within(5000, [&] { return out.has_value(); }));
            EXPECT_FALSE(out->has_value());
            within(20, [] { return false; });
        }
        EXPECT_FALSE(manager.activeIntegrations().contains(c.config.id));
        EXPECT_FALSE(manager.integrationStatuses().value(c.config.id).connected);
    }
}

}  // namespace
}  // namespace crmtest::registry

#pragma once
// The provisioning tests' fixture: a private home with a secure store and settings store,
// the HTTPS stand-in, and a manager pointed at it with short time-outs and a hand-driven clock.
#include "calls/tests/handclock.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"
#include "standin.hpp"

#include <QJsonDocument>
#include <QTimeZone>

namespace provtest {

// The hand-driven clock of the heartbeat and recovery timers; each timer started is noted in
// `calls` by its period ("heartbeat": 300 s, "recovery": 900 s).
class Timers final : public KelvorScheduler {
public:
    explicit Timers(QStringList& calls) : calls_(calls) {}
    TaskPtr startAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        return clock.after(delay, std::move(work));
    }
    TaskPtr startEvery(std::chrono::milliseconds interval, std::function<void()> work) override {
        if (interval == std::chrono::seconds(300)) calls_ << QStringLiteral("heartbeat");
        else if (interval == std::chrono::seconds(900)) calls_ << QStringLiteral("recovery");
        return clock.every(interval, std::move(work));
    }
    void offMain(std::function<void()> work) override { clock.offMain(std::move(work)); }
    std::chrono::steady_clock::time_point now() override { return clock.now(); }
    // Timers that still run, by period.
    int running(std::chrono::seconds interval) const {
        int n = 0;
        for (const auto& t : clock.timers) n += t->interval == interval && !t->cancelled && !t->done;
        return n;
    }
    testsupport::HandClock clock;

private:
    QStringList& calls_;
};

using testsupport::within;

// The bound of a wait for requests to end: above the time-outs of the requests it waits on, so
// it only stops a hang and a failure is the product's own.
inline constexpr int kAnswerWaitMs = 60000;
// The time-out of the cases about a service that never answers: long enough for a loaded
// machine to get the request to the stand-in before it runs out, short enough to wait out.
inline constexpr int kSilentTimeoutMs = 5000;
using Kind = ProvisioningManager::ConsumeOutcome::Kind;

class ProvisioningTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_TRUE(Certificates::shared().error.isEmpty()) << Certificates::shared().error.toStdString();
        ASSERT_TRUE(standIn.listening());
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        clock = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    }

    ProvisioningManager::Endpoints endpoints() {
        ProvisioningManager::Endpoints e = ProvisioningManager::defaultEndpoints();
        // Every request keeps the product's own time-out: a TLS exchange with a stand-in of
        // this process takes seconds on a loaded machine, and a time-out of a fraction of a
        // second cancelled requests that were still on their way.
        e.serverBaseURL = standIn.base();
        e.redemptionBaseURL = standIn.base();
        e.portalBaseURL = standIn.base();
        e.machineName = QStringLiteral("desk-7");
        e.relayHost = QStringLiteral("relay.talvane.test");
        e.trustedRelaySuffixes = {QStringLiteral(".talvane.test")};
        e.tls = clientTls();
        e.machineId = QStringLiteral("0123456789abcdef0123456789abcdef");
        e.appVersion = QStringLiteral("2.5.0");
        e.now = [this] { return clock; };
        e.scheduler = timers;
        return e;
    }

    // A manager as the application has it: settings store wired, hooks counted.
    std::unique_ptr<ProvisioningManager> makeManager(std::optional<ProvisioningManager::Endpoints> e = std::nullopt) {
        auto m = std::make_unique<ProvisioningManager>(e ? *e : endpoints(), secure.get());
        m->setSettingsManager(settings.get());
        auto& h = m->hooks();
        h.connectWebSocket = [this] { calls << QStringLiteral("connect"); };
        h.disconnectWebSocket = [this] { calls << QStringLiteral("disconnect"); };
        h.configureMessaging = [this](const MesvaniSettings&) { calls << QStringLiteral("messaging"); };
        h.receiveAdminPolicy = [this](const std::optional<QJsonValue>&) { calls << QStringLiteral("policy"); };
        h.receiveBranding = [this](const std::optional<QJsonValue>&, const std::optional<QString>&) {
            calls << QStringLiteral("branding");
        };
        // The alert is noted and never dismissed: no test relaunches unless it says so.
        h.showAlert = [this](const QString& title, const QString&, std::function<void()>) {
            calls << QStringLiteral("alert:") + title;
        };
        return m;
    }

    ProvisioningManager::ConsumeOutcome consume(ProvisioningManager& m, const QString& token, const QString& requestId = {},
                                                std::function<void()> drop = {}) {
        std::optional<ProvisioningManager::ConsumeOutcome> got;
        m.consumeProvisionToken(SecretText::fromString(token), requestId, drop ? drop : [this] { ++drops; },
                                [&](ProvisioningManager::ConsumeOutcome o) { got = o; });
        EXPECT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
        return got.value_or(ProvisioningManager::ConsumeOutcome{});
    }

    ProvisioningManager::CodeOutcome connect(ProvisioningManager& m, const QString& text) {
        std::optional<ProvisioningManager::CodeOutcome> got;
        m.connectWithCode(text, [&](ProvisioningManager::CodeOutcome o) { got = o; });
        EXPECT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
        return got.value_or(ProvisioningManager::CodeOutcome{});
    }

    std::optional<ProvisioningConfig> storedConfig() {
        return secure->loadSecureCodable<ProvisioningConfig>(ProvisioningManager::storageKey);
    }

    static QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

    StandIn standIn;
    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    QDateTime clock;
    QStringList calls;
    std::shared_ptr<Timers> timers = std::make_shared<Timers>(calls);
    int drops = 0;
};

}  // namespace provtest

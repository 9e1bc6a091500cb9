#pragma once
// The provisioning tests' fixture: a private home with a secure store and settings store,
// the HTTPS stand-in, and a manager pointed at it with short time-outs and a hand-driven clock.
#include "provisioning/provisioningmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"
#include "standin.hpp"

#include <QJsonDocument>
#include <QTimeZone>

namespace provtest {

using testsupport::within;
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
        e.serverBaseURL = standIn.base();
        e.redemptionBaseURL = standIn.base();
        e.portalBaseURL = standIn.base();
        e.codeTimeoutMs = 2000;
        e.pbxProbeTimeoutMs = 2000;
        e.pbxTimeoutMs = 2000;
        e.machineName = QStringLiteral("desk-7");
        e.relayHost = QStringLiteral("relay.talvane.test");
        e.trustedRelaySuffixes = {QStringLiteral(".talvane.test")};
        e.apiTimeoutMs = 400;
        e.consumeTimeoutMs = 400;
        e.tls = clientTls();
        e.machineId = QStringLiteral("0123456789abcdef0123456789abcdef");
        e.appVersion = QStringLiteral("2.5.0");
        e.now = [this] { return clock; };
        return e;
    }

    // A manager as the application has it: settings store wired, hooks counted.
    std::unique_ptr<ProvisioningManager> makeManager(std::optional<ProvisioningManager::Endpoints> e = std::nullopt) {
        auto m = std::make_unique<ProvisioningManager>(e ? *e : endpoints(), secure.get());
        m->setSettingsManager(settings.get());
        auto& h = m->hooks();
        h.startHeartbeatTimer = [this] { calls << QStringLiteral("heartbeat"); };
        h.startSessionRecoveryTimer = [this] { calls << QStringLiteral("recovery"); };
        h.stopSessionRecoveryTimer = [this] { calls << QStringLiteral("stopRecovery"); };
        h.connectWebSocket = [this] { calls << QStringLiteral("connect"); };
        h.disconnectWebSocket = [this] { calls << QStringLiteral("disconnect"); };
        h.configureMessaging = [this](const MesvaniSettings&) { calls << QStringLiteral("messaging"); };
        h.receiveAdminPolicy = [this](const std::optional<QJsonValue>&) { calls << QStringLiteral("policy"); };
        h.receiveBranding = [this](const std::optional<QJsonValue>&, const std::optional<QString>&) {
            calls << QStringLiteral("branding");
        };
        return m;
    }

    ProvisioningManager::ConsumeOutcome consume(ProvisioningManager& m, const QString& token, const QString& requestId = {},
                                                std::function<void()> drop = {}) {
        std::optional<ProvisioningManager::ConsumeOutcome> got;
        m.consumeProvisionToken(SecretText::fromString(token), requestId, drop ? drop : [this] { ++drops; },
                                [&](ProvisioningManager::ConsumeOutcome o) { got = o; });
        EXPECT_TRUE(within(5000, [&] { return got.has_value(); }));
        return got.value_or(ProvisioningManager::ConsumeOutcome{});
    }

    ProvisioningManager::CodeOutcome connect(ProvisioningManager& m, const QString& text) {
        std::optional<ProvisioningManager::CodeOutcome> got;
        m.connectWithCode(text, [&](ProvisioningManager::CodeOutcome o) { got = o; });
        EXPECT_TRUE(within(10000, [&] { return got.has_value(); }));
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
    int drops = 0;
};

}  // namespace provtest

#pragma once
// The provisioning harnesses' world: one input's secure store, settings store, policy and
// provisioning managers in the private home, wired as the application wires them, with
// every service that would reach outside the home (relay socket, messaging, alerts, the quit)
// doing nothing.
#include "calls/tests/handclock.hpp"
#include "keychain/filekeychain.hpp"
#include "provisioning/adminpolicy.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "testing/fuzzhome.hpp"

#include <QSettings>

#include <cstdlib>
#include <functional>
#include <memory>

namespace provfuzz {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

inline std::shared_ptr<platform::keychain::FileKeychain> keychain() {
    static const auto made = std::make_shared<platform::keychain::FileKeychain>(
        (fuzzhome::Home::shared().root() + QStringLiteral("/config/TalvanePhone-keychain")).toStdString());
    return made;
}

// Nothing is asked of the network unless a harness points an address at its own stand-in.
inline ProvisioningManager::Endpoints endpoints(const std::shared_ptr<KelvorScheduler>& scheduler) {
    ProvisioningManager::Endpoints e = ProvisioningManager::defaultEndpoints();
    e.serverBaseURL = e.redemptionBaseURL = e.portalBaseURL = QStringLiteral("https://127.0.0.1:9");
    e.relayHost = QStringLiteral("relay.talvane.test");
    e.trustedRelaySuffixes = {QStringLiteral(".talvane.test")};
    e.machineId = QStringLiteral("0123456789abcdef0123456789abcdef");
    e.appVersion = QStringLiteral("2.5.0");
    e.machineName = QStringLiteral("desk-7");
    e.now = [] { return QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC); };
    e.scheduler = scheduler;
    return e;
}

// One input's stores and managers.
struct World {
    std::unique_ptr<KeychainManager> secure = std::make_unique<KeychainManager>(QString(), keychain());
    std::unique_ptr<SettingsManager> settings = std::make_unique<SettingsManager>(secure.get());
    std::shared_ptr<testsupport::HandClock> clock = std::make_shared<testsupport::HandClock>();
    std::unique_ptr<AdminPolicyManager> policy;
    std::unique_ptr<ProvisioningManager> provisioning;

    // adjust: what a harness changes in the managers' endpoints (its stand-in's address).
    explicit World(std::function<void(ProvisioningManager::Endpoints&)> adjust = {}) : adjust_(std::move(adjust)) {
        const AdminPolicyManager::Store defaults = [] {
            return std::make_unique<QSettings>(fuzzhome::Home::shared().appFolder() + QStringLiteral("/defaults.ini"),
                                               QSettings::IniFormat);
        };
        defaults()->clear();
        // Nothing outside the settings store is touched: the services do nothing.
        policy = std::make_unique<AdminPolicyManager>(defaults, AdminPolicyManager::Services{});
        policy->attachTo(settings.get());
        provisioning = open();
    }

    std::unique_ptr<ProvisioningManager> open() {
        ProvisioningManager::Endpoints e = endpoints(clock);
        if (adjust_) adjust_(e);
        auto m = std::make_unique<ProvisioningManager>(e, secure.get());
        m->setSettingsManager(settings.get());
        auto& h = m->hooks();
        h.connectWebSocket = [] {};
        h.disconnectWebSocket = [] {};
        h.configureMessaging = [](const MesvaniSettings&) {};
        h.receiveAdminPolicy = [this](const std::optional<QJsonValue>& block) { policy->receive(block); };
        h.receiveBranding = [](const std::optional<QJsonValue>&, const std::optional<QString>&) {};
        h.showAlert = [](const QString&, const QString&, std::function<void()>) {};
        h.quitApplication = [] {};
        return m;
    }

    // The session stored for the extension reads back the same in a manager opened again.
    void checkStored() {
        const auto& config = provisioning->currentConfig();
        if (!config) return;
        CHECK(provisioning->isTrustedAgentWsUrl(config->wsUrl));
        const auto again = open();
        CHECK(again->currentConfig().has_value());
        CHECK(again->currentConfig()->toJson() == config->toJson());
    }

private:
    std::function<void(ProvisioningManager::Endpoints&)> adjust_;
};

}  // namespace provfuzz

#pragma once
// The provisioning harnesses' world: one input's secure store, settings store, policy,
// branding and provisioning managers in the private home, wired as the application wires
// them, with every service that would reach outside the home (relay socket, messaging, alerts,
// the quit) doing nothing. Requests to any host but this machine's own go to a proxy address
// nothing listens on, so an address an answer names (a logo's) is never looked up or reached.
#include "calls/tests/handclock.hpp"
#include "keychain/filekeychain.hpp"
#include "provisioning/adminpolicy.hpp"
#include "provisioning/branding.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "testing/fuzzhome.hpp"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QSettings>

#include <cstdio>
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

// Loopback goes direct (the harnesses' stand-ins); every other host to 127.0.0.1:9, refused.
class LoopbackOnly : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        const QString host = query.peerHostName();
        if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1"))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9)};
    }
};

inline void keepToLoopback() {
    static const bool set = [] {
        QNetworkProxyFactory::setApplicationProxyFactory(new LoopbackOnly);
        return true;
    }();
    (void)set;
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

// The secure store and the settings store a world opens, for a harness that hands them from
// one input's world to the next (World::release gives them back).
struct Stores {
    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
};

// One input's stores and managers.
struct World {
    std::unique_ptr<KeychainManager> secure = std::make_unique<KeychainManager>(QString(), keychain());
    std::unique_ptr<SettingsManager> settings = std::make_unique<SettingsManager>(secure.get());
    std::shared_ptr<testsupport::HandClock> clock = std::make_shared<testsupport::HandClock>();
    std::unique_ptr<AdminPolicyManager> policy;
    std::unique_ptr<BrandingManager> branding;
    std::unique_ptr<ProvisioningManager> provisioning;

    // adjust: what a harness changes in the managers' endpoints (its stand-in's address);
    // stored: what the secure store holds before the managers open it (a launch's sessions).
    explicit World(std::function<void(ProvisioningManager::Endpoints&)> adjust = {},
                   const std::function<void(KeychainManager&)>& stored = {})
        : adjust_(std::move(adjust)) {
        openManagers(stored);
    }

    // The managers over stores an earlier world opened.
    World(Stores stores, std::function<void(ProvisioningManager::Endpoints&)> adjust,
          const std::function<void(KeychainManager&)>& stored = {})
        : secure(std::move(stores.secure)), settings(std::move(stores.settings)), adjust_(std::move(adjust)) {
        openManagers(stored);
    }

    ~World() { closeManagers(); }

    // The managers go, and the stores are handed back.
    Stores release() {
        closeManagers();
        return {std::move(secure), std::move(settings)};
    }

    // The branding manager over the home's user defaults and logo file, fetching as the
    // provisioning manager does (its authorities, a time-out within the harnesses' bounds).
    std::unique_ptr<BrandingManager> openBranding() const {
        ProvisioningManager::Endpoints e = endpoints(clock);
        if (adjust_) adjust_(e);
        BrandingManager::Options o;
        o.store = [] {
            return std::make_unique<QSettings>(fuzzhome::Home::shared().appFolder() + QStringLiteral("/branding.ini"),
                                               QSettings::IniFormat);
        };
        o.logoPath = fuzzhome::Home::shared().appFolder() + QStringLiteral("/branding-logo.png");
        o.client.tls = e.tls;
        o.client.exchange = e.exchange;
        o.timeoutMs = 5000;
        return std::make_unique<BrandingManager>(o);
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
        h.receiveBranding = [this](const std::optional<QJsonValue>& block, const std::optional<QString>& pin) {
            brandingReceived_ = brandingReceived_ || block.has_value();
            branding->receive(block, pin);
        };
        h.resetBranding = [this] { branding->reset(); };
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

    // Lets the logo download an answer started end (a wait past `boundMs` is a hang), then: the
    // name shown is the stored one, plain and within its length; a logo shown is of a version
    // taken, from a cached file within the size bound, decoded within the memory bound; and a
    // manager opened again on the same store holds and shows the same.
    void checkBranding(int boundMs) {
        const QDeadlineTimer deadline(boundMs);
        while (branding->fetching()) {
            if (deadline.hasExpired()) {
                std::fprintf(stderr, "the logo download never ended\n");
                std::abort();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        const BrandingManager::Stored& stored = branding->stored();
        CHECK(branding->name().has_value() == !stored.name.isEmpty());
        if (branding->name()) {
            CHECK(*branding->name() == stored.name);
            CHECK(stored.name.size() <= networktext::kMaxNameChars);
            CHECK(networktext::plain(stored.name) == stored.name);
        }
        if (const auto& logo = branding->logo()) {
            CHECK(stored.version.has_value());
            CHECK(logo->sizeInBytes() <= qsizetype(BrandingManager::maxLogoDecodedMiB) * 1024 * 1024);
            QFile file(branding->logoURL());
            CHECK(file.open(QIODevice::ReadOnly));
            CHECK(file.size() <= BrandingManager::maxLogoBytes);
        }
        // Nothing came to the branding and nothing is held: a manager opened again has nothing
        // to read back either (the home starts empty).
        if (!brandingReceived_ && stored == BrandingManager::Stored{}) return;
        const auto again = openBranding();
        CHECK(again->stored() == stored);
        CHECK(again->name() == branding->name());
        CHECK(again->logo().has_value() == branding->logo().has_value());
    }

private:
    // The policy, branding and provisioning managers over the stores, as the application
    // opens them; stored: what the secure store holds before (a launch's sessions).
    void openManagers(const std::function<void(KeychainManager&)>& stored) {
        if (stored) stored(*secure);
        const QString defaultsPath = fuzzhome::Home::shared().appFolder() + QStringLiteral("/defaults.ini");
        const AdminPolicyManager::Store defaults = [defaultsPath] {
            return std::make_unique<QSettings>(defaultsPath, QSettings::IniFormat);
        };
        // What an earlier input left (a home that was cleared has none, and writes none).
        if (QFile::exists(defaultsPath)) defaults()->clear();
        // Nothing outside the settings store is touched: the services do nothing.
        policy = std::make_unique<AdminPolicyManager>(defaults, AdminPolicyManager::Services{});
        policy->attachTo(settings.get());
        keepToLoopback();
        branding = openBranding();
        provisioning = open();
    }

    // In the order the application closes them; the settings store no longer reaches the
    // policy that goes.
    void closeManagers() {
        provisioning.reset();
        branding.reset();
        if (policy) SettingsManager::neighbours().reapplyAdminPolicy = nullptr;
        policy.reset();
    }

    std::function<void(ProvisioningManager::Endpoints&)> adjust_;
    bool brandingReceived_ = false;
};

}  // namespace provfuzz

// A provisioning answer as the application applies it, in a private home with a fresh
// settings store each time: the service's answer to a link or code through the whole apply and
// its read-back from disk, the maker's PBX's answer applied and then refreshed, the
// administrator's policy block received and enforced, and a branding logo decoded.
//
// Input: byte 0 picks the reader (bits 0-1: 0 the service's answer, 1 the PBX's answer, 2 the
// policy block, 3 the logo); the rest is the answer's JSON text or the logo's bytes.
//
// What must hold: an answer that applies leaves a session that a manager opened again on the
// same store reads back as it was, and the agent relay address stored is a trusted one; the
// policy never turns the check of SIP certificates off or lets other programs place calls, and
// the names it locks hold their values in the settings as saved; a decoded logo keeps within
// its memory bound.
#include "provisioning/adminpolicy.hpp"
#include "provisioning/branding.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "testing/fuzzhome.hpp"
#include "calls/tests/handclock.hpp"
#include "keychain/filekeychain.hpp"

#include <QJsonDocument>
#include <QSettings>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

const QString kExtension = QStringLiteral("201");

std::shared_ptr<platform::keychain::FileKeychain> keychain() {
    static const auto made = std::make_shared<platform::keychain::FileKeychain>(
        (fuzzhome::Home::shared().root() + QStringLiteral("/config/TalvanePhone-keychain")).toStdString());
    return made;
}

ProvisioningManager::Endpoints endpoints(const std::shared_ptr<KelvorScheduler>& scheduler) {
    ProvisioningManager::Endpoints e = ProvisioningManager::defaultEndpoints();
    // Nothing here is asked of the network: every address is one that answers nothing.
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

    World() {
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
        auto m = std::make_unique<ProvisioningManager>(endpoints(clock), secure.get());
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
};

void serviceAnswer(World& w, const QByteArray& text) {
    const auto outcome = w.provisioning->applyConsumePayload(text, QStringLiteral("retry"), QStringLiteral("pending"), [] {});
    if (outcome.kind == ProvisioningManager::ConsumeOutcome::Kind::success) {
        CHECK(outcome.extension.has_value());
        CHECK(w.provisioning->persistedSessionExists(*outcome.extension,
                                                     w.provisioning->currentConfig()->sessions.back().sessionToken));
    }
    w.checkStored();
}

void pbxAnswer(World& w, const QByteArray& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject()) return;
    TalvanePbxLink link;
    link.apiBase = QStringLiteral("https://127.0.0.1:9/api/phone/v1");
    link.spkiSha256 = QString(64, QLatin1Char('a'));
    link.pinLookup = QString(64, QLatin1Char('b'));
    w.provisioning->handleConfigureSuccess(doc.object(), kExtension, link, false);
    w.checkStored();
    // The same answer as the PBX's configuration refresh of that session.
    w.provisioning->handleConfigureSuccess(doc.object(), kExtension, link, true);
    w.checkStored();
}

void policyBlock(World& w, const QByteArray& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) return;
    const QJsonValue block = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    w.policy->receive(block);
    w.policy->enforce(true);
    const SettingsManager& s = *w.settings;
    CHECK(s.networkSettings().tlsVerifyCertificate);
    CHECK(!s.uiSettings().allowCommandApi);
    // What the store saved holds the locked values: read again, then forced again, it is the same.
    SettingsManager reread(w.secure.get());
    reread.loadSettings();
    const NetworkSettings network = reread.networkSettings();
    const AudioSettings audio = reread.audioSettings();
    const CallPopupSettings popup = reread.callPopupSettings();
    const UISettings ui = reread.uiSettings();
    w.policy->reapply(reread);
    CHECK(reread.networkSettings().toJson() == network.toJson());
    CHECK(reread.audioSettings().toJson() == audio.toJson());
    CHECK(reread.callPopupSettings().toJson() == popup.toJson());
    CHECK(reread.uiSettings().toJson() == ui.toJson());
}

void logo(const QByteArray& bytes) {
    const std::optional<QImage> image = BrandingManager::decodeLogo(bytes);
    if (image) CHECK(image->sizeInBytes() <= qsizetype(BrandingManager::maxLogoDecodedMiB) * 1024 * 1024);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzzhome::Home& home = fuzzhome::Home::shared();
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const int reader = data[0] & 3;
    if (reader == 3) {
        logo(rest);
        return 0;
    }
    home.clear();
    {
        World w;
        if (reader == 0) serviceAnswer(w, rest);
        else if (reader == 1) pbxAnswer(w, rest);
        else policyBlock(w, rest);
        fuzzhome::settle();
    }
    fuzzhome::settle();
    return 0;
}

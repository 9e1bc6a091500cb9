// The application's hand-offs between its services, each driven from the outside service that
// starts it to what the user sees, through the application object main() builds (so the hooks
// and connections are the ones a user runs): the agent relay's call events into the state
// hub's call data and the History rows, a wake, the network back and a heartbeat into the
// relay's reconnect, the full removal into the administrator's policy and the firm's branding
// in the windows, the portal's commands into the provisioning, a link's CRM integration into
// the running CRM registry, the policy's update keys into the update service and the windows
// that read it. The provisioning service and the agent relay are the provisioning tests'
// stand-ins under their test authority; the portal's channel is the maintenance tests'
// stand-in under its own. The relay's and the provisioning's timers run on a hand-driven clock.
//
// The application is one per process (its services are the process's): ctest runs every case
// in a process of its own.
#include "calls/sipmanager.hpp"
#include "calls/tests/handclock.hpp"
#include "main-window/historylist.hpp"
#include "main-window/mainviewmodel.hpp"
#include "maintenance/presencemanager.hpp"
#include "maintenance/tests/channelstandin.hpp"
#include "maintenance/updatemanager.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "provisioning/adminpolicy.hpp"
#include "provisioning/branding.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "provisioning/tests/relaystandin.hpp"
#include "settings-window/updatesource.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/appdelegate.hpp"
#include "shell/application.hpp"
#include "shell/recovery.hpp"
#include "shell/shellwindows.hpp"
#include "shell/tests/support.hpp"
#include "state/appstate.hpp"

#include <QAbstractButton>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace {

using namespace std::chrono_literals;
using provtest::Request;
using provtest::Response;
using shelltest::findIn;
using shelltest::findItem;
using shelltest::within;

constexpr char kHeartbeat[] = "/api/provisioning/heartbeat";
constexpr char kStatus[] = "/api/provisioning/status";
constexpr char kConsume[] = "/api/talvane-phone/provision/consume";
// The bound of a wait for the provisioning service's answers: above the time-out of the
// requests (the product's own, 10 s, as a TLS exchange with a stand-in of this process takes
// seconds on a loaded machine), so it only stops a hang.
constexpr int kAnswerWaitMs = 30000;

QString typeOf(const QString& frame) {
    return QJsonDocument::fromJson(frame.toUtf8()).object().value(QLatin1String("type")).toString();
}

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The firm the heartbeat delivers, and a policy that sets both update keys.
const QString kFirm = QStringLiteral("Acme Plumbing");
const QJsonObject kBranding{{"version", "3"}, {"name", kFirm}};
const QJsonObject kPolicy{{"version", "7"},
                          {"settings", QJsonObject{{"updates.channel", "testing"}, {"updates.auto_update", false}}}};

// The launched application, provisioned by an earlier run for extension 300 with the relay
// stand-in's address; the provisioning service answers the heartbeat with `heartbeat` (the
// branding and the policy above unless a test changes it) and /status with "active".
class Launched : public ::testing::Test {
protected:
    void SetUp() override {
        static bool launched = false;
        ASSERT_FALSE(launched) << "one application per process: run each case alone (ctest does)";
        launched = true;
        ASSERT_TRUE(provtest::Certificates::shared().error.isEmpty()) << provtest::Certificates::shared().error.toStdString();
        ASSERT_TRUE(service.listening());
        // The shell tests' home holds a damaged settings file for the tests that keep it; this
        // launch starts from none.
        QFile::remove(shelltest::Environment::home() + "/data/TalvanePhone/settings.json");
        service.handler = [this](const Request& r) {
            if (r.path == kHeartbeat) return heartbeat;
            if (r.path == kStatus) return Response::json(200, R"({"status":"active","agent_online":true})");
            if (r.path == kConsume) return consume;
            return Response::json(404, "{}");
        };
        ASSERT_NO_FATAL_FAILURE(storeProvisionedExtension());
        ProvisioningManager::setLaunchEndpoints(endpoints());
        app = std::make_unique<Application>(QStringList());
        ASSERT_TRUE(within(60000, [] { return AppDelegate::appInitialized(); })) << "the launch did not finish";
        ASSERT_TRUE(within(10000, [&] { return authCount() == 1; })) << "the application did not reach the relay";
        acceptAuth();
        // The launch's heartbeat has delivered the branding and the policy.
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return BrandingManager::shared().name().has_value(); }))
            << "no heartbeat answer arrived";
    }
    void TearDown() override {
        if (!app) return;
        app->callControl().shutdown();
        app.reset();
    }

    ProvisioningManager::Endpoints endpoints() {
        ProvisioningManager::Endpoints e = ProvisioningManager::defaultEndpoints();
        e.serverBaseURL = service.base();
        e.redemptionBaseURL = service.base();
        e.portalBaseURL = service.base();
        e.relayHost = QStringLiteral("localhost");
        e.trustedRelaySuffixes.clear();
        e.tls = provtest::clientTls();
        e.scheduler = clock;
        // The relaunch after a factory wipe starts this instead of the test program.
        e.relaunchProgram = QStringLiteral("/bin/true");
        return e;
    }

    // What an earlier run left in the secure store: the session of extension 300.
    void storeProvisionedExtension() {
        ProvisioningConfig config;
        config.wsUrl = relay.url();
        ProvisionedSession session;
        session.sessionToken = SecretText::fromString(QStringLiteral("tok-300"));
        session.sipExtension = QStringLiteral("300");
        session.displayName = QStringLiteral("Front desk");
        config.sessions = {session};
        KeychainManager& secure = KeychainManager::shared();
        (void)secure.saveSecureCodable(config, ProvisioningManager::storageKey);
        ASSERT_TRUE(within(20000, [&] { return !secure.keyBeingRead(); })) << "the secure store's key did not come";
        ASSERT_TRUE(secure.saveSecureCodable(config, ProvisioningManager::storageKey));
        ASSERT_TRUE(secure.loadSecureCodable<ProvisioningConfig>(ProvisioningManager::storageKey).has_value());
    }

    int authCount() const {
        int n = 0;
        for (const auto& peer : relay.peers)
            for (const QString& t : peer->texts) n += typeOf(t) == QLatin1String("auth");
        return n;
    }
    void acceptAuth() {
        relay.send(QJsonObject{{"type", "auth_ok"}, {"server_id", 3}, {"extension", "300"}, {"data", QJsonObject{{"agent_online", true}}}});
        ASSERT_TRUE(within(5000, [] { return ProvisioningManager::shared().wsStatus() == ProvisioningWSStatus::connected; }));
    }
    // One heartbeat pass, to its end.
    void beat() {
        bool done = false;
        ProvisioningManager::shared().sendHeartbeat([&] { done = true; });
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return done; })) << "the heartbeat pass did not end";
    }
    void relayCall(const char* type, const QJsonObject& data) { relay.send(QJsonObject{{"type", type}, {"data", data}}); }

    // The relay goes away and the application has tried it `attempts` times on its back-off.
    void relayDownFor(int attempts) {
        ProvisioningManager& provisioning = ProvisioningManager::shared();
        relay.stopListening();
        relay.last()->socket->close();
        ASSERT_TRUE(within(5000, [&] { return provisioning.wsReconnectAttempts() == 1; }));
        while (provisioning.wsReconnectAttempts() < attempts) {
            const int before = provisioning.wsReconnectAttempts();
            clock->advance(std::chrono::milliseconds(qint64(provisioning.wsReconnectDelay() * 1000)));
            ASSERT_TRUE(within(5000, [&] { return provisioning.wsReconnectAttempts() == before + 1; }));
        }
        ASSERT_GT(provisioning.wsReconnectDelay(), provisioning.wsInitialReconnectDelay());
    }

    QQuickWindow* main() const { return app->windows().mainWindow(); }
    // The firm's name as the main window's header shows it; empty when it shows none.
    QString headerFirm() const {
        QQuickItem* slot = findItem(main(), "firmBrandingSlot");
        QQuickItem* view = findIn(slot, QStringLiteral("firmBranding"));
        if (!view || !view->isVisible()) return {};
        QQuickItem* name = findIn(view, QStringLiteral("firmName"));
        return name && name->isVisible() ? name->property("text").toString() : QString();
    }
    // The settings window on one of its pages, once `item` of that page is there.
    QQuickWindow* settingsOn(const char* tab, const char* item) {
        app->windows().openSettings();
        QQuickWindow* settings = app->windows().settingsWindow();
        if (!within(5000, [&] { return findItem(settings, "settingsView") != nullptr; })) return nullptr;
        findItem(settings, "settingsView")->property("windowModel").value<QObject*>()->setProperty("selectedTab", tab);
        if (!within(5000, [&] { return findItem(settings, item) != nullptr; })) return nullptr;
        return settings;
    }
    QQuickWindow* generalPage() { return settingsOn("General", "aboutBox"); }
    QString aboutFirm(QQuickWindow* settings) const {
        QQuickItem* view = findIn(findItem(settings, "aboutBox"), QStringLiteral("firmName"));
        return view && view->isVisible() ? view->property("text").toString() : QString();
    }

    // Accepts the application's modal alerts as they come, noting their texts.
    void acceptAlerts() {
        auto* poll = new QTimer(&alertWatch);
        QObject::connect(poll, &QTimer::timeout, &alertWatch, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("seen").toBool()) return;
            box->setProperty("seen", true);
            alerts << box->windowTitle();
            box->accept();
        });
        poll->start(20);
    }

    provtest::StandIn service;
    provtest::RelayStandIn relay;
    std::shared_ptr<testsupport::HandClock> clock = std::make_shared<testsupport::HandClock>();
    Response heartbeat = Response::json(200, json({{"status", "active"}, {"branding", kBranding}, {"admin_policies", kPolicy}}));
    Response consume = Response::json(404, "{}");
    std::unique_ptr<Application> app;
    shelltest::LogLines log;
    QObject alertWatch;
    QStringList alerts;
};

// ---- 1. The relay's call events reach the state hub's call data.

TEST_F(Launched, TheRelaysCallEventsFillTheHubsCallDataAndTheEndClearsIt) {
    // The launch put the connection mode to the relay's, so the hub takes the events.
    EXPECT_EQ(AppState::shared().settingsManager().pbxConnectionMode(), PBXConnectionMode::agent);
    const QString caller = QStringLiteral("+3225550101");
    const QString key = AppState::normalizePhoneKey(caller);
    relayCall("incoming_call", {{"caller_id_num", caller},
                                {"caller_id_name", "Jane Roe"},
                                {"unique_id", "1700000000.42"},
                                {"did", "022001122"},
                                {"route_label", "Main line"},
                                {"queue_name", "sales"}});
    ASSERT_TRUE(within(5000, [&] { return AppState::shared().getCachedCallInfo(key).has_value(); }))
        << "the incoming call never reached the hub";
    CallInfo info = *AppState::shared().getCachedCallInfo(key);
    EXPECT_EQ(info.callerNumber, caller);
    EXPECT_EQ(info.callerName, "Jane Roe");
    EXPECT_EQ(info.didNumber.value_or(""), "022001122");
    EXPECT_EQ(info.didDescription.value_or(""), "Main line");
    EXPECT_EQ(info.inboundRouteLabel.value_or(""), "Main line");
    EXPECT_EQ(info.queueName.value_or(""), "sales");
    EXPECT_EQ(info.uniqueId.value_or(""), "1700000000.42");

    // An update of the same call adds the wait and keeps the rest.
    relayCall("call_update", {{"caller_id_num", caller}, {"unique_id", "1700000000.42"}, {"queue_wait_time", 12}});
    ASSERT_TRUE(within(5000, [&] {
        const auto now = AppState::shared().getCachedCallInfo(key);
        return now && now->waitTime == std::optional<int>(12);
    })) << "the update never reached the hub";
    info = *AppState::shared().getCachedCallInfo(key);
    EXPECT_EQ(info.didNumber.value_or(""), "022001122");
    EXPECT_EQ(info.queueName.value_or(""), "sales");

    // The end drops the number's data.
    relayCall("call_end", {{"caller_id_num", caller}, {"unique_id", "1700000000.42"}, {"hangup_cause", "NORMAL_CLEARING"}});
    EXPECT_TRUE(within(5000, [&] { return !AppState::shared().getCachedCallInfo(key).has_value(); }))
        << "the end never reached the hub";
}

// The relay's note that a colleague took a call reaches the History tab's row of that call.
TEST_F(Launched, TheRelaysAnsweredElsewhereNoteReachesTheHistoryRow) {
    CallHistoryEntry missed;
    missed.remoteAddress = QStringLiteral("+3225550101");
    missed.direction = CallDirection::incoming;
    missed.wasAnswered = false;
    missed.linkedId = QStringLiteral("1700000000.7");
    SettingsManager& store = AppState::shared().settingsManager();
    ASSERT_TRUE(store.addToHistory(missed, false).has_value());
    HistoryListModel* history = app->windows().mainViewModel()->historyList();
    const auto outcome = [history] {
        return history->rowCount() == 1 ? history->data(history->index(0), HistoryListModel::DurationTextRole).toString() : QString();
    };
    ASSERT_TRUE(within(5000, [&] { return outcome() == "missed"; })) << outcome().toStdString();
    relayCall("call_answered_elsewhere", {{"linked_id", "1700000000.7"}, {"answered_by", "201"}, {"answered_by_name", "Bob Tanaka"}});
    EXPECT_TRUE(within(5000, [&] { return outcome() == "by 201"; })) << outcome().toStdString();
}

// ---- 2. A wake, a usable network again, and a heartbeat refused but confirmed by /status each
// bring the relay back at once, its back-off from the start.

enum class Comeback { wake, networkBack, heartbeatConfirmed };

void PrintTo(Comeback c, std::ostream* out) {
    *out << (c == Comeback::wake ? "wake" : c == Comeback::networkBack ? "network back" : "heartbeat confirmed");
}

class RelayComeback : public Launched, public ::testing::WithParamInterface<Comeback> {};

TEST_P(RelayComeback, ConnectsTheRelayAgainAtOnceWithItsBackOffFromTheStart) {
    ProvisioningManager& provisioning = ProvisioningManager::shared();
    ASSERT_NO_FATAL_FAILURE(relayDownFor(3));
    ASSERT_TRUE(relay.listen());
    // The back-off's clock stands still: only the hand-off can bring the relay its second token.
    Recovery& recovery = *app->delegate().recovery();
    switch (GetParam()) {
    case Comeback::wake:  // as logind tells it
        recovery.handleWake();
        break;
    case Comeback::networkBack:  // as the kernel's route messages tell it
        recovery.handlePath({NetworkPath::Status::unsatisfied, {}});
        recovery.handlePath({NetworkPath::Status::satisfied, {QStringLiteral("wlan7")}});
        break;
    case Comeback::heartbeatConfirmed:
        heartbeat = Response::json(410, R"({"code":"SESSION_CLOSED","message":"gone"})");
        provisioning.sendHeartbeat();
        break;
    }
    // The relay is asked once the calls' recovery ends, which waits up to 12 s for a
    // registration to be confirmed; a network change meanwhile (another test's address in a
    // shared namespace) starts that wait over.
    ASSERT_TRUE(within(40000, [&] { return authCount() == 2; })) << "the relay was not asked again";
    EXPECT_EQ(provisioning.wsReconnectAttempts(), 0);
    EXPECT_EQ(provisioning.wsReconnectDelay(), provisioning.wsInitialReconnectDelay());
    EXPECT_TRUE(provisioning.isProvisioned());
    acceptAuth();
}

INSTANTIATE_TEST_SUITE_P(Launched, RelayComeback,
                         ::testing::Values(Comeback::wake, Comeback::networkBack, Comeback::heartbeatConfirmed),
                         [](const ::testing::TestParamInfo<Comeback>& info) {
                             switch (info.param) {
                             case Comeback::wake: return "wake";
                             case Comeback::networkBack: return "networkBack";
                             case Comeback::heartbeatConfirmed: return "heartbeatConfirmed";
                             }
                             return "";
                         });

// ---- 3. The full removal takes the policy's locks and the firm's branding out of the windows.

TEST_F(Launched, TheServicesRevocationRemovesThePolicyAndTheBrandingFromTheWindowsAndRelaunches) {
    ASSERT_TRUE(within(5000, [&] { return headerFirm() == kFirm; })) << "the header never showed the firm";
    QQuickWindow* settings = generalPage();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(within(5000, [&] { return aboutFirm(settings) == kFirm; })) << "the About box never showed the firm";
    EXPECT_FALSE(findItem(settings, "channelPicker")->isEnabled());
    EXPECT_TRUE(findItem(settings, "lockBanner")->isVisible());

    acceptAlerts();
    heartbeat = Response::json(200, R"({"code":"SESSION_REVOKED","wipe_local_config":true,"reason":"left the firm"})");
    ProvisioningManager::shared().sendHeartbeat();
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return !alerts.isEmpty(); })) << "no alert came";
    EXPECT_EQ(alerts, QStringList{"Access revoked"});
    EXPECT_FALSE(ProvisioningManager::shared().isProvisioned());
    EXPECT_TRUE(AdminPolicyManager::shared().lockedNames().isEmpty());
    EXPECT_FALSE(BrandingManager::shared().name().has_value());
    EXPECT_TRUE(within(3000, [&] { return headerFirm().isEmpty(); })) << "the header still shows " << headerFirm().toStdString();
    EXPECT_TRUE(within(3000, [&] { return aboutFirm(settings).isEmpty(); }));
    EXPECT_TRUE(within(3000, [&] { return findItem(settings, "channelPicker")->isEnabled(); }));
    EXPECT_TRUE(within(5000, [&] { return log.contains("[App] Relaunching /bin/true"); }));
}

// The heartbeat's answer is where the firm's branding comes and goes: a null branding takes it
// out of the main window's header and the settings' About box, whichever is open.
TEST_F(Launched, AHeartbeatWithoutTheBrandingTakesTheFirmOutOfTheHeaderAndTheAboutBox) {
    ASSERT_TRUE(within(5000, [&] { return headerFirm() == kFirm; })) << "the header never showed the firm";
    QQuickWindow* settings = generalPage();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(within(5000, [&] { return aboutFirm(settings) == kFirm; })) << "the About box never showed the firm";
    heartbeat = Response::json(200, json({{"status", "active"}, {"branding", QJsonValue::Null}, {"admin_policies", kPolicy}}));
    ASSERT_NO_FATAL_FAILURE(beat());
    EXPECT_TRUE(within(5000, [&] { return headerFirm().isEmpty(); })) << "the header still shows " << headerFirm().toStdString();
    EXPECT_TRUE(within(3000, [&] { return aboutFirm(settings).isEmpty(); }));
    // The policy of the same answer is the one already held: its locks stay.
    EXPECT_FALSE(findItem(settings, "channelPicker")->isEnabled());
}

// A link that provisions a CRM integration starts it in the running CRM registry, not only at
// the next launch.
TEST_F(Launched, ALinksOdooIntegrationStartsInTheRunningCrmRegistry) {
    const QJsonObject sip{{"domain", "127.0.0.1"}, {"username", "201"}, {"password", "pw201"}, {"port", 5070}};
    const QJsonObject odoo{{"enabled", true}, {"url", "https://127.0.0.1:1"}, {"database", "prod"},
                           {"username", "admin"}, {"password", "adminpw"}};
    consume = Response::json(201, json({{"extension", "201"}, {"session_token", "tok-201"},
                                        {"provisioning", QJsonObject{{"sip", sip}, {"odoo", odoo}}}}));
    std::optional<ProvisioningManager::ConsumeOutcome> outcome;
    ProvisioningManager::shared().consumeProvisionToken(SecretText::fromString(QStringLiteral("LINKTOKEN0123456789")), {},
                                                        [] {}, [&](ProvisioningManager::ConsumeOutcome o) { outcome = o; });
    ASSERT_TRUE(within(10000, [&] { return outcome.has_value(); }));
    ASSERT_EQ(outcome->kind, ProvisioningManager::ConsumeOutcome::Kind::success) << outcome->userMessage().toStdString();
    std::optional<QUuid> managed;
    for (const IntegrationConfig& c : AppState::shared().settingsManager().integrations())
        if (c.managedByProvisioning) managed = c.id;
    ASSERT_TRUE(managed.has_value()) << "the Odoo integration was not stored";
    IntegrationManager* crm = IntegrationManager::shared();
    ASSERT_NE(crm, nullptr);
    EXPECT_TRUE(within(10000, [&] { return crm->integrationStatuses().contains(*managed); }))
        << "the registry never tried the provisioned Odoo";
    EXPECT_FALSE(log.contains("[Prov] CRM integration registry is not part of this build — Odoo starts at the next launch"));
}

// ---- 4. The portal's commands reach the provisioning of the running application.

TEST_F(Launched, ThePortalsLogOutSuspendsTheRelayAndItsWipeRemovesEverythingUpToTheWindows) {
    QTemporaryDir pkiDir;
    const maintenancetest::TestPki pki = maintenancetest::TestPki::make(pkiDir.path());
    ASSERT_TRUE(pki.ok) << "openssl could not make the portal's certificates";
    maintenancetest::ChannelStandIn portal(pki);
    ASSERT_TRUE(portal.listening());
    // The portal channel as the application makes it, with its portal at the stand-in's address.
    PresenceManager::Seams seams;
    seams.presenceWsUrl = portal.url();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(pki.authorities());
    seams.tls = tls;
    PresenceManager channel(seams);
    channel.start();
    ASSERT_TRUE(within(10000, [&] { return !portal.clients.isEmpty() && channel.socketRunning(); }));
    ASSERT_TRUE(within(5000, [&] { return headerFirm() == kFirm; }));

    ProvisioningManager& provisioning = ProvisioningManager::shared();
    portal.send(R"({"type":"force_logout","reason":"laptop lost"})");
    ASSERT_TRUE(within(5000, [&] { return provisioning.currentConfig() && provisioning.currentConfig()->suspended; }));
    EXPECT_TRUE(within(5000, [&] { return relay.last()->closed; })) << "the relay stayed connected";
    QQuickWindow* settings = settingsOn("Activation", "pausedNotice");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(within(3000, [&] { return findItem(settings, "pausedNotice")->isVisible(); }))
        << "the Activation page does not say the connection is paused";
    // The suspension's status probe finds the session active: the relay comes back, the notice goes.
    clock->advance(std::chrono::seconds(ProvisioningManager::sessionRecoveryInterval));
    ASSERT_TRUE(within(10000, [&] { return authCount() == 2; })) << "the relay did not come back after the probe";
    acceptAuth();
    EXPECT_TRUE(within(3000, [&] { return !findItem(settings, "pausedNotice")->isVisible(); }));
    EXPECT_TRUE(within(5000, [&] { return portal.frames.filter("\"logout_ack\"").size() == 1; }));

    acceptAlerts();
    portal.send(R"({"type":"wipe","session_token":"tok-300","reason":"laptop lost","wipe_local_config":true})");
    ASSERT_TRUE(within(10000, [&] { return !alerts.isEmpty(); })) << "no alert came";
    EXPECT_EQ(alerts, QStringList{"Access revoked"});
    EXPECT_FALSE(provisioning.currentConfig().has_value());
    EXPECT_TRUE(AdminPolicyManager::shared().lockedNames().isEmpty());
    EXPECT_TRUE(within(3000, [&] { return headerFirm().isEmpty(); })) << "the header still shows " << headerFirm().toStdString();
    EXPECT_EQ(portal.frames.filter("\"wipe_ack\"").size(), 1);
    EXPECT_TRUE(within(5000, [&] { return log.contains("[App] Relaunching /bin/true"); }));
    channel.shutdown();
}

// ---- 5. The policy's update keys reach the update service, and it reaches the windows.

TEST_F(Launched, ThePolicysUpdateKeysSetTheUpdateServiceAndLockItsChoicesInTheWindows) {
    UpdateManager& updates = UpdateManager::shared();
    EXPECT_EQ(updates.channel(), UpdateChannel::testing);
    EXPECT_FALSE(updates.autoUpdate());
    // The testing channel puts the feedback buttons in the main window's header.
    QQuickItem* bug = findItem(main(), "bugButton");
    ASSERT_NE(bug, nullptr);
    EXPECT_TRUE(within(3000, [&] { return bug->isVisible(); }));

    // The General page shows both choices locked, and the user's changes through it are refused.
    QQuickWindow* settings = generalPage();
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(findItem(settings, "channelPicker")->isEnabled());
    EXPECT_FALSE(findItem(settings, "autoUpdate")->isEnabled());
    QObject* source = findItem(settings, "generalPage")->property("updateManager").value<QObject*>();
    auto* shown = qobject_cast<UpdateSource*>(source);
    ASSERT_NE(shown, nullptr) << "the General page has no update service";
    shown->setChannel(UpdateChannel::stable, false);
    shown->setAutoUpdate(true, false);
    EXPECT_EQ(updates.channel(), UpdateChannel::testing);
    EXPECT_FALSE(updates.autoUpdate());
    EXPECT_TRUE(log.contains("[Update] Channel change to stable ignored — set by the administrator"));

    // A newer policy without the keys, with the next heartbeat, hands the choices back to the user.
    heartbeat = Response::json(200, json({{"status", "active"}, {"branding", kBranding},
                                          {"admin_policies", QJsonObject{{"version", "8"}, {"settings", QJsonObject{}}}}}));
    ASSERT_NO_FATAL_FAILURE(beat());
    EXPECT_TRUE(within(3000, [&] { return findItem(settings, "channelPicker")->isEnabled(); }));
    shown->setChannel(UpdateChannel::stable, false);
    EXPECT_EQ(updates.channel(), UpdateChannel::stable);
    EXPECT_TRUE(within(3000, [&] { return !bug->isVisible(); }));
}

// The main window's "Update now" asks the update service for its dialog, and the dialog's
// window comes up over the same service.
TEST_F(Launched, TheMainWindowsUpdateNowBringsTheUpdateServicesDialogWindow) {
    MainViewModel* model = app->windows().mainViewModel();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->updateManager(), &UpdateManager::shared());
    ASSERT_EQ(app->windows().updateWindow(), nullptr);
    model->updateNow();
    EXPECT_TRUE(UpdateManager::shared().showUpdateDialog());
    EXPECT_TRUE(within(5000, [&] { return app->windows().updateWindow() && app->windows().updateWindow()->isVisible(); }))
        << "the update window did not come up";
}

}  // namespace

// A call placed from the running application while a scripted AMI server (in this process)
// announces the call's channel, its dialled number and its IVR: the application's AMI client,
// connected with the stored AMI settings, hands the details to the call's pop-up, which shows
// the DID and the IVR with the labels the user gave them. Through the real windows under
// Xvfb with the peers fixture's Kamailio and baresip answerer (extension 201 is bob).
// And the launch itself: AMI settings stored by an earlier run are enough for the application
// to connect and log in as it starts, even when the keyring gives the key late.
// And a caller from outside whom the CRM knows: an Odoo integration stored by an earlier run is
// activated as the application starts, and the ringing call's pop-up shows the contact the
// Odoo stand-in (in this process) found for the caller's number.
// And a flood from the exchange: 20,000 AMI events in four seconds, each new channel another
// caller, against a slow custom HTTP API and Odoo: the look-ups the CRM services see stay
// bounded, and the memory, CPU and log growth of the process are reported.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "sipp_process.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
#include "pbx/amimanager.hpp"
#include "pbx/labelmapping.hpp"
#include "pbx/tests/standin.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "pbx-crm/tests/odoostandin.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"
#include "state/crmcoordinator.hpp"
#include "state/logfilemanager.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

namespace pbx_call_e2e_test {

using namespace talvane::e2e;
using amitest::AMIStandIn;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

class PBXCall : public ::testing::Test {
protected:
    void SetUp() override { launch(); }
    void launch() {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
        QString error;
        ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
        app = std::make_unique<Application>(QStringList());
    }
    void TearDown() override {
        if (!app) return;
        app->callControl().hangupAll();
        waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000);
        app->callControl().shutdown();
        app.reset();
    }
    std::unique_ptr<Application> app;
};

TEST_F(PBXCall, ThePopupOfAnOutgoingCallShowsTheDidAndIvrLabelsTheExchangeReported) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    const QString added = addAccount(*app, {QStringLiteral("Alice"), QStringLiteral("alice"), QStringLiteral("alicepw"),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString();
    app->windows().settingsWindow()->close();

    // The user's labels, and AMI as the PBX data source, pointed at the scripted server.
    LabelMappingManager::shared().setDIDLabel(QStringLiteral("0215550100"), QStringLiteral("Zurich office"));
    LabelMappingManager::shared().setIVRLabel(QStringLiteral("Main menu"), QStringLiteral("Reception"));
    AMIStandIn pbx;
    SettingsManager& store = AppState::shared().settingsManager();
    AMISettings ami = store.amiSettings();
    ami.enabled = true;
    ami.host = QStringLiteral("127.0.0.1");
    ami.port = pbx.port();
    ami.username = QStringLiteral("talvane");
    ami.password = SecretText::fromString(QStringLiteral("ami-pw"));
    store.setAmiSettings(ami);
    store.setPbxConnectionMode(PBXConnectionMode::ami);
    (void)store.saveSettings();
    AMIManager* client = AMIManager::shared();
    ASSERT_TRUE(client) << "the application made no AMI client";
    client->connectTo(store.amiSettings());
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }, 10000)) << "the AMI client did not log in";
    EXPECT_EQ(pbx.actions("Login").value(0).value("Username"), "talvane");

    // 201 and Return in the main window: the PBX announces the call's channel and its way in.
    QQuickWindow& main = *app->windows().mainWindow();
    QQuickItem* dial = findIn(main, QStringLiteral("dialField"));
    ASSERT_TRUE(dial);
    typeInto(*dial, QStringLiteral("201"));
    press(main, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return app->callControl().currentCall().has_value(); }, 10000));
    pbx.event("Newchannel", {{"Channel", "PJSIP/201-00000001"}, {"Uniqueid", "1765900000.42"}, {"CallerIDNum", "201"},
                             {"CallerIDName", "Bob"}, {"Exten", "0215550100"}, {"Context", "from-trunk"}});
    pbx.event("VarSet", {{"Uniqueid", "1765900000.42"}, {"Variable", "IVR_CONTEXT"}, {"Value", "IVR-3"}});
    pbx.event("VarSet", {{"Uniqueid", "1765900000.42"}, {"Variable", "IVR_NAME"}, {"Value", "Main menu"}});

    QQuickItem* did = waitForItem(QStringLiteral("pbxLine-did"), 10000);
    ASSERT_TRUE(did) << "the pop-up shows no DID";
    QQuickWindow* popup = did->window();
    EXPECT_TRUE(waitFor([&] { return textOf(did) == QLatin1String("DID: 0215550100 (Zurich office)"); }, 5000))
        << textOf(did).toStdString();
    QQuickItem* ivr = waitForItem(QStringLiteral("pbxLine-ivr"), 5000);
    ASSERT_TRUE(ivr) << "the pop-up shows no IVR";
    EXPECT_EQ(textOf(ivr), QStringLiteral("IVR: Reception"));
    QTest::qWait(300);  // the frame with the lines drawn
    const QString shot = screenshot(*popup, QStringLiteral("popup-pbx-did-ivr"));
    EXPECT_FALSE(shot.isEmpty());
    EXPECT_FALSE(QImage(shot).isNull());

    app->callControl().hangupAll();
    client->disconnect();
}

// A launch whose stored settings make AMI the PBX data source: the settings are written the
// way the settings window writes them (the login sealed in the secure store under the
// keyring's key) by a store of an earlier run, gone before the application starts.
class PBXLaunch : public PBXCall {
protected:
    void SetUp() override {}
    void TearDown() override {
        thaw();
        PBXCall::TearDown();
    }
    // keyringFrozen: the Secret Service does not answer while the application starts.
    void storeAndLaunch(bool keyringFrozen) {
        {
            SettingsManager store;
            AMISettings ami = store.amiSettings();
            ami.enabled = true;
            ami.host = QStringLiteral("127.0.0.1");
            ami.port = pbx.port();
            ami.useTLS = false;
            ami.username = QStringLiteral("launch-user");
            ami.password = SecretText::fromString(QStringLiteral("launch-pw"));
            store.setAmiSettings(ami);
            store.setPbxConnectionMode(PBXConnectionMode::ami);
            ASSERT_TRUE(store.saveSettings().has_value());
            // The keyring's key is read off this thread: the login is sealed once it is in.
            KeychainManager& secure = KeychainManager::shared();
            ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead() && secure.pendingItems().isEmpty(); }, 20000))
                << "the keyring did not answer";
            ASSERT_FALSE(secure.keyUnavailable()) << secure.secretsStorageNote().toStdString();
        }
        ASSERT_EQ(pbx.connections, 0);
        if (keyringFrozen) {
            keyring_ = static_cast<pid_t>(qEnvironmentVariableIntValue("TVP_TEST_KEYRING_PID"));
            ASSERT_GT(keyring_, 0) << "the keyring harness did not name its daemon";
            ::kill(keyring_, SIGSTOP);
        }
        launch();
    }
    void thaw() {
        if (keyring_ > 0) ::kill(keyring_, SIGCONT);
        keyring_ = 0;
    }
    bool loggedInAsStoredUser() const {
        for (const amitest::Message& login : pbx.actions("Login"))
            if (login.value("Username") == "launch-user" && login.value("Secret") == "launch-pw") return true;
        return false;
    }
    AMIStandIn pbx;

private:
    pid_t keyring_ = 0;
};

TEST_F(PBXLaunch, StoredAmiSettingsLogInAsTheApplicationStarts) {
    ASSERT_NO_FATAL_FAILURE(storeAndLaunch(false));
    // No help from the test: the launch reads the settings and connects by itself.
    ASSERT_TRUE(waitFor([&] { return !pbx.actions("Login").isEmpty(); }, 15000)) << "no Login reached the exchange";
    const amitest::Message login = pbx.actions("Login").first();
    EXPECT_EQ(login.value("Username"), "launch-user");
    EXPECT_EQ(login.value("Secret"), "launch-pw");
    AMIManager* client = AMIManager::shared();
    ASSERT_TRUE(client) << "the application made no AMI client";
    EXPECT_TRUE(waitFor([&] { return client->isConnected(); }, 10000)) << "the AMI client is not logged in";
    EXPECT_EQ(pbx.connections, 1);
    EXPECT_EQ(pbx.actions("Login").size(), 1);

    // The PBX page's Test Connection, clicked: its result shows with the theme's icon and in
    // characters the window's font draws (the result's emoji has no glyph on this desktop).
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000));
    QQuickItem* gear = findIn(*app->windows().mainWindow(), QStringLiteral("settingsButton"));
    ASSERT_TRUE(gear);
    click(*gear);
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 10000));
    QQuickWindow& settings = *app->windows().settingsWindow();
    QQuickItem* pbxEntry = waitForItem(QStringLiteral("sidebar-PBX"), 10000);
    ASSERT_TRUE(pbxEntry);
    click(*pbxEntry);
    QQuickItem* test = waitForItem(QStringLiteral("amiTestButton"), 10000);
    ASSERT_TRUE(test && test->isEnabled()) << "no Test Connection to click";
    ASSERT_TRUE(scrollIntoView(*test));
    click(*test);
    QQuickItem* result = nullptr;
    ASSERT_TRUE(waitFor([&] { return (result = findIn(settings, QStringLiteral("amiTestResult"))) && !textOf(result).isEmpty(); }, 15000))
        << "the test said nothing";
    QTest::qWait(200);
    screenshot(settings, QStringLiteral("pbx-ami-test-result"));
    const QString shown = textOf(result);
    const QFontMetrics metrics(result->property("font").value<QFont>());
    for (const char32_t c : shown.toUcs4())
        EXPECT_TRUE(QChar::isSpace(c) || metrics.inFontUcs4(c))
            << "U+" << std::hex << static_cast<unsigned>(c) << " of \"" << shown.toStdString() << "\" has no glyph";
    QQuickItem* icon = findIn(settings, QStringLiteral("amiTestResultIcon"));
    ASSERT_TRUE(icon) << "the result shows no icon";
    EXPECT_EQ(icon->property("name").toString(), shown == QLatin1String("Success") ? QStringLiteral("check-circle")
                                                                                  : QStringLiteral("close-circle"));
    std::cout << "[ SHOWN ] AMI test: " << shown.toStdString() << std::endl;
    settings.close();
}

// A second launch in one process is not one: this case has a program run of its own.
class PBXLaunchLateKey : public PBXLaunch {};

TEST_F(PBXLaunchLateKey, ALoginTheKeyringGivesOnlyAfterTheLaunchIsUsedOnceItComes) {
    ASSERT_NO_FATAL_FAILURE(storeAndLaunch(true));
    // The launch runs to its end without the key, then the keyring answers again.
    ASSERT_TRUE(waitFor([&] { return AppState::shared().isInitialized(); }, 20000)) << "the launch did not finish";
    QTest::qWait(1000);
    thaw();
    EXPECT_TRUE(waitFor([&] { return loggedInAsStoredUser(); }, 60000))
        << "the stored AMI login never reached the exchange; logins seen: " << pbx.actions("Login").size();
    AMIManager* client = AMIManager::shared();
    ASSERT_TRUE(client);
    EXPECT_TRUE(waitFor([&] { return client->isConnected(); }, 10000)) << "the AMI client is not logged in";
}

// An Odoo integration in the stored settings, then the application as a user starts it.
class CRMCall : public PBXCall {
protected:
    void SetUp() override {
        {
            SettingsManager store;
            // Sealed under the keyring's key, which is read off this thread: saved once it is in.
            store.addIntegration(crmtest::odooConfig(odoo.url()));
            KeychainManager& secure = KeychainManager::shared();
            ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead() && secure.pendingItems().isEmpty(); }, 20000))
                << "the keyring did not answer";
            ASSERT_FALSE(secure.keyUnavailable()) << secure.secretsStorageNote().toStdString();
        }
        launch();
    }
    crmtest::OdooStandIn odoo;
};

TEST_F(CRMCall, AnOutsideCallerTheOdooServerKnowsShowsTheContactInTheRingingPopup) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    const QString added = addAccount(*app, {QStringLiteral("Alice"), QStringLiteral("alice"), QStringLiteral("alicepw"),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString();
    app->windows().settingsWindow()->close();
    ASSERT_TRUE(waitFor([&] { return odoo.logins() >= 1; }, 15000)) << "the stored integration was not activated";

    // 0721234567 calls alice through Kamailio and gives up after thirty seconds of ringing: the
    // card waits for the Odoo look-up's few requests to the stand-in, which on a loaded machine
    // have taken over 9 s, and it must come while the call still rings.
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto caller = kelvor::interop::SippProcess::start(
        {"127.0.0.1:25060", "-sf", std::string(TALVANE_E2E_SIPP) + "/ring_then_cancel.xml", "-s", "alice", "-key",
         "caller", "0721234567", "-d", "30000", "-m", "1", "-nostdin", "-timeout", "60s", "-timeout_error", "-i",
         "127.0.0.1", "-p", std::to_string(*port), "-trace_msg", "-message_file", "messages.log", "-trace_err",
         "-error_file", "errors.log"},
        error);
    ASSERT_TRUE(caller) << error;
    QQuickItem* section = waitForItem(QStringLiteral("crmSection-Odoo"), 28000);
    ASSERT_TRUE(section) << "the ringing pop-up shows no Odoo card; calls: " << app->callControl().activeCalls().size()
                         << "\n" << caller->report();
    QStringList texts;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->isVisible() && item->property("text").isValid()) texts.push_back(item->property("text").toString());
        for (QQuickItem* child : item->childItems()) collect(child);
    };
    ASSERT_TRUE(waitFor([&] {
        texts.clear();
        collect(section);
        return texts.contains(QStringLiteral("Anna Duza"));
    }, 5000)) << texts.join(" | ").toStdString();
    for (const QString& t : texts) EXPECT_FALSE(t.contains(u'<')) << t.toStdString();  // the note's markup is gone
    const auto searched = odoo.calls(QStringLiteral("res.partner"), QStringLiteral("search_read"));
    EXPECT_FALSE(searched.isEmpty()) << "Odoo was not asked for the caller";
    QTest::qWait(300);  // the frame with the card drawn
    EXPECT_FALSE(screenshot(*section->window(), QStringLiteral("popup-incoming-odoo-contact")).isEmpty());

    // The caller gives up: the missed call goes into the history under the name the CRM gave.
    ASSERT_TRUE(waitFor([&] { return caller->poll_exit().has_value(); }, 60000)) << caller->report();
    EXPECT_EQ(caller->poll_exit().value_or(-1), 0) << caller->report();
    EXPECT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));
    SettingsManager& store = AppState::shared().settingsManager();
    ASSERT_TRUE(waitFor([&] { return !store.callHistory().isEmpty(); }, 5000)) << "the missed call is not in the history";
    const CallHistoryEntry missed = store.callHistory().first();
    EXPECT_EQ(missed.remoteAddress, "0721234567");
    EXPECT_FALSE(missed.wasAnswered);
    EXPECT_EQ(missed.displayName, "Anna Duza");
}

// The process's resident memory (kB) and CPU time used so far (ms), from /proc.
struct Usage {
    long rssKb = 0;
    long cpuMs = 0;
};
Usage usage() {
    Usage u;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) u.rssKb = line.mid(6).trimmed().split(' ').value(0).toLong();
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray s = stat.readAll();
        const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
        u.cpuMs = (f.value(11).toLong() + f.value(12).toLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
    }
    return u;
}

// A launch with AMI as the PBX data source, detailed logging and two CRM integrations (a custom
// HTTP API that takes 100 ms per answer, and Odoo), then an AMI flood: 20,000 events at 5,000 a
// second, 10,000 of them new channels, each of another caller. What the CRM services see is
// counted where they see it; the process's memory, CPU and log growth are reported.
class PBXFlood : public PBXLaunch {};

TEST_F(PBXFlood, AFloodOfChannelsKeepsTheCRMLookUpsBoundedAndTheApplicationSettlesAfterIt) {
    // The figures go where the test's output goes: the application takes standard output and
    // error into its log file once it starts.
    const int report = ::dup(STDOUT_FILENO);
    ASSERT_GE(report, 0);
    bool holding = true;
    crmtest::HttpStandIn custom([](const crmtest::HttpStandIn::Request& r) {
        const QString number = QUrlQuery(QUrl(QString::fromUtf8(r.path)).query()).queryItemValue(QStringLiteral("phone"));
        return crmtest::HttpStandIn::Response{200, QJsonDocument(QJsonObject{{"name", "Caller " + number}}).toJson(), {}};
    });
    custom.hold = [&holding](const crmtest::HttpStandIn::Request& r) { return holding && r.path.startsWith("/lookup"); };
    crmtest::OdooStandIn odoo;
    {
        SettingsManager store;
        AMISettings ami = store.amiSettings();
        ami.enabled = true;
        ami.host = QStringLiteral("127.0.0.1");
        ami.port = pbx.port();
        ami.username = QStringLiteral("launch-user");
        ami.password = SecretText::fromString(QStringLiteral("launch-pw"));
        store.setAmiSettings(ami);
        store.setPbxConnectionMode(PBXConnectionMode::ami);
        UISettings ui = store.uiSettings();
        ui.logLevel = LogLevel::detailed;
        store.setUiSettings(ui);
        IntegrationConfig api;
        api.type = IntegrationType::custom;
        api.name = QStringLiteral("Desk API");
        api.enabled = true;
        api.settings = {{"url", SecretText::fromString(custom.url())},
                        {"lookup_url", SecretText::fromString(custom.url(QStringLiteral("/lookup?phone={phone}")))}};
        store.addIntegration(api);
        store.addIntegration(crmtest::odooConfig(odoo.url()));
        ASSERT_TRUE(store.saveSettings().has_value());
        KeychainManager& secure = KeychainManager::shared();
        ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead() && secure.pendingItems().isEmpty(); }, 20000))
            << "the keyring did not answer";
        ASSERT_FALSE(secure.keyUnavailable()) << secure.secretsStorageNote().toStdString();
    }
    launch();

    AMIManager* client = AMIManager::shared();
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }, 20000)) << "the AMI client did not log in";
    IntegrationManager* crm = IntegrationManager::shared();
    ASSERT_TRUE(crm);
    ASSERT_TRUE(waitFor([&] { return crm->activeIntegrations().size() == 2; }, 20000)) << "the integrations did not start";
    ASSERT_TRUE(LogFileManager::shared().isLogging());
    const QString logFile = LogFileManager::shared().currentFile();
    waitFor([] { return false; }, 3000);  // the launch's own work done

    // The custom API answers what waited 100 ms or more, ten times a second.
    qsizetype mostAtOnce = 0, mostOfOneNumber = 0;
    const auto lookups = [&] {
        return std::count_if(custom.requests.cbegin(), custom.requests.cend(),
                             [](const crmtest::HttpStandIn::Request& r) { return r.path.startsWith("/lookup"); });
    };
    QTimer answering;
    QObject::connect(&answering, &QTimer::timeout, [&] {
        QHash<QByteArray, qsizetype> perNumber;
        for (const auto& h : custom.held) mostOfOneNumber = std::max(mostOfOneNumber, ++perNumber[h.request.path]);
        mostAtOnce = std::max(mostAtOnce, custom.held.size());
        custom.release();
    });
    answering.start(100);

    const Usage idle = usage();
    const qint64 logBefore = QFileInfo(logFile).size();
    constexpr int kChannels = 10000;
    int sent = 0;
    QElapsedTimer floodTime;
    floodTime.start();
    long peakKb = idle.rssKb;
    QTimer flood;
    QObject::connect(&flood, &QTimer::timeout, [&] {
        // 5,000 events a second: 50 every 10 ms, a channel and its variable each.
        const int due = std::min<int>(kChannels, int(floodTime.elapsed() * 5000 / 2000));
        QByteArray burst;
        for (; sent < due; ++sent) {
            const QString uid = QStringLiteral("1767000000.%1").arg(sent);
            burst += AMIStandIn::message({{"Event", "Newchannel"},
                                          {"Channel", QStringLiteral("PJSIP/trunk-%1").arg(sent, 8, 16, QChar('0'))},
                                          {"Uniqueid", uid},
                                          {"CallerIDNum", QStringLiteral("0792%1").arg(sent, 6, 10, QChar('0'))},
                                          {"CallerIDName", QStringLiteral("Flood %1").arg(sent)},
                                          {"Exten", "0215550100"}});
            burst += AMIStandIn::message({{"Event", "VarSet"}, {"Uniqueid", uid}, {"Variable", "FROM_DID"}, {"Value", "0215550100"}});
        }
        pbx.send(burst);
        peakKb = std::max(peakKb, usage().rssKb);
        if (sent >= kChannels) flood.stop();
    });
    flood.start(10);
    ASSERT_TRUE(waitFor([&] { return sent >= kChannels && client->activeChannels().contains("1767000000.9999"); }, 60000));
    const qint64 floodMs = floodTime.elapsed();
    const Usage flooded = usage();
    // What follows the flood, sampled each second for 30 s.
    QList<long> rssAfter;
    QList<double> cpuAfter;
    Usage last = flooded;
    for (int s = 0; s < 30; ++s) {
        waitFor([] { return false; }, 1000);
        const Usage now = usage();
        rssAfter << now.rssKb;
        cpuAfter << double(now.cpuMs - last.cpuMs) / 10.0;
        peakKb = std::max(peakKb, now.rssKb);
        last = now;
    }
    const qsizetype totalLookups = lookups();
    waitFor([] { return false; }, 2000);
    EXPECT_EQ(lookups(), totalLookups) << "look-ups still started 30 s after the flood";
    const qint64 logGrowth = QFileInfo(logFile).size() - logBefore;
    ::dprintf(report, "[flood] %d channels (%d events) in %lld ms; CPU during the flood %.0f %% of a core\n", kChannels, 2 * kChannels,
                (long long)floodMs, 100.0 * double(flooded.cpuMs - idle.cpuMs) / double(floodMs));
    ::dprintf(report, "[flood] RSS idle %ld MB, peak %ld MB, after 1 s %ld MB, 5 s %ld MB, 10 s %ld MB, 30 s %ld MB\n",
                idle.rssKb / 1024, peakKb / 1024, rssAfter.value(0) / 1024, rssAfter.value(4) / 1024,
                rssAfter.value(9) / 1024, rssAfter.value(29) / 1024);
    ::dprintf(report, "[flood] CPU after the flood, per second: %s %%\n",
                [&] {
                    QStringList out;
                    for (double c : cpuAfter) out << QString::number(c, 'f', 0);
                    return out.join(' ').toStdString();
                }().c_str());
    ::dprintf(report, "[flood] CRM look-ups: %lld to the custom API (at most %lld at once, %lld of one number), %lld Odoo searches; "
                "log grew %lld kB\n",
                (long long)totalLookups, (long long)mostAtOnce, (long long)mostOfOneNumber,
                (long long)(odoo.calls("crm.lead", "search_read").size() + odoo.calls("res.partner", "search_read").size()),
                (long long)(logGrowth / 1024));
    ::close(report);
    EXPECT_LE(mostAtOnce, CRMCoordinator::kMaxInFlight);
    EXPECT_EQ(mostOfOneNumber, 1);
    holding = false;
}

}  // namespace pbx_call_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

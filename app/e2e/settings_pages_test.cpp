// The settings window's list pages through the running application's own windows under Xvfb
// and openbox, with real X input, a private home, session bus and Secret Service, against the
// peers fixture's Kamailio (127.0.0.1:25060) and baresip answerer (extension 201 is bob):
// - a BLF key for 201 added on the BLF page's sheet is stored in blf.json, listed with its
//   lamp, and its presence subscription reaches Kamailio;
// - a dial rule typed into the Dial Rules page's sheet (starts with "9", replaced by nothing)
//   is stored in settings.json, so is each keystroke in its editor, and dialling 9201 in the main window sends Kamailio an INVITE
//   for 201, whom bob answers;
// - an extension without a secret, added on the Accounts page's sheet with the password left
//   empty, registers: Kamailio challenges it, and the digest of the empty password answers;
// - against the presence server fixture (Kamailio with its presence modules, 127.0.0.1:26060), an
//   account registered there gets a BLF key for dave, a user of that server whose desk phone
//   (SIPp) publishes its state: the lamp turns Busy while dave is in a call with baresip's bob
//   through the server, and back to Available after it.
// The test never skips: without the peers it fails, as a user would.
#include "peer_driver.hpp"
#include "sipp_process.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>

#include <cstdlib>

namespace settings_pages_e2e_test {

using namespace talvane::e2e;
namespace interop = kelvor::interop;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }
const char* presenceRun() { return std::getenv("KELVOR_PRESENCE_RUN"); }
// The presence server's log: every request it sees is logged as "PRESENCE-SEEN <method> <uri> from ...".
QString presenceLog() {
    QFile f(QString::fromLocal8Bit(presenceRun()) + QStringLiteral("/presence.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Kamailio's log of the run: every request it sees is logged as "KAMAILIO-SEEN <method> <uri> from ...".
QString kamailioLog() {
    QFile f(QString::fromLocal8Bit(peersRun()) + QStringLiteral("/kamailio.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QJsonDocument readJson(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()) : QJsonDocument();
}

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

class SettingsPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
        ASSERT_TRUE(realInput()) << "the driver has no X display with XTEST: the test runs under xvfb-run";
        // One claim for the program: every launch in it is the first instance.
        static QString error;
        static const SingleInstance::Claim claim = SingleInstance::claim(&error);
        ASSERT_EQ(claim, SingleInstance::Claim::first) << error.toStdString();
        app = std::make_unique<Application>(QStringList());
    }
    void TearDown() override {
        if (!app) return;
        app->callControl().hangupAll();
        waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000);
        app->callControl().shutdown();
        app.reset();
    }

    // Clicks the sidebar entry and waits for its page.
    bool showPage(const char* title, const char* page) {
        QQuickItem* entry = waitForItem(QStringLiteral("sidebar-") + QString::fromLatin1(title));
        if (!entry) return false;
        click(*entry);
        return waitForItem(QString::fromLatin1(page)) != nullptr;
    }

    std::unique_ptr<Application> app;
};

TEST_F(SettingsPages, ABLFKeyAndADialRuleTypedIntoTheSettingsWindowReachKamailio) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
        << "the main window did not come up";
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    const QString added = addAccount(*app, {QStringLiteral("Alice"), QStringLiteral("alice"), QStringLiteral("alicepw"),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString();
    QQuickWindow& settings = *app->windows().settingsWindow();
    SettingsManager& store = AppState::shared().settingsManager();

    // BLF → + → "201", "Bob" → Add.
    ASSERT_TRUE(showPage("BLF", "blfPage"));
    EXPECT_EQ(textOf(find(QStringLiteral("blfCount"))), "0 extensions");
    QQuickItem* plus = find(QStringLiteral("addBLFButton"));
    ASSERT_TRUE(plus);
    click(*plus);
    QQuickItem* extension = waitForItem(QStringLiteral("blfExtensionField"));
    ASSERT_TRUE(extension) << "+ opened no sheet";
    QQuickItem* confirm = find(QStringLiteral("confirmBLFButton"));
    ASSERT_TRUE(confirm);
    EXPECT_FALSE(confirm->isEnabled()) << "Add is enabled with no extension";
    typeInto(*extension, QStringLiteral("201"));
    QQuickItem* name = find(QStringLiteral("blfNameField"));
    ASSERT_TRUE(name);
    typeInto(*name, QStringLiteral("Bob"));
    screenshot(settings, QStringLiteral("settings-blf-add-sheet"));
    ASSERT_TRUE(waitFor([&] { return confirm->isEnabled(); }, 2000));
    click(*confirm);
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("blfRow-0")) != nullptr; }, 5000)) << "the key is not listed";
    const QJsonArray keys = readJson(store.blfURL()).array();
    ASSERT_EQ(keys.size(), 1);
    EXPECT_EQ(keys[0].toObject()["extension_"].toString(), "201");
    EXPECT_EQ(keys[0].toObject()["displayName"].toString(), "Bob");
    EXPECT_TRUE(waitFor([&] { return kamailioLog().contains(QStringLiteral("KAMAILIO-SEEN SUBSCRIBE sip:201@127.0.0.1")); }, 10000))
        << "the key's subscription did not reach Kamailio";
    // The row shows what call control reports for the extension.
    QQuickItem* status = findUnder(*find(QStringLiteral("blfRow-0")), QStringLiteral("blfStatus"));
    ASSERT_TRUE(status);
    const auto lampLabel = [&] {
        const BLFStatus s = app->callControl().blfStatuses().value(QStringLiteral("201"), BLFStatus::unknown);
        QString raw = rawValue(s);
        raw[0] = raw[0].toUpper();
        return raw;
    };
    EXPECT_TRUE(waitFor([&] { return textOf(status) == lampLabel(); }, 5000))
        << textOf(status).toStdString() << " vs " << lampLabel().toStdString();
    screenshot(settings, QStringLiteral("settings-blf-key-added"));

    // Dial Rules → + → name, pattern "9" (starts with, replaced by nothing) → Add.
    ASSERT_TRUE(showPage("Dial Rules", "dialRulesPage"));
    QQuickItem* addRule = find(QStringLiteral("addRuleButton"));
    ASSERT_TRUE(addRule);
    click(*addRule);
    QQuickItem* pattern = waitForItem(QStringLiteral("sheetPattern"));
    ASSERT_TRUE(pattern) << "+ opened no sheet";
    QQuickItem* addConfirm = find(QStringLiteral("addRuleConfirm"));
    ASSERT_TRUE(addConfirm);
    EXPECT_FALSE(addConfirm->isEnabled());
    typeInto(*find(QStringLiteral("sheetName")), QStringLiteral("Outside line"));
    typeInto(*pattern, QStringLiteral("9"));
    ASSERT_TRUE(waitFor([&] { return addConfirm->isEnabled(); }, 2000));
    screenshot(settings, QStringLiteral("settings-dial-rule-add-sheet"));
    click(*addConfirm);
    ASSERT_TRUE(waitForItem(QStringLiteral("dialRuleEditor"))) << "the added rule is not open in the editor";
    const QJsonArray rules = readJson(store.settingsURL()).object()["dialRules"].toArray();
    ASSERT_EQ(rules.size(), 1);
    EXPECT_EQ(rules[0].toObject()["name"].toString(), "Outside line");
    EXPECT_EQ(rules[0].toObject()["pattern"].toString(), "9");
    EXPECT_EQ(rules[0].toObject()["condition"].toString(), "Starts with");
    EXPECT_EQ(rules[0].toObject()["action"].toString(), "Replace with");

    // Each keystroke in the editor's name field is in the settings file at once.
    const auto storedName = [&] {
        return readJson(store.settingsURL()).object()["dialRules"].toArray()[0].toObject()["name"].toString();
    };
    QQuickItem* ruleName = find(QStringLiteral("field-Rule Name"));
    ASSERT_TRUE(ruleName);
    typeInto(*ruleName, QStringLiteral("L"));
    ASSERT_TRUE(waitFor([&] { return storedName() == QLatin1String("L"); }, 2000)) << storedName().toStdString();
    for (const QString& prefix : {QStringLiteral("Li"), QStringLiteral("Lin"), QStringLiteral("Line")}) {
        type(prefix.right(1));
        EXPECT_TRUE(waitFor([&] { return storedName() == prefix; }, 2000)) << storedName().toStdString();
    }

    // The editor's Test, typed and clicked.
    QQuickItem* testNumber = find(QStringLiteral("testNumber"));
    QQuickItem* testButton = find(QStringLiteral("testButton"));
    ASSERT_TRUE(testNumber && testButton);
    typeInto(*testNumber, QStringLiteral("9201"));
    click(*testButton);
    EXPECT_TRUE(waitFor([&] { return textOf(find(QStringLiteral("testResult"))) == QLatin1String("201"); }, 2000))
        << textOf(find(QStringLiteral("testResult"))).toStdString();
    screenshot(settings, QStringLiteral("settings-dial-rule-tested"));
    settings.close();

    // 9201 and Return in the main window: Kamailio is asked for 201, and bob answers.
    QQuickWindow& main = *app->windows().mainWindow();
    QQuickItem* dial = findIn(main, QStringLiteral("dialField"));
    ASSERT_TRUE(dial);
    typeInto(*dial, QStringLiteral("9201"));
    press(main, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] {
        const auto call = app->callControl().currentCall();
        return call && call->state == CallState::connected;
    }, 20000)) << "no connected call; current error: " << app->callControl().currentError().value_or(QString()).toStdString();
    const QString log = kamailioLog();
    EXPECT_TRUE(log.contains(QStringLiteral("KAMAILIO-SEEN INVITE sip:201@127.0.0.1"))) << "no INVITE for 201 at Kamailio";
    EXPECT_FALSE(log.contains(QStringLiteral("KAMAILIO-SEEN INVITE sip:9201@"))) << "the number went out unrewritten";
    app->callControl().hangupAll();
    EXPECT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));
}

// An extension without a secret: the sheet adds it with the password left empty (Add is
// enabled so), and Kamailio challenges its REGISTER like any other (frank's password there is
// empty too). The challenge is answered with the digest of the empty password: Kamailio
// finds it matches, binds frank, and his lamp turns green.
TEST_F(SettingsPages, AnExtensionWithAnEmptyPasswordRegistersAtKamailioWhichChallengesIt) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
        << "the main window did not come up";
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    const QString added = addAccount(*app, {QStringLiteral("Frank"), QStringLiteral("frank"), QString(),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString() << "; current error: "
                                 << app->callControl().currentError().value_or(QString()).toStdString();
    screenshot(*app->windows().settingsWindow(), QStringLiteral("settings-account-without-password"));
    EXPECT_TRUE(kamailioLog().contains(QStringLiteral("KAMAILIO-AUTHENTICATED REGISTER frank\n")))
        << "Kamailio did not find frank's answer to its challenge right";
    std::string error;
    const auto locations = interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", interop::kamailio_control(peersRun()), "ul.dump"}, std::chrono::seconds(5), error);
    ASSERT_TRUE(locations) << error;
    EXPECT_NE(locations->find("frank"), std::string::npos) << *locations;
}

class PresenceLamp : public SettingsPages {};

TEST_F(PresenceLamp, ABLFKeyTurnsBusyWhileItsUserIsInACallWithBaresip) {
    ASSERT_TRUE(presenceRun() && QFile::exists(QString::fromLocal8Bit(presenceRun()) + QStringLiteral("/ready")))
        << "the presence server fixture is not running (KELVOR_PRESENCE_RUN)";
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
        << "the main window did not come up";
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    const QString added = addAccount(*app, {QStringLiteral("Erin"), QStringLiteral("erin"), QStringLiteral("erinpw"),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("26060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString();
    QQuickWindow& settings = *app->windows().settingsWindow();

    ASSERT_TRUE(showPage("BLF", "blfPage"));
    QQuickItem* plus = find(QStringLiteral("addBLFButton"));
    ASSERT_TRUE(plus);
    click(*plus);
    QQuickItem* extension = waitForItem(QStringLiteral("blfExtensionField"));
    ASSERT_TRUE(extension) << "+ opened no sheet";
    typeInto(*extension, QStringLiteral("dave"));
    typeInto(*find(QStringLiteral("blfNameField")), QStringLiteral("Dave"));
    QQuickItem* confirm = find(QStringLiteral("confirmBLFButton"));
    ASSERT_TRUE(confirm && waitFor([&] { return confirm->isEnabled(); }, 2000));
    click(*confirm);
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("blfRow-0")) != nullptr; }, 5000)) << "the key is not listed";
    const auto label = [&] {
        QQuickItem* row = find(QStringLiteral("blfRow-0"));
        QQuickItem* status = row ? findUnder(*row, QStringLiteral("blfStatus")) : nullptr;
        return textOf(status);
    };
    // Every label the row shows, each once, in order.
    QStringList seen;
    const auto watch = [&](const QString& wanted, int ms) {
        return waitFor([&] {
            const QString now = label();
            if (!now.isEmpty() && (seen.isEmpty() || seen.last() != now)) seen << now;
            return now == wanted;
        }, ms);
    };
    // dave's desk phone publishes itself available, then "On the phone" as it calls bob
    // (baresip) through the presence server, keeps the call six seconds, and available again.
    const auto port = interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto dave = interop::SippProcess::start(
        {"127.0.0.1:26060", "-sf", std::string(TALVANE_E2E_SIPP) + "/call_through_proxy.xml", "-s", "dave", "-key",
         "callee", "sip:bob@127.0.0.1:25070", "-rsa", "127.0.0.1:26060", "-d", "6000", "-m", "1", "-nostdin",
         "-timeout", "60s", "-timeout_error", "-i", "127.0.0.1", "-p", std::to_string(*port), "-trace_msg",
         "-message_file", "messages.log", "-trace_err", "-error_file", "errors.log"},
        error);
    ASSERT_TRUE(dave) << error;
    ASSERT_TRUE(watch(QStringLiteral("Available"), 15000)) << "labels: " << seen.join(", ").toStdString() << "\n"
                                                           << dave->report();
    EXPECT_TRUE(watch(QStringLiteral("Busy"), 15000)) << "labels: " << seen.join(", ").toStdString() << "\n"
                                                      << dave->report();
    screenshot(settings, QStringLiteral("settings-blf-presence-busy"));
    // The lamp stays busy while the call lasts: the server relayed it and baresip answered.
    EXPECT_TRUE(waitFor([&] { return presenceLog().contains(QStringLiteral("PRESENCE-SEEN ACK sip:bob")); }, 10000))
        << "the call did not reach bob through the presence server";
    EXPECT_EQ(label(), "Busy");
    EXPECT_TRUE(watch(QStringLiteral("Available"), 20000)) << "labels: " << seen.join(", ").toStdString();
    ASSERT_TRUE(waitFor([&] { return dave->poll_exit().has_value(); }, 30000)) << dave->report();
    EXPECT_EQ(dave->poll_exit().value_or(-1), 0) << dave->report();
    // Unknown until the first notification, then idle, busy and idle again.
    const QStringList lamps = seen.filter(QRegularExpression(QStringLiteral("^(Available|Busy)$")));
    EXPECT_EQ(lamps, (QStringList{"Available", "Busy", "Available"})) << seen.join(", ").toStdString();
    settings.close();
}

}  // namespace settings_pages_e2e_test

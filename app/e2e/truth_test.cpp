// What the windows say is true, through the running application under Xvfb against the peers
// fixture's Kamailio and baresip answerer (201 is bob) and a SIPp far end registered as erin:
// - a call to 201, which the user's address book names "Local Bob", shows that name;
// - a call to an extension nobody has is refused 404, and the pop-up and the history say so;
// - erin rings with a 180 that carries no Contact: the pop-up says "Ringing..."; then she is
//   busy (486), and the pop-up and the history say that;
// - a history entry whose names are markup (an image tag naming a listening socket, italics)
//   shows its characters as written, tooltip included, and nothing connects to the socket.
// Beside them, in programs of their own (each launch has a home of its own): a blind transfer
// by keypad code says what it sent and one by REFER hands bob to erin; every transfer ends
// with what happened in the pop-up (transferred, or failed with the far end's status), and
// Cancel keys no code after a blind one; an attended transfer's two pop-ups stand side by
// side, each saying its part, each End ending its own call, their durations the history's;
// a caller's own display name shows in the pop-up and the history, and the ended pop-up waits
// while its recording plays; a second call's pop-up stands beside the first, both whole on
// the screen and clear of the main window's number field, and taking the second call (answer
// or dial) holds the first, each End ending its own call; a ringing call's hang-up stops the
// ringback on the sound card at once, however late the far end's 487; hints, menus,
// questions and the closing of the main window during a call lead somewhere; and a damaged
// or huge history comes up quickly, its names cut, with a notice naming the file kept aside.
// Then what a launch meets, each in a launch of its own, none logging a broken window: no
// missed-calls board, stored accounts whose keyring is gone, a stored engine this build lacks
// in a build tree that checks no updates, files cut short, and a tray host that leaves.
// The user's clicks, keys and pointer moves go through the windows' event queues (the shared
// driver's in-process events). The tests never skip: without the peers they fail.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "baresip_caller.hpp"
#include "sipp_process.hpp"

#include "audio/virtual.hpp"
#include "calls/recordingplayer.hpp"
#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
#include "keychain/filekeychain.hpp"
#include "popups/callpopupmodel.hpp"
#include "popups/popupcontroller.hpp"
#include "provisioning/adminpolicy.hpp"
#include "settings/log.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/models/secret.hpp"
#include "settings/store/files.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"
#include "testing/keyring.hpp"
#include "ui/readablepalette.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QTimer>
#include <QPushButton>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace truth_e2e_test {

using namespace std::chrono_literals;
using namespace talvane::e2e;
namespace interop = kelvor::interop;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

// The CPU time this process has spent so far, all its threads, in milliseconds.
qint64 cpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// Every shown item of that name under `item`, in tree order.
void collect(QQuickItem& item, const QString& name, QList<QQuickItem*>& out) {
    if (item.objectName() == name && item.isVisible()) out.push_back(&item);
    for (QQuickItem* child : item.childItems()) collect(*child, name, out);
}
QList<QQuickItem*> allIn(QQuickWindow& window, const QString& name) {
    QList<QQuickItem*> out;
    collect(*window.contentItem(), name, out);
    return out;
}
QStringList textsIn(QQuickWindow& window, const QString& name) {
    QStringList out;
    for (QQuickItem* item : allIn(window, name)) out << textOf(item);
    return out;
}

// SIPp's arguments for one scenario run on `port`, its logs in its own folder.
std::vector<std::string> sippArgs(std::vector<std::string> head, std::uint16_t port) {
    const auto media = interop::free_udp_port_pair();
    const auto control = interop::free_udp_port();
    for (const char* a : {"-m", "1", "-nostdin", "-timeout", "30s", "-timeout_error", "-i", "127.0.0.1"}) head.emplace_back(a);
    head.insert(head.end(), {"-p", std::to_string(port), "-mp", std::to_string(media.value_or(0)), "-cp",
                             std::to_string(control.value_or(0))});
    head.insert(head.end(), {"-trace_msg", "-message_file", "messages.log", "-trace_err", "-error_file", "errors.log"});
    return head;
}

// Binds erin at SIPp's port at the registrar (or removes that binding); "" when it did.
std::string bindErin(std::uint16_t port, bool bind) {
    std::string error;
    auto p = interop::SippProcess::start(sippArgs({"127.0.0.1:25060", "-sf", std::string(KELVOR_UA_SIPP) + "/register.xml",
                                                   "-s", "erin", "-au", "erin", "-ap", "erinpw", "-key", "expires",
                                                   bind ? "60" : "0"},
                                                  port),
                                         error);
    if (!p) return error;
    bool ended = waitFor([&] { return p->poll_exit().has_value(); }, 12000);
    if (!ended) {
        p->kill_now();
        return "the REGISTER did not finish: " + p->report();
    }
    return p->poll_exit() == 0 ? std::string() : p->report();
}

// The application started on a private home under Xvfb, after `prepare` has written the
// files an earlier run would have left; the dial, pop-up and history steps the tests share.
class Windows : public ::testing::Test {
protected:
    virtual void prepare(const QString& folder) { (void)folder; }

    void SetUp() override {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
        const QString folder = appfiles::applicationFolder();
        ASSERT_TRUE(appfiles::ensurePrivateFolder(folder));
        prepare(folder);
        if (HasFatalFailure()) return;
        QString error;
        ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
        launchedCpuMs = cpuMs();
        launched.start();
        app = std::make_unique<Application>(QStringList());
    }
    void TearDown() override {
        if (erinPort) bindErin(*erinPort, false);
        if (!app) return;
        app->callControl().hangupAll();
        waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000);
        app->callControl().shutdown();
        app.reset();
    }

    QQuickWindow& mainWindow() { return *app->windows().mainWindow(); }

    // The main window up, the engine started and alice's account added through the settings
    // window (closed again); "" when all went so.
    std::string upWithAlice(const QString& name = QStringLiteral("Alice")) {
        if (!waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
            return "the main window did not come up";
        if (!waitFor([&] { return app->callControl().isInitialized(); }, 10000)) return "the engine did not start";
        const QString added = addAccount(*app, {name, QStringLiteral("alice"), QStringLiteral("alicepw"),
                                                QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
        return added.toStdString();
    }

    // Types the number into the dial field and presses Return; the new call's pop-up.
    QQuickWindow* dial(const QString& number, QString& callId) {
        QQuickItem* field = findIn(mainWindow(), QStringLiteral("dialField"));
        if (!field) return nullptr;
        typeInto(*field, number);
        press(mainWindow(), Qt::Key_Return);
        if (!waitFor([&] { return app->callControl().currentCall().has_value(); }, 3000)) return nullptr;
        callId = app->callControl().currentCall()->id;
        QQuickWindow* popup = nullptr;
        waitFor([&] { return (popup = app->popups().window(callId)) && popup->isExposed(); }, 5000);
        return popup;
    }
    QString stateOf(const QString& callId) {
        QQuickWindow* popup = app->popups().window(callId);
        return popup ? textOf(findIn(*popup, QStringLiteral("stateText"))) : QString();
    }
    bool connected(const QString& callId, int ms) {
        return waitFor([&] {
            for (const ActiveCall& c : app->callControl().activeCalls())
                if (c.id == callId) return c.state == CallState::connected;
            return false;
        }, ms);
    }

    // A launch's cost is judged by the CPU time it took, not by the wall clock, which on a loaded
    // machine also counts other programs' turns (over 9 s seen beside a parallel build).
    QElapsedTimer launched;
    qint64 launchedCpuMs = 0;
    std::optional<std::uint16_t> erinPort;
    std::unique_ptr<Application> app;
};

class Truth : public Windows {
protected:
    void prepare(const QString& folder) override {
        // Anything that fetches what a name's markup points at connects here.
        ASSERT_TRUE(trap.listen(QHostAddress::LocalHost));
        QObject::connect(&trap, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = trap.nextPendingConnection()) {
                ++fetches;
                s->deleteLater();
            }
        });
        hostileBy = QStringLiteral("<img src=\"http://127.0.0.1:%1/tip.png\"> Eve").arg(trap.serverPort());

        // The user's files as an earlier run left them: bob saved as a local contact, and a
        // call another phone answered, whose names came from outside.
        QFile book(folder + "/address_book.json");
        ASSERT_TRUE(book.open(QIODevice::WriteOnly));
        book.write(R"([{"id":"e2e-bob","name":"Local Bob","phoneNumbers":["201"],"emails":[]}])");
        book.close();
        CallHistoryEntry taken;
        taken.remoteAddress = QStringLiteral("0771234567");
        taken.displayName = QStringLiteral("<i>Ann</i>");
        taken.direction = CallDirection::incoming;
        taken.timestamp = QDateTime::currentDateTimeUtc().addSecs(-600);
        taken.duration = 0;
        taken.wasAnswered = true;
        taken.answeredElsewhere = true;
        taken.answeredBy = hostileBy;
        QFile history(folder + "/history.json");
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        history.write(QJsonDocument(QJsonArray{taken.toJson()}).toJson(QJsonDocument::Compact));
        history.close();
    }

    QTcpServer trap;
    int fetches = 0;
    QString hostileBy;
};

TEST_F(Truth, NamesReasonsAndRingingAreShownAsTheyAreAndOutsideTextStaysText) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
        << "the main window did not come up";
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    const QString added = addAccount(*app, {QStringLiteral("Alice"), QStringLiteral("alice"), QStringLiteral("alicepw"),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString();
    app->windows().settingsWindow()->close();

    // The history's entry from outside: its names are characters, its tooltip too.
    QQuickItem* historyTab = findIn(mainWindow(), QStringLiteral("tab_History"));
    ASSERT_TRUE(historyTab);
    click(*historyTab);
    ASSERT_TRUE(waitFor([&] { return textsIn(mainWindow(), QStringLiteral("historyName")).contains(QStringLiteral("<i>Ann</i>")); }, 5000))
        << textsIn(mainWindow(), QStringLiteral("historyName")).join(u'|').toStdString();
    QQuickItem* by = findIn(mainWindow(), QStringLiteral("historyDuration"));
    ASSERT_TRUE(by);
    EXPECT_EQ(textOf(by), QStringLiteral("by <img"));
    EXPECT_EQ(by->property("textFormat").toInt(), 0);  // Text.PlainText
    QObject* tip = by->findChild<QObject*>(QStringLiteral("durationToolTip"));
    ASSERT_TRUE(tip);
    QTest::mouseMove(&mainWindow(), by->mapToScene(QPointF(by->width() / 2, by->height() / 2)).toPoint());
    EXPECT_TRUE(waitFor([&] { return tip->property("visible").toBool(); }, 3000)) << "hovering showed no tooltip";
    auto* tipText = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(tipText);
    EXPECT_EQ(textOf(tipText), QStringLiteral("Answered by ") + hostileBy);
    EXPECT_EQ(tipText->property("textFormat").toInt(), 0);
    QTest::qWait(1500);  // time enough for an image request to arrive
    screenshot(mainWindow(), QStringLiteral("truth-history-markup-as-text"));
    EXPECT_EQ(fetches, 0) << "showing a name fetched the address its markup names";
    QTest::mouseMove(&mainWindow(), QPoint(5, 5));

    // 201 is bob, whom the address book calls "Local Bob".
    QString callId;
    QQuickWindow* popup = dial(QStringLiteral("201"), callId);
    ASSERT_TRUE(popup) << "the call to 201 got no pop-up";
    EXPECT_TRUE(waitFor([&] { return textOf(findIn(*popup, QStringLiteral("callerName"))) == QLatin1String("Local Bob"); }, 5000))
        << textOf(findIn(*popup, QStringLiteral("callerName"))).toStdString();
    ASSERT_TRUE(waitFor([&] {
        const auto c = app->callControl().currentCall();
        return c && c->state == CallState::connected;
    }, 20000)) << "bob did not answer";
    screenshot(*popup, QStringLiteral("truth-popup-local-contact"));
    QQuickItem* end = findIn(*popup, QStringLiteral("endButton"));
    ASSERT_TRUE(end);
    click(*end);
    ASSERT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));

    // An extension nobody has: the registrar answers 404.
    popup = dial(QStringLiteral("299"), callId);
    ASSERT_TRUE(popup) << "the call to 299 got no pop-up";
    EXPECT_TRUE(waitFor([&] { return stateOf(callId) == QLatin1String("Call Ended - 404 Not Found"); }, 10000))
        << stateOf(callId).toStdString();
    screenshot(*popup, QStringLiteral("truth-popup-404"));
    ASSERT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));

    // erin (SIPp) rings without a Contact, then is busy.
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    erinPort = interop::free_udp_port();
    ASSERT_TRUE(erinPort);
    const std::string bound = bindErin(*erinPort, true);
    ASSERT_TRUE(bound.empty()) << bound;
    std::string error;
    auto erin = interop::SippProcess::start(sippArgs({"-sf", std::string(TALVANE_E2E_SIPP) + "/ring_then_busy.xml", "-s", "erin"},
                                                     *erinPort),
                                            error);
    ASSERT_TRUE(erin) << error;
    popup = dial(QStringLiteral("erin@127.0.0.1:25060"), callId);
    ASSERT_TRUE(popup) << "the call to erin got no pop-up";
    EXPECT_TRUE(waitFor([&] { return stateOf(callId) == QLatin1String("Ringing..."); }, 5000))
        << stateOf(callId).toStdString() << "\n" << erin->report();
    screenshot(*popup, QStringLiteral("truth-popup-ringing-without-contact"));
    EXPECT_TRUE(waitFor([&] { return stateOf(callId) == QLatin1String("Call Ended - 486 Busy Here"); }, 10000))
        << stateOf(callId).toStdString() << "\n" << erin->report();
    screenshot(*popup, QStringLiteral("truth-popup-486"));
    EXPECT_TRUE(waitFor([&] { return erin->poll_exit().has_value(); }, 5000)) << erin->report();
    EXPECT_EQ(erin->poll_exit(), 0) << erin->report();

    // The history says why each call failed, the whole reason under the pointer.
    ASSERT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));
    QStringList durations;
    EXPECT_TRUE(waitFor([&] {
        durations = textsIn(mainWindow(), QStringLiteral("historyDuration"));
        return durations.size() >= 4;
    }, 5000)) << durations.join(u'|').toStdString();
    ASSERT_GE(durations.size(), 4);
    EXPECT_EQ(durations.mid(0, 2), (QStringList{"busy", "not found"})) << durations.join(u'|').toStdString();
    const QList<QQuickItem*> cells = allIn(mainWindow(), QStringLiteral("historyDuration"));
    QObject* busyTip = cells[0]->findChild<QObject*>(QStringLiteral("durationToolTip"));
    ASSERT_TRUE(busyTip);
    EXPECT_EQ(busyTip->property("text").toString(), QStringLiteral("486 Busy Here"));
    QTest::mouseMove(&mainWindow(), cells[1]->mapToScene(QPointF(cells[1]->width() / 2, cells[1]->height() / 2)).toPoint());
    QObject* notFoundTip = cells[1]->findChild<QObject*>(QStringLiteral("durationToolTip"));
    ASSERT_TRUE(notFoundTip);
    EXPECT_TRUE(waitFor([&] { return notFoundTip->property("visible").toBool(); }, 3000));
    EXPECT_EQ(notFoundTip->property("text").toString(), QStringLiteral("404 Not Found"));
    // The call to 201 is named by the address book in the history as well.
    EXPECT_TRUE(textsIn(mainWindow(), QStringLiteral("historyName")).contains(QStringLiteral("Local Bob")))
        << textsIn(mainWindow(), QStringLiteral("historyName")).join(u'|').toStdString();
    screenshot(mainWindow(), QStringLiteral("truth-history-reasons"));
    EXPECT_EQ(fetches, 0);
}

// ---------------------------------------------------------------- transfers

// The application's log lines while it lives, still written where they went before.
class LogLines {
public:
    LogLines() {
        previous_ = tvplog::setSink([this](const QString& line) {
            {
                QMutexLocker lock(&mutex_);
                lines_.push_back(line);
            }
            if (previous_) previous_(line);
        });
    }
    ~LogLines() { tvplog::setSink(std::move(previous_)); }
    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    void clear() {
        QMutexLocker lock(&mutex_);
        lines_.clear();
    }

private:
    mutable QMutex mutex_;
    QStringList lines_;
    tvplog::Sink previous_;
};

// Every item under `item` (itself included) that shows `text`, in tree order.
void withText(QQuickItem& item, const QString& text, QList<QQuickItem*>& out) {
    if (item.isVisible() && item.property("text").toString() == text) out.push_back(&item);
    for (QQuickItem* child : item.childItems()) withText(*child, text, out);
}

class Transfers : public Windows {};

// A call to bob (baresip). First the method the application starts with, the exchange's
// keypad code: Kamailio knows no such code, so all the pop-up can say is that the digits
// went into the call, and the call stays. Then SIP (REFER), chosen on the settings window's
// Feature Codes page: bob follows the REFER to erin (SIPp), erin answers him, our call with
// bob ends, and no failed refusal of a session offer is logged on the way.
TEST_F(Transfers, ByKeypadCodeSaysWhatWasSentAndByReferHandsBobToErin) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    LogLines log;

    QString callId;
    QQuickWindow* popup = dial(QStringLiteral("201"), callId);
    ASSERT_TRUE(popup) << "the call to 201 got no pop-up";
    ASSERT_TRUE(connected(callId, 20000)) << "bob did not answer";
    QQuickItem* xfer = findIn(*popup, QStringLiteral("xferButton"));
    ASSERT_TRUE(xfer);
    click(*xfer);
    QQuickItem* field = nullptr;
    ASSERT_TRUE(waitFor([&] { return (field = findIn(*popup, QStringLiteral("transferField"))) != nullptr; }, 3000));
    typeInto(*field, QStringLiteral("1002"));
    QQuickItem* blind = findIn(*popup, QStringLiteral("blindButton"));
    ASSERT_TRUE(blind);
    click(*blind);
    const QString sent = QStringLiteral("Sent as keypad code ##1002. The call is transferred only if your phone system "
                                        "knows this code.");
    EXPECT_TRUE(waitFor([&] { return textOf(findIn(*popup, QStringLiteral("transferNote"))) == sent; }, 3000))
        << textOf(findIn(*popup, QStringLiteral("transferNote"))).toStdString();
    EXPECT_TRUE(findIn(*popup, QStringLiteral("transferPanel"))) << "the panel closed as if the call had gone";
    EXPECT_TRUE(textOf(findIn(*popup, QStringLiteral("transferField"))).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("[Transfer] Blind transfer to 1002 using code ##")));
    QTest::qWait(1500);
    EXPECT_TRUE(connected(callId, 100)) << "the call did not stay after the keypad code";
    screenshot(*popup, QStringLiteral("transfer-keypad-code-sent"));
    QQuickItem* closeTransfer = findIn(*popup, QStringLiteral("transferClose"));
    ASSERT_TRUE(closeTransfer);
    click(*closeTransfer);
    EXPECT_TRUE(waitFor([&] { return !findIn(*popup, QStringLiteral("transferPanel")); }, 3000));

    // SIP (REFER), chosen where the Feature Codes page puts it.
    QQuickItem* gear = findIn(mainWindow(), QStringLiteral("settingsButton"));
    ASSERT_TRUE(gear);
    click(*gear);
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 5000));
    QQuickWindow& settings = *app->windows().settingsWindow();
    QQuickItem* page = findIn(settings, QStringLiteral("sidebar-Feature Codes"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->isEnabled()) << "the Feature Codes page cannot be chosen";
    click(*page);
    QQuickItem* refer = nullptr;
    ASSERT_TRUE(waitFor([&] { return (refer = findIn(settings, QStringLiteral("transferMethod-SIP (REFER)"))) != nullptr; }, 3000));
    EXPECT_TRUE(findIn(settings, QStringLiteral("field-Blind Transfer"))) << "the keypad method shows no codes";
    click(*refer);
    EXPECT_TRUE(waitFor([&] { return !findIn(settings, QStringLiteral("field-Blind Transfer")); }, 2000))
        << "the codes stay with SIP (REFER) chosen";
    EXPECT_EQ(textOf(findIn(settings, QStringLiteral("transferMethodNote"))),
              QStringLiteral("The app transfers in the SIP protocol itself. Does not depend on the PBX's codes."));
    screenshot(settings, QStringLiteral("transfer-feature-codes-page"));
    QQuickItem* save = findIn(settings, QStringLiteral("saveButton"));
    ASSERT_TRUE(save);
    click(*save);
    ASSERT_TRUE(waitFor([&] {
        return AppState::shared().settingsManager().featureCodes().transferMethod == TransferMethod::sipRefer;
    }, 5000)) << "saving did not store SIP (REFER)";
    waitFor([&] { return !app->windows().settingsWindow() || !app->windows().settingsWindow()->isVisible(); }, 3000);

    // erin, at SIPp, takes bob from us.
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    erinPort = interop::free_udp_port();
    ASSERT_TRUE(erinPort);
    const std::string bound = bindErin(*erinPort, true);
    ASSERT_TRUE(bound.empty()) << bound;
    std::string error;
    auto erin = interop::SippProcess::start(
        sippArgs({"-sf", std::string(TALVANE_E2E_SIPP) + "/answer_then_hang_up.xml", "-s", "erin"}, *erinPort), error);
    ASSERT_TRUE(erin) << error;
    popup = app->popups().window(callId);
    ASSERT_TRUE(popup);
    popup->requestActivate();
    xfer = findIn(*popup, QStringLiteral("xferButton"));
    ASSERT_TRUE(xfer);
    click(*xfer);
    ASSERT_TRUE(waitFor([&] { return (field = findIn(*popup, QStringLiteral("transferField"))) != nullptr; }, 3000));
    typeInto(*field, QStringLiteral("sip:erin@127.0.0.1:25060"));
    blind = findIn(*popup, QStringLiteral("blindButton"));
    ASSERT_TRUE(blind);
    click(*blind);
    EXPECT_TRUE(log.contains(QStringLiteral("[Transfer] SIP blind transfer (REFER) to sip:erin@127.0.0.1:25060")))
        << log.lines().join(u'\n').toStdString();
    // Bob leaves our call once erin has him.
    EXPECT_TRUE(waitFor([&] {
        for (const ActiveCall& c : app->callControl().activeCalls())
            if (c.id == callId) return false;
        return true;
    }, 15000)) << erin->report();
    EXPECT_TRUE(waitFor([&] { return erin->poll_exit().has_value(); }, 15000)) << erin->report();
    EXPECT_EQ(erin->poll_exit(), 0) << "erin did not take bob's call and hang up: " << erin->report();
    EXPECT_FALSE(app->callControl().currentError()) << app->callControl().currentError()->toStdString();
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("refusing the session offer failed"))) << line.toStdString();
    if (QQuickWindow* ended = app->popups().window(callId)) screenshot(*ended, QStringLiteral("transfer-refer-done"));
}

// ---------------------------------------------------------------- dead ends and closing

class DeadEnds : public Windows {};

// The frame a popup (a dialog, a menu) draws around `inside`, which is one of its items.
QQuickItem* popupFrameOf(QQuickItem* inside) {
    while (inside && !inside->inherits("QQuickPopupItem")) inside = inside->parentItem();
    return inside;
}

// What a new user meets around the main window: hints name only what exists, the account menu
// closes after a choice and on Escape, the remove-account question has one Cancel and keeps
// its width with a long name, the Audio and Contacts pages say what Linux does, and closing
// the main window with a call up (its pop-up open) asks first instead of hanging up.
// How long a view may take to appear after the input that opens it: a wait that ends as soon
// as it appears, long enough for a machine busy with other test programs.
constexpr int kAppears = 10000;

TEST_F(DeadEnds, HintsMenusQuestionsAndClosingLeadSomewhere) {
    const QString longName = QStringLiteral("Alice of the accounts department, second floor, east wing, desk forty-two");
    const std::string up = upWithAlice(longName);
    ASSERT_TRUE(up.empty()) << up;
    QQuickWindow& settings = *app->windows().settingsWindow();

    // The remove question: one Cancel, and as wide as a question, not as the name.
    QQuickItem* row = findIn(settings, QStringLiteral("accountRow-alice"));
    ASSERT_TRUE(row);
    click(*row);
    QQuickItem* remove = findIn(settings, QStringLiteral("removeAccountButton"));
    ASSERT_TRUE(remove && remove->isEnabled());
    click(*remove);
    QQuickItem* question = popupFrameOf(waitForItem(QStringLiteral("confirmRemoveTitle"), kAppears));
    ASSERT_TRUE(question) << "removing asked nothing";
    QTest::qWait(300);  // the dialog's opening transition
    QList<QQuickItem*> cancels;
    withText(*question, QStringLiteral("Cancel"), cancels);
    QList<QQuickItem*> cancelButtons;
    for (QQuickItem* c : cancels)
        if (c->inherits("QQuickAbstractButton")) cancelButtons << c;
    EXPECT_EQ(cancelButtons.size(), 1) << "Cancel buttons in the remove question";
    EXPECT_LE(question->width(), 420);
    EXPECT_LT(question->width(), settings.width() - 20);
    EXPECT_TRUE(textOf(findIn(settings, QStringLiteral("confirmRemoveTitle"))).contains(longName));
    screenshot(settings, QStringLiteral("deadends-remove-question"));
    QQuickItem* cancel = findIn(settings, QStringLiteral("confirmCancelButton"));
    ASSERT_TRUE(cancel);
    click(*cancel);
    EXPECT_TRUE(waitFor([&] { return !findIn(settings, QStringLiteral("confirmRemoveTitle")); }, kAppears));
    EXPECT_EQ(AppState::shared().settingsManager().accounts().size(), 1);

    // The Audio page claims echo cancellation only where the call audio has one.
    QQuickItem* audio = findIn(settings, QStringLiteral("sidebar-Audio"));
    ASSERT_TRUE(audio);
    click(*audio);
    QQuickItem* echo = waitForItem(QStringLiteral("echoState"), kAppears);
    ASSERT_TRUE(echo);
    EXPECT_EQ(textOf(echo), app->callControl().echoCancellationRuns() ? QStringLiteral("Echo cancellation: always on")
                                                                      : QStringLiteral("Echo cancellation: not available"));
    EXPECT_FALSE(app->callControl().echoCancellationRuns()) << "this host's call audio has no echo canceller";
    screenshot(settings, QStringLiteral("deadends-audio-page"));
    // The BLF page the main window's empty busy-lamp pane points to can be chosen.
    QQuickItem* blfEntry = findIn(settings, QStringLiteral("sidebar-BLF"));
    ASSERT_TRUE(blfEntry);
    EXPECT_TRUE(blfEntry->isEnabled()) << "the BLF pane's hint names a page that cannot be chosen";
    settings.close();

    // The busy-lamp pane sends the user to Settings, where the BLF page can be chosen.
    QQuickItem* blfEmpty = findIn(mainWindow(), QStringLiteral("blfEmptyState"));
    ASSERT_TRUE(blfEmpty);
    QList<QQuickItem*> hints;
    withText(*blfEmpty, QStringLiteral("Add extensions from Settings"), hints);
    EXPECT_EQ(hints.size(), 1) << "the empty BLF pane does not say where keys are added";

    // The Contacts tab names the vCard folder, and its button opens that folder.
    QQuickItem* contactsTab = findIn(mainWindow(), QStringLiteral("tab_Contacts"));
    ASSERT_TRUE(contactsTab);
    click(*contactsTab);
    QQuickItem* empty = waitForItem(QStringLiteral("contactsEmptyState"), kAppears);
    if (!empty) screenshot(mainWindow(), QStringLiteral("deadends-contacts-tab-missing"));
    ASSERT_TRUE(empty) << "the Contacts tab shows no empty state; loading shown: "
                       << (find(QStringLiteral("contactsLoading")) != nullptr)
                       << ", contact rows shown: " << (find(QStringLiteral("contactRows")) != nullptr)
                       << ", the History list shown: " << (find(QStringLiteral("historyRows")) != nullptr);
    const QString emptyText = textOf(findUnder(*empty, QStringLiteral("emptyText")));
    EXPECT_TRUE(emptyText.startsWith(QStringLiteral("No contacts yet. Add one with +, or put vCard files in /")))
        << emptyText.toStdString();
    EXPECT_EQ(textOf(findUnder(*empty, QStringLiteral("openContactsSettings"))), QStringLiteral("Open Contacts Folder"));
    screenshot(mainWindow(), QStringLiteral("deadends-contacts-tab"));

    // The account menu closes after a choice and on Escape.
    QQuickItem* pill = findIn(mainWindow(), QStringLiteral("accountMenuButton"));
    ASSERT_TRUE(pill);
    click(*pill);
    QQuickItem* item = waitForItem(QStringLiteral("accountItem"), kAppears);
    ASSERT_TRUE(item) << "the account menu did not open";
    click(*item);
    EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("accountItem")); }, 2000)) << "the menu stayed open after a choice";
    click(*pill);
    ASSERT_TRUE(waitForItem(QStringLiteral("accountItem"), kAppears));
    press(mainWindow(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("accountItem")); }, 2000)) << "Escape left the menu open";

    // A call up, its pop-up open: closing the main window asks, and "Keep Calling" keeps both.
    EXPECT_FALSE(app->windows().hasTray()) << "this Xvfb has no tray host";
    QString callId;
    QQuickWindow* popup = dial(QStringLiteral("201"), callId);
    ASSERT_TRUE(popup) << "the call to 201 got no pop-up";
    ASSERT_TRUE(connected(callId, 20000)) << "bob did not answer";
    mainWindow().close();
    QQuickItem* ask = waitForItem(QStringLiteral("closeWithCallText"), kAppears);
    ASSERT_TRUE(ask) << "closing the main window during a call did not ask";
    QTest::qWait(300);
    EXPECT_TRUE(mainWindow().isVisible());
    EXPECT_TRUE(connected(callId, 100)) << "closing hung up without asking";
    EXPECT_EQ(textOf(findIn(mainWindow(), QStringLiteral("closeWithCallText"))),
              QStringLiteral("This desktop has no tray to keep Talvane Phone in, so closing the window hangs up and quits."));
    screenshot(mainWindow(), QStringLiteral("deadends-close-during-call"));
    QQuickItem* keep = findIn(mainWindow(), QStringLiteral("keepWindowButton"));
    ASSERT_TRUE(keep);
    click(*keep);
    EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("closeWithCallText")); }, 3000));
    QTest::qWait(500);
    EXPECT_TRUE(mainWindow().isVisible());
    EXPECT_TRUE(connected(callId, 100));
    EXPECT_TRUE(app->popups().window(callId) && app->popups().window(callId)->isVisible());
}

// ---------------------------------------------------------------- the settings window and the main window's texts

// Whether every character the item shows has a glyph in the font it is drawn with (no box
// for a missing one); blanks aside.
bool everyGlyphDrawn(QQuickItem& text, QString* missing) {
    const QFontMetrics metrics(text.property("font").value<QFont>());
    bool all = true;
    for (const char32_t c : textOf(&text).toUcs4()) {
        if (QChar::isSpace(c) || metrics.inFontUcs4(c)) continue;
        all = false;
        if (missing) *missing += QString::fromUcs4(&c, 1);
    }
    return all;
}

// The rectangle an item covers in its window.
QRectF sceneRect(QQuickItem& item) { return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())); }

// The text of the tooltip an item shows while the real pointer rests on it; "" when none comes.
QString hoveredTip(QQuickItem& item) {
    hover(item);
    QObject* tip = nullptr;
    waitFor([&] {
        for (QObject* child : item.findChildren<QObject*>())
            if (child->inherits("QQuickToolTip") && child->property("opened").toBool()) tip = child;
        return tip != nullptr;
    }, 3000);
    const QString text = tip ? textOf(tip->property("contentItem").value<QQuickItem*>()) : QString();
    moveTo(QPoint(2, 2));
    return text;
}

// The files of a user who has called before: a history with each kind of outcome, and a
// busy-lamp key for an extension whose state the server never gives (no account is set up,
// so nothing is subscribed).
class MainTexts : public Windows {
protected:
    void prepare(const QString& folder) override {
        log = std::make_unique<LogLines>();
        const auto entry = [](const QString& number, CallDirection direction, int minutesAgo, bool answered,
                              std::optional<QString> reason) {
            CallHistoryEntry e;
            e.remoteAddress = number;
            e.direction = direction;
            e.timestamp = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
            e.duration = 0;
            e.wasAnswered = answered;
            e.failureReason = std::move(reason);
            return e.toJson();
        };
        // A call to a SIP address with no name: the address stands for its name too, as call
        // control stores it.
        QJsonObject address = entry("bob@127.0.0.1", CallDirection::outgoing, 1, true, std::nullopt);
        address.insert(QStringLiteral("displayName"), QStringLiteral("bob@127.0.0.1"));
        address.insert(QStringLiteral("duration"), 42);
        const QJsonArray history{
            address,
            entry("0721000000", CallDirection::outgoing, 2, false, QStringLiteral("486 Busy Here")),
            entry("0722000000", CallDirection::outgoing, 4, false, QStringLiteral("404 Not Found")),
            entry("0723000000", CallDirection::outgoing, 6, false, std::nullopt),
            entry("0724000000", CallDirection::incoming, 8, false, std::nullopt),
            entry("0725000000", CallDirection::outgoing, 10, false, QStringLiteral("603 Decline")),
            entry("0726000000", CallDirection::outgoing, 12, false, QStringLiteral("480 Temporarily Unavailable")),
            entry("0727000000", CallDirection::outgoing, 14, false, QStringLiteral("no response — INVITE timed out")),
        };
        QFile file(folder + "/history.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(history).toJson(QJsonDocument::Compact));
        file.close();
        QFile keys(folder + "/blf.json");
        ASSERT_TRUE(keys.open(QIODevice::WriteOnly));
        keys.write(R"([{"id":"6c1f1a52-3a8e-4bb5-9a39-1c2b8f0c2a02","extension_":"298","displayName":"Nobody"}])");
    }
    std::unique_ptr<LogLines> log;
};

// What the main window and the settings window say, read where the user reads them:
// - the engine's line in the log names its build version;
// - at the window's first width the history shows its numbers and outcomes whole;
// - a grey busy-lamp key says that no state has come from the server;
// - the settings window opens over the main window, on its first page each time it is
//   opened again, and the Messages tab's "Open Settings" opens it on Messaging;
// - the Accounts page's lock banner and the policy's warning stand one under the other;
// - the Activation page asks for the code once, and the PBX page's agent hint names it;
// - seconds typed into the Popup page's "Close After" are stored by Save.
TEST_F(MainTexts, SayWhatTheyMeanWhereTheUserReadsThemAndLeadToPagesThatExist) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
        << "the main window did not come up";
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    QQuickWindow& main = mainWindow();
    main.setPosition(40, 40);
    QTest::qWait(300);

    // The engine's build version, not "?".
    QStringList engine;
    ASSERT_TRUE(waitFor([&] { return !(engine = log->lines().filter(QStringLiteral("[Engine] KELVOR "))).isEmpty(); }, 5000));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\[Engine\] KELVOR \d+\.\d+\.\d+ ABI \d+\.\d+\.\d+$)")).match(engine.first()).hasMatch())
        << engine.first().toStdString();

    // The history at the window's first width: numbers and outcomes whole.
    ASSERT_EQ(main.width(), 440);
    QQuickItem* historyTab = findIn(main, QStringLiteral("tab_History"));
    ASSERT_TRUE(historyTab);
    click(*historyTab);
    QList<QQuickItem*> numbers, outcomes;
    ASSERT_TRUE(waitFor([&] {
        numbers = allIn(main, QStringLiteral("historyNumber"));
        outcomes = allIn(main, QStringLiteral("historyDuration"));
        return numbers.size() == 8 && outcomes.size() == 8;
    }, kAppears)) << numbers.size() << " numbers shown";
    QTest::qWait(200);
    screenshot(main, QStringLiteral("maintexts-history-first-width"));
    const QString sipAddress = QStringLiteral("bob@127.0.0.1");
    for (QQuickItem* item : numbers + outcomes)
        EXPECT_TRUE(textOf(item) == sipAddress || !item->property("truncated").toBool())
            << textOf(item).toStdString() << " is cut in " << item->width() << " px";
    QStringList shown;
    for (QQuickItem* item : outcomes) shown << textOf(item);
    EXPECT_EQ(shown, (QStringList{"0:42", "busy", "not found", "no answer", "missed", "declined", "unavailable", "no response"}));
    // The SIP address, in the Name and the Number column: whole, or read whole under the pointer.
    for (const char* column : {"historyName", "historyNumber"}) {
        QQuickItem* cell = nullptr;
        for (QQuickItem* item : allIn(main, QString::fromLatin1(column)))
            if (textOf(item) == sipAddress) cell = item;
        ASSERT_TRUE(cell) << column << " does not show " << sipAddress.toStdString();
        if (!cell->property("truncated").toBool()) continue;
        EXPECT_EQ(hoveredTip(*cell), sipAddress) << column << " cuts the address to " << cell->width() << " px with no tooltip";
    }

    // The grey key of an extension the server says nothing about tells why it is grey.
    QQuickItem* dialerTab = findIn(main, QStringLiteral("tab_Dialer"));
    ASSERT_TRUE(dialerTab);
    click(*dialerTab);
    QQuickItem* key = waitForItem(QStringLiteral("blfKey_298"), kAppears);
    ASSERT_TRUE(key);
    EXPECT_FALSE(findIn(main, QStringLiteral("blfEmptyHint"))) << "the pane with a key still says to add extensions";
    const QString keyTip = hoveredTip(*key);
    EXPECT_EQ(keyTip, QStringLiteral("Nobody (298) - unknown\nThe server has not said this extension's state yet."));

    // The settings window comes up over the main window, on Accounts.
    const auto openWithGear = [&] {
        QQuickItem* gear = findIn(main, QStringLiteral("settingsButton"));
        if (gear) click(*gear);
        return waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, kAppears);
    };
    const auto selectedPage = [&]() -> QString {
        QQuickWindow* settings = app->windows().settingsWindow();
        if (!settings) return {};
        for (const char* page : {"Activation", "Accounts", "BLF", "Dial Rules", "Phonebook", "PBX", "Integrations",
                                 "Messaging", "Feature Codes", "Popup", "Network", "Audio", "General"})
            if (QQuickItem* entry = findIn(*settings, QStringLiteral("sidebar-") + QString::fromLatin1(page));
                entry && entry->property("selected").toBool())
                return QString::fromLatin1(page);
        return {};
    };
    const auto overMain = [&] {
        QQuickWindow* settings = app->windows().settingsWindow();
        return settings && settings->frameGeometry().contains(main.frameGeometry().center());
    };
    ASSERT_TRUE(openWithGear()) << "the gear opened no settings window";
    QQuickWindow& settings = *app->windows().settingsWindow();
    EXPECT_TRUE(waitFor(overMain, 3000)) << "the settings window is at " << settings.frameGeometry().x() << ","
                                         << settings.frameGeometry().y() << ", the main window's centre at "
                                         << main.frameGeometry().center().x() << "," << main.frameGeometry().center().y();
    EXPECT_EQ(selectedPage(), QStringLiteral("Accounts"));
    screenshot(settings, QStringLiteral("maintexts-settings-opened"));

    // A policy that locks a setting and refuses another: the two lines above the page stand
    // one under the other, and the page below them.
    AdminPolicyManager::shared().attachTo(&AppState::shared().settingsManager());
    AdminPolicyManager::shared().receive(QJsonObject{
        {"version", "1"},
        {"settings", QJsonObject{{"network.local_sip_port", 5062}, {"network.tls_verify_certificate", false}}}});
    QQuickItem* lock = nullptr;
    QQuickItem* warning = nullptr;
    ASSERT_TRUE(waitFor([&] {
        lock = findIn(settings, QStringLiteral("lockBanner"));
        warning = findIn(settings, QStringLiteral("policyWarning"));
        return lock && warning;
    }, kAppears)) << "the policy shows no banner and no warning";
    QTest::qWait(300);
    screenshot(settings, QStringLiteral("maintexts-settings-accounts-policy"));
    QQuickItem* page = findIn(settings, QStringLiteral("pageLoader"));
    ASSERT_TRUE(page);
    // At the window's first size and at its least, where the warning takes more lines.
    for (const QSize size : {QSize(900, 620), QSize(700, 480)}) {
        settings.resize(size);
        QTest::qWait(300);
        SCOPED_TRACE(size.width());
        EXPECT_FALSE(sceneRect(*lock).intersects(sceneRect(*warning))) << "the lock banner and the warning overlap";
        EXPECT_LE(sceneRect(*lock).bottom(), sceneRect(*warning).top() + 0.5);
        EXPECT_GE(warning->height() + 0.5, warning->property("contentHeight").toReal()) << "the warning's last line is cut";
        EXPECT_LE(sceneRect(*warning).bottom(), sceneRect(*page).top() + 0.5) << "the page starts under the warning";
    }
    screenshot(settings, QStringLiteral("maintexts-settings-accounts-policy-narrow"));
    settings.resize(900, 620);
    // "Select an account" stays the empty page's placeholder, as the Accounts page has it.
    AdminPolicyManager::shared().reset();

    // The Activation page asks for the code once: its explanation and the code box's hint differ.
    QQuickItem* activation = findIn(settings, QStringLiteral("sidebar-Activation"));
    ASSERT_TRUE(activation);
    click(*activation);
    QQuickItem* explanation = waitForItem(QStringLiteral("activateExplanation"), kAppears);
    QQuickItem* hint = findIn(settings, QStringLiteral("activationHintText"));
    ASSERT_TRUE(explanation && hint);
    EXPECT_FALSE(textOf(explanation).contains(textOf(hint).chopped(1))) << textOf(explanation).toStdString();
    screenshot(settings, QStringLiteral("maintexts-settings-activation"));

    // The PBX page's agent hint names the page where provisioning is done, as the sidebar does.
    QQuickItem* pbx = findIn(settings, QStringLiteral("sidebar-PBX"));
    ASSERT_TRUE(pbx);
    click(*pbx);
    QQuickItem* agent = waitForItem(QStringLiteral("mode-Agent"), kAppears);
    ASSERT_TRUE(agent);
    click(*agent);
    QQuickItem* agentText = waitForItem(QStringLiteral("agentNeedsProvisioningText"), kAppears);
    ASSERT_TRUE(agentText);
    EXPECT_TRUE(textOf(agentText).contains(QStringLiteral("Go to the Activation page"))) << textOf(agentText).toStdString();
    EXPECT_TRUE(findIn(settings, QStringLiteral("sidebar-Activation")));
    screenshot(settings, QStringLiteral("maintexts-settings-pbx-agent"));

    // Seconds typed into "Close After" are stored by Save, and the window closes.
    QQuickItem* popupEntry = findIn(settings, QStringLiteral("sidebar-Popup"));
    ASSERT_TRUE(popupEntry);
    click(*popupEntry);
    QQuickItem* delay = waitForItem(QStringLiteral("popup-autoCloseDelay"), kAppears);
    ASSERT_TRUE(delay);
    ASSERT_NE(AppState::shared().settingsManager().callPopupSettings().autoCloseDelay, 25);
    QQuickItem* delayText = delay->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(delayText);
    typeInto(*delayText, QStringLiteral("25"));
    QQuickItem* save = findIn(settings, QStringLiteral("saveButton"));
    ASSERT_TRUE(save);
    click(*save);
    EXPECT_TRUE(waitFor([&] { return AppState::shared().settingsManager().callPopupSettings().autoCloseDelay == 25; }, kAppears))
        << "the typed seconds were not stored: " << AppState::shared().settingsManager().callPopupSettings().autoCloseDelay;
    ASSERT_TRUE(waitFor([&] { return !settings.isVisible(); }, kAppears)) << "Save left the window open";

    // Opened again, the window is over the main window and on its first page, not the last.
    main.setPosition(300, 120);
    QTest::qWait(300);
    ASSERT_TRUE(openWithGear());
    EXPECT_TRUE(waitFor(overMain, 3000)) << "the settings window opened again away from the main window";
    EXPECT_EQ(selectedPage(), QStringLiteral("Accounts"));
    settings.close();
    ASSERT_TRUE(waitFor([&] { return !settings.isVisible(); }, kAppears));

    // The Messages tab's "Open Settings" opens the Messaging page.
    QQuickItem* messagesTab = findIn(main, QStringLiteral("tab_Messages"));
    ASSERT_TRUE(messagesTab);
    click(*messagesTab);
    QQuickItem* openSettings = waitForItem(QStringLiteral("messagingOpenSettings"), kAppears);
    ASSERT_TRUE(openSettings);
    click(*openSettings);
    ASSERT_TRUE(waitFor([&] { return settings.isExposed(); }, kAppears)) << "Open Settings opened no settings window";
    EXPECT_TRUE(waitFor([&] { return selectedPage() == QLatin1String("Messaging"); }, kAppears)) << selectedPage().toStdString();
    screenshot(settings, QStringLiteral("maintexts-settings-from-messages"));
    settings.close();
}

// ---------------------------------------------------------------- a call pop-up's layout

class PopupLayout : public Windows {};

// A call to bob dialled as a SIP address ("sip:201@127.0.0.1:25060"): the pop-up shows the address's user
// part and takes its initial from it, not "sip:" and "S". In the call: Blind's tooltip stands
// below the buttons, clear of the number typed above them, and Blind and Attended stay where
// they are whichever transfer method is chosen. Recorded and ended: the recording's file and
// folder are shown whole and Play and Show in Folder stand side by side, of one height.
TEST_F(PopupLayout, ASipAddressShowsItsUserAndTheTransferAndRecordingControlsStandStill) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    QString callId;
    QQuickWindow* popup = dial(QStringLiteral("sip:201@127.0.0.1:25060"), callId);
    ASSERT_TRUE(popup) << "the call to sip:201@127.0.0.1:25060 got no pop-up";
    ASSERT_TRUE(connected(callId, 20000)) << "bob did not answer";
    QTest::qWait(300);
    screenshot(*popup, QStringLiteral("popuplayout-sip-address"));
    const QString name = textOf(findIn(*popup, QStringLiteral("callerName")));
    const QString number = textOf(findIn(*popup, QStringLiteral("callerNumber")));
    const QString initial = textOf(findIn(*popup, QStringLiteral("callerInitial")));
    for (const QString& shown : {name, number})
        EXPECT_FALSE(shown.startsWith(QStringLiteral("sip:"), Qt::CaseInsensitive)) << shown.toStdString();
    EXPECT_EQ(number, QStringLiteral("201"));
    // The name line is left out where it would only repeat the number.
    const QString shownName = name.isEmpty() ? number : name;
    EXPECT_EQ(initial, shownName.left(1).toUpper()) << shownName.toStdString();

    // Recording, then the transfer panel with a number typed.
    QQuickItem* rec = findIn(*popup, QStringLiteral("recButton"));
    ASSERT_TRUE(rec);
    click(*rec);
    QQuickItem* xfer = findIn(*popup, QStringLiteral("xferButton"));
    ASSERT_TRUE(xfer);
    click(*xfer);
    QQuickItem* field = waitForItem(QStringLiteral("transferField"), kAppears);
    ASSERT_TRUE(field) << "Xfer opened no transfer panel";
    typeInto(*field, QStringLiteral("202"));
    QQuickItem* blind = findIn(*popup, QStringLiteral("blindButton"));
    QQuickItem* attended = findIn(*popup, QStringLiteral("attendedButton"));
    ASSERT_TRUE(blind && attended);
    // The real pointer rests on a button: its tooltip opens and leaves the number field clear.
    const auto tooltipLeavesTheFieldClear = [&](QQuickItem& button, const QString& shot) -> ::testing::AssertionResult {
        hover(button);
        QObject* tip = nullptr;
        if (!waitFor([&] {
                for (QObject* child : button.findChildren<QObject*>())
                    if (child->inherits("QQuickToolTip") && child->property("opened").toBool()) tip = child;
                return tip != nullptr;
            }, 3000))
            return ::testing::AssertionFailure() << "hovering " << button.objectName().toStdString() << " showed no tooltip";
        QTest::qWait(250);
        screenshot(*popup, shot);
        const QRectF tipRect = button.mapRectToScene(QRectF(tip->property("x").toReal(), tip->property("y").toReal(),
                                                             tip->property("width").toReal(), tip->property("height").toReal()));
        moveTo(QPoint(2, 2));
        QTest::qWait(400);  // the button's hover scale settles back
        if (tipRect.intersects(sceneRect(*field)))
            return ::testing::AssertionFailure() << button.objectName().toStdString() << "'s tooltip covers the number field";
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(tooltipLeavesTheFieldClear(*blind, QStringLiteral("popuplayout-blind-tooltip")));

    // The two methods: Blind and Attended stand still.
    SettingsManager& store = AppState::shared().settingsManager();
    const FeatureCodes before = store.featureCodes();
    const QPointF blindAt = sceneRect(*blind).topLeft(), attendedAt = sceneRect(*attended).topLeft();
    for (const TransferMethod method : {TransferMethod::sipRefer, TransferMethod::featureCodes}) {
        FeatureCodes codes = before;
        codes.transferMethod = method;
        if (codes.cancelAttendedTransfer.isEmpty()) codes.cancelAttendedTransfer = QStringLiteral("*3");
        store.setFeatureCodes(codes);
        const bool cancelShown = method == TransferMethod::featureCodes;
        EXPECT_TRUE(waitFor([&] {
            QQuickItem* cancel = findIn(*popup, QStringLiteral("cancelCodeButton"));
            return (cancel != nullptr) == cancelShown;
        }, 3000)) << "the exchange's Cancel code is " << (cancelShown ? "not " : "") << "shown";
        QTest::qWait(200);
        // Whichever the method, the buttons' tooltips leave the number clear (with SIP (REFER)
        // the pop-up was shorter and pushed them up over it).
        const QString method_ = method == TransferMethod::sipRefer ? QStringLiteral("refer") : QStringLiteral("codes");
        EXPECT_TRUE(tooltipLeavesTheFieldClear(*blind, QStringLiteral("popuplayout-blind-tooltip-") + method_));
        EXPECT_TRUE(tooltipLeavesTheFieldClear(*attended, QStringLiteral("popuplayout-attended-tooltip-") + method_));
        const QPointF blindMoved = sceneRect(*blind).topLeft() - blindAt;
        const QPointF attendedMoved = sceneRect(*attended).topLeft() - attendedAt;
        EXPECT_LT(blindMoved.manhattanLength(), 0.5) << "Blind moved by " << blindMoved.x() << "," << blindMoved.y()
                                                     << " with the method " << static_cast<int>(method);
        EXPECT_LT(attendedMoved.manhattanLength(), 0.5) << "Attended moved by " << attendedMoved.x() << ","
                                                        << attendedMoved.y() << " with the method " << static_cast<int>(method);
    }
    screenshot(*popup, QStringLiteral("popuplayout-transfer-panel"));
    store.setFeatureCodes(before);
    if (QQuickItem* close = findIn(*popup, QStringLiteral("transferClose"))) click(*close);

    // Ended: the recording's row.
    QQuickItem* end = findIn(*popup, QStringLiteral("endButton"));
    ASSERT_TRUE(end);
    click(*end);
    QQuickItem* play = nullptr;
    QQuickItem* reveal = nullptr;
    ASSERT_TRUE(waitFor([&] {
        play = findIn(*popup, QStringLiteral("playButton"));
        reveal = findIn(*popup, QStringLiteral("revealButton"));
        return play && reveal && findIn(*popup, QStringLiteral("keepButton"));
    }, kAppears)) << "the ended pop-up shows no recording";
    if (QQuickItem* keep = findIn(*popup, QStringLiteral("keepButton"))) click(*keep);
    QTest::qWait(300);
    screenshot(*popup, QStringLiteral("popuplayout-ended-recording"));
    for (const char* part : {"recordingName", "recordingFolder"}) {
        QQuickItem* text = findIn(*popup, QString::fromLatin1(part));
        ASSERT_TRUE(text) << part;
        EXPECT_FALSE(text->property("truncated").toBool()) << part << " is cut: " << textOf(text).toStdString();
        EXPECT_LE(sceneRect(*text).right(), popup->width() + 0.5) << part << " runs out of the window";
    }
    EXPECT_DOUBLE_EQ(play->height(), reveal->height()) << "Play and Show in Folder differ in height";
    EXPECT_DOUBLE_EQ(sceneRect(*play).top(), sceneRect(*reveal).top()) << "Play and Show in Folder do not line up";
    EXPECT_LE(sceneRect(*reveal).right(), popup->width() + 0.5);
}

// ---------------------------------------------------------------- no sound device

// A computer whose sound system has no device at all (the audio layer's virtual driver with
// no card in it): a call is refused before it starts.
class NoDevice : public Windows {
protected:
    void prepare(const QString& folder) override {
        (void)folder;
        qputenv("TVP_AUDIO_DRIVER", "virtual");
    }
    void TearDown() override {
        Windows::TearDown();
        qunsetenv("TVP_AUDIO_DRIVER");
    }
};

// The refusal's box says "Cannot place call" once, in its title bar, and its message once;
// the main window's error line says it once too, and OK closes the box.
TEST_F(NoDevice, ACallIsRefusedWithOneCannotPlaceCall) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    ASSERT_TRUE(app->callControl().inputDevices().isEmpty() && app->callControl().outputDevices().isEmpty())
        << "this launch has a sound device";
    // The box is modal: it is read and closed from its own event loop.
    QString title, text, informative;
    bool closed = false;
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        QTest::qWait(300);
        title = box->windowTitle();
        text = box->text();
        informative = box->informativeText();
        screenshotScreen(QStringLiteral("nodevice-refusal"));
        QPushButton* ok = qobject_cast<QPushButton*>(box->button(QMessageBox::Ok));
        if (ok) clickAt(ok->mapToGlobal(ok->rect().center()));
        closed = waitFor([&] { return !QApplication::activeModalWidget(); }, 5000);
    });
    poll.start();
    QQuickItem* field = findIn(mainWindow(), QStringLiteral("dialField"));
    ASSERT_TRUE(field);
    typeInto(*field, QStringLiteral("201"));
    press(mainWindow(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return closed; }, 15000)) << "no refusal was shown, or OK did not close it";
    EXPECT_EQ(title, QStringLiteral("Cannot place call"));
    const QString shown = text + u'\n' + informative;
    EXPECT_EQ(shown.count(QStringLiteral("Cannot place call")), 1) << shown.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Cannot place call: no usable audio input AND output on this computer.")))
        << text.toStdString();
    QQuickItem* banner = waitForItem(QStringLiteral("errorBanner"), kAppears);
    ASSERT_TRUE(banner);
    const QString line = textOf(findUnder(*banner, QStringLiteral("bannerText")));
    EXPECT_EQ(line.count(QStringLiteral("Cannot place call")), 1) << line.toStdString();
    EXPECT_TRUE(app->callControl().activeCalls().isEmpty());
    screenshot(mainWindow(), QStringLiteral("nodevice-main-window"));
}

// ---------------------------------------------------------------- hostile files

class HostileFiles : public Windows {
protected:
    // A history an earlier run, a crash or another program left: two sound entries, one
    // whose name is 5 MB, one with a byte that is not UTF-8 in its name and one without an id.
    void prepare(const QString& folder) override {
        const auto entry = [](const QString& number, const QString& name, int minutesAgo) {
            CallHistoryEntry e;
            e.remoteAddress = number;
            e.displayName = name;
            e.direction = CallDirection::incoming;
            e.timestamp = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
            e.duration = 12;
            return e.toJson();
        };
        QJsonArray rows{entry("0700000001", "Ann Sound", 1), entry("0700000002", QString(5 * 1024 * 1024, u'W'), 2)};
        QJsonObject noId = entry("0700000004", "Dora Without Id", 4);
        noId.remove(QStringLiteral("id"));
        QByteArray bytes = QJsonDocument(rows).toJson(QJsonDocument::Compact);
        bytes.chop(1);  // the closing bracket: the entries below follow
        bytes += ',' + QJsonDocument(QJsonArray{entry("0700000003", "Cara MARK", 3)}).toJson(QJsonDocument::Compact).mid(1);
        bytes.chop(1);
        bytes.replace("MARK", "\xff");
        bytes += ',' + QJsonDocument(QJsonArray{noId, entry("0700000005", "Eve Sound", 5)}).toJson(QJsonDocument::Compact).mid(1);
        QFile history(folder + "/history.json");
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        history.write(bytes);
        history.close();
        damagedBytes = bytes;
    }
    QByteArray damagedBytes;
};

TEST_F(HostileFiles, ADamagedHistoryComesUpQuicklyWithNamesCutAndANoticeNamingTheFileKeptAside) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    QQuickItem* historyTab = findIn(mainWindow(), QStringLiteral("tab_History"));
    ASSERT_TRUE(historyTab);
    click(*historyTab);
    QStringList names;
    EXPECT_TRUE(waitFor([&] {
        names = textsIn(mainWindow(), QStringLiteral("historyName"));
        return names.size() >= 5;
    }, 20000)) << names.join(u'|').left(400).toStdString();
    const qint64 ms = launched.elapsed();
    const qint64 cpu = cpuMs() - launchedCpuMs;
    std::cout << "[ MEASURED ] window with the damaged history's rows after " << ms << " ms, " << cpu << " ms of CPU"
              << std::endl;
    EXPECT_LT(cpu, 8000) << "the window took " << cpu << " ms of CPU";
    ASSERT_EQ(names.size(), 5) << names.join(u'|').left(400).toStdString();
    EXPECT_EQ(names[0], QStringLiteral("Ann Sound"));
    EXPECT_EQ(names[1], QString(64, u'W')) << "the 5 MB name is not cut where it comes in";
    EXPECT_EQ(names[2], QStringLiteral("Cara ") + QChar(0xfffd));
    EXPECT_EQ(names[3], QStringLiteral("Dora Without Id"));
    EXPECT_EQ(names[4], QStringLiteral("Eve Sound"));

    // The original is kept aside, unchanged, and the window names it.
    const QStringList kept = AppState::shared().settingsManager().keptAsideFiles();
    ASSERT_EQ(kept.size(), 1) << kept.join(u'|').toStdString();
    EXPECT_TRUE(kept.first().startsWith(appfiles::applicationFolder() + QStringLiteral("/history.json.unreadable-")));
    QFile aside(kept.first());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_TRUE(aside.readAll() == damagedBytes) << "the file kept aside is not the original";
    QQuickItem* banner = findIn(mainWindow(), QStringLiteral("keptAsideBanner"));
    ASSERT_TRUE(banner) << "no notice in the window";
    // The notice names the file and its folder shortened in the middle, and reads whole; the
    // whole path is under the pointer.
    QQuickItem* noticeText = findUnder(*banner, QStringLiteral("bannerText"));
    ASSERT_TRUE(noticeText);
    const QString notice = textOf(noticeText);
    const QString keptName = QFileInfo(kept.first()).fileName();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("A file could not be read and was kept aside, unchanged, as ") + keptName +
                                  QStringLiteral(" in ")))
        << notice.toStdString();
    EXPECT_TRUE(notice.endsWith(QStringLiteral(". What could be read is in use."))) << notice.toStdString();
    EXPECT_FALSE(noticeText->property("truncated").toBool()) << "the notice is cut: " << notice.toStdString();
    QTest::qWait(200);
    screenshot(mainWindow(), QStringLiteral("hostile-history-notice"));
    EXPECT_EQ(hoveredTip(*findUnder(*banner, QStringLiteral("bannerStrip"))), kept.first());
    // What could be read is the history now, on disk too.
    QFile history(appfiles::applicationFolder() + "/history.json");
    ASSERT_TRUE(history.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(history.readAll()).array().size(), 5);
    QQuickItem* dismiss = findUnder(*banner, QStringLiteral("dismissKeptAsideButton"));
    ASSERT_TRUE(dismiss);
    click(*dismiss);
    EXPECT_TRUE(waitFor([&] { return !findIn(mainWindow(), QStringLiteral("keptAsideBanner")); }, 3000));
}

class HugeHistory : public Windows {
protected:
    void prepare(const QString& folder) override {
        QFile history(folder + "/history.json");
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        QByteArray row = R"({"id":"00000000-0000-4000-8000-000000000000","remoteAddress":"201","displayName":")";
        row += QByteArray(25 * 1024 * 1024, 'x');
        row += R"("})";
        history.write("[" + row + "]");
    }
};

// A history larger than any the application writes is not read at all: the window comes up
// at once, empty, and says where the file went.
TEST_F(HugeHistory, IsKeptAsideAndNamedAndTheWindowComesUpAtOnce) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    QQuickItem* banner = waitForItem(QStringLiteral("keptAsideBanner"), 5000);
    const qint64 ms = launched.elapsed();
    const qint64 cpu = cpuMs() - launchedCpuMs;
    std::cout << "[ MEASURED ] window with the 25 MB history's notice after " << ms << " ms, " << cpu << " ms of CPU"
              << std::endl;
    ASSERT_TRUE(banner) << "no notice in the window";
    EXPECT_LT(cpu, 8000);
    const QStringList kept = AppState::shared().settingsManager().keptAsideFiles();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(textOf(findUnder(*banner, QStringLiteral("bannerText"))).contains(QFileInfo(kept.first()).fileName()));
    EXPECT_FALSE(findUnder(*banner, QStringLiteral("bannerText"))->property("truncated").toBool());
    EXPECT_GT(QFileInfo(kept.first()).size(), 25 * 1024 * 1024);
    screenshot(mainWindow(), QStringLiteral("hostile-huge-history-notice"));
}

// ---------------------------------------------------------------- transfer outcomes

using kelvor::ua::interop_host::BaresipCaller;

// The keys dave (baresip) heard as telephone events, in order.
QString tonesHeardBy(BaresipCaller& peer) {
    QString out;
    for (const auto& m : peer.messages()) {
        if (m.find("\"CALL_DTMF_START\"") == std::string::npos) continue;
        const auto at = m.find("\"param\":\"");
        if (at != std::string::npos && at + 9 < m.size()) out += QChar::fromLatin1(m[at + 9]);
    }
    return out;
}

// The pop-up's transfer panel opened with its Xfer button and a target typed into its field;
// whether the field took it.
bool typeTransferTarget(QQuickWindow& popup, const QString& target) {
    QQuickItem* field = findIn(popup, QStringLiteral("transferField"));
    if (!field) {
        QQuickItem* xfer = findIn(popup, QStringLiteral("xferButton"));
        if (!xfer) return false;
        click(*xfer);
        if (!waitFor([&] { return (field = findIn(popup, QStringLiteral("transferField"))) != nullptr; }, 3000)) return false;
    }
    typeInto(*field, target);
    return field->property("text").toString() == target;
}

class TransferOutcomes : public Windows {
protected:
    // erin, at SIPp, bound at the registrar and playing `scenario` once.
    std::unique_ptr<interop::SippProcess> startErin(const char* scenario, std::string& error) {
        if (!erinPort) {
            erinPort = interop::free_udp_port();
            if (!erinPort) return nullptr;
            if (const std::string bound = bindErin(*erinPort, true); !bound.empty()) {
                error = bound;
                return nullptr;
            }
        }
        return interop::SippProcess::start(
            sippArgs({"-sf", std::string(TALVANE_E2E_SIPP) + "/" + scenario, "-s", "erin"}, *erinPort), error);
    }
    QString outcomeOf(const QString& callId) {
        QQuickWindow* popup = app->popups().window(callId);
        return popup ? textOf(findIn(*popup, QStringLiteral("transferOutcome"))) : QString();
    }
    void endInPopup(const QString& callId) {
        QQuickWindow* popup = app->popups().window(callId);
        QQuickItem* end = popup ? findIn(*popup, QStringLiteral("endButton")) : nullptr;
        ASSERT_TRUE(end) << "the pop-up has no End button";
        click(*end);
        EXPECT_TRUE(waitFor([&] { return !connected(callId, 0); }, 5000));
    }
};

// Dave (baresip) calls and alice answers in the pop-up. By keypad code: a blind transfer's
// Cancel keys nothing into the call (no attended transfer was started), an attended one's
// Cancel keys its code. By SIP (REFER): a transferee whose new call was refused 408 makes the
// pop-up say so, and the call stays; a far end that refuses the REFER (603) too; a transfer
// that goes through says so, and the pop-up that ends with it says "Call Transferred".
TEST_F(TransferOutcomes, EachTransferEndsWithWhatHappenedAndCancelKeysNoCodeAfterABlindOne) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    LogLines log;
    takeQmlWarnings();

    std::string error;
    auto dave = BaresipCaller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(dave) << error;
    ASSERT_TRUE(dave->command("dial", "sip:alice@127.0.0.1:25060", 5s)) << dave->log_tail();
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, 10000)) << dave->log_tail();
    const QString daveCall = app->callControl().incomingCall()->id;
    QQuickItem* answer = waitForItem(QStringLiteral("answerButton"), 5000);
    ASSERT_TRUE(answer);
    click(*answer);
    ASSERT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_ESTABLISHED");
    }, 10000)) << dave->log_tail();
    ASSERT_TRUE(connected(daveCall, 5000));
    QQuickWindow* popup = app->popups().window(daveCall);
    ASSERT_TRUE(popup);

    // Blind by keypad code: the code and the number reach dave, and Cancel adds nothing.
    ASSERT_TRUE(typeTransferTarget(*popup, QStringLiteral("1002")));
    QQuickItem* blind = findIn(*popup, QStringLiteral("blindButton"));
    ASSERT_TRUE(blind);
    click(*blind);
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return tonesHeardBy(*dave) == QLatin1String("##1002");
    }, 10000)) << "dave heard " << tonesHeardBy(*dave).toStdString();
    dave->forget_events();
    QQuickItem* cancel = findIn(*popup, QStringLiteral("cancelCodeButton"));
    ASSERT_TRUE(cancel) << "the keypad method shows no Cancel";
    screenshot(*popup, QStringLiteral("transfer-outcomes-blind-code-sent"));
    click(*cancel);
    EXPECT_TRUE(waitFor([&] { return !findIn(*popup, QStringLiteral("transferPanel")); }, 3000)) << "Cancel left the panel open";
    QTest::qWait(2000);  // time enough for tones to arrive
    dave->poll(10ms);
    EXPECT_EQ(tonesHeardBy(*dave), QString()) << "Cancel keyed tones into the call after a blind transfer";
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("[Transfer] Cancel attended transfer using code"))) << line.toStdString();

    // Attended by keypad code: its Cancel keys the cancel code.
    ASSERT_TRUE(typeTransferTarget(*popup, QStringLiteral("1003")));
    QQuickItem* attended = findIn(*popup, QStringLiteral("attendedButton"));
    ASSERT_TRUE(attended);
    click(*attended);
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return tonesHeardBy(*dave) == QLatin1String("*21003");
    }, 10000)) << "dave heard " << tonesHeardBy(*dave).toStdString();
    dave->forget_events();
    ASSERT_TRUE((cancel = findIn(*popup, QStringLiteral("cancelCodeButton"))));
    click(*cancel);
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return tonesHeardBy(*dave) == QLatin1String("*3");
    }, 10000)) << "dave heard " << tonesHeardBy(*dave).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[Transfer] Cancel attended transfer using code *3")));
    endInPopup(daveCall);
    dave.reset();

    // From here on by SIP (REFER).
    FeatureCodes codes = AppState::shared().settingsManager().featureCodes();
    codes.transferMethod = TransferMethod::sipRefer;
    AppState::shared().settingsManager().setFeatureCodes(codes);
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";

    // bob takes the REFER, but erin refuses his call with 408: bob says so, and stays with us.
    auto erin = startErin("refuse_call_408.xml", error);
    ASSERT_TRUE(erin) << error;
    QString callId;
    popup = dial(QStringLiteral("201"), callId);
    ASSERT_TRUE(popup) << "the call to 201 got no pop-up";
    ASSERT_TRUE(connected(callId, 20000)) << "bob did not answer";
    const QString erinUri = QStringLiteral("sip:erin@127.0.0.1:25060");
    ASSERT_TRUE(typeTransferTarget(*popup, erinUri));
    click(*findIn(*popup, QStringLiteral("blindButton")));
    const QString refused = QStringLiteral("Transfer to ") + erinUri + QStringLiteral(" failed: 408 Request Timeout");
    EXPECT_TRUE(waitFor([&] { return outcomeOf(callId) == refused; }, 20000))
        << "the pop-up says \"" << outcomeOf(callId).toStdString() << "\"\n" << erin->report();
    EXPECT_TRUE(connected(callId, 100)) << "the call went though the transfer failed";
    EXPECT_FALSE(log.lines().filter(QStringLiteral(" for ") + callId + QStringLiteral(": SIP 408")).isEmpty())
        << log.lines().filter(QStringLiteral("[Transfer]")).join(u'\n').toStdString();
    screenshot(*popup, QStringLiteral("transfer-outcomes-408"));
    EXPECT_TRUE(waitFor([&] { return erin->poll_exit().has_value(); }, 10000)) << erin->report();
    endInPopup(callId);
    ASSERT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));

    // erin answers and refuses the REFER itself (603).
    erin = startErin("answer_then_refuse_refer.xml", error);
    ASSERT_TRUE(erin) << error;
    popup = dial(QStringLiteral("erin@127.0.0.1:25060"), callId);
    ASSERT_TRUE(popup) << "the call to erin got no pop-up";
    ASSERT_TRUE(connected(callId, 20000)) << "erin did not answer: " << erin->report();
    ASSERT_TRUE(typeTransferTarget(*popup, QStringLiteral("201")));
    click(*findIn(*popup, QStringLiteral("blindButton")));
    const QString declined = QStringLiteral("Transfer to 201 failed: 603 Decline");
    EXPECT_TRUE(waitFor([&] { return outcomeOf(callId) == declined; }, 10000))
        << "the pop-up says \"" << outcomeOf(callId).toStdString() << "\"\n" << erin->report();
    EXPECT_TRUE(connected(callId, 100));
    screenshot(*popup, QStringLiteral("transfer-outcomes-refer-refused"));
    endInPopup(callId);
    EXPECT_TRUE(waitFor([&] { return erin->poll_exit().has_value(); }, 10000)) << erin->report();
    EXPECT_EQ(erin->poll_exit(), 0) << erin->report();
    ASSERT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));

    // bob follows the REFER to erin, who answers: the pop-up says the call was transferred.
    erin = startErin("answer_then_hang_up.xml", error);
    ASSERT_TRUE(erin) << error;
    popup = dial(QStringLiteral("201"), callId);
    ASSERT_TRUE(popup);
    ASSERT_TRUE(connected(callId, 20000)) << "bob did not answer";
    ASSERT_TRUE(typeTransferTarget(*popup, erinUri));
    click(*findIn(*popup, QStringLiteral("blindButton")));
    EXPECT_TRUE(waitFor([&] { return outcomeOf(callId) == QStringLiteral("Transferred to ") + erinUri; }, 15000))
        << "the pop-up says \"" << outcomeOf(callId).toStdString() << "\"\n" << erin->report();
    EXPECT_TRUE(waitFor([&] { return stateOf(callId).startsWith(QStringLiteral("Call Transferred - ")); }, 10000))
        << stateOf(callId).toStdString();
    if (QQuickWindow* ended = app->popups().window(callId)) screenshot(*ended, QStringLiteral("transfer-outcomes-transferred"));
    EXPECT_TRUE(waitFor([&] { return erin->poll_exit().has_value(); }, 15000)) << erin->report();
    EXPECT_EQ(erin->poll_exit(), 0) << erin->report();

    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

// ---------------------------------------------------------------- attended transfer windows

class AttendedTransfer : public TransferOutcomes {};

// The seconds a history row of `number` counts, newest first; -1 when there is none.
double historySeconds(const QString& number) {
    for (const CallHistoryEntry& e : AppState::shared().settingsManager().callHistory())
        if (e.remoteAddress == number) return e.duration;
    return -1;
}

// Alice calls bob (201) and starts an attended transfer to erin (SIPp), who answers. The two
// pop-ups stand side by side: nothing of the consultation's covers the first's Complete
// transfer. Each says which call it is. The first call's End (while it is on hold) ends only
// that call; the consultation's End ends it. Each ended pop-up's duration is its history's.
TEST_F(AttendedTransfer, TheTwoPopupsStandApartSayTheirPartAndEachEndEndsItsOwnCallForTheHistorysTime) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    takeQmlWarnings();
    FeatureCodes codes = AppState::shared().settingsManager().featureCodes();
    codes.transferMethod = TransferMethod::sipRefer;
    AppState::shared().settingsManager().setFeatureCodes(codes);
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    std::string error;
    auto erin = startErin("answer_then_wait_for_bye.xml", error);
    ASSERT_TRUE(erin) << error;

    QString bobCall;
    QQuickWindow* first = dial(QStringLiteral("201"), bobCall);
    ASSERT_TRUE(first);
    ASSERT_TRUE(connected(bobCall, 20000)) << "bob did not answer";
    QTest::qWait(2000);  // some talk time before the hold
    ASSERT_TRUE(typeTransferTarget(*first, QStringLiteral("erin@127.0.0.1:25060")));
    QQuickItem* attended = findIn(*first, QStringLiteral("attendedButton"));
    ASSERT_TRUE(attended);
    click(*attended);
    QString erinCall;
    ASSERT_TRUE(waitFor([&] {
        for (const ActiveCall& c : app->callControl().activeCalls())
            if (c.id != bobCall && c.state != CallState::ended) erinCall = c.id;
        return !erinCall.isEmpty();
    }, 5000)) << "no consultation call was placed";
    ASSERT_TRUE(connected(erinCall, 20000)) << "erin did not answer: " << erin->report();
    QQuickWindow* second = nullptr;
    ASSERT_TRUE(waitFor([&] { return (second = app->popups().window(erinCall)) && second->isExposed(); }, 5000));
    QQuickItem* complete = nullptr;
    ASSERT_TRUE(waitFor([&] { return (complete = findIn(*first, QStringLiteral("completeButton"))) != nullptr; }, 5000));
    QTest::qWait(500);  // both windows fitted to their content
    screenshotScreen(QStringLiteral("attended-transfer-two-popups"));
    EXPECT_FALSE(first->geometry().intersects(second->geometry()))
        << "the pop-ups overlap: " << first->geometry().x() << "," << first->geometry().y() << " " << first->width() << "x"
        << first->height() << " and " << second->geometry().x() << "," << second->geometry().y() << " " << second->width()
        << "x" << second->height();
    EXPECT_FALSE(second->geometry().contains(onScreen(*complete))) << "the consultation's window covers Complete transfer";

    // Each pop-up names its part, and its End whom it hangs up on.
    EXPECT_EQ(textOf(findIn(*first, QStringLiteral("transferRole"))),
              QStringLiteral("On hold for the transfer to erin@127.0.0.1:25060. Complete transfer connects this caller with them."));
    const QString bobShown = app->popups().model(bobCall)->displayName();
    EXPECT_EQ(textOf(findIn(*second, QStringLiteral("transferRole"))), QStringLiteral("Consultation for the transfer of ") + bobShown);
    EXPECT_EQ(app->popups().model(bobCall)->endHelp(), QStringLiteral("Hang up on ") + bobShown);

    // The first call's End, while it is held, ends that call only.
    QTest::qWait(3000);  // held time the history counts
    endInPopup(bobCall);
    EXPECT_TRUE(connected(erinCall, 500)) << "the first pop-up's End ended the consultation";
    EXPECT_TRUE(waitFor([&] { return historySeconds(QStringLiteral("201")) >= 0; }, 5000));
    QQuickWindow* firstEnded = app->popups().window(bobCall);
    ASSERT_TRUE(firstEnded);
    EXPECT_EQ(textOf(findIn(*firstEnded, QStringLiteral("endedDuration"))),
              QStringLiteral("Duration: ") + CallPopupModel::formatDuration(historySeconds(QStringLiteral("201"))))
        << "history " << historySeconds(QStringLiteral("201"));
    EXPECT_GE(historySeconds(QStringLiteral("201")), 5.0) << "the held time is not counted";

    // The consultation's End ends it.
    endInPopup(erinCall);
    EXPECT_TRUE(waitFor([&] { return erin->poll_exit().has_value(); }, 10000)) << erin->report();
    EXPECT_EQ(erin->poll_exit(), 0) << erin->report();
    double erinSeconds = -1;
    for (const CallHistoryEntry& e : AppState::shared().settingsManager().callHistory())
        if (e.remoteAddress.contains(QStringLiteral("erin@"))) {
            erinSeconds = e.duration;
            break;
        }
    ASSERT_GE(erinSeconds, 0) << "the consultation is not in the history";
    QQuickWindow* secondEnded = app->popups().window(erinCall);
    ASSERT_TRUE(secondEnded);
    EXPECT_EQ(textOf(findIn(*secondEnded, QStringLiteral("endedDuration"))),
              QStringLiteral("Duration: ") + CallPopupModel::formatDuration(erinSeconds));
    screenshotScreen(QStringLiteral("attended-transfer-both-ended"));

    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

// ---------------------------------------------------------------- the far end's own name

class FarEndNames : public TransferOutcomes {};

// A caller that is no contact of the user's and gives itself a name with its number in it
// ("Linphonec 1001" for 1001, SIPp through Kamailio): the ringing pop-up shows that name and
// the number, as text; alice answers and records; after the call the history names the row
// so. In the ended pop-up the recording plays, and the closing countdown waits meanwhile.
TEST_F(FarEndNames, ACallersOwnNameShowsInThePopupAndTheHistoryAndTheEndedPopupWaitsForItsRecording) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    takeQmlWarnings();
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    const auto port = interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto caller = interop::SippProcess::start(
        sippArgs({"127.0.0.1:25060", "-sf", std::string(TALVANE_E2E_SIPP) + "/call_with_name.xml", "-s", "alice"}, *port),
        error);
    ASSERT_TRUE(caller) << error;
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, 10000)) << caller->report();
    const QString callId = app->callControl().incomingCall()->id;
    QQuickWindow* popup = nullptr;
    ASSERT_TRUE(waitFor([&] { return (popup = app->popups().window(callId)) && popup->isExposed(); }, 5000));
    QQuickItem* name = nullptr;
    EXPECT_TRUE(waitFor([&] { return (name = findIn(*popup, QStringLiteral("callerName"))) != nullptr; }, 3000))
        << "the pop-up shows no name";
    EXPECT_EQ(textOf(name), QStringLiteral("Linphonec 1001"));
    if (name) {
        EXPECT_EQ(name->property("textFormat").toInt(), 0);  // Text.PlainText
    }
    EXPECT_EQ(textOf(findIn(*popup, QStringLiteral("callerNumber"))), QStringLiteral("1001"));
    screenshot(*popup, QStringLiteral("far-end-name-ringing"));

    QQuickItem* answer = findIn(*popup, QStringLiteral("answerButton"));
    ASSERT_TRUE(answer);
    click(*answer);
    ASSERT_TRUE(connected(callId, 10000)) << caller->report();
    EXPECT_EQ(textOf(findIn(*popup, QStringLiteral("callerName"))), QStringLiteral("Linphonec 1001"));
    QQuickItem* rec = findIn(*popup, QStringLiteral("recButton"));
    ASSERT_TRUE(rec);
    click(*rec);
    ASSERT_TRUE(waitFor([&] { return app->callControl().isRecording(callId); }, 3000)) << "the recording did not start";
    QTest::qWait(7000);
    endInPopup(callId);
    EXPECT_TRUE(waitFor([&] { return caller->poll_exit().has_value(); }, 10000)) << caller->report();
    EXPECT_EQ(caller->poll_exit(), 0) << caller->report();

    // The history names the row as the caller named itself.
    QQuickItem* historyTab = findIn(mainWindow(), QStringLiteral("tab_History"));
    ASSERT_TRUE(historyTab);
    click(*historyTab);
    EXPECT_TRUE(waitFor([&] { return textsIn(mainWindow(), QStringLiteral("historyName")).contains(QStringLiteral("Linphonec 1001")); }, 5000))
        << textsIn(mainWindow(), QStringLiteral("historyName")).join(u'|').toStdString();
    screenshot(mainWindow(), QStringLiteral("far-end-name-history"));

    // The ended pop-up: its recording plays, and the countdown waits while it does.
    popup = app->popups().window(callId);
    ASSERT_TRUE(popup) << "the ended pop-up closed";
    popup->raise();
    QQuickItem* play = nullptr;
    ASSERT_TRUE(waitFor([&] { return (play = findIn(*popup, QStringLiteral("playButton"))) && play->isEnabled(); }, 10000))
        << "the ended pop-up lists no recording to play";
    click(*play);
    RecordingPlayer& player = RecordingPlayer::shared();
    ASSERT_TRUE(waitFor([&] { return player.isPlaying(); }, 3000)) << player.error().value_or(QString()).toStdString();
    const int before = app->popups().model(callId)->autoCloseCountdown();
    QTest::qWait(3000);
    ASSERT_TRUE(app->popups().window(callId)) << "the pop-up closed under the playback";
    EXPECT_TRUE(player.isPlaying()) << "the playback stopped at " << player.position();
    EXPECT_EQ(app->popups().model(callId)->autoCloseCountdown(), before) << "the countdown ran on while the recording played";
    EXPECT_TRUE(textOf(findIn(*popup, QStringLiteral("countdown"))).endsWith(QStringLiteral("(waiting while the recording plays)")))
        << textOf(findIn(*popup, QStringLiteral("countdown"))).toStdString();
    screenshot(*popup, QStringLiteral("far-end-name-ended-playing"));
    // Once it has played out, the countdown goes on.
    EXPECT_TRUE(waitFor([&] { return !player.isPlaying(); }, 15000)) << player.position();
    EXPECT_TRUE(waitFor([&] { return !app->popups().model(callId) || app->popups().model(callId)->autoCloseCountdown() < before; }, 3000));

    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

// ---------------------------------------------------------------- a name with its own bracket

class CallerNames : public TransferOutcomes {};

// A caller who names itself "Bob (Sales)" (SIPp through Kamailio) keeps its closing bracket
// wherever the name shows: in the ringing pop-up, in the history row and in the exported
// call history, after alice declines in the pop-up.
TEST_F(CallerNames, ANameEndingInItsOwnBracketShowsWholeInThePopupTheHistoryAndTheExport) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    takeQmlWarnings();
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    const auto port = interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto caller = interop::SippProcess::start(
        sippArgs({"127.0.0.1:25060", "-sf", std::string(TALVANE_E2E_SIPP) + "/call_with_bracketed_name.xml", "-s", "alice"},
                 *port),
        error);
    ASSERT_TRUE(caller) << error;
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, 10000)) << caller->report();
    const QString callId = app->callControl().incomingCall()->id;
    QQuickWindow* popup = nullptr;
    ASSERT_TRUE(waitFor([&] { return (popup = app->popups().window(callId)) && popup->isExposed(); }, 5000));
    QQuickItem* name = nullptr;
    ASSERT_TRUE(waitFor([&] { return (name = findIn(*popup, QStringLiteral("callerName"))) != nullptr; }, 3000));
    EXPECT_EQ(textOf(name), QStringLiteral("Bob (Sales)"));
    screenshot(*popup, QStringLiteral("caller-names-ringing"));
    QQuickItem* decline = findIn(*popup, QStringLiteral("rejectButton"));
    ASSERT_TRUE(decline);
    click(*decline);
    EXPECT_TRUE(waitFor([&] { return caller->poll_exit().has_value(); }, 10000)) << caller->report();

    QQuickItem* historyTab = findIn(mainWindow(), QStringLiteral("tab_History"));
    ASSERT_TRUE(historyTab);
    click(*historyTab);
    EXPECT_TRUE(waitFor([&] { return textsIn(mainWindow(), QStringLiteral("historyName")).contains(QStringLiteral("Bob (Sales)")); }, 5000))
        << textsIn(mainWindow(), QStringLiteral("historyName")).join(u'|').toStdString();
    for (QQuickItem* row : allIn(mainWindow(), QStringLiteral("historyName"))) {
        if (textOf(row) == QStringLiteral("Bob (Sales)")) {
            EXPECT_FALSE(row->property("truncated").toBool()) << "the name is cut";
        }
    }
    screenshot(mainWindow(), QStringLiteral("caller-names-history"));
    const QString csv = AppState::shared().settingsManager().exportCallHistoryCSV();
    EXPECT_TRUE(csv.contains(QStringLiteral("Bob (Sales)"))) << csv.toStdString();
    EXPECT_FALSE(csv.contains(QStringLiteral("Bob (Sales,"))) << csv.toStdString();

    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

// ---------------------------------------------------------------- a second call

class SecondCall : public TransferOutcomes {};

// The item's rectangle on the screen.
QRect screenRect(QQuickItem& item) {
    return QRect(onScreen(item, QPointF(0, 0)), onScreen(item, QPointF(item.width(), item.height())));
}

// Whether the window lies wholly on the screen, and how it lies, for a failure's message.
bool wholeOnScreen(QWindow& w) {
    return w.screen() && w.screen()->geometry().contains(w.frameGeometry());
}
std::string where(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" + std::to_string(r.height());
}

// Two calls at once, as an office user meets them, with real pointer and keys. Dave (baresip)
// calls and alice answers in his pop-up; a second caller (SIPp, "Linphonec 1001") rings while
// she talks: its pop-up opens beside dave's, both wholly on the screen, apart, and clear of
// the main window's number field. Answering it in its pop-up holds dave first (his pop-up says
// so and offers Resume). Its End ends it alone: dave stays held. Alice resumes dave and
// dials bob (201) from the number field: dave is held again, bob's pop-up opens beside his,
// and dave's End ends dave alone while bob talks on; bob's End ends bob.
TEST_F(SecondCall, EachCallsPopupStaysWholeAndReachableAndTakingTheSecondHoldsTheFirst) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    takeQmlWarnings();
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    std::string error;
    const auto callOf = [&](const QString& id) -> std::optional<ActiveCall> {
        for (const ActiveCall& c : app->callControl().activeCalls())
            if (c.id == id) return c;
        return std::nullopt;
    };
    const auto heldNow = [&](const QString& id, int ms) {
        return waitFor([&] { const auto c = callOf(id); return c && c->isHeld; }, ms);
    };
    const auto popupOf = [&](const QString& id) {
        QQuickWindow* popup = nullptr;
        waitFor([&] { return (popup = app->popups().window(id)) && popup->isExposed(); }, 5000);
        return popup;
    };
    const auto pressIn = [&](QQuickWindow& popup, const char* name) {
        QQuickItem* button = nullptr;
        if (!waitFor([&] { return (button = findIn(popup, QString::fromLatin1(name))) != nullptr; }, 3000)) return false;
        return click(*button);
    };
    QQuickItem* field = findIn(mainWindow(), QStringLiteral("dialField"));
    ASSERT_TRUE(field && field->parentItem());
    const auto apart = [&](QQuickWindow& a, QQuickWindow& b) -> ::testing::AssertionResult {
        const QRect numberRow = screenRect(*field->parentItem());
        if (!wholeOnScreen(a) || !wholeOnScreen(b))
            return ::testing::AssertionFailure() << "a pop-up leaves the screen: " << where(a.frameGeometry()) << " and "
                                                 << where(b.frameGeometry());
        if (a.frameGeometry().intersects(b.frameGeometry()))
            return ::testing::AssertionFailure() << "the pop-ups overlap: " << where(a.frameGeometry()) << " and "
                                                 << where(b.frameGeometry());
        for (QQuickWindow* w : {&a, &b})
            if (w->frameGeometry().intersects(numberRow))
                return ::testing::AssertionFailure() << "a pop-up at " << where(w->frameGeometry()) << " covers the number field at "
                                                     << where(numberRow);
        // The main window's tabs and gear stay in reach.
        for (const char* name : {"tabStrip", "settingsButton"}) {
            QQuickItem* control = findIn(mainWindow(), QString::fromLatin1(name));
            if (!control) return ::testing::AssertionFailure() << "the main window has no " << name;
            for (QQuickWindow* w : {&a, &b})
                if (w->frameGeometry().intersects(screenRect(*control)))
                    return ::testing::AssertionFailure() << "a pop-up at " << where(w->frameGeometry()) << " covers the main window's "
                                                         << name << " at " << where(screenRect(*control));
        }
        return ::testing::AssertionSuccess();
    };
    // The second window stays in the first one's column, under it.
    const auto inColumn = [&](QQuickWindow& first, QQuickWindow& second) -> ::testing::AssertionResult {
        if (second.frameGeometry().x() != first.frameGeometry().x() || second.frameGeometry().top() <= first.frameGeometry().bottom())
            return ::testing::AssertionFailure() << "the second pop-up at " << where(second.frameGeometry()) << " left the column of the first at "
                                                 << where(first.frameGeometry());
        return ::testing::AssertionSuccess();
    };

    // Dave calls; alice answers in his pop-up.
    auto dave = BaresipCaller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(dave) << error;
    ASSERT_TRUE(dave->command("dial", "sip:alice@127.0.0.1:25060", 5s)) << dave->log_tail();
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, 10000)) << dave->log_tail();
    const QString daveCall = app->callControl().incomingCall()->id;
    QQuickWindow* davePopup = popupOf(daveCall);
    ASSERT_TRUE(davePopup);
    ASSERT_TRUE(pressIn(*davePopup, "answerButton"));
    ASSERT_TRUE(connected(daveCall, 10000)) << dave->log_tail();

    // The second caller rings while alice talks to dave.
    const auto port = interop::free_udp_port();
    ASSERT_TRUE(port);
    auto second = interop::SippProcess::start(
        sippArgs({"127.0.0.1:25060", "-sf", std::string(TALVANE_E2E_SIPP) + "/call_with_name.xml", "-s", "alice"}, *port), error);
    ASSERT_TRUE(second) << error;
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, 10000)) << second->report();
    const QString secondCall = app->callControl().incomingCall()->id;
    ASSERT_NE(secondCall, daveCall);
    QQuickWindow* secondPopup = popupOf(secondCall);
    ASSERT_TRUE(secondPopup);
    QTest::qWait(500);  // both windows fitted to their content
    screenshotScreen(QStringLiteral("second-call-ringing"));
    EXPECT_TRUE(apart(*davePopup, *secondPopup));
    EXPECT_TRUE(inColumn(*davePopup, *secondPopup));
    EXPECT_FALSE(callOf(daveCall)->isHeld) << "a ringing call holds nobody";

    // Answering it in its pop-up holds dave first.
    ASSERT_TRUE(pressIn(*secondPopup, "answerButton"));
    ASSERT_TRUE(connected(secondCall, 10000)) << second->report();
    EXPECT_TRUE(heldNow(daveCall, 5000)) << "dave still talks while the second call is answered";
    EXPECT_TRUE(waitFor([&] { return stateOf(daveCall) == QStringLiteral("On Hold"); }, 3000)) << stateOf(daveCall).toStdString();
    QQuickItem* resume = findIn(*davePopup, QStringLiteral("holdButton"));
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->property("caption").toString(), QStringLiteral("Resume"));
    QTest::qWait(300);
    screenshotScreen(QStringLiteral("second-call-answered-first-held"));
    EXPECT_TRUE(apart(*davePopup, *secondPopup));

    // Its End ends it alone; dave stays held until alice resumes him.
    ASSERT_TRUE(pressIn(*secondPopup, "endButton"));
    EXPECT_TRUE(waitFor([&] { return second->poll_exit().has_value(); }, 10000)) << second->report();
    EXPECT_EQ(second->poll_exit(), 0) << second->report();
    QTest::qWait(1500);
    ASSERT_TRUE(callOf(daveCall)) << "the second call's End ended dave's call";
    EXPECT_NE(callOf(daveCall)->state, CallState::ended) << "the second call's End ended dave's call";
    EXPECT_TRUE(callOf(daveCall)->isHeld) << "dave was resumed without alice asking";
    screenshotScreen(QStringLiteral("second-call-ended-first-still-held"));
    // The ended pop-up closed by its own Close, so that two windows stand for two calls again.
    ASSERT_TRUE(pressIn(*secondPopup, "closeButton"));
    ASSERT_TRUE(waitFor([&] { return app->popups().window(secondCall) == nullptr; }, 3000));
    ASSERT_TRUE(pressIn(*davePopup, "holdButton"));
    ASSERT_TRUE(waitFor([&] { const auto c = callOf(daveCall); return c && !c->isHeld; }, 5000));

    // Dialling bob from the number field while dave talks holds dave first.
    typeInto(*field, QStringLiteral("201"));
    press(mainWindow(), Qt::Key_Return);
    QString bobCall;
    ASSERT_TRUE(waitFor([&] {
        const auto c = app->callControl().currentCall();
        if (c && c->id != daveCall) bobCall = c->id;
        return !bobCall.isEmpty();
    }, 5000)) << "the call to 201 was not placed";
    QQuickWindow* bobPopup = popupOf(bobCall);
    ASSERT_TRUE(bobPopup) << "the call to 201 got no pop-up";
    EXPECT_TRUE(heldNow(daveCall, 5000)) << "dave still talks while bob is dialled";
    ASSERT_TRUE(connected(bobCall, 20000)) << "bob did not answer";
    QTest::qWait(500);
    screenshotScreen(QStringLiteral("second-call-dialled-first-held"));
    EXPECT_TRUE(apart(*davePopup, *bobPopup));
    EXPECT_TRUE(inColumn(*davePopup, *bobPopup));

    // Dave's keypad, opened and closed: bob's window moves on in the column and stays whole
    // and apart; neither covers the main window's tabs or gear.
    const int daveHeight = davePopup->height();
    ASSERT_TRUE(pressIn(*davePopup, "dtmfButton"));
    EXPECT_TRUE(waitFor([&] { return davePopup->height() > daveHeight + 50; }, kAppears)) << "the keypad did not open";
    QTest::qWait(500);
    screenshotScreen(QStringLiteral("second-call-first-keypad-open"));
    EXPECT_TRUE(apart(*davePopup, *bobPopup));
    EXPECT_TRUE(inColumn(*davePopup, *bobPopup));
    ASSERT_TRUE(pressIn(*davePopup, "dtmfButton"));
    EXPECT_TRUE(waitFor([&] { return davePopup->height() == daveHeight; }, kAppears)) << "the keypad did not close";
    QTest::qWait(300);
    EXPECT_TRUE(apart(*davePopup, *bobPopup));
    EXPECT_TRUE(inColumn(*davePopup, *bobPopup));

    // Dave's End, while he is held, ends dave alone; bob's End ends bob.
    ASSERT_TRUE(pressIn(*davePopup, "endButton"));
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_CLOSED");
    }, 10000)) << dave->log_tail();
    EXPECT_TRUE(connected(bobCall, 500)) << "dave's End ended bob's call";
    ASSERT_TRUE(pressIn(*bobPopup, "endButton"));
    EXPECT_TRUE(waitFor([&] { const auto c = callOf(bobCall); return !c || c->state == CallState::ended; }, 10000));
    screenshotScreen(QStringLiteral("second-call-both-ended"));

    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

// ---------------------------------------------------------------- the ringback after End

class RingbackOnEnd : public TransferOutcomes {};

// The loudest sample, its sign dropped.
int loudest(const std::vector<std::int16_t>& samples) {
    int most = 0;
    for (const std::int16_t s : samples) most = std::max(most, std::abs(int(s)));
    return most;
}

// Alice calls erin (SIPp through Kamailio), who rings without early media: the phone's own
// ringback sounds on the sound card (425 Hz, a second in every five). Alice presses the pop-up's
// hang-up button while it sounds; erin answers the CANCEL at once but sends her 487 only ten
// seconds later. The ringback stops with the press: over the next five and a half seconds, while
// the call still waits for the 487, the card plays no tone; the call ends once the 487 comes.
TEST_F(RingbackOnEnd, HangingUpARingingCallStopsTheRingbackAtOnceThoughTheFarEndsAnswerIsLate) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    takeQmlWarnings();
    const std::uint32_t card = virtualCard();
    ASSERT_NE(card, 0u) << "the application runs on a real sound card here; the ringback is read off its virtual one";
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    std::string error;
    auto erin = startErin("ring_then_late_487.xml", error);
    ASSERT_TRUE(erin) << error;

    QString callId;
    QQuickWindow* popup = dial(QStringLiteral("erin@127.0.0.1:25060"), callId);
    ASSERT_TRUE(popup) << "the call to erin got no pop-up";
    (void)platform::audio::virt::take_recorded(card);
    ASSERT_TRUE(waitFor([&] { return loudest(platform::audio::virt::take_recorded(card)) > 1000; }, 10000))
        << "no ringback on the sound card: " << erin->report();
    QQuickItem* hangup = findIn(*popup, QStringLiteral("hangupButton"));
    ASSERT_TRUE(hangup) << "the ringing call's pop-up has no hang-up button";
    click(*hangup);

    // The tone that was sounding drains from the card's buffers; then nothing for a whole
    // cycle of the cadence, while the call is still up (its 487 not yet come).
    QTest::qWait(300);
    (void)platform::audio::virt::take_recorded(card);
    QTest::qWait(5500);
    const int after = loudest(platform::audio::virt::take_recorded(card));
    bool stillUp = false;
    for (const ActiveCall& c : app->callControl().activeCalls())
        if (c.id == callId) stillUp = c.state != CallState::ended;
    EXPECT_TRUE(stillUp) << "the call ended before the 487 was due: " << erin->report();
    EXPECT_LE(after, 1000) << "the ringback went on after the hang-up";
    EXPECT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 15000)) << erin->report();
    EXPECT_TRUE(waitFor([&] { return erin->poll_exit().has_value(); }, 5000)) << erin->report();
    EXPECT_EQ(erin->poll_exit(), 0) << erin->report();

    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

// ---------------------------------------------------------------- what a launch meets

// A launch whose windows must log no message that means a broken window.
class Unbroken : public Windows {
protected:
    void SetUp() override {
        takeQmlWarnings();  // the earlier tests' own
        Windows::SetUp();
    }
    void TearDown() override {
        Windows::TearDown();
        const QStringList warnings = takeQmlWarnings();
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
    }
};

// No board service: this phone was never provisioned, and its history holds four missed calls.
class NoBoard : public Unbroken {
protected:
    void prepare(const QString& folder) override {
        QJsonArray rows;
        for (int i = 1; i <= 4; ++i) {
            CallHistoryEntry e;
            e.remoteAddress = QStringLiteral("07000000%1").arg(i);
            e.displayName = QStringLiteral("Missed Caller %1").arg(i);
            e.direction = CallDirection::incoming;
            e.timestamp = QDateTime::currentDateTimeUtc().addSecs(-600 * i);
            e.duration = 0;
            e.wasAnswered = false;
            rows.append(e.toJson());
        }
        QFile history(folder + "/history.json");
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        history.write(QJsonDocument(rows).toJson(QJsonDocument::Compact));
    }
};

// The Missed tab waits for nothing that will not come: it says the board is not connected and
// why, shows no count it was never sent, and its button leads to History and the four calls.
TEST_F(NoBoard, TheMissedTabSaysTheBoardIsNotConnectedAndWhyAndLeadsToHistory) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    QQuickItem* tab = findIn(mainWindow(), QStringLiteral("tab_Missed"));
    ASSERT_TRUE(tab);
    click(*tab);
    QQuickItem* board = waitForItem(QStringLiteral("missedBoard"), kAppears);
    ASSERT_TRUE(board) << "a click on the tab did not show the Missed tab";
    QQuickItem* title = findUnder(*board, QStringLiteral("noticeTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(textOf(title), QStringLiteral("The missed-calls board is not connected"));
    EXPECT_EQ(textOf(findUnder(*board, QStringLiteral("noticeDetail"))),
              QStringLiteral("This phone is not linked to a PBX: the shared board needs an extension provisioned by your "
                             "administrator. This phone's own missed calls are in History."));
    EXPECT_EQ(textOf(findUnder(*board, QStringLiteral("offlineText"))),
              QStringLiteral("Not linked to a PBX — Smart Missed Calls needs a provisioned extension."));
    for (const char* tile : {"tile_Missed", "tile_Still open", "tile_Resolved"}) {
        QQuickItem* t = findUnder(*board, QString::fromLatin1(tile));
        ASSERT_TRUE(t) << tile;
        EXPECT_EQ(textOf(findUnder(*t, QStringLiteral("figure"))), QStringLiteral("—")) << tile << ": a count the board never sent";
    }
    screenshot(mainWindow(), QStringLiteral("noboard-missed-tab"));
    // Later still, no wait has begun.
    QTest::qWait(1000);
    EXPECT_EQ(textOf(title), QStringLiteral("The missed-calls board is not connected"));

    QQuickItem* toHistory = findUnder(*board, QStringLiteral("showHistoryButton"));
    ASSERT_TRUE(toHistory) << "the notice offers no way to this phone's own missed calls";
    click(*toHistory);
    QStringList names;
    EXPECT_TRUE(waitFor([&] {
        names = textsIn(mainWindow(), QStringLiteral("historyName"));
        return names.size() >= 4;
    }, kAppears)) << names.join(u'|').toStdString();
    EXPECT_EQ(names, (QStringList{"Missed Caller 1", "Missed Caller 2", "Missed Caller 3", "Missed Caller 4"}));
    EXPECT_FALSE(find(QStringLiteral("missedBoard"))) << "the Missed tab is still shown";
    screenshot(mainWindow(), QStringLiteral("noboard-history-after-button"));
}

// A relaunch whose session has no Secret Service: the accounts an earlier launch sealed under
// the keyring's key are there, and their key is out of reach.
class KeyringGone : public Unbroken {
protected:
    void prepare(const QString& folder) override {
        {
            SettingsManager store;
            for (const char* user : {"alice", "carol"}) {
                SIPAccount account;
                account.name = QStringLiteral("Desk of ") + QLatin1String(user);
                account.username = QLatin1String(user);
                account.password = SecretText::fromString(QLatin1String(user) + QStringLiteral("pw"));
                account.domain = QStringLiteral("127.0.0.1");
                account.port = 25060;
                store.addAccount(account);
            }
            // The keyring's key is read off this thread: the accounts are sealed once it is in.
            KeychainManager& secure = KeychainManager::shared();
            ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead() && secure.pendingItems().isEmpty(); }, 20000))
                << "the keyring did not answer";
            ASSERT_FALSE(secure.keyUnavailable()) << secure.secretsStorageNote().toStdString();
            ASSERT_TRUE(secure.secretsInSecretService());
            ASSERT_EQ(store.accounts().size(), 2);
        }
        sealed = sealedItems(folder);
        ASSERT_TRUE(sealed.contains(QStringLiteral("accounts.enc"))) << sealed.keys().join(u' ').toStdString();
        // The relaunch finds no session bus, so no Secret Service either.
        bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        Unbroken::TearDown();
        if (!bus.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    }
    static QMap<QString, QByteArray> sealedItems(const QString& folder) {
        QMap<QString, QByteArray> out;
        const QDir secure(folder + QStringLiteral("/secure"));
        for (const QString& name : secure.entryList({QStringLiteral("*.enc")}, QDir::Files)) {
            QFile f(secure.filePath(name));
            if (f.open(QIODevice::ReadOnly)) out.insert(name, f.readAll());
        }
        return out;
    }
    void expectLockedWithoutTheSecretService();
    QMap<QString, QByteArray> sealed;
    QByteArray bus;
};

// The main window and the Accounts page say the stored accounts are there, locked because no
// Secret Service runs, and what to do; Try Again, in either, shows that it asks the keychain
// again, then that they are still locked. Nothing looks deleted, and nothing the launch saves
// replaces the sealed items.
void KeyringGone::expectLockedWithoutTheSecretService() {
    LogLines log;
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    SettingsManager& store = AppState::shared().settingsManager();
    ASSERT_TRUE(waitFor([&] { return store.accountsLocked(); }, kAppears)) << "the accounts are not known to be locked";
    const QString why = QStringLiteral(
        "the desktop's secret service (the keyring) is not running. Nothing has been deleted. Start the secret service "
        "(GNOME Keyring or KWallet), then choose Try Again.");
    const QString note = QStringLiteral("Your accounts are stored, but locked: ") + why;
    const QString stillNote = QStringLiteral("Your accounts are stored, but still locked: ") + why;
    const QString asking = QStringLiteral("Asking the keyring again for the key of your stored accounts…");

    QQuickItem* banner = waitForItem(QStringLiteral("accountsLockedBanner"), kAppears);
    ASSERT_TRUE(banner) << "the main window says nothing of the locked accounts";
    QQuickItem* bannerText = findUnder(*banner, QStringLiteral("bannerText"));
    EXPECT_EQ(textOf(bannerText), note);
    EXPECT_EQ(textOf(findIn(mainWindow(), QStringLiteral("accountLabel"))), QStringLiteral("Accounts locked"));
    screenshot(mainWindow(), QStringLiteral("keyring-gone-main-window"));

    // Its Try Again reads on the button's white.
    QQuickItem* bannerRetry = findUnder(*banner, QStringLiteral("retryLockedAccountsButton"));
    ASSERT_TRUE(bannerRetry);
    const QColor ink = bannerRetry->property("foreground").value<QColor>();
    QQuickItem* ground = bannerRetry->property("background").value<QQuickItem*>();
    ASSERT_TRUE(ground);
    const double ratio = uipalette::contrast(ink, ground->property("color").value<QColor>());
    EXPECT_GE(ratio, 4.5) << "Try Again reads at " << ratio << ":1";

    // Try Again shows that it tries, however quick the answer, then the outcome; the log says
    // what stands in the way.
    const auto triesThenTells = [&](QQuickItem& button, QQuickItem& text, const char* where) {
        log.clear();
        click(button);
        EXPECT_TRUE(waitFor([&] { return textOf(&text) == asking && !button.isEnabled(); }, kAppears))
            << where << ": the click showed no attempt; it says " << textOf(&text).toStdString();
        EXPECT_EQ(textOf(&button), QStringLiteral("Trying…")) << where;
        EXPECT_TRUE(waitFor([&] { return textOf(&text) == stillNote && button.isEnabled(); }, kAppears))
            << where << ": " << textOf(&text).toStdString();
        EXPECT_EQ(textOf(&button), QStringLiteral("Try Again")) << where;
        EXPECT_TRUE(log.contains(QStringLiteral("[Key] No Secret Service is running in this session, so the key of the "
                                                "encrypted items cannot be read — they are kept as they are; secure "
                                                "saves wait for their key")))
            << where << ": " << log.lines().join(u'\n').toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("[Key] Encrypted items exist but their key is not in the Keychain — they "
                                                 "are kept as they are; secure saves wait for their key")))
            << where;
        EXPECT_TRUE(store.accountsLocked()) << where;
    };
    ASSERT_TRUE(bannerText);
    triesThenTells(*bannerRetry, *bannerText, "the main window");
    screenshot(mainWindow(), QStringLiteral("keyring-gone-main-window-tried"));

    QQuickItem* gear = findIn(mainWindow(), QStringLiteral("settingsButton"));
    ASSERT_TRUE(gear);
    click(*gear);
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, kAppears));
    QQuickWindow& settings = *app->windows().settingsWindow();
    QQuickItem* locked = waitForItem(QStringLiteral("lockedAccounts"), kAppears);
    ASSERT_TRUE(locked) << "the Accounts page shows an empty list with no notice";
    EXPECT_EQ(textOf(findUnder(*locked, QStringLiteral("lockedAccountsTitle"))), QStringLiteral("Stored accounts — locked"));
    QQuickItem* pageText = findUnder(*locked, QStringLiteral("lockedAccountsText"));
    ASSERT_TRUE(pageText);
    EXPECT_EQ(textOf(pageText), stillNote);
    screenshot(settings, QStringLiteral("keyring-gone-accounts-page"));
    QQuickItem* retry = findUnder(*locked, QStringLiteral("retryLockedAccountsButton"));
    ASSERT_TRUE(retry);
    triesThenTells(*retry, *pageText, "the Accounts page");
    EXPECT_TRUE(findIn(settings, QStringLiteral("lockedAccounts")));
    settings.close();

    // What the launch saves as it ends replaces none of the sealed items, and no key was made
    // in the file store while the Secret Service was away.
    (void)store.saveAccounts();
    (void)store.saveSettings();
    (void)store.saveIntegrations();
    EXPECT_EQ(sealedItems(appfiles::applicationFolder()), sealed) << "a sealed item was replaced without its key";
    EXPECT_TRUE(platform::keychain::FileKeychain(platform::keychain::FileKeychain::defaultFolder()).items().empty())
        << "a key was made while the Secret Service was away";
}

TEST_F(KeyringGone, TheStoredAccountsShowAsLockedWithWhatToDoAndTheSealedItemsStayAsTheyWere) {
    expectLockedWithoutTheSecretService();
}

// A relaunch on a session bus that has no Secret Service and can start none (no daemon, no
// service files), on a 1024×600 screen: the accounts were sealed under a key the keyring of an
// earlier session held.
class KeyringNotRunning : public KeyringGone {
protected:
    void prepare(const QString& folder) override {
        ASSERT_EQ(qgetenv("TVP_TEST_BARE_BUS"), QByteArray("1")) << "runs on the bare bus of with-keyring.sh";
        QByteArray key(KeychainManager::kKeySize, Qt::Uninitialized);
        for (auto& c : key) c = static_cast<char>(QRandomGenerator::global()->generate());
        SIPAccount account;
        account.name = QStringLiteral("Desk of alice");
        account.username = QStringLiteral("alice");
        account.password = SecretText::fromString(QStringLiteral("alicepw"));
        account.domain = QStringLiteral("127.0.0.1");
        const QString secure = folder + QStringLiteral("/secure");
        ASSERT_TRUE(appfiles::ensurePrivateFolder(secure));
        QFile file(secure + QStringLiteral("/accounts.enc"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        secrets::SealedSecrets secrets;
        const QByteArray json = QJsonDocument(QJsonArray{account.toJson()}).toJson(QJsonDocument::Compact);
        file.write(*KeychainManager::seal(key, secrets.putSecrets(json)));
        file.close();
        sealed = sealedItems(folder);
        ASSERT_EQ(sealed.size(), 1);
    }
};

// The locked banner and the busy-lamp pane's empty state both show whole in the window as it
// came up on a 1024×600 screen, and at the window's least width, where the texts wrap most.
TEST_F(KeyringNotRunning, TheBannerSaysTheSecretServiceIsNotRunningAndTheWindowShowsItWholeOnASmallScreen) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    QQuickWindow& window = mainWindow();
    ASSERT_EQ(window.screen()->geometry().size(), QSize(1024, 600));
    QQuickItem* banner = waitForItem(QStringLiteral("accountsLockedBanner"), kAppears);
    ASSERT_TRUE(banner);
    const auto showsWhole = [&](const char* where) {
        for (const char* name : {"bannerText", "retryLockedAccountsButton"}) {
            QQuickItem* item = findUnder(*banner, QLatin1String(name));
            ASSERT_TRUE(item) << name;
            EXPECT_TRUE(wholeInView(*item) || (scrollIntoView(*item) && wholeInView(*item)))
                << where << ": " << name << " is cut off";
        }
        for (const char* name : {"blfEmptyHint", "tab_History", "dialField"}) {
            QQuickItem* item = findIn(window, QLatin1String(name));
            ASSERT_TRUE(item) << name;
            EXPECT_TRUE(wholeInView(*item)) << where << ": " << name << " is cut off";
        }
    };
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(window.screen()->availableGeometry().contains(frame)) << "the window lies off the screen";
    showsWhole("as it came up");
    screenshot(window, QStringLiteral("keyring-not-running-1024x600"));
    window.setWidth(window.minimumWidth());
    ASSERT_TRUE(waitFor([&] { return window.width() == window.minimumWidth() && banner->width() == window.width(); }, kAppears));
    showsWhole("at the least width");
    screenshot(window, QStringLiteral("keyring-not-running-1024x600-narrow"));

    expectLockedWithoutTheSecretService();
    // After Try Again, the longer "still locked" text shows whole too.
    showsWhole("after Try Again, at the least width");
}

// A relaunch whose keyring is locked: alice and carol, sealed under the keyring's key by an
// earlier launch, are there but cannot be read.
class KeyringLocked : public Unbroken {
protected:
    void prepare(const QString& folder) override {
        (void)folder;
        {
            SettingsManager store;
            for (const char* user : {"alice", "carol"}) {
                SIPAccount account;
                account.name = QStringLiteral("Desk of ") + QLatin1String(user);
                account.username = QLatin1String(user);
                account.password = SecretText::fromString(QLatin1String(user) + QStringLiteral("pw"));
                account.domain = QStringLiteral("127.0.0.1");
                account.port = 25060;
                store.addAccount(account);
            }
            KeychainManager& secure = KeychainManager::shared();
            ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead() && secure.pendingItems().isEmpty(); }, 20000))
                << "the keyring did not answer";
            ASSERT_FALSE(secure.keyUnavailable());
        }
        ASSERT_TRUE(testsupport::lockKeyring()) << "the login keyring could not be locked";
    }
};

// An account added in the settings window while the keyring is locked waits for the key; once
// the keyring is unlocked and Try Again chosen, the stored accounts and the new one are all
// listed, and a store made afresh reads exactly those three. The stored default (alice) stays
// the default throughout: the new account never shows as one, neither on the Accounts page
// nor on the main window's pill.
TEST_F(KeyringLocked, AnAccountAddedWhileLockedJoinsTheStoredOnesOnceUnlocked) {
    const auto badged = [](const char* user) {
        QQuickItem* row = find(QStringLiteral("accountRow-") + QLatin1String(user));
        QQuickItem* badge = row ? findUnder(*row, QStringLiteral("defaultBadge")) : nullptr;
        return badge && badge->isVisible();
    };
    const auto pillLabel = [&] { return textOf(findIn(mainWindow(), QStringLiteral("accountLabel"))); };
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    SettingsManager& store = AppState::shared().settingsManager();
    ASSERT_TRUE(waitFor([&] { return store.accountsLocked(); }, kAppears)) << "the accounts are not known to be locked";
    // No registrar answers here: the lamp stays as it is, and only the sheet's work counts.
    (void)addAccount(*app, {QStringLiteral("Desk of bob"), QStringLiteral("bob"), QStringLiteral("bobpw"),
                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")},
                     500);
    QQuickWindow& settings = *app->windows().settingsWindow();
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("accountRow-bob")) != nullptr; }, kAppears))
        << "the account added is not listed";
    EXPECT_TRUE(find(QStringLiteral("lockedAccounts"))) << "the page no longer says the stored accounts are locked";
    EXPECT_FALSE(badged("bob")) << "the account added while locked shows as the default";
    EXPECT_EQ(pillLabel(), QStringLiteral("Accounts locked")) << pillLabel().toStdString();
    screenshot(settings, QStringLiteral("keyring-locked-added-bob"));

    ASSERT_TRUE(testsupport::unlockKeyring()) << "the keyring could not be unlocked";
    QQuickItem* locked = find(QStringLiteral("lockedAccounts"));
    if (locked && locked->isVisible()) {
        if (QQuickItem* retry = findUnder(*locked, QStringLiteral("retryLockedAccountsButton"))) click(*retry);
    }
    EXPECT_TRUE(waitFor([&] {
        return find(QStringLiteral("accountRow-alice")) && find(QStringLiteral("accountRow-carol")) &&
               find(QStringLiteral("accountRow-bob")) && !store.accountsLocked();
    }, kAppears)) << "the stored accounts did not come back beside the new one";
    QStringList names;
    for (const auto& a : store.accounts()) names << a.username;
    EXPECT_EQ(names, (QStringList{"alice", "carol", "bob"}));
    EXPECT_TRUE(badged("alice"));
    EXPECT_FALSE(badged("carol"));
    EXPECT_FALSE(badged("bob"));
    EXPECT_TRUE(waitFor([&] { return pillLabel() == QStringLiteral("Desk of alice"); }, kAppears)) << pillLabel().toStdString();
    screenshot(settings, QStringLiteral("keyring-unlocked-three-accounts"));

    // What the next launch reads.
    KeychainManager fresh;
    SettingsManager next(&fresh);
    ASSERT_TRUE(waitFor([&] { return !fresh.keyBeingRead() && next.accounts().size() == 3; }, 20000))
        << next.accounts().size();
    names.clear();
    for (const auto& a : next.accounts()) names << a.username + (a.isDefault ? QStringLiteral("*") : QString());
    EXPECT_EQ(names, (QStringList{"alice*", "carol", "bob"}));
    ASSERT_TRUE(next.defaultAccount());
    EXPECT_EQ(next.defaultAccount()->username, QStringLiteral("alice"));
    EXPECT_TRUE(QDir(appfiles::applicationFolder() + QStringLiteral("/secure"))
                    .entryList({QStringLiteral("*.waiting")}, QDir::Files)
                    .isEmpty());
}

// A relaunch over a home an earlier launch filled, whose files were then damaged as a crash or
// a bad copy leaves them: settings.json cut inside its last object, and accounts.enc with a
// byte changed, under the keyring's own key.
class DamagedStores : public Unbroken {
protected:
    void prepare(const QString& folder) override {
        {
            SettingsManager store;
            SIPAccount account;
            account.name = QStringLiteral("Desk of alice");
            account.username = QStringLiteral("alice");
            account.password = SecretText::fromString(QStringLiteral("alicepw"));
            account.domain = QStringLiteral("127.0.0.1");
            account.port = 25060;
            store.addAccount(account);
            DialRule rule;
            rule.name = QStringLiteral("Outside line");
            rule.pattern = QStringLiteral("^9(.*)$");
            rule.replacement = QStringLiteral("0$1");
            store.setDialRules({rule});
            FeatureCodes codes = store.featureCodes();
            codes.voicemail = QStringLiteral("*555");
            store.setFeatureCodes(codes);
            CallPopupSettings popup = store.callPopupSettings();
            popup.autoCloseDelay = 42;
            store.setCallPopupSettings(popup);
            (void)store.saveSettings();
            KeychainManager& secure = KeychainManager::shared();
            ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead() && secure.pendingItems().isEmpty(); }, 20000))
                << "the keyring did not answer";
            ASSERT_FALSE(secure.keyUnavailable());
        }
        QFile settings(folder + QStringLiteral("/settings.json"));
        ASSERT_TRUE(settings.open(QIODevice::ReadWrite));
        const QByteArray whole = settings.readAll();
        ASSERT_TRUE(whole.endsWith("}}")) << whole.right(40).toStdString();
        cutSettings = whole.left(whole.size() - 4);
        ASSERT_TRUE(settings.resize(0) && settings.seek(0) && settings.write(cutSettings) == cutSettings.size());
        settings.close();
        QFile accounts(folder + QStringLiteral("/secure/accounts.enc"));
        ASSERT_TRUE(accounts.open(QIODevice::ReadWrite));
        damagedAccounts = accounts.readAll();
        ASSERT_GT(damagedAccounts.size(), 40);
        damagedAccounts[30] = static_cast<char>(damagedAccounts[30] ^ 0x04);
        ASSERT_TRUE(accounts.seek(0) && accounts.write(damagedAccounts) == damagedAccounts.size());
    }
    QByteArray cutSettings, damagedAccounts;
};

// The window says what happened: no locked keyring, but one notice naming both files kept
// aside, unchanged, and what of them was lost; every setting before the cut is in use.
TEST_F(DamagedStores, TheNoticeSaysWhatWasLostAndWhereTheOriginalsAreAndNothingLooksLocked) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    SettingsManager& store = AppState::shared().settingsManager();
    const QString folder = appfiles::applicationFolder();
    QQuickItem* banner = nullptr;
    ASSERT_TRUE(waitFor([&] {
        banner = find(QStringLiteral("keptAsideBanner"));
        return banner && store.keptAsideFiles().size() == 2;
    }, kAppears)) << store.keptAsideFiles().join(u'|').toStdString();
    const QString notice = textOf(findUnder(*banner, QStringLiteral("bannerText")));
    EXPECT_TRUE(notice.contains(QStringLiteral(
        "The SIP accounts could not be read: accounts.enc is damaged (it does not open with the key in the keyring).")))
        << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("Not read from settings.json, now at their defaults: the general settings (in part).")))
        << notice.toStdString();
    EXPECT_TRUE(notice.endsWith(QStringLiteral(" What could be read is in use."))) << notice.toStdString();
    EXPECT_FALSE(findUnder(*banner, QStringLiteral("bannerText"))->property("truncated").toBool()) << "the notice is cut";
    QTest::qWait(300);
    EXPECT_FALSE(find(QStringLiteral("accountsLockedBanner"))) << "a damaged file is shown as a locked keyring";
    EXPECT_FALSE(store.accountsLocked());
    screenshot(mainWindow(), QStringLiteral("damaged-stores-notice"));

    // What was before the cut is in use.
    ASSERT_EQ(store.dialRules().size(), 1);
    EXPECT_EQ(store.dialRules().first().name, QStringLiteral("Outside line"));
    EXPECT_EQ(store.featureCodes().voicemail, QStringLiteral("*555"));
    EXPECT_EQ(store.callPopupSettings().autoCloseDelay, 42);
    // The originals are aside, unchanged; settings.json is whole again.
    for (const auto& [name, bytes] : {std::pair{QStringLiteral("settings.json"), cutSettings},
                                      std::pair{QStringLiteral("secure/accounts.enc"), damagedAccounts}}) {
        const QStringList mine = store.keptAsideFiles().filter(folder + u'/' + name + QStringLiteral(".unreadable-"));
        ASSERT_EQ(mine.size(), 1) << name.toStdString();
        QFile aside(mine.first());
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_TRUE(aside.readAll() == bytes) << name.toStdString() << ": the copy kept aside is not the original";
    }
    QFile settings(folder + QStringLiteral("/settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QJsonObject written = QJsonDocument::fromJson(settings.readAll()).object();
    EXPECT_EQ(written.value(QStringLiteral("dialRules")).toArray().size(), 1);
    EXPECT_EQ(written.value(QStringLiteral("callPopupSettings")).toObject().value(QStringLiteral("autoCloseDelay")).toInt(), 42);

    // Dismissed, the notice goes, in this launch as in the next.
    QQuickItem* dismiss = findUnder(*banner, QStringLiteral("dismissKeptAsideButton"));
    ASSERT_TRUE(dismiss);
    click(*dismiss);
    EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("keptAsideBanner")); }, kAppears)) << "the notice stays";
    EXPECT_TRUE(store.keptAsideFiles().isEmpty()) << store.keptAsideFiles().join(u'|').toStdString();
}

// A build tree (not installed) whose settings file, written by an earlier version or the
// administrator's policy, chooses the pjproject engine, which this build does not have.
class PjsipStored : public Unbroken {
protected:
    void prepare(const QString& folder) override {
        QFile settings(folder + "/settings.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(R"({"uiSettings":{"voiceEngine":"pjsip"}})");
    }
    // The settings window opened from the main window's gear, on the page of that sidebar entry.
    QQuickWindow* settingsOn(const char* entry, const char* page) {
        if (!app->windows().settingsWindow() || !app->windows().settingsWindow()->isVisible()) {
            QQuickItem* gear = findIn(mainWindow(), QStringLiteral("settingsButton"));
            if (!gear) return nullptr;
            click(*gear);
            if (!waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, kAppears))
                return nullptr;
        }
        QQuickItem* item = waitForItem(QStringLiteral("sidebar-") + QString::fromLatin1(entry), kAppears);
        if (!item) return nullptr;
        click(*item);
        return waitForItem(QString::fromLatin1(page), kAppears) ? app->windows().settingsWindow() : nullptr;
    }
};

// The Kelvor engine runs, and every page says so: the General page's switch shows the engine
// that runs, the Network page offers no pjproject-only toggle; and the Updates box, where
// nothing is checked, says why instead of claiming the app is up to date.
TEST_F(PjsipStored, TheSettingsShowTheEngineThatRunsAndNoUpdateCheckThatWasNotMade) {
    LogLines log;
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    EXPECT_EQ(sipEngineRunning(), SIPEngine::kelvor);

    QQuickWindow* settings = settingsOn("General", "generalPage");
    ASSERT_TRUE(settings) << "the General page did not open";
    QQuickItem* engine = find(QStringLiteral("engineSwitch"));
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->property("checked").toBool()) << "the switch says the previous engine runs";
    EXPECT_FALSE(engine->isEnabled()) << "the switch offers an engine this build does not have";
    QQuickItem* engineHelp = find(QStringLiteral("engineHelp"));
    ASSERT_TRUE(engineHelp);
    EXPECT_TRUE(engineHelp->property("help").toString().contains(
        QStringLiteral("The previous voice engine is not included in this version of Talvane Phone.")))
        << engineHelp->property("help").toString().toStdString();

    QQuickItem* status = find(QStringLiteral("updateStatus"));
    ASSERT_TRUE(status);
    EXPECT_EQ(textOf(status), QStringLiteral("Updates are checked only in an installed build of Talvane Phone."));
    QQuickItem* check = find(QStringLiteral("checkButton"));
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->isEnabled()) << "Check for Updates offers a check this build does not make";
    click(*check);
    QTest::qWait(300);
    EXPECT_EQ(textOf(status), QStringLiteral("Updates are checked only in an installed build of Talvane Phone."));
    for (const QString& line : log.lines()) EXPECT_FALSE(line.startsWith(QStringLiteral("[Update] Skipped"))) << line.toStdString();
    screenshot(*settings, QStringLiteral("pjsip-stored-general-page"));

    ASSERT_TRUE(settingsOn("Network", "networkPage")) << "the Network page did not open";
    EXPECT_TRUE(find(QStringLiteral("tlsAlwaysVerified"))) << "the Network page does not say Kelvor always verifies";
    EXPECT_FALSE(find(QStringLiteral("tlsVerify"))) << "the Network page offers the pjproject engine's toggle";
    screenshot(*settings, QStringLiteral("pjsip-stored-network-page"));
}

// An address book and a history cut short by an earlier run (the disk filled during a write
// elsewhere, a copy stopped): each holds two whole entries and the start of a third.
class CutShortFiles : public Unbroken {
protected:
    void prepare(const QString& folder) override {
        const auto cut = [](const QJsonArray& rows) {
            const QByteArray whole = QJsonDocument(rows).toJson(QJsonDocument::Compact);
            const qsizetype third = whole.indexOf("},{", whole.indexOf("},{") + 3) + 2;
            return whole.left(third + 12);
        };
        const auto contact = [](const char* id, const char* name, const char* number) {
            return QJsonObject{{"id", id}, {"name", name}, {"phoneNumbers", QJsonArray{number}}, {"emails", QJsonArray{}}};
        };
        const auto call = [](const char* number, const char* name, int minutesAgo) {
            CallHistoryEntry e;
            e.remoteAddress = QString::fromLatin1(number);
            e.displayName = QString::fromLatin1(name);
            e.direction = CallDirection::incoming;
            e.timestamp = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
            e.duration = 30;
            return e.toJson();
        };
        book = cut({contact("c1", "Anna Book", "0700000101"), contact("c2", "Boris Book", "0700000102"),
                    contact("c3", "Cut Book", "0700000103")});
        history = cut({call("0700000201", "Hana Call", 1), call("0700000202", "Ivo Call", 2), call("0700000203", "Cut Call", 3)});
        for (const auto& [name, bytes] : {std::pair{"/address_book.json", book}, std::pair{"/history.json", history}}) {
            QFile f(folder + QLatin1String(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
    }
    QByteArray book, history;
};

// The first launch shows what could be read of both files (their whole entries) and names
// both originals, kept aside unchanged, in the one notice.
TEST_F(CutShortFiles, TheWholeEntriesAreShownAtOnceAndTheNoticeNamesBothOriginalsInTheSameLaunch) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 20000));
    QQuickItem* banner = waitForItem(QStringLiteral("keptAsideBanner"), kAppears);
    ASSERT_TRUE(banner) << "no notice in the launch that found the files cut short";
    const QString folder = appfiles::applicationFolder();
    const QStringList kept = AppState::shared().settingsManager().keptAsideFiles();
    ASSERT_EQ(kept.size(), 2) << kept.join(u'|').toStdString();
    for (const auto& [name, bytes] : {std::pair{QStringLiteral("address_book.json"), book}, std::pair{QStringLiteral("history.json"), history}}) {
        const QStringList mine = kept.filter(folder + u'/' + name + QStringLiteral(".unreadable-"));
        ASSERT_EQ(mine.size(), 1) << name.toStdString();
        QFile aside(mine.first());
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_TRUE(aside.readAll() == bytes) << name.toStdString() << ": the file kept aside is not the original";
    }
    const QString notice = textOf(findUnder(*banner, QStringLiteral("bannerText")));
    EXPECT_TRUE(notice.startsWith(QStringLiteral("2 files could not be read and were kept aside, unchanged: "))) << notice.toStdString();
    // The notice names each file (its folder shortened); the whole paths are under the pointer.
    const QString paths = banner->property("stripTooltip").toString();
    for (const QString& f : kept) {
        EXPECT_TRUE(notice.contains(QFileInfo(f).fileName())) << notice.toStdString();
        EXPECT_TRUE(paths.split(u'\n').contains(f)) << paths.toStdString();
    }
    EXPECT_TRUE(notice.endsWith(QStringLiteral(". What could be read is in use."))) << notice.toStdString();
    EXPECT_FALSE(findUnder(*banner, QStringLiteral("bannerText"))->property("truncated").toBool()) << "the notice is cut";

    // History: the two whole calls.
    QQuickItem* historyTab = findIn(mainWindow(), QStringLiteral("tab_History"));
    ASSERT_TRUE(historyTab);
    click(*historyTab);
    QStringList names;
    EXPECT_TRUE(waitFor([&] { return (names = textsIn(mainWindow(), QStringLiteral("historyName"))).size() >= 2; }, kAppears))
        << names.join(u'|').toStdString();
    EXPECT_EQ(names, (QStringList{"Hana Call", "Ivo Call"}));
    screenshot(mainWindow(), QStringLiteral("cut-short-history"));

    // Contacts: the two whole contacts.
    QQuickItem* contactsTab = findIn(mainWindow(), QStringLiteral("tab_Contacts"));
    ASSERT_TRUE(contactsTab);
    click(*contactsTab);
    EXPECT_TRUE(waitFor([&] { return (names = textsIn(mainWindow(), QStringLiteral("contactName"))).size() >= 2; }, kAppears))
        << names.join(u'|').toStdString() << "; empty state shown: " << (find(QStringLiteral("contactsEmptyState")) != nullptr);
    EXPECT_EQ(names, (QStringList{"Anna Book", "Boris Book"}));
    screenshot(mainWindow(), QStringLiteral("cut-short-contacts"));

    // What was read is the files' content now.
    QFile bookNow(folder + QStringLiteral("/address_book.json"));
    ASSERT_TRUE(bookNow.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(bookNow.readAll()).array().size(), 2);
}


// A tray host on the desktop when the application starts, which leaves during the launch.
class TrayHostLeaves : public Unbroken {
protected:
    void prepare(const QString& folder) override {
        (void)folder;
        host = std::make_unique<TrayHost>();
        ASSERT_TRUE(host->started()) << "trayer could not be started (scripts/setup installs it)";
        ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "trayer took no tray";
    }
    std::unique_ptr<TrayHost> host;
};

// With the tray host gone, closing the main window is what it is without a tray: during a call
// it asks first, and without one it quits, instead of leaving the application in a tray that
// is no longer there.
TEST_F(TrayHostLeaves, ClosingTheMainWindowAsksDuringACallAndQuitsWithoutOne) {
    const std::string up = upWithAlice();
    ASSERT_TRUE(up.empty()) << up;
    app->windows().settingsWindow()->close();
    ASSERT_TRUE(app->windows().hasTray()) << "the application found no tray at launch";
    EXPECT_TRUE(app->windows().trayHostPresent());
    LogLines log;

    host->stop();
    ASSERT_TRUE(waitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "the tray stayed after its host";
    EXPECT_FALSE(app->windows().trayHostPresent());

    QString callId;
    QQuickWindow* popup = dial(QStringLiteral("201"), callId);
    ASSERT_TRUE(popup) << "the call to 201 got no pop-up";
    ASSERT_TRUE(connected(callId, 20000)) << "bob did not answer";
    mainWindow().requestActivate();
    press(mainWindow(), Qt::Key_F4, Qt::AltModifier);  // the window manager's close
    QQuickItem* ask = waitForItem(QStringLiteral("closeWithCallText"), kAppears);
    ASSERT_TRUE(ask) << "closing the main window during a call did not ask";
    EXPECT_EQ(textOf(ask),
              QStringLiteral("This desktop has no tray to keep Talvane Phone in, so closing the window hangs up and quits."));
    EXPECT_TRUE(mainWindow().isVisible());
    EXPECT_TRUE(connected(callId, 100)) << "closing hung up without asking";
    screenshot(mainWindow(), QStringLiteral("tray-host-gone-close-during-call"));
    QQuickItem* keep = findIn(mainWindow(), QStringLiteral("keepWindowButton"));
    ASSERT_TRUE(keep);
    click(*keep);
    EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("closeWithCallText")); }, 3000));
    QTest::qWait(300);
    EXPECT_TRUE(mainWindow().isVisible());
    EXPECT_TRUE(connected(callId, 100));

    // The call ends; closing now quits, as it does without a tray.
    QQuickItem* end = findIn(*popup, QStringLiteral("endButton"));
    ASSERT_TRUE(end);
    click(*end);
    ASSERT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));
    mainWindow().requestActivate();
    press(mainWindow(), Qt::Key_F4, Qt::AltModifier);
    EXPECT_TRUE(waitFor([&] { return log.contains(QStringLiteral("[AppDelegate] Cleanup complete")); }, 15000))
        << "closing the main window did not quit";
    EXPECT_TRUE(log.contains(QStringLiteral("[App] Main window closed — quitting, as the tray host has gone")));
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("still running in the tray"))) << line.toStdString();
}

}  // namespace truth_e2e_test

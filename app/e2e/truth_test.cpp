// What the windows say is true, through the running application under Xvfb against the peers
// fixture's Kamailio and baresip answerer (201 is bob) and a SIPp far end registered as erin:
// - a call to 201, which the user's address book names "Local Bob", shows that name;
// - a call to an extension nobody has is refused 404, and the pop-up and the history say so;
// - erin rings with a 180 that carries no Contact: the pop-up says "Ringing..."; then she is
//   busy (486), and the pop-up and the history say that;
// - a history entry whose names are markup (an image tag naming a listening socket, italics)
//   shows its characters as written, tooltip included, and nothing connects to the socket.
// The user's clicks, keys and pointer moves go through the windows' event queues (the shared
// driver's in-process events). The test never skips: without the peers it fails.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "sipp_process.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
#include "popups/popupcontroller.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/store/files.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstdlib>
#include <string>

namespace truth_e2e_test {

using namespace std::chrono_literals;
using namespace talvane::e2e;
namespace interop = kelvor::interop;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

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

class Truth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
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
        const QString folder = appfiles::applicationFolder();
        ASSERT_TRUE(appfiles::ensurePrivateFolder(folder));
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

        QString error;
        ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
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

    QTcpServer trap;
    int fetches = 0;
    QString hostileBy;
    std::optional<std::uint16_t> erinPort;
    std::unique_ptr<Application> app;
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

}  // namespace truth_e2e_test

// The provisioning views offscreen: the code box through its states, the list of connections
// with its status row and a disconnect clicked through to the service, and the notices;
// pictures of each under build/screenshots/provisioning.
#include "calls/tests/handclock.hpp"
#include "keychain/filekeychain.hpp"
#include "provisioning/views/provisioningviews.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "relaystandin.hpp"
#include "settings/log.hpp"
#include "ui/testing/environment.hpp"
#include "ui/testing/screenshot.hpp"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <atomic>

namespace provtest {
namespace {

// Registered while the program's static objects are set up, so the environment is in place before
// googletest runs its first test. Googletest takes ownership of the object; nothing here may
// delete it.
inline ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new talvane::uitest::OffscreenEnvironment("talvane-provisioning-views-tests"));

// Runs the event loop of the test's own thread until the condition holds or the time is up. The
// condition comes first in each round, so one that already holds passes even with 0 ms, and
// whatever the last batch of events brought is still looked at before the deadline is.
bool within(int ms, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        // Without WaitForMoreEvents this returns as soon as the queue is empty, so the 10 ms is a
        // ceiling for a busy queue and not a sleep.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Texts of the visible Text items under an item, in tree order.
QStringList shownTexts(QQuickItem* root) {
    QStringList out;
    // The lambda takes itself as a parameter because a lambda held in an auto variable cannot name
    // itself in its own body.
    const auto visit = [&](auto&& self, QQuickItem* i) -> void {
        // isVisible() is also false under a hidden ancestor, so the whole subtree can be dropped
        // here.
        if (!i->isVisible()) return;
        // A prefix, not an equality: the engine may give a type extended in QML a class name with
        // a suffix after QQuickText. Empty texts are left out, so counts and searches see only
        // what a reader could see.
        if (QString(i->metaObject()->className()).startsWith("QQuickText") && !i->property("text").toString().isEmpty())
            out << i->property("text").toString();
        for (QQuickItem* c : i->childItems()) self(self, c);
    };
    visit(visit, root);
    return out;
}

class ViewsTest : public ::testing::Test {
protected:
    // The order matters: the home is redirected before the stores are built, and each store is
    // handed the one made before it. A fatal failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        talvane::uitest::pointHomeAt(home.path());
        keychain = std::make_shared<platform::keychain::FileKeychain>((home.path() + "/config/TalvanePhone-keychain").toStdString());
        secure = std::make_unique<KeychainManager>(QString(), keychain);
        settings = std::make_unique<SettingsManager>(secure.get());
    }
    // The token is derived from the extension, so sessions of different extensions carry different
    // tokens. A server of nullopt leaves the row to the configuration's server name or the default
    // label.
    static ProvisionedSession session(const QString& extension, const QString& name, std::optional<QString> server) {
        ProvisionedSession s;
        s.sessionToken = SecretText::fromString("tok-" + extension);
        s.sipExtension = extension;
        s.displayName = name;
        s.serverName = server;
        // Built in local time because formattedDate converts to local time: the row then reads
        // 8:05 AM in whatever zone the test runs.
        s.provisionedAt = QDateTime(QDate(2026, 2, 1), QTime(8, 5), Qt::LocalTime);
        return s;
    }
    // With a relay address, the manager takes the relay stand-in's host for the maker's and
    // runs its timers on the given clock.
    std::unique_ptr<ProvisioningManager> managerWith(const QList<ProvisionedSession>& sessions, QStringList locked = {},
                                                     const QString& relayUrl = {},
                                                     std::shared_ptr<KelvorScheduler> scheduler = nullptr) {
        ProvisioningConfig c;
        c.sessions = sessions;
        c.lockedSettings = locked;
        c.wsUrl = relayUrl;
        // The configuration is stored before the manager is constructed below. With no sessions
        // nothing is written, and the locked settings and relay address passed in go unused as
        // part of it.
        if (!sessions.isEmpty()) {
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not
            // compile in a function that returns a pointer.
            EXPECT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        }
        ProvisioningManager::Endpoints e = ProvisioningManager::defaultEndpoints();
        e.serverBaseURL = standIn.base();
        e.tls = clientTls();
        // Well below the 8000 ms the tests wait, so a request left without an answer times out
        // before the test gives up on its outcome.
        e.apiTimeoutMs = 2000;
        e.machineId = QStringLiteral("0123456789abcdef0123456789abcdef");
        if (!relayUrl.isEmpty()) e.relayHost = QUrl(relayUrl).host();
        e.scheduler = std::move(scheduler);
        // The manager gets raw pointers to the fixture's stores. The tests keep it in a local
        // variable, so it is destroyed before those stores are.
        auto m = std::make_unique<ProvisioningManager>(e, secure.get());
        m->setSettingsManager(settings.get());
        return m;
    }
    // Sends a real mouse event through the window instead of calling the model, so an item that is
    // covered or not wired up fails the test. The assertions return from this helper only; the
    // calling test goes on after a failure.
    void click(talvane::uitest::OffscreenView& view, const QString& name) {
        auto* item = view.find<QQuickItem>(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        ASSERT_TRUE(item->isVisible()) << name.toStdString();
        // The centre is in the item's own coordinates and the event needs the window's: an 80 by
        // 20 item at (100, 50) in the scene is clicked at (140, 60).
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&view.window(), Qt::LeftButton, {}, centre.toPoint());
        talvane::uitest::settle(80);
    }

    QTemporaryDir home;
    std::shared_ptr<platform::keychain::FileKeychain> keychain;
    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    StandIn standIn;
};

// The model's outlet is replaced by a recorder that keeps the completion callback, so the test
// decides when an attempt ends and can look at the box while it is still running. Text goes in
// through the model, and the results are read from the QML items by object name.
TEST_F(ViewsTest, TheCodeBoxEnablesOnlyACodeAndShowsEachAttemptsOutcomeUntilTheUserTypesAgain) {
    talvane::uitest::OffscreenView view({520, 150});
    ASSERT_TRUE(view.load("import Talvane.Provisioning\nActivationBoxView {}")) << view.errors().toStdString();
    auto* vm = view.root()->property("model").value<ActivationBoxModel*>();
    ASSERT_NE(vm, nullptr);
    std::function<void(ProvisioningManager::CodeOutcome)> pending;
    QStringList sent;
    // Set before the first activate(), so no attempt of this test goes to the shared manager.
    vm->setActivate([&](const QString& text, std::function<void(ProvisioningManager::CodeOutcome)> done) {
        sent << text;
        pending = std::move(done);
    });
    struct Row {
        const char* name;
        QString text;
        bool enabled;
        QString hint;
    };
    // Each row is one text with the button state and hint it must give. Blanks count as empty, not
    // as a malformed code, so they get the first hint again.
    const Row rows[] = {
        {"empty", "", false, "Enter the connection code your administrator gave you."},
        {"blanks", "   ", false, "Enter the connection code your administrator gave you."},
        {"code", "120-X7K2Q9", true, "Code from your administrator — type it exactly as you received it"},
        {"no hyphen", "hello", false, "A code looks like 120-X7K2Q9: your extension, a hyphen, then the PIN."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // For the first row this changes nothing, since the text starts out empty: that row checks
        // the box as it first appears.
        vm->setText(row.text);
        talvane::uitest::settle(30);
        EXPECT_EQ(view.find<QQuickItem>("activationButton")->isEnabled(), row.enabled);
        EXPECT_EQ(view.find<QQuickItem>("activationHintText")->property("text").toString(), row.hint);
        vm->activate();  // Return does nothing without a code
        // The list is cleared after the row that sends, so each row counts from zero.
        EXPECT_EQ(sent.size(), row.enabled ? 1 : 0);
        if (row.enabled) {
            EXPECT_TRUE(view.find<QQuickItem>("activationWorking")->isVisible());
            EXPECT_FALSE(view.find<QQuickItem>("activationButton")->isVisible());
            vm->activate();  // a second attempt while one runs is ignored
            EXPECT_EQ(sent.size(), 1);
            EXPECT_FALSE(view.save("provisioning", "code-box-working").isEmpty());
            // Ends the attempt. Left pending, the model would stay working and ignore activate()
            // from then on, and the next row's count of 0 would prove nothing.
            pending({ProvisioningManager::CodeOutcome::Kind::failed, "This code was not accepted. <b>Check</b> it."});
            sent.clear();
        }
        EXPECT_FALSE(view.save("provisioning", QStringLiteral("code-box-") + row.name).isEmpty());
    }
    // A failure keeps the text and shows the message literally, in red.
    vm->setText("120-X7K2Q9");
    // The attempt before has ended, so this one is accepted and puts a fresh callback into
    // pending.
    vm->activate();
    pending({ProvisioningManager::CodeOutcome::Kind::failed, "This code was not accepted. <b>Check</b> it."});
    talvane::uitest::settle(30);
    EXPECT_EQ(vm->text(), "120-X7K2Q9");
    EXPECT_EQ(view.find<QQuickItem>("activationOutcomeText")->property("text").toString(),
              "This code was not accepted. <b>Check</b> it.");
    EXPECT_FALSE(view.save("provisioning", "code-box-failed").isEmpty());
    // A success empties the field and the line stays until the user types.
    vm->activate();
    // The failure left the code in the field, which is why activate() could send again without a
    // new setText(). On success the outcome's text is the extension alone, and the model builds
    // the sentence around it.
    pending({ProvisioningManager::CodeOutcome::Kind::connected, "120"});
    talvane::uitest::settle(30);
    EXPECT_EQ(vm->text(), "");
    EXPECT_TRUE(view.find<QQuickItem>("activationOutcome")->isVisible());
    EXPECT_EQ(view.find<QQuickItem>("activationOutcomeText")->property("text").toString(), "Connected: extension 120.");
    EXPECT_FALSE(view.save("provisioning", "code-box-connected").isEmpty());
    // Differs from the emptied field, so setText() takes it for an edit and drops the outcome
    // line. Setting an empty text here would return early and leave the line up.
    vm->setText("1");
    talvane::uitest::settle(30);
    EXPECT_FALSE(view.find<QQuickItem>("activationOutcome")->isVisible());
}

// The two sessions cover both forms of a row: 201 has a name that only repeats the extension and
// no server, 202 has its own name, with markup in it, and its own server. Status is set on the
// manager directly, with no relay involved.
TEST_F(ViewsTest, TheListShowsEachExtensionAndTheRelayStatusAndADisconnectClickedThroughReachesTheService) {
    auto m = managerWith({session("201", "201", std::nullopt), session("202", "Reception <i>desk</i>", "Brussels PBX")},
                         {"audio.ringtone", "sip.srtp"});
    m->setWsStatus(ProvisioningWSStatus::connected);
    m->setAgentOnline(false);
    talvane::uitest::OffscreenView view({560, 600});
    ASSERT_TRUE(view.load("import Talvane.Provisioning\nActivationConnectionsView {}",
                          {{"manager", QVariant::fromValue<QObject*>(m.get())}}))
        << view.errors().toStdString();
    talvane::uitest::settle(50);
    const QStringList texts = shownTexts(view.root());
    const QString since = ProvisioningPageModel::formattedDate(QDateTime(QDate(2026, 2, 1), QTime(8, 5), Qt::LocalTime));
    // Pins the format to a literal. The expected texts below reuse the function's result, so
    // without this line a changed format would go unnoticed.
    EXPECT_EQ(since, "Feb 1, 2026 at 8:05 AM");
    for (const QString& expected :
         {QString("201"), "From your administrator · since " + since, QString("202"), QString("Reception <i>desk</i>"),
          "Brussels PBX · since " + since, QString("Agent Offline"), QString("WebSocket: Connected"),
          QString("Locked settings (managed by admin): audio.ringtone, sip.srtp"), QString("Disconnect All")})
        EXPECT_TRUE(texts.contains(expected)) << expected.toStdString() << " not in " << texts.join(" | ").toStdString();
    EXPECT_EQ(texts.count("201"), 1);  // a display name equal to the extension is not repeated
    // Connected socket with the agent offline: orange, not green.
    EXPECT_EQ(view.find<QQuickItem>("socketDot")->property("color").value<QColor>(), QColor("#ff9500"));
    EXPECT_EQ(view.root()->property("model").value<ProvisioningPageModel*>()->disconnectAllTitle(), "Disconnect all 2 extensions?");
    EXPECT_FALSE(view.save("provisioning", "connections-two").isEmpty());

    // The row's "Disconnect", then its confirmation's action: the service is told, the row goes.
    standIn.handler = [](const Request&) { return Response::json(200, R"({"success":true})"); };
    // Opens the confirmation only; no request is expected until its action is clicked further
    // down, and the count of one request covers both clicks.
    click(view, "disconnect-202");
    EXPECT_FALSE(view.save("provisioning", "connections-confirm").isEmpty());
    // The extension in the confirmation's title is the service's text, drawn as written.
    const QQuickItem* title = view.find<QQuickItem>("confirmDisconnectTitle-202");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(title->property("text").toString(), "Disconnect extension 202?");
    click(view, "confirmDisconnectAction-202");
    // The request and its answer travel through the event loop, so the session disappears some
    // time after the click returns.
    ASSERT_TRUE(within(8000, [&] { return m->currentConfig() && m->currentConfig()->sessions.size() == 1; }));
    // Fatal, because the next lines index the first request. More than one would mean the click
    // was sent twice or the other extension was disconnected too.
    ASSERT_EQ(standIn.requests.size(), 1);
    EXPECT_EQ(standIn.requests[0].path, "/api/provisioning/deprovision");
    EXPECT_EQ(QJsonDocument::fromJson(standIn.requests[0].body).object().value("reason"), "user_logout");
    talvane::uitest::settle(50);
    EXPECT_EQ(view.find<QQuickItem>("extensionRow-202"), nullptr);
    // With a single extension left, the button for all of them has nothing to add and is hidden.
    EXPECT_FALSE(view.find<QQuickItem>("disconnectAll")->isVisible());
    m->setAgentOnline(true);
    talvane::uitest::settle(30);
    EXPECT_EQ(view.find<QQuickItem>("socketDot")->property("color").value<QColor>(), QColor("#34c759"));
    EXPECT_FALSE(view.save("provisioning", "connections-one").isEmpty());
    // No configuration: nothing drawn.
    m->deprovisionSessionLocally("201");
    // That was the last session, so the page has no connection left to draw and hides its root
    // item.
    talvane::uitest::settle(30);
    EXPECT_FALSE(view.root()->isVisible());
}

// The status row and the rows against the relay stand-in: whatever took the relay away (a
// pause, a dropped socket, a refused token, a relay that stopped answering), the page shows no
// online agent beside it, a paused extension no green check, and each comes back once the
// relay has taken the token again.
TEST_F(ViewsTest, NoOnlineAgentOrGreenCheckIsShownWhileTheRelayIsPausedGoneOrSilentAndBothReturnWithIt) {
    using namespace std::chrono_literals;
    // The manager's timers move only when this clock is advanced, so back-off, heartbeat and the
    // 900 s probe take no real time. The sockets and within() still run on real time.
    auto hand = std::make_shared<testsupport::HandClock>();
    RelayStandIn relay;
    ASSERT_NE(relay.port(), 0);
    // Created after the relay and the clock, so it is destroyed before the relay it is connected
    // to.
    auto m = managerWith({session("300", "Front desk", "PBX 3")}, {}, relay.url(), hand);
    bool statusAnswers = true;
    // Reads statusAnswers at each request, so a case can make the service fail and recover without
    // replacing the handler.
    standIn.handler = [&](const Request& r) {
        if (!r.path.endsWith("/status")) return Response::json(200, R"({"status":"active"})");
        if (!statusAnswers) return Response::json(503, R"({"message":"busy"})");
        // The service knows the agent online even while the socket is down.
        return Response::json(200, R"({"status":"active","agent_online":true})");
    };
    talvane::uitest::OffscreenView view({560, 300});
    ASSERT_TRUE(view.load("import Talvane.Provisioning\nActivationConnectionsView {}",
                          {{"manager", QVariant::fromValue<QObject*>(m.get())}}))
        << view.errors().toStdString();
    // What the page shows: the agent, the socket, then the extension row's mark.
    const auto shown = [&] {
        // The lookup is repeated on each call because the rows can be rebuilt when the model
        // changes; a stored pointer could be left dangling.
        const auto named = [&](const char* name) { return view.find<QQuickItem>(name); };
        const auto tint = [](QQuickItem* i) { return i->property("color").value<QColor>().name(); };
        QQuickItem* mark = named("extensionMark-300");
        // While an item is missing the result matches no expected text, so a poll simply goes on
        // instead of reading through a null pointer.
        if (!named("agentIcon") || !named("agentLabel") || !named("socketDot") || !named("socketLabel") || !mark) return QString("?");
        // One string for the whole page, so the four parts are compared at the same moment. A page
        // with icon and label already changed but the dot still old does not match.
        return QStringList{named("agentIcon")->property("name").toString() + " " + tint(named("agentIcon")),
                           named("agentLabel")->property("text").toString(),
                           named("socketLabel")->property("text").toString() + " " + tint(named("socketDot")),
                           mark->property("name").toString() + " " + tint(mark)}
            .join(" | ");
    };
    // Taken through QColor::name(), as the tints in shown() are, so both sides are written the
    // same way, in lower-case #rrggbb.
    const QString green = QColor("#34c759").name(), orange = QColor("#ff9500").name(), red = QColor("#ff3b30").name(),
                  blue = QColor("#007aff").name();
    const QString online = QStringList{"circle.fill " + green, "Agent Online", "WebSocket: Connected " + green,
                                       "checkmark.circle.fill " + green}.join(" | ");
    // The extension's mark follows the pause alone: with a socket that is merely down the row
    // keeps its green check, and only a paused row turns to the orange pause sign.
    const auto offline = [&](const QString& socket, bool paused) {
        return QStringList{"circle.dotted " + orange, "Agent Offline", socket,
                           paused ? "pause.circle.fill " + orange : "checkmark.circle.fill " + green}
            .join(" | ");
    };
    // Returns what the page shows at the end, not whether it matched, so a failed comparison
    // prints the actual page beside the expected one. The result of within() is dropped for that
    // reason.
    const auto showsWithin = [&](const QString& expected) {
        within(8000, [&] { return shown() == expected; });
        return shown().toStdString();
    };
    // The relay takes the token of the socket the manager opens next, with the agent online.
    const auto relayAnswers = [&] {
        ASSERT_TRUE(within(8000, [&] {
            // The newest socket must be open and have sent its auth message first; a peer left
            // over from before the fault is closed and does not count.
            return relay.last() && !relay.last()->closed && !relay.last()->texts.isEmpty() &&
                   relay.last()->texts.first().contains("\"auth\"");
        })) << "the manager did not reach the relay";
        // Until the relay answers, the agent is not shown online, whatever the service said.
        EXPECT_EQ(showsWithin(offline("WebSocket: Connecting... " + blue, false)),
                  offline("WebSocket: Connecting... " + blue, false).toStdString());
        // Only now may the agent turn online: the answer both connects the socket in the manager's
        // eyes and carries agent_online.
        relay.send(QJsonObject{{"type", "auth_ok"}, {"config", QJsonObject{}}, {"data", QJsonObject{{"agent_online", true}}}});
        EXPECT_EQ(showsWithin(online), online.toStdString());
    };
    // The next reconnect, when the back-off says.
    const auto reconnectFires = [&] {
        // Counted before the clock moves, so the new socket is recognised by the number going up.
        const qsizetype before = relay.peers.size();
        // The delay is asked of the manager at this moment because a back-off can differ from one
        // attempt to the next. It is in seconds: 1.5 advances the clock by 1500 ms.
        hand->advance(std::chrono::milliseconds(qint64(m->wsReconnectDelay() * 1000)));
        EXPECT_TRUE(within(8000, [&] { return relay.peers.size() > before; })) << "no reconnect after the back-off";
    };
    // The status probe of a paused provisioning, every 900 s.
    const auto recoveryTick = [&] { hand->advance(900s); };

    // The first connection is taken through the same steps as the later ones, so the first case
    // starts from a page known to be online.
    m->connectWebSocket();
    relayAnswers();
    EXPECT_FALSE(view.save("provisioning", "connections-relay-online").isEmpty());

    // The fault takes the relay away, whileDown is the page expected then, and back does what
    // makes the manager open a socket again. The relay's answer to that socket is left to the
    // loop.
    struct Case {
        const char* name;
        std::function<void()> fault;
        QString whileDown;
        std::function<void()> back;
    };
    // The cases share one manager and run in order, each starting from the online page the one
    // before it ended with. The entries capture local state by reference and are called only
    // inside this test.
    const Case cases[] = {
        {"paused by the relay",
         [&] { relay.send(QJsonObject{{"type", "force_deprovision"}, {"data", QJsonObject{{"message", "Paused"}}}}); },
         offline("WebSocket: Disconnected " + red, true),
         [&] {
             // A probe that gets no answer keeps the pause; one that finds the session active
             // (agent online) lifts it and the socket comes back.
             statusAnswers = false;
             // Atomic because the log sink may be called from a thread other than the test's.
             std::atomic<bool> refused = false;
             // A failed probe changes nothing on the page, so the log line is the sign that the
             // 503 has arrived. Without it the check that the pause holds could run before the
             // answer and pass for nothing.
             const tvplog::Sink previous = tvplog::setSink([&](const QString& line) {
                 if (line.startsWith("[Prov] /status failed (http=503")) refused = true;
             });
             recoveryTick();
             EXPECT_TRUE(within(8000, [&] { return refused.load(); }));
             // Put back before this function returns, since the sink refers to the local flag.
             tvplog::setSink(previous);
             talvane::uitest::settle(30);
             EXPECT_EQ(shown().toStdString(), offline("WebSocket: Disconnected " + red, true).toStdString());
             statusAnswers = true;
             recoveryTick();
         }},
        {"paused again, then by the portal channel while paused",
         [&] {
             relay.send(QJsonObject{{"type", "force_deprovision"}});
             // Waits for the first pause to take hold, so the second one really meets a
             // provisioning that is already paused.
             EXPECT_TRUE(within(8000, [&] { return m->currentConfig()->suspended; }));
             // A second pause must neither change the page nor stop the recovery: a single tick of
             // the probe has to lift both.
             m->suspendProvisioningRecoverable("portal_logout");
         },
         offline("WebSocket: Disconnected " + red, true), recoveryTick},
        {"socket dropped by the relay", [&] { relay.last()->socket->close(QWebSocketProtocol::CloseCodeGoingAway); },
         offline("WebSocket: Reconnecting... " + orange, false), reconnectFires},
        {"token refused", [&] { relay.send(QJsonObject{{"type", "auth_error"}, {"code", "SESSION_UNKNOWN"}}); },
         // The status probe that follows the refusal finds the agent online at the service.
         offline("WebSocket: Reconnecting... " + orange, false), reconnectFires},
        {"relay silent", [&] { hand->advance(std::chrono::milliseconds(qint64(m->wsHeartbeatInterval() * 1000)) + 15s); },
         offline("WebSocket: Reconnecting... " + orange, false), reconnectFires},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        EXPECT_EQ(showsWithin(c.whileDown), c.whileDown.toStdString());
        // The picture is named after the part of the case name before a comma, with hyphens for
        // blanks: the second case is saved as connections-relay-paused-again.
        EXPECT_FALSE(view.save("provisioning", QStringLiteral("connections-relay-") + QString(c.name).split(',').first().replace(' ', '-'))
                         .isEmpty());
        c.back();
        // Also checks the step in between, where the socket is open but unanswered and the agent
        // must still read offline.
        relayAnswers();
        EXPECT_FALSE(m->currentConfig()->suspended);
    }
}

// Two hosts follow the same manager and differ only in includesPause, so any difference between
// them comes from that property and a change made through one must show in the other.
TEST_F(ViewsTest, TheNoticesShowTheRemovalOnEveryHostAndThePauseOnlyWhereAllowed) {
    auto m = managerWith({session("201", "", std::nullopt)});
    // Both notices are set before the views load, so this also covers a page opened after the
    // event. The markup must come out as plain characters.
    m->setClosedSessionNotice(QStringLiteral("Extension <b>201</b> was removed from this computer by your administrator's system."));
    m->setShowReprovisionBanner(true);
    talvane::uitest::OffscreenView page({560, 260});
    ASSERT_TRUE(page.load("import Talvane.Provisioning\nProvisioningNoticesView {}",
                          {{"manager", QVariant::fromValue<QObject*>(m.get())}, {"includesPause", true}}))
        << page.errors().toStdString();
    talvane::uitest::OffscreenView main({560, 160});
    ASSERT_TRUE(main.load("import Talvane.Provisioning\nProvisioningNoticesView {}",
                          {{"manager", QVariant::fromValue<QObject*>(m.get())}, {"includesPause", false}}))
        << main.errors().toStdString();
    talvane::uitest::settle(50);
    EXPECT_TRUE(page.find<QQuickItem>("pausedNotice")->isVisible());
    EXPECT_FALSE(main.find<QQuickItem>("pausedNotice")->isVisible());
    EXPECT_TRUE(shownTexts(page.root()).contains("Extension <b>201</b> was removed from this computer by your administrator's system."));
    EXPECT_FALSE(page.save("provisioning", "notices-page").isEmpty());
    EXPECT_FALSE(main.save("provisioning", "notices-main-window").isEmpty());
    // Dismissed on the main window: gone from both.
    click(main, "noticeDismiss");
    // The click cleared the notice in the manager and not just in the view, which is why the other
    // host loses it as well.
    EXPECT_FALSE(m->closedSessionNotice().has_value());
    EXPECT_FALSE(page.find<QQuickItem>("removedNotice")->isVisible());
    // The pause notice follows a separate flag, so dismissing the removal leaves it standing.
    EXPECT_TRUE(page.find<QQuickItem>("pausedNotice")->isVisible());
}

}  // namespace
}  // namespace provtest

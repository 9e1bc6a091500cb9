// The agent relay socket against a local secure relay stand-in: which address and token it
// uses, the 10 s answer time-out, the back-off of its reconnects on a hand-driven clock, the
// bound on a message, and what each relay message changes (nothing before the token is
// accepted).
#include "calls/tests/handclock.hpp"
#include "relaystandin.hpp"
#include "support.hpp"

#include <QTcpServer>

using namespace std::chrono_literals;

namespace provtest {
namespace {

// A trusted address for the table below; its host is also the one expected in the log when a
// stored address is turned down.
constexpr const char* kDefaultRelay = "wss://relay.talvane.test/ws/phone";
// Kept whole because the log is searched for this exact line and its occurrences are counted.
const QString kRefusedAddress =
    QStringLiteral("[Prov WS] The stored agent address is not wss:// on a Talvane host — using the default");

// Makes a session whose token follows from its extension: "201" gives "tok-201", so a frame at the
// relay shows which session sent it. The time decides which session counts as the latest, and a
// linked session carries a PBX link that keeps it from authenticating on this socket.
ProvisionedSession session(const QString& ext, const QDateTime& at, bool active = true, bool linked = false) {
    ProvisionedSession s;
    s.sessionToken = SecretText::fromString(QStringLiteral("tok-") + ext);
    s.sipExtension = ext;
    s.provisionedAt = at;
    s.isActive = active;
    if (linked) {
        TalvanePbxLink l;
        l.apiBase = QStringLiteral("https://pbx.example:8443/api/phone/v1");
        l.pinLookup = QString(64, QLatin1Char('a'));
        l.deviceId = QStringLiteral("dev-") + ext;
        s.talvanePbx = l;
    }
    return s;
}

// Malformed text gives an empty object, so a bad frame fails the comparison instead of stopping
// the test.
QJsonObject parsed(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// Puts a real ProvisioningManager in front of the local relay. Two clocks are at work: the
// manager's timers move only when a test advances the hand clock, while within() waits in real
// time for socket traffic. A test therefore advances the hand clock first and then waits for the
// effect to cross the socket.
class RelayTest : public ProvisioningTest {
protected:
    void SetUp() override {
        ProvisioningTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // listening relay.
        ASSERT_NE(relay.port(), 0);
    }

    // The relay host is the stand-in's name in its certificate; the timers run on the hand clock.
    ProvisioningManager::Endpoints relayEndpoints() {
        ProvisioningManager::Endpoints e = endpoints();
        e.relayHost = QStringLiteral("localhost");
        e.scheduler = hand;
        return e;
    }

    // The configuration reaches the manager only through the secure store, as at a real launch, so
    // it is saved before the manager is made. The endpoints are optional because a default
    // argument cannot call a member function of this fixture.
    std::unique_ptr<ProvisioningManager> manager(const ProvisioningConfig& config,
                                                 std::optional<ProvisioningManager::Endpoints> e = std::nullopt) {
        EXPECT_TRUE(secure->saveSecureCodable(config, ProvisioningManager::storageKey));
        auto m = makeManager(e ? *e : relayEndpoints());
        // The two socket hooks are cleared; the tests open and close the socket by calling the
        // manager's own methods.
        m->hooks().connectWebSocket = nullptr;
        m->hooks().disconnectWebSocket = nullptr;
        // Only writes the reason down. The session is not really suspended, so a test can go on
        // using the same socket after a force_deprovision.
        m->hooks().suspendProvisioningRecoverable = [this](const QString& reason) { suspensions << reason; };
        // Answers at once, before the call returns, with whatever the test has put in
        // probeSaysActive. The counter shows how often the manager asked.
        m->hooks().attemptStatusRecovery = [this](std::function<void(bool)> done) {
            ++probes;
            done(probeSaysActive);
        };
        return m;
    }

    ProvisioningConfig config(const QString& wsUrl, QList<ProvisionedSession> sessions) const {
        ProvisioningConfig c;
        c.wsUrl = wsUrl;
        c.sessions = std::move(sessions);
        return c;
    }

    // Connects and waits for the phone's first frame at the relay.
    std::shared_ptr<RelayStandIn::Peer> connectToRelay(ProvisioningManager& m) {
        // Counted before the connect, so that the peer of an earlier connection is not taken for
        // the new one.
        const qsizetype before = relay.peers.size();
        m.connectWebSocket();
        EXPECT_TRUE(within(3000, [&] { return relay.peers.size() > before && !relay.last()->texts.isEmpty(); }));
        // After a time-out the failure is already recorded; an empty peer lets the caller go on
        // without following a null pointer.
        return relay.peers.size() > before ? relay.last() : std::make_shared<RelayStandIn::Peer>();
    }

    // Waits until the manager has handled the acceptance. Sending it is not enough, because
    // messages handled before it are ignored.
    void authenticate(ProvisioningManager& m, const QJsonObject& answer = {{"type", "auth_ok"}}) {
        relay.send(answer);
        EXPECT_TRUE(within(3000, [&] { return m.wsAuthenticated(); }));
    }

    // Reconnect lines of the log, as "delay/attempt".
    QStringList reconnects() const {
        // The prefix is 23 characters long. "[Prov WS] Reconnect in 10s (attempt 1)" is cut to
        // "10s (attempt 1)", becomes "10/1)" with the replacement, and "10/1" once the closing
        // bracket is dropped.
        QStringList out;
        for (const QString& l : log_.lines())
            if (l.startsWith(QStringLiteral("[Prov WS] Reconnect in ")))
                out << l.mid(23).replace(QStringLiteral("s (attempt "), QStringLiteral("/")).chopped(1);
        return out;
    }

    // Shared with the manager through its endpoints. Time stands still until a test moves it, so
    // waits of minutes cost nothing and end at an exact moment.
    std::shared_ptr<testsupport::HandClock> hand = std::make_shared<testsupport::HandClock>();
    RelayStandIn relay;
    QStringList suspensions;
    int probes = 0;
    // False unless a test sets it, and read only at the moment of a probe, so it must be set
    // before the refusal is sent.
    bool probeSaysActive = false;
};

// Checks the rule twice for each address: by asking the manager directly, and by the host that a
// connect then names in the log.
TEST_F(RelayTest, OnlyWssOnTheRelayHostOrUnderItsDomainsIsUsedOtherwiseTheDefaultAddress) {
    struct Row {
        const char* address;
        bool trusted;
    };
    const Row rows[] = {
        {kDefaultRelay, true},
        {"WSS://Relay.Talvane.TEST/ws/phone", true},
        {"wss://eu-2.talvane.test:8443/ws/phone", true},
        {"wss://talvane.test/ws/phone", false},  // the bare domain is no host under it
        {"ws://relay.talvane.test/ws/phone", false},
        {"https://relay.talvane.test/ws/phone", false},
        {"wss://eviltalvane.test/ws/phone", false},
        {"wss://relay.talvane.test.evil.example/ws/phone", false},
        {"wss://relay.talvane.test@evil.example/ws/phone", false},
        {"wss:///ws/phone", false},
        {"relay.talvane.test/ws/phone", false},
    };
    // Uses the plain endpoints, since relayEndpoints() would make localhost the relay host and
    // change what counts as trusted.
    ProvisioningManager::Endpoints e = endpoints();  // relay host relay.talvane.test, domain .talvane.test
    e.scheduler = hand;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        const QString address = QString::fromLatin1(row.address);
        auto m = manager(config(address, {session("201", clock)}), e);
        EXPECT_EQ(m->isTrustedAgentWsUrl(address), row.trusted);
        log_.clear();
        m->connectWebSocket();
        const QString host = row.trusted ? QUrl(address).host() : QStringLiteral("relay.talvane.test");
        EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] Connecting to ") + host));
        EXPECT_EQ(log_.count(kRefusedAddress), row.trusted ? 0 : 1);
        // Looked at straight after the call, without waiting for the network, so no real host has
        // to answer.
        EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connecting);
    }
}

TEST_F(RelayTest, TheLatestActiveUnlinkedSessionAuthenticatesAndAnUnansweredTokenIsClosedWith1008After10Seconds) {
    // 203 is newer but linked to the maker's PBX; 201 and 202 are active and unlinked.
    auto m = manager(config(relay.url(), {session("201", clock), session("202", clock.addSecs(60)),
                                          session("203", clock.addSecs(120), true, true)}));
    const auto peer = connectToRelay(*m);
    // The token is the only frame sent so far: nothing else leaves the phone before the relay has
    // answered.
    ASSERT_EQ(peer->texts.size(), 1);
    // Of the two sessions that qualify, 202 was provisioned 60 s after 201 and so is the one
    // chosen.
    EXPECT_EQ(parsed(peer->texts[0]), (QJsonObject{{"type", "auth"}, {"session_token", "tok-202"}}));
    EXPECT_FALSE(peer->texts[0].contains(QLatin1Char('\n')));
    EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connecting);

    // One tenth of a second short of the limit. The real wait that follows gives a close that came
    // too early time to reach the relay.
    hand->advance(9900ms);
    EXPECT_FALSE(within(200, [&] { return peer->closed; }));
    // Completes the 10 s exactly: 9900 ms and 100 ms.
    hand->advance(100ms);
    ASSERT_TRUE(within(3000, [&] { return peer->closed; }));
    // 1008 is the WebSocket code for a policy violation; the relay can tell this close from a
    // normal end, which is 1000.
    EXPECT_EQ(peer->closeCode, 1008);
    EXPECT_EQ(peer->closeReason, QStringLiteral("Auth timeout"));
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] Auth timeout — closing connection")));
    ASSERT_TRUE(within(3000, [&] { return m->wsStatus() == ProvisioningWSStatus::reconnecting; }));
    // An unanswered token counts as a failed attempt and goes into the same back-off as a lost
    // connection.
    EXPECT_EQ(reconnects(), QStringList{"10/1"});

    // Without any active session the newest unlinked one authenticates.
    auto inactive = manager(config(relay.url(), {session("301", clock, false), session("302", clock.addSecs(5), false),
                                                 session("303", clock.addSecs(9), false, true)}));
    // 303 is the newest but linked, so it is passed over, and 302 wins over 301 by its later time.
    // value(0) gives an empty text if no frame came, so the line fails instead of reading past the
    // end.
    EXPECT_EQ(parsed(connectToRelay(*inactive)->texts.value(0)).value("session_token"), "tok-302");
    // Only a PBX-linked session: no socket at all.
    auto linkedOnly = manager(config(relay.url(), {session("401", clock, true, true)}));
    // Counted first, because the earlier parts of this test have already left peers in the list.
    const qsizetype peersBefore = relay.peers.size();
    linkedOnly->connectWebSocket();
    EXPECT_EQ(linkedOnly->wsStatus(), ProvisioningWSStatus::disconnected);
    EXPECT_FALSE(within(300, [&] { return relay.peers.size() > peersBefore; }));
}

// Follows one acceptance to its end: the server id goes to the session the answer names, and the
// remaining sessions are subscribed on the open socket. Then a table of messages runs over that
// same connection.
TEST_F(RelayTest, TheAcceptanceRecordsTheNamedSessionsServerIdAndSubscribesEveryOtherSessionOnTheSameSocket) {
    QList<ProvisionedSession> sessions = {session("201", clock), session("202", clock.addSecs(60)),
                                          session("203", clock.addSecs(120), false, true)};
    // Starts with an older id, so that the 7 in the answer has to replace a value and not just
    // fill an empty one.
    sessions[1].serverId = 3;
    auto m = manager(config(relay.url(), sessions));
    const auto peer = connectToRelay(*m);
    relay.send({{"type", "auth_ok"},
                {"extension", "202"},
                {"data", QJsonObject{{"agent_online", true}, {"server_id", 7}}}});
    // Three frames in all: the token of 202 and one subscribe for each of the other two sessions.
    ASSERT_TRUE(within(3000, [&] { return peer->texts.size() == 3; }));
    EXPECT_EQ(parsed(peer->texts[1]), (QJsonObject{{"type", "subscribe"}, {"session_token", "tok-201"}}));
    // The inactive, linked session is subscribed too. Being linked or inactive keeps it from
    // authenticating, not from being followed on this socket.
    EXPECT_EQ(parsed(peer->texts[2]), (QJsonObject{{"type", "subscribe"}, {"session_token", "tok-203"}}));
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] Authenticated  (agent_online=true)")));
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] Subscribing 2 further session(s) on this socket: 201, 203")));
    EXPECT_TRUE(m->agentOnline());
    EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connected);
    EXPECT_EQ(m->currentConfig()->sessions[1].serverId, 7);
    // The id is written to the secure store as well, so it is still there at the next launch.
    EXPECT_EQ(storedConfig()->sessions[1].serverId, 7);
    EXPECT_FALSE(storedConfig()->sessions[0].serverId.has_value());

    // After it, each kind of message has its own effect, a malformed one none.
    struct Row {
        const char* frame;
        const char* logLine;  // empty: only the type line (or nothing for a malformed frame)
        bool online;
        int calls;
    };
    // The first row sends "yes", a text and not a boolean, so the state drops from true to false.
    // A call without a unique_id and a call_end whose data is no object raise no signal, so the
    // count stays at 1 after the one good call.
    const Row rows[] = {
        {R"({"type":"agent_status","data":{"online":"yes"}})", "[Prov WS] Agent status: offline", false, 0},
        {R"({"type":"agent_status","data":{"online":true}})", "[Prov WS] Agent status: online", true, 0},
        {R"({"type":"agent_status"})", "", true, 0},
        {R"({"type":"incoming_call","data":{"caller_id_num":"0612"}})", "", true, 0},
        {R"({"type":"incoming_call","data":{"unique_id":"17.1"}})", "[Prov WS] Incoming call: 17.1", true, 1},
        {R"({"type":"call_end","data":"17.1"})", "", true, 1},
        {R"({"type":"subscribe_error","message":"no such session"})", "[Prov WS] subscribe_error: no such session", true, 1},
        {R"({"type":"subscribe_error"})", "[Prov WS] subscribe_error: no message", true, 1},
        {R"({"type":"Auth_OK"})", "[Prov WS] Unknown message type: Auth_OK (ignored)", true, 1},
        {R"({"type":7})", "", true, 1},
        {R"([{"type":"agent_status","data":{"online":false}}])", "", true, 1},
        {R"({"type":"agent_status","data":{"online":false})", "", true, 1},
    };
    int calls = 0;
    // Both signals raise the same counter, so a stray call_end would show up just like a stray
    // incoming call.
    QObject::connect(m.get(), &ProvisioningManager::provisioningIncomingCall, m.get(), [&calls] { ++calls; });
    QObject::connect(m.get(), &ProvisioningManager::provisioningCallEnd, m.get(), [&calls] { ++calls; });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        log_.clear();
        relay.sendText(QString::fromUtf8(row.frame));
        relay.send({{"type", "heartbeat_ack"}});  // a marker: the row's frame was handled before it
        ASSERT_TRUE(within(3000, [&] { return log_.contains(QStringLiteral("[Prov WS] ← heartbeat_ack")); }));
        const QStringList lines = log_.lines().filter(QStringLiteral("[Prov WS] "));
        const QJsonDocument doc = QJsonDocument::fromJson(row.frame);
        const bool typed = doc.isObject() && doc.object().value("type").isString();
        // One line is the marker's own, one more is there if the frame has a text as its type, and
        // one more if the row expects a message. The "yes" row gives 3, the row with type 7 gives
        // 1, and so does the last row, whose JSON lacks its closing brace.
        EXPECT_EQ(lines.size(), 1 + typed + (*row.logLine ? 1 : 0)) << lines.join('\n').toStdString();
        if (*row.logLine) {
            EXPECT_TRUE(lines.contains(QString::fromUtf8(row.logLine)));
        }
        EXPECT_EQ(m->agentOnline(), row.online);
        EXPECT_EQ(calls, row.calls);
    }
}

// Walks through twelve failed attempts in a row, then brings the relay back and checks that the
// first wait applies again.
TEST_F(RelayTest, ReconnectsWaitTenTwentyFortyThenSixtyAndFromTheEleventhAttemptFiveMinutesUntilTheRelayAnswers) {
    auto m = manager(config(relay.url(), {session("201", clock)}));
    // The port no longer accepts connections, so each attempt fails by itself and the log gains
    // one reconnect line.
    relay.stopListening();
    m->connectWebSocket();
    ASSERT_TRUE(within(3000, [&] { return reconnects().size() == 1; }));
    // The wait doubles up to 60 s, which holds from the fourth to the tenth attempt; the eleventh
    // goes beyond that ceiling to 300 s. Each entry is the wait announced after a failure, so the
    // last one is still to run when the loop ends.
    const QList<int> waits = {10, 20, 40, 60, 60, 60, 60, 60, 60, 60, 300, 300};
    // Starts at 1 because the first line was already logged by the connect above. Pass i lets wait
    // i - 1 run out and expects line i + 1.
    for (qsizetype i = 1; i < waits.size(); ++i) {
        // A second short of the wait nothing happens; at the wait the next attempt fails.
        hand->advance(std::chrono::seconds(waits[i - 1] - 1));
        EXPECT_FALSE(within(50, [&] { return reconnects().size() > i; }));
        EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::reconnecting);
        hand->advance(1s);
        ASSERT_TRUE(within(3000, [&] { return reconnects().size() > i; })) << "attempt " << i + 1;
    }
    QStringList expected;
    for (qsizetype i = 0; i < waits.size(); ++i) expected << QStringLiteral("%1/%2").arg(waits[i]).arg(i + 1);
    EXPECT_EQ(reconnects(), expected);

    // The relay is back: the token is accepted with the relay's settings, and the back-off
    // starts over at its first wait.
    ASSERT_TRUE(relay.listen());
    // Runs out the last wait of the list, still pending from the loop, and this time the relay is
    // listening.
    hand->advance(300s);
    ASSERT_TRUE(within(3000, [&] { return relay.last() && !relay.last()->texts.isEmpty(); }));
    // The empty config puts the relay's settings at their defaults, with a first delay of 5 s.
    authenticate(*m, {{"type", "auth_ok"}, {"config", QJsonObject{}}});
    EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connected);
    EXPECT_EQ(m->wsReconnectAttempts(), 0);
    relay.last()->socket->close();
    // One line more than the twelve before: closing the socket from the relay's side counts as a
    // failure and starts a new wait.
    ASSERT_TRUE(within(3000, [&] { return reconnects().size() == waits.size() + 1; }));
    // The delay is doubled before it is used, so a first delay of 5 s is announced as 10. The
    // attempt number has gone back to 1 as well.
    EXPECT_EQ(reconnects().back(), QStringLiteral("10/1"));
    EXPECT_TRUE(log_.anyStartsWith(QStringLiteral("[Prov WS] Receive error: ")));
}

// A relay that goes silent with its socket still open (a link half open, a frozen relay) is
// noticed at the first heartbeat it leaves unanswered: 15 s later the socket is dropped, the
// board is offline (not connected), and a new socket is made. A relay that answers, with
// "heartbeat_ack" or any other message, keeps its socket.
TEST_F(RelayTest, AHeartbeatLeftUnansweredFor15SecondsDropsTheSocketAndConnectsAgain) {
    {
        auto m = manager(config(relay.url(), {session("201", clock)}));
        auto peer = connectToRelay(*m);
        authenticate(*m);
        // The quotation marks belong to the filter, so only the exact type "heartbeat" is counted.
        const auto heartbeats = [&] { return peer->texts.filter(QStringLiteral("\"heartbeat\"")).size(); };
        // Two heartbeats answered: one with its ack, one with another message; each is still
        // connected when its 15 s are over.
        bool first = true;
        for (const QJsonObject& answer : {QJsonObject{{"type", "heartbeat_ack"}}, QJsonObject{{"type", "agent_status"}, {"data", QJsonObject{{"online", true}}}}}) {
            const qsizetype before = heartbeats();
            // The heartbeat runs every 60 s. The first pass waits all of it; afterwards 15 s have
            // already gone by in the check below, so 45 s more lead to the next one. The beats
            // fall at 60, 120 and 180 s.
            hand->advance(first ? 60s : 45s);
            first = false;
            ASSERT_TRUE(within(3000, [&] { return heartbeats() == before + 1; }));
            relay.send(answer);
            // The answer must have been handled before the clock moves on, or the 15 s could run
            // out with the reply still on its way.
            ASSERT_TRUE(within(3000, [&] { return log_.contains(QStringLiteral("[Prov WS] ← ") + answer.value("type").toString()); }));
            hand->advance(15s);
            EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connected);
        }
        // The relay freezes, its socket open: the next heartbeat (at 180 s) goes unanswered,
        // and 15 s later the socket goes, however long the freeze lasts.
        const qsizetype before = heartbeats();
        hand->advance(45s);
        ASSERT_TRUE(within(3000, [&] { return heartbeats() == before + 1; }));
        // One second short of the limit, the socket must still be there.
        hand->advance(14s);
        // The condition is never true, so this simply lets events run for 50 ms, in which a socket
        // dropped too early would show itself.
        within(50, [] { return false; });
        EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connected);
        EXPECT_FALSE(peer->closed);
        hand->advance(1s);
        ASSERT_TRUE(within(3000, [&] { return m->wsStatus() != ProvisioningWSStatus::connected; }));
        EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] No answer to the heartbeat within 15 s — the relay is not answering, reconnecting")));
        EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::reconnecting);
        EXPECT_FALSE(m->wsAuthenticated());
        // Seen from the relay's side: the phone must really let go of the old socket and not
        // merely change its own status.
        ASSERT_TRUE(within(3000, [&] { return peer->closed; })) << "the silent socket was left open";
        // A new socket once the back-off's wait is over; the frozen relay takes no part in it.
        const qsizetype sockets = relay.peers.size();
        // The first wait of the back-off, since the acceptance before the freeze had set it back
        // to its start.
        hand->advance(10s);
        ASSERT_TRUE(within(3000, [&] { return relay.peers.size() == sockets + 1 && !relay.last()->texts.isEmpty(); }));
        authenticate(*m);
        EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connected);
        m->disconnectWebSocket();
    }
}

// Sends one acceptance after another on the same socket, and checks the values taken from each as
// well as the heartbeat that then runs.
TEST_F(RelayTest, TheRelaysSettingsAreTakenWithinBoundsAndAMissingOneFallsBackToItsDefault) {
    struct Row {
        const char* name;
        QJsonValue config;  // undefined: no "config" member
        double heartbeat, initialDelay, maxDelay;
    };
    // The order matters: the second row sends no config and expects the values of the first. The
    // limits show in the later rows: a heartbeat of 0 becomes 5 s and delays of 0 become 1 s,
    // while 1e300 becomes 3600 s. A text such as "30" counts as missing and gives the default.
    const Row rows[] = {
        {"given", QJsonObject{{"heartbeat_interval", 30}, {"reconnect_delay", 2}, {"reconnect_max_delay", 20}}, 30, 2, 20},
        {"no config keeps the last", QJsonValue(QJsonValue::Undefined), 30, 2, 20},
        {"empty config: defaults", QJsonObject{}, 60, 5, 60},
        {"zero", QJsonObject{{"heartbeat_interval", 0}, {"reconnect_delay", 0}, {"reconnect_max_delay", 0}}, 5, 1, 1},
        {"negative", QJsonObject{{"heartbeat_interval", -30}, {"reconnect_delay", -1}, {"reconnect_max_delay", -9}}, 5, 1, 1},
        {"huge", QJsonObject{{"heartbeat_interval", 1e300}, {"reconnect_delay", 1e300}, {"reconnect_max_delay", 1e300}},
         3600, 3600, 3600},
        {"texts are not numbers", QJsonObject{{"heartbeat_interval", "30"}, {"reconnect_delay", "2"}}, 60, 5, 60},
    };
    auto m = manager(config(relay.url(), {session("201", clock)}));
    const auto peer = connectToRelay(*m);
    authenticate(*m);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJsonObject answer{{"type", "auth_ok"}};
        if (!row.config.isUndefined()) answer.insert("config", row.config);
        // Heartbeats from the row before must not count as this row's, nor may its log line
        // satisfy the wait below.
        peer->texts.clear();
        log_.clear();
        // This also answers the heartbeat the row before left open, since any message from the
        // relay does; otherwise the socket would be dropped 15 s into the next wait.
        relay.send(answer);
        ASSERT_TRUE(within(3000, [&] { return log_.contains(QStringLiteral("[Prov WS] Authenticated  (agent_online=false)")); }));
        EXPECT_EQ(m->wsHeartbeatInterval(), row.heartbeat);
        EXPECT_EQ(m->wsInitialReconnectDelay(), row.initialDelay);
        EXPECT_EQ(m->wsMaxReconnectDelay(), row.maxDelay);
        // The delay now in use goes back to the new first delay at once, not only at the next
        // failure.
        EXPECT_EQ(m->wsReconnectDelay(), row.initialDelay);
        // The heartbeat runs at that period.
        hand->advance(std::chrono::milliseconds(static_cast<qint64>(row.heartbeat * 1000) - 1));
        EXPECT_FALSE(within(50, [&] { return peer->texts.contains(QStringLiteral("{\"type\":\"heartbeat\"}")); }));
        hand->advance(1ms);
        EXPECT_TRUE(within(3000, [&] { return peer->texts.contains(QStringLiteral("{\"type\":\"heartbeat\"}")); }));
    }
}

// The two messages say opposite things about the agent, so the online state shows which of them
// was read.
TEST_F(RelayTest, AMessageAtTheFourMebibyteBoundIsReadAndOneByteMoreClosesTheSocketUnread) {
    auto m = manager(config(relay.url(), {session("201", clock)}));
    const auto peer = connectToRelay(*m);
    authenticate(*m);
    const auto padded = [](bool online, qsizetype size) {
        QByteArray head = "{\"type\":\"agent_status\",\"data\":{\"online\":" + QByteArray(online ? "true" : "false") + "},\"pad\":\"";
        // The filling is the size less the head and less the two closing characters, so the text
        // is exactly the requested length. It is all ASCII, which makes characters and bytes the
        // same number.
        QByteArray text = head + QByteArray(size - head.size() - 2, 'x') + "\"}";
        return QString::fromLatin1(text);
    };
    // Four mebibytes through TLS on the loopback: a loaded machine takes seconds over them.
    relay.sendText(padded(true, ProvisioningManager::kMaxRelayMessageBytes));
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return m->agentOnline(); }));
    relay.sendText(padded(false, ProvisioningManager::kMaxRelayMessageBytes + 1));
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return peer->closed; }));
    // 1009 is the WebSocket code for a message that is too big.
    EXPECT_EQ(peer->closeCode, 1009);
    // The message that was too long said false; the state is still true, so its content was not
    // acted on.
    EXPECT_TRUE(m->agentOnline());
    ASSERT_TRUE(within(3000, [&] { return m->wsStatus() == ProvisioningWSStatus::reconnecting; }));
}

// Sends the same messages twice on one socket, before and after the acceptance. The first round
// must change nothing and the second must have its full effect, so the token alone makes the
// difference.
TEST_F(RelayTest, BeforeTheTokenIsAcceptedEveryMessageButTheAnswerIsIgnored) {
    auto m = manager(config(relay.url(), {session("201", clock)}));
    QList<QPair<QString, QJsonObject>> events;
    // The four signals share one signature, so one loop connects them all. Each handler keeps its
    // signal's pointer and compares it to find the name to record.
    for (auto signal : {&ProvisioningManager::provisioningIncomingCall, &ProvisioningManager::provisioningCallUpdate,
                        &ProvisioningManager::provisioningCallEnd, &ProvisioningManager::callAnsweredElsewhere})
        QObject::connect(m.get(), signal, m.get(), [&events, signal](const QJsonObject& data) {
            const QString name = signal == &ProvisioningManager::provisioningIncomingCall ? "incoming"
                                 : signal == &ProvisioningManager::provisioningCallUpdate ? "update"
                                 : signal == &ProvisioningManager::provisioningCallEnd    ? "end"
                                                                                          : "elsewhere";
            events.push_back({name, data});
        });
    const QJsonObject call{{"unique_id", "1700000000.42"}, {"caller_id_num", "0612345678"}};
    // subscribe_ok stands last on purpose: frames arrive in order, so once its server id is
    // stored, the others have been handled too.
    const QList<QJsonObject> messages = {
        {{"type", "force_deprovision"}, {"data", QJsonObject{{"message", "gone"}}}},
        {{"type", "agent_status"}, {"data", QJsonObject{{"online", true}}}},
        {{"type", "incoming_call"}, {"data", call}},
        {{"type", "call_update"}, {"data", call}},
        {{"type", "call_end"}, {"data", call}},
        {{"type", "call_answered_elsewhere"}, {"data", QJsonObject{{"linked_id", "1700000000.42"}, {"answered_by", "204"}}}},
        {{"type", "subscribe_ok"}, {"server_id", 9}, {"extension", "201"}},
    };
    const auto peer = connectToRelay(*m);
    for (const QJsonObject& message : messages) relay.send(message);
    // A binary frame is read like a text frame.
    relay.sendBinary(R"({"type":"heartbeat_ack"})");
    // This frame was sent last, so its line in the log means that all the messages before it have
    // been dealt with.
    ASSERT_TRUE(within(3000, [&] { return log_.contains(QStringLiteral("[Prov WS] heartbeat_ack before authentication — ignored")); }));
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] force_deprovision before authentication — ignored")));
    EXPECT_TRUE(suspensions.isEmpty());
    EXPECT_FALSE(m->agentOnline());
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(m->currentConfig()->sessions[0].serverId.has_value());
    // Ignored messages neither end the connection nor count as an answer to the token; the phone
    // goes on waiting.
    EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connecting);

    authenticate(*m);
    for (const QJsonObject& message : messages) relay.send(message);
    // The wait is for the effect of the last message, after which the rest can be checked without
    // further waiting.
    ASSERT_TRUE(within(3000, [&] { return m->currentConfig()->sessions[0].serverId.has_value(); }));
    // The hook only records the reason, which is why the messages that follow it still take
    // effect.
    EXPECT_EQ(suspensions, QStringList{"force_deprovision"});
    EXPECT_TRUE(log_.contains(QStringLiteral(
        "[Prov WS] force_deprovision: gone — entering recoverable suspended state (keeping token)")));
    EXPECT_TRUE(m->agentOnline());
    // Fatal on failure, because the lines below index all four events. Their order is the order in
    // which the messages were sent.
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0], (QPair<QString, QJsonObject>{"incoming", call}));
    EXPECT_EQ(events[1], (QPair<QString, QJsonObject>{"update", call}));
    EXPECT_EQ(events[2], (QPair<QString, QJsonObject>{"end", call}));
    EXPECT_EQ(events[3].first, "elsewhere");
    EXPECT_EQ(events[3].second.value("answered_by"), "204");
    EXPECT_EQ(storedConfig()->sessions[0].serverId, 9);
    EXPECT_TRUE(peer->closeCode == -1);
}

// A refusal must cost nothing but time: the socket is closed, the probe is asked, and the stored
// sessions and token stay as they were.
TEST_F(RelayTest, ARefusedTokenClosesTheSocketLetsTheStatusProbeDecideAndReconnectsWithoutTouchingTheSessions) {
    auto m = manager(config(relay.url(), {session("201", clock)}));
    // A copy taken before the connect, compared at the end with both the live and the stored
    // configuration.
    const ProvisioningConfig before = *m->currentConfig();
    // Set before the connect, because the hook answers the probe the moment the refusal is
    // handled.
    probeSaysActive = true;
    const auto peer = connectToRelay(*m);
    // The relay's texts reach the log as one plain line.
    relay.send({{"type", "auth_error"},
                {"data", QJsonObject{{"code", "TOKEN_REVOKED"}, {"message", "bad\n[Prov] Forged line\u202e"}}}});
    ASSERT_TRUE(within(3000, [&] { return peer->closed; }));
    EXPECT_EQ(peer->closeCode, 1000);
    // The line break in the relay's message has become a space and the U+202E character is gone,
    // so the text cannot start a log line of its own or turn its direction round.
    EXPECT_TRUE(log_.contains(QStringLiteral(
        "[Prov WS] Auth error — code=TOKEN_REVOKED message=bad [Prov] Forged line — will reconnect with same token "
        "(exponential backoff). Provisioning state untouched.")));
    EXPECT_FALSE(log_.anyStartsWith(QStringLiteral("[Prov] Forged")));
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] /status says the session is active — reconnecting with backoff")));
    EXPECT_EQ(reconnects(), QStringList{"10/1"});
    // The phone closed this socket itself, so its end is not reported as a failure a second time.
    EXPECT_FALSE(log_.anyStartsWith(QStringLiteral("[Prov WS] Receive error")));
    EXPECT_EQ(*m->currentConfig(), before);
    EXPECT_EQ(*storedConfig(), before);

    // The reconnect comes with the same token; bare refusals log their defaults.
    hand->advance(10s);
    // The peer must be another one than before, since the old one keeps its frame and would
    // satisfy the second half alone.
    ASSERT_TRUE(within(3000, [&] { return relay.last() != peer && !relay.last()->texts.isEmpty(); }));
    EXPECT_EQ(parsed(relay.last()->texts[0]).value("session_token"), "tok-201");
    relay.send({{"type", "auth_error"}});
    ASSERT_TRUE(within(3000, [&] { return probes == 2; }));
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] Auth error — code=unknown message=(no message) — will reconnect with "
                                             "same token (exponential backoff). Provisioning state untouched.")));
    // No acceptance came in between, so the back-off goes on with its second step and does not
    // start again at 10.
    EXPECT_EQ(reconnects(), (QStringList{"10/1", "20/2"}));
}

// Ends a socket on purpose in two ways, by a disconnect and by a second connect, and checks that
// neither is taken for a lost connection.
TEST_F(RelayTest, ADisconnectOrANewConnectNeverLeadsToAReconnectOfTheOldSocket) {
    auto m = manager(config(relay.url(), {session("201", clock)}));
    auto peer = connectToRelay(*m);
    authenticate(*m);
    m->disconnectWebSocket();
    ASSERT_TRUE(within(3000, [&] { return peer->closed; }));
    EXPECT_EQ(peer->closeCode, 1000);
    // Gives late events of the closed socket 200 ms of real time to arrive, since such an event is
    // what could start an unwanted reconnect.
    within(200, [] { return false; });
    EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::disconnected);
    EXPECT_FALSE(m->wsAuthenticated());
    EXPECT_EQ(hand->pending(), 0u);  // no heartbeat, time-out or reconnect left
    EXPECT_FALSE(log_.anyStartsWith(QStringLiteral("[Prov WS] Receive error")));

    // A connect replaces a live socket: the old one's end is not a failure.
    peer = connectToRelay(*m);
    authenticate(*m);
    // Holds on to the old peer, because the variable is about to point to the new one.
    const auto replaced = peer;
    peer = connectToRelay(*m);
    ASSERT_TRUE(within(3000, [&] { return replaced->closed; }));
    within(200, [] { return false; });
    EXPECT_TRUE(reconnects().isEmpty());
    // The state belongs to the new socket, which has not been accepted yet; the end of the old one
    // must not change it to reconnecting.
    EXPECT_EQ(m->wsStatus(), ProvisioningWSStatus::connecting);
    EXPECT_FALSE(log_.anyStartsWith(QStringLiteral("[Prov WS] Receive error")));

    // A suspended configuration is not connected, and the socket there is left as it is.
    ProvisioningConfig suspended = *m->currentConfig();
    suspended.suspended = true;
    // Stores the suspended copy first, so this second manager reads it as its own configuration.
    auto held = manager(suspended);
    held->connectWebSocket();
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov WS] Provisioning is suspended — not connecting")));
    EXPECT_EQ(held->wsStatus(), ProvisioningWSStatus::disconnected);
}

}  // namespace
}  // namespace provtest

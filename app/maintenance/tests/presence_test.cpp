// The portal's administrative channel: the frames it sends on a real secure WebSocket to a
// stand-in portal on the loopback (TLS verified against a test authority), its keep-alive
// and reconnection timing on a hand-driven clock, the bounded waits, and what each command
// hands to the provisioning and answers.
#include "maintenance/presencemanager.hpp"
#include "maintenance/tests/channelstandin.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/tests/support.hpp"
#include "testing/refusingport.hpp"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using maintenancetest::ChannelStandIn;
using maintenancetest::TestPki;
using testsupport::within;

// Timers on a clock that only moves when the test says so.
class FakeTimers {
public:
    // One scheduled callback. The due time is a point on the fake clock and not a delay, so a
    // timer armed at 10000 for 200 ms holds 10200.
    struct Timer {
        qint64 due;
        qint64 period;  // 0: once
        std::function<void()> fire;
        bool alive = true;
    };
    qint64 now = 0;
    // Entries are shared with the cancel functions handed out, so a cancel called after the timer
    // fired or was swept still writes to a living object.
    std::vector<std::shared_ptr<Timer>> timers;
    // Repeating timers are left out and advance() does not prune the list, so its size tells the
    // tests how many one-shot waits have been asked for so far.
    QList<qint64> onceDelays;  // every one-shot asked for, in order

    // Stands in for both the one-shot and the repeating seam of the channel. The returned cancel
    // just clears the flag and leaves the list alone, so a callback may cancel any timer, its own
    // included, while advance() is walking through them.
    PresenceManager::Cancel add(qint64 ms, std::function<void()> fire, bool repeat) {
        auto t = std::make_shared<Timer>(Timer{now + ms, repeat ? ms : 0, std::move(fire)});
        timers.push_back(t);
        if (!repeat) onceDelays.push_back(ms);
        return [t] { t->alive = false; };
    }
    // Moves the clock, firing what falls due in order.
    void advance(qint64 ms) {
        // The target is fixed before anything fires. A callback may arm further timers, and those
        // due by the target still fire within the same call: a 200 ms poll that re-arms itself
        // runs 25 times in advance(5000).
        const qint64 target = now + ms;
        for (;;) {
            std::shared_ptr<Timer> next;
            // The search starts afresh each round because a callback may have added to the list.
            // The strict comparison keeps the timer added first when two are due at the same
            // moment.
            for (const auto& t : timers)
                if (t->alive && t->due <= target && (!next || t->due < next->due)) next = t;
            if (!next) break;
            // The clock stands at the timer's own due time while it fires, so whatever the
            // callback arms counts from there and not from the target.
            now = next->due;
            // Rescheduling or retiring comes before the call, so a cancel made inside the callback
            // is the last word and a one-shot no longer counts as pending while it runs.
            if (next->period > 0) next->due += next->period;
            else next->alive = false;
            next->fire();
        }
        now = target;
        // Dead timers are swept after the loop, when no search through the list is under way.
        std::erase_if(timers, [](const auto& t) { return !t->alive; });
    }
    // Counts live timers by period: alive(25000) finds the repeating ones of 25 s, while -1 asks
    // for the one-shots whatever their delay.
    int alive(qint64 ms) const {
        return static_cast<int>(std::count_if(timers.begin(), timers.end(), [ms](const auto& t) {
            return t->alive && (t->period == ms || (t->period == 0 && ms == -1));
        }));
    }
};

ProvisionedSession session(const QString& extension, const QString& token, bool active = true) {
    ProvisionedSession s;
    s.sipExtension = extension;
    s.sessionToken = SecretText::fromString(token);
    s.isActive = active;
    return s;
}

// Two kinds of time run side by side here. Frames travel over real sockets and need the event
// loop, so tests wait for them with within() or settle(); the channel's timers follow timers_ and
// move with advance(). Neither moves the other, which is why most steps advance the clock first
// and then wait for the frame it causes.
class Presence : public testsupport::HomeTest {
protected:
    // Both authorities are made once for the whole suite, each in its own folder. The channel is
    // told to trust the first; the second signs for a portal that has to be refused.
    static void SetUpTestSuite() {
        pkiDir_ = new QTemporaryDir;
        pki_ = new TestPki(TestPki::make(pkiDir_->path() + "/trusted"));
        other_ = new TestPki(TestPki::make(pkiDir_->path() + "/other"));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete other_;
        delete pkiDir_;
    }
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_TRUE(pki_->ok && other_->ok) << "openssl could not make the test certificates";
        portal_ = std::make_unique<ChannelStandIn>(*pki_);
        ASSERT_TRUE(portal_->listening());
        secure_ = newSecureStore();
    }
    // The channel goes first because it holds a bare pointer to the provisioning. Doing it here
    // also matters for the members declared after channel_: timers_, the flags and calls would
    // otherwise be destroyed before the channel whose seams refer to them.
    void TearDown() override {
        channel_.reset();
        provisioning_.reset();
    }

    // A provisioning holding these sessions (none: no configuration at all), its removal
    // hooks noted in `calls`. Revoking one session goes only when the token names one of
    // several sessions.
    void provision(std::optional<QList<ProvisionedSession>> sessions) {
        // A channel from an earlier case still points at the old provisioning, so it has to go
        // before that is replaced.
        channel_.reset();
        provisioning_.reset();
        // Clearing the store first makes the two empty cases differ: no value leaves no
        // configuration at all, while an empty list saves a configuration that has no sessions.
        secure_->deleteData(ProvisioningManager::storageKey);
        if (sessions) {
            ProvisioningConfig config;
            config.wsUrl = "wss://relay.talvane.test/ws/phone";
            config.sessions = *sessions;
            ASSERT_TRUE(secure_->saveSecureCodable(config, ProvisioningManager::storageKey));
        }
        // Built after the save, since the check below expects the stored configuration to be there
        // as soon as the manager exists.
        provisioning_ = std::make_unique<ProvisioningManager>(ProvisioningManager::defaultEndpoints(), secure_.get());
        ASSERT_EQ(provisioning_->currentConfig().has_value(), sessions.has_value());
        auto& h = provisioning_->hooks();
        // The call is noted before the decision, so refused attempts show up too. With two
        // sessions "tok-a" gives true and the wipe ends there; with one session, or an empty
        // token, it gives false and the tests expect deprovisionAll to follow.
        h.revokeSingleSession = [this](const SecretText& token, const QString& reason) {
            calls << "revoke:" + token.toString() + ":" + reason;
            const auto& c = provisioning_->currentConfig();
            if (token.isEmpty() || !c || c->sessions.size() < 2) return false;
            return std::any_of(c->sessions.begin(), c->sessions.end(),
                               [&](const ProvisionedSession& s) { return s.sessionToken == token; });
        };
        // The flags are written as digits: "deprovisionAll:admin_revoke:0:1" means no banner and a
        // nuclear wipe. Nothing is removed, so the sessions are still there for the next command
        // of the same test.
        h.deprovisionAllLocally = [this](const QString& reason, bool banner, bool nuclear) {
            calls << QString("deprovisionAll:%1:%2:%3").arg(reason).arg(banner).arg(nuclear);
        };
        h.presentNuclearWipeAlertAndRestart = [this] { calls << "alert"; };
    }

    // Must be called after provision(), because the provisioning pointer is taken at this moment.
    // The clock, the jitter and the flags are read through the fixture at each call instead, so a
    // test can change them while the channel runs.
    PresenceManager::Seams seams(const QUrl& url) {
        PresenceManager::Seams s;
        s.presenceWsUrl = url;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The test authority is added to the default configuration and certificate checking stays
        // as it is, so a certificate from the other authority still fails.
        tls.addCaCertificates(pki_->authorities());
        s.tls = tls;
        // The same clock serves the timers and the time of day, so the spacing of commands and the
        // bounds of the waits agree with what advance() did.
        s.nowMs = [this] { return timers_.now; };
        s.after = [this](qint64 ms, std::function<void()> f) { return timers_.add(ms, std::move(f), false); };
        s.repeat = [this](qint64 ms, std::function<void()> f) { return timers_.add(ms, std::move(f), true); };
        s.jitterFactor = [this] { return jitter_; };
        s.machineId = [] { return QStringLiteral("m-1"); };
        s.provisioning = provisioning_.get();
        s.suspendProvisioning = [this](const QString& reason) { calls << "suspend:" + reason; };
        s.consumeInProgress = [this] { return consuming_; };
        s.isInitialized = [this] { return initialized_; };
        return s;
    }

    // A started channel, its first two frames received by the portal.
    void startChannel() {
        if (!provisioning_) provision(std::nullopt);
        // Cleared so that positions count from this connection: frame 0 is the hello, frame 1 the
        // request for pending commands, and the first answer is frame 2.
        portal_->frames.clear();
        channel_ = std::make_unique<PresenceManager>(seams(portal_->url()));
        channel_->start();
        // Waiting for both opening frames keeps command() from taking one of them for its answer.
        ASSERT_TRUE(within(10000, [&] { return portal_->frames.size() >= 2; })) << log_.lines().join("\n").toStdString();
    }
    // Sends a command and waits for the channel's answer (or for `ms` without one).
    QString command(const QByteArray& json, int ms = 10000) {
        // The count is taken before sending, so the next frame of any kind is the answer. Pings
        // cannot get in between, as the fake clock stands still here. Without a frame in time the
        // result is an empty string.
        const qsizetype before = portal_->frames.size();
        portal_->send(json);
        if (!within(ms, [&] { return portal_->frames.size() > before; })) return {};
        return portal_->frames.last();
    }
    // The closing quote ties the match to the end of the type value, so logout_ack and wipe_ack
    // both count, from the last time the frames were cleared.
    int acks() const { return static_cast<int>(portal_->frames.filter("_ack\"").size()); }
    // Turns the event loop for a while, so a frame that should not come had its chance.
    static void settle(int ms = 300) {
        // The condition cannot come true, so this spends the full time. It is real time: no fake
        // timer falls due meanwhile.
        within(ms, [] { return false; });
    }

    static QTemporaryDir* pkiDir_;
    static TestPki* pki_;
    static TestPki* other_;
    std::unique_ptr<ChannelStandIn> portal_;
    std::unique_ptr<KeychainManager> secure_;
    std::unique_ptr<ProvisioningManager> provisioning_;
    std::unique_ptr<PresenceManager> channel_;
    FakeTimers timers_;
    double jitter_ = 1.0;
    bool consuming_ = false;
    bool initialized_ = true;
    QStringList calls;
};
QTemporaryDir* Presence::pkiDir_ = nullptr;
TestPki* Presence::pki_ = nullptr;
TestPki* Presence::other_ = nullptr;

TEST_F(Presence, HelloThenPendingCommandsThenAPingEvery25Seconds) {
    QCoreApplication::setApplicationVersion("3.1.4");
    startChannel();
    ASSERT_EQ(portal_->paths.value(0), "/ws/presence");
    // The frame is compared as exact text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(portal_->frames.value(0), R"({"app_version":"3.1.4","machine_id":"m-1","platform":"linux","type":"hello"})");
    EXPECT_EQ(portal_->frames.value(1), R"({"machine_id":"m-1","type":"get_pending_commands"})");
    EXPECT_TRUE(log_.contains("[Presence] Startup — connecting"));
    EXPECT_TRUE(log_.contains("[Presence] Connecting to " + portal_->url().toString()));
    EXPECT_EQ(timers_.alive(25000), 1);
    // One millisecond short of the period, so the ping that follows the next advance(1) can come
    // from nothing but the 25 s timer.
    timers_.advance(24999);
    settle();
    EXPECT_EQ(portal_->frames.size(), 2) << "no ping before 25 s";
    timers_.advance(1);
    ASSERT_TRUE(within(5000, [&] { return portal_->frames.size() == 3; }));
    EXPECT_EQ(portal_->frames.value(2), R"({"type":"ping"})");
    timers_.advance(25000);
    ASSERT_TRUE(within(5000, [&] { return portal_->frames.size() == 4; }));
    // An active, running channel is left alone by ensureConnected.
    log_.clear();
    channel_->ensureConnected();
    EXPECT_FALSE(log_.anyStartsWith("[Presence] ensureConnected"));
    EXPECT_EQ(portal_->clients.size(), 1);
    // Unknown types, non-objects and a type that is not a string change nothing.
    for (const QByteArray& junk : {QByteArray(R"({"type":"pong"})"), QByteArray("[1]"), QByteArray("nope"),
                                   QByteArray(R"({"type":7})")})
        portal_->send(junk);
    settle();
    // Four frames are the two opening ones and the two pings; none of the junk was answered.
    EXPECT_EQ(portal_->frames.size(), 4);
    EXPECT_TRUE(calls.isEmpty());
    // The version belongs to the whole process, so it is cleared again for the tests that run
    // after this one.
    QCoreApplication::setApplicationVersion({});
}

TEST_F(Presence, AFailingChannelBacksOffDoublingToAMinuteThenFiveMinutesWithinItsJitter) {
    // A port nobody listens on.
    const testsupport::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const QUrl url("wss://127.0.0.1:" + QString::number(closed.port()) + "/ws/presence");
    provision(std::nullopt);
    // The unjittered waits in seconds. Doubling from 10 gives 20 and 40, and 80 is cut to 60;
    // after ten attempts the wait becomes 300.
    const QList<double> bases = {10, 20, 40, 60, 60, 60, 60, 60, 60, 60, 300, 300};
    struct Case {
        const char* what;
        std::optional<double> factor;  // none: the channel's own random factor
    };
    for (const Case& c : {Case{"longest", 1.0}, Case{"shortest", 0.5}, Case{"random", std::nullopt}}) {
        // A fresh clock empties onceDelays, so its size equals the attempt number again in each
        // case.
        timers_ = FakeTimers{};
        log_.clear();
        PresenceManager::Seams s = seams(url);
        if (c.factor) jitter_ = *c.factor;
        else s.jitterFactor = nullptr;
        channel_ = std::make_unique<PresenceManager>(s);
        channel_->start();
        for (int attempt = 1; attempt <= bases.size(); ++attempt) {
            // Each failed connection asks for one one-shot wait, so the size of the list tells
            // when this attempt has failed.
            ASSERT_TRUE(within(10000, [&] { return timers_.onceDelays.size() == attempt; }))
                << c.what << " attempt " << attempt << "\n" << log_.lines().join("\n").toStdString();
            const double base = bases[attempt - 1];
            const qint64 wait = timers_.onceDelays.last();
            if (c.factor) {
                // With the factor 0.5 and a base of 10 the wait is exactly 5000 ms.
                EXPECT_EQ(wait, qint64(base * *c.factor * 1000)) << c.what << " attempt " << attempt;
            }
            // These bounds also hold for the channel's own random factor, where the exact wait is
            // unknown: a base of 40 must give between 20000 and 40000 ms.
            EXPECT_GE(wait, qint64(base * 500)) << c.what << " attempt " << attempt;
            EXPECT_LE(wait, qint64(base * 1000)) << c.what << " attempt " << attempt;
            // The reported delay is the base before jitter, while the log line below shows the
            // jittered wait cut to whole seconds.
            EXPECT_EQ(channel_->reconnectDelay(), base);
            EXPECT_TRUE(log_.contains(QString("[Presence] Reconnect in %1s (attempt %2)").arg(wait / 1000).arg(attempt)))
                << log_.lines().join("\n").toStdString();
            // One reconnection per failed socket, though it reports both an error and a close.
            settle(100);
            EXPECT_EQ(timers_.alive(-1), 1) << c.what << " attempt " << attempt;
            // Advancing by exactly the wait fires the reconnection, which starts the next attempt
            // of the loop.
            timers_.advance(wait);
        }
    }
    // ensureConnected on a broken channel reconnects at once with a reset back-off.
    ASSERT_TRUE(within(10000, [&] { return timers_.onceDelays.size() == bases.size() + 1; }));
    log_.clear();
    const int connects = log_.count("[Presence] Connecting to " + url.toString());
    channel_->ensureConnected();
    EXPECT_TRUE(log_.contains("[Presence] ensureConnected — re-arming"));
    EXPECT_EQ(log_.count("[Presence] Connecting to " + url.toString()), connects + 1);
    ASSERT_TRUE(within(10000, [&] { return timers_.onceDelays.size() == bases.size() + 2; }));
    // The back-off starts over: the new failure counts as the first, and the base falls from 300
    // to 10.
    EXPECT_EQ(channel_->reconnectAttempts(), 1);
    EXPECT_EQ(channel_->reconnectDelay(), 10);
    // After shutdown, a reconnection whose sleep ends later does not connect.
    channel_->shutdown();
    log_.clear();
    // Ten minutes is more than the longest wait of 300 s, so a reconnection still pending would
    // have come due.
    timers_.advance(600000);
    settle();
    EXPECT_FALSE(log_.anyStartsWith("[Presence] Connecting to"));
    channel_->ensureConnected();
    EXPECT_FALSE(log_.anyStartsWith("[Presence] Connecting to"));
}

TEST_F(Presence, AnUntrustedCertificateNeverConnects) {
    ChannelStandIn impostor(*other_);
    ASSERT_TRUE(impostor.listening());
    provision(std::nullopt);
    channel_ = std::make_unique<PresenceManager>(seams(impostor.url()));
    channel_->start();
    ASSERT_TRUE(within(10000, [&] { return timers_.onceDelays.size() == 1; })) << log_.lines().join("\n").toStdString();
    EXPECT_TRUE(log_.anyStartsWith("[Presence] Receive error: "));
    EXPECT_FALSE(channel_->isActive());
    settle();
    // No client and no frame on the portal's side shows that the refusal came before the WebSocket
    // opened, so not even the hello with the machine id went out.
    EXPECT_TRUE(impostor.clients.isEmpty());
    EXPECT_TRUE(impostor.frames.isEmpty());
    // The next attempt is refused the same way.
    timers_.advance(timers_.onceDelays.last());
    ASSERT_TRUE(within(10000, [&] { return timers_.onceDelays.size() == 2; }));
    EXPECT_TRUE(impostor.frames.isEmpty());
}

TEST_F(Presence, EachCommandHandsTheRightWorkToTheProvisioningAndAcknowledges) {
    // The first session is inactive on purpose: a command that names no session must then be
    // answered for 202, which tells the first active session from the first in the list.
    const QList<ProvisionedSession> two = {session("201", "tok-a", false), session("202", "tok-b")};
    const QList<ProvisionedSession> one = {session("201", "tok-a")};
    struct Case {
        const char* what;
        std::optional<QList<ProvisionedSession>> sessions;
        // The content of the last-wipe marker file, which lets the channel recognise a wipe it has
        // already carried out once the sessions are gone.
        QByteArray marker;  // written before; empty: none
        bool silent;
        QByteArray command;
        QStringList calls;
        QByteArray ack;
        QByteArray markerAfter;
        QString line;
    };
    // Builds the exact text of the answer. The arguments come as type, extension, token, while the
    // frame has the token before the extension.
    auto ack = [](const char* type, const char* ext, const char* token) {
        return QByteArray(R"({"error":null,"machine_id":"m-1","session_token":")") + token +
               R"(","sip_extension":")" + ext + R"(","status":"done","type":")" + type + R"("})";
    };
    // Keys missing from a command are filled one by one from the first active session, so a wipe
    // for "tok-a" without an extension is acknowledged with 202. An empty token is kept as sent in
    // a forced log-out but counts as missing in a wipe. Stale and refused wipes are acknowledged
    // as done too, with no call to the provisioning.
    const Case cases[] = {
        {"forced log-out without keys: the first active session", two, {}, false, R"({"type":"force_logout"})",
         {"suspend:admin_revoke"}, ack("logout_ack", "202", "tok-b"), {},
         "[Presence] force_logout command received (reason=admin_revoke) — entering recoverable suspend"},
        {"forced log-out names its own", two, {}, false,
         R"({"type":"force_logout","reason":"left","sip_extension":"301","session_token":""})", {"suspend:left"},
         ack("logout_ack", "301", ""), {}, ""},
        {"a reason cannot forge a log line", two, {}, false, R"({"type":"force_logout","reason":"x\n[Presence] forged"})",
         {"suspend:x\n[Presence] forged"}, ack("logout_ack", "202", "tok-b"), {},
         "[Presence] force_logout command received (reason=x\\n[Presence] forged) — entering recoverable suspend"},
        {"one extension of several", two, {}, false, R"({"type":"wipe","session_token":"tok-a","reason":"moved"})",
         {"revoke:tok-a:moved"}, ack("wipe_ack", "202", "tok-a"), {},
         "[Presence] wipe command for one extension (reason=moved) — other extensions kept"},
        {"no token on several: everything, marker kept", two, "older", false, R"({"type":"wipe"})",
         {"revoke::admin_revoke", "deprovisionAll:admin_revoke:0:0"}, ack("wipe_ack", "202", "tok-b"), "older",
         "[Presence] wipe command received (reason=admin_revoke, nuclear=false) — executing"},
        {"an empty token counts as none", two, {}, false, R"({"type":"wipe","session_token":""})",
         {"revoke::admin_revoke", "deprovisionAll:admin_revoke:0:0"}, ack("wipe_ack", "202", "tok-b"), {}, ""},
        {"the only session's token: full wipe, marker written", one, {}, false,
         R"({"type":"wipe","session_token":"tok-a","sip_extension":"201"})",
         {"revoke:tok-a:admin_revoke", "deprovisionAll:admin_revoke:0:0"}, ack("wipe_ack", "201", "tok-a"), "tok-a", ""},
        {"nuclear: the alert follows the ack", one, {}, false, R"({"type":"wipe","wipe_local_config":true})",
         {"revoke::admin_revoke", "deprovisionAll:admin_revoke:0:1", "alert"}, ack("wipe_ack", "201", "tok-a"), {},
         "[Presence] wipe command received (reason=admin_revoke, nuclear=true) — executing"},
        {"nuclear while a link waits: quiet", one, {}, true, R"({"type":"wipe","wipe_local_config":true})",
         {"revoke::admin_revoke", "deprovisionAll:admin_revoke:0:1"}, ack("wipe_ack", "201", "tok-a"), {},
         "[Presence] Wipe queued for the previous install — applied quietly, no restart (a provisioning token is waiting)"},
        {"a string is not a boolean", one, {}, false, R"({"type":"wipe","wipe_local_config":"true"})",
         {"revoke::admin_revoke", "deprovisionAll:admin_revoke:0:0"}, ack("wipe_ack", "201", "tok-a"), {}, ""},
        {"redelivered after the wipe: stale by the marker", std::nullopt, "tok-a\n", false,
         R"({"type":"wipe","session_token":"tok-a","sip_extension":"201"})", {}, ack("wipe_ack", "201", "tok-a"),
         "tok-a\n", "[Presence] wipe command ignored (stale redelivery, reason=admin_revoke) — ACKing done"},
        {"a token no session carries is stale", two, {}, false, R"({"type":"wipe","session_token":"tok-z"})", {},
         ack("wipe_ack", "202", "tok-z"), {}, "[Presence] wipe command ignored (stale redelivery, reason=admin_revoke) — ACKing done"},
        {"no provisioned session: refused", std::nullopt, {}, false, R"({"type":"wipe","wipe_local_config":true})", {},
         ack("wipe_ack", "", ""), {},
         "[Presence] wipe command refused (reason=admin_revoke) — no provisioned session on this machine, nothing of the "
         "portal's to wipe; ACKing done"},
        {"a configuration without sessions: refused, token or not", QList<ProvisionedSession>{}, {}, false,
         R"({"type":"wipe","session_token":"tok-q"})", {}, ack("wipe_ack", "", "tok-q"), {}, ""},
    };
    for (const Case& c : cases) {
        provision(c.sessions);
        QFile::remove(LastWipeMarker::path());
        if (!c.marker.isEmpty()) writeAll(LastWipeMarker::path(), c.marker);
        // Each case gets a channel of its own. The fake clock does not move between cases, so on a
        // shared channel the spacing of commands would hold back or fold the later ones.
        startChannel();
        channel_->setSilentWipes(c.silent);
        calls.clear();
        log_.clear();
        const QString answer = command(c.command);
        EXPECT_EQ(answer.toUtf8(), c.ack) << c.what;
        // The alert comes after the acknowledgement that command() waited for, so it needs a wait
        // of its own before the calls are compared.
        if (c.calls.contains("alert")) {
            EXPECT_TRUE(within(2000, [&] { return calls.contains("alert"); })) << c.what;
        }
        // Gives an unwanted call the chance to show up, such as an alert in the quiet case.
        settle(100);
        EXPECT_EQ(calls, c.calls) << c.what;
        EXPECT_EQ(readAll(LastWipeMarker::path()), c.markerAfter) << c.what;
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(log_.contains(c.line)) << c.what << "\n" << log_.lines().join("\n").toStdString();
        }
        EXPECT_EQ(channel_->wipesInFlight(), 0) << c.what;
    }
}

TEST_F(Presence, ACommandInABinaryFrameIsHandledLikeText) {
    provision(QList<ProvisionedSession>{session("201", "tok-a")});
    startChannel();
    portal_->send(R"({"type":"force_logout"})", /*binary=*/true);
    ASSERT_TRUE(within(5000, [&] { return portal_->frames.size() == 3; }));
    EXPECT_EQ(portal_->frames.last(),
              R"({"error":null,"machine_id":"m-1","session_token":"tok-a","sip_extension":"201","status":"done","type":"logout_ack"})");
}

TEST_F(Presence, AMessageBeyondTheBoundClosesTheChannelUnreadAndItReconnects) {
    provision(QList<ProvisionedSession>{session("201", "tok-a")});
    startChannel();
    // The padding alone is as long as the bound, so the JSON around it takes the message over. The
    // type is a wipe so that reading it would leave a trace in calls.
    const QByteArray pad(PresenceManager::maxIncomingMessage, 'x');
    portal_->send(R"({"type":"wipe","pad":")" + pad + R"("})");
    ASSERT_TRUE(within(10000, [&] { return timers_.onceDelays.size() == 1; })) << log_.lines().join("\n").toStdString();
    EXPECT_FALSE(channel_->isActive());
    EXPECT_TRUE(log_.anyStartsWith("[Presence] Receive error: "));
    settle();
    EXPECT_EQ(channel_->wipesInFlight(), 0);
    EXPECT_TRUE(calls.isEmpty());
    // The next connection announces the machine again.
    portal_->frames.clear();
    timers_.advance(timers_.onceDelays.last());
    ASSERT_TRUE(within(10000, [&] { return portal_->frames.size() >= 2; }));
    EXPECT_TRUE(portal_->frames.value(0).endsWith(R"("type":"hello"})"));
    EXPECT_TRUE(portal_->frames.value(1).contains("get_pending_commands"));
}

TEST_F(Presence, AWipeWaitsForTheLaunchButNotForeverAndFewMayWait) {
    provision(QList<ProvisionedSession>{session("201", "tok-a")});
    initialized_ = false;
    startChannel();
    // Waits while the application initialises, then runs.
    portal_->send(R"({"type":"wipe"})");
    // The wait for the gate shows as a pending one-shot. Seeing it armed first ensures that the
    // next advance moves the wait itself.
    ASSERT_TRUE(within(5000, [&] { return channel_->wipesInFlight() == 1 && timers_.alive(-1) > 0; }));
    timers_.advance(5000);
    settle();
    EXPECT_EQ(acks(), 0);
    EXPECT_TRUE(calls.isEmpty());
    initialized_ = true;
    consuming_ = true;  // a link's consume holds it as well
    timers_.advance(5000);
    settle();
    EXPECT_TRUE(calls.isEmpty());
    consuming_ = false;
    // The gate is looked at again within 200 ms, so this step is enough for the wipe to run once
    // both flags allow it.
    timers_.advance(200);
    ASSERT_TRUE(within(5000, [&] { return acks() == 1; }));
    EXPECT_EQ(calls, (QStringList{"revoke::admin_revoke", "deprovisionAll:admin_revoke:0:0"}));
    EXPECT_EQ(channel_->wipesInFlight(), 0);

    // A gate that never opens: the wipe is dropped unanswered after the bound. (The same wipe
    // within a second of the one run is a repeat and is folded into it.)
    calls.clear();
    log_.clear();
    initialized_ = false;
    // Moves past the spacing since the wipe that just ran; otherwise the identical command would
    // be folded into it and never wait.
    timers_.advance(PresenceManager::commandSpacingMs);
    portal_->send(R"({"type":"wipe"})");
    ASSERT_TRUE(within(5000, [&] { return channel_->wipesInFlight() == 1; }));
    // Stops 400 ms short of the bound, where the wipe must still be waiting; the remaining 400 ms
    // drop it without an answer.
    timers_.advance(PresenceManager::wipeWaitBoundMs - 400);
    EXPECT_EQ(channel_->wipesInFlight(), 1);
    timers_.advance(400);
    EXPECT_EQ(channel_->wipesInFlight(), 0);
    EXPECT_TRUE(log_.contains("[Presence] wipe command still waiting for initialisation after 60s — dropped "
                              "unacknowledged, the portal delivers it again"));
    settle();
    EXPECT_EQ(acks(), 1);
    EXPECT_TRUE(calls.isEmpty());

    // A flood of wipes while the gate is shut: repeats fold, only the newest few wait (one line
    // says the oldest go), and those run once it opens.
    log_.clear();
    // Each of the 40 reasons is sent twice. That makes 40 repeats to fold, and of the 40 different
    // wipes 8 stay and 32 are dropped, the numbers the summary line must give.
    for (int i = 0; i < 40; ++i) {
        portal_->send(QStringLiteral(R"({"type":"wipe","reason":"w%1"})").arg(i).toUtf8());
        portal_->send(QStringLiteral(R"({"type":"wipe","reason":"w%1"})").arg(i).toUtf8());
    }
    const QString tooMany = "[Presence] More than 8 wipe commands waiting — the oldest are dropped unacknowledged, the "
                            "portal delivers them again";
    // This can already hold when the ninth different wipe has been read, with more still on the
    // way, hence the settle before the counts are checked.
    ASSERT_TRUE(within(5000, [&] { return log_.contains(tooMany) && channel_->wipesInFlight() == 8; }));
    settle();  // the rest of the flood
    EXPECT_EQ(log_.count(tooMany), 1);
    EXPECT_EQ(channel_->wipesInFlight(), PresenceManager::maxCommandsWaiting);
    initialized_ = true;
    timers_.advance(200);
    ASSERT_TRUE(within(5000, [&] { return acks() == 1 + PresenceManager::maxCommandsWaiting; }));
    EXPECT_EQ(channel_->wipesInFlight(), 0);
    QStringList ran;
    // The survivors are w32 to w39 and run in the order they arrived, each one trying the single
    // revoke before the full removal.
    for (int i = 32; i < 40; ++i) ran << "revoke::w" + QString::number(i) << QString("deprovisionAll:w%1:0:0").arg(i);
    EXPECT_EQ(calls, ran);
    EXPECT_TRUE(log_.contains("[Presence] wipe flood: 40 repeats folded, 32 dropped unacknowledged"));
}

// A flood of forced log-outs: repeats of one are folded into the one run, different ones run
// at most once a second with at most eight waiting (the newest), and the log says so in a line
// or two instead of four per command. A wipe after each flood shows that every frame before it
// has been read.
TEST_F(Presence, AForcedLogOutFloodRunsOnceAndDifferentOnesWaitAtMostEight) {
    provision(QList<ProvisionedSession>{session("201", "tok-a")});
    startChannel();
    const auto logoutAcks = [&] { return static_cast<int>(portal_->frames.filter("logout_ack").size()); };
    const auto wipeAcks = [&] { return static_cast<int>(portal_->frames.filter("wipe_ack").size()); };
    // Keeps the forced log-outs apart from the calls that the marking wipes leave in the same
    // list.
    const auto suspensions = [&] { return calls.filter("suspend:").join(' ').toStdString(); };
    for (int i = 0; i < 3000; ++i) portal_->send(R"({"type":"force_logout"})");
    // Frames of one connection arrive in order, so the answer to this wipe shows that the 3000
    // before it have been read.
    portal_->send(R"({"type":"wipe","reason":"read-all"})");
    ASSERT_TRUE(within(20000, [&] { return wipeAcks() == 1; }));
    settle(100);
    EXPECT_EQ(logoutAcks(), 1);
    EXPECT_EQ(suspensions(), "suspend:admin_revoke");
    EXPECT_EQ(log_.count("[Presence] force_logout command received (reason=admin_revoke) — entering recoverable suspend"), 1);
    EXPECT_EQ(channel_->forceLogoutsWaiting(), 0);
    timers_.advance(PresenceManager::commandSpacingMs);
    // The repeats read before the one ran and those after it, told in a line each.
    int folded = 0;
    QStringList floodLines;
    for (const QString& line : log_.lines()) {
        const QRegularExpressionMatch m =
            QRegularExpression(R"(^\[Presence\] force_logout flood: (\d+) repeats folded, 0 dropped unacknowledged$)").match(line);
        if (m.hasMatch()) {
            // How many repeats were read before the first one ran depends on the sockets, so the
            // sum over the lines is checked and not the split: 3000 sent less the one run is 2999.
            folded += m.captured(1).toInt();
            floodLines << line;
        }
    }
    EXPECT_EQ(folded, 2999) << log_.lines().join("\n").toStdString();
    EXPECT_LE(floodLines.size(), 2);
    EXPECT_LT(log_.lines().size(), 30);

    // A second apart, one runs at once; the different ones after it wait for the next second,
    // and of those only the newest eight.
    ASSERT_FALSE(command(R"({"type":"force_logout","reason":"first"})").isEmpty());
    log_.clear();
    for (int i = 0; i < 3000; ++i) portal_->send(QStringLiteral(R"({"type":"force_logout","reason":"r%1"})").arg(i).toUtf8());
    portal_->send(R"({"type":"wipe","reason":"read-all-again"})");
    ASSERT_TRUE(within(20000, [&] { return wipeAcks() == 2; }));
    settle(100);
    // Two so far: the one run from the first flood and "first". None of the second flood has been
    // answered yet.
    EXPECT_EQ(logoutAcks(), 2);
    EXPECT_EQ(channel_->forceLogoutsWaiting(), PresenceManager::maxCommandsWaiting);
    EXPECT_EQ(log_.count("[Presence] More than 8 force_logout commands waiting — the oldest are dropped unacknowledged, the "
                         "portal delivers them again"),
              1);
    calls.clear();
    timers_.advance(PresenceManager::commandSpacingMs);
    ASSERT_TRUE(within(5000, [&] { return logoutAcks() == 2 + PresenceManager::maxCommandsWaiting; }));
    QStringList newest;
    // The newest eight of r0 to r2999 are r2992 to r2999, which leaves 2992 dropped. All eight run
    // after a single spacing, oldest first.
    for (int i = 2992; i < 3000; ++i) newest << "suspend:r" + QString::number(i);
    EXPECT_EQ(suspensions(), newest.join(' ').toStdString());
    EXPECT_TRUE(log_.contains("[Presence] force_logout flood: 0 repeats folded, 2992 dropped unacknowledged"));
    EXPECT_LT(log_.lines().size(), 30);
    EXPECT_EQ(channel_->forceLogoutsWaiting(), 0);
}

TEST_F(Presence, ThePendingCommandWaitEndsTwoSecondsAfterTheLastCommandOrAfterTenSeconds) {
    provision(QList<ProvisionedSession>{session("201", "tok-a")});
    startChannel();
    // Settled 2 s after the request went out.
    bool done = false;
    channel_->waitForPendingCommands([&] { done = true; });
    // The clock has not moved since the request went out, so 1800 ms is the last poll before the 2
    // s are over and the next one, at 2000, ends the wait.
    timers_.advance(1800);
    EXPECT_FALSE(done);
    timers_.advance(200);
    EXPECT_TRUE(done);
    EXPECT_TRUE(log_.contains("[Presence] Pending commands settled — consume may go ahead"));

    // A command 1.9 s after the request moves the end to 2 s after it.
    startChannel();
    done = false;
    channel_->waitForPendingCommands([&] { done = true; });
    timers_.advance(1900);
    ASSERT_FALSE(command(R"({"type":"force_logout"})").isEmpty());
    // Counted from the request, the command came at 1900 and the clock now reads 3800, just 1900
    // after it. The poll at 4000 is the first to see 2 s without a command.
    timers_.advance(1900);  // the polls run every 200 ms from the start of the wait
    EXPECT_FALSE(done);
    timers_.advance(200);
    EXPECT_TRUE(done);

    // A wipe still waiting holds the wait until the bound.
    startChannel();
    initialized_ = false;
    log_.clear();
    done = false;
    channel_->waitForPendingCommands([&] { done = true; });
    portal_->send(R"({"type":"wipe"})");
    ASSERT_TRUE(within(5000, [&] { return channel_->wipesInFlight() == 1; }));
    // The waiting wipe keeps the wait from settling at 2 s. Its own bound of 60 s is far off, so
    // the 10 s bound is what ends the wait, and the log line differs from the settled one.
    timers_.advance(9800);
    EXPECT_FALSE(done);
    timers_.advance(200);
    EXPECT_TRUE(done);
    EXPECT_TRUE(log_.contains("[Presence] Pending commands not settled after 10s — consume goes ahead"));
}

}  // namespace

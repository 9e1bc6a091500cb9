// The AMI client's connection against the scripted stand-in: greeting and login, ActionIDs,
// the 10 s action time-out and reconnection on the hand-turned clock, one connection
// generation at a time, the message cap, and the certificate check with trust on first use.
#include "calls/tests/handclock.hpp"
#include "pbx/amimanager.hpp"
#include "pbx/tests/standin.hpp"
#include "settings/tests/support.hpp"
#include "testing/refusingport.hpp"

#include <gtest/gtest.h>

#include <QTest>

namespace {

using namespace std::chrono_literals;
using amitest::AMIStandIn;
using amitest::TestCertificate;
using testsupport::LogCapture;
using testsupport::within;

AMISettings settingsFor(quint16 port) {
    AMISettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = port;
    s.tlsPort = port;
    s.username = "admin";
    s.password = SecretText::fromString("s3cret-pw");
    s.reconnectInterval = 5;
    return s;
}

struct Outcome {
    std::optional<std::expected<void, AMIError>> result;
    AMIManager::Done done() {
        return [this](std::expected<void, AMIError> r) {
            EXPECT_FALSE(result) << "connect answered twice";
            result = r;
        };
    }
    bool ok() const { return result && result->has_value(); }
    QString error() const { return result && !result->has_value() ? result->error().message() : QString(); }
};

class AMIConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<testsupport::HandClock> clock = std::make_shared<testsupport::HandClock>();
    QStringList pins;
    std::unique_ptr<AMIManager> ami = std::make_unique<AMIManager>(
        AMIManager::Options{clock, [this](const QString& fp) { pins << fp; }, {}});
};

TEST_F(AMIConnectionTest, LoginAfterTheGreetingMakesItConnectedAndActionIdsCountOnAcrossConnections) {
    AMIStandIn pbx;
    LogCapture log;
    pbx.send("");  // nothing before a client
    Outcome first;
    QList<bool> connectedSeen;
    QObject::connect(ami.get(), &AMIManager::isConnectedChanged, [&] { connectedSeen << ami->isConnected(); });
    ami->connectTo(settingsFor(pbx.port()), first.done());
    ASSERT_TRUE(within(5000, [&] { return first.result.has_value(); }));
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    EXPECT_TRUE(ami->isConnected());
    EXPECT_EQ(connectedSeen, QList<bool>{true});
    EXPECT_TRUE(log.contains("AMI connected and logged in"));
    // Line order and content of the Login as the stand-in read it.
    ASSERT_EQ(pbx.actions("Login").size(), 1);
    EXPECT_TRUE(pbx.raw.startsWith("Action: Login\r\nActionID: talvane-1\r\n"));
    const auto login = pbx.actions("Login").first();
    EXPECT_EQ(login.value("Username"), "admin");
    EXPECT_EQ(login.value("Secret"), "s3cret-pw");
    EXPECT_EQ(login.size(), 4);  // no event filter
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("s3cret-pw")) << line.toStdString();

    // The server ends the stream: disconnected, and after the interval a new connection
    // logs in with the next ActionID.
    pbx.dropClient();
    ASSERT_TRUE(within(5000, [&] { return !ami->isConnected(); }));
    EXPECT_TRUE(log.contains("[AMI] Connection closed by server (isComplete), scheduling reconnect"));
    clock->advance(4s);
    QCoreApplication::processEvents();
    EXPECT_EQ(pbx.connections, 1);
    clock->advance(1s);
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    EXPECT_EQ(pbx.connections, 2);
    EXPECT_EQ(pbx.actions("Login").last().value("ActionID"), "talvane-2");
}

TEST_F(AMIConnectionTest, ARefusedLoginReportsTheServersMessageOrUnknownError) {
    const struct {
        AMIStandIn::LoginReply reply;
        const char* error;
    } cases[] = {
        {AMIStandIn::LoginReply::refuseWithMessage, "AMI login failed: Authentication failed"},
        {AMIStandIn::LoginReply::refuseBare, "AMI login failed: Unknown error"},
    };
    for (const auto& c : cases) {
        AMIStandIn pbx;
        pbx.loginReply = c.reply;
        LogCapture log;
        Outcome out;
        ami->connectTo(settingsFor(pbx.port()), out.done());
        ASSERT_TRUE(within(5000, [&] { return out.result.has_value(); }));
        EXPECT_EQ(out.error(), c.error);
        EXPECT_FALSE(ami->isConnected());
        EXPECT_TRUE(log.contains(QString("[AMI] Login failed: ") + c.error + ", scheduling reconnect"));
        // A reconnection follows after the interval.
        clock->advance(5s);
        ASSERT_TRUE(within(5000, [&] { return pbx.connections == 2; }));
        ami->disconnect();
    }
}

TEST_F(AMIConnectionTest, AnUnansweredLoginTimesOutAfterTenSecondsAndTheNextConnectionLogsIn) {
    AMIStandIn pbx;
    pbx.loginReply = AMIStandIn::LoginReply::silent;
    Outcome out;
    ami->connectTo(settingsFor(pbx.port()), out.done());
    ASSERT_TRUE(within(5000, [&] { return pbx.actions("Login").size() == 1; }));
    clock->advance(9999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(out.result);
    clock->advance(1ms);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.error(), "AMI request timeout");
    EXPECT_FALSE(ami->isConnected());
    // The connection that went quiet is closed, and a new one logs in after the interval.
    ASSERT_TRUE(within(5000, [&] { return !pbx.hasClient(); }));
    pbx.loginReply = AMIStandIn::LoginReply::accept;
    clock->advance(5s);
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    EXPECT_EQ(pbx.connections, 2);
    EXPECT_EQ(pbx.actions("Login").last().value("ActionID"), "talvane-2");
}

TEST_F(AMIConnectionTest, AReplacedConnectionsLateEventsNeverTouchTheNewOne) {
    AMIStandIn old, current;
    old.loginReply = AMIStandIn::LoginReply::silent;
    Outcome first, second;
    ami->connectTo(settingsFor(old.port()), first.done());
    ASSERT_TRUE(within(5000, [&] { return old.actions("Login").size() == 1; }));
    ami->connectTo(settingsFor(current.port()), second.done());
    // The first connect is answered at once, and its connection is closed.
    ASSERT_TRUE(first.result);
    EXPECT_EQ(first.error(), "Not connected to AMI");
    ASSERT_TRUE(within(5000, [&] { return second.result.has_value(); }));
    EXPECT_TRUE(second.ok()) << second.error().toStdString();
    // The old server now answers its Login and then hangs up: nothing changes.
    old.send(AMIStandIn::message({{"Response", "Error"}, {"ActionID", "talvane-1"}, {"Message", "late"}}));
    old.dropClient();
    QTest::qWait(100);
    // Nor does the first attempt's time-out, ten seconds on.
    clock->advance(10s);
    EXPECT_TRUE(ami->isConnected());
    EXPECT_FALSE(ami->connectionError());
    EXPECT_EQ(current.connections, 1);

    // A failed attempt's error does not fail the next one: a refused port, then a good one.
    const testsupport::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const quint16 refusedPort = closed.port();
    Outcome refused, good;
    ami->connectTo(settingsFor(refusedPort), refused.done());
    ASSERT_TRUE(within(5000, [&] { return refused.result.has_value(); }));
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(ami->connectionError());
    ami->connectTo(settingsFor(current.port()), good.done());
    EXPECT_FALSE(ami->connectionError());
    ASSERT_TRUE(within(5000, [&] { return good.result.has_value(); }));
    EXPECT_TRUE(good.ok()) << good.error().toStdString();
    // The refused attempt's reconnection was cancelled with it.
    clock->advance(10s);
    QTest::qWait(50);
    EXPECT_EQ(current.connections, 2);
}

// A PBX that stops after the login (SIGSTOP): the connection stays open and nothing comes.
// The client's Ping finds it out within one interval and one reply time, and connects again.
TEST_F(AMIConnectionTest, APBXThatStopsAnsweringIsFoundOutByThePingAndConnectedAgain) {
    AMIStandIn pbx;
    LogCapture log;
    Outcome out;
    ami->connectTo(settingsFor(pbx.port()), out.done());
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    // While it answers, a Ping goes out every interval and the link stays.
    clock->advance(AMIManager::kPingInterval - 1ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(pbx.actions("Ping").isEmpty());
    clock->advance(1ms);
    ASSERT_TRUE(within(5000, [&] { return pbx.actions("Ping").size() == 1 && ami->actionsWaiting() == 0; }));
    EXPECT_TRUE(pbx.raw.endsWith("Action: Ping\r\nActionID: talvane-2\r\n\r\n"));
    clock->advance(AMIManager::kPingInterval);
    ASSERT_TRUE(within(5000, [&] { return pbx.actions("Ping").size() == 2 && ami->actionsWaiting() == 0; }));
    EXPECT_TRUE(ami->isConnected());

    // Frozen: the next Ping gets no answer, and its reply time is all the client waits.
    pbx.frozen = true;
    clock->advance(AMIManager::kPingInterval);
    ASSERT_TRUE(within(5000, [&] { return pbx.actions("Ping").size() == 3; }));
    clock->advance(AMIManager::kActionTimeout - 1ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ami->isConnected());
    clock->advance(1ms);
    EXPECT_FALSE(ami->isConnected());
    EXPECT_TRUE(log.contains("[AMI] No reply to Ping (talvane-4) within 10 s, reconnecting"));
    ASSERT_TRUE(within(5000, [&] { return !pbx.hasClient(); }));
    // The PBX runs again: the reconnection interval later the client is logged in anew.
    pbx.frozen = false;
    clock->advance(5s);
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    EXPECT_EQ(pbx.connections, 2);
    EXPECT_EQ(pbx.actions("Login").last().value("ActionID"), "talvane-5");
}

// The wire format ends a header at its line break: a stored login, or any value an action
// carries, with one would add lines of its own (another action) to what the PBX reads.
TEST_F(AMIConnectionTest, AValueWithALineBreakIsNotSentAndTheErrorNamesItsField) {
    const struct {
        const char* user;
        const char* secret;
        const char* error;
    } cases[] = {
        {"admin\r\nAction: Hangup", "s3cret-pw", "AMI action failed: Login not sent: its Username holds a line break"},
        {"admin", "pw\nAction: Originate", "AMI action failed: Login not sent: its Secret holds a line break"},
        {"admin\r", "pw", "AMI action failed: Login not sent: its Username holds a line break"},
    };
    for (const auto& c : cases) {
        AMIStandIn pbx;
        LogCapture log;
        AMISettings s = settingsFor(pbx.port());
        s.username = c.user;
        s.password = SecretText::fromString(c.secret);
        Outcome out;
        ami->connectTo(s, out.done());
        ASSERT_TRUE(within(5000, [&] { return out.result.has_value(); })) << c.user;
        EXPECT_EQ(out.error(), c.error);
        EXPECT_EQ(ami->connectionError(), QString(c.error));
        EXPECT_FALSE(ami->isConnected());
        ASSERT_TRUE(within(5000, [&] { return pbx.connections == 1 && !pbx.hasClient(); }));
        EXPECT_TRUE(pbx.raw.isEmpty()) << pbx.raw.toStdString();
        for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("Originate") || line.contains("pw")) << line.toStdString();
        // Trying again would refuse the same login again: no reconnection.
        clock->advance(60s);
        QTest::qWait(50);
        EXPECT_EQ(pbx.connections, 1);
        ami->disconnect();
    }

    // On a good connection an action with such a value is refused alone; the link stays.
    AMIStandIn pbx;
    ami->connectTo(settingsFor(pbx.port()));
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    const QByteArray before = pbx.raw;
    std::optional<QString> error;
    AMIManager::Params params;
    params.emplace_back("Channel", SecretText::fromString("PJSIP/201\r\n\r\nAction: Hangup"));
    ami->sendAction("Originate", std::move(params), [&](auto r) { error = r ? QString() : r.error().message(); });
    EXPECT_EQ(error, "AMI action failed: Originate not sent: its Channel holds a line break");
    ami->sendAction("Ping\r\nAction: Hangup", {}, [&](auto r) { error = r ? QString() : r.error().message(); });
    EXPECT_EQ(error, "AMI action failed: An action not sent: its name holds a line break");
    // What the client writes arrives in order: once a later action is there, nothing else came.
    ami->sendAction("Ping", {}, [](auto) {});
    ASSERT_TRUE(within(5000, [&] { return pbx.actions("Ping").size() == 1; }));
    EXPECT_EQ(pbx.raw, before + "Action: Ping\r\nActionID: talvane-2\r\n\r\n");
    EXPECT_TRUE(within(5000, [&] { return ami->actionsWaiting() == 0; }));
    EXPECT_TRUE(ami->isConnected());
}

TEST_F(AMIConnectionTest, DisconnectWhileTheLoginWaitsFailsItAndSchedulesNothing) {
    AMIStandIn pbx;
    pbx.loginReply = AMIStandIn::LoginReply::silent;
    Outcome out;
    ami->connectTo(settingsFor(pbx.port()), out.done());
    ASSERT_TRUE(within(5000, [&] { return pbx.actions("Login").size() == 1; }));
    ami->disconnect();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.error(), "Not connected to AMI");
    clock->advance(60s);
    QTest::qWait(50);
    EXPECT_EQ(pbx.connections, 1);
    // And an action without a connection fails at once.
    std::optional<QString> error;
    ami->sendAction("Ping", {}, [&](auto r) { error = r ? QString() : r.error().message(); });
    EXPECT_EQ(error, "Not connected to AMI");
}

TEST_F(AMIConnectionTest, AMessageOverOneMebibyteDropsTheConnectionAndItReconnects) {
    AMIStandIn pbx;
    LogCapture log;
    Outcome out;
    ami->connectTo(settingsFor(pbx.port()), out.done());
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    // An event that never ends: 1 MiB and a little, without a blank line.
    QByteArray flood = "Event: VarSet\r\nValue: ";
    flood += QByteArray(ami::kMaxMessage + 16, 'x');
    pbx.send(flood);
    ASSERT_TRUE(within(10000, [&] { return !ami->isConnected(); }));
    EXPECT_TRUE(log.contains("[AMI] A message went past 1 MiB: dropped, reconnecting"));
    clock->advance(5s);
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    EXPECT_EQ(pbx.connections, 2);
}

TEST_F(AMIConnectionTest, ThePlainLoginToAHostOffThisMachineCarriesAWarning) {
    AMISettings s = settingsFor(9);
    for (const auto& [host, tls, warned] : {std::tuple{"127.0.0.1", false, false}, std::tuple{"localhost", false, false},
                                            std::tuple{"192.0.2.10", false, true}, std::tuple{"192.0.2.10", true, false}}) {
        s.host = host;
        s.useTLS = tls;
        ami->connectTo(s);
        EXPECT_EQ(ami->cleartextWarning().has_value(), warned) << host << tls;
        if (warned) {
            EXPECT_TRUE(ami->cleartextWarning()->contains("192.0.2.10"));
        }
        ami->disconnect();
    }
}

// ---- TLS and the certificate pin

class AMITlsTest : public AMIConnectionTest {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        first_ = new TestCertificate(TestCertificate::make(dir_->path(), "first"));
        second_ = new TestCertificate(TestCertificate::make(dir_->path(), "second"));
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
        delete dir_;
    }
    static AMISettings tlsSettings(quint16 port, bool trust) {
        AMISettings s = settingsFor(port);
        s.useTLS = true;
        s.trustPbxCertificate = trust;
        return s;
    }
    static inline QTemporaryDir* dir_ = nullptr;
    static inline TestCertificate* first_ = nullptr;
    static inline TestCertificate* second_ = nullptr;
};

TEST_F(AMITlsTest, TheFirstCertificateIsPinnedAndShownAndASecondIsRefusedBeforeAnyLogin) {
    ASSERT_EQ(first_->fingerprint.size(), 64);
    ASSERT_NE(first_->fingerprint, second_->fingerprint);
    AMIStandIn pbx(first_);
    LogCapture log;
    QStringList shown;
    QObject::connect(ami.get(), &AMIManager::certificatePinned, [&](const QString& fp) { shown << fp; });
    Outcome out;
    ami->connectTo(tlsSettings(pbx.port(), true), out.done());
    ASSERT_TRUE(within(10000, [&] { return out.result.has_value(); }));
    ASSERT_TRUE(out.ok()) << out.error().toStdString();
    EXPECT_EQ(shown, QStringList{first_->fingerprint});
    EXPECT_EQ(pins, QStringList{first_->fingerprint});
    EXPECT_EQ(ami->trustedFingerprint(), first_->fingerprint);
    EXPECT_TRUE(log.contains("[AMI] Pinning the PBX certificate on first trust: " + first_->fingerprint));
    EXPECT_EQ(AMIManager::sha256Fingerprint(first_->certificate), first_->fingerprint);

    // The same PBX again, pin in lower case: still trusted, not pinned again.
    AMISettings again = tlsSettings(pbx.port(), true);
    again.trustedCertificateFingerprint = first_->fingerprint.toLower();
    Outcome same;
    ami->connectTo(again, same.done());
    ASSERT_TRUE(within(10000, [&] { return same.result.has_value(); }));
    EXPECT_TRUE(same.ok()) << same.error().toStdString();
    EXPECT_EQ(pins.size(), 1);

    // Another certificate on the pinned settings: refused with the sentence, and the
    // impostor never sees a Login.
    AMIStandIn impostor(second_);
    AMISettings pinned = tlsSettings(impostor.port(), true);
    pinned.trustedCertificateFingerprint = first_->fingerprint;
    Outcome refused;
    ami->connectTo(pinned, refused.done());
    ASSERT_TRUE(within(10000, [&] { return refused.result.has_value(); }));
    EXPECT_EQ(refused.error(), QString::fromUtf8(AMIManager::kMismatchText));
    EXPECT_EQ(ami->connectionError(), QString::fromUtf8(AMIManager::kMismatchText));
    EXPECT_FALSE(ami->isConnected());
    QTest::qWait(100);
    EXPECT_TRUE(impostor.received.isEmpty());
    EXPECT_EQ(pins.size(), 1);
}

TEST_F(AMITlsTest, AServerThatNeverAnswersTheHandshakeIsGivenUpAfterFiveSeconds) {
    // It takes the connection and says nothing: no TLS, no greeting.
    QTcpServer mute;
    mute.listen(QHostAddress::LocalHost, 0);
    QList<QTcpSocket*> held;
    QObject::connect(&mute, &QTcpServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* s = mute.nextPendingConnection()) held << s;
    });
    Outcome out;
    ami->connectTo(tlsSettings(mute.serverPort(), true), out.done());
    ASSERT_TRUE(within(5000, [&] { return held.size() == 1; }));
    clock->advance(4999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(out.result);
    clock->advance(1ms);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.error(), "Connection timeout");
    EXPECT_FALSE(ami->isConnected());
    // The attempt is closed, not left to become ready later without a login.
    ASSERT_TRUE(within(5000, [&] { return held.first()->state() != QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(pins.isEmpty());
}

TEST_F(AMITlsTest, WithoutTrustAnUntrustedCertificateIsRefusedWhateverIsPinned) {
    AMIStandIn pbx(first_);
    AMISettings s = tlsSettings(pbx.port(), false);
    s.trustedCertificateFingerprint = first_->fingerprint;  // has no say with trust off
    Outcome out;
    ami->connectTo(s, out.done());
    ASSERT_TRUE(within(10000, [&] { return out.result.has_value(); }));
    EXPECT_FALSE(out.ok());
    EXPECT_TRUE(ami->connectionError());
    EXPECT_FALSE(ami->isConnected());
    QTest::qWait(100);
    EXPECT_TRUE(pbx.received.isEmpty());
    EXPECT_TRUE(pins.isEmpty());
}

TEST_F(AMITlsTest, WithoutTrustACertificateFromATrustedAuthorityIsTaken) {
    // The test's own authority goes into this client's configuration only.
    AMIStandIn pbx(first_);
    AMIManager trusting(AMIManager::Options{clock, {}, {first_->certificate}});
    Outcome out;
    trusting.connectTo(tlsSettings(pbx.port(), false), out.done());
    ASSERT_TRUE(within(10000, [&] { return out.result.has_value(); }));
    EXPECT_TRUE(out.ok()) << out.error().toStdString();
}

}  // namespace

// The PBX page and its AMI part over the real AMI client and the scripted AMI stand-in: the
// port texts, each transport's remembered port, the live test's outcomes, trust on first use
// with the pin shown, the mode choice handed to the AMI client and the agent relay, and what
// the agent part shows from provisioning.
#include "support.hpp"

#include "calls/tests/handclock.hpp"
#include "pbx/tests/standin.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings-window/amisectionmodel.hpp"
#include "settings-window/pbxpagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"

#include <QTcpServer>
#include <QTest>

namespace {

using namespace std::chrono_literals;
using amitest::AMIStandIn;
using amitest::TestCertificate;
using swtest::StoreTest;
using swtest::within;

class AMISectionTest : public StoreTest {
protected:
    // The base SetUp comes first because everything below needs store_. The section gets plain
    // pointers to the store, window and client; setWindow() is what lets window.apply() reach it.
    void SetUp() override {
        StoreTest::SetUp();
        AMIManager::Options options;
        options.clock = clock;
        // As the launch does: a certificate trusted on first use goes into the store.
        options.savePin = [this](const QString& fingerprint) {
            // Reads the whole record, changes one field and writes it back, so a pin arriving in
            // the middle of a test leaves host, ports and login as they were stored.
            AMISettings s = store_->amiSettings();
            s.trustedCertificateFingerprint = fingerprint;
            store_->setAmiSettings(s);
            store_->saveSettings();
        };
        ami = std::make_unique<AMIManager>(std::move(options));
        section.setSettings(store_.get());
        section.setWindow(&window);
        section.setAmi(ami.get());
    }
    // The client is stopped before the base teardown, because its savePin callback writes to
    // store_.
    void TearDown() override {
        ami->disconnect();
        StoreTest::TearDown();
    }
    // Changes the stored record behind the section's back. The section shows the change only after
    // section.load(), so tests call that next unless they check the unloaded state.
    void storeAmi(const std::function<void(AMISettings&)>& change) {
        AMISettings s = store_->amiSettings();
        change(s);
        store_->setAmiSettings(s);
        store_->saveSettings();
    }
    // Saves as the window's Apply does, then runs the event loop so that work queued by the save
    // is done before the test reads the store.
    void apply() {
        window.apply();
        ASSERT_TRUE(within(2000, [] { return true; }));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Runs one live test with the section's current, possibly unsaved, edits and returns its
    // result text. The optional callback runs while the test is in flight, which is where a test
    // can move the hand clock. The 10 seconds are real time and only bound a hang.
    QString runTest(const std::function<void()>& meanwhile = {}) {
        section.testConnection();
        EXPECT_TRUE(section.isTesting());
        EXPECT_FALSE(section.canTest()) << "one test at a time";
        if (meanwhile) meanwhile();
        EXPECT_TRUE(within(10000, [&] { return !section.isTesting(); }));
        return section.testResult();
    }

    std::shared_ptr<testsupport::HandClock> clock = std::make_shared<testsupport::HandClock>();
    // Members are destroyed in reverse order, so the section goes before the window and the client
    // it points to. Keep it declared last.
    std::unique_ptr<AMIManager> ami;
    SettingsWindowModel window;
    AMISectionModel section;
};

// Each row runs once per transport. For example "65536" is one past the range, so it stores 5038
// for plain and 5039 for TLS, while "65535" is stored as typed in both.
TEST_F(AMISectionTest, APortTextIsAWholeNumberWithinZeroTo65535ElseTheTransportsDefault) {
    struct Row {
        const char* text;
        int plain;  // stored for the plain transport
        int tls;    // stored for the TLS transport
    };
    // The rows cover both ends of the range, a leading plus, a number too large for 64 bits, empty
    // text, a leading space, trailing letters, a decimal point and non-ASCII digits. "0" is a
    // valid port text here and does not fall back to the default.
    const Row rows[] = {
        {"6000", 6000, 6000},    {"+6001", 6001, 6001},   {"0", 0, 0},
        {"65535", 65535, 65535}, {"65536", 5038, 5039},   {"-1", 5038, 5039},
        {"70000", 5038, 5039},   {"99999999999999999999", 5038, 5039},
        {"", 5038, 5039},        {" 6000", 5038, 5039},   {"60a", 5038, 5039},
        {"6000.0", 5038, 5039},  {"٦٠٠٠", 5038, 5039},
    };
    for (const Row& row : rows) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(row.text) + (tls ? " over TLS" : " plain"));
            storeAmi([&](AMISettings& s) {
                s.useTLS = tls;
                s.enabled = false;  // nothing to connect
                // 1 and 2 match no expected value in the table, so a port that was not written, or
                // was written to the wrong transport, cannot pass by chance.
                s.port = 1;
                s.tlsPort = 2;
            });
            // Loading after the store change gives the section the row's transport; setPort()
            // edits the text of whichever transport is selected.
            section.load();
            section.setPort(QString::fromUtf8(row.text));
            apply();
            EXPECT_EQ(tls ? store_->amiSettings().tlsPort : store_->amiSettings().port, tls ? row.tls : row.plain);
            // The other transport keeps what it had.
            EXPECT_EQ(tls ? store_->amiSettings().port : store_->amiSettings().tlsPort, tls ? 1 : 2);
        }
    }
}

// The port text belongs to the selected transport: 5038 becomes 6000, the switch shows 5039, that
// becomes 6001, and switching back and forth brings each one back. One apply then stores both
// numbers, not just the visible one.
TEST_F(AMISectionTest, EachTransportKeepsItsOwnPortTextWhileTheUserSwitches) {
    storeAmi([](AMISettings& s) { s.enabled = false; });
    section.load();
    EXPECT_EQ(section.port(), "5038");
    section.setPort("6000");
    section.setUseTLS(true);
    EXPECT_EQ(section.port(), "5039") << "a new record's TLS port";
    section.setPort("6001");
    section.setUseTLS(false);
    EXPECT_EQ(section.port(), "6000");
    section.setUseTLS(true);
    EXPECT_EQ(section.port(), "6001");
    apply();
    EXPECT_EQ(store_->amiSettings().port, 6000);
    EXPECT_EQ(store_->amiSettings().tlsPort, 6001);
    EXPECT_TRUE(store_->amiSettings().useTLS);
}

TEST_F(AMISectionTest, TestAgainstTheStandInSucceedsOrSaysWhyWithoutStoringAnything) {
    struct Row {
        AMIStandIn::LoginReply reply;
        const char* result;
    };
    const Row rows[] = {
        {AMIStandIn::LoginReply::accept, "✅ Success"},
        {AMIStandIn::LoginReply::refuseWithMessage, "❌ AMI login failed: Authentication failed"},
        {AMIStandIn::LoginReply::refuseBare, "❌ AMI login failed: Unknown error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        AMIStandIn pbx;
        pbx.loginReply = row.reply;
        storeAmi([](AMISettings& s) {
            s.enabled = true;
            s.host = "";
        });
        // Taken after the row's own store change and before the edits, so any difference later
        // comes from editing or testing.
        const auto before = swtest::snapshot_of(home_.path());
        section.load();
        section.setHost("127.0.0.1");
        section.setPort(QString::number(pbx.port()));
        section.setUsername("admin");
        section.setPassword("s3cret");
        EXPECT_EQ(runTest(), QString::fromUtf8(row.result));
        EXPECT_EQ(section.testSucceeded(), row.reply == AMIStandIn::LoginReply::accept);
        // Fatal on purpose: last() on an empty list is not allowed, and the next two checks call
        // it.
        ASSERT_FALSE(pbx.actions("Login").isEmpty());
        EXPECT_EQ(pbx.actions("Login").last().value("Username"), "admin");
        EXPECT_EQ(pbx.actions("Login").last().value("Secret"), "s3cret");
        EXPECT_EQ(swtest::snapshot_of(home_.path()), before) << "a test stores nothing";
        EXPECT_TRUE(section.canTest());
        // The accepted row leaves the client logged in; the next row must start disconnected.
        ami->disconnect();
    }
}

// The listener takes the connection but never sends a byte, so with TLS on the handshake cannot
// finish. The limit is exactly 5000 ms on the hand clock: still testing at 4999, timed out one
// millisecond later.
TEST_F(AMISectionTest, AServerThatNeverAnswersGivesConnectionTimeoutAfterFiveSeconds) {
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    // Sockets from nextPendingConnection() belong to the server, so they stay open until it is
    // destroyed at the end of the test. The list only shows that a connection has arrived.
    QList<QTcpSocket*> held;
    QObject::connect(&mute, &QTcpServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* s = mute.nextPendingConnection()) held << s;
    });
    storeAmi([](AMISettings& s) { s.enabled = true; });
    section.load();
    section.setHost("127.0.0.1");
    // Transport before port, because each transport has its own port text; the other way round the
    // number would land on the plain one.
    section.setUseTLS(true);
    section.setPort(QString::number(mute.serverPort()));
    const QString result = runTest([&] {
        // The clock moves only once the connection has been accepted, so the outcome is silence
        // from a reached server and not a connection that never got through.
        ASSERT_TRUE(within(5000, [&] { return !held.isEmpty(); }));
        clock->advance(4999ms);
        QCoreApplication::processEvents();
        EXPECT_TRUE(section.isTesting());
        clock->advance(1ms);
    });
    EXPECT_EQ(result, "❌ Connection timeout");
    EXPECT_FALSE(section.testSucceeded());
}

// Adds two certificates to the AMI fixture, made once and shared by the suite's tests, which only
// read them.
class AMISectionTlsTest : public AMISectionTest {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        first_ = new TestCertificate(TestCertificate::make(dir_->path(), "first"));
        second_ = new TestCertificate(TestCertificate::make(dir_->path(), "second"));
    }
    // The certificates go before the temporary directory they were made in.
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
        delete dir_;
    }
    // Formats a fingerprint the way the page shows it, so "a1b2c3" gives "a1:b2:c3" and empty text
    // stays empty. The store keeps the form without colons.
    static QString colons(const QString& hex) {
        QStringList pairs;
        for (qsizetype i = 0; i < hex.size(); i += 2) pairs << hex.mid(i, 2);
        return pairs.join(u':');
    }
    static inline QTemporaryDir* dir_ = nullptr;
    static inline TestCertificate* first_ = nullptr;
    static inline TestCertificate* second_ = nullptr;
};

// Follows one pin through its life: none, recorded by the first successful test, kept by Apply,
// held against another certificate, then dropped when trust is saved off. Each step starts from
// the state the one before it left.
TEST_F(AMISectionTlsTest, WithTrustOnTheFirstCertificateIsPinnedAndShownAndASecondIsRefused) {
    AMIStandIn pbx(first_);
    storeAmi([](AMISettings& s) { s.enabled = true; });
    section.load();
    section.setHost("127.0.0.1");
    section.setUseTLS(true);
    section.setPort(QString::number(pbx.port()));
    section.setTrustPbxCertificate(true);
    EXPECT_EQ(section.pinnedFingerprint(), "") << "nothing trusted yet";
    EXPECT_EQ(runTest(), "✅ Success");
    // The pin is in the store before any Apply. It got there through the fixture's savePin
    // callback, which is the one thing a live test with trust on writes.
    EXPECT_EQ(store_->amiSettings().trustedCertificateFingerprint, first_->fingerprint);
    EXPECT_EQ(section.pinnedFingerprint(), colons(first_->fingerprint));

    // Saved with trust on: the pin the client recorded stays.
    apply();
    // The stored record is enabled, so Apply also connects. This waits for that connection to
    // check that a later handshake with the same certificate leaves the pin alone.
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    EXPECT_EQ(store_->amiSettings().trustedCertificateFingerprint, first_->fingerprint);
    EXPECT_EQ(section.pinnedFingerprint(), colons(first_->fingerprint));

    // Another certificate on the same settings: refused with the client's sentence.
    AMIStandIn impostor(second_);
    section.setPort(QString::number(impostor.port()));
    EXPECT_EQ(runTest(), QStringLiteral("❌ ") + QString::fromUtf8(AMIManager::kMismatchText));
    EXPECT_EQ(section.connectionError(), QString::fromUtf8(AMIManager::kMismatchText));
    // The refusal comes before the login is sent, so the second server never sees the user name or
    // secret.
    EXPECT_TRUE(impostor.actions("Login").isEmpty());
    EXPECT_EQ(store_->amiSettings().trustedCertificateFingerprint, first_->fingerprint);

    // Trust off and saved: the pin is forgotten and no longer shown.
    section.setTrustPbxCertificate(false);
    // The display clears with the switch, but the stored pin goes only with the apply() below.
    EXPECT_EQ(section.pinnedFingerprint(), "");
    apply();
    EXPECT_EQ(store_->amiSettings().trustedCertificateFingerprint, "");
}

// The switch acts at once, without Apply. The unsaved user name must reach neither the store nor
// the server, so both are checked for "stored-user".
TEST_F(AMISectionTest, TheEnableSwitchStoresOnlyEnabledAndConnectsWithTheStoredRecord) {
    AMIStandIn pbx;
    storeAmi([&](AMISettings& s) {
        s.enabled = false;
        s.host = "127.0.0.1";
        s.port = pbx.port();
        s.username = "stored-user";
    });
    section.load();
    section.setUsername("unsaved-edit");
    section.toggleEnabled(true);
    EXPECT_TRUE(store_->amiSettings().enabled);
    EXPECT_EQ(store_->amiSettings().username, "stored-user");
    ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
    EXPECT_EQ(pbx.actions("Login").last().value("Username"), "stored-user");
    EXPECT_EQ(section.statusText(), "Connected");
    EXPECT_EQ(section.statusColor(), "green");
    section.toggleEnabled(false);
    ASSERT_TRUE(within(2000, [&] { return !ami->isConnected(); }));
    EXPECT_FALSE(store_->amiSettings().enabled);
    EXPECT_EQ(section.statusText(), "Disabled");
    EXPECT_EQ(section.statusColor(), "gray");
}

// A section that was never loaded holds no copy of the record. Applying it must not write its
// blank fields over the stored host, so the files on disk are compared as well as the value.
TEST_F(AMISectionTest, ASaveBeforeTheSectionLoadedStoresNothing) {
    storeAmi([](AMISettings& s) { s.host = "pbx.example.com"; });
    const auto before = swtest::snapshot_of(home_.path());
    apply();
    EXPECT_EQ(swtest::snapshot_of(home_.path()), before);
    EXPECT_EQ(store_->amiSettings().host, "pbx.example.com");
}

// ---- The mode picker

class PBXModeTest : public AMISectionTest {
protected:
    // The AMI fixture's SetUp makes the store and client that the page is given here, so it has to
    // run first.
    void SetUp() override {
        AMISectionTest::SetUp();
        provisioning = makeProvisioning(true);
        page.setSettings(store_.get());
        page.setAmi(ami.get());
        page.setProvisioning(provisioning.get());
    }
    // Builds a relay manager over a known stored config. The config is saved before the manager is
    // made, since nothing here hands it over in any other way. With anyActive false all three
    // sessions are inactive, because the second is copied from the first and the third is always
    // off.
    std::unique_ptr<ProvisioningManager> makeProvisioning(bool provisioned, bool withServer = true, bool anyActive = true) {
        // Clears what an earlier call stored; otherwise asking for an unprovisioned manager after
        // a provisioned one would still find a config.
        secure_->deleteData(ProvisioningManager::storageKey);
        if (provisioned) {
            ProvisioningConfig c;
            ProvisionedSession a;
            a.sipExtension = "201";
            a.sessionToken = SecretText::fromString("t1");
            a.isActive = anyActive;
            ProvisionedSession b = a;
            b.sipExtension = "202";
            ProvisionedSession off = a;
            off.sipExtension = "299";
            off.isActive = false;
            // The inactive session sits between the active ones, so a page that took sessions by
            // position instead of by their flag would show 299.
            c.sessions = {a, off, b};
            c.wsUrl = "wss://relay.example.net/ws/phone";
            if (withServer) c.serverName = "Cluj Office PBX";
            EXPECT_TRUE(secure_->saveSecureCodable(c, ProvisioningManager::storageKey));
        }
        auto p = std::make_unique<ProvisioningManager>(ProvisioningManager::defaultEndpoints(), secure_.get());
        // Counts the requests to open the relay instead of opening a socket, so relayOpened is the
        // number of times a mode change asked for it.
        p->hooks().connectWebSocket = [this] { ++relayOpened; };
        return p;
    }
    // Declared before the page so that it outlives it.
    std::unique_ptr<ProvisioningManager> provisioning;
    PBXPageModel page;
    int relayOpened = 0;
};

// Each row sets a starting state, changes the mode by the picker or directly in the store, and
// checks the connection, the relay and what was stored. Going to agent from a connected AMI, for
// example, ends disconnected, with enabled stored as false and one relay open.
TEST_F(PBXModeTest, EveryModeChangeIsStoredAndHandedToTheAMIClientAndTheRelay) {
    struct Row {
        const char* name;
        PBXConnectionMode from, to;
        bool amiEnabled;
        bool hostSet;
        bool amiConnectedBefore;
        bool provisioned;
        ProvisioningWSStatus ws;
        bool viaPicker;  // else set in the store, as provisioning does
        bool connectedAfter;
        bool enabledAfter;
        int relayOpens;
    };
    using M = PBXConnectionMode;
    using W = ProvisioningWSStatus;
    // enabledAfter is not the same as connectedAfter: AMI without a host stays enabled but does
    // not connect. Choosing agent or disabled stores enabled as false even where AMI was not
    // connected.
    const Row rows[] = {
        {"AMI on with a host connects", M::disabled, M::ami, true, true, false, true, W::disconnected, true, true, true, 0},
        {"AMI again while connected connects again", M::disabled, M::ami, true, true, true, true, W::disconnected, true, true, true, 0},
        {"AMI off stores the mode only", M::disabled, M::ami, false, true, false, true, W::disconnected, true, false, false, 0},
        {"AMI without host stores the mode only", M::disabled, M::ami, true, false, false, true, W::disconnected, true, false, true, 0},
        {"agent disconnects AMI, turns it off, opens the relay", M::ami, M::agent, true, true, true, true, W::disconnected, true, false, false, 1},
        {"agent from provisioning does the same", M::ami, M::agent, true, true, true, true, W::disconnected, false, false, false, 1},
        {"agent while the relay connects opens nothing", M::ami, M::agent, true, true, false, true, W::connecting, true, false, false, 0},
        {"agent while the relay reconnects opens nothing", M::ami, M::agent, true, true, false, true, W::reconnecting, true, false, false, 0},
        {"agent unprovisioned opens nothing", M::ami, M::agent, true, true, false, false, W::disconnected, true, false, false, 0},
        {"disabled disconnects AMI and turns it off", M::ami, M::disabled, true, true, true, true, W::disconnected, true, false, false, 0},
        {"disabled after agent leaves the relay", M::agent, M::disabled, false, true, false, true, W::connected, true, false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AMIStandIn pbx;
        provisioning = makeProvisioning(row.provisioned);
        provisioning->setWsStatus(row.ws);
        page.setProvisioning(provisioning.get());
        // The starting point is set while the page does not watch.
        page.setSettings(nullptr);
        storeAmi([&](AMISettings& s) {
            s.enabled = row.amiEnabled;
            s.host = row.hostSet ? "127.0.0.1" : "";
            s.port = pbx.port();
        });
        store_->setPbxConnectionMode(row.from);
        // The page watches again only now, with the starting mode already stored, so the change
        // further down is the first one it sees.
        page.setSettings(store_.get());
        ami->disconnect();
        // Anything counted while the starting point was set up is dropped, so relayOpens counts
        // the row's own change.
        relayOpened = 0;
        if (row.amiConnectedBefore) {
            // Connects the client directly with a copy of the record, so the stored enabled flag
            // and host stay as the row set them.
            AMISettings s = store_->amiSettings();
            s.enabled = true;
            s.host = "127.0.0.1";
            ami->connectTo(s);
            ASSERT_TRUE(within(5000, [&] { return ami->isConnected(); }));
        }
        // For the row that picks AMI while connected, isConnected() is true before and after. Only
        // a higher login count shows that a new connection was made.
        const int loginsBefore = static_cast<int>(pbx.actions("Login").size());
        if (row.viaPicker)
            page.setMode(static_cast<int>(row.to));
        else
            store_->setPbxConnectionMode(row.to);
        // A fixed wait, because many rows expect nothing to happen. within() would return at once
        // when the expected state already holds, before an unwanted connection or relay call had
        // time to show.
        QTest::qWait(300);
        EXPECT_TRUE(within(3000, [&] { return ami->isConnected() == row.connectedAfter; }));
        if (row.connectedAfter) {
            EXPECT_GT(pbx.actions("Login").size(), loginsBefore) << "a new connection logged in";
        }
        EXPECT_EQ(relayOpened, row.relayOpens);
        // Reads through a relaunched store and not store_, so a change held only in memory fails.
        // Nothing here calls Apply or saveSettings() after the mode change.
        auto reread = relaunch();
        EXPECT_EQ(reread->pbxConnectionMode(), row.to) << "stored at once";
        EXPECT_EQ(reread->amiSettings().enabled, row.enabledAfter);
    }
}

TEST_F(PBXModeTest, TheAgentPartShowsTheRelayAndWhatProvisioningConfigured) {
    EXPECT_TRUE(page.isProvisioned());
    EXPECT_EQ(page.extensions(), "201, 202") << "active sessions only, in order";
    EXPECT_EQ(page.sessionsText(), "2 active");
    EXPECT_TRUE(page.hasServerName());
    EXPECT_EQ(page.serverName(), "Cluj Office PBX");
    EXPECT_EQ(page.wsUrl(), "wss://relay.example.net/ws/phone");
    const std::tuple<ProvisioningWSStatus, const char*, const char*> states[] = {
        {ProvisioningWSStatus::disconnected, "Disconnected", "red"},
        {ProvisioningWSStatus::connecting, "Connecting...", "blue"},
        {ProvisioningWSStatus::connected, "Connected", "green"},
        {ProvisioningWSStatus::reconnecting, "Reconnecting...", "orange"},
    };
    // The page follows each status change without being given the manager again.
    for (const auto& [status, text, colour] : states) {
        provisioning->setWsStatus(status);
        EXPECT_EQ(page.wsStatusText(), text);
        EXPECT_EQ(page.wsStatusColor(), colour);
    }

    // A config without a server name and with no active session: the name is reported as missing,
    // the extension text is empty and the count reads "0 active".
    provisioning = makeProvisioning(true, false, false);
    page.setProvisioning(provisioning.get());
    EXPECT_FALSE(page.hasServerName());
    EXPECT_EQ(page.extensions(), "");
    EXPECT_EQ(page.sessionsText(), "0 active");

    // With no stored config at all, hasConfig() is false as well as isProvisioned().
    provisioning = makeProvisioning(false);
    page.setProvisioning(provisioning.get());
    EXPECT_FALSE(page.isProvisioned());
    EXPECT_FALSE(page.hasConfig());
}

}  // namespace

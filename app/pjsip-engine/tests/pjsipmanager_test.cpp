// PJSIPManager through SIPManager's operations against the fake bridge, whose events come
// from a thread of its own with buffers it overwrites after each callback, and a hand clock
// for every timer.
#include "pjsipmanager.hpp"

#include "audio/virtual.hpp"
#include "calls/kelvormanager.hpp"
#include "calls/tests/handclock.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"
#include "testing/fakebridge.hpp"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimeZone>
#include <QSettings>
#include <QTemporaryDir>
#include <QDir>

#include <array>
#include <set>
#include <type_traits>
#include <vector>

namespace pjsipmanager_test {

using namespace std::chrono_literals;
using fakebridge::FakeBridge;
using testsupport::within;

// The header as C++ sees it: the records keep the bridge's field order and widths.
static_assert(std::is_standard_layout_v<PJNetworkConfig> && std::is_standard_layout_v<PJAccountConfig>);
// The tests fill this record field by field and hand it over whole, so a field added or widened in
// the header stops the build here instead of shifting the numbers the polls read.
static_assert(sizeof(PJStreamStat) == 32);
// The size alone would not notice two fields of equal width trading places, so one offset in the
// middle and one near the end are pinned as well. With rx_discard at 28 in a record of 32 bytes,
// four bytes are left for it.
static_assert(offsetof(PJStreamStat, rx_jitter_ms) == 12 && offsetof(PJStreamStat, rx_discard) == 28);

// One fake serves the whole process. What a test scripts or records there would still be present
// in the next test if SetUp did not reset it.
FakeBridge& bridge() { return FakeBridge::get(); }

// The password is derived from the user name, so a password found in the bridge tells whose it is:
// "201" gets "secret-of-201". Tests look up statuses and engine ids by the account's id, so they
// keep the copy they registered instead of building a second one.
SIPAccount account(const char* user, const char* domain = "pbx.example.com", int port = 5060) {
    SIPAccount a;
    a.username = QString::fromUtf8(user);
    a.name = QString::fromUtf8(user);
    a.domain = QString::fromUtf8(domain);
    a.port = port;
    a.password = SecretText::fromUtf8("secret-of-" + std::string(user));
    return a;
}

// Builds an adapter that is ready but not started, so a test can still change settings, script the
// bridge or try operations before start(). Timers and the adapter's idea of the present both come
// from the hand clock, and nothing timed happens until a test advances it.
class PJSIPTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // The system's device changes come from the virtual driver, never from a card of this machine.
        platform::audio::virt::reset();
        // Clears the recorded calls, scripted results and engine ids of the test before. Tests
        // rely on this when they read calls()[0] as their own first call, or expect the first
        // account and the first call to get number 0.
        bridge().reset();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        clock = std::make_shared<testsupport::HandClock>();
        PJSIPEnvironment env;
        env.scheduler = clock;
        // The date is the fixed epoch plus whatever the hand clock shows, so timers and time
        // stamps move together: advance(7s) fires what is due within seven seconds and also makes
        // a connected call seven seconds long.
        env.now = [this] {
            return epoch.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
        };
        // The table is read at each lookup, not copied, so a test may fill dns after the manager
        // was built. A host that is not in it resolves to an empty list, and no real name lookup
        // takes place.
        env.resolveHostIPv4 = [this](const std::string& host) {
            const auto it = dns.find(host);
            return it == dns.end() ? std::vector<std::string>{} : it->second;
        };
        env.version = QStringLiteral("9.9.9");
        manager = std::make_unique<PJSIPManager>(settings.get(), env);
        manager->setCommandHooks(nullptr);
        manager->setRingtones(nullptr);
        manager->neighbours().settings = settings.get();
        // Keeps the event name, the call's id and the duration in the order of arrival. Tests
        // clear the list before the step they examine and can then demand exactly one event from
        // it.
        manager->neighbours().pushCustomApiEvent = [this](const QString& event, const ActiveCall& call,
                                                          std::optional<int> seconds) {
            events << Event{event, call.id, seconds};
        };
    }
    // The adapter goes first, while the bridge, the settings and the lambdas that captured this
    // fixture are still usable: destroying a started adapter still calls the bridge's shutdown.
    void TearDown() override { manager.reset(); }

    // Separate from SetUp because some tests change the network settings or script a refusal
    // first, and the start already reads both. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void start() { ASSERT_TRUE(manager->initialize().has_value()); }
    // Registers accounts the settings also hold; gives their engine ids.
    void addAccounts(const QList<SIPAccount>& list) {
        // The settings must hold the list before the first registration, because the access list
        // given to the bridge is made from the settings' accounts. With no scripted results the
        // fake hands out the lowest free id, so on a fresh bridge the first account gets 0 and the
        // second 1.
        settings->setAccounts(list);
        for (const auto& a : list) ASSERT_TRUE(manager->registerAccount(a).has_value());
    }
    // Lets the posted bridge events run.
    void settle() { within(50, [] { return false; }); }

    // Gives a copy, which later changes to the call do not reach, so tests ask again after each
    // step. An empty result means the call has left the published list; an ended call is still
    // found here until its removal.
    std::optional<ActiveCall> published(const QString& id) const {
        for (const auto& c : manager->activeCalls())
            if (c.id == id) return c;
        return std::nullopt;
    }
    QStringList eventNames() const {
        QStringList out;
        for (const auto& e : events) out << e.name;
        return out;
    }

    // An empty duration is not the same as zero: an unanswered outgoing call ends with
    // "call_ended" and 0 seconds, while "call_missed" and "call_rejected" carry none.
    struct Event {
        QString name;
        QString callId;
        std::optional<int> seconds;
    };
    QList<Event> events;
    QDateTime epoch = QDateTime(QDate(2026, 3, 2), QTime(9, 0), QTimeZone::utc());
    std::map<std::string, std::vector<std::string>> dns;
    // The order of these members matters. The settings point to the secure store and the manager
    // points to the settings, and members are destroyed from the last to the first, so each goes
    // before what it uses.
    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<testsupport::HandClock> clock;
    std::unique_ptr<PJSIPManager> manager;
};

// ---- life cycle

TEST_F(PJSIPTest, StartConfiguresTheBridgeInOrderAndASecondStartDoesNothing) {
    // The settings are changed before start() because configure_network is the first call the
    // bridge gets, ahead of init.
    NetworkSettings network = settings->networkSettings();
    network.stunEnabled = true;
    network.stunServer = QString();  // enabled without a server: no STUN
    network.localSipPort = 5062;
    network.iceEnabled = true;
    settings->setNetworkSettings(network);
    start();
    const auto calls = bridge().calls();
    ASSERT_GE(calls.size(), 3u);
    // The port 5062 and ice=1 come from the settings made above. STUN is reported as null and off
    // although it was enabled, because an empty server name cancels the switch. The remaining
    // values are the settings' defaults.
    EXPECT_EQ(calls[0], "configure_network(stun=null stun_enabled=0 port=5062 rtp=10000-20000 keepalive=30 ice=1 rport=1 tls_verify=1)");
    EXPECT_EQ(calls[1], "set_user_agent(TalvanePhone/9.9.9)");
    EXPECT_EQ(calls[2], "init()");
    // Looked up by name, since only the first three calls have a fixed place in this test.
    EXPECT_EQ(bridge().callsNamed("set_sip_trace"), std::vector<std::string>{"set_sip_trace(0)"});
    EXPECT_TRUE(manager->networkSummary().contains(QStringLiteral("STUN=off")));
    EXPECT_TRUE(manager->isInitialized());

    // The total number of recorded calls is compared, so a second start that repeats even one
    // harmless configuration call would fail here.
    const auto before = bridge().calls().size();
    EXPECT_TRUE(manager->initialize().has_value());
    EXPECT_EQ(bridge().calls().size(), before);
}

// The build without pjproject: the start is refused with the bridge's reason, never a
// silent engine that does nothing.
TEST_F(PJSIPTest, ARefusedStartSaysWhyAndLeavesTheEngineStopped) {
    // The reason comes from the fake's initError, which the adapter puts behind its own "PJSIP
    // init failed: " prefix.
    bridge().initResult = -1;
    const auto result = manager->initialize();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SIPError::Kind::notInitialized);
    EXPECT_FALSE(manager->isInitialized());
    EXPECT_EQ(manager->currentError(), QStringLiteral("PJSIP init failed: pjproject is not available in this build"));
    const auto placed = manager->makeCall(QStringLiteral("200"));
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind, SIPError::Kind::notInitialized);
    // On an engine that is not started the registration returns an error. A running engine that
    // has no slot left behaves differently: the call succeeds and the failure shows in the
    // account's status, as the test of the ninth account checks.
    EXPECT_FALSE(manager->registerAccount(account("201")).has_value());
    EXPECT_TRUE(bridge().callsNamed("add_account").empty());
}

TEST_F(PJSIPTest, ShutdownStopsTheBridgeOnceAndForgetsAccountsAndCalls) {
    manager->shutdown();  // not started: the bridge is not called
    EXPECT_TRUE(bridge().callsNamed("shutdown").empty());
    start();
    addAccounts({account("201")});
    bridge().incoming(0, 0, "sip:300@pbx", "Bob");
    settle();
    ASSERT_EQ(manager->activeCalls().size(), 1);
    manager->shutdown();
    EXPECT_EQ(bridge().callsNamed("shutdown").size(), 1u);
    // The open call is hung up at the bridge as part of stopping. The calls are gone from the
    // adapter at once, without waiting for the bridge to report their end.
    EXPECT_EQ(bridge().callsNamed("hangup_call"), std::vector<std::string>{"hangup_call(0)"});
    EXPECT_FALSE(manager->isInitialized());
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_FALSE(manager->incomingCall());
    EXPECT_FALSE(manager->engineAccount(settings->accounts().first().id));
}

// The bridge's events come on its own thread and its texts are gone once the callback
// returned: the handlers run on the main thread, in the bridge's order, on their own copies.
TEST_F(PJSIPTest, BridgeEventsReachTheMainThreadInOrderWithTheirTexts) {
    start();
    const SIPAccount a = account("201");
    addAccounts({a});
    // Registering the account has already set "Registering...". Another text is put in its place
    // so that the first event, which gives "Registering..." again, is a visible change and the
    // list below really has four entries.
    manager->setOverallRegistrationState(QStringLiteral("(before)"));
    QStringList overall;
    QList<QThread*> threads;
    // The text is read at the moment of the signal, and the thread is noted with it. If two events
    // were merged or handled out of order, the list would be shorter or its texts would be
    // swapped.
    QObject::connect(manager.get(), &SIPManager::overallRegistrationStateChanged, manager.get(), [&] {
        overall << manager->overallRegistrationState();
        threads << QThread::currentThread();
    });
    // All four events are raised in one job while this thread waits for its end. None of them can
    // be handled before the last was raised and its buffers overwritten, so the handlers have only
    // their own copies to read.
    bridge().onBridgeThread([] {
        bridge().registration(0, 0, "Trying");
        bridge().registration(0, 401, "  Unauthorized\r\n");
        bridge().registration(0, 200, "OK");
        bridge().registration(0, 403, "Forbidden by policy");
    });
    ASSERT_TRUE(within(2000, [&] { return overall.size() == 4; }));
    EXPECT_EQ(overall, (QStringList{"Registering...", "Auth Failed", "Registered", "Failed"}));
    for (QThread* t : threads) EXPECT_EQ(t, QCoreApplication::instance()->thread());
    // The last event decides the account's status too. The policy's own words survive in the error
    // text, with the code in front.
    EXPECT_EQ(manager->accountStatuses().value(a.id).error, QStringLiteral("403 Forbidden by policy"));

    // The asserted identity, when present, wins over the From header. The caller is therefore
    // +4930999 and not +4930123, and the name shown is "Alice Example" and not the quoted "Alice".
    bridge().incoming(3, 0, "<sip:+4930123@pbx>", "\"Alice\"", "sip:+4930999@pbx", "Alice Example", "sip:500@pbx");
    ASSERT_TRUE(within(2000, [&] { return manager->incomingCall().has_value(); }));
    EXPECT_EQ(manager->incomingCall()->remoteAddress, QStringLiteral("+4930999"));
    EXPECT_EQ(manager->incomingCall()->displayName, QStringLiteral("Alice Example"));
    EXPECT_EQ(manager->incomingCall()->diversionUri, QStringLiteral("sip:500@pbx"));
    EXPECT_EQ(manager->incomingCall()->accountId, a.id);
}

// ---- codecs

TEST_F(PJSIPTest, CodecPriorityIs254LessThePositionAndZeroWhenUnmatched) {
    // Priority is 254 minus the index of the first matching entry. With {"opus", "PCMU"}, opus
    // stands at index 0 and gets 254, PCMU at index 1 gets 253, and PCMA matches nothing and gets
    // 0.
    struct Row {
        const char* codec;
        QStringList preferred;
        int priority;
    };
    const Row rows[] = {
        {"opus/48000/2", {"opus", "PCMU"}, 254},
        {"PCMU/8000/1", {"opus", "PCMU"}, 253},
        {"PCMU/8000/1", {"pcmu/8000/1/extra"}, 254},  // either may be the other's prefix, case ignored
        {"PCMA/8000/1", {"opus", "PCMU"}, 0},
        {"G722/16000/1", {}, 0},
        {"G722/16000/1", {"", " "}, 0},  // an empty entry is no prefix of everything
    };
    for (const Row& r : rows)
        EXPECT_EQ(PJSIPManager::codecPriority(QString::fromUtf8(r.codec), r.preferred), r.priority)
            << r.codec << " " << r.preferred.join(u',').toStdString();
    // The 300 entries x0 to x299 match nothing and push opus to index 300. The formula would give
    // 254 - 300 = -46, and the result is held at 1 so that a wanted codec never looks like an
    // unmatched one.
    QStringList many;
    for (int i = 0; i < 300; ++i) many << QStringLiteral("x%1").arg(i);
    many << QStringLiteral("opus");
    EXPECT_EQ(PJSIPManager::codecPriority(QStringLiteral("opus/48000/2"), many), 1);  // never 0 once matched

    start();
    // Every codec the bridge lists is given a priority, not just the two named here: those that
    // match nothing are set to 0 explicitly.
    manager->applyCodecPriorities({QStringLiteral("G722"), QStringLiteral("PCMA")});
    EXPECT_EQ(bridge().codecPriorities,
              (std::map<std::string, int>{{"G722/16000/1", 254}, {"PCMA/8000/1", 253}, {"PCMU/8000/1", 0}, {"opus/48000/2", 0}}));
    // The list keeps the bridge's own order; the priorities just applied do not sort it.
    EXPECT_EQ(manager->availableCodecs(), (QStringList{"PCMU/8000/1", "PCMA/8000/1", "opus/48000/2", "G722/16000/1"}));
}

// ---- accounts and registration

TEST_F(PJSIPTest, AnAccountReachesTheBridgeAsItsRecordSays) {
    // The network setting and the account deliberately disagree about SRTP, so the value the
    // bridge receives shows which of the two wins.
    NetworkSettings network = settings->networkSettings();
    network.srtpMode = SRTPMode::mandatory;
    settings->setNetworkSettings(network);
    start();
    SIPAccount a = account("201", "pbx.example.com", 5080);
    // With the name and the authentication user left empty, the user name has to stand in for
    // both, which is why "201" is expected three times below.
    a.name.clear();
    a.authUsername.clear();
    a.transport = TransportType::tls;
    a.srtpMode = SRTPMode::disabled;  // the network setting decides
    // A disabled account is still added to the engine. The switch only reaches the bridge as
    // registerOnAdd being false.
    a.enabled = false;
    addAccounts({a});
    ASSERT_EQ(bridge().added.size(), 1u);
    const auto& seen = bridge().added[0];
    EXPECT_EQ(seen.username, "201");
    EXPECT_EQ(seen.authUsername, "201");
    EXPECT_EQ(seen.displayName, "201");
    EXPECT_EQ(seen.password, "secret-of-201");
    EXPECT_EQ(seen.domain, "pbx.example.com");
    EXPECT_EQ(seen.port, 5080);
    EXPECT_EQ(seen.transport, "tls");
    EXPECT_EQ(seen.outboundProxy, "");
    EXPECT_FALSE(seen.registerOnAdd);
    // The network's mandatory mode arrives as 2, even though the account's own mode says disabled.
    EXPECT_EQ(seen.srtpMode, 2);
    // No event has come from the bridge yet: adding the account sets the status to progress and
    // the overall text to "Registering..." by itself.
    EXPECT_EQ(manager->accountStatuses().value(a.id).state, RegistrationState::progress);
    EXPECT_EQ(manager->overallRegistrationState(), QStringLiteral("Registering..."));

    // Registering again starts from a fresh engine account.
    bridge().addAccountResults = {3};
    // The scripted id 3 differs from the first id 0, so the test sees that the old engine account
    // is removed under its old id and that the new id replaces it in the adapter's map.
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    EXPECT_EQ(bridge().callsNamed("remove_account"), std::vector<std::string>{"remove_account(0)"});
    EXPECT_EQ(manager->engineAccount(a.id), 3);
}

TEST_F(PJSIPTest, RegistrationStatusByCode) {
    start();
    const SIPAccount a = account("201");
    addAccounts({a});
    // One reported code with the texts and the state it must lead to. An overall of nullptr marks
    // the codes that are ignored, and for those the state and error columns are not looked at.
    struct Row {
        int code;
        const char* reason;
        const char* overall;           // nullptr: the event changes nothing
        RegistrationState state;
        std::optional<QString> error;
    };
    // 200 is success, 0 means the registration is under way, and 401 and 407 are told apart from
    // the other failures from 400 upwards. 180 and 302 are neither success nor failure and change
    // nothing. The reason text is trimmed, and an empty one is replaced: 408 without a text
    // becomes "Error 408".
    const Row rows[] = {
        {200, "OK", "Registered", RegistrationState::ok, std::nullopt},
        {401, " Unauthorized\n", "Auth Failed", RegistrationState::failed, QStringLiteral("Auth failed: Unauthorized")},
        {407, "", "Auth Failed", RegistrationState::failed, QStringLiteral("Auth failed (check username/password)")},
        {408, "", "Failed", RegistrationState::failed, QStringLiteral("Error 408")},  // the time-out
        {500, "Server Internal Error", "Failed", RegistrationState::failed, QStringLiteral("500 Server Internal Error")},
        {400, "Bad Request", "Failed", RegistrationState::failed, QStringLiteral("400 Bad Request")},
        {0, "", "Registering...", RegistrationState::progress, std::nullopt},
        {180, "Ringing", nullptr, RegistrationState::none, std::nullopt},
        {302, "Moved", nullptr, RegistrationState::none, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // Both values are reset to something no row expects, so an ignored code can be told from
        // one that sets the same value again, and no row can pass on what the row before it left
        // behind.
        manager->setOverallRegistrationState(QStringLiteral("(before)"));
        manager->setAccountStatus(a.id, AccountStatus{a.id, RegistrationState::cleared, QStringLiteral("(before)"), {}});
        bridge().registration(0, r.code, r.reason);
        settle();
        const AccountStatus status = manager->accountStatuses().value(a.id);
        if (!r.overall) {
            EXPECT_EQ(manager->overallRegistrationState(), QStringLiteral("(before)"));
            EXPECT_EQ(status.state, RegistrationState::cleared);
            continue;
        }
        EXPECT_EQ(manager->overallRegistrationState(), QString::fromUtf8(r.overall));
        EXPECT_EQ(status.state, r.state);
        EXPECT_EQ(status.error, r.error);
        EXPECT_FALSE(status.registeredAddress);
    }
    // An event of an index no account holds only moves the overall text.
    manager->setAccountStatus(a.id, AccountStatus{a.id, RegistrationState::ok, {}, {}});
    // Index 5 belongs to no account here. The overall text turns to "Failed" all the same, while
    // the one real account keeps its ok state.
    bridge().registration(5, 403, "Forbidden");
    settle();
    EXPECT_EQ(manager->overallRegistrationState(), QStringLiteral("Failed"));
    EXPECT_EQ(manager->accountStatuses().value(a.id).state, RegistrationState::ok);
}

TEST_F(PJSIPTest, TheNinthAccountIsRefusedWithoutAThrow) {
    start();
    QList<SIPAccount> list;
    // The users are 200 to 208. The byte array is a temporary that lives until the end of the
    // statement, which is enough because account() copies the text.
    for (int i = 0; i < 9; ++i) list << account(QByteArray::number(200 + i).constData());
    settings->setAccounts(list);
    // These eight take the engine ids 0 to 7, which is all the fake has to give.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(manager->registerAccount(list[i]).has_value());
    const auto ninth = manager->registerAccount(list[8]);
    // The missing slot is not returned as an error. Callers learn of it from currentError, from
    // the overall text and from the account's failed status, so a check of the return value alone
    // would miss it.
    EXPECT_TRUE(ninth.has_value());
    EXPECT_EQ(manager->currentError(), QStringLiteral("Failed to add account: No free account slots"));
    EXPECT_EQ(manager->overallRegistrationState(), QStringLiteral("Failed"));
    const AccountStatus status = manager->accountStatuses().value(list[8].id);
    EXPECT_EQ(status.state, RegistrationState::failed);
    EXPECT_EQ(status.error, QStringLiteral("No free account slots"));
    EXPECT_FALSE(manager->engineAccount(list[8].id));

    // Unregistering the refused account changes nothing, not even its failed status.
    manager->unregisterAccount(list[8]);
    // An account without an engine id has nothing to give back, so its status stays and keeps
    // telling the user why it failed. Unregistering an account the engine does hold removes the
    // status.
    EXPECT_EQ(manager->accountStatuses().value(list[8].id).state, RegistrationState::failed);
    EXPECT_TRUE(bridge().callsNamed("remove_account").empty());
}

// An engine id outside 0-7 is never handed back to the bridge.
TEST_F(PJSIPTest, AnAccountIdOutsideTheEnginesRangeIsRefusedBeforeTheBridge) {
    start();
    const SIPAccount a = account("201");
    settings->setAccounts({a});
    // 8 is the first id beyond the range of 0 to 7. The bridge reports success with it, so the
    // adapter itself has to turn it down.
    bridge().addAccountResults = {8};
    EXPECT_TRUE(manager->registerAccount(a).has_value());
    EXPECT_EQ(manager->accountStatuses().value(a.id).state, RegistrationState::failed);
    EXPECT_FALSE(manager->engineAccount(a.id));
    // If the id 8 had been stored, this would send it back as remove_account(8); the check for an
    // empty list below covers this call too.
    manager->unregisterAccount(a);
    ASSERT_TRUE(manager->registerAccount(a).has_value());  // a fresh id now
    EXPECT_TRUE(bridge().callsNamed("remove_account").empty());
    const auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    // rfind with position 0 tests for a beginning: only the account id 0 is compared, not the
    // address after it.
    EXPECT_EQ(bridge().callsNamed("make_call").front().rfind("make_call(0, ", 0), 0u);
}

TEST_F(PJSIPTest, UnregisteringTheLastAccountSaysUnregistered) {
    start();
    const SIPAccount a = account("201"), b = account("202");
    addAccounts({a, b});
    // Set by hand, since no event confirmed either account. The text must survive the first
    // removal, while one account is left, and change with the second.
    manager->setOverallRegistrationState(QStringLiteral("Registered"));
    manager->unregisterAccount(a);
    EXPECT_EQ(manager->overallRegistrationState(), QStringLiteral("Registered"));
    EXPECT_FALSE(manager->accountStatuses().contains(a.id));
    manager->unregisterAccount(b);
    EXPECT_EQ(manager->overallRegistrationState(), QStringLiteral("Unregistered"));
    EXPECT_EQ(bridge().callsNamed("remove_account"), (std::vector<std::string>{"remove_account(0)", "remove_account(1)"}));
}

// The engine keeps a copy of each password it was given and wipes it when the account is
// removed or the engine stops: the adapter gives every copy back. A re-registration removes
// the old account, an unregistration its own, and the adapter's end stops the engine.
TEST_F(PJSIPTest, TheEngineHoldsNoPasswordOfAnAccountThatIsGone) {
    start();
    const SIPAccount a = account("201"), b = account("202");
    addAccounts({a, b});
    // A multiset rather than a set: if a new registration left the old engine account in place,
    // "secret-of-201" would be held twice, and a plain set would hide the second copy.
    const auto held = [] {
        std::multiset<std::string> out;
        for (const auto& [id, added] : bridge().accounts) out.insert(added.password);
        return out;
    };
    EXPECT_EQ(held(), (std::multiset<std::string>{"secret-of-201", "secret-of-202"}));
    // The old engine account must go before or with this step. Otherwise three passwords would be
    // held instead of two.
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    EXPECT_EQ(held(), (std::multiset<std::string>{"secret-of-201", "secret-of-202"}));
    manager->unregisterAccount(b);
    EXPECT_EQ(held(), std::multiset<std::string>{"secret-of-201"});
    // Destroying a started adapter has to stop the engine as well, or the remaining password of
    // 201 would stay in the bridge.
    manager.reset();  // no shutdown first
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(bridge().callsNamed("shutdown").size(), 1u);
}

// ---- the INVITE access list

TEST_F(PJSIPTest, TheAccessListNamesBothAccountsAndTheirServerOnce) {
    dns["pbx.example.com"] = {"10.0.0.5", "10.0.0.6"};
    dns["proxy.example.com"] = {"10.0.0.6", "10.0.0.9"};
    start();
    // The domain and the proxy carry a port here, while the name table knows only the bare hosts.
    // The port must be cut off before the lookup, or neither would resolve.
    SIPAccount b = account("202", "pbx.example.com:5080");
    b.outboundProxy = QStringLiteral("proxy.example.com:5060");
    SIPAccount disabled = account("203", "192.0.2.7");
    disabled.enabled = false;
    SIPAccount comma = account("20,4", "pbx.example.com");
    settings->setAccounts({account("201"), b, disabled, comma});
    ASSERT_TRUE(manager->registerAccount(settings->accounts().first()).has_value());
    dns["192.0.2.7"] = {"192.0.2.7"};
    ASSERT_TRUE(manager->registerAccount(b).has_value());
    // A user name with a comma would split into names nobody configured.
    EXPECT_EQ(bridge().aclExtensions, "201,202,203");
    EXPECT_EQ(bridge().aclServers, "10.0.0.5,10.0.0.6,10.0.0.9,192.0.2.7");

    // The engine still holds the first account, and the lists become empty nevertheless: they are
    // made from the accounts in the settings, not from those in the engine.
    settings->setAccounts({});
    manager->unregisterAccount(b);
    EXPECT_EQ(bridge().aclExtensions, "");
    EXPECT_EQ(bridge().aclServers, "");
}

// ---- calls

class PJSIPCallsTest : public PJSIPTest {
protected:
    // The order is fixed: the base builds the adapter, the start makes the engine accept accounts,
    // and the one account then takes engine id 0. The events in these tests name that 0 as their
    // account.
    void SetUp() override {
        PJSIPTest::SetUp();
        start();
        addAccounts({account("201")});
    }
    // An incoming call the adapter took; its application id.
    QString offer(int callId, const char* from = "sip:300@pbx", const char* name = "Bob") {
        // The result is whatever incoming call the adapter holds after the event. It is empty when
        // the offer was refused and none is waiting, which the tests of refused calls rely on.
        bridge().incoming(callId, 0, from, name);
        settle();
        return manager->incomingCall() ? manager->incomingCall()->id : QString();
    }
    void state(int callId, int s, int status = 0, const std::string& reason = {}) {
        // The engine's state number is the index into this table, so s must be between 0 and 6; 5
        // is the confirmed state and 6 the disconnected one.
        static const char* names[] = {"NULL", "CALLING", "INCOMING", "EARLY", "CONNECTING", "CONFIRMED", "DISCONNCTD"};
        bridge().callState(callId, s, names[s], status, reason);
        settle();
    }
};

TEST_F(PJSIPCallsTest, PlacingACallDialsTheAccountsDomainAndPublishesIt) {
    auto placed = manager->makeCall(QStringLiteral("(030) 12-34"));
    ASSERT_TRUE(placed.has_value()) << placed.error().errorDescription().toStdString();
    // Brackets, spaces and the dash are dropped from the typed number before the account's domain
    // is added. The "= 0" is the call id the fake gave back.
    EXPECT_EQ(bridge().callsNamed("make_call"), std::vector<std::string>{"make_call(0, sip:0301234@pbx.example.com) = 0"});
    EXPECT_EQ(placed->state, CallState::dialing);
    EXPECT_EQ(placed->remoteAddress, QStringLiteral("0301234"));
    EXPECT_EQ(manager->currentCall()->id, placed->id);
    EXPECT_TRUE(events.isEmpty());  // the application state tells of a call's start

    // A negative id means that the bridge refused. The caller gets the bridge's reason,
    // currentError has the same reason behind a prefix, and the first call stays alone in the
    // list.
    bridge().makeCallResults = {-1};
    bridge().failureText = "Invalid URI";
    const auto refused = manager->makeCall(QStringLiteral("301"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SIPError::callFailed(QStringLiteral("Invalid URI")));
    EXPECT_EQ(manager->currentError(), QStringLiteral("Failed to make call: Invalid URI"));
    EXPECT_EQ(manager->activeCalls().size(), 1);

    // Only an output device is left, so the adapter refuses before it asks the bridge. The count
    // of make_call stays at two: the call that succeeded and the one the bridge refused.
    bridge().devices = {{"Built-in Speakers", 0, 2}};
    const auto silent = manager->makeCall(QStringLiteral("302"));
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), SIPError::callFailed(QStringLiteral("No usable microphone (audio input) device")));
    EXPECT_EQ(bridge().callsNamed("make_call").size(), 2u);
}

// Each invite state as the published call shows it, and what reaches the ended-call record.
TEST_F(PJSIPCallsTest, CallStatesAndTheEndOfEachCall) {
    // One call from its start to its end: the invite states before the end, what the end reports,
    // and the event and history entry that must come out of it.
    struct Row {
        const char* name;
        bool incoming;
        std::vector<int> states;        // before the disconnected state
        bool decline = false;
        int status = 0;
        const char* reason = "";
        const char* event;              // the ended-call event
        std::optional<int> seconds;
        bool answered;
        bool elsewhere;
    };
    // An outgoing call gives "call_ended" whether it was answered or not, with 0 seconds if it was
    // not. An incoming one depends on how it ended: declined here, taken elsewhere as the
    // cause=200 in the reason tells, or missed. A call taken elsewhere counts as answered in the
    // history, too.
    const Row rows[] = {
        {"connected outgoing", false, {1, 3, 4, 5}, false, 200, "Normal call clearing", "call_ended", 7, true, false},
        {"unanswered outgoing", false, {1, 3}, false, 486, "Busy Here", "call_ended", 0, false, false},
        {"declined incoming", true, {}, true, 603, "Decline", "call_rejected", std::nullopt, false, false},
        {"answered elsewhere by CANCEL reason", true, {3}, false, 487,
         "Request Terminated;cause=200;text=\"Call completed elsewhere\"", "call_answered_elsewhere", std::nullopt, true,
         true},
        {"missed incoming", true, {3}, false, 487, "Request Terminated", "call_missed", std::nullopt, false, false},
    };
    // Each row uses an index of its own, so a late event or timer of one row cannot touch the call
    // of the next.
    int engineId = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        const int historyBefore = static_cast<int>(settings->callHistory().size());
        QString id;
        if (r.incoming) {
            id = offer(engineId);
            ASSERT_FALSE(id.isEmpty());
            // Declining does not end the call here. It stays published until the bridge reports
            // the disconnect, and the adapter must remember the refusal until then in order to say
            // "call_rejected" and not "call_missed".
            if (r.decline) {
                ASSERT_TRUE(manager->declineCall().has_value());
            }
        } else {
            // The index is scripted because the fake's own count covers outgoing calls only and
            // would not follow the rows once incoming offers are mixed in.
            bridge().makeCallResults = {engineId};
            auto placed = manager->makeCall(QStringLiteral("300"));
            ASSERT_TRUE(placed.has_value());
            id = placed->id;
        }
        for (int s : r.states) {
            state(engineId, s);
            if (s == 3 || s == 4) {
                EXPECT_EQ(published(id)->state, CallState::ringing);
            }
            if (s == 5) {
                EXPECT_EQ(published(id)->state, CallState::connected);
            }
        }
        // Only the row that reached state 5 may count these seconds as talk time; the unanswered
        // outgoing call must still report 0.
        clock->advance(7s);
        // Drops whatever was raised on the way, such as by the decline, so the single event
        // demanded below belongs to the end alone.
        events.clear();
        state(engineId, PJ_BRIDGE_INV_DISCONNECTED, r.status, r.reason);
        ASSERT_TRUE(published(id));
        EXPECT_EQ(published(id)->state, CallState::ended);
        ASSERT_EQ(events.size(), 1) << eventNames().join(u',').toStdString();
        EXPECT_EQ(events[0].name, QString::fromUtf8(r.event));
        EXPECT_EQ(events[0].seconds, r.seconds);
        ASSERT_EQ(static_cast<int>(settings->callHistory().size()), historyBefore + 1);
        const auto& entry = settings->callHistory().first();
        EXPECT_EQ(entry.wasAnswered, r.answered);
        EXPECT_EQ(entry.answeredElsewhere, r.elsewhere);

        // A repeated end changes nothing; the call goes one second after its end.
        state(engineId, PJ_BRIDGE_INV_DISCONNECTED, r.status, r.reason);
        EXPECT_EQ(static_cast<int>(settings->callHistory().size()), historyBefore + 1);
        clock->advance(999ms);
        EXPECT_TRUE(published(id));
        clock->advance(1ms);
        EXPECT_FALSE(published(id));
        EXPECT_FALSE(manager->currentCall());
        EXPECT_EQ(manager->callDuration(), 0);
        ++engineId;
    }
}

TEST_F(PJSIPCallsTest, AnOutgoingCallWithoutAnyAnswerSaysTheInviteTimedOut) {
    // Created before the call, so that the capture is in place when the end is logged.
    testsupport::LogCapture log;
    auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    // Status 0 with an empty reason means that no SIP answer ever came. The log says sip=none
    // instead of a code, and the published call carries the same explanation as its failure text.
    state(0, PJ_BRIDGE_INV_DISCONNECTED);
    EXPECT_TRUE(log.contains(QStringLiteral("[CallState] callId=0 state=6 (DISCONNCTD) sip=none (no response — INVITE timed out)")))
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(published(placed->id)->failureText, QStringLiteral("no response — INVITE timed out"));
}

TEST_F(PJSIPCallsTest, InAgentModeAnUnansweredCallWaitsTwoSecondsForTheExchangesMark) {
    settings->setPbxConnectionMode(PBXConnectionMode::agent);
    bool marked = false;
    // The mark is used up by the first question, whatever number it asks about, and counts only
    // for 300. A second question about the same call would get no for an answer.
    manager->neighbours().consumeAnsweredElsewhere = [&](const QString& phone) {
        const bool was = marked && phone == QStringLiteral("300");
        marked = false;
        return was;
    };
    const QString id = offer(0);
    // The reason says nothing about another device. Outside agent mode this same end gives
    // "call_missed" at once.
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 487, "Request Terminated");
    // Only a premature "call_missed" is ruled out here; an event of another kind would not disturb
    // this test.
    EXPECT_TRUE(events.isEmpty() || events.last().name != QStringLiteral("call_missed"));
    clock->advance(1s);
    EXPECT_FALSE(published(id));  // gone from the list already
    marked = true;                // the agent connection tells in the meantime
    // Two seconds after the end the hook is asked and finds the mark. The call left the published
    // list a second earlier, so the decision must rest on data kept apart from that list.
    clock->advance(1s);
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().name, QStringLiteral("call_answered_elsewhere"));
}

TEST_F(PJSIPCallsTest, TwoCallsTheCurrentEndsFirst) {
    // This call holds engine index 0, and the offer that follows comes in under index 1.
    auto first = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(first.has_value());
    const QString second = offer(1);
    ASSERT_TRUE(manager->answerCall().has_value());
    EXPECT_EQ(bridge().callsNamed("answer_call"), std::vector<std::string>{"answer_call(1, 200)"});
    // Answering makes the incoming call the current one, ahead of the outgoing call that was there
    // before.
    EXPECT_EQ(manager->currentCall()->id, second);
    // The timers are shared: two calls still need no more than these two.
    EXPECT_EQ(clock->pending(), 2u);  // the call timer and the level timer
    state(1, PJ_BRIDGE_INV_CONFIRMED);
    clock->advance(3s);
    EXPECT_EQ(manager->callDuration(), 3);
    state(1, PJ_BRIDGE_INV_DISCONNECTED, 200, "OK");
    // One second after its end the call is removed, and the remaining call moves up to be the
    // current one.
    clock->advance(1s);
    EXPECT_EQ(manager->currentCall()->id, first->id);
    EXPECT_GT(manager->callDuration(), 0);  // the timer runs on while a call is left
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 487, "Request Terminated");
    clock->advance(1s);
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_EQ(manager->callDuration(), 0);
    // With the last call gone both shared timers are stopped, and no removal is left waiting
    // either.
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(PJSIPCallsTest, IncomingCallsAreRefusedForDoNotDisturbBlockedNumbersAndPendingUpdates) {
    // The number 004930 begins with the blocked 0049, so the rule matches by prefix although the
    // two are not equal.
    BlockedNumber prefix;
    prefix.pattern = QStringLiteral("0049");
    prefix.matchType = BlockedNumberMatchType::prefix;
    settings->setBlockedNumbers({prefix});
    offer(0, "sip:004930@pbx");
    EXPECT_FALSE(manager->incomingCall());
    EXPECT_EQ(bridge().callsNamed("answer_call"), std::vector<std::string>{"answer_call(0, 486)"});
    // The refused call was never published, so the engine's report of its end must find nothing to
    // tell about.
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 486, "Busy Here");
    EXPECT_TRUE(events.isEmpty());

    // 300 is not a blocked number, so the second 486 can only come from do-not-disturb, which is
    // kept by the account's application id and not by its engine id.
    settings->setDndAccounts({settings->accounts().first().id});
    offer(1, "sip:300@pbx");
    EXPECT_FALSE(manager->incomingCall());
    EXPECT_EQ(bridge().callsNamed("answer_call").back(), "answer_call(1, 486)");
    // Lifted again so that the next refusal can have no other cause than the switch for new calls.
    settings->setDndAccounts({});

    manager->setRejectNewCalls(true);
    offer(2, "sip:300@pbx");
    EXPECT_FALSE(manager->incomingCall());
    // While new calls are rejected the offer is hung up, whereas the other two reasons answer it
    // with 486.
    EXPECT_EQ(bridge().callsNamed("hangup_call"), std::vector<std::string>{"hangup_call(2)"});
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(PJSIPCallsTest, AnswerDeclineAndHangupPickTheirCall) {
    EXPECT_EQ(manager->answerCall().error().kind, SIPError::Kind::noActiveCall);
    EXPECT_EQ(manager->hangup().error().kind, SIPError::Kind::noActiveCall);
    // The index 4 is not the count of calls so far, so the calls recorded below show that the
    // adapter passes on the engine's own index.
    const QString id = offer(4);
    bridge().answerResult = -1;
    bridge().failureText = "Call not found";
    const auto refused = manager->answerCall();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SIPError::callFailed(QStringLiteral("Call not found")));
    // A refused answer leaves the offer in place, so the user can try again or hang up.
    EXPECT_EQ(manager->incomingCall()->id, id);
    // With no current call, hang-up ends the incoming one.
    ASSERT_TRUE(manager->hangup().has_value());
    EXPECT_EQ(bridge().callsNamed("hangup_call"), std::vector<std::string>{"hangup_call(4)"});
    // The offer disappears at once on hanging up, although the bridge has not reported the end
    // yet.
    EXPECT_FALSE(manager->incomingCall());

    // A call the engine never had: every mapped call is hung up and the lists emptied.
    ActiveCall stranger;
    stranger.id = QStringLiteral("no-such-call");
    ASSERT_TRUE(manager->hangup(stranger).has_value());
    // The first hang-up was never confirmed by a disconnected state, so index 4 is still mapped
    // and gets a second hang-up.
    EXPECT_EQ(bridge().callsNamed("hangup_call"), (std::vector<std::string>{"hangup_call(4)", "hangup_call(4)"}));
    EXPECT_TRUE(manager->activeCalls().isEmpty());
}

TEST_F(PJSIPCallsTest, HangupAllClearsAtOnceAndWritesNoHistory) {
    auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    offer(1);
    ASSERT_TRUE(manager->hangupAll().has_value());
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_FALSE(manager->currentCall());
    // The bridge still reports both ends. By now the adapter has forgotten the calls, so these
    // reports find nothing they could write into the history.
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 200, "OK");
    state(1, PJ_BRIDGE_INV_DISCONNECTED, 487, "Request Terminated");
    EXPECT_TRUE(settings->callHistory().isEmpty());
}

TEST_F(PJSIPCallsTest, HoldResumeMuteDtmfAndTransfers) {
    auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    state(0, PJ_BRIDGE_INV_CONFIRMED);
    ASSERT_TRUE(manager->hold().has_value());
    EXPECT_EQ(manager->currentCall()->state, CallState::held);
    EXPECT_TRUE(manager->currentCall()->isHeld);
    // If the bridge refuses to resume, the call must stay marked as held; otherwise the user would
    // see a connected call that carries no sound.
    bridge().resumeResult = -1;
    bridge().failureText = "Invalid operation";
    EXPECT_EQ(manager->resume().error(),
              SIPError::callFailed(QStringLiteral("Could not take the call off hold: Invalid operation")));
    EXPECT_TRUE(manager->currentCall()->isHeld);
    bridge().resumeResult = 0;
    ASSERT_TRUE(manager->resume().has_value());
    EXPECT_EQ(manager->currentCall()->state, CallState::connected);

    manager->toggleMute();
    EXPECT_TRUE(manager->isMuted());
    // The method chosen decides which bridge function gets the digits: sipInfo leads to
    // send_dtmf_info and rfc2833 to send_dtmf.
    manager->setDtmfMethod(SIPManager::DTMFMethod::sipInfo);
    ASSERT_TRUE(manager->sendDTMF(QStringLiteral("12#")).has_value());
    manager->setDtmfMethod(SIPManager::DTMFMethod::rfc2833);
    ASSERT_TRUE(manager->sendDTMF(QStringLiteral("5")).has_value());
    ASSERT_TRUE(manager->blindTransfer(QStringLiteral("400")).has_value());
    // A target with a line break would add a header of its own to the SIP message. It is refused
    // in the adapter, and the single blind_transfer counted at the end is the one to 400.
    EXPECT_FALSE(manager->blindTransfer(QStringLiteral("4\r\nX: y")).has_value());
    // Only the presence of each call is checked, not the order.
    for (const char* expected : {"hold_call(0)", "resume_call(0)", "set_mute(1)", "send_dtmf_info(0, 12#)",
                                 "send_dtmf(0, 5)", "blind_transfer(0, sip:400@pbx.example.com)"}) {
        const auto calls = bridge().calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
    }
    EXPECT_EQ(bridge().callsNamed("blind_transfer").size(), 1u);
}

}  // namespace pjsipmanager_test

namespace pjsipmanager_test {

// Keeps the calls of the given names in their order, starting at index from. Callers note
// calls().size() before a step and pass it here to leave out what came earlier. The bracket is
// part of the comparison, so a name does not match a longer one that begins with it.
std::vector<std::string> namedOnly(const std::vector<std::string>& calls, std::initializer_list<const char*> names,
                                   std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls.size(); ++i)
        for (const char* n : names)
            if (calls[i].rfind(std::string(n) + "(", 0) == 0) out.push_back(calls[i]);
    return out;
}

// ---- quality and the media watchdog

TEST_F(PJSIPCallsTest, TheWatchdogRenegotiatesAFrozenCallAtMostOnceIn120Seconds) {
    auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    state(0, PJ_BRIDGE_INV_CONFIRMED);
    // The braces set every field to zero, so no loss enters the score expected below.
    PJStreamStat stat{};
    stat.rx_pkt = 50;
    stat.rtt_ms = 40;
    stat.rx_jitter_ms = 5;
    bridge().streamStat = stat;
    bridge().callCodecText = "opus/48000";
    // The first poll sees 50 packets where there were none. The counter then stands still, and
    // every later poll that reads 50 again counts as one without packets.
    clock->advance(1s);
    EXPECT_DOUBLE_EQ(manager->mosScore(), KelvorManager::meanOpinionScore(40, 5, 0));
    const auto holds = [] { return bridge().callsNamed("hold_call").size(); };
    const auto resumes = [] { return bridge().callsNamed("resume_call").size(); };

    // These polls bring the time to 30 s. The one at 31 s completes the 30 without a packet and
    // sets the flag.
    clock->advance(29s);  // 29 polls without a packet
    EXPECT_FALSE(manager->mediaFrozenDetected());
    clock->advance(1s);  // the 30th
    EXPECT_TRUE(manager->mediaFrozenDetected());
    EXPECT_EQ(holds(), 0u);
    // The flag comes first, the hold 100 ms later and the resume 1000 ms after the hold, so the
    // renegotiation never starts inside the poll itself.
    clock->advance(100ms);
    EXPECT_EQ(holds(), 1u);
    EXPECT_EQ(resumes(), 0u);
    clock->advance(1000ms);
    EXPECT_EQ(resumes(), 1u);
    clock->advance(40s);  // still frozen: flagged, not renegotiated again
    EXPECT_EQ(holds(), 1u);

    // Packets flow, then stop again within 120 s of the renegotiation: only flagged.
    stat.rx_pkt = 90;
    bridge().streamStat = stat;
    // A single poll with a higher packet count clears the flag and starts the count of empty polls
    // anew.
    clock->advance(1s);
    EXPECT_FALSE(manager->mediaFrozenDetected());
    // The flag is set again at about 103 s. The renegotiation began at about 31 s, so 120 s have
    // not passed and the hold count stays at 1.
    clock->advance(31s);
    EXPECT_TRUE(manager->mediaFrozenDetected());
    EXPECT_EQ(holds(), 1u);

    // Past 120 s a new freeze renegotiates once more.
    clock->advance(20s);
    stat.rx_pkt = 120;
    bridge().streamStat = stat;
    clock->advance(1s);
    // Packets were last seen at about 125 s, so the 30th empty poll falls at about 155 s. That is
    // past 31 + 120 = 151 s, and the extra two seconds leave room for the hold and the resume.
    clock->advance(32s);
    EXPECT_EQ(holds(), 2u);
    EXPECT_EQ(resumes(), 2u);

    // A held call is never taken for frozen.
    ASSERT_TRUE(manager->hold().has_value());
    clock->advance(1s);
    EXPECT_FALSE(manager->mediaFrozenDetected());
    // Twice the 30 empty polls that would mark a call in progress as frozen.
    clock->advance(60s);
    EXPECT_EQ(holds(), 3u);  // the user's hold only
}

TEST_F(PJSIPCallsTest, TheEndedCallsMediaSummaryUsesTheLastPoll) {
    testsupport::LogCapture log;
    std::vector<std::array<double, 3>> samples;
    manager->neighbours().countCallQuality = [&](double mos, double jitter, double loss) {
        samples.push_back({mos, jitter, loss});
    };
    auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    state(0, PJ_BRIDGE_INV_CONFIRMED);
    // The loss is the share of lost packets in all that were due: 10 / (990 + 10) = 1.0 %. The
    // average of 2 and the maximum of 9 differ, so the sample below shows that the average is the
    // one passed on.
    PJStreamStat stat{};
    stat.rx_pkt = 990;
    stat.rx_loss = 10;
    stat.rx_jitter_avg_ms = 2;
    stat.rx_jitter_max_ms = 9;
    stat.rx_discard = 3;
    bridge().streamStat = stat;
    bridge().callCodecText = "PCMA/8000";
    clock->advance(5s);
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 200, "OK");
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[Media] call ended codec=PCMA/8000 rx jitter avg/max=2/9 ms loss=1.0% discard=3 pkts=990 dur=5s engine=pjsip")))
        << log.lines().join(u'\n').toStdString();
    // One quality sample of the measured call for the day's usage: the published score, the
    // average jitter and the loss of the last poll.
    ASSERT_EQ(samples.size(), 1u);
    // Only a real score above zero is demanded here; the test of the watchdog checks the formula
    // itself.
    EXPECT_GT(samples[0][0], 0);
    EXPECT_DOUBLE_EQ(samples[0][1], 2);
    EXPECT_DOUBLE_EQ(samples[0][2], 1.0);

    // A call whose media was never measured (no poll, no score) gives no sample.
    samples.clear();
    // Without a scripted record the statistics queries fail, as they do for a call whose media
    // never ran.
    bridge().streamStat.reset();
    ASSERT_TRUE(manager->makeCall(QStringLiteral("301")).has_value());
    state(1, PJ_BRIDGE_INV_CONFIRMED);
    clock->advance(5s);
    state(1, PJ_BRIDGE_INV_DISCONNECTED, 200, "OK");
    EXPECT_TRUE(samples.empty());
}

// ---- network loss and recovery

TEST_F(PJSIPTest, RecoveryRestartsTransportsReinvitesEachCallInTurnThenReregisters) {
    start();
    const SIPAccount a = account("201"), b = account("202");
    addAccounts({a, b});
    ASSERT_TRUE(manager->makeCall(QStringLiteral("300")).has_value());
    ASSERT_TRUE(manager->makeCall(QStringLiteral("301")).has_value());
    // From here on the lamps are unsubscribed and new calls are refused with a message of their
    // own, until a recovery has finished.
    manager->pauseForNetworkLoss();
    EXPECT_TRUE(manager->isBLFPaused());
    EXPECT_EQ(bridge().callsNamed("unsubscribe_all_blf").size(), 1u);
    const auto refused = manager->makeCall(QStringLiteral("302"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SIPError::callFailed(QStringLiteral("Network recovering, please wait...")));

    bridge().invalidAccounts = {1};  // the engine lost b's account
    // Accounts and calls were already set up, so only what is recorded after this point belongs to
    // the recovery.
    const std::size_t mark = bridge().calls().size();
    bool finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    const auto sequence = [&] {
        return namedOnly(bridge().calls(),
                         {"handle_ip_change", "hold_call", "resume_call", "refresh_registration", "add_account"}, mark);
    };
    // The transports are restarted and the first call is put on hold right away, before the clock
    // moves at all.
    EXPECT_EQ(sequence(), (std::vector<std::string>{"handle_ip_change()", "hold_call(0)"}));
    // Each call takes 800 ms from hold to resume, and the next call's hold follows in the same
    // moment. The calls are thus never renegotiated at the same time, and two of them need 1600
    // ms.
    clock->advance(800ms);
    EXPECT_EQ(sequence(), (std::vector<std::string>{"handle_ip_change()", "hold_call(0)", "resume_call(0)", "hold_call(1)"}));
    clock->advance(800ms);
    auto done = sequence();
    ASSERT_EQ(done.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(done.begin(), done.begin() + 5),
              (std::vector<std::string>{"handle_ip_change()", "hold_call(0)", "resume_call(0)", "hold_call(1)", "resume_call(1)"}));
    // The accounts in any order: a valid one refreshed, the lost one added anew.
    std::sort(done.begin() + 5, done.end());
    // The new id is 2 because the fake still holds 0 and 1: the account the engine denies is added
    // anew without its old id being freed first.
    EXPECT_EQ(done[5], "add_account(202@pbx.example.com) = 2");
    EXPECT_EQ(done[6], "refresh_registration(0)");
    EXPECT_EQ(manager->accountStatuses().value(a.id).state, RegistrationState::progress);
    EXPECT_EQ(manager->engineAccount(b.id), 2);

    // The lamps wait for a confirmed registration.
    clock->advance(1s);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(manager->pausedForNetwork());
    // The confirmation comes under the new engine id of 202. One confirmed account is enough to
    // end the wait; 201 is still in progress.
    bridge().registration(2, 200, "OK");
    settle();
    // The wait looks at the statuses at intervals, so the confirmation takes effect at the latest
    // 250 ms after it came.
    clock->advance(250ms);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(manager->pausedForNetwork());
    EXPECT_FALSE(manager->isBLFPaused());

    // Without any confirmation the wait ends after 12 s all the same.
    manager->setAccountStatus(a.id, AccountStatus{a.id, RegistrationState::failed, {}, {}});
    // Both accounts are set to failed, since the confirmation from the first recovery would
    // otherwise end this wait early.
    manager->setAccountStatus(b.id, AccountStatus{b.id, RegistrationState::failed, {}, {}});
    bridge().invalidAccounts.clear();
    finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    clock->advance(1600ms);  // the two calls' re-INVITEs
    // 11750 + 250 = 12000 ms: the wait must still be on at the last look but one and be over at
    // the limit.
    clock->advance(11750ms);
    EXPECT_FALSE(finished);
    clock->advance(250ms);
    EXPECT_TRUE(finished);
}

TEST_F(PJSIPTest, AnEngineThatStoppedRunningIsRebuiltAndItsEnabledAccountsAdded) {
    start();
    // The disabled account was added to the first engine too, so its absence from the rebuilt one
    // below is the recovery's own choice.
    SIPAccount off = account("203");
    off.enabled = false;
    addAccounts({account("201"), off});
    ASSERT_TRUE(manager->makeCall(QStringLiteral("300")).has_value());
    bridge().started = false;  // pjsua stopped under us
    const std::size_t mark = bridge().calls().size();
    bool finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    // The calls died with the engine. They are dropped at once, before the rebuild, and leave no
    // entry in the history.
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_FALSE(manager->isInitialized());
    EXPECT_TRUE(settings->callHistory().isEmpty());
    // The stopped engine is shut down immediately, and the new start follows after a pause of 500
    // ms, checked here on both sides of that limit.
    clock->advance(499ms);
    EXPECT_EQ(namedOnly(bridge().calls(), {"shutdown", "init", "add_account"}, mark), std::vector<std::string>{"shutdown()"});
    clock->advance(1ms);
    EXPECT_EQ(namedOnly(bridge().calls(), {"shutdown", "init", "add_account"}, mark),
              (std::vector<std::string>{"shutdown()", "init()", "add_account(201@pbx.example.com) = 0"}));
    EXPECT_TRUE(manager->isInitialized());
    // After the rebuild the completion comes 2 s later, even though no registration event was
    // raised in this test.
    clock->advance(1999ms);
    EXPECT_FALSE(finished);
    clock->advance(1ms);
    EXPECT_TRUE(finished);
}

}  // namespace pjsipmanager_test

namespace pjsipmanager_test {

// The engine hands a finished call's index to the next call at once; the ended call's
// removal a second later must not take the new call's mapping with it.
TEST_F(PJSIPCallsTest, AReusedEngineIndexKeepsItsNewCallThroughTheOldOnesRemoval) {
    const QString first = offer(0, "sip:300@pbx");
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 487, "Request Terminated");
    // Half of the second that the ended call stays published. The new offer then takes index 0
    // while the old call's removal is still waiting.
    clock->advance(500ms);
    const QString second = offer(0, "sip:301@pbx");
    ASSERT_NE(first, second);
    clock->advance(500ms);
    EXPECT_FALSE(published(first));
    // This state names index 0 only. If the removal had deleted the mapping by index without
    // looking at whose it was, the second call would not be found and would stay in its incoming
    // state.
    state(0, PJ_BRIDGE_INV_EARLY);
    ASSERT_TRUE(published(second));
    EXPECT_EQ(published(second)->state, CallState::ringing);
}

}  // namespace pjsipmanager_test

#include "calls/tests/incomingcallercases.hpp"

namespace pjsipmanager_test {

// The same table the other engine's adapter passes.
TEST_F(PJSIPCallsTest, CallerTextsAndBlockedNumbers) {
    settings->setBlockedNumbers(incomingcallercases::blockedNumbers());
    int engineId = 0;
    // The table leaves out texts with a null pointer, from which a std::string must not be built;
    // the bridge gets an empty text in its place.
    const auto text = [](const char* t) { return t ? std::string(t) : std::string(); };
    for (const auto& r : incomingcallercases::rows()) {
        SCOPED_TRACE(r.name);
        // The calls of earlier rows are not ended and pile up, so each row is measured against the
        // counts taken just before it.
        const auto before = manager->activeCalls().size();
        const auto refusals = bridge().callsNamed("answer_call").size();
        bridge().incoming(engineId, 0, r.uri, text(r.display), text(r.asserted), text(r.assertedName));
        settle();
        // A row without a number is a caller on the block list: it must not be published and must
        // be answered with 486 under its own index.
        if (!r.number) {
            EXPECT_EQ(manager->activeCalls().size(), before);
            ASSERT_EQ(bridge().callsNamed("answer_call").size(), refusals + 1);
            EXPECT_EQ(bridge().callsNamed("answer_call").back(), "answer_call(" + std::to_string(engineId) + ", 486)");
        } else {
            // Offers of earlier rows are still open, so this must be the newest one, which the
            // address and the name of the row confirm.
            ASSERT_TRUE(manager->incomingCall());
            EXPECT_EQ(manager->incomingCall()->remoteAddress, r.number);
            EXPECT_EQ(manager->incomingCall()->displayName, r.shown);
            EXPECT_EQ(manager->incomingCall()->state, CallState::incoming);
            EXPECT_EQ(manager->incomingCall()->direction, CallDirection::incoming);
        }
        ++engineId;
    }
}

}  // namespace pjsipmanager_test

namespace pjsipmanager_test {

BLFEntry lamp(const char* extension) {
    BLFEntry e;
    e.extension_ = QString::fromUtf8(extension);
    e.displayName = e.extension_;
    return e;
}

TEST_F(PJSIPCallsTest, LampsSubscribeUnderTheFirstRegisteredAccountAndLightFromReports) {
    // Of these four, the extension with a line break and the one with an @ would change the
    // address they are put into. They never reach the bridge, while the other two are subscribed
    // under engine account 0.
    manager->subscribeBLF({lamp("301"), lamp("302"), lamp("30\r\n3"), lamp("304@evil")});
    EXPECT_EQ(bridge().callsNamed("subscribe_blf"),
              (std::vector<std::string>{"subscribe_blf(0, 301)", "subscribe_blf(0, 302)"}));
    EXPECT_EQ(manager->blfStatuses().value(QStringLiteral("301")), BLFStatus::unknown);
    struct Row {
        const char* uri;
        int state;
        const char* extension;
        BLFStatus lamp;
    };
    // The reported numbers 1 to 4 stand for available, busy, ringing and offline; anything else,
    // such as 9 or -1, shows as unknown. The extension is taken from the address, whether or not
    // it has angle brackets and a port.
    const Row rows[] = {
        {"sip:301@pbx.example.com", 2, "301", BLFStatus::busy},
        {"<sip:302@pbx.example.com:5080>", 3, "302", BLFStatus::ringing},
        {"sip:301@pbx.example.com", 1, "301", BLFStatus::available},
        {"sip:302@pbx.example.com", 4, "302", BLFStatus::offline},
        {"sip:302@pbx.example.com", 9, "302", BLFStatus::unknown},
        {"sip:301@pbx.example.com", -1, "301", BLFStatus::unknown},
    };
    QStringList told;
    manager->onBLFStateChanged = [&](const QString& extension, BLFStatus) { told << extension; };
    for (const Row& r : rows) {
        bridge().blf(r.uri, r.state);
        settle();
        EXPECT_EQ(manager->blfStatuses().value(QString::fromUtf8(r.extension)), r.lamp) << r.uri << " " << r.state;
    }
    // One notice for each of the six reports, including the two whose state number is not known.
    EXPECT_EQ(told.size(), 6);

    // Subscribing again replaces the engine's subscription.
    manager->subscribeBLF({lamp("301")});
    EXPECT_EQ(bridge().callsNamed("unsubscribe_blf"), std::vector<std::string>{"unsubscribe_blf(301)"});

    // After a network loss the lamps are dark and late reports do not light them.
    manager->pauseForNetworkLoss();
    EXPECT_TRUE(manager->blfStatuses().isEmpty());
    bridge().blf("sip:301@pbx.example.com", 2);
    settle();
    EXPECT_TRUE(manager->blfStatuses().isEmpty());
    // A refresh while the lamps are paused sends nothing to the bridge.
    manager->refreshBLF();
    EXPECT_TRUE(bridge().callsNamed("refresh_blf").empty());
}

}  // namespace pjsipmanager_test

namespace pjsipmanager_test {

TEST_F(PJSIPCallsTest, RecordingAConnectedCallAndItsEnd) {
    QTemporaryDir folder;
    // Written after the adapter was built and started, so the folder must be looked up when a
    // recording begins.
    QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"))
        .setValue(QStringLiteral("tvp_recordings_directory"), folder.path());
    auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    state(0, PJ_BRIDGE_INV_CONFIRMED);
    EXPECT_EQ(manager->startRecording(QStringLiteral("no-such-call")).error().kind, SIPError::Kind::noActiveCall);

    bridge().recordResult = -1;
    bridge().failureText = "Call not active";
    EXPECT_EQ(manager->startRecording(placed->id).error(), SIPError::recordingFailed(QStringLiteral("Call not active")));
    EXPECT_FALSE(manager->isRecording(placed->id));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());  // no empty file left behind

    bridge().recordResult = 0;
    ASSERT_TRUE(manager->startRecording(placed->id).has_value());
    ASSERT_TRUE(manager->startRecording(placed->id).has_value());  // already recording: nothing more
    // The refused attempt and the first good one. Neither the unknown call nor the repeated start
    // reached the bridge.
    EXPECT_EQ(bridge().callsNamed("start_recording").size(), 2u);
    EXPECT_TRUE(manager->isRecording(placed->id));
    ASSERT_TRUE(manager->stopRecording(placed->id).has_value());
    EXPECT_FALSE(manager->isRecording(placed->id));
    ASSERT_TRUE(manager->startRecording(placed->id).has_value());  // a second file in the same second
    // The hand clock did not move between the two starts, so the time alone would give both files
    // the same name and the second recording would replace the first.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 2);

    // The call's end finishes the recording, and the history names both files.
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 200, "OK");
    EXPECT_FALSE(manager->isRecording(placed->id));
    // The newest call stands first in the history, and it keeps the path of the recording that was
    // stopped earlier as well as that of the one its end closed.
    EXPECT_EQ(settings->callHistory().first().recordingPaths.size(), 2);
}

}  // namespace pjsipmanager_test

namespace pjsipmanager_test {

TEST_F(PJSIPCallsTest, ABurstOfDeviceChangesRefreshesOnceAndWaitsForTheLastCall) {
    int applied = 0;
    manager->applySavedAudioDevices = [&] { ++applied; };
    const auto refreshes = [] { return bridge().callsNamed("refresh_audio_devices").size(); };
    // Measured as a difference, because earlier steps such as the start may have refreshed the
    // devices already.
    const auto before = refreshes();
    // Each change comes 1000 ms after the one before, inside the 1500 ms of quiet that a refresh
    // needs, so each starts the wait again. When the loop ends, 1000 ms have passed since the
    // fifth change, and 500 ms are missing.
    for (int i = 0; i < 5; ++i) {
        manager->handleAudioDeviceChange();
        clock->advance(1000ms);
    }
    EXPECT_EQ(refreshes(), before);
    clock->advance(500ms);
    EXPECT_EQ(refreshes(), before + 1);
    EXPECT_EQ(applied, 1);

    // During a call the sound port stays; the refresh comes once the last call has gone.
    bridge().devices.push_back({"USB Headset", 1, 1});
    auto placed = manager->makeCall(QStringLiteral("300"));
    ASSERT_TRUE(placed.has_value());
    const auto during = refreshes();
    manager->handleAudioDeviceChange();
    clock->advance(1500ms);
    // The wait is over but a call is open, so the refresh is only noted as pending.
    EXPECT_EQ(refreshes(), during);
    EXPECT_TRUE(manager->audioHotplugRefreshPending());
    state(0, PJ_BRIDGE_INV_DISCONNECTED, 486, "Busy Here");
    // The ended call stays for one more second, and the pending refresh runs when it is removed,
    // not at its disconnect.
    clock->advance(1s);
    EXPECT_EQ(refreshes(), during + 1);
    EXPECT_FALSE(manager->audioHotplugRefreshPending());
    // The two built-in devices and the headset, which the adapter sees only now.
    EXPECT_EQ(manager->audioDevices().size(), 3);
}

}  // namespace pjsipmanager_test

namespace pjsipmanager_test {

// An offer and its states raised back to back on the bridge's thread arrive in that order:
// the states find the call the offer made.
TEST_F(PJSIPCallsTest, AnOfferAndItsStatesFromOneBurstArriveInOrder) {
    QList<CallState> seen;
    manager->onCallStateChange = [&](const ActiveCall& c) { seen << c.state; };
    // This thread waits until all three events are raised, so none is handled in between. A state
    // handled before the offer would find no call under index 6 and be lost.
    bridge().onBridgeThread([] {
        bridge().incoming(6, 0, "sip:300@pbx", "Bob");
        bridge().callState(6, PJ_BRIDGE_INV_EARLY, "EARLY", 180, "Ringing");
        bridge().callState(6, PJ_BRIDGE_INV_DISCONNECTED, "DISCONNCTD", 487, "Request Terminated");
    });
    ASSERT_TRUE(within(2000, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (QList<CallState>{CallState::incoming, CallState::ringing, CallState::ended}));
    EXPECT_EQ(eventNames().last(), QStringLiteral("call_missed"));
}

}  // namespace pjsipmanager_test

namespace pjsipmanager_test {

// The system's device watcher reaches the adapter: a burst of changes (the list and both
// defaults, as a headset plug gives) refreshes the devices once, 1.5 s after the last; once
// stopped, the adapter no longer hears the watcher.
TEST_F(PJSIPCallsTest, TheSystemsDeviceChangesReachTheAdapterOnceAfterTheDebounce) {
    namespace pa = platform::audio;
    int applied = 0;
    manager->applySavedAudioDevices = [&] { ++applied; };
    const auto refreshes = [] { return bridge().callsNamed("refresh_audio_devices").size(); };
    const auto before = refreshes();
    // The clock's list also counts timers that were cancelled since: three changes restart one
    // wait and still add three entries.
    const auto timers = clock->timers.size();
    for (const std::uint32_t selector : {pa::kDevices, pa::kDefaultInputDevice, pa::kDefaultOutputDevice})
        pa::virt::notify(pa::kSystemObject, selector);
    // Each change reaches the main thread and (re)starts the debounce.
    ASSERT_TRUE(within(2000, [&] { return clock->timers.size() == timers + 3; }));
    // The wait above ends as soon as three timers are there. This further time would let a surplus
    // fourth one show up.
    within(100, [] { return false; });
    EXPECT_EQ(clock->timers.size(), timers + 3);
    // 1499 ms must not be enough, and the next millisecond must be: the wait is 1500 ms after the
    // last change.
    clock->advance(1499ms);
    EXPECT_EQ(refreshes(), before);
    clock->advance(1ms);
    EXPECT_EQ(refreshes(), before + 1);
    EXPECT_EQ(applied, 1);
    clock->advance(5s);
    EXPECT_EQ(refreshes(), before + 1);

    manager->shutdown();
    // The count is taken after the shutdown, so a timer started by the notice that follows would
    // be the only possible difference. Nothing needs to fire, since a started wait alone would
    // show that the adapter still listens.
    const auto stopped = clock->timers.size();
    pa::virt::notify(pa::kSystemObject, pa::kDevices);
    within(300, [] { return false; });
    EXPECT_EQ(clock->timers.size(), stopped);
}

}  // namespace pjsipmanager_test

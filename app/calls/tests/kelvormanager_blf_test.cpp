// Busy lamps through KelvorManager: one subscription per key through the first held
// account, lamps from the subscription's state and the watched presence, and the single
// 30-second resubscription, over a recording presence engine and a hand-moved clock.
#include "calls/kelvormanager.hpp"

#include "binding/stack/stack.hpp"
#include "calls/tests/handclock.hpp"
#include "calls/tests/loopbackudp.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace kelvormanager_blf_test {

using namespace std::chrono_literals;
using testsupport::within;

class KelvorBLFTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        clock = std::make_shared<testsupport::HandClock>();
        KelvorEnvironment env = KelvorEnvironment::system();
        env.scheduler = clock;
        env.resolveHostIPv4 = [](const std::string& host) {
            return host == "pbx.test" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
        };
        env.localIPv4 = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        manager = std::make_unique<KelvorManager>(settings.get(), env);
        manager->setCommandHooks(nullptr);
        KelvorManager::BLFEngine engine;
        engine.watch = [this](KelvorStack&, std::uint64_t, const std::string& target) -> std::uint64_t {
            if (refuse) throw std::runtime_error("refused");
            watched.push_back(target);
            const std::uint64_t handle = nextHandle++;
            states[handle] = KelvorSubscriptionState::requesting;
            return handle;
        };
        engine.state = [this](KelvorStack&, std::uint64_t handle) -> std::optional<KelvorSubscriptionState> {
            const auto it = states.find(handle);
            if (it == states.end()) throw std::runtime_error("no such subscription");
            return it->second;
        };
        engine.end = [this](KelvorStack&, std::uint64_t handle) { ended.push_back(handle); };
        manager->setBLFEngine(engine);
        manager->onBLFStateChanged = [this](const QString& extension, BLFStatus lamp) {
            changes.emplace_back(extension, lamp);
        };
        ASSERT_TRUE(manager->initialize().has_value());
    }
    void TearDown() override {
        manager.reset();
        if (silent >= 0) ::close(silent);
    }

    // A registrar on loopback that never answers: enough for the engine to hold the account.
    SIPAccount heldAccount(const QString& user) {
        if (silent < 0) {
            silent = loopbackUdpSocket(port);
        }
        SIPAccount a;
        a.username = user;
        a.password = SecretText::fromUtf8("pw");
        a.domain = QStringLiteral("pbx.test");
        a.port = port;
        settings->addAccount(a);
        EXPECT_TRUE(manager->registerAccount(a).has_value());
        EXPECT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));
        return a;
    }

    static BLFEntry key(const QString& extension) {
        BLFEntry e;
        e.extension_ = extension;
        e.displayName = extension;
        return e;
    }

    void subscriptionEvent(std::uint64_t handle, KelvorSubscriptionState state,
                           std::optional<KelvorSubscriptionEnd> reason = std::nullopt,
                           std::optional<std::uint32_t> status = std::nullopt) {
        states[handle] = state;
        KelvorEvent e;
        e.kind = KelvorEventKind::subscriptionChanged;
        e.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::subscriptionChanged);
        SubscriptionEventData data;
        data.subscription = handle;
        data.state = state;
        data.reason = reason;
        data.statusCode = status.value_or(reason ? 481 : 0);
        e.subscriptionData = data;
        manager->handleEngineEvent(e, QStringLiteral("udp"));
    }
    void presenceEvent(std::uint64_t handle, std::optional<KelvorBasic> basic, std::optional<std::string> note = {}) {
        KelvorEvent e;
        e.kind = KelvorEventKind::presenceChanged;
        e.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::presenceChanged);
        PresenceEventData data;
        data.kind = KelvorPresenceKind::watched;
        data.subscription = handle;
        data.basic = basic;
        data.note = note;
        e.presenceData = data;
        manager->handleEngineEvent(e, QStringLiteral("udp"));
    }
    BLFStatus lamp(const QString& extension) const {
        return manager->blfStatuses().value(extension, BLFStatus::unknown);
    }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<testsupport::HandClock> clock;
    std::unique_ptr<KelvorManager> manager;
    std::vector<std::string> watched;
    std::vector<std::uint64_t> ended;
    std::map<std::uint64_t, KelvorSubscriptionState> states;
    std::vector<std::pair<QString, BLFStatus>> changes;
    std::uint64_t nextHandle = 100;
    bool refuse = false;
    int silent = -1;
    int port = 0;
};

TEST_F(KelvorBLFTest, OneSubscriptionPerKeyThroughTheFirstHeldAccount) {
    heldAccount(QStringLiteral("300"));
    heldAccount(QStringLiteral("301"));
    manager->subscribeBLF({key("201"), key("202"), key("201")});
    // The repeated key replaced its first subscription.
    EXPECT_EQ(watched, (std::vector<std::string>{"sip:201@pbx.test", "sip:202@pbx.test", "sip:201@pbx.test"}));
    EXPECT_EQ(ended, std::vector<std::uint64_t>{100});
    EXPECT_EQ(lamp("201"), BLFStatus::unknown);
    EXPECT_TRUE(manager->blfStatuses().contains("202"));
    EXPECT_TRUE(changes.empty());

    // Keys already subscribed are not subscribed again; a new stored key is.
    watched.clear();
    settings->setBlfEntries({key("201"), key("202"), key("203")});
    manager->subscribeMissingBLF();
    EXPECT_EQ(watched, std::vector<std::string>{"sip:203@pbx.test"});
}

TEST_F(KelvorBLFTest, WithoutAHeldAccountOrWhenRefusedNothingIsSubscribed) {
    testsupport::LogCapture log;
    manager->subscribeBLF({key("201")});
    EXPECT_TRUE(watched.empty());
    EXPECT_TRUE(log.contains(QStringLiteral(" [BLF] No registered account found for subscription")));
    heldAccount(QStringLiteral("300"));
    refuse = true;
    manager->subscribeBLF({key("201")});
    EXPECT_TRUE(log.contains(QStringLiteral("BLF subscription failed for 201: refused")));
    EXPECT_FALSE(manager->blfStatuses().contains("201"));
}

TEST_F(KelvorBLFTest, AnExtensionWithControlCharactersIsNeverWatchedAndTheOthersStillAre) {
    testsupport::LogCapture log;
    heldAccount(QStringLiteral("300"));
    manager->subscribeBLF({key("201"), key("202\r\nX-Injected: 1"), key("203")});
    EXPECT_EQ(watched, (std::vector<std::string>{"sip:201@pbx.test", "sip:203@pbx.test"}));
    EXPECT_EQ(log.lines().filter(QStringLiteral("BLF subscription refused for ")).size(), 1) << log.lines().join(u'|').toStdString();
    EXPECT_FALSE(manager->blfStatuses().contains(QStringLiteral("202\r\nX-Injected: 1")));
}

TEST_F(KelvorBLFTest, TheLampFollowsPresenceOnlyWhileTheSubscriptionLives) {
    heldAccount(QStringLiteral("300"));
    manager->subscribeBLF({key("201")});
    const std::uint64_t h = 100;
    struct Step {
        const char* name;
        std::function<void()> act;
        BLFStatus lamp;
    };
    const Step steps[] = {
        {"active, open", [&] { subscriptionEvent(h, KelvorSubscriptionState::active); presenceEvent(h, KelvorBasic::open); },
         BLFStatus::available},
        {"a ringing note wins over closed", [&] { presenceEvent(h, KelvorBasic::closed, "Ringing"); }, BLFStatus::ringing},
        {"on the phone", [&] { presenceEvent(h, KelvorBasic::open, "On the phone"); }, BLFStatus::busy},
        {"retrying shows offline", [&] { subscriptionEvent(h, KelvorSubscriptionState::retrying); }, BLFStatus::offline},
        {"presence while retrying stays offline", [&] { presenceEvent(h, KelvorBasic::open); }, BLFStatus::offline},
        {"active again shows the newest presence", [&] { subscriptionEvent(h, KelvorSubscriptionState::active); },
         BLFStatus::available},
        {"closed", [&] { presenceEvent(h, KelvorBasic::closed); }, BLFStatus::offline},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(lamp("201"), step.lamp);
    }
    // Each change was told once, and an unchanged lamp not at all.
    const std::vector<BLFStatus> told = {BLFStatus::available, BLFStatus::ringing, BLFStatus::busy,
                                         BLFStatus::offline, BLFStatus::available, BLFStatus::offline};
    std::vector<BLFStatus> seen;
    for (const auto& [extension, l] : changes) seen.push_back(l);
    EXPECT_EQ(seen, told);
}

TEST_F(KelvorBLFTest, EndedLampsAreSubscribedAgainOnce30SecondsAfterTheFirstEndedUnlessFinal) {
    heldAccount(QStringLiteral("300"));
    QList<BLFEntry> keys;
    for (int i = 0; i < 10; ++i) keys.append(key(QString::number(210 + i)));
    keys.append(key("299"));
    settings->setBlfEntries(keys);
    manager->subscribeBLF(keys);
    watched.clear();
    // Ten subscriptions end 2 s apart; the eleventh is refused for good.
    for (int i = 0; i < 10; ++i) {
        subscriptionEvent(100 + i, KelvorSubscriptionState::ended,
                          i % 2 ? std::optional(KelvorSubscriptionEnd::timeout) : std::nullopt);
        clock->advance(2s);
    }
    subscriptionEvent(110, KelvorSubscriptionState::ended, KelvorSubscriptionEnd::rejected);
    EXPECT_EQ(lamp("210"), BLFStatus::unknown);
    EXPECT_TRUE(watched.empty());
    clock->advance(30s - 20s - 1ms);
    EXPECT_TRUE(watched.empty());
    clock->advance(1ms);
    // One run subscribes every ended key again, the rejected one included since it is
    // stored: only the automatic timer is withheld for a final ending.
    EXPECT_EQ(watched.size(), 11u);
    watched.clear();
    clock->advance(5min);
    EXPECT_TRUE(watched.empty());

    // A final ending alone arms no timer.
    subscriptionEvent(nextHandle - 1, KelvorSubscriptionState::ended, KelvorSubscriptionEnd::rejected);
    clock->advance(5min);
    EXPECT_TRUE(watched.empty());
}

// A key the server refuses (403) shows unknown like any key without a state; the refusal arms
// no timer, so the server is asked again only when the keys are subscribed again (an account
// added, the user's refresh), once a time. A key left without a subscription, refused or never
// sent, loses the lamp an earlier one gave.
TEST_F(KelvorBLFTest, ARefusedKeyStaysUnknownAndIsNotAskedAgainUntilTheKeysAreSubscribedAgain) {
    heldAccount(QStringLiteral("300"));
    const QList<BLFEntry> keys{key("201"), key("298")};
    settings->setBlfEntries(keys);
    manager->subscribeBLF(keys);
    ASSERT_EQ(watched.size(), 2u);

    // 403 on one key, 200 and a presence on the other.
    subscriptionEvent(100, KelvorSubscriptionState::active);
    presenceEvent(100, KelvorBasic::open);
    subscriptionEvent(101, KelvorSubscriptionState::ended, KelvorSubscriptionEnd::refused, 403);
    EXPECT_EQ(lamp("201"), BLFStatus::available);
    EXPECT_EQ(lamp("298"), BLFStatus::unknown);

    // The lit key subscribed again and refused: its green lamp goes.
    manager->subscribeBLF({key("201")});
    subscriptionEvent(102, KelvorSubscriptionState::ended, KelvorSubscriptionEnd::refused, 403);
    EXPECT_EQ(lamp("201"), BLFStatus::unknown);

    // Refusals arm nothing: no SUBSCRIBE for as long as nothing subscribes the keys again.
    watched.clear();
    clock->advance(10min);
    EXPECT_TRUE(watched.empty());

    // Subscribed again (an account added), twice before the server answers: one SUBSCRIBE
    // each. 200 on one and 403 again on the other, which stays unknown.
    manager->subscribeMissingBLF();
    manager->subscribeMissingBLF();
    EXPECT_EQ(watched, (std::vector<std::string>{"sip:201@pbx.test", "sip:298@pbx.test"}));
    subscriptionEvent(103, KelvorSubscriptionState::active);
    presenceEvent(103, KelvorBasic::open, "On the phone");
    subscriptionEvent(104, KelvorSubscriptionState::ended, KelvorSubscriptionEnd::refused, 403);
    EXPECT_EQ(lamp("201"), BLFStatus::busy);
    EXPECT_EQ(lamp("298"), BLFStatus::unknown);
    watched.clear();
    clock->advance(10min);
    EXPECT_TRUE(watched.empty());

    // The engine refusing to send one: its old lamp goes, and nothing asks again by itself.
    refuse = true;
    manager->subscribeBLF({key("201")});
    EXPECT_EQ(lamp("201"), BLFStatus::unknown);
    EXPECT_EQ(changes.back(), std::make_pair(QStringLiteral("201"), BLFStatus::unknown));
    refuse = false;
    clock->advance(10min);
    EXPECT_TRUE(watched.empty());
}

TEST(KelvorNotifiedPresence, TheDocumentOfANotifyGivesTheLamp) {
    const auto notify = [](const std::string& body) {
        const std::string text = "NOTIFY sip:300@127.0.0.1 SIP/2.0\r\nEvent: presence\r\n"
                                 "Content-Type: application/pidf+xml\r\n\r\n" + body;
        return KelvorBytes(text.begin(), text.end());
    };
    const std::string open = R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="sip:201@pbx">)"
                             R"(<tuple id="t"><status><basic>open</basic></status></tuple></presence>)";
    const struct {
        const char* name;
        KelvorBytes message;
        std::optional<BLFStatus> lamp;
    } rows[] = {
        {"open", notify(open), BLFStatus::available},
        {"closed", notify(R"(<presence><tuple id="t"><status><basic>closed</basic></status></tuple></presence>)"),
         BLFStatus::offline},
        {"a ringing note over closed",
         notify(R"(<presence><tuple id="t"><status><basic>closed</basic></status><note>Ringing</note></tuple></presence>)"),
         BLFStatus::ringing},
        {"a person on the phone",
         notify(R"(<presence xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid"><tuple id="t"><status><basic>open</basic>)"
                R"(</status></tuple><person id="p"><rpid:activities><rpid:on-the-phone/></rpid:activities></person>)"
                R"(</presence>)"),
         BLFStatus::busy},
        {"no basic status", notify("<presence/>"), BLFStatus::unknown},
        {"no body", notify(""), std::nullopt},
        {"another document", notify("<dialog-info/>"), std::nullopt},
        {"broken XML", notify("<presence><tuple>"), std::nullopt},
        {"no blank line", KelvorBytes{'N', 'O'}, std::nullopt},
        {"an oversized document", notify("<presence>" + std::string(70000, ' ') + "</presence>"), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(KelvorManager::notifiedPresenceLamp(row.message), row.lamp) << row.name;
}

}  // namespace kelvormanager_blf_test

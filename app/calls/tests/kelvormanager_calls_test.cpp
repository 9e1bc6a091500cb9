// The call half of KelvorManager through its public operations on a real engine stack bound
// to loopback, with a hand-fired scheduler: an incoming call's caller texts, its refusals
// for blocked numbers, a call the engine cannot take, and the single end of every call.
#include "calls/kelvormanager.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>


namespace kelvormanager_calls_test {

using testsupport::within;

// Timers that fire only when the test says so; work meant for other threads runs at once.
class ManualScheduler final : public KelvorScheduler {
public:
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> work;
        bool cancelled = false;
        bool fired = false;
        bool repeat = false;
    };
    class Handle final : public Task {
    public:
        explicit Handle(std::weak_ptr<Timer> timer) : timer_(std::move(timer)) {}
        void cancel() override {
            if (auto t = timer_.lock()) t->cancelled = true;
        }

    private:
        std::weak_ptr<Timer> timer_;
    };
    TaskPtr after(std::chrono::milliseconds delay, std::function<void()> work) override {
        timers.push_back(std::make_shared<Timer>(Timer{delay, std::move(work)}));
        return std::make_shared<Handle>(timers.back());
    }
    TaskPtr every(std::chrono::milliseconds interval, std::function<void()> work) override {
        auto task = after(interval, std::move(work));
        timers.back()->repeat = true;
        return task;
    }
    void offMain(std::function<void()> work) override { work(); }
    std::chrono::steady_clock::time_point now() override { return {}; }

    // Pending one-shot timers of this delay, and repeating ones still running.
    int pending(std::chrono::milliseconds delay) const {
        int n = 0;
        for (const auto& t : timers) n += (!t->repeat && !t->cancelled && !t->fired && t->delay == delay) ? 1 : 0;
        return n;
    }
    int repeating() const {
        int n = 0;
        for (const auto& t : timers) n += (t->repeat && !t->cancelled) ? 1 : 0;
        return n;
    }
    // Fires the oldest pending one-shot timer of this delay.
    bool fireOne(std::chrono::milliseconds delay) {
        for (const auto& t : timers)
            if (!t->repeat && !t->cancelled && !t->fired && t->delay == delay) {
                t->fired = true;
                t->work();
                return true;
            }
        return false;
    }
    std::vector<std::shared_ptr<Timer>> timers;
};

class LogLines {
public:
    LogLines() { previous_ = tvplog::setSink([this](const QString& line) { lines << line; }); }
    ~LogLines() { tvplog::setSink(previous_); }
    QStringList lines;

private:
    tvplog::Sink previous_;
};

// An incoming-call event for a handle the engine never announced: the adapter handles it
// as any other, and taking it fails at the engine.
KelvorEvent incoming(std::uint64_t handle, const char* from, const char* display = nullptr,
                     const char* asserted = nullptr, const char* assertedName = nullptr) {
    KelvorEvent e;
    e.kind = KelvorEventKind::incomingCall;
    e.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::incomingCall);
    e.call = handle;
    CallEventData data;
    data.fromUri = from;
    if (display) data.fromDisplay = display;
    if (asserted) data.assertedUri = asserted;
    if (assertedName) data.assertedDisplay = assertedName;
    e.callData = data;
    return e;
}

class KelvorCallsTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        scheduler = std::make_shared<ManualScheduler>();
        KelvorEnvironment env = KelvorEnvironment::system();
        env.scheduler = scheduler;
        env.resolveHostIPv4 = [](const std::string&) { return std::vector<std::string>{}; };
        env.localIPv4 = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        manager = std::make_unique<KelvorManager>(settings.get(), env);
        manager->neighbours().settings = settings.get();
        ASSERT_TRUE(manager->initialize().has_value());
    }
    void TearDown() override { manager.reset(); }

    std::optional<ActiveCall> published(const QString& id) const {
        for (const auto& c : manager->activeCalls())
            if (c.id == id) return c;
        return std::nullopt;
    }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<ManualScheduler> scheduler;
    std::unique_ptr<KelvorManager> manager;
};

TEST_F(KelvorCallsTest, CallerTextsAndBlockedNumbers) {
    BlockedNumber international;
    international.pattern = QStringLiteral("0049");
    international.matchType = BlockedNumberMatchType::prefix;
    BlockedNumber broken;
    broken.pattern = QStringLiteral("(");
    broken.matchType = BlockedNumberMatchType::regex;
    BlockedNumber spam;
    spam.pattern = QStringLiteral("^\\+1900");
    spam.matchType = BlockedNumberMatchType::regex;
    settings->setBlockedNumbers({broken, international, spam});
    struct Row {
        const char* name;
        KelvorEvent event;
        const char* number;   // nullptr: refused, nothing published
        const char* display;
    };
    const Row rows[] = {
        {"From user and name", incoming(101, "sip:+123@pbx", "Alice"), "+123", "Alice"},
        {"the asserted identity wins", incoming(102, "sip:200@pbx", "Front desk", "<sip:201@pbx>", "Bob"), "201", "Bob"},
        {"an asserted 'Unknown' keeps the From name", incoming(103, "sip:200@pbx", "Carol", "sip:202@pbx", "Unknown"),
         "202", "Carol"},
        {"an unknown name shows the number", incoming(104, "sip:7@pbx", "<UNKNOWN>"), "7", "7"},
        {"a '+' number is not the '00' prefix", incoming(105, "sip:+4930@pbx"), "+4930", "+4930"},
        {"the '00' prefix is blocked", incoming(106, "sip:004930@pbx"), nullptr, nullptr},
        {"a regex entry blocks", incoming(107, "sip:+19005550@pbx"), nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto before = manager->activeCalls().size();
        manager->handleEngineEvent(r.event, QStringLiteral("udp"));
        if (!r.number) {
            EXPECT_EQ(manager->activeCalls().size(), before);
            continue;
        }
        ASSERT_TRUE(manager->incomingCall());
        EXPECT_EQ(manager->incomingCall()->remoteAddress, r.number);
        EXPECT_EQ(manager->incomingCall()->displayName, r.display);
        EXPECT_EQ(manager->incomingCall()->state, CallState::incoming);
        EXPECT_EQ(manager->incomingCall()->direction, CallDirection::incoming);
    }
}

TEST_F(KelvorCallsTest, PeerTextIsLoggedWithItsControlCharactersEscaped) {
    LogLines log;
    manager->handleEngineEvent(incoming(201, "sip:5@pbx", "Eve\r\n[SIPManager] Call initiated\x1b[2J"),
                               QStringLiteral("udp"));
    ASSERT_TRUE(manager->incomingCall());
    bool sawEscaped = false;
    for (const QString& line : log.lines) {
        EXPECT_FALSE(line.contains(u'\r') || line.contains(u'\n') || line.contains(QChar(0x1b))) << line.toStdString();
        sawEscaped = sawEscaped || line.contains(QStringLiteral("Eve\\r\\n[SIPManager] Call initiated\\x1B[2J"));
    }
    EXPECT_TRUE(sawEscaped) << log.lines.join(u'\n').toStdString();
}

TEST_F(KelvorCallsTest, ACallTheEngineCannotTakeEndsOnceAndSaysSoOnce) {
    QStringList errors;
    QObject::connect(manager.get(), &SIPManager::currentErrorChanged, manager.get(),
                     [&] { errors << manager->currentError().value_or(QStringLiteral("(none)")); });
    manager->handleEngineEvent(incoming(301, "sip:42@pbx", "Dan"), QStringLiteral("udp"));
    ASSERT_TRUE(manager->incomingCall());
    const QString id = manager->incomingCall()->id;
    // The user answers while the engine is still being asked to take the call: the answer
    // runs after the failed take on the call's queue and adds no second error.
    ASSERT_TRUE(manager->answerCall().has_value());
    ASSERT_TRUE(within(5000, [&] { return published(id) && published(id)->state == CallState::ended; }));
    within(300, [] { return false; });
    ASSERT_EQ(errors.size(), 1) << errors.join(u'|').toStdString();
    EXPECT_TRUE(manager->currentError()->startsWith(QStringLiteral("Could not take the call: ")))
        << manager->currentError()->toStdString();
    ASSERT_EQ(settings->callHistory().size(), 1);

    // Later ends of the same call change nothing: no second history entry, no second removal.
    manager->endCall(id, 480, QStringLiteral("again"));
    manager->endCall(id, 0, QString());
    EXPECT_EQ(settings->callHistory().size(), 1);
    EXPECT_EQ(scheduler->pending(std::chrono::milliseconds(1000)), 1);
    EXPECT_EQ(scheduler->repeating(), 1);  // the duration timer of the (briefly) answered call
    ASSERT_TRUE(scheduler->fireOne(std::chrono::milliseconds(1000)));
    EXPECT_FALSE(published(id));
    EXPECT_FALSE(manager->currentCall());
    EXPECT_EQ(scheduler->repeating(), 0);
    EXPECT_EQ(manager->callDuration(), 0);
}

TEST_F(KelvorCallsTest, EachRemovalTakesItsOwnEndedCallOnly) {
    manager->handleEngineEvent(incoming(401, "sip:1@pbx"), QStringLiteral("udp"));
    manager->handleEngineEvent(incoming(402, "sip:2@pbx"), QStringLiteral("udp"));
    ASSERT_EQ(manager->activeCalls().size(), 2);
    ASSERT_TRUE(within(5000, [&] {
        const auto calls = manager->activeCalls();
        return std::all_of(calls.begin(), calls.end(), [](const ActiveCall& c) { return c.state == CallState::ended; });
    }));
    ASSERT_EQ(scheduler->pending(std::chrono::milliseconds(1000)), 2);
    ASSERT_TRUE(scheduler->fireOne(std::chrono::milliseconds(1000)));
    EXPECT_EQ(manager->activeCalls().size(), 1);
    ASSERT_TRUE(scheduler->fireOne(std::chrono::milliseconds(1000)));
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_EQ(settings->callHistory().size(), 2);
}

}  // namespace kelvormanager_calls_test

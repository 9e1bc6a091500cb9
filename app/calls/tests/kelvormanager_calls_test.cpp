// The call half of KelvorManager through its public operations on a real engine stack bound
// to loopback, with a hand-fired scheduler: an incoming call's caller texts, its refusals
// for blocked numbers, a call the engine cannot take, and the single end of every call.
#include "binding/c/c_interface.hpp"
#include "calls/arrivalringing.hpp"
#include "calls/dialing.hpp"
#include "calls/kelvormanager.hpp"
#include "calls/levelwatches.hpp"
#include "calls/tests/incomingcallercases.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>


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
        // As with the system clock, a task nobody holds any more is cancelled.
        ~Handle() override { cancel(); }
        void cancel() override {
            if (auto t = timer_.lock()) t->cancelled = true;
        }

    private:
        std::weak_ptr<Timer> timer_;
    };
    TaskPtr startAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        timers.push_back(std::make_shared<Timer>(Timer{delay, std::move(work)}));
        return std::make_shared<Handle>(timers.back());
    }
    TaskPtr startEvery(std::chrono::milliseconds interval, std::function<void()> work) override {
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

// The adapter's own lines, on the main thread; the engine's (from its poll threads) are left out.
class LogLines {
public:
    LogLines() {
        previous_ = tvplog::setSink([this](const QString& line) {
            static const QRegularExpression engine(QStringLiteral("^\\[KELVOR\\] (error|warn|info|debug|trace) "));
            if (!engine.match(line).hasMatch()) lines << line;
        });
    }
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

// The adapter, with what its stacks' loops read as calls arrive laid open.
class LoopsView : public KelvorManager {
public:
    using KelvorManager::KelvorManager;
    // Whether a loop leaves to the main thread a call on `account` from `uri`, asserted `pai`.
    bool loopLeaves(std::uint64_t account, const char* uri, const char* pai) const {
        return arrivalRinging().mayRefuse(
            account, callerNumber(QString::fromUtf8(uri), pai ? QString::fromUtf8(pai) : QString()));
    }
};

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
        manager = std::make_unique<LoopsView>(settings.get(), env);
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
    std::unique_ptr<LoopsView> manager;
};

TEST_F(KelvorCallsTest, CallerTextsAndBlockedNumbers) {
    settings->setBlockedNumbers(incomingcallercases::blockedNumbers());
    std::uint64_t handle = 101;
    for (const auto& r : incomingcallercases::rows()) {
        SCOPED_TRACE(r.name);
        const auto before = manager->activeCalls().size();
        manager->handleEngineEvent(incoming(handle++, r.uri, r.display, r.asserted, r.assertedName), QStringLiteral("udp"));
        if (!r.number) {
            EXPECT_EQ(manager->activeCalls().size(), before);
            continue;
        }
        ASSERT_TRUE(manager->incomingCall());
        EXPECT_EQ(manager->incomingCall()->remoteAddress, r.number);
        EXPECT_EQ(manager->incomingCall()->displayName, r.shown);
        EXPECT_EQ(manager->incomingCall()->state, CallState::incoming);
        EXPECT_EQ(manager->incomingCall()->direction, CallDirection::incoming);
    }
}

// A stack's loop rings an arriving call before the main thread has seen it unless the main
// thread may refuse it: for every caller of the table, as it is, with new calls refused and
// with the account on do-not-disturb, the loop leaves to the main thread exactly the calls
// the main thread then refuses.
TEST_F(KelvorCallsTest, TheLoopRingsNoCallTheMainThreadRefuses) {
    settings->setBlockedNumbers(incomingcallercases::blockedNumbers());
    SIPAccount account;
    account.username = QStringLiteral("300");
    account.domain = QStringLiteral("127.0.0.1");
    settings->addAccount(account);
    const struct {
        const char* name;
        bool refuseAll;
        bool dnd;
    } states[] = {{"calls taken", false, false}, {"new calls refused", true, false}, {"do-not-disturb", false, true}};
    std::uint64_t handle = 401;
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        manager->setRejectNewCalls(state.refuseAll);
        settings->setDndAccounts(state.dnd ? UuidSet{account.id} : UuidSet{});
        for (const auto& r : incomingcallercases::rows()) {
            SCOPED_TRACE(r.name);
            const bool loopLeavesIt = manager->loopLeaves(0, r.uri, r.asserted);
            const auto before = manager->activeCalls().size();
            manager->handleEngineEvent(incoming(handle++, r.uri, r.display, r.asserted, r.assertedName),
                                       QStringLiteral("udp"));
            EXPECT_EQ(loopLeavesIt, manager->activeCalls().size() == before);
        }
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
    EXPECT_EQ(scheduler->repeating(), 1);  // the duration timer of the (briefly) answered call; no meter shown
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

// Each in-call operation, by the state of the adapter and of the call it is given.
TEST_F(KelvorCallsTest, InCallOperationsRefuseWithoutACallAndOnlyLogBeforeStart) {
    using Kind = SIPError::Kind;
    ActiveCall stranger;  // a call the engine never had
    stranger.id = QStringLiteral("no-such-call");
    stranger.state = CallState::connected;
    struct Op {
        const char* name;
        std::function<SIPResult<>(KelvorManager&, const std::optional<ActiveCall>&)> run;
        Kind notStarted;  // what it gives before start; noActiveCall stands for "no error"
    };
    const Op ops[] = {
        {"hold", [](KelvorManager& m, const std::optional<ActiveCall>& c) { return m.hold(c); }, Kind::noActiveCall},
        {"resume", [](KelvorManager& m, const std::optional<ActiveCall>& c) { return m.resume(c); }, Kind::noActiveCall},
        {"blind transfer",
         [](KelvorManager& m, const std::optional<ActiveCall>& c) { return m.blindTransfer(QStringLiteral("200"), c); },
         Kind::notInitialized},
        {"attended transfer",
         [&](KelvorManager& m, const std::optional<ActiveCall>& c) { return m.attendedTransfer(stranger, c); },
         Kind::notInitialized},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        for (const auto& target : {std::optional<ActiveCall>(), std::optional<ActiveCall>(stranger)}) {
            const auto refused = op.run(*manager, target);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind, Kind::noActiveCall);
        }
    }
    const auto digits = manager->sendDTMF(QStringLiteral("1"));
    ASSERT_FALSE(digits.has_value());
    EXPECT_EQ(digits.error().kind, Kind::noActiveCall);

    manager->shutdown();
    ASSERT_FALSE(manager->isInitialized());
    LogLines log;
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        const auto result = op.run(*manager, stranger);
        if (op.notStarted == Kind::noActiveCall) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, op.notStarted);
        }
    }
    EXPECT_TRUE(manager->sendDTMF(QStringLiteral("1")).has_value());
    manager->toggleMute();
    EXPECT_FALSE(manager->isMuted());
    for (const char* line : {" [SIP] hold ignored — KELVOR not initialized", " [SIP] resume ignored — KELVOR not initialized",
                             " [SIP] sendDTMF ignored — KELVOR not initialized",
                             " [SIP] toggleMute ignored — KELVOR not initialized"})
        EXPECT_TRUE(log.lines.contains(QString::fromUtf8(line))) << line << "\n" << log.lines.join(u'\n').toStdString();
}

TEST_F(KelvorCallsTest, TheMuteIsProcessWideAndFlipsOnce) {
    int told = 0;
    manager->setMuteDeviceAudio([&](KelvorStack&, bool) { ++told; });
    manager->toggleMute();
    EXPECT_TRUE(manager->isMuted());
    manager->toggleMute();
    EXPECT_FALSE(manager->isMuted());
    // The test's stack carries application audio: the engine has no microphone to mute.
    EXPECT_EQ(told, 0);
}

TEST_F(KelvorCallsTest, BlindTransferTargets) {
    struct Row {
        const char* to;
        const char* domain;
        const char* uri;
    };
    const Row rows[] = {
        {"200", "pbx.example.com", "sip:200@pbx.example.com"},
        {"carol", "10.0.0.1", "sip:carol@10.0.0.1"},
        {"sip:201@other.example:5080", "pbx.example.com", "sip:201@other.example:5080"},
        {"SIP:201@other.example", "pbx.example.com", "SIP:201@other.example"},
        {"Sip:x@y", "pbx.example.com", "Sip:x@y"},
        // An address typed as the dial field takes it is kept whole, not given a second server.
        {"1002@127.0.0.1", "127.0.0.1", "sip:1002@127.0.0.1"},
        {" erin@127.0.0.1:25060 ", "pbx.example.com", "sip:erin@127.0.0.1:25060"},
        {"1002@[::1]:5061", "pbx.example.com", "sip:1002@[::1]:5061"},
        {"020 7946-0018", "pbx.example.com", "sip:02079460018@pbx.example.com"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(KelvorManager::transferTargetUri(QString::fromUtf8(r.to), QString::fromUtf8(r.domain)),
                  QString::fromUtf8(r.uri))
            << r.to;

    // What cannot be a target is refused in the user's words, before anything reaches the
    // engine; the dial field refuses the same addresses for the same reasons.
    const std::pair<const char*, const char*> refused[] = {
        {"1002@127.0.0.1@127.0.0.1", "Cannot transfer to '1002@127.0.0.1@127.0.0.1': it names more than one server (one @ only: user@server)."},
        {"1002@", "Cannot transfer to '1002@': it names no server."},
        {"@pbx", "Cannot transfer to '@pbx': it names no user."},
        {"1002@pbx:99999", "Cannot transfer to '1002@pbx:99999': its port 99999 is not a number from 1 to 65535."},
        {"1002@pbx:", "Cannot transfer to '1002@pbx:': its port after the colon is missing."},
        {"1002@pb/x", "Cannot transfer to '1002@pb/x': its server pb/x is not a name or address."},
        {"1002@[::1", "Cannot transfer to '1002@[::1': its server address [::1 lacks its closing ]."},
        {"sip:1002 @pbx", "Cannot transfer to 'sip:1002 @pbx': it contains blanks, control characters or brackets."},
        {"Bob Smith", "Cannot transfer to 'Bob Smith': a name holds no blanks or punctuation. Type a number, an "
                      "extension or an address such as 1002@pbx.example.com."},
        {"--", "Cannot transfer to '--': it has no digits."},
        {"", "Type the number or address to transfer to."},
    };
    for (const auto& [to, text] : refused) {
        const auto uri = KelvorManager::transferTargetUri(QString::fromUtf8(to), QStringLiteral("pbx.example.com"));
        ASSERT_FALSE(uri.has_value()) << to << " gave " << uri->toStdString();
        EXPECT_EQ(uri.error(), QString::fromUtf8(text)) << to;
        if (QString::fromUtf8(to).contains(u'@')) {
            const auto dialled = dialledNumber(QString::fromUtf8(to), [](const QString& n) { return n; });
            ASSERT_FALSE(dialled.has_value()) << to;
            EXPECT_EQ(dialled.error(), QStringLiteral("Cannot call ") + uri.error().mid(QStringLiteral("Cannot transfer to ").size()))
                << to;
        }
    }
}

TEST_F(KelvorCallsTest, HangupAllLeavesNoCallAndStopsTheTimers) {
    manager->handleEngineEvent(incoming(501, "sip:1@pbx"), QStringLiteral("udp"));
    manager->handleEngineEvent(incoming(502, "sip:2@pbx"), QStringLiteral("udp"));
    ASSERT_EQ(manager->activeCalls().size(), 2);
    ASSERT_TRUE(manager->answerCall().has_value());
    ASSERT_EQ(scheduler->repeating(), 1);  // the duration timer; no meter shown, so no level poll
    const auto watch = LevelWatches::shared().watch();
    ASSERT_EQ(scheduler->repeating(), 2);  // and the level poll while a meter shows
    ASSERT_TRUE(manager->hangupAll().has_value());
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_FALSE(manager->currentCall());
    EXPECT_FALSE(manager->incomingCall());
    EXPECT_EQ(scheduler->repeating(), 0);
    EXPECT_EQ(manager->callDuration(), 0);
}

// The levels are read 15 times a second only while a view shows them and a call's clock
// runs; the last view to stop showing them stops the reading and leaves them at 0.
TEST_F(KelvorCallsTest, TheLevelPollRunsOnlyWhileAViewShowsTheLevels) {
    const auto levelPolls = [&] {
        int n = 0;
        for (const auto& t : scheduler->timers)
            n += (t->repeat && !t->cancelled && t->delay == std::chrono::milliseconds(1000 / 15)) ? 1 : 0;
        return n;
    };
    auto early = LevelWatches::shared().watch();
    EXPECT_TRUE(LevelWatches::shared().watched());
    EXPECT_EQ(levelPolls(), 0) << "no call: nothing to read";

    manager->handleEngineEvent(incoming(601, "sip:1@pbx"), QStringLiteral("udp"));
    ASSERT_TRUE(manager->answerCall().has_value());
    EXPECT_EQ(levelPolls(), 1) << "a call answered under a shown meter is read";
    auto second = LevelWatches::shared().watch();
    EXPECT_EQ(levelPolls(), 1) << "two views share one poll";
    early.reset();
    EXPECT_EQ(levelPolls(), 1) << "one view still shows them";

    manager->setMicLevel(0.5);
    manager->setSpeakerLevel(0.25);
    second.reset();
    EXPECT_FALSE(LevelWatches::shared().watched());
    EXPECT_EQ(levelPolls(), 0);
    EXPECT_EQ(manager->micLevel(), 0);
    EXPECT_EQ(manager->speakerLevel(), 0);
    EXPECT_EQ(scheduler->repeating(), 1) << "the call's clock goes on";

    // A view shown in the middle of the call starts the poll again, and the end stops it.
    auto later = LevelWatches::shared().watch();
    EXPECT_EQ(levelPolls(), 1);
    ASSERT_TRUE(manager->hangupAll().has_value());
    EXPECT_EQ(levelPolls(), 0);
    EXPECT_EQ(scheduler->repeating(), 0);
    later.reset();
    EXPECT_EQ(levelPolls(), 0);
}

TEST_F(KelvorCallsTest, TheCloseWaitsAreBoundedAndSayWhenTheyGaveUp) {
    LogLines log;
    const auto nothing = std::make_shared<KelvorManager::UnregisterWatch>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForUnregistration(*nothing, 2.0, 0.15));
    // Nothing to wait for still leaves the un-REGISTERs their shortest chance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(KelvorManager::waitForCallsEnded({}, start - std::chrono::milliseconds(1)));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("[SIP] Not every call confirmed its end before exit")));
    EXPECT_TRUE(KelvorManager::waitForCallsEnded({}, start + std::chrono::seconds(5)));
}

TEST_F(KelvorCallsTest, ShutdownLeavesTheAdapterReadyToStartAgain) {
    manager->handleEngineEvent(incoming(601, "sip:1@pbx"), QStringLiteral("udp"));
    manager->shutdown();
    EXPECT_FALSE(manager->isInitialized());
    EXPECT_TRUE(manager->installedStacks().empty());
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    // A second shutdown finds nothing to close.
    manager->shutdown();
    ASSERT_TRUE(manager->initialize().has_value());
    EXPECT_EQ(manager->installedStacks().size(), 1u);
}

TEST_F(KelvorCallsTest, MeanOpinionScores) {
    struct Row {
        const char* name;
        double rttMs, jitterMs, lossPercent, mos;
    };
    const Row rows[] = {
        {"a clean line", 0, 0, 0, 4.4},
        {"1% loss in the last second", 0, 0, 1, 3.0},
        {"200 ms of delay", 0, 200, 0, 4.3},
        {"the round trip counts half", 400, 0, 0, 4.3},
        {"a line lost altogether", 0, 0, 100, 1.0},
        {"delay beyond any use", 0, 900, 0, 1.0},
    };
    for (const Row& r : rows)
        EXPECT_DOUBLE_EQ(KelvorManager::meanOpinionScore(r.rttMs, r.jitterMs, r.lossPercent), r.mos) << r.name;
}

kelvor_stream_stats_t received(std::uint64_t packets, std::uint64_t lost = 0, std::uint64_t jitterUs = 0) {
    kelvor_stream_stats_t s{};
    s.size = sizeof s;
    s.packets_received = packets;
    s.packets_lost = lost;
    s.jitter_us = jitterUs;
    return s;
}

TEST_F(KelvorCallsTest, EachCallKeepsItsOwnQualityCounters) {
    // Call a lost 100 packets long ago and none since; call b never lost one. Polled in
    // turns, neither borrows the other's counts.
    manager->qualitySample(QStringLiteral("a"), received(5000, 100));
    for (int second = 1; second <= 5; ++second) {
        manager->qualitySample(QStringLiteral("a"), received(5000 + 50 * second, 100));
        EXPECT_DOUBLE_EQ(manager->mosScore(), 4.4) << "a, second " << second;
        manager->qualitySample(QStringLiteral("b"), received(10 + 50 * second, 0, 200000));
        EXPECT_DOUBLE_EQ(manager->mosScore(), 4.3) << "b, second " << second;
    }
    EXPECT_FALSE(manager->mediaFrozenDetected());
    EXPECT_EQ(manager->lastStreamSnapshot(QStringLiteral("a"))->rxLoss, 100u);
    EXPECT_EQ(manager->lastStreamSnapshot(QStringLiteral("b"))->jitterAvgMs, 200);
}

// An ended call's media leaves one summary line from its last statistics; a call whose
// media never reported leaves none.
TEST_F(KelvorCallsTest, AnEndedCallLogsItsMediaSummaryOnlyWhenItsMediaReported) {
    LogLines log;
    int offered = 0;
    QStringList quality;
    manager->neighbours().countCallOffered = [&] { ++offered; };
    manager->neighbours().countCallQuality = [&](double mos, double jitter, double loss) {
        quality << QStringLiteral("%1/%2/%3").arg(mos).arg(jitter).arg(loss, 0, 'f', 2);
    };
    manager->handleEngineEvent(incoming(611, "sip:61@pbx"), QStringLiteral("udp"));
    manager->handleEngineEvent(incoming(612, "sip:62@pbx"), QStringLiteral("udp"));
    ASSERT_EQ(manager->activeCalls().size(), 2);
    const QString reported = manager->activeCalls()[0].id;
    const QString silent = manager->activeCalls()[1].id;
    kelvor_stream_stats_t stats = received(1000, 25, 12400);
    stats.packets_sent = 990;
    stats.packets_late = 3;
    stats.packets_overflowed = 1;
    stats.has_round_trip = 1;
    stats.round_trip_us = 41600;
    stats.delay_us = 60000;
    stats.target_delay_us = 40000;
    manager->qualitySample(reported, received(500, 0, 8000));
    manager->qualitySample(reported, stats);
    manager->endCall(reported, 0, QStringLiteral("remote hangup"));
    manager->endCall(silent, 0, QStringLiteral("remote hangup"));
    const QStringList summaries = log.lines.filter(QStringLiteral("[Media] call ended"));
    ASSERT_EQ(summaries.size(), 1) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(summaries[0], QStringLiteral("[Media] call ended codec=? rx jitter avg/max=10/12 ms loss=2.4% discard=4 "
                                           "pkts=1000 tx=990 rtt=42 ms jitterBuffer=60/40 ms dur=0s engine=kelvor"));
    // Both calls were offered; only the measured one gives the day's usage a quality sample.
    EXPECT_EQ(offered, 2);
    EXPECT_EQ(quality, QStringList{QStringLiteral("%1/10/2.44").arg(manager->mosScore())});
    EXPECT_GT(manager->mosScore(), 0);
}

TEST_F(KelvorCallsTest, ThirtySilentPollsFlagTheMediaOnceAndPacketsClearIt) {
    LogLines log;
    const QString id = QStringLiteral("silent");
    manager->qualitySample(id, received(700));
    const double mos = manager->mosScore();
    const auto freezeLines = [&] {
        return log.lines.filter(QStringLiteral("[MediaWatchdog] RTP freeze detected on call id=silent")).size();
    };
    for (int poll = 1; poll < KelvorManager::frozenPollLimit; ++poll) manager->qualitySample(id, received(700));
    EXPECT_FALSE(manager->mediaFrozenDetected());
    // A poll without packets keeps the score it had.
    EXPECT_DOUBLE_EQ(manager->mosScore(), mos);
    manager->qualitySample(id, received(700));
    EXPECT_TRUE(manager->mediaFrozenDetected());
    EXPECT_EQ(freezeLines(), 1);
    manager->qualitySample(id, received(700));
    EXPECT_EQ(freezeLines(), 1);
    manager->qualitySample(id, received(750));
    EXPECT_FALSE(manager->mediaFrozenDetected());
    EXPECT_TRUE(log.lines.contains(QStringLiteral("[MediaWatchdog] RTP flow recovered after 31s")))
        << log.lines.join(u'\n').toStdString();
}

TEST_F(KelvorCallsTest, ARecordingNeverTakesOverAnExistingFile) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString name = QStringLiteral("20260101-120000-201-out.wav");
    const auto first = KelvorManager::reserveRecordingFile(folder.path(), name);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, folder.path() + u'/' + name);
    QFile written(*first);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write("first call");
    written.close();
    // A stop and a new start within the same second: same name, another file.
    const auto second = KelvorManager::reserveRecordingFile(folder.path(), name);
    const auto third = KelvorManager::reserveRecordingFile(folder.path(), name);
    ASSERT_TRUE(second && third);
    EXPECT_EQ(*second, folder.path() + QStringLiteral("/20260101-120000-201-out-2.wav"));
    EXPECT_EQ(*third, folder.path() + QStringLiteral("/20260101-120000-201-out-3.wav"));
    QFile kept(*first);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("first call"));
    EXPECT_FALSE(KelvorManager::reserveRecordingFile(folder.path() + QStringLiteral("/missing"), name));
}

TEST_F(KelvorCallsTest, RecordingRefusalsByTheCallsState) {
    const auto unknown = manager->startRecording(QStringLiteral("no-such-call"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, SIPError::Kind::noActiveCall);
    EXPECT_TRUE(manager->stopRecording(QStringLiteral("no-such-call")).has_value());
    manager->shutdown();
    const auto early = manager->startRecording(QStringLiteral("no-such-call"));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, SIPError::Kind::notInitialized);
    EXPECT_TRUE(manager->callRecordings().isEmpty());
}

TEST_F(KelvorCallsTest, ThePauseRefusesCallsAndBlanksTheLamps) {
    manager->setBlfStatus(QStringLiteral("201"), BLFStatus::busy);
    manager->pauseForNetworkLoss();
    EXPECT_TRUE(manager->pausedForNetwork());
    EXPECT_TRUE(manager->isBLFPaused());
    EXPECT_EQ(manager->blfStatuses().value(QStringLiteral("201")), BLFStatus::unknown);
    const auto refused = manager->makeCall(QStringLiteral("201"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SIPError::callFailed(QStringLiteral("Network recovering, please wait...")));
    EXPECT_TRUE(manager->activeCalls().isEmpty());
}

TEST_F(KelvorCallsTest, RecoveryWithoutAConfirmationLiftsThePauseAfterTwelveSeconds) {
    LogLines log;
    manager->pauseForNetworkLoss();
    bool finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    // The stacks' answers come back through the main thread's events.
    ASSERT_TRUE(within(5000, [&] { return scheduler->pending(KelvorManager::recoveryConfirmationPoll) == 1; }))
        << log.lines.join(u'\n').toStdString();
    EXPECT_TRUE(log.lines.filter(QStringLiteral("[SIP] Stack 'udp' on ")).size() == 1) << log.lines.join(u'\n').toStdString();
    for (int poll = 1; poll < KelvorManager::recoveryConfirmationPolls; ++poll) {
        ASSERT_TRUE(scheduler->fireOne(KelvorManager::recoveryConfirmationPoll));
        ASSERT_FALSE(finished) << "poll " << poll;
        ASSERT_TRUE(manager->pausedForNetwork());
    }
    ASSERT_TRUE(scheduler->fireOne(KelvorManager::recoveryConfirmationPoll));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(manager->pausedForNetwork());
    EXPECT_FALSE(manager->isBLFPaused());
    EXPECT_EQ(scheduler->pending(KelvorManager::recoveryConfirmationPoll), 0);
    EXPECT_TRUE(log.lines.contains(
        QStringLiteral("\uFE0F [SIP] Registration not confirmed within 12s — KELVOR keeps retrying on its own")));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("[SIP] Network recovery complete")));
}

TEST_F(KelvorCallsTest, RecoveryOfAStoppedEngineOnlyLiftsThePause) {
    LogLines log;
    manager->pauseForNetworkLoss();
    manager->shutdown();
    bool finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_FALSE(manager->pausedForNetwork());
    EXPECT_TRUE(log.lines.contains(QStringLiteral(" [SIP] handleNetworkRecovery: not initialized")));
    EXPECT_FALSE(log.lines.contains(QStringLiteral("[SIP] Starting network recovery...")));
}

// How the engine's end of a ringing call is told in the log and kept in the history: a
// cancel that says another phone took the call (SIP cause 200 or Q.850 cause 26, whatever
// its text) is "Call completed elsewhere" and no missed call; any other cause keeps its own
// words, then the final response's phrase, then the engine's reason, then nothing.
TEST_F(KelvorCallsTest, EndReasonsAndAnsweredElsewhere) {
    const auto cause = [](std::optional<std::uint32_t> sip, std::optional<std::uint32_t> q850, const char* text) {
        EndCause c;
        c.sip = sip;
        c.q850 = q850;
        if (text) c.text = text;
        return c;
    };
    struct Row {
        const char* name;
        std::uint32_t status;
        std::optional<EndCause> endCause;
        const char* message;  // the SIP message behind the end, if any
        std::optional<KelvorCallEndReason> endReason;
        const char* detail;   // what the log says after "→ ended"
        bool elsewhere;
    };
    const Row rows[] = {
        {"cancelled with cause 200 and its usual text", 0, cause(200, {}, "Call completed elsewhere"), nullptr,
         KelvorCallEndReason::cancelled, " sip=none (Call completed elsewhere)", true},
        {"cause 200 without a text", 0, cause(200, {}, nullptr), nullptr, KelvorCallEndReason::cancelled,
         " sip=none (Call completed elsewhere)", true},
        {"cause 200 with other words", 0, cause(200, {}, "Picked up by 204"), nullptr, KelvorCallEndReason::cancelled,
         " sip=none (Call completed elsewhere)", true},
        {"Q.850 cause 26", 0, cause({}, 26, nullptr), nullptr, KelvorCallEndReason::cancelled,
         " sip=none (Call completed elsewhere)", true},
        {"another cause keeps its text", 487, cause({}, 16, "Normal call clearing"), nullptr,
         KelvorCallEndReason::cancelled, " sip=487 Normal call clearing", false},
        {"the response's phrase", 480, std::nullopt, "SIP/2.0 480 Temporarily Unavailable\r\nContent-Length: 0\r\n\r\n",
         KelvorCallEndReason::refused, " sip=480 Temporarily Unavailable", false},
        {"the engine's reason", 0, std::nullopt, nullptr, KelvorCallEndReason::cancelled, " sip=none (cancelled)", false},
        {"nothing at all", 0, std::nullopt, nullptr, std::nullopt, " sip=none (no response — INVITE timed out)", false},
    };
    std::uint64_t handle = 900;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto kept = settings->callHistory().size();
        LogLines log;
        ++handle;
        manager->handleEngineEvent(incoming(handle, "sip:77@pbx", "Ann"), QStringLiteral("udp"));
        ASSERT_TRUE(manager->incomingCall());
        const QString id = manager->incomingCall()->id;
        // The engine's end arrives before anything else of this call reaches the main thread.
        KelvorEvent ended;
        ended.kind = KelvorEventKind::callEnded;
        ended.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::callEnded);
        ended.kindName = "callEnded";
        ended.call = handle;
        CallEventData data;
        data.statusCode = r.status;
        data.endCause = r.endCause;
        data.endReason = r.endReason;
        ended.callData = data;
        if (r.message) ended.message = KelvorBytes(r.message, r.message + std::strlen(r.message));
        manager->handleEngineEvent(ended, QStringLiteral("udp"));
        ASSERT_EQ(published(id)->state, CallState::ended);
        const QString expected = QStringLiteral("[CallState] ") + id + QStringLiteral(" → ended") + QString::fromUtf8(r.detail);
        const auto first = std::find_if(log.lines.begin(), log.lines.end(),
                                        [&](const QString& l) { return l.contains(QStringLiteral(" → ended")); });
        ASSERT_NE(first, log.lines.end());
        EXPECT_EQ(*first, expected);
        ASSERT_EQ(settings->callHistory().size(), kept + 1);
        EXPECT_EQ(settings->callHistory().first().answeredElsewhere, r.elsewhere);
        EXPECT_EQ(settings->callHistory().first().wasAnswered, r.elsewhere) << "a call taken elsewhere is no missed call";
        // The engine's later word on the failed take changes nothing.
        within(300, [] { return false; });
        EXPECT_EQ(settings->callHistory().size(), kept + 1);
    }
}

}  // namespace kelvormanager_calls_test

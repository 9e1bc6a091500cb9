#pragma once
// What every engine adapter does the same way through SIPManager: one fixture and one set of
// cases, instantiated in each engine's test program with a driver that raises that engine's
// own events (INSTANTIATE_TYPED_TEST_SUITE_P(Name, AdapterCases, Driver)).
//
// A driver is constructed from the settings store and the hand clock of the fixture and gives:
//   static constexpr const char* engineName;  the engine's name as its log lines write it
//   void start();                              the adapter started, calls arrive on the first account
//   SIPManager& manager();
//   void offer(int handle, const char* uri, const char* display);
//                                              the engine offers a call; handled on return
//   void end(int handle, const Ending&);       the engine reports the end of that call; handled on return
//   void holdAccount();                        the engine holds the first account (re-registers it)
//   void registration(int code, const char* phrase);
//                                              the engine reports a registration outcome for it
// A handle is the test's name for an engine call; each test uses each handle once.
#include "calls/sipmanager.hpp"
#include "calls/tests/handclock.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <optional>

namespace adaptercases {

using namespace std::chrono_literals;

// How the far end or the engine ended a call.
struct Ending {
    int status = 0;                    // the final response's status, 0 for none
    const char* phrase = nullptr;      // its reason phrase
    std::optional<int> sipCause = {};  // a Reason header's SIP cause
    const char* causeText = nullptr;   // and its text
};

template <class Driver>
class AdapterCases : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        SIPAccount account;
        account.username = QStringLiteral("201");
        account.name = QStringLiteral("201");
        account.domain = QStringLiteral("pbx.example.com");
        account.password = SecretText::fromUtf8("secret-of-201");
        settings->setAccounts({account});
        clock = std::make_shared<testsupport::HandClock>();
        driver = std::make_unique<Driver>(*settings, clock);
        SIPManager& m = driver->manager();
        m.neighbours().settings = settings.get();
        m.neighbours().pushCustomApiEvent = [this](const QString& event, const ActiveCall&, std::optional<int> seconds) {
            events << event;
            eventSeconds << seconds;
        };
        ASSERT_NO_FATAL_FAILURE(driver->start());
        ASSERT_TRUE(m.isInitialized());
    }
    void TearDown() override { driver.reset(); }

    SIPManager& manager() { return driver->manager(); }
    SIPAccount firstAccount() const { return settings->accounts().first(); }
    std::optional<ActiveCall> published(const QString& id) {
        for (const auto& c : manager().activeCalls())
            if (c.id == id) return c;
        return std::nullopt;
    }
    // The engine offers a call; the id of the call it rings as, or empty when it does not ring.
    QString offer(int handle, const char* uri = "sip:300@pbx", const char* display = "Bob") {
        const auto before = manager().incomingCall();
        driver->offer(handle, uri, display);
        const auto now = manager().incomingCall();
        return now && (!before || before->id != now->id) ? now->id : QString();
    }
    QString engineLine(const char* operation) const {
        return QStringLiteral(" [SIP] ") + QString::fromUtf8(operation) + QStringLiteral(" ignored — ") +
               QString::fromUtf8(Driver::engineName) + QStringLiteral(" not initialized");
    }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<testsupport::HandClock> clock;
    std::unique_ptr<Driver> driver;
    QStringList events;  // what reached the custom API, by name
    QList<std::optional<int>> eventSeconds;
};

TYPED_TEST_SUITE_P(AdapterCases);

// An offer is refused before it rings for a do-not-disturb account, a blocked number and
// while an update bars new calls; nothing of a refused call is published or told.
TYPED_TEST_P(AdapterCases, RefusedOffersPublishNothing) {
    auto& m = this->manager();
    BlockedNumber blocked;
    blocked.pattern = QStringLiteral("0049");
    blocked.matchType = BlockedNumberMatchType::prefix;
    this->settings->setBlockedNumbers({blocked});
    int announced = 0;
    m.onIncomingCall = [&](const ActiveCall&) { ++announced; };
    struct Row {
        const char* name;
        const char* uri;
        bool dnd;
        bool updatePending;
        bool rings;
    };
    const Row rows[] = {
        {"the account is in do-not-disturb", "sip:300@pbx", true, false, false},
        {"a blocked number", "sip:004930@pbx", false, false, false},
        {"an update is pending", "sip:300@pbx", false, true, false},
        {"nothing refuses it", "sip:300@pbx", false, false, true},
    };
    int handle = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        this->settings->setDndAccounts(r.dnd ? QSet<QUuid>{this->firstAccount().id} : QSet<QUuid>{});
        m.setRejectNewCalls(r.updatePending);
        announced = 0;
        const QString id = this->offer(handle++, r.uri);
        if (!r.rings) {
            EXPECT_TRUE(id.isEmpty());
            EXPECT_FALSE(m.incomingCall());
            EXPECT_TRUE(m.activeCalls().isEmpty());
            EXPECT_EQ(announced, 0);
        } else {
            ASSERT_FALSE(id.isEmpty());
            EXPECT_EQ(this->published(id)->state, CallState::incoming);
            EXPECT_EQ(announced, 1);
        }
    }
    // The application state tells the custom API of a call's start; the adapter of its end alone.
    EXPECT_TRUE(this->events.isEmpty()) << this->events.join(u',').toStdString();
    EXPECT_TRUE(this->settings->callHistory().isEmpty());
}

// The end of an offered call, as the engine reports it, reaches the history once with its
// outcome; the call stays listed as ended for one second, then goes.
TYPED_TEST_P(AdapterCases, TheEndOfAnOfferedCallReachesTheHistoryOnce) {
    auto& m = this->manager();
    enum class Before { nothing, answer, decline, hangUp };
    struct Row {
        const char* name;
        Before before;
        Ending ending;
        const char* event;
        bool answered;
        bool elsewhere;
    };
    const Row rows[] = {
        {"the caller gave up", Before::nothing, {487, "Request Terminated"}, "call_missed", false, false},
        {"another phone took it", Before::nothing, {487, "Request Terminated", 200, "Call completed elsewhere"},
         "call_answered_elsewhere", true, true},
        {"the user declined it", Before::decline, {603, "Decline"}, "call_rejected", false, false},
        // Without a current call, a hang-up ends the ringing call, which was not declined.
        {"the user hung it up", Before::hangUp, {603, "Decline"}, "call_missed", false, false},
        {"answered here, then the far end hung up", Before::answer, {200, "OK"}, "call_ended", true, false},
    };
    int handle = 20;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        this->events.clear();
        this->eventSeconds.clear();
        const auto kept = this->settings->callHistory().size();
        const int engineCall = handle++;
        const QString id = this->offer(engineCall);
        ASSERT_FALSE(id.isEmpty());
        if (r.before == Before::answer) {
            ASSERT_TRUE(m.answerCall().has_value());
        }
        if (r.before == Before::decline) {
            ASSERT_TRUE(m.declineCall().has_value());
            EXPECT_FALSE(m.incomingCall());
        }
        if (r.before == Before::hangUp) {
            ASSERT_TRUE(m.hangup().has_value());
            EXPECT_FALSE(m.incomingCall());
            EXPECT_EQ(this->published(id)->state, CallState::incoming);  // until the engine reports the end
        }
        EXPECT_TRUE(this->events.isEmpty()) << this->events.join(u',').toStdString();
        QList<CallState> told;
        m.onCallStateChange = [&](const ActiveCall& c) {
            if (c.id == id) told << c.state;
        };
        this->driver->end(engineCall, r.ending);
        m.onCallStateChange = nullptr;
        ASSERT_TRUE(this->published(id));
        EXPECT_EQ(this->published(id)->state, CallState::ended);
        EXPECT_EQ(told, QList<CallState>{CallState::ended});
        EXPECT_FALSE(m.incomingCall());
        EXPECT_EQ(this->events.join(u',').toStdString(), r.event);
        // Only a call talked on tells how long (here: not a whole second).
        EXPECT_EQ(this->eventSeconds, (QList<std::optional<int>>{r.answered && !r.elsewhere ? std::optional<int>(0)
                                                                                          : std::nullopt}));
        ASSERT_EQ(this->settings->callHistory().size(), kept + 1);
        const auto entry = this->settings->callHistory().first();
        EXPECT_EQ(entry.wasAnswered, r.answered);
        EXPECT_EQ(entry.answeredElsewhere, r.elsewhere);

        // A second report of the end changes nothing.
        this->driver->end(engineCall, r.ending);
        EXPECT_EQ(this->settings->callHistory().size(), kept + 1);
        EXPECT_EQ(this->events.join(u',').toStdString(), r.event);
        this->clock->advance(999ms);
        EXPECT_TRUE(this->published(id));
        this->clock->advance(1ms);
        EXPECT_FALSE(this->published(id));
        EXPECT_FALSE(m.currentCall());
        EXPECT_EQ(m.callDuration(), 0);
    }
}

// Each ended call goes one second after its own end, whatever the other calls do.
TYPED_TEST_P(AdapterCases, EachEndedCallGoesOneSecondAfterItsOwnEnd) {
    const QString first = this->offer(30, "sip:301@pbx");
    const QString second = this->offer(31, "sip:302@pbx");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    this->driver->end(30, {487, "Request Terminated"});
    this->clock->advance(500ms);
    this->driver->end(31, {487, "Request Terminated"});
    this->clock->advance(500ms);
    EXPECT_FALSE(this->published(first));
    ASSERT_TRUE(this->published(second));
    EXPECT_EQ(this->published(second)->state, CallState::ended);
    this->clock->advance(500ms);
    EXPECT_TRUE(this->manager().activeCalls().isEmpty());
    EXPECT_EQ(this->settings->callHistory().size(), 2);
}

// Answering makes the offered call the current one, connected, with its timer running;
// ending every call leaves no call and stops the timer.
TYPED_TEST_P(AdapterCases, AnsweringConnectsTheCallAndHangingUpAllClearsEverything) {
    auto& m = this->manager();
    const QString other = this->offer(40, "sip:301@pbx");
    const QString id = this->offer(41, "sip:302@pbx");
    ASSERT_FALSE(other.isEmpty());
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(m.incomingCall()->id, id);
    QList<CallState> told;
    m.onCallStateChange = [&](const ActiveCall& c) { told << c.state; };
    ASSERT_TRUE(m.answerCall().has_value());
    m.onCallStateChange = nullptr;
    EXPECT_EQ(told, QList<CallState>{CallState::connected});
    EXPECT_FALSE(m.incomingCall());
    ASSERT_TRUE(m.currentCall());
    EXPECT_EQ(m.currentCall()->id, id);
    EXPECT_EQ(m.currentCall()->state, CallState::connected);
    EXPECT_TRUE(m.currentCall()->connectTime);
    EXPECT_EQ(this->published(other)->state, CallState::incoming);
    this->clock->advance(2s);
    EXPECT_EQ(m.callDuration(), 2);

    ASSERT_TRUE(m.hangupAll().has_value());
    EXPECT_TRUE(m.activeCalls().isEmpty());
    EXPECT_FALSE(m.currentCall());
    EXPECT_FALSE(m.incomingCall());
    EXPECT_EQ(m.callDuration(), 0);
    this->clock->advance(5s);
    EXPECT_EQ(m.callDuration(), 0);
    EXPECT_EQ(this->clock->pending(), 0u);
}

// The in-call operations without a call the engine has, and before the engine runs: the
// four that change a call refuse with noActiveCall; unstarted, hold, resume, digits and mute
// only say so in the log, and the transfers refuse with notInitialized.
TYPED_TEST_P(AdapterCases, InCallOperationsWithoutACallAndBeforeTheStart) {
    using Kind = SIPError::Kind;
    auto& m = this->manager();
    ActiveCall stranger;  // a call the engine never had
    stranger.id = QStringLiteral("no-such-call");
    stranger.state = CallState::connected;
    struct Op {
        const char* name;
        std::function<SIPResult<>(SIPManager&, const std::optional<ActiveCall>&)> run;
        std::optional<Kind> unstarted;  // none: returns normally with its log line
    };
    const Op ops[] = {
        {"hold", [](SIPManager& s, const std::optional<ActiveCall>& c) { return s.hold(c); }, std::nullopt},
        {"resume", [](SIPManager& s, const std::optional<ActiveCall>& c) { return s.resume(c); }, std::nullopt},
        {"blind transfer",
         [](SIPManager& s, const std::optional<ActiveCall>& c) { return s.blindTransfer(QStringLiteral("200"), c); },
         Kind::notInitialized},
        {"attended transfer",
         [&](SIPManager& s, const std::optional<ActiveCall>& c) { return s.attendedTransfer(stranger, c); },
         Kind::notInitialized},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        for (const auto& target : {std::optional<ActiveCall>(), std::optional<ActiveCall>(stranger)}) {
            const auto refused = op.run(m, target);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind, Kind::noActiveCall);
        }
    }
    const auto digits = m.sendDTMF(QStringLiteral("1"));
    ASSERT_FALSE(digits.has_value());
    EXPECT_EQ(digits.error().kind, Kind::noActiveCall);
    // Nothing rings and nothing runs: nothing to answer, decline or hang up.
    for (const auto& refused : {m.answerCall(), m.declineCall(), m.hangup()}) {
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, Kind::noActiveCall);
    }

    m.shutdown();
    ASSERT_FALSE(m.isInitialized());
    testsupport::LogCapture log;
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        const auto result = op.run(m, stranger);
        if (!op.unstarted) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, *op.unstarted);
        }
    }
    EXPECT_TRUE(m.sendDTMF(QStringLiteral("1")).has_value());
    m.toggleMute();
    EXPECT_FALSE(m.isMuted());
    EXPECT_TRUE(m.answerCall(stranger).has_value());
    EXPECT_TRUE(m.declineCall(stranger).has_value());
    EXPECT_TRUE(m.hangup(stranger).has_value());
    EXPECT_TRUE(m.hangupAll().has_value());
    for (const char* operation :
         {"hold", "resume", "sendDTMF", "toggleMute", "answerCall", "declineCall", "hangup", "hangupAll"})
        EXPECT_TRUE(log.contains(this->engineLine(operation))) << operation << "\n"
                                                               << log.lines().join(u'\n').toStdString();
}

// The mute is the process's: each toggle flips it and says so once.
TYPED_TEST_P(AdapterCases, EachMuteToggleFlipsItAndIsAnnouncedOnce) {
    auto& m = this->manager();
    QSignalSpy changed(&m, &SIPManager::isMutedChanged);
    m.toggleMute();
    EXPECT_TRUE(m.isMuted());
    EXPECT_EQ(changed.count(), 1);
    m.toggleMute();
    EXPECT_FALSE(m.isMuted());
    EXPECT_EQ(changed.count(), 2);
}

// Recording needs a call the engine has and a running engine; stopping what does not run
// is no error, even unstarted.
TYPED_TEST_P(AdapterCases, RecordingRefusalsByTheCallsState) {
    auto& m = this->manager();
    const auto unknown = m.startRecording(QStringLiteral("no-such-call"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, SIPError::Kind::noActiveCall);
    EXPECT_TRUE(m.stopRecording(QStringLiteral("no-such-call")).has_value());
    m.shutdown();
    const auto early = m.startRecording(QStringLiteral("no-such-call"));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, SIPError::Kind::notInitialized);
    EXPECT_TRUE(m.stopRecording(QStringLiteral("no-such-call")).has_value());
    EXPECT_TRUE(m.callRecordings().isEmpty());
}

// A network loss darkens the lamps and refuses new calls until the recovery; the recovery
// of a stopped engine only lifts the pause.
TYPED_TEST_P(AdapterCases, ThePauseRefusesCallsAndDarkensTheLampsUntilTheRecovery) {
    auto& m = this->manager();
    m.setBlfStatus(QStringLiteral("202"), BLFStatus::busy);
    m.pauseForNetworkLoss();
    EXPECT_TRUE(m.isBLFPaused());
    EXPECT_EQ(m.blfStatuses().value(QStringLiteral("202"), BLFStatus::unknown), BLFStatus::unknown);
    const auto refused = m.makeCall(QStringLiteral("202"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SIPError::callFailed(QStringLiteral("Network recovering, please wait...")));
    EXPECT_TRUE(m.activeCalls().isEmpty());

    m.shutdown();
    testsupport::LogCapture log;
    bool finished = false;
    m.handleNetworkRecovery([&] { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_FALSE(m.isBLFPaused());
    EXPECT_TRUE(log.contains(QStringLiteral(" [SIP] handleNetworkRecovery: not initialized")))
        << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("[SIP] Starting network recovery...")));
}

// A stop forgets the calls; a second stop finds nothing, and the adapter starts again. In
// between the engine takes no account.
TYPED_TEST_P(AdapterCases, ShutdownForgetsTheCallsAndTheAdapterStartsAgain) {
    auto& m = this->manager();
    ASSERT_FALSE(this->offer(50).isEmpty());
    m.shutdown();
    EXPECT_FALSE(m.isInitialized());
    EXPECT_TRUE(m.activeCalls().isEmpty());
    EXPECT_FALSE(m.incomingCall());
    EXPECT_FALSE(m.currentCall());
    m.shutdown();
    EXPECT_FALSE(m.isInitialized());
    // Stopped, the engine takes no account; taking one away only says so.
    const auto refused = m.registerAccount(this->firstAccount());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, SIPError::Kind::notInitialized);
    {
        testsupport::LogCapture log;
        m.unregisterAccount(this->firstAccount());
        EXPECT_TRUE(log.contains(this->engineLine("unregisterAccount"))) << log.lines().join(u'\n').toStdString();
    }
    ASSERT_TRUE(m.initialize().has_value());
    EXPECT_TRUE(m.isInitialized());
}

// The registrar's answer, as the engine reports it, gives the account's status and the
// overall text.
TYPED_TEST_P(AdapterCases, RegistrationOutcomesSetTheAccountStatus) {
    auto& m = this->manager();
    ASSERT_NO_FATAL_FAILURE(this->driver->holdAccount());
    const QUuid id = this->firstAccount().id;
    EXPECT_EQ(m.overallRegistrationState(), QStringLiteral("Registering..."));
    struct Row {
        int code;
        const char* phrase;
        RegistrationState state;
        std::optional<QString> error;
        const char* overall;
    };
    const Row rows[] = {
        {200, "OK", RegistrationState::ok, std::nullopt, "Registered"},
        {401, "Unauthorized", RegistrationState::failed, QStringLiteral("Auth failed: Unauthorized"), "Auth Failed"},
        {403, nullptr, RegistrationState::failed, QStringLiteral("Error 403"), "Failed"},
        {500, "Server Internal Error", RegistrationState::failed, QStringLiteral("500 Server Internal Error"), "Failed"},
        {200, "OK", RegistrationState::ok, std::nullopt, "Registered"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        this->driver->registration(r.code, r.phrase);
        ASSERT_TRUE(m.accountStatuses().contains(id));
        const AccountStatus status = m.accountStatuses().value(id);
        EXPECT_EQ(status.state, r.state);
        EXPECT_EQ(status.error, r.error);
        EXPECT_EQ(m.overallRegistrationState(), QString::fromUtf8(r.overall));
    }
    // The last account held goes: its status with it.
    m.unregisterAccount(this->firstAccount());
    EXPECT_FALSE(m.accountStatuses().contains(id));
    EXPECT_EQ(m.overallRegistrationState(), QStringLiteral("Unregistered"));
}

REGISTER_TYPED_TEST_SUITE_P(AdapterCases, RefusedOffersPublishNothing, TheEndOfAnOfferedCallReachesTheHistoryOnce,
                            EachEndedCallGoesOneSecondAfterItsOwnEnd,
                            AnsweringConnectsTheCallAndHangingUpAllClearsEverything,
                            InCallOperationsWithoutACallAndBeforeTheStart, EachMuteToggleFlipsItAndIsAnnouncedOnce,
                            RecordingRefusalsByTheCallsState, ThePauseRefusesCallsAndDarkensTheLampsUntilTheRecovery,
                            ShutdownForgetsTheCallsAndTheAdapterStartsAgain, RegistrationOutcomesSetTheAccountStatus);

}  // namespace adaptercases

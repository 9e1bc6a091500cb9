// The delegate's answers to URLs, commands, quit requests and termination signals, with the
// call control faked.
#include "shell/appdelegate.hpp"
#include "shell/provisionintake.hpp"
#include "shell/shellcalls.hpp"
#include "shell/tests/fakecalls.hpp"
#include "shell/tests/support.hpp"

#include <QFile>
#include <QTimer>

namespace {

using shelltest::LogLines;
using shelltest::within;

// Gives the delegate services that only read or write members of this fixture: a test steers it by
// setting a member and checks it by the counts and lists. Confirm stores the question and its
// callback without replying, so the test plays the user and picks the moment. The services capture
// the fixture, which outlives the delegate each test makes on its stack.
class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegate::Services services() {
        AppDelegate::Services s;
        s.calls = &calls_;
        s.dialAtOnce = [this] { return dialAtOnce_; };
        s.allowCommandApi = [this] { return allowCommands_; };
        s.confirm = [this](const QString& question, std::function<void(bool)> answer) {
            questions_ << question;
            answers_.push_back(std::move(answer));
        };
        s.raiseWindow = [this] { ++raised_; };
        s.hideWindow = [this] { ++hidden_; };
        s.nowMs = [this] { return nowMs_; };
        s.quitLoop = [this] { ++loopQuits_; };
        s.exitProcess = [this] { ++exits_; };
        return s;
    }
    // The condition is never met, so this waits the full 50 ms and gives queued work time to run.
    // That matters most before a check that something did not happen.
    void settle() { within(50, [] { return false; }); }

    FakeCalls calls_;
    bool dialAtOnce_ = false;
    bool allowCommands_ = true;
    QStringList questions_;
    std::vector<std::function<void(bool)>> answers_;
    int raised_ = 0, hidden_ = 0, loopQuits_ = 0, exits_ = 0;
    // Stands still unless a test moves it, so the command interval passes only when a test says
    // so.
    qint64 nowMs_ = 10'000;
    LogLines log_;
};

TEST_F(AppDelegateTest, ACallUrlFillsTheDialFieldAndDialsOnlyWhenAllowed) {
    AppDelegate delegate(services());
    delegate.handleURL("tel:+1 (201) 555;ext=9");
    settle();
    // Spaces and brackets are dropped and the text from the semicolon on is cut, so the 9 of the
    // extension does not end up in the number.
    EXPECT_EQ(delegate.dialNumber(), "+1201555");
    EXPECT_TRUE(calls_.dialled.isEmpty());
    EXPECT_EQ(raised_, 1);
    EXPECT_TRUE(log_.contains("[AppDelegate] URL Scheme received: tel"));

    // The same delegate must follow the change, so the setting has to be asked for at each URL and
    // not kept from construction.
    dialAtOnce_ = true;
    delegate.handleURL("sip:202@pbx.example");
    settle();
    EXPECT_EQ(calls_.dialled, QStringList{"202"});
    EXPECT_TRUE(log_.contains("[AppDelegate] Click-to-call dialing: 202"));
    EXPECT_TRUE(log_.contains("[AppDelegate] Click-to-call initiated: call-202"));

    calls_.failCalls = true;
    delegate.handleURL("callto:203");
    settle();
    EXPECT_TRUE(log_.contains("[AppDelegate] Click-to-call failed: not registered"));

    delegate.handleURL("TEL:204");
    settle();
    EXPECT_TRUE(log_.contains(" [AppDelegate] No valid phone number in URL"));
    // The refused attempt is recorded too: the two entries are 202 and 203, and the last URL added
    // none.
    EXPECT_EQ(calls_.dialled.size(), 2);
}

// Before initialisation a link is only kept: in a private file, unconfirmed, asked about at
// start-up. No log line carries the token or a piece of it.
TEST_F(AppDelegateTest, AnEarlyProvisioningLinkIsKeptPrivatelyAndNeverLogged) {
    // The token is kept in a file that outlives a test, so one left by an earlier run would be
    // mistaken for this one's.
    PendingProvisionToken::remove();
    AppDelegate delegate(services());
    // The case rests on this process-wide flag still being unset.
    ASSERT_FALSE(AppDelegate::appInitialized());
    delegate.handleURL("talvane-phone://provision?token=SECRETTOKEN123456");
    // The token is well formed here but the action is not provision, so the link must be refused
    // and must not replace the one just kept.
    delegate.handleURL("talvane-phone://elsewhere?token=SECRETTOKEN123456");
    settle();
    EXPECT_TRUE(log_.contains("[Provision] talvane-phone link had no usable token"));
    EXPECT_TRUE(log_.contains("[Provision] Link received: action=provision, token " +
                              tokenFingerprint(SecretText::fromUtf8("SECRETTOKEN123456"))));
    const QString file = PendingProvisionToken::path();
    ASSERT_TRUE(QFile::exists(file));
    // Qt reports the owner's rights and the current user's separately, so mode 0600 on one's own
    // file reads as these four flags. The exact comparison also rules out group and other rights.
    EXPECT_EQ(QFile::permissions(file), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                            QFileDevice::WriteUser);
    const auto pending = PendingProvisionToken::tryRead();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->token.toString(), "SECRETTOKEN123456");
    EXPECT_FALSE(pending->confirmed);
    EXPECT_EQ(pending->requestId.size(), 32);
    EXPECT_TRUE(questions_.isEmpty());
    // Looks for the first eight characters only, so a shortened token in a log line fails as well.
    for (const QString& line : log_.lines()) EXPECT_FALSE(line.contains("SECRETTO")) << line.toStdString();
    PendingProvisionToken::remove();
}

TEST_F(AppDelegateTest, CommandsAreIgnoredWhileCommandControlIsOff) {
    allowCommands_ = false;
    AppDelegate delegate(services());
    delegate.handleURL("talvane:hangupall");
    settle();
    EXPECT_TRUE(log_.contains(" [CLI API] Ignored — URL/command control is disabled (set \"allowCommandApi\": true under uiSettings in settings.json)."));
    EXPECT_EQ(calls_.hangups, 0);
    EXPECT_TRUE(questions_.isEmpty());
}

// Verbs that place, answer, transfer or end calls act only after the user says yes.
TEST_F(AppDelegateTest, ActingCommandsWaitForTheUsersYes) {
    AppDelegate delegate(services());
    const struct {
        const char* url;
        const char* question;
        std::function<bool(const FakeCalls&)> acted;
    } cases[] = {
        {"talvane:hangupall", "Hang up all calls?", [](const FakeCalls& c) { return c.hangups == 1; }},
        {"talvane:call/201", "Call 201?", [](const FakeCalls& c) { return c.dialled == QStringList{"201"}; }},
        // The argument is read as a tel: URL's number: escapes decoded before digits are
        // picked (their hex digits are not dialled), parameters cut.
        {"talvane:call/201%0A%E2%80%AE<b>9</b>", "Call 2019?", [](const FakeCalls& c) { return c.dialled == QStringList{"2019"}; }},
        {"talvane:call/%2B44%20201;ext=7", "Call +44201?", [](const FakeCalls& c) { return c.dialled == QStringList{"+44201"}; }},
        {"talvane:transfer/2%30%32", "Transfer the call to 202?", [](const FakeCalls& c) { return c.transfers == QStringList{"202"}; }},
        {"talvane:transfer/202", "Transfer the call to 202?", [](const FakeCalls& c) { return c.transfers == QStringList{"202"}; }},
        {"talvane:answer", "Answer the ringing call?", [](const FakeCalls& c) { return c.answers == 1; }},
    };
    // Each row runs twice on one delegate, first declined and then accepted. The conditions
    // compare exact counts or lists, so a verb acting twice fails too.
    for (const auto& c : cases) {
        // Assigned in place, because the delegate holds a pointer to this object.
        calls_ = FakeCalls{};
        calls_.ringing = true;
        questions_.clear();
        answers_.clear();
        // Without this step the command would be refused as coming too fast after the previous
        // one, and no question would appear.
        nowMs_ += AppDelegate::kCommandIntervalMs;
        // Declined: nothing happens.
        delegate.handleTalvaneCommand(c.url);
        // No settle is needed: the question is asked before handleTalvaneCommand returns.
        ASSERT_EQ(questions_, QStringList{c.question}) << c.url;
        answers_.front()(false);
        settle();
        EXPECT_FALSE(c.acted(calls_)) << c.url;
        // Accepted: the verb acts.
        nowMs_ += AppDelegate::kCommandIntervalMs;
        delegate.handleTalvaneCommand(c.url);
        // The lists were not cleared after the refusal, so the declined callback is still at the
        // front and the new one is at the back.
        ASSERT_EQ(answers_.size(), 2u) << c.url;
        answers_.back()(true);
        settle();
        EXPECT_TRUE(c.acted(calls_)) << c.url;
    }
}

// A number no one could read whole in the question, or none at all, is not asked about.
TEST_F(AppDelegateTest, ACommandWithoutAReadableNumberAsksNothing) {
    AppDelegate delegate(services());
    const QString longest(callurls::kMaxCommandDigits, u'7');
    // The first number is one digit over the limit, 33 against 32. The third has digits in its
    // escapes (2, 8 and 0) but none once they are decoded.
    for (const QString& url : {QStringLiteral("talvane:call/") + longest + u'7', QStringLiteral("talvane:transfer/") + QString(3000, u'1'),
                               QStringLiteral("talvane:call/%E2%80%AE<b>x</b>"), QStringLiteral("talvane:transfer/")}) {
        // Lets the interval pass, so that a missing question is due to the number and not to the
        // rate limit.
        nowMs_ += AppDelegate::kCommandIntervalMs;
        delegate.handleTalvaneCommand(url);
        settle();
        EXPECT_TRUE(questions_.isEmpty()) << url.left(40).toStdString();
    }
    EXPECT_TRUE(log_.contains(" [CLI API] Ignored — no number of at most 32 digits to call"));
    nowMs_ += AppDelegate::kCommandIntervalMs;
    delegate.handleTalvaneCommand(QStringLiteral("talvane:call/") + longest);
    EXPECT_EQ(questions_, QStringList{QStringLiteral("Call ") + longest + u'?'});
}

TEST_F(AppDelegateTest, AFloodOfActingCommandsAsksOnce) {
    AppDelegate delegate(services());
    // The clock does not move, and the first question stays open throughout, so the repeats are
    // turned away while it waits.
    for (int i = 0; i < 1000; ++i) delegate.handleURL("talvane:hangupall");
    settle();
    EXPECT_EQ(questions_.size(), 1);
    answers_.front()(true);
    // Still within the interval after the last one asked: refused without a question.
    for (int i = 0; i < 100; ++i) delegate.handleURL("talvane:call/201");
    settle();
    EXPECT_EQ(questions_.size(), 1);
    EXPECT_TRUE(log_.contains(" [CLI API] Ignored — commands arrive too fast"));
    EXPECT_TRUE(log_.contains(" [CLI API] Ignored — another command is waiting for confirmation"));
    nowMs_ += AppDelegate::kCommandIntervalMs;
    delegate.handleURL("talvane:call/201");
    settle();
    EXPECT_EQ(questions_.size(), 2);
    // Only the one confirmed hangup acted; the last call command is still waiting for its answer.
    EXPECT_EQ(calls_.hangups, 1);
}

TEST_F(AppDelegateTest, MuteVerbsActOnlyOnAConnectedCallAndOnlyWhenNeeded) {
    AppDelegate delegate(services());
    // No value in muted means no connected call, which gives neither a toggle nor a checked log
    // line. A call already in the wanted state is not toggled, yet the line still reports that
    // state.
    const struct {
        const char* url;
        std::optional<bool> muted;
        int toggles;
        const char* line;
    } cases[] = {
        {"talvane:mute", std::nullopt, 0, nullptr},
        {"talvane:mute", false, 1, "[CLI API] Muted"},
        {"talvane:mute", true, 0, "[CLI API] Muted"},
        {"talvane:unmute", true, 1, "[CLI API] Unmuted"},
        {"talvane:unmute", false, 0, "[CLI API] Unmuted"},
    };
    // The clock is left alone between rows: these verbs ask nothing and are not held back by the
    // command interval.
    for (const auto& c : cases) {
        calls_ = FakeCalls{};
        calls_.connectedMuted = c.muted;
        // A line from the row before would otherwise satisfy the check for this one.
        log_.clear();
        delegate.handleTalvaneCommand(c.url);
        settle();
        EXPECT_TRUE(questions_.isEmpty());
        EXPECT_EQ(calls_.muteToggles, c.toggles) << c.url;
        if (c.line) {
            EXPECT_TRUE(log_.contains(c.line)) << c.url;
        }
    }
    delegate.handleTalvaneCommand("talvane:minimize");
    delegate.handleTalvaneCommand("talvane:dance");
    delegate.handleTalvaneCommand("talvane:");
    settle();
    EXPECT_EQ(hidden_, 1);
    EXPECT_TRUE(log_.contains(" [CLI API] Unknown command: dance"));
    EXPECT_TRUE(log_.contains(" [CLI API] Unknown command: "));
}

TEST_F(AppDelegateTest, ASecondQuitWhileClosingIsRefusedAndTheCloseEndsTheApplication) {
    AppDelegate delegate(services());
    delegate.requestQuit();
    delegate.requestQuit();
    // A single entry shows that the second request started no close of its own.
    ASSERT_EQ(calls_.closeTimeouts, std::vector<double>{2.0});
    EXPECT_TRUE(log_.contains("[AppDelegate] Quit already in progress"));
    EXPECT_EQ(loopQuits_, 0);
    // The fake holds the close's completion until the test calls it, and only then may the loop be
    // left.
    calls_.pendingClose();
    EXPECT_TRUE(within(1000, [&] { return loopQuits_ == 1; }));
    EXPECT_EQ(calls_.shutdowns, 1);
    EXPECT_TRUE(log_.contains("[AppDelegate] Cleanup complete"));
}

TEST_F(AppDelegateTest, AQuitWhoseCloseNeverAnswersStillEnds) {
    AppDelegate delegate(services());
    delegate.requestQuit();
    // The fixture's clock stands still here, so the bound has to run on a real timer. The extra
    // 2000 ms leaves room for a slow machine.
    EXPECT_TRUE(within(AppDelegate::kQuitBoundMs + 2000, [&] { return loopQuits_ == 1; }));
}

TEST_F(AppDelegateTest, ATerminationSignalStopsTheEngineOrWaitsForTheQuitClose) {
    {
        AppDelegate delegate(services());
        delegate.terminationSignal(15);
        ASSERT_EQ(calls_.stopTimeouts, std::vector<double>{1.0});
        // The process may not exit while the engine's stop is still unanswered.
        EXPECT_EQ(exits_, 0);
        calls_.pendingStop();
        EXPECT_TRUE(within(1000, [&] { return exits_ == 1; }));
    }
    // The first delegate has gone out of scope, so the fake can be reset before the second one
    // uses it.
    calls_ = FakeCalls{};
    exits_ = 0;
    {
        AppDelegate delegate(services());
        delegate.requestQuit();
        delegate.terminationSignal(2);
        EXPECT_TRUE(calls_.stopTimeouts.empty());  // no emergency stop beside the quit close
        calls_.pendingClose();
        EXPECT_TRUE(within(1000, [&] { return exits_ == 1; }));
        // The signal changes how the pending quit ends: the close's completion now exits the
        // process instead of leaving the loop.
        EXPECT_EQ(loopQuits_, 0);
    }
}

}  // namespace

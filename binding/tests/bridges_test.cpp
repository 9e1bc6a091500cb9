// The system call-interface, VoIP push and conversation bridges over the fake engine and
// fake system services: actions taken before a call arrives are kept until it is bound or
// refused when it never comes, each call's events are reported as the system expects, a
// push is shown, announced and matched to its INVITE, and a conversation service sees a
// call only as far as it got.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/bridges/callkit_bridge.hpp"
#include "binding/bridges/live_communication.hpp"
#include "binding/bridges/pushkit_bridge.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/call_audio.hpp"
#include "binding/stack/stack.hpp"
#include "fake_kelvor.hpp"

namespace bridges_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reason = CallKitEndReason;

// Gives the last word of an "ended" line. Every listed reason returns inside the switch, so "?"
// comes out only for a value outside the four.
const char* nameOf(Reason r) {
    switch (r) {
        case Reason::localHangup: return "localHangup";
        case Reason::remoteHangup: return "remoteHangup";
        case Reason::failed: return "failed";
        case Reason::unanswered: return "unanswered";
    }
    return "?";
}

// The system side: every report as a line, "<what> <uuid> ...", and incoming reports
// accepted unless told otherwise.
struct FakeSystem final : CallKitProviding, LiveCommunicationProviding {
    // Guards `lines`, because reports can come from a thread other than the test's. `refuse` is
    // read without it, so a test sets it between calls and not while a report may be running.
    std::mutex mutex;
    std::vector<std::string> lines;
    bool refuse = false;

    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Hands back a copy, so a test can compare or slice the log without holding the lock while
    // more lines come in.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Waits (bounded) until `n` lines are there.
    std::vector<std::string> seen(std::size_t n) {
        // Polls every 5 ms for at most 2 s and then returns whatever is there. The result can hold
        // fewer lines than asked, which the caller's size check turns into a failure instead of a
        // hang, or more if extra reports came in.
        for (const auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
            if (seen().size() >= n) break;
        }
        return seen();
    }
    // A null pointer means the system took the call, and a stored exception means it refused. This
    // is the value each completion below receives.
    std::exception_ptr verdict() { return refuse ? std::make_exception_ptr(std::runtime_error("refused")) : nullptr; }

    // The completion runs inside the report, on the caller's thread, after the line is logged and
    // the lock released. Tests can therefore look at the outcome as soon as the bridge returns,
    // and a completion may itself report or read the log without a deadlock.
    void reportIncomingCall(const CallUuid& u, const std::string& c, Completion done) override {
        add("incoming " + u + " " + c);
        done(verdict());
    }
    // A name is added in brackets only when there is one: "incoming U1 sip:bob@x (Bob)" against
    // "incoming U1 sip:bob@x". The last test relies on this difference to show that a name was
    // left out.
    void reportIncomingCall(const CallUuid& u, const std::string& c, const std::optional<std::string>& n,
                            Completion done) override {
        add("incoming " + u + " " + c + (n ? " (" + *n + ")" : ""));
        done(verdict());
    }
    void reportCallerName(const CallUuid& u, const std::string& n) override { add("name " + u + " " + n); }
    void reportCaller(const CallUuid& u, const std::string& c, const std::optional<std::string>& n) override {
        add("caller " + u + " " + c + (n ? " (" + *n + ")" : ""));
    }
    void reportCallConnecting(const CallUuid& u) override { add("connecting " + u); }
    void reportCallConnected(const CallUuid& u) override { add("connected " + u); }
    void reportCallEnded(const CallUuid& u, Reason r) override { add(std::string("ended ") + u + " " + nameOf(r)); }

    // The conversation side logs the same words as the call side for the same step, so one fake
    // serves both interfaces. Only "outgoing" below has no counterpart among the call reports.
    void announceIncomingCall(const CallUuid& u, const std::string& c, Done done) override {
        add("incoming " + u + " " + c);
        done(verdict());
    }
    void announceOutgoingCall(const CallUuid& u, const std::string& c, Done done) override {
        add("outgoing " + u + " " + c);
        done(verdict());
    }
    void announceCallConnecting(const CallUuid& u) override { add("connecting " + u); }
    void announceCallConnected(const CallUuid& u) override { add("connected " + u); }
    void announceCallEnded(const CallUuid& u, Reason r) override { add(std::string("ended ") + u + " " + nameOf(r)); }
};

// Keeps the engine's audio commands as words in the order they came, so a test checks both what
// was asked and that nothing extra was asked in between.
struct FakeEngineAudio final : CallAudioSessionEngine {
    std::vector<std::string> calls;
    void activate() override { calls.push_back("activate"); }
    void deactivate() override { calls.push_back("deactivate"); }
    void setMuted(bool muted, KelvorAudioDirection d) override {
        calls.push_back(std::string(muted ? "mute " : "unmute ") + (d == KelvorAudioDirection::input ? "input" : "output"));
    }
};

// Swallows received audio. The test that uses it looks at the reasons a path is paused, not at the
// samples.
struct NoStreams final : Kelvor::CallAudioStreams {
    void play(std::span<const std::int16_t>) override {}
    void close() override {}
};
// Neither callback is kept, so this device never delivers a captured block and never reports a
// failure. Any pause the test sees therefore comes from the bridge.
struct NoDevice final : Kelvor::CallAudioDevice {
    std::shared_ptr<Kelvor::CallAudioStreams> open(std::uint32_t, std::size_t, Capture, Failed) override {
        return std::make_shared<NoStreams>();
    }
};

class Bridges : public ::testing::Test {
protected:
    // The engine functions are scripted before the stack is created and the account added, since
    // those steps take their handles from the scripted answers. Each handler writes its handle to
    // the output argument at the given index and returns 0 for success.
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& c) {
            *c.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& c) {
            *c.out<std::uint64_t>(2) = 5;
            return 0u;
        });
        // The counter starts at 29 and is raised first, so the calls handed out here get 30, 31
        // and so on. Distinct handles let the bridge's lookups by handle tell two calls apart. The
        // handler uses the fixture, so it must not run after the fixture is gone.
        fake_kelvor::on("kelvor_call_place", [this](const fake_kelvor::Call& c) {
            *c.out<std::uint64_t>(3) = ++nextCall_;
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack_ = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@192.0.2.1";
        a.registrarAddress = "192.0.2.1:5060";
        a.contact = "sip:alice@127.0.0.1:5060";
        alice_ = stack_->addAccount(a);
        // Each test gets its own system and bridge, so no UUID or log line carries over from one
        // test to the next.
        system_ = std::make_shared<FakeSystem>();
        bridge_ = CallKitBridge::create(system_);
    }
    // Goes from the outside in: the calls, the bridge, then the stack the calls were placed on.
    // The fake engine is reset last so that it is still in place while the others close.
    void TearDown() override {
        for (auto& c : calls_) c->close();
        bridge_.reset();
        stack_->close();
        fake_kelvor::reset();
    }
    // Places an outgoing call and keeps a reference for TearDown to close, even if the test drops
    // its own. Tests also bind such a call to a UUID reported as incoming, because what matters to
    // them there is the binding and not the direction.
    std::shared_ptr<Kelvor::Call> newCall() {
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@192.0.2.1";
        p.mediaHost = "127.0.0.1";
        calls_.push_back(stack_->placeCall(alice_, p));
        return calls_.back();
    }
    // Shows an incoming call to the system with no engine call behind it yet, and returns the UUID
    // that a later bind must use. The callback writes to a local by reference, which works because
    // FakeSystem completes before the report returns. A missing UUID is recorded as a failure and
    // becomes an empty text, so an empty optional is never read.
    CallUuid reported(const std::string& caller = "sip:bob@192.0.2.1") {
        std::optional<CallUuid> got;
        bridge_->reportIncomingCall(caller, std::nullopt, [&](std::optional<CallUuid> u, std::exception_ptr) { got = u; });
        EXPECT_TRUE(got);
        return got.value_or("");
    }
    // Sets the kind and its raw number together, so the event says the same thing whichever of the
    // two is read.
    static KelvorEvent event(KelvorEventKind kind, std::uint64_t call) {
        KelvorEvent e;
        e.kind = kind;
        e.kindRaw = static_cast<std::uint32_t>(kind);
        e.call = call;
        return e;
    }
    // Without a reason the event carries no call data at all, which is not the same as call data
    // whose reason is `none`. The table of end reasons below tries both.
    static KelvorEvent ended(std::uint64_t call, std::optional<KelvorCallEndReason> reason) {
        auto e = event(KelvorEventKind::callEnded, call);
        if (reason) {
            e.callData.emplace();
            e.callData->endReason = reason;
        }
        return e;
    }
    static std::size_t count(std::string_view f) { return fake_kelvor::count(f); }

    std::uint64_t nextCall_ = 29;
    std::shared_ptr<KelvorStack> stack_;
    std::shared_ptr<Kelvor::Account> alice_;
    std::shared_ptr<FakeSystem> system_;
    std::shared_ptr<CallKitBridge> bridge_;
    std::vector<std::shared_ptr<Kelvor::Call>> calls_;
};

// What became of an answer completion: "none" until called, else "ok" or the error's kind.
struct Answer {
    std::string got = "none";
    // The callback points back at this object, so the Answer must stay alive and at the same
    // address until the bridge has called or dropped the callback.
    CallKitProviding::Completion completion() {
        return [this](std::exception_ptr e) {
            if (!e) {
                got = "ok";
                return;
            }
            // An exception pointer can only be looked at by throwing it again. A bridge error of a
            // kind other than callNeverArrived reads as "unknown", and anything that is not a
            // bridge error reads as "other".
            try {
                std::rethrow_exception(e);
            } catch (const CallKitBridgeError& b) {
                got = b.kind == CallKitBridgeError::Kind::callNeverArrived ? "never arrived" : "unknown";
            } catch (...) {
                got = "other";
            }
        };
    }
};

// Each row shows a call, lets the system act on it while no engine call exists, then binds one and
// checks the outcome. Take "answered then ended": the answer is kept, the end refuses it as never
// arrived, and bind then rejects the engine call, so looking up the UUID finds nothing.
TEST_F(Bridges, WhatTheSystemDidBeforeTheInviteIsCarriedOutOrRefusedWhenTheCallIsBound) {
    // `answer` and `answerAgain` run the same code. The second name only makes the row for a
    // repeated answer readable.
    enum Step { answer, answerAgain, end, timeOut };
    struct Row {
        const char* what;
        std::vector<Step> before;
        std::vector<std::string> answers;  // each answer's outcome after bind
        bool rejected;                     // bind turned the call away with 603
        bool lastEnded;                    // the system was told the call ended (failed)
    };
    const Row rows[] = {
        {"answered", {answer}, {"ok"}, false, false},
        {"answered twice: only the second is kept", {answer, answerAgain}, {"none", "ok"}, false, false},
        {"ended", {end}, {}, true, false},
        {"answered then ended", {answer, end}, {"never arrived"}, true, false},
        {"answer timed out", {answer, timeOut}, {"none"}, true, true},
        {"nothing", {}, {}, false, false},
    };
    for (const auto& row : rows) {
        // The engine call counts must start from nothing in each row. Three rows expect exactly
        // one reject, so a count carried over would make the second of them read 2.
        fake_kelvor::reset();
        const auto u = reported();
        // Held by pointer because each completion keeps the address of its Answer, and a growing
        // vector would move plain objects.
        std::vector<std::unique_ptr<Answer>> answers;
        for (const Step s : row.before) {
            if (s == answer || s == answerAgain) {
                answers.push_back(std::make_unique<Answer>());
                bridge_->handleAnswer(u, answers.back()->completion());
            } else if (s == end) {
                // Ending a call that is shown but not yet bound is a normal request and must not
                // throw. The same action on a UUID the bridge has never seen does throw, as a
                // later test checks.
                EXPECT_NO_THROW(bridge_->handleEnd(u)) << row.what;
            } else {
                bridge_->answerTimedOut(u);
            }
        }
        // Counted after the early steps and before bind, so that only lines added by bind can
        // change it. In the row that timed out, the "ended ... failed" line is already in the log
        // at this point.
        const auto beforeBind = system_->seen().size();
        auto call = newCall();
        bridge_->bind(u, call);
        std::vector<std::string> outcomes;
        for (const auto& a : answers) outcomes.push_back(a->got);
        // A dropped first answer stays at "none": its completion is never called, neither with
        // success nor with an error, while the second one gets "ok".
        EXPECT_EQ(outcomes, row.answers) << row.what;
        EXPECT_EQ(count("kelvor_call_reject"), row.rejected ? 1u : 0u) << row.what;
        EXPECT_EQ(bridge_->call(u) != nullptr, !row.rejected) << row.what;
        // The engine has two functions that answer a call, and either one counts. Their sum must
        // be 1 even in the row with two answers, and 0 where nobody answered or the call was
        // turned away.
        EXPECT_EQ(count("kelvor_call_answer_media") + count("kelvor_call_answer_with"),
                  row.answers.empty() || row.rejected ? 0u : 1u)
            << row.what;
        const auto lines = system_->seen();
        EXPECT_EQ(lines.size(), beforeBind) << row.what << ": bind reported something";
        EXPECT_EQ(!lines.empty() && lines.back() == "ended " + u + " failed", row.lastEnded) << row.what;
        // Releases the call before the next row, since all rows share one bridge. This adds an
        // "ended ... localHangup" line to the shared log, which is why the rows compare counts
        // taken within themselves and not the size of the whole log.
        if (bridge_->call(u)) bridge_->takeDown(u, Reason::localHangup);
    }
}

// Runs one outgoing call per row through its whole life. The reported reason follows from the
// engine's reason alone: a call that was confirmed still ends as "unanswered" when the engine
// gives `none` or no reason.
TEST_F(Bridges, EachBoundCallsProgressAndEndAreReportedOnceFromItsEvents) {
    struct Row {
        std::optional<KelvorCallEndReason> engine;
        const char* reported;
    };
    const Row rows[] = {
        {KelvorCallEndReason::localHangup, "localHangup"}, {KelvorCallEndReason::remoteHangup, "remoteHangup"},
        {KelvorCallEndReason::refused, "remoteHangup"},    {KelvorCallEndReason::cancelled, "failed"},
        {KelvorCallEndReason::expired, "failed"},          {KelvorCallEndReason::none, "unanswered"},
        {std::nullopt, "unanswered"},
    };
    for (const auto& row : rows) {
        auto call = newCall();
        const auto u = newCallUuid();  // an outgoing call: bound with no waiting entry
        // Taken before bind, so a line written by bind itself would shift the four expected ones
        // and fail the comparison.
        const auto before = system_->seen().size();
        bridge_->bind(u, call);
        // The lookup from engine handle to UUID has to work as soon as bind returns, before any
        // event has been delivered.
        EXPECT_EQ(bridge_->uuid(call->handle()), u);
        call->deliver(event(KelvorEventKind::callProgress, call->handle()));
        // The confirmation is delivered twice and "connected" is expected twice: the bridge passes
        // on each one and does not filter repeats. With the incomingCall event giving no line,
        // five events make four lines.
        call->deliver(event(KelvorEventKind::callConfirmed, call->handle()));
        call->deliver(event(KelvorEventKind::callConfirmed, call->handle()));
        call->deliver(event(KelvorEventKind::incomingCall, call->handle()));  // not about progress
        call->deliver(ended(call->handle(), row.engine));
        // Waits, because the reports need not be there yet when deliver returns.
        const auto lines = system_->seen(before + 4);
        // Stops the test on a wrong count, since the range built next starts `before` lines into
        // the log and is compared with exactly four entries.
        ASSERT_EQ(lines.size(), before + 4) << row.reported;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  (std::vector<std::string>{"connecting " + u, "connected " + u, "connected " + u,
                                            "ended " + u + " " + row.reported}));
        // The binding may go away a moment after the "ended" line is logged, so this polls for up
        // to a second before judging.
        for (const auto until = Clock::now() + 1s; bridge_->call(u) && Clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(bridge_->call(u)) << "an ended call stayed bound";
        // Both directions of the lookup must be cleared. A leftover handle entry would still name
        // a call that the system considers over.
        EXPECT_FALSE(bridge_->uuid(call->handle()));
    }
}

// Covers a UUID the bridge has never seen, then the two ways the host ends a call itself. endShown
// hangs up the engine call as well, while takeDown leaves it running.
TEST_F(Bridges, UnknownCallsAreRefusedAndTheHostsOwnEndsReportOnce) {
    const CallUuid stranger = newCallUuid();
    const std::pair<const char*, std::function<void()>> actions[] = {
        {"answer", [&] { bridge_->handleAnswer(stranger); }},
        {"end", [&] { bridge_->handleEnd(stranger); }},
        {"hold", [&] { bridge_->handleHold(stranger, true); }},
        {"mute", [&] { bridge_->handleMute(stranger, true); }},
        {"digits", [&] { bridge_->handleDtmf(stranger, "1"); }},
        {"end shown", [&] { bridge_->endShown(stranger, Reason::failed); }},
    };
    // Reaching the line after `act()` is itself the failure. An exception of another type is not
    // caught here and fails the test as well.
    for (const auto& [what, act] : actions) {
        try {
            act();
            ADD_FAILURE() << what << ": no error";
        } catch (const CallKitBridgeError& e) {
            // Compares the whole error, so it must carry the UUID that was asked for and not just
            // the right kind.
            EXPECT_EQ(e, CallKitBridgeError(CallKitBridgeError::Kind::unknownCall, stranger)) << what;
        }
    }
    // When a completion is given, the error goes to it and nothing is thrown. The first action in
    // the table makes the same request without one and does throw.
    Answer late;
    bridge_->handleAnswer(stranger, late.completion());
    EXPECT_EQ(late.got, "unknown");
    // A timeout for an unknown UUID is silently ignored: it neither throws nor reports an end.
    bridge_->answerTimedOut(stranger);
    EXPECT_TRUE(system_->seen().empty()) << "a call nobody knew was reported";

    // Ended on this side: hung up and reported once, with the reason given.
    auto first = newCall();
    const auto u = newCallUuid();
    bridge_->bind(u, first);
    // The reason given here is the one reported. The engine's own localHangup event follows, and
    // the single line must still say "failed".
    bridge_->endShown(u, Reason::failed);
    first->deliver(ended(first->handle(), KelvorCallEndReason::localHangup));
    // Absence can't be waited for, so this leaves time for a wrong second report to show up before
    // the log is compared.
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(system_->seen(), (std::vector<std::string>{"ended " + u + " failed"}));
    EXPECT_EQ(count("kelvor_call_hangup"), 1u);

    // Taken down: the system call ends, the engine call goes on.
    auto second = newCall();
    const auto v = newCallUuid();
    bridge_->bind(v, second);
    bridge_->takeDown(v, Reason::unanswered);
    // Still 1 from the first call, which proves that takeDown asked the engine for no further
    // hangup.
    EXPECT_EQ(count("kelvor_call_hangup"), 1u);
    EXPECT_FALSE(bridge_->call(v));
    EXPECT_EQ(system_->seen().back(), "ended " + v + " unanswered");
    // Once taken down, the UUID counts as unknown again, and actions on it are refused like those
    // on a stranger.
    EXPECT_THROW(bridge_->handleDtmf(v, "1"), CallKitBridgeError);
}

// Follows one call's audio path and the engine's own audio through activation, hold, mute and a
// provider reset. Both may open only while the system's audio session is active.
TEST_F(Bridges, TheAudioSessionOpensAndClosesTheCallsAudioAndTheEngines) {
    auto engineAudio = std::make_shared<FakeEngineAudio>();
    // Stays silent on purpose: nothing is ever sent on it, and the callback for captured blocks
    // drops them.
    auto silence = Kelvor::Broadcast<Kelvor::CallAudio::Frame>::make("frames", 4);
    auto audio = Kelvor::CallAudio::make(8000, 160, silence->stream(), [](std::span<const std::int16_t>) {},
                                         std::make_shared<NoDevice>());
    auto call = newCall();
    const auto u = newCallUuid();
    bridge_->bind(u, call);
    // Handing over the engine audio must not open it. The "activate" entry may appear only after
    // audioSessionActivated.
    bridge_->drive(engineAudio);
    EXPECT_TRUE(engineAudio->calls.empty()) << "the engine audio opened with the session inactive";
    bridge_->attach(audio, u);
    // Attaching while the session is inactive puts that reason on the path at once, so it can't
    // open a device before the system allows it.
    EXPECT_EQ(audio->pauses(), Kelvor::CallAudioPauses{Kelvor::CallAudioPause::sessionInactive});
    bridge_->audioSessionActivated();
    EXPECT_TRUE(audio->pauses().empty());
    // Hold pauses the path before the engine holds; mute reaches both.
    bridge_->handleHold(u, true);
    EXPECT_EQ(audio->pauses(), Kelvor::CallAudioPauses{Kelvor::CallAudioPause::held});
    EXPECT_EQ(count("kelvor_call_hold"), 1u);
    bridge_->handleHold(u, false);
    EXPECT_TRUE(audio->pauses().empty());
    bridge_->handleMute(u, true);
    bridge_->handleDtmf(u, "5#");
    // Both digits go out in one engine call, not one call each.
    EXPECT_EQ(count("kelvor_call_send_dtmf"), 1u);
    // Holding and resuming leave no trace here: hold works on the path and the call, not on the
    // engine's audio. Mute closes only the input direction, so the far side stays audible.
    EXPECT_EQ(engineAudio->calls, (std::vector<std::string>{"activate", "mute input"}));

    // The system dropped everything: a kept answer is refused, audio closes, the engine
    // audio closes and the call is hung up; its end is reported when it comes.
    const auto w = reported();
    Answer kept;
    bridge_->handleAnswer(w, kept.completion());
    bridge_->providerDidReset();
    EXPECT_EQ(kept.got, "never arrived");
    EXPECT_EQ(audio->pauses(), Kelvor::CallAudioPauses{Kelvor::CallAudioPause::sessionInactive});
    EXPECT_EQ(engineAudio->calls.back(), "deactivate");
    // One hangup, for the bound call. The waiting one has no engine call to hang up, so only its
    // kept answer is refused.
    EXPECT_EQ(count("kelvor_call_hangup"), 1u);
    // The reset must leave this call bound until its end event comes. Unbinding it earlier would
    // lose the "ended" line checked next.
    call->deliver(ended(call->handle(), KelvorCallEndReason::localHangup));
    // The log holds "incoming" for the waiting call and then this end, two lines in all. A report
    // made by the reset itself would be counted by this wait too.
    EXPECT_EQ(system_->seen(2).back(), "ended " + u + " localHangup");
    // The waiting call stays refused: a late INVITE is turned away.
    bridge_->bind(w, newCall());
    EXPECT_EQ(count("kelvor_call_reject"), 1u);
    audio->close();
}

// ---- pushes

struct FakeAccount final : PushAnnouncing {
    // Lists what was asked in order, so the tests can see that a refresh follows an announcement.
    // `answer` and `refuse` are set before each push and decide how the next announcement goes.
    std::vector<std::string> said;
    Announced answer;
    bool refuse = false;
    // Logged before the throw, so a refused attempt shows up too. An absent value is written as
    // "-", which keeps it apart from a text that is present but empty.
    Announced announce(const std::optional<std::string>& caller, const std::optional<std::string>& callId) override {
        said.push_back("announce " + caller.value_or("-") + " " + callId.value_or("-"));
        if (refuse) throw KelvorError(KelvorStatus::invalidArgument, "no such account");
        return answer;
    }
    void refreshBinding() override { said.push_back("refresh"); }
};

TEST(VoipPushPayload, OnlyNonEmptyStringsCount) {
    struct Row {
        const char* what;
        // The values are std::any, so a text has to be stored as std::string. A bare literal would
        // be stored as a character pointer, which is a different type.
        std::map<std::string, std::any> clear;
        VoipPushFields expected;
        bool usable;
    };
    const Row rows[] = {
        {"all three, an empty name",
         {{"caller", std::string("sip:bob@x")}, {"call-id", std::string("c1")}, {"name", std::string()}},
         [] {
             // The display name stays unset here, because an empty "name" counts as no name.
             VoipPushFields f;
             f.callerId = "sip:bob@x";
             f.callId = "c1";
             return f;
         }(),
         true},
        {"a caller that is a number", {{"caller", 42}, {"name", std::string("Bob")}},
         [] {
             // The caller holds an int, so it is skipped without an error. What is left is a name
             // with neither a caller nor a call id, and such a push is not usable.
             VoipPushFields f;
             f.displayName = "Bob";
             return f;
         }(),
         false},
        {"nothing", {}, VoipPushFields{}, false},
    };
    for (const auto& row : rows) {
        const VoipPushFields f(row.clear);
        EXPECT_EQ(f, row.expected) << row.what;
        EXPECT_EQ(f.push().has_value(), row.usable) << row.what;
    }
}

class Pushes : public Bridges {
protected:
    // The base goes first because the push bridge is built on its call bridge. The clock given
    // here reads `now_`, so a test ages things by adding to it instead of sleeping.
    void SetUp() override {
        Bridges::SetUp();
        push_ = PushKitBridge::create(bridge_, [this] { return now_; });
    }
    // Relies on the outcome arriving before receive returns, since the callback writes to a local.
    // A missing outcome is recorded as a failure and replaced with Unusable, so that an empty
    // optional is never read. A null account stands for having nothing to announce on.
    PushOutcome receive(const std::optional<VoipPushFields>& fields, bool mustReport, PushAnnouncing* account) {
        std::optional<PushOutcome> got;
        push_->receive(fields, mustReport, account, [&](PushOutcome o) { got = std::move(o); });
        EXPECT_TRUE(got);
        return got.value_or(PushOutcome{PushOutcome::Unusable{}});
    }
    // Sets the fields directly and so skips the filter for empty texts. A caller given as ""
    // therefore reaches the bridge as an empty text, which one test uses for a push that names
    // nobody.
    static VoipPushFields fields(std::optional<std::string> caller, std::optional<std::string> name = std::nullopt) {
        VoipPushFields f;
        f.callerId = std::move(caller);
        f.callId = "c1";
        f.displayName = std::move(name);
        return f;
    }
    // Call data is present even when both texts are left out, unlike in an end event without a
    // reason.
    static KelvorEvent incoming(std::uint64_t call, std::optional<std::string> from = std::nullopt,
                                std::optional<std::string> asserted = std::nullopt) {
        auto e = event(KelvorEventKind::incomingCall, call);
        e.callData.emplace();
        e.callData->fromUri = std::move(from);
        e.callData->assertedDisplay = std::move(asserted);
        return e;
    }
    // Links an engine event to the announcement number that the account returned when the push was
    // announced.
    static KelvorEvent about(KelvorEventKind kind, std::uint64_t call, std::uint64_t announcement) {
        auto e = event(kind, call);
        e.announceData = AnnounceEventData{announcement, 0};
        return e;
    }

    Clock::time_point now_ = Clock::time_point(1h);
    std::shared_ptr<PushKitBridge> push_;
    FakeAccount account_;
};

// Goes through the outcomes of one push: not shown, unusable and shown. Unusable is reached in
// three ways: no account, a refused announcement, and a system that won't show the call.
TEST_F(Pushes, APushIsShownAnnouncedAndLeftAloneAsItsCaseAsks) {
    // Not to be reported: the registration is refreshed and nothing is shown.
    auto outcome = receive(fields("sip:bob@x"), false, &account_);
    ASSERT_TRUE(std::holds_alternative<PushOutcome::NotShown>(outcome.what));
    EXPECT_EQ(std::get<PushOutcome::NotShown>(outcome.what).push, (VoipPush{"sip:bob@x", "c1", std::nullopt}));
    EXPECT_EQ(account_.said, (std::vector<std::string>{"refresh"}));
    EXPECT_TRUE(system_->seen().empty());

    // No account to announce on: shown with the caller and ended at once.
    outcome = receive(fields("sip:bob@x"), true, nullptr);
    EXPECT_TRUE(std::holds_alternative<PushOutcome::Unusable>(outcome.what));
    // With reporting required, the system must hear of a call even if it can't be used. So it gets
    // an "incoming" line followed directly by an end, and not silence.
    auto lines = system_->seen();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("incoming ") && lines[0].ends_with(" sip:bob@x"));
    EXPECT_TRUE(lines[1].starts_with("ended ") && lines[1].ends_with(" failed"));

    // A push naming no caller is shown as "Unknown" and announced with no caller.
    account_.said.clear();
    outcome = receive(fields(std::nullopt), true, &account_);
    ASSERT_TRUE(std::holds_alternative<PushOutcome::Shown>(outcome.what));
    EXPECT_TRUE(system_->seen().back().ends_with(" Unknown"));
    // "Unknown" is only for the screen. The engine is told that there is no caller, and the
    // refresh comes after the announcement.
    EXPECT_EQ(account_.said, (std::vector<std::string>{"announce - c1", "refresh"}));

    // An announcement the engine refuses takes the shown call down.
    account_.refuse = true;
    outcome = receive(fields("sip:carol@x"), true, &account_);
    EXPECT_TRUE(std::holds_alternative<PushOutcome::Unusable>(outcome.what));
    EXPECT_TRUE(system_->seen().back().ends_with(" failed"));
    // A system that refuses to show it: unusable, nothing to take down.
    account_.refuse = false;
    system_->refuse = true;
    const auto before = system_->seen().size();
    outcome = receive(fields("sip:dave@x"), true, &account_);
    EXPECT_TRUE(std::holds_alternative<PushOutcome::Unusable>(outcome.what));
    // Exactly one more line, the "incoming" that the fake logs before refusing. An "ended" line
    // after it would name a call the system never accepted.
    EXPECT_EQ(system_->seen().size(), before + 1);
}

// An announcement answers in one of two ways: with a number, whose call is named by a later event,
// or with the handle of a call the engine already has. Both ways must lead to the same pending
// push.
TEST_F(Pushes, AnIncomingCallFindsItsPushByAnnouncementOrHandleAndIsShownOnlyOnce) {
    // Announced: the engine says which call the announcement became.
    account_.answer = {3, std::nullopt};
    auto shown = std::get<PushOutcome::Shown>(receive(fields(""), true, &account_).what).pending;
    // Ties handle 7 to announcement 3. It returns nothing because this event is not the INVITE;
    // the match comes out when the incomingCall event for 7 arrives.
    EXPECT_FALSE(push_->matchIncomingCall(about(KelvorEventKind::callAnnounced, 7, 3)));
    const auto match = push_->matchIncomingCall(incoming(7, "sip:erin@x", "Erin"));
    // The match must be the very object that the push produced, so that the application answers
    // the call already on the screen.
    ASSERT_EQ(match, shown);
    EXPECT_EQ(match->matchedCallHandle(), 7u);
    // The push named nobody: the INVITE's caller is shown, with its asserted name.
    EXPECT_EQ(system_->seen().back(), "caller " + match->uuid() + " sip:erin@x (Erin)");
    EXPECT_FALSE(push_->matchIncomingCall(incoming(7))) << "one INVITE matched twice";

    // A push that named its caller and name changes nothing on the system's screen.
    account_.answer = {4, std::nullopt};
    auto named = std::get<PushOutcome::Shown>(receive(fields("sip:bob@x", "Bob"), true, &account_).what).pending;
    const auto lines = system_->seen().size();
    push_->matchIncomingCall(about(KelvorEventKind::callAnnounced, 8, 4));
    // The INVITE says "Robert" while the push said "Bob". The push's name stays, and no new line
    // is written.
    EXPECT_EQ(push_->matchIncomingCall(incoming(8, "sip:bob@x", "Robert")), named);
    EXPECT_EQ(system_->seen().size(), lines);

    // The engine gave up on an announced call: its shown call ends unanswered.
    account_.answer = {5, std::nullopt};
    auto lost = std::get<PushOutcome::Shown>(receive(fields("sip:carol@x"), true, &account_).what).pending;
    // Announcement 99 belongs to no push and must be passed over without ending some other shown
    // call.
    push_->matchIncomingCall(about(KelvorEventKind::announcedCallMissing, 0, 99));  // no such push
    push_->matchIncomingCall(about(KelvorEventKind::announcedCallMissing, 0, 5));
    EXPECT_EQ(system_->seen().back(), "ended " + lost->uuid() + " unanswered");

    // An INVITE no push announced goes to the application; a push for it 25 s later is
    // still taken down, unless another unmatched INVITE came meanwhile (then the old one
    // is forgotten and the push is kept pending).
    EXPECT_FALSE(push_->matchIncomingCall(incoming(11)));
    now_ += 25s;
    // The second form of answer: no announcement number, but handle 11, the INVITE that has
    // already gone to the application. Showing it as well would present one call twice, so the
    // shown one is ended as failed.
    account_.answer = {std::nullopt, 11};
    auto late = std::get<PushOutcome::Shown>(receive(fields("sip:dave@x"), true, &account_).what).pending;
    EXPECT_EQ(system_->seen().back(), "ended " + late->uuid() + " failed");
    EXPECT_FALSE(push_->matchIncomingCall(incoming(11))) << "a push taken down was kept pending";

    EXPECT_FALSE(push_->matchIncomingCall(incoming(12)));
    now_ += 25s;
    // Old unmatched INVITEs are dropped when a new one arrives, not when time passes. That is why
    // 11 was still remembered after 25 s above, while 12 is gone as soon as 13 comes in.
    EXPECT_FALSE(push_->matchIncomingCall(incoming(13)));  // forgets 12
    account_.answer = {std::nullopt, 12};
    auto kept = std::get<PushOutcome::Shown>(receive(fields("sip:dave@x"), true, &account_).what).pending;
    EXPECT_NE(system_->seen().back(), "ended " + kept->uuid() + " failed");
    // No callAnnounced event was delivered for this one. The handle in the announcement's answer
    // is enough to find the push.
    EXPECT_EQ(push_->matchIncomingCall(incoming(12)), kept);
}

// ---- conversations

TEST_F(Bridges, AConversationServiceSeesAnOutgoingCallOnlyAsFarAsItGot) {
    // `lines` leaves out the UUID, which differs on each run. In "dial failed" the log "outgoing
    // <id>", "ended <id> failed" is thus compared as {"ended failed"}.
    struct Row {
        const char* what;
        bool refuseAnnouncement;
        bool dialFails;
        std::vector<std::string> lines;  // after "outgoing"
        bool dialled;
    };
    const Row rows[] = {
        {"refused", true, false, {}, false},
        {"dial failed", false, true, {"ended failed"}, true},
        {"placed", false, false, {"connecting"}, true},
    };
    for (const auto& row : rows) {
        // A new service for each row, so that its first line is always the "outgoing" one that the
        // UUID is read from.
        auto service = std::make_shared<FakeSystem>();
        service->refuse = row.refuseAnnouncement;
        LiveCommunicationBridge live(service);
        bool dialled = false;
        std::shared_ptr<Kelvor::Call> placed;
        std::optional<CallUuid> uuid;
        std::exception_ptr error;
        // The service is asked first, the dial function runs only if it agreed, and the completion
        // comes last with either a call or an error. In the refused row the dial function must
        // never run.
        live.startOutgoingCall(
            "sip:bob@x",
            [&] {
                // Set before the throw, so a dial that fails still counts as attempted.
                dialled = true;
                if (row.dialFails) throw KelvorError(KelvorStatus::invalidArgument, "bad target");
                return placed = newCall();
            },
            [&](auto started, std::exception_ptr e) {
                if (started) uuid = started->first;
                error = e;
            });
        EXPECT_EQ(dialled, row.dialled) << row.what;
        EXPECT_EQ(error != nullptr, row.refuseAnnouncement || row.dialFails) << row.what;
        auto lines = service->seen();
        ASSERT_FALSE(lines.empty()) << row.what;
        // The UUID text is 36 characters long and follows the first word. It is read from the log
        // because the rows that fail get none from the completion.
        const std::string id = lines[0].substr(std::string("outgoing ").size(), 36);
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto l = lines[i];
            // Removes the space together with the UUID, so "connecting <id>" becomes "connecting".
            l.erase(l.find(" " + id), id.size() + 1);
            rest.push_back(l);
        }
        EXPECT_EQ(rest, row.lines) << row.what;
        // Only the row that succeeds gets here, as the others never assign `placed`.
        if (placed) {
            ASSERT_EQ(uuid, id);
            EXPECT_EQ(live.calls().call(id), placed) << row.what;
            // From then on the call's own events are reported.
            placed->deliver(event(KelvorEventKind::callConfirmed, placed->handle()));
            // The third line, after "outgoing" and "connecting".
            EXPECT_EQ(service->seen(3).back(), "connected " + id);
            // A tone for the bound call must go through without an error, while joining a UUID
            // that was never started is refused.
            live.handleTone(id, "1");
            EXPECT_THROW(live.handleJoin(newCallUuid()), CallKitBridgeError);
        }
    }
    // An incoming report from the call bridge reaches the service without the name.
    auto service = std::make_shared<FakeSystem>();
    ConversationReporter reporter(service);
    // Atomic and polled, since the completion may run on another thread and later than the call
    // that started it.
    std::atomic<bool> done{false};
    reporter.reportIncomingCall("U1", "sip:bob@x", std::optional<std::string>("Bob"),
                                [&](std::exception_ptr) { done = true; });
    for (const auto until = Clock::now() + 2s; !done && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(service->seen(), (std::vector<std::string>{"incoming U1 sip:bob@x"}));
}

// The binding's account as the push bridge's: each form of announcement goes to the engine
// function that takes it, a refused one after waiting out a busy engine.
TEST_F(Bridges, AnAccountAnnouncesByCallerByCallIdOrBoth) {
    struct Row {
        std::optional<std::string> caller;
        std::optional<std::string> callId;
        const char* function;
        std::vector<fake_kelvor::Arg> texts;
    };
    using fake_kelvor::text;
    const Row rows[] = {
        {"sip:bob@x", "c1", "kelvor_account_announce_call", {text("sip:bob@x"), text("c1")}},
        {std::nullopt, "c1", "kelvor_account_announce_any", {text("c1")}},
        {"sip:bob@x", std::nullopt, "kelvor_account_announce", {text("sip:bob@x")}},
        {std::nullopt, std::nullopt, "kelvor_account_announce", {text("")}},
    };
    // Wraps the real account of the binding, in contrast to the FakeAccount used for the push
    // tests.
    AccountPushAnnouncing account(alice_);
    for (const auto& row : rows) {
        std::atomic<int> tries{0};
        // The first attempt is refused as busy and the second succeeds, so each row proves that
        // the announcement is tried again and not given up.
        fake_kelvor::on(row.function, [&](const fake_kelvor::Call& c) -> std::uint32_t {
            if (tries++ == 0) return fake_kelvor::refuse(6, "busy");
            // The outputs are counted from the end because the functions take different numbers of
            // texts before them.
            const auto n = c.args.size();
            *c.out<std::uint64_t>(n - 3) = 0;   // no announcement: the engine holds the call
            *c.out<std::uint64_t>(n - 2) = 31;
            return 0;
        });
        const auto got = account.announce(row.caller, row.callId);
        // A number of 0 from the engine has to come out as no announcement, while the handle 31 is
        // passed on.
        EXPECT_FALSE(got.announcement) << row.function;
        EXPECT_EQ(got.call, 31u) << row.function;
        // The stack's own loop calls the engine meanwhile, so the announcement is found
        // by its name rather than as the last call made.
        EXPECT_EQ(tries.load(), 2) << row.function;
        const auto made = fake_kelvor::made();
        // Searches from the newest call backwards. Two rows use the same engine function, and a
        // search from the front would find the earlier row's call.
        const auto last = std::find_if(made.rbegin(), made.rend(), [&](const auto& c) { return c.name == row.function; });
        ASSERT_NE(last, made.rend()) << row.function;
        // The texts start at the third argument, and only as many are compared as the row names.
        EXPECT_EQ(std::vector<fake_kelvor::Arg>(last->args.begin() + 2, last->args.begin() + 2 + row.texts.size()),
                  row.texts)
            << row.function;
    }
    // A refusal that isn't "busy" reaches the caller as an error. The push bridge depends on this
    // to take down the call it has shown.
    fake_kelvor::on("kelvor_account_announce",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(9, "no binding to announce on"); });
    EXPECT_THROW(account.announce("sip:bob@x", std::nullopt), KelvorError);
}

}  // namespace bridges_test

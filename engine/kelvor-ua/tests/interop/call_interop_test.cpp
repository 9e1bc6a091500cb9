// Calls of the user agent through Kamailio on 127.0.0.1: to the baresip answerer
// (the proxy's challenge answered, the call confirmed, ended by our BYE), and between
// two of our agents, so each end sees the other's BYE and CANCEL. Each test removes
// its bindings at the end: a binding left behind would fork a later INVITE to a
// socket that is gone, and its CANCEL would wait for the proxy's timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "baresip_caller.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent.hpp"
#include "peer_driver.hpp"
#include "sipp_process.hpp"
#include "ua_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::UdpSocket;
using interop_host::UaHost;

// Bounds a single wait, not a whole test. The waits return as soon as their condition holds, so a
// generous value costs time only when something fails.
constexpr auto kLimit = 12s;

constexpr auto& offer_from = interop_host::plain_offer;

using interop_host::all_of;

// The lines Kamailio logged for a Call-ID (its log prefix carries the Call-ID of
// every request and reply it handled).
std::vector<std::string> kamailio_lines(std::string_view call_id) {
    std::vector<std::string> out;
    const char* run = std::getenv("KELVOR_PEERS_RUN");
    // An empty Call-ID must stop here: find() with an empty string succeeds on every line, so the
    // lines of all calls would be returned.
    if (!run || call_id.empty()) return out;
    std::ifstream in(std::string(run) + "/kamailio.log");
    for (std::string line; std::getline(in, line);)
        if (line.find(call_id) != std::string::npos && line.find("KAMAILIO-SEEN") != std::string::npos)
            out.push_back(line.substr(line.find("KAMAILIO-SEEN")));
    return out;
}

// Whether Kamailio logged a line for the call that starts with each of `seen`, and
// prints what it logged as the evidence of the run.
// Its workers write their lines on their own: the last ones may come a moment later.
::testing::AssertionResult proxy_saw(std::string_view call_id, const std::vector<std::string>& seen) {
    std::vector<std::string> lines;
    std::string missing;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The log is read anew on each pass and at least once, so a complete log passes without any
    // sleep.
    do {
        lines = kamailio_lines(call_id);
        // Reset for each pass, otherwise a line missing from the first read would still count as
        // missing after it was written.
        missing.clear();
        for (const auto& want : seen) {
            bool found = false;
            // Compares the start of the line only, and neither order nor number: with "reply 200"
            // listed twice, one such line satisfies both entries.
            for (const auto& l : lines) found = found || l.starts_with("KAMAILIO-SEEN " + want);
            // Keeps the first entry not found, which is the one the failure text names.
            if (!found && missing.empty()) missing = want;
        }
        if (missing.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    std::string all;
    for (const auto& l : lines) all += "    " + l + "\n";
    std::cout << "Kamailio logged for Call-ID " << call_id << ":\n" << all;
    if (!missing.empty())
        return ::testing::AssertionFailure() << "no \"" << missing << "\" for " << call_id << " in:\n" << all;
    return ::testing::AssertionSuccess();
}

// A message without a Call-ID gives an empty string, for which kamailio_lines() finds nothing, so
// proxy_saw() then fails on its first expected line.
std::string call_id_of(const OwnedMessage& m) {
    auto id = call_id(m);
    return id ? std::string(*id) : std::string();
}

// What an agent sent and raised, for a failure report.
std::string journal(const UaHost& h) {
    // Sent messages come first and events after them, so the text does not show how the two
    // interleaved. Progress events carry their status code, which tells a 180 from another
    // provisional reply.
    std::string out;
    for (const auto& l : h.sent) out += "  sent " + l + "\n";
    for (const auto& e : h.events) {
        out += "  event " + std::string(debug_name(e));
        if (auto* u = e.get_if<event::Unclaimed>()) out += " " + std::to_string(u->event.index());
        if (auto* p = e.get_if<event::CallProgress>()) out += " " + std::to_string(p->status.code);
        out += "\n";
    }
    return out;
}

// Common ground of the call tests. The helpers take the agent as an argument because a test may
// hold two, and a test must keep pumping its agents through run_until() or both() for a call to
// move on.
class UaCall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KELVOR_PEERS_RUN")) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    }
    std::unique_ptr<UaHost> host() { return interop_host::udp_host(); }
    static AccountId add(UaHost& h, std::string_view user, std::string_view password) {
        return interop_host::kamailio_account(h, user, password);
    }
    // The ASSERTs end only this helper: a failure is recorded, but the calling test runs on. The
    // wait accepts any Registered event, so it is meant for an agent that has not registered
    // before.
    static void registered(UaHost& h, AccountId id) {
        ASSERT_TRUE(h.ua().register_account(id, h.now()).has_value());
        ASSERT_TRUE(h.run_until([&] { return !all_of<event::Registered>(h).empty(); }, kLimit));
    }
    // Removes the binding, so a later test's INVITE is not forked to a socket that is gone.
    static void leave(UaHost& h, AccountId id) {
        // A refused request will raise no event, so there is nothing to wait for. The result of
        // the wait below is not checked either: cleaning up does not fail a test.
        if (!h.ua().unregister(id, h.now())) return;
        h.run_until([&] { return !all_of<event::Unregistered>(h).empty(); }, kLimit);
    }
    // Pumps both agents until `done`, at most `limit`.
    static bool both(UaHost& a, UaHost& b, const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // The agents take turns in slices of 10 ms, because one may need the other's reply to
            // go on. `done` is tested while either runs, so it may look at both.
            if (a.run_until(done, 10ms) || b.run_until(done, 10ms)) return true;
        }
        // A last look, for a condition that came true just as the time ran out.
        return done();
    }
    static CallHandle place(UaHost& h, AccountId id, std::string_view target) {
        auto out = OutgoingCall::to(target);
        // The ASSERT macros need a function returning void, so this one uses EXPECT and gives a
        // default handle when the call is refused.
        EXPECT_TRUE(out.has_value());
        auto placed = h.ua().call(id, std::move(*out).with_offer(offer_from(h)), h.now());
        EXPECT_TRUE(placed.has_value()) << placed.error().message();
        return placed.value_or(CallHandle{});
    }
    // Requests of the method the agent sent, each counted once: a retransmission repeats
    // its first line and CSeq, and a busy proxy may well make the agent retransmit.
    static std::size_t sent(const UaHost& h, std::string_view method) {
        // An INVITE with CSeq 1 sent three times and its successor with CSeq 2 sent once make two
        // entries in the set, so the result is 2.
        std::set<std::string> distinct;
        for (const auto& l : h.sent)
            if (l.starts_with(std::string(method) + " ")) distinct.insert(l);
        return distinct.size();
    }
};

// Alice only calls out here, so she needs an account for the challenge but no registration, and
// there is no binding to remove at the end.
TEST_F(UaCall, BaresipAnswersAfterTheProxyChallengeAndOurByeEndsTheCall) {
    auto alice = host();
    const AccountId id = add(*alice, "alice", "alicepw");
    const CallHandle call = place(*alice, id, "sip:bob@127.0.0.1:25060");
    // Waits for the end of the call too, so a refused call fails at the next check at once and
    // does not use up the whole limit.
    ASSERT_TRUE(alice->run_until([&] { return !all_of<event::CallConfirmed>(*alice).empty() ||
                                              !all_of<event::CallEnded>(*alice).empty(); },
                                 kLimit));
    ASSERT_EQ(all_of<event::CallConfirmed>(*alice).size(), 1u);
    const auto confirmed = all_of<event::CallConfirmed>(*alice)[0];
    // The response is optional in the event. Without it the ID is empty and the look into the
    // proxy's log at the end fails.
    const std::string cid = confirmed.response ? call_id_of(*confirmed.response) : std::string();
    EXPECT_EQ(sent(*alice, "INVITE"), 2u);  // the proxy-challenged one and its answer
    EXPECT_EQ(sent(*alice, "ACK"), 2u);     // the 407's and the 200's
    EXPECT_EQ(alice->ua().call_state(call), CallState::Confirmed);
    ASSERT_TRUE(alice->ua().hangup(call, alice->now()).has_value());
    ASSERT_TRUE(alice->run_until([&] { return !all_of<event::CallEnded>(*alice).empty(); }, kLimit));
    auto ended = all_of<event::CallEnded>(*alice);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
    EXPECT_EQ(sent(*alice, "BYE"), 1u);
    // Once CallEnded was raised the agent no longer knows the handle, so the query gives no value,
    // not a final state.
    EXPECT_FALSE(alice->ua().call_state(call).has_value());
    EXPECT_TRUE(proxy_saw(cid, {"INVITE", "reply 200", "ACK", "BYE", "reply 200"}));
}

// Runs the same call twice with the same two agents, changing only who hangs up. Only alice is
// called, so only she registers.
TEST_F(UaCall, BetweenTwoAgentsEachSeesTheOthersBye) {
    auto alice = host();
    auto erin = host();
    const AccountId a = add(*alice, "alice", "alicepw");
    const AccountId e = add(*erin, "erin", "erinpw");
    registered(*alice, a);
    for (bool erin_hangs_up : {true, false}) {
        // The checks below take element [0] of each event type; events left from the first round
        // would satisfy the second round's waits at once.
        alice->events.clear();
        erin->events.clear();
        const CallHandle out = place(*erin, e, "sip:alice@127.0.0.1:25060");
        ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::IncomingCall>(*alice).empty(); }, kLimit));
        // Each agent has its own handle for the one call: `in` is valid for alice and `out` for
        // erin, and the hangup below must pair them correctly.
        const CallHandle in = all_of<event::IncomingCall>(*alice)[0].call;
        ASSERT_TRUE(alice->ua().ring(in, std::nullopt, alice->now()).has_value());
        // The proxy's workers may pass a 180 and a 200 sent together in either order, and
        // a 180 after the 200 is rightly dropped: the caller must hear the ringing first.
        auto rang = [&] {
            // Looks for the 180 itself; progress with another status code does not show that the
            // caller heard ringing.
            for (const auto& p : all_of<event::CallProgress>(*erin))
                if (p.status.code == 180) return true;
            return false;
        };
        ASSERT_TRUE(both(*alice, *erin, rang, kLimit)) << "erin:\n" << journal(*erin) << "alice:\n" << journal(*alice);
        ASSERT_TRUE(alice->ua().answer(in, offer_from(*alice), alice->now()).has_value());
        // Both ends must be confirmed before either hangs up, so that the end is a BYE in an
        // established call.
        ASSERT_TRUE(both(*alice, *erin, [&] {
            return !all_of<event::CallConfirmed>(*alice).empty() && !all_of<event::CallConfirmed>(*erin).empty();
        }, kLimit));
        UaHost& hanging = erin_hangs_up ? *erin : *alice;
        ASSERT_TRUE(hanging.ua().hangup(erin_hangs_up ? out : in, hanging.now()).has_value());
        ASSERT_TRUE(both(*alice, *erin, [&] {
            return !all_of<event::CallEnded>(*alice).empty() && !all_of<event::CallEnded>(*erin).empty();
        }, kLimit));
        // The two reasons mirror each other: when erin hangs up, alice reports RemoteHangup and
        // erin LocalHangup, and the second round swaps them.
        EXPECT_EQ(all_of<event::CallEnded>(*alice)[0].reason,
                  erin_hangs_up ? CallEndReason::RemoteHangup : CallEndReason::LocalHangup);
        EXPECT_EQ(all_of<event::CallEnded>(*erin)[0].reason,
                  erin_hangs_up ? CallEndReason::LocalHangup : CallEndReason::RemoteHangup);
    }
    leave(*alice, a);
}

TEST_F(UaCall, PagerMessagesPassTheProxyChallengeAndAreScreenedByTheirType) {
    auto alice = host();
    auto erin = host();
    const AccountId a = add(*alice, "alice", "alicepw");
    const AccountId e = add(*erin, "erin", "erinpw");
    registered(*alice, a);
    // `status` is the final answer erin must get, `received` whether the message reaches alice's
    // application. The body is the same in each case, so only the type or the target decides the
    // outcome.
    struct Case {
        std::string_view name;
        std::string target, type;
        std::uint16_t status;
        bool received;
    } const cases[] = {
        {"plain text to a registered user", "sip:alice@127.0.0.1:25060", "text/plain", 200, true},
        {"a type alice does not take", "sip:alice@127.0.0.1:25060", "application/json", 415, false},
        {"nobody of that name", "sip:nobody@127.0.0.1:25060", "text/plain", 404, false},
    };
    for (const auto& c : cases) {
        alice->events.clear();
        erin->events.clear();
        // The MESSAGE requests are counted per case below, so the sent list has to start empty
        // along with the events.
        erin->sent.clear();
        // This local hides the fixture's sent() for the rest of the loop body, so the requests are
        // counted directly from erin->sent.
        auto sent = erin->ua().message(e, Uri::parse(c.target).value(), c.type, "{\"hello\": 1}", erin->now());
        ASSERT_TRUE(sent.has_value()) << c.name << ": " << sent.error().message();
        ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::MessageSent>(*erin).empty(); }, kLimit)) << c.name;
        const auto outcome = all_of<event::MessageSent>(*erin)[0];
        // The event must carry the handle that message() returned, which ties the outcome to this
        // very request.
        EXPECT_EQ(outcome.message, *sent) << c.name;
        EXPECT_EQ(outcome.status.code, c.status) << c.name;
        // The proxy challenged the first and passed the answered one on.
        EXPECT_EQ(std::count_if(erin->sent.begin(), erin->sent.end(),
                                [](const std::string& l) { return l.starts_with("MESSAGE "); }),
                  2)
            << c.name;
        if (c.status == 415) {
            // The refusal has to name the type alice does take, so that a sender could choose it
            // and try again.
            ASSERT_TRUE(outcome.response.has_value());
            EXPECT_EQ(header(*outcome.response, HeaderName::Known::Accept), std::optional<std::string_view>("text/plain"));
        }
        // The condition is never true, so alice runs for the full 200 ms. Without that time the
        // check for zero messages could pass merely because an unwanted one had not arrived yet.
        alice->run_until([] { return false; }, 200ms);
        auto got = all_of<event::MessageReceived>(*alice);
        ASSERT_EQ(got.size(), c.received ? 1u : 0u) << c.name;
        if (c.received) {
            EXPECT_EQ(got[0].account, a);
            EXPECT_EQ(got[0].request.raw().body(), "{\"hello\": 1}");
        }
    }
    leave(*alice, a);
}

// Each agent is the callee in one of the two rounds, so both have to register and both leave at
// the end.
TEST_F(UaCall, ACallerCancelsBeforeTheAnswerOnEitherSide) {
    auto alice = host();
    auto erin = host();
    const AccountId a = add(*alice, "alice", "alicepw");
    const AccountId e = add(*erin, "erin", "erinpw");
    registered(*alice, a);
    registered(*erin, e);
    for (bool erin_calls : {true, false}) {
        alice->events.clear();
        erin->events.clear();
        // References, not copies: `caller` and `callee` name the same agents that both() pumps,
        // with the roles swapped in the second round.
        UaHost& caller = erin_calls ? *erin : *alice;
        UaHost& callee = erin_calls ? *alice : *erin;
        const CallHandle out = place(caller, erin_calls ? e : a,
                                     erin_calls ? "sip:alice@127.0.0.1:25060" : "sip:erin@127.0.0.1:25060");
        ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::IncomingCall>(callee).empty(); }, kLimit));
        const CallHandle in = all_of<event::IncomingCall>(callee)[0].call;
        ASSERT_TRUE(callee.ua().ring(in, std::nullopt, callee.now()).has_value());
        // SIP allows a CANCEL only after a provisional reply to the INVITE, so the caller must
        // have seen progress before it hangs up.
        ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::CallProgress>(caller).empty(); }, kLimit));
        ASSERT_TRUE(caller.ua().hangup(out, caller.now()).has_value());
        // Hanging up does not end the call at once: the INVITE still awaits its final reply, and
        // until then the call is Terminating.
        EXPECT_EQ(caller.ua().call_state(out), CallState::Terminating);
        ASSERT_TRUE(both(*alice, *erin, [&] {
            return !all_of<event::CallEnded>(*alice).empty() && !all_of<event::CallEnded>(*erin).empty();
        }, kLimit)) << "alice\n" << journal(*alice) << "erin\n" << journal(*erin);
        // Unlike a BYE, which gives each end its own reason, a cancelled call ends as Cancelled on
        // both sides.
        EXPECT_EQ(all_of<event::CallEnded>(caller)[0].reason, CallEndReason::Cancelled) << erin_calls;
        EXPECT_EQ(all_of<event::CallEnded>(callee)[0].reason, CallEndReason::Cancelled) << erin_calls;
        EXPECT_EQ(sent(caller, "CANCEL"), 1u);
        caller.sent.clear();
    }
    leave(*alice, a);
    leave(*erin, e);
}


// ---- baresip as the far end of in-call changes and as the caller ----------------------

TEST_F(UaCall, BaresipAnswersOurHoldRecvonlyAndOurResumeSendrecv) {
    auto alice = host();
    const AccountId id = add(*alice, "alice", "alicepw");
    const CallHandle call = place(*alice, id, "sip:bob@127.0.0.1:25060");
    ASSERT_TRUE(alice->run_until([&] { return !all_of<event::CallConfirmed>(*alice).empty() ||
                                              !all_of<event::CallEnded>(*alice).empty(); },
                                 kLimit));
    ASSERT_EQ(all_of<event::CallConfirmed>(*alice).size(), 1u) << journal(*alice);
    const auto confirmed = all_of<event::CallConfirmed>(*alice)[0];
    const std::string cid = confirmed.response ? call_id_of(*confirmed.response) : std::string();
    // `ours` must stand in the description we offer and `theirs` in baresip's answer. The
    // directions are complementary: what we only send, the other end only receives.
    const struct {
        bool hold;
        Hold state;
        std::string_view ours, theirs;
    } steps[] = {
        {true, Hold::Local, "a=sendonly", "a=recvonly"},
        {false, Hold::None, "a=sendrecv", "a=sendrecv"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.hold ? "hold" : "resume");
        alice->events.clear();
        ASSERT_TRUE((step.hold ? alice->ua().hold(call, alice->now()) : alice->ua().resume(call, alice->now())).has_value());
        // Waits for failure as well, so a rejected change is reported with the journal right away.
        ASSERT_TRUE(alice->run_until([&] { return !all_of<event::SessionChanged>(*alice).empty() ||
                                                  !all_of<event::SessionChangeFailed>(*alice).empty(); },
                                     kLimit))
            << journal(*alice);
        auto changed = all_of<event::SessionChanged>(*alice);
        ASSERT_EQ(changed.size(), 1u) << journal(*alice);
        EXPECT_EQ(changed[0].hold, step.state);
        // The event and the query must agree, since an application may rely on either one.
        EXPECT_EQ(alice->ua().hold_state(call), step.state);
        ASSERT_TRUE(changed[0].local && changed[0].remote);
        EXPECT_NE((*changed[0].local)->find(step.ours), std::string::npos) << **changed[0].local;
        const std::string_view theirs = **changed[0].remote;
        if (step.hold) {
            EXPECT_NE(theirs.find(step.theirs), std::string::npos) << theirs;
        } else {
            // sendrecv, written or left as the default
            for (std::string_view other : {"a=sendonly", "a=recvonly", "a=inactive"})
                EXPECT_EQ(theirs.find(other), std::string::npos) << theirs;
        }
    }
    // The sent list was not cleared between the steps, so this covers the whole call: two INVITEs
    // to set it up plus one each for hold and resume. A challenged change would have added
    // another.
    EXPECT_EQ(sent(*alice, "INVITE"), 4u);  // the first, its answer to the challenge, hold, resume
    ASSERT_TRUE(alice->ua().hangup(call, alice->now()).has_value());
    ASSERT_TRUE(alice->run_until([&] { return !all_of<event::CallEnded>(*alice).empty(); }, kLimit));
    EXPECT_TRUE(proxy_saw(cid, {"INVITE", "reply 200", "ACK", "BYE"}));
}

// Adds a baresip process to the fixture. It is started anew for each test and stopped when the
// fixture and its caller_ are destroyed, also after a failed assertion.
class UaCallIn : public UaCall {
protected:
    void SetUp() override {
        UaCall::SetUp();
        // A skip in the base class returns only from the base SetUp, so without this check the
        // code below would run with no peers and an unset KELVOR_PEERS_RUN.
        if (IsSkipped()) return;
        if (!interop_host::BaresipCaller::installed())
            GTEST_SKIP() << interop_host::BaresipCaller::kPath << " is not installed (Debian package baresip-core)";
        // Checked before the start, so a port already in use is reported as such and not as a
        // baresip that fails to get ready.
        ASSERT_FALSE(interop::udp_port_in_use(interop_host::BaresipCaller::kSipPort))
            << "UDP port " << interop_host::BaresipCaller::kSipPort << " is taken by something this test did not start";
        std::string error;
        // The media tests' baresip registers dave at this same address; stopped on a loaded
        // machine it can leave its binding behind. Kamailio then forks our calls to dave there
        // too, that branch is answered 404, and after our CANCEL the 404 may be the answer it
        // forwards: the call ends refused, not cancelled. Only this baresip's binding counts.
        std::string unbound;
        (void)interop::run_and_capture({"/usr/sbin/kamcmd", "-s", interop::kamailio_control(std::getenv("KELVOR_PEERS_RUN")),
                                        "ul.rm", "location", "dave"},
                                       5s, unbound);
        // Must follow the removal of dave's bindings: start() returns only once baresip has
        // registered, and a removal after that would take the new binding along.
        caller_ = interop_host::BaresipCaller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller",
                                                     std::getenv("KELVOR_PEERS_RUN"), error);
        ASSERT_TRUE(caller_) << error;
    }
    // Pumps the agent and reads baresip's events until `done`, at most `limit`.
    bool pump(UaHost& h, const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // The control socket is separate from the agent's own loop, so it is read here without
            // waiting on each pass. That lets `done` combine agent events with caller_->saw().
            caller_->poll(std::chrono::milliseconds(0));
            if (h.run_until(done, 20ms)) return true;
        }
        // Covers a condition fulfilled by the last slice, when the time is already up.
        return done();
    }
    std::unique_ptr<interop_host::BaresipCaller> caller_;
};

// Takes one baresip and one registered agent through three calls that differ only in how they end.
TEST_F(UaCallIn, BaresipCallsInAndTheCallEndsEitherWayOrIsCancelled) {
    enum class End { OurBye, TheirBye, TheirCancel };
    auto erin = host();
    const AccountId e = add(*erin, "erin", "erinpw");
    registered(*erin, e);
    for (End end : {End::OurBye, End::TheirBye, End::TheirCancel}) {
        // The number in the trace is the position in the enum: 0 is our BYE, 1 their BYE, 2 their
        // CANCEL.
        SCOPED_TRACE(static_cast<int>(end));
        erin->events.clear();
        // saw() searches all messages kept so far, so a CALL_RINGING or CALL_CLOSED of the
        // previous round would be taken for this one's.
        caller_->forget_events();
        // True only means that baresip accepted the command. command() does not pump erin; her
        // side of the INVITE is handled in the pump() that follows.
        ASSERT_TRUE(caller_->command("dial", "sip:erin@127.0.0.1:25060", 5s)) << caller_->log_tail();
        ASSERT_TRUE(pump(*erin, [&] { return !all_of<event::IncomingCall>(*erin).empty(); })) << caller_->log_tail();
        const auto incoming = all_of<event::IncomingCall>(*erin)[0];
        const std::string cid = call_id_of(incoming.request);
        ASSERT_TRUE(erin->ua().ring(incoming.call, std::nullopt, erin->now()).has_value());
        // Baresip must know of the ringing before its hangup. This also makes sure that the 180
        // expected in the proxy's log has passed through.
        ASSERT_TRUE(pump(*erin, [&] { return caller_->saw("CALL_RINGING"); })) << caller_->log_tail();
        if (end == End::TheirCancel) {
            // The same command serves both endings: before an answer baresip cancels its INVITE,
            // in an established call it sends a BYE.
            ASSERT_TRUE(caller_->command("hangup", "", 5s));
        } else {
            ASSERT_TRUE(erin->ua().answer(incoming.call, offer_from(*erin), erin->now()).has_value());
            // Waits for both ends, since the answer and its ACK arrive at different times and a
            // hangup in between would test another case.
            ASSERT_TRUE(pump(*erin, [&] {
                return !all_of<event::CallConfirmed>(*erin).empty() && caller_->saw("CALL_ESTABLISHED");
            })) << journal(*erin) << caller_->log_tail();
            if (end == End::OurBye) ASSERT_TRUE(erin->ua().hangup(incoming.call, erin->now()).has_value());
            else ASSERT_TRUE(caller_->command("hangup", "", 5s));
        }
        // Baresip's own event is awaited too, so its call is over before the next round dials.
        ASSERT_TRUE(pump(*erin, [&] { return !all_of<event::CallEnded>(*erin).empty() && caller_->saw("CALL_CLOSED"); }))
            << journal(*erin) << caller_->log_tail();
        const CallEndReason want = end == End::OurBye     ? CallEndReason::LocalHangup
                                   : end == End::TheirBye ? CallEndReason::RemoteHangup
                                                          : CallEndReason::Cancelled;
        EXPECT_EQ(all_of<event::CallEnded>(*erin)[0].reason, want);
        // A cancelled INVITE ends with 487 and never gets a 200, so the two kinds of ending leave
        // different lines behind.
        if (end == End::TheirCancel) EXPECT_TRUE(proxy_saw(cid, {"INVITE", "reply 180", "CANCEL", "reply 487"}));
        else EXPECT_TRUE(proxy_saw(cid, {"INVITE", "reply 180", "reply 200", "ACK", "BYE"}));
    }
    leave(*erin, e);
}

// Pager-mode MESSAGE with another implementation, both ways through the proxy: baresip's
// "message" command (to its one contact, erin) reaches our agent, and ours reaches
// baresip, each answered 200.
TEST_F(UaCallIn, PagerMessagesPassBothWaysWithBaresip) {
    auto erin = host();
    const AccountId e = add(*erin, "erin", "erinpw");
    registered(*erin, e);
    // Only the text is passed: the recipient is the contact in baresip's configuration.
    ASSERT_TRUE(caller_->command("message", "hello from dave", 5s)) << caller_->log_tail();
    ASSERT_TRUE(pump(*erin, [&] { return !all_of<event::MessageReceived>(*erin).empty(); }))
        << journal(*erin) << caller_->log_tail();
    const auto got = all_of<event::MessageReceived>(*erin)[0];
    EXPECT_EQ(got.account, e);
    EXPECT_EQ(got.request.raw().body(), "hello from dave");
    // The sent list holds replies as well as requests. A reply starts with its status line and
    // names its method further on, so both conditions together pick erin's answer to a MESSAGE and
    // not one of her own requests.
    const auto answer = std::find_if(erin->sent.begin(), erin->sent.end(),
                                     [](const std::string& l) { return l.find("MESSAGE") != std::string::npos && l.starts_with("SIP/2.0 "); });
    ASSERT_NE(answer, erin->sent.end()) << journal(*erin);
    EXPECT_TRUE(answer->starts_with("SIP/2.0 200")) << *answer;

    // The other direction, with the same registration: the message goes to the address that
    // baresip registered when it was started.
    auto sent = erin->ua().message(e, Uri::parse("sip:dave@127.0.0.1:25060").value(), "text/plain", "hello from erin",
                                   erin->now());
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    ASSERT_TRUE(pump(*erin, [&] { return !all_of<event::MessageSent>(*erin).empty(); })) << journal(*erin);
    const auto outcome = all_of<event::MessageSent>(*erin)[0];
    EXPECT_EQ(outcome.message, *sent);
    EXPECT_EQ(outcome.status.code, 200) << journal(*erin) << caller_->log_tail();
    // The 200 is baresip's own: the proxy only relays MESSAGE to the user's binding.
    ASSERT_TRUE(outcome.response.has_value());
    // The Call-ID is taken from the response, as the handle from message() is not what the proxy
    // logs.
    EXPECT_TRUE(proxy_saw(call_id_of(*outcome.response), {"MESSAGE"}));
    leave(*erin, e);
}

// Alice needs no registration because she only calls out; it is dave's binding, made by baresip,
// that the proxy looks up.
TEST_F(UaCallIn, OurCallToBaresipIsAcceptedAndEndedByItsByeOrCancelledByUs) {
    auto alice = host();
    const AccountId id = add(*alice, "alice", "alicepw");
    for (bool they_hang_up : {true, false}) {
        SCOPED_TRACE(they_hang_up ? "their BYE" : "our CANCEL");
        alice->events.clear();
        caller_->forget_events();
        const CallHandle call = place(*alice, id, "sip:dave@127.0.0.1:25060");
        auto rang = [&] {
            for (const auto& p : all_of<event::CallProgress>(*alice))
                if (p.status.code == 180) return true;
            return false;
        };
        // Both sides must have reached the ringing state: alice may cancel only after a
        // provisional reply, and baresip can accept only a call it has seen.
        ASSERT_TRUE(pump(*alice, [&] { return rang() && caller_->saw("CALL_INCOMING"); }))
            << journal(*alice) << caller_->log_tail();
        // Taken from a progress reply, because the cancelled round never raises a CallConfirmed to
        // read it from.
        const std::string cid = call_id_of(all_of<event::CallProgress>(*alice)[0].response);
        if (they_hang_up) {
            ASSERT_TRUE(caller_->command("accept", "", 5s)) << caller_->log_tail();
            ASSERT_TRUE(pump(*alice, [&] { return !all_of<event::CallConfirmed>(*alice).empty(); })) << journal(*alice);
            // Baresip counts the call as established on its own, so its event is awaited before it
            // is told to hang up.
            ASSERT_TRUE(pump(*alice, [&] { return caller_->saw("CALL_ESTABLISHED"); })) << caller_->log_tail();
            ASSERT_TRUE(caller_->command("hangup", "", 5s));
        } else {
            ASSERT_TRUE(alice->ua().hangup(call, alice->now()).has_value());
        }
        ASSERT_TRUE(pump(*alice, [&] { return !all_of<event::CallEnded>(*alice).empty() && caller_->saw("CALL_CLOSED"); }))
            << journal(*alice) << caller_->log_tail();
        const auto ended = all_of<event::CallEnded>(*alice)[0];
        // The reason is seen from alice's side: a BYE from baresip is a remote hangup, while her
        // own hangup before the answer is a cancellation.
        EXPECT_EQ(ended.reason, they_hang_up ? CallEndReason::RemoteHangup : CallEndReason::Cancelled);
        // The 487 that ends our INVITE is in the proxy's log below.
        if (!they_hang_up) {
            EXPECT_EQ(sent(*alice, "CANCEL"), 1u);
        }
        if (they_hang_up) EXPECT_TRUE(proxy_saw(cid, {"INVITE", "reply 180", "reply 200", "ACK", "BYE", "reply 200"}));
        else EXPECT_TRUE(proxy_saw(cid, {"INVITE", "reply 180", "CANCEL", "reply 487"}));
        // The events are cleared at the top of the loop but the sent list is not, so it is emptied
        // here to keep one round's requests out of the next count.
        alice->sent.clear();
    }
}

// ---- SIPp as two registered callees of one user ---------------------------------------

// SIPp's arguments around a scenario of sipp/ on `port`, with media and control ports picked free.
std::vector<std::string> sipp_args(std::vector<std::string> head, std::uint16_t port) {
    const auto media = interop::free_udp_port_pair();
    const auto control = interop::free_udp_port();
    // "-m 1" lets SIPp exit after one call, which is what makes its exit status usable as the
    // result. "-timeout_error" makes a run that reaches the time limit a failure too.
    for (const char* a : {"-m", "1", "-nostdin", "-timeout", "15s", "-timeout_error", "-i", "127.0.0.1"})
        head.emplace_back(a);
    head.insert(head.end(), {"-p", std::to_string(port), "-mp", std::to_string(media.value_or(0)), "-cp",
                             std::to_string(control.value_or(0))});
    head.insert(head.end(), {"-trace_msg", "-message_file", "messages.log", "-trace_err", "-error_file", "errors.log"});
    return head;
}

std::string scenario(std::string_view name) { return std::string(KELVOR_SIPP_SCENARIOS) + "/" + std::string(name); }

// Runs SIPp to its end while the agent is pumped; its exit status, none when killed.
std::optional<int> sipp_ran(interop::SippProcess& p, UaHost* h, std::chrono::milliseconds limit) {
    // Without an agent it merely sleeps between looks. With one, the agent has to be pumped, since
    // SIPp may be waiting for a request or reply that only a running agent sends.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto status = p.poll_exit()) return status;
        if (h) h->run_until([] { return false; }, 20ms);
        else std::this_thread::sleep_for(20ms);
    }
    // Past the limit SIPp is killed, so it does not outlive the wait, and the empty result differs
    // from every exit status.
    p.kill_now();
    return std::nullopt;
}

// Binds erin at SIPp's port (or removes that binding), answering the registrar's challenge.
bool bind_erin(std::uint16_t port, bool bind, std::string& report) {
    std::string error;
    // An "expires" of 60 makes the binding and 0 removes it. SIPp sends from `port`, and its run
    // is over before this function returns normally, so the scenario process started later can
    // take the same port.
    auto p = interop::SippProcess::start(sipp_args({"127.0.0.1:25060", "-sf", scenario("register.xml"), "-s", "erin",
                                                    "-au", "erin", "-ap", "erinpw", "-key", "expires", bind ? "60" : "0"},
                                                   port),
                                         error);
    if (!p) {
        report = error;
        return false;
    }
    const auto status = sipp_ran(*p, nullptr, 12s);
    // An empty status compares unequal to 0, so a run that was killed counts as failed just like
    // one with another exit code.
    if (status == 0) return true;
    report = p->report();
    return false;
}

TEST_F(UaCall, AForkedCallKeepsTheBranchThatAnsweredAndTheOtherIsLost) {
    if (!interop::SippProcess::installed()) GTEST_SKIP() << "SIPp is not installed (Debian package sip-tester)";
    const auto a_port = interop::free_udp_port();
    ASSERT_TRUE(a_port);
    auto b_port = interop::free_udp_port();
    // Nothing holds the first port after it was found, so the second search may return it again.
    // After up to 20 further tries the ASSERT checks that two different ports came out.
    for (int i = 0; i < 20 && b_port == a_port; ++i) b_port = interop::free_udp_port();
    ASSERT_TRUE(b_port && *b_port != *a_port);
    // Whatever happens below, erin's two bindings go again.
    struct Unbind {
        // Declared ahead of the two callee processes, so it is destroyed after them. Its runs use
        // the same ports as those processes.
        std::vector<std::uint16_t> ports;
        ~Unbind() {
            std::string ignored;
            for (auto p : ports) bind_erin(p, false, ignored);
        }
    } unbind;
    for (auto port : {*a_port, *b_port}) {
        std::string report;
        ASSERT_TRUE(bind_erin(port, true, report)) << report;
        // Recorded only after the binding succeeded. If the second one fails, the ASSERT leaves
        // the test and the destructor removes the first.
        unbind.ports.push_back(port);
    }
    std::string error;
    // Both callees must be up before alice calls, because the proxy forks the INVITE to the two
    // addresses bound above.
    auto answering = interop::SippProcess::start(sipp_args({"-sf", scenario("fork_answer.xml"), "-s", "erin"}, *a_port), error);
    ASSERT_TRUE(answering) << error;
    auto ringing = interop::SippProcess::start(sipp_args({"-sf", scenario("fork_ring.xml"), "-s", "erin"}, *b_port), error);
    ASSERT_TRUE(ringing) << error;

    auto alice = host();
    const AccountId id = add(*alice, "alice", "alicepw");
    place(*alice, id, "sip:erin@127.0.0.1:25060");
    auto report = [&] { return journal(*alice) + answering->report() + ringing->report(); };
    // Needs both events: one branch confirmed and the other ended. Stopping at the confirmation
    // alone could miss the end of the losing branch, which follows on its own.
    ASSERT_TRUE(alice->run_until([&] {
        return !all_of<event::CallConfirmed>(*alice).empty() && !all_of<event::CallEnded>(*alice).empty();
    }, kLimit)) << report();
    // Both branches rang: the second early dialog became a sibling call.
    auto forked = all_of<event::CallForked>(*alice);
    ASSERT_EQ(forked.size(), 1u) << report();
    const auto confirmed = all_of<event::CallConfirmed>(*alice);
    ASSERT_EQ(confirmed.size(), 1u);
    const CallHandle kept = confirmed[0].call;
    auto ended = all_of<event::CallEnded>(*alice);
    ASSERT_EQ(ended.size(), 1u) << report();
    EXPECT_EQ(ended[0].reason, CallEndReason::ForkLost);
    // Which branch gets through first is not fixed, so the kept call may be either the one placed
    // or its sibling. The checks ask only that one of the pair is kept and the other lost.
    EXPECT_NE(ended[0].call, kept);
    EXPECT_TRUE((kept == forked[0].call && ended[0].call == forked[0].sibling) ||
                (kept == forked[0].sibling && ended[0].call == forked[0].call));
    EXPECT_EQ(alice->ua().call_state(kept), CallState::Confirmed);
    const std::string cid = confirmed[0].response ? call_id_of(*confirmed[0].response) : std::string();

    // The proxy cancels the branch that lost; the kept one ends with our BYE. The proxy
    // hands requests to several workers, so a BYE sent right behind the ACK can overtake
    // it; the callee would take that for a BYE out of turn. The ACK goes first.
    (void)alice->run_until([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_TRUE(alice->ua().hangup(kept, alice->now()).has_value());
    // Alice goes on being pumped while each SIPp finishes, so that she can complete the BYE
    // exchange and send again if a message is lost.
    const auto a_status = sipp_ran(*answering, alice.get(), kLimit);
    const auto b_status = sipp_ran(*ringing, alice.get(), kLimit);
    // An exit status of 0 means that SIPp went through its scenario as written, so these two
    // checks cover the exchange as the callees saw it.
    EXPECT_EQ(a_status, std::optional<int>(0)) << report();
    EXPECT_EQ(b_status, std::optional<int>(0)) << report();
    // One end for the branch that lost and one for the kept call after our BYE. The events were
    // never cleared, so both are still in the list.
    EXPECT_EQ(all_of<event::CallEnded>(*alice).size(), 2u);
    // The 487 comes from the branch that only rang and was cancelled by the proxy, the 200 from
    // the one that answered; both belong to the same Call-ID.
    EXPECT_TRUE(proxy_saw(cid, {"INVITE", "reply 180", "reply 200", "reply 487", "ACK", "BYE"}));
}

}  // namespace
}  // namespace kelvor::ua

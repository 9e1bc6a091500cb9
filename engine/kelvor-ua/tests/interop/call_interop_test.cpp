// Calls of the user agent through Kamailio on 127.0.0.1: to the baresip answerer
// (the proxy's challenge answered, the call confirmed, ended by our BYE), and between
// two of our agents, so each end sees the other's BYE and CANCEL. Each test removes
// its bindings at the end: a binding left behind would fork a later INVITE to a
// socket that is gone, and its CANCEL would wait for the proxy's timer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "peer_driver.hpp"
#include "ua_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::UdpSocket;
using interop_host::UaHost;

constexpr auto kLimit = 12s;

std::string offer_from(const UaHost& host) {
    const std::string port = std::to_string(host.local().port + 2);
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " + port + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

template <class T>
std::vector<T> all_of(const UaHost& host) {
    std::vector<T> out;
    for (const auto& e : host.events)
        if (auto* x = e.get_if<T>()) out.push_back(*x);
    return out;
}

// What an agent sent and raised, for a failure report.
std::string journal(const UaHost& h) {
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

class UaCall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KELVOR_PEERS_RUN")) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    }
    std::unique_ptr<UaHost> host() {
        std::string error;
        auto s = UdpSocket::bind(0, error);
        EXPECT_TRUE(s.has_value()) << error;
        return std::make_unique<UaHost>(std::move(*s));
    }
    static AccountId add(UaHost& h, std::string_view user, std::string_view password) {
        const std::string port = std::to_string(h.local().port);
        Account a(Uri::parse("sip:" + std::string(user) + "@127.0.0.1:25060").value(),
                  Uri::parse("sip:127.0.0.1:25060").value(),
                  Uri::parse("sip:" + std::string(user) + "@127.0.0.1:" + port).value(), interop::kamailio_address(),
                  UaHost::kUdp);
        a.expires = Duration{60, 0};
        return h.ua().add_account(std::move(a).with_credentials(Credentials(user, password)));
    }
    static void registered(UaHost& h, AccountId id) {
        ASSERT_TRUE(h.ua().register_account(id, h.now()).has_value());
        ASSERT_TRUE(h.run_until([&] { return !all_of<event::Registered>(h).empty(); }, kLimit));
    }
    // Removes the binding, so a later test's INVITE is not forked to a socket that is gone.
    static void leave(UaHost& h, AccountId id) {
        if (!h.ua().unregister(id, h.now())) return;
        h.run_until([&] { return !all_of<event::Unregistered>(h).empty(); }, kLimit);
    }
    // Pumps both agents until `done`, at most `limit`.
    static bool both(UaHost& a, UaHost& b, const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (a.run_until(done, 10ms) || b.run_until(done, 10ms)) return true;
        }
        return done();
    }
    static CallHandle place(UaHost& h, AccountId id, std::string_view target) {
        auto out = OutgoingCall::to(target);
        EXPECT_TRUE(out.has_value());
        auto placed = h.ua().call(id, std::move(*out).with_offer(offer_from(h)), h.now());
        EXPECT_TRUE(placed.has_value()) << placed.error().message();
        return placed.value_or(CallHandle{});
    }
    // Requests of the method the agent sent, each counted once: a retransmission repeats
    // its first line and CSeq, and a busy proxy may well make the agent retransmit.
    static std::size_t sent(const UaHost& h, std::string_view method) {
        std::set<std::string> distinct;
        for (const auto& l : h.sent)
            if (l.starts_with(std::string(method) + " ")) distinct.insert(l);
        return distinct.size();
    }
};

TEST_F(UaCall, BaresipAnswersAfterTheProxyChallengeAndOurByeEndsTheCall) {
    auto alice = host();
    const AccountId id = add(*alice, "alice", "alicepw");
    const CallHandle call = place(*alice, id, "sip:bob@127.0.0.1:25060");
    ASSERT_TRUE(alice->run_until([&] { return !all_of<event::CallConfirmed>(*alice).empty() ||
                                              !all_of<event::CallEnded>(*alice).empty(); },
                                 kLimit));
    ASSERT_EQ(all_of<event::CallConfirmed>(*alice).size(), 1u);
    EXPECT_EQ(sent(*alice, "INVITE"), 2u);  // the proxy-challenged one and its answer
    EXPECT_EQ(sent(*alice, "ACK"), 2u);     // the 407's and the 200's
    EXPECT_EQ(alice->ua().call_state(call), CallState::Confirmed);
    ASSERT_TRUE(alice->ua().hangup(call, alice->now()).has_value());
    ASSERT_TRUE(alice->run_until([&] { return !all_of<event::CallEnded>(*alice).empty(); }, kLimit));
    auto ended = all_of<event::CallEnded>(*alice);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
    EXPECT_EQ(sent(*alice, "BYE"), 1u);
    EXPECT_FALSE(alice->ua().call_state(call).has_value());
}

TEST_F(UaCall, BetweenTwoAgentsEachSeesTheOthersBye) {
    auto alice = host();
    auto erin = host();
    const AccountId a = add(*alice, "alice", "alicepw");
    const AccountId e = add(*erin, "erin", "erinpw");
    registered(*alice, a);
    for (bool erin_hangs_up : {true, false}) {
        alice->events.clear();
        erin->events.clear();
        const CallHandle out = place(*erin, e, "sip:alice@127.0.0.1:25060");
        ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::IncomingCall>(*alice).empty(); }, kLimit));
        const CallHandle in = all_of<event::IncomingCall>(*alice)[0].call;
        ASSERT_TRUE(alice->ua().ring(in, std::nullopt, alice->now()).has_value());
        // The proxy's workers may pass a 180 and a 200 sent together in either order, and
        // a 180 after the 200 is rightly dropped: the caller must hear the ringing first.
        auto rang = [&] {
            for (const auto& p : all_of<event::CallProgress>(*erin))
                if (p.status.code == 180) return true;
            return false;
        };
        ASSERT_TRUE(both(*alice, *erin, rang, kLimit)) << "erin:\n" << journal(*erin) << "alice:\n" << journal(*alice);
        ASSERT_TRUE(alice->ua().answer(in, offer_from(*alice), alice->now()).has_value());
        ASSERT_TRUE(both(*alice, *erin, [&] {
            return !all_of<event::CallConfirmed>(*alice).empty() && !all_of<event::CallConfirmed>(*erin).empty();
        }, kLimit));
        UaHost& hanging = erin_hangs_up ? *erin : *alice;
        ASSERT_TRUE(hanging.ua().hangup(erin_hangs_up ? out : in, hanging.now()).has_value());
        ASSERT_TRUE(both(*alice, *erin, [&] {
            return !all_of<event::CallEnded>(*alice).empty() && !all_of<event::CallEnded>(*erin).empty();
        }, kLimit));
        EXPECT_EQ(all_of<event::CallEnded>(*alice)[0].reason,
                  erin_hangs_up ? CallEndReason::RemoteHangup : CallEndReason::LocalHangup);
        EXPECT_EQ(all_of<event::CallEnded>(*erin)[0].reason,
                  erin_hangs_up ? CallEndReason::LocalHangup : CallEndReason::RemoteHangup);
    }
    leave(*alice, a);
}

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
        UaHost& caller = erin_calls ? *erin : *alice;
        UaHost& callee = erin_calls ? *alice : *erin;
        const CallHandle out = place(caller, erin_calls ? e : a,
                                     erin_calls ? "sip:alice@127.0.0.1:25060" : "sip:erin@127.0.0.1:25060");
        ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::IncomingCall>(callee).empty(); }, kLimit));
        const CallHandle in = all_of<event::IncomingCall>(callee)[0].call;
        ASSERT_TRUE(callee.ua().ring(in, std::nullopt, callee.now()).has_value());
        ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::CallProgress>(caller).empty(); }, kLimit));
        ASSERT_TRUE(caller.ua().hangup(out, caller.now()).has_value());
        EXPECT_EQ(caller.ua().call_state(out), CallState::Terminating);
        ASSERT_TRUE(both(*alice, *erin, [&] {
            return !all_of<event::CallEnded>(*alice).empty() && !all_of<event::CallEnded>(*erin).empty();
        }, kLimit)) << "alice\n" << journal(*alice) << "erin\n" << journal(*erin);
        EXPECT_EQ(all_of<event::CallEnded>(caller)[0].reason, CallEndReason::Cancelled) << erin_calls;
        EXPECT_EQ(all_of<event::CallEnded>(callee)[0].reason, CallEndReason::Cancelled) << erin_calls;
        EXPECT_EQ(sent(caller, "CANCEL"), 1u);
        caller.sent.clear();
    }
    leave(*alice, a);
    leave(*erin, e);
}

}  // namespace
}  // namespace kelvor::ua

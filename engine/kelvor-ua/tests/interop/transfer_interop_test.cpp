// A blind transfer through Kamailio on 127.0.0.1: our agent (alice) calls the baresip
// answerer (bob) and transfers him to erin, a user registered by a second agent of
// ours. Bob's NOTIFYs come back as TransferProgress and TransferDone(200), and alice's
// leg ends; bob and erin stay in a call until erin hangs up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

constexpr auto kLimit = 15s;

std::string sdp_of(const UaHost& host) {
    const std::string port = std::to_string(host.local().port + 2);
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " + port + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

template <class T>
std::vector<T> raised(const UaHost& host) {
    std::vector<T> out;
    for (const auto& e : host.events)
        if (auto* x = e.get_if<T>()) out.push_back(*x);
    return out;
}

std::string journal(const UaHost& h) {
    std::string out;
    for (const auto& l : h.sent) out += "  sent " + l + "\n";
    for (const auto& e : h.events) {
        out += "  event " + std::string(debug_name(e));
        if (auto* p = e.get_if<event::TransferProgress>()) out += " " + std::to_string(p->status.code);
        if (auto* d = e.get_if<event::TransferDone>()) out += " " + std::to_string(d->status.code);
        out += "\n";
    }
    return out;
}

class UaTransfer : public ::testing::Test {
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
    static bool both(UaHost& a, UaHost& b, const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
            if (a.run_until(done, 10ms) || b.run_until(done, 10ms)) return true;
        return done();
    }
};

TEST_F(UaTransfer, BaresipIsTransferredBlindToARegisteredUser) {
    auto alice = host();
    auto erin = host();
    const AccountId a = add(*alice, "alice", "alicepw");
    const AccountId e = add(*erin, "erin", "erinpw");
    ASSERT_TRUE(erin->ua().register_account(e, erin->now()).has_value());
    ASSERT_TRUE(erin->run_until([&] { return !raised<event::Registered>(*erin).empty(); }, kLimit));

    auto out = OutgoingCall::to("sip:bob@127.0.0.1:25060");
    ASSERT_TRUE(out.has_value());
    auto call = alice->ua().call(a, std::move(*out).with_offer(sdp_of(*alice)), alice->now());
    ASSERT_TRUE(call.has_value()) << call.error().message();
    ASSERT_TRUE(alice->run_until([&] { return !raised<event::CallConfirmed>(*alice).empty(); }, kLimit))
        << journal(*alice);

    Uri target = Uri::parse("sip:erin@127.0.0.1:25060").value();
    ASSERT_TRUE(alice->ua().transfer(*call, target, alice->now()).has_value());
    // Bob calls erin on alice's word; erin answers.
    ASSERT_TRUE(both(*alice, *erin, [&] { return !raised<event::IncomingCall>(*erin).empty(); }, kLimit))
        << "alice:\n" << journal(*alice) << "erin:\n" << journal(*erin);
    const auto incoming = raised<event::IncomingCall>(*erin)[0];
    const std::string invite(incoming.request.bytes());
    // baresip writes no Referred-By of its own; the call is bob's.
    EXPECT_NE(invite.find("\r\nFrom: <sip:bob@127.0.0.1:25060>"), std::string::npos) << invite;
    ASSERT_TRUE(erin->ua().answer(incoming.call, sdp_of(*erin), erin->now()).has_value());
    ASSERT_TRUE(both(*alice, *erin, [&] {
        return !raised<event::TransferDone>(*alice).empty() && !raised<event::CallEnded>(*alice).empty();
    }, kLimit)) << "alice:\n" << journal(*alice) << "erin:\n" << journal(*erin);

    EXPECT_FALSE(raised<event::TransferProgress>(*alice).empty()) << journal(*alice);
    EXPECT_EQ(raised<event::TransferDone>(*alice)[0].status.code, 200);
    EXPECT_EQ(raised<event::CallEnded>(*alice)[0].reason, CallEndReason::LocalHangup);
    EXPECT_TRUE(alice->ua().calls().empty());
    std::printf("alice:\n%s", journal(*alice).c_str());

    // Erin and bob talk on; erin ends it and leaves the registrar clean.
    ASSERT_TRUE(both(*alice, *erin, [&] { return !raised<event::CallConfirmed>(*erin).empty(); }, kLimit));
    ASSERT_TRUE(erin->ua().hangup(incoming.call, erin->now()).has_value());
    ASSERT_TRUE(erin->run_until([&] { return !raised<event::CallEnded>(*erin).empty(); }, kLimit));
    ASSERT_TRUE(erin->ua().unregister(e, erin->now()).has_value());
    erin->run_until([&] { return !raised<event::Unregistered>(*erin).empty(); }, kLimit);
}

}  // namespace
}  // namespace kelvor::ua

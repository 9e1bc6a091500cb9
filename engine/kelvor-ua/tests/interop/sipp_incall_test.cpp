// In-call control of the user agent against SIPp on 127.0.0.1, with scenarios written
// for these tests (sipp/): reliable provisionals and PRACK in both directions, and
// session timers (422 and the INVITE sent again, this end's refresh, the BYE to a
// refresher that fell silent). SIPp exits 0 only when its scenario ran to the end,
// its checks on our messages included. SIPp keeps the real clock; the agent's clock
// is moved on to its next deadline when a case waits for a refresh or an expiry,
// since the shortest interval allowed (90 s) would keep a real-time case a minute or more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/documents/conference.hpp"
#include "peer_driver.hpp"
#include "sipp_process.hpp"
#include "ua_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::SippProcess;
using interop::UdpSocket;
using interop_host::UaHost;

constexpr auto kLimit = 15s;

SocketAddr loopback(std::uint16_t port) {
    SocketAddr a;
    a.ip = IpAddr::v4(127, 0, 0, 1);
    a.port = port;
    return a;
}

constexpr auto& sdp_of = interop_host::plain_offer;

using interop_host::all_of;

// The first sent line that starts with `start` and holds `with`, as an index into `sent`.
std::optional<std::size_t> first_sent(const UaHost& h, std::string_view start, std::string_view with = {}) {
    for (std::size_t i = 0; i < h.sent.size(); ++i)
        if (h.sent[i].starts_with(start) && h.sent[i].find(with) != std::string::npos) return i;
    return std::nullopt;
}

// The value of a header field of a whole message, or empty.
std::string field(std::string_view message, std::string_view name) {
    const std::string needle = "\r\n" + std::string(name) + ": ";
    auto at = message.find(needle);
    if (at == std::string_view::npos) return {};
    at += needle.size();
    return std::string(message.substr(at, message.find("\r\n", at) - at));
}

std::string journal(const UaHost& h) {
    std::string out;
    for (const auto& l : h.sent) out += "  sent " + l + "\n";
    for (const auto& e : h.events) out += "  event " + std::string(debug_name(e)) + "\n";
    return out;
}

class SippInCall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SippProcess::installed())
            GTEST_SKIP() << SippProcess::kPath << " is not installed (Debian package sip-tester)";
        std::string error;
        auto s = UdpSocket::bind(0, error);
        ASSERT_TRUE(s.has_value()) << error;
        host_ = std::make_unique<UaHost>(std::move(*s));
        auto port = interop::free_udp_port();
        ASSERT_TRUE(port) << "no free UDP port on 127.0.0.1";
        sipp_port_ = *port;
        // An account of ours on 127.0.0.1 whose server is SIPp: nothing registers.
        const std::string us = "sip:alice@127.0.0.1:" + std::to_string(host_->local().port);
        Account a(Uri::parse(us).value(), std::nullopt, Uri::parse(us).value(), loopback(sipp_port_), UaHost::kUdp);
        account_ = host_->ua().add_account(std::move(a));
    }

    // Starts SIPp on its port with a scenario of sipp/; `to_us`: it calls our agent.
    std::unique_ptr<SippProcess> sipp(std::string_view scenario, bool to_us) {
        std::vector<std::string> args;
        if (to_us) args.push_back("127.0.0.1:" + std::to_string(host_->local().port));
        args.insert(args.end(), {"-sf", std::string(KELVOR_SIPP_SCENARIOS) + "/" + std::string(scenario), "-s", "alice"});
        const auto media = interop::free_udp_port_pair();
        const auto control = interop::free_udp_port();
        EXPECT_TRUE(media && control) << "no free UDP ports on 127.0.0.1";
        for (const char* a : {"-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error", "-i", "127.0.0.1"})
            args.emplace_back(a);
        args.insert(args.end(), {"-p", std::to_string(sipp_port_), "-mp", std::to_string(media.value_or(0)), "-cp",
                                 std::to_string(control.value_or(0))});
        args.insert(args.end(), {"-trace_msg", "-message_file", "messages.log", "-trace_err", "-error_file", "errors.log"});
        std::string error;
        auto p = SippProcess::start(args, error);
        EXPECT_TRUE(p) << error;
        return p;
    }
    // Pumps the agent until SIPp ends (its status) or the limit passes (SIPp killed by its PID).
    std::optional<int> finish(SippProcess& p, std::chrono::milliseconds limit = kLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto status = p.poll_exit()) {
                host_->run_until([] { return false; }, 50ms);
                return status;
            }
            host_->run_until([] { return false; }, 20ms);
        }
        p.kill_now();
        return std::nullopt;
    }
    CallHandle place(std::string_view user = "sipp") {
        auto out = OutgoingCall::to("sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(sipp_port_));
        EXPECT_TRUE(out.has_value());
        auto placed = host_->ua().call(account_, std::move(*out).with_offer(sdp_of(*host_)), host_->now());
        EXPECT_TRUE(placed.has_value()) << placed.error().message();
        return placed.value_or(CallHandle{});
    }
    // Moves the agent's clock from deadline to deadline, taking what arrives between
    // the steps, until it sent a request of `method`; true when it did.
    bool jump_until(std::string_view method, int limit = 40) {
        for (int i = 0; i < limit; ++i) {
            if (first_sent(*host_, std::string(method) + " ")) return true;
            host_->jump();
            host_->run_until([] { return false; }, 20ms);
        }
        return first_sent(*host_, std::string(method) + " ").has_value();
    }
    std::string report(const SippProcess& p) const { return "our agent:\n" + journal(*host_) + p.report(); }

    std::unique_ptr<UaHost> host_;
    AccountId account_{};
    std::uint16_t sipp_port_ = 0;
};

TEST_F(SippInCall, OurReliableProvisionalHoldsTheAnswerUntilThePracksOk) {
    auto p = sipp("prack_uac.xml", true);
    ASSERT_TRUE(p);
    UaHost& h = *host_;
    ASSERT_TRUE(h.run_until([&] { return !all_of<event::IncomingCall>(h).empty(); }, kLimit)) << report(*p);
    const CallHandle in = all_of<event::IncomingCall>(h)[0].call;
    EXPECT_TRUE(h.ua().reliably(in));
    // Early media: the reliable 183 carries our answer; the 200 asked for at once waits.
    ASSERT_TRUE(h.ua().ring(in, sdp_of(h), h.now()).has_value());
    ASSERT_TRUE(h.ua().answer(in, sdp_of(h), h.now()).has_value());
    h.run_until([] { return false; }, 50ms);
    EXPECT_FALSE(first_sent(h, "SIP/2.0 200", "INVITE")) << journal(h);
    const auto status = finish(*p);
    ASSERT_TRUE(status) << "SIPp did not finish and was killed\n" << report(*p);
    EXPECT_EQ(*status, 0) << report(*p);
    const auto reliable = first_sent(h, "SIP/2.0 183");
    const auto prack_ok = first_sent(h, "SIP/2.0 200", "PRACK");
    const auto invite_ok = first_sent(h, "SIP/2.0 200", "INVITE");
    ASSERT_TRUE(reliable && prack_ok && invite_ok) << journal(h);
    EXPECT_LT(*reliable, *prack_ok);
    EXPECT_LT(*prack_ok, *invite_ok) << journal(h);
    const std::string& provisional = h.sent_messages[*reliable];
    EXPECT_EQ(field(provisional, "Require"), "100rel");
    EXPECT_FALSE(field(provisional, "RSeq").empty());
    auto ended = all_of<event::CallEnded>(h);
    ASSERT_EQ(ended.size(), 1u) << journal(h);
    EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
}

TEST_F(SippInCall, OurPrackAcknowledgesTheReliableProvisional) {
    auto p = sipp("prack_uas.xml", false);
    ASSERT_TRUE(p);
    UaHost& h = *host_;
    const CallHandle call = place();
    ASSERT_TRUE(h.run_until([&] { return !all_of<event::CallConfirmed>(h).empty() || !all_of<event::CallEnded>(h).empty(); },
                            kLimit))
        << report(*p);
    ASSERT_EQ(all_of<event::CallConfirmed>(h).size(), 1u) << report(*p);
    const auto prack = first_sent(h, "PRACK ");
    ASSERT_TRUE(prack) << journal(h);
    // The scenario checks the RAck too: it answers nothing else.
    EXPECT_EQ(field(h.sent_messages[*prack], "RAck"), "7001 1 INVITE");
    ASSERT_TRUE(h.ua().hangup(call, h.now()).has_value());
    const auto status = finish(*p);
    ASSERT_TRUE(status) << "SIPp did not finish and was killed\n" << report(*p);
    EXPECT_EQ(*status, 0) << report(*p);
    const auto ack = first_sent(h, "ACK ");
    ASSERT_TRUE(ack) << journal(h);
    EXPECT_LT(*prack, *ack);
    auto ended = all_of<event::CallEnded>(h);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
}

TEST_F(SippInCall, A422IsRetriedWithItsMinimumAndThisEndRefreshesAtHalf) {
    auto p = sipp("timer_refresh.xml", false);
    ASSERT_TRUE(p);
    UaHost& h = *host_;
    const CallHandle call = place();
    ASSERT_TRUE(h.run_until([&] { return !all_of<event::CallConfirmed>(h).empty() || !all_of<event::CallEnded>(h).empty(); },
                            kLimit))
        << report(*p);
    ASSERT_EQ(all_of<event::CallConfirmed>(h).size(), 1u) << report(*p);
    std::vector<std::string> invites;
    for (const auto& m : h.sent_messages)
        if (m.starts_with("INVITE ") && std::find(invites.begin(), invites.end(), m) == invites.end()) invites.push_back(m);
    ASSERT_EQ(invites.size(), 2u) << journal(h);
    EXPECT_EQ(field(invites[0], "Session-Expires"), "1800");
    EXPECT_EQ(field(invites[1], "Session-Expires"), "120");
    EXPECT_EQ(field(invites[1], "Min-SE"), "120");
    EXPECT_EQ(field(invites[1], "Call-ID"), field(invites[0], "Call-ID"));

    // The refresh is due 60 s after the 200.
    const Instant answered = h.now();
    ASSERT_TRUE(jump_until("UPDATE")) << report(*p);
    const auto waited = h.now().since(answered).seconds;
    EXPECT_GE(waited, 59u);
    EXPECT_LE(waited, 62u);
    const std::string& refresh = h.sent_messages[*first_sent(h, "UPDATE ")];
    EXPECT_EQ(field(refresh, "Session-Expires"), "120;refresher=uac");
    h.run_until([] { return false; }, 300ms);
    EXPECT_TRUE(all_of<event::SessionChangeFailed>(h).empty()) << journal(h);
    ASSERT_TRUE(h.ua().hangup(call, h.now()).has_value());
    const auto status = finish(*p);
    ASSERT_TRUE(status) << "SIPp did not finish and was killed\n" << report(*p);
    EXPECT_EQ(*status, 0) << report(*p);
    auto ended = all_of<event::CallEnded>(h);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
}

TEST_F(SippInCall, ASilentRefresherGetsOurByeBeforeTheSessionExpires) {
    auto p = sipp("timer_silent.xml", false);
    ASSERT_TRUE(p);
    UaHost& h = *host_;
    place();
    ASSERT_TRUE(h.run_until([&] { return !all_of<event::CallConfirmed>(h).empty() || !all_of<event::CallEnded>(h).empty(); },
                            kLimit))
        << report(*p);
    ASSERT_EQ(all_of<event::CallConfirmed>(h).size(), 1u) << report(*p);
    const Instant answered = h.now();
    ASSERT_TRUE(jump_until("BYE")) << report(*p);
    // 90 s less a third of it: the far end had until 90 s.
    const auto waited = h.now().since(answered).seconds;
    EXPECT_GE(waited, 59u);
    EXPECT_LT(waited, 90u);
    const auto status = finish(*p);
    ASSERT_TRUE(status) << "SIPp did not finish and was killed\n" << report(*p);
    EXPECT_EQ(*status, 0) << report(*p);
    auto ended = all_of<event::CallEnded>(h);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
}

// A conference focus played by SIPp: full and partial documents apply in version order,
// a gap makes the agent ask for the full state in the same dialog, a partial document
// while that is awaited changes nothing, and the focus's final NOTIFY ends the
// subscription without a new one.
TEST_F(SippInCall, AConferenceFocusesPartialDocumentsApplyInOrderAndAGapAsksForTheFullState) {
    auto p = sipp("conference_notifier.xml", false);
    ASSERT_TRUE(p);
    UaHost& h = *host_;
    const auto focus = Uri::parse("sip:conf@127.0.0.1:" + std::to_string(sipp_port_));
    ASSERT_TRUE(focus);
    auto subscribed = h.ua().subscribe_conference(account_, *focus, h.now());
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error().message();
    const auto status = finish(*p);
    ASSERT_TRUE(status) << "SIPp did not finish and was killed\n" << report(*p);
    EXPECT_EQ(*status, 0) << report(*p);

    std::vector<ConferenceUpdate> updates;
    for (const auto& c : all_of<event::ConferenceChanged>(h)) {
        EXPECT_EQ(c.subscription, *subscribed);
        updates.push_back(c.update);
    }
    // Versions 1, 2, 6 and 7; 4 (after a gap) and 5 (while the full state was awaited) are not applied.
    EXPECT_EQ(updates, std::vector<ConferenceUpdate>(4, ConferenceUpdate::Applied)) << journal(h);
    // One SUBSCRIBE asked for the full state (retransmissions of the first aside), in the
    // first dialog: it carries the focus's tag.
    const auto again = first_sent(h, "SUBSCRIBE ", "CSeq: 2 SUBSCRIBE");
    ASSERT_TRUE(again) << journal(h);
    EXPECT_FALSE(first_sent(h, "SUBSCRIBE ", "CSeq: 3 SUBSCRIBE")) << journal(h);
    EXPECT_NE(field(h.sent_messages[*again], "To").find("Focus"), std::string::npos) << journal(h);
    EXPECT_EQ(field(h.sent_messages[0], "Accept"), "application/conference-info+xml");
    const auto ended = all_of<event::SubscriptionEnded>(h);
    ASSERT_EQ(ended.size(), 1u) << journal(h);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::NoResource);
    EXPECT_FALSE(h.ua().subscription_state(*subscribed).has_value() &&
                 *h.ua().subscription_state(*subscribed) == SubscriptionState::Active);
}

}  // namespace
}  // namespace kelvor::ua

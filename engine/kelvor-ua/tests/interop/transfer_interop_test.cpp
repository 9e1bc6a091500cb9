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

#include "kelvor-core/msg/message.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/refer_values.hpp"
#include "peer_driver.hpp"
#include "ua_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::UdpSocket;
using interop_host::UaHost;

constexpr auto kLimit = 15s;

constexpr auto& sdp_of = interop_host::plain_offer;

using interop_host::all_of;

std::string journal(const UaHost& h) {
    std::string out;
    for (const auto& l : h.sent) out += "  sent " + l + "\n";
    for (const auto& e : h.events) {
        out += "  event " + std::string(debug_name(e));
        if (auto* p = e.get_if<event::TransferProgress>()) out += " " + std::to_string(p->status.code);
        if (auto* d = e.get_if<event::TransferDone>()) out += " " + std::to_string(d->status.code);
        if (auto* u = e.get_if<event::Unclaimed>()) out += " " + std::to_string(u->event.index());
        if (auto* c = e.get_if<event::CallProgress>()) out += " " + std::to_string(c->status.code);
        if (auto* c = e.get_if<event::CallEnded>(); c && c->status) out += " " + std::to_string(c->status->code);
        out += "\n";
    }
    return out;
}

class UaTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KELVOR_PEERS_RUN")) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    }
    std::unique_ptr<UaHost> host() { return interop_host::udp_host(); }
    static AccountId add(UaHost& h, std::string_view user, std::string_view password) {
        return interop_host::kamailio_account(h, user, password);
    }
    void attended(bool agent_places);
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
    // Every host draws its tokens from the same seed: one drawn here keeps alice's Call-ID
    // and tags apart from those of the call an earlier test placed to the same baresip,
    // which would otherwise take this INVITE for that one's (482).
    (void)add(*alice, "spare", "unused");
    const AccountId a = add(*alice, "alice", "alicepw");
    const AccountId e = add(*erin, "erin", "erinpw");
    ASSERT_TRUE(erin->ua().register_account(e, erin->now()).has_value());
    ASSERT_TRUE(erin->run_until([&] { return !all_of<event::Registered>(*erin).empty(); }, kLimit));

    auto out = OutgoingCall::to("sip:bob@127.0.0.1:25060");
    ASSERT_TRUE(out.has_value());
    auto call = alice->ua().call(a, std::move(*out).with_offer(sdp_of(*alice)), alice->now());
    ASSERT_TRUE(call.has_value()) << call.error().message();
    ASSERT_TRUE(alice->run_until([&] { return !all_of<event::CallConfirmed>(*alice).empty(); }, kLimit))
        << journal(*alice);

    Uri target = Uri::parse("sip:erin@127.0.0.1:25060").value();
    ASSERT_TRUE(alice->ua().transfer(*call, target, alice->now()).has_value());
    // Bob calls erin on alice's word; erin answers.
    ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::IncomingCall>(*erin).empty(); }, kLimit))
        << "alice:\n" << journal(*alice) << "erin:\n" << journal(*erin);
    const auto incoming = all_of<event::IncomingCall>(*erin)[0];
    const std::string invite(incoming.request.bytes());
    // baresip writes no Referred-By of its own; the call is bob's.
    EXPECT_NE(invite.find("\r\nFrom: <sip:bob@127.0.0.1:25060>"), std::string::npos) << invite;
    ASSERT_TRUE(erin->ua().answer(incoming.call, sdp_of(*erin), erin->now()).has_value());
    ASSERT_TRUE(both(*alice, *erin, [&] {
        return !all_of<event::TransferDone>(*alice).empty() && !all_of<event::CallEnded>(*alice).empty();
    }, kLimit)) << "alice:\n" << journal(*alice) << "erin:\n" << journal(*erin);

    EXPECT_FALSE(all_of<event::TransferProgress>(*alice).empty()) << journal(*alice);
    EXPECT_EQ(all_of<event::TransferDone>(*alice)[0].status.code, 200);
    EXPECT_EQ(all_of<event::CallEnded>(*alice)[0].reason, CallEndReason::LocalHangup);
    EXPECT_TRUE(alice->ua().calls().empty());
    std::printf("alice:\n%s", journal(*alice).c_str());

    // Erin and bob talk on; erin ends it and leaves the registrar clean.
    ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::CallConfirmed>(*erin).empty(); }, kLimit));
    ASSERT_TRUE(erin->ua().hangup(incoming.call, erin->now()).has_value());
    ASSERT_TRUE(erin->run_until([&] { return !all_of<event::CallEnded>(*erin).empty(); }, kLimit));
    ASSERT_TRUE(erin->ua().unregister(e, erin->now()).has_value());
    erin->run_until([&] { return !all_of<event::Unregistered>(*erin).empty(); }, kLimit);
}

// Three agents of ours: zed (a caller the proxy does not know, so it needs no
// registration) talks to erin, consults alice, and transfers erin to alice with
// Replaces. Erin accepts for a call of its own, or lets its agent call the Refer-To;
// alice takes erin's INVITE in place of zed's call.
TEST_F(UaTransfer, AnAttendedTransferReplacesTheConsultation) { attended(false); }

// The Refer-To is alice's Contact as the proxy aliased it (";alias="): the proxy relays
// the INVITE sent to it along the flow it names.
TEST_F(UaTransfer, AnAttendedTransferCallsTheAliasedContactItNames) { attended(true); }

void UaTransfer::attended(bool agent_places) {
    auto zed = host();
    auto erin = host();
    auto alice = host();
    // Tokens apart from those of the other attended transfer, which may have run just before.
    if (agent_places)
        for (UaHost* h : {zed.get(), erin.get(), alice.get()}) (void)add(*h, "spare", "unused");
    const AccountId z = add(*zed, "zed", "unused");
    const AccountId e = add(*erin, "erin", "erinpw");
    const AccountId a = add(*alice, "alice", "alicepw");
    std::vector<UaHost*> all{zed.get(), erin.get(), alice.get()};
    auto pump = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < end)
            for (UaHost* h : all)
                if (h->run_until(done, 10ms)) return true;
        return done();
    };
    auto story = [&] {
        return "zed:\n" + journal(*zed) + "erin:\n" + journal(*erin) + "alice:\n" + journal(*alice);
    };
    for (auto [h, id] : {std::pair{erin.get(), e}, std::pair{alice.get(), a}}) {
        ASSERT_TRUE(h->ua().register_account(id, h->now()).has_value());
        ASSERT_TRUE(h->run_until([&] { return !all_of<event::Registered>(*h).empty(); }, kLimit)) << story();
    }
    auto answer_next = [&](UaHost& h, std::size_t nth) {
        EXPECT_TRUE(pump([&] { return all_of<event::IncomingCall>(h).size() > nth; })) << story();
        if (all_of<event::IncomingCall>(h).size() <= nth) return CallHandle{};
        const CallHandle in = all_of<event::IncomingCall>(h)[nth].call;
        EXPECT_TRUE(h.ua().answer(in, sdp_of(h), h.now()).has_value());
        return in;
    };
    auto placed = zed->ua().call(z, std::move(*OutgoingCall::to("sip:erin@127.0.0.1:25060")).with_offer(sdp_of(*zed)),
                                 zed->now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    const CallHandle to_erin = *placed;
    const CallHandle erin_leg = answer_next(*erin, 0);
    ASSERT_TRUE(pump([&] { return all_of<event::CallConfirmed>(*zed).size() == 1; })) << story();
    auto consultation = zed->ua().consult(
        to_erin, std::move(*OutgoingCall::to("sip:alice@127.0.0.1:25060")).with_offer(sdp_of(*zed)), zed->now());
    ASSERT_TRUE(consultation.has_value()) << consultation.error().message();
    const CallHandle alice_leg = answer_next(*alice, 0);
    ASSERT_TRUE(pump([&] { return all_of<event::CallConfirmed>(*zed).size() == 2; })) << story();

    ASSERT_TRUE(zed->ua().transfer_to(to_erin, *consultation, zed->now()).has_value());
    ASSERT_TRUE(pump([&] { return !all_of<event::TransferRequested>(*erin).empty(); })) << story();
    const auto asked = all_of<event::TransferRequested>(*erin)[0];
    EXPECT_EQ(asked.call, erin_leg);
    EXPECT_TRUE(asked.attended);
    // The Refer-To names alice's Contact as the proxy aliased it.
    const std::string request(asked.request.bytes());
    std::vector<HeaderSlot> slots;
    auto raw = parse(request, slots, false);
    ASSERT_TRUE(raw.has_value());
    auto refer_to = transfer::refer_to(*raw);
    ASSERT_TRUE(refer_to && refer_to->replaces);
    EXPECT_NE(refer_to->target.text().find(";alias="), std::string_view::npos) << request;
    std::expected<CallHandle, UaError> referred = std::unexpected(UaError::NoSuchCall{});
    if (agent_places) {
        referred = erin->ua().accept_transfer(erin_leg, sdp_of(*erin), {}, erin->now());
        ASSERT_TRUE(referred.has_value()) << referred.error().message();
    } else {
        // Erin's application calls alice's address of record with the Replaces it was
        // given, and accepts the REFER for that call.
        auto own = std::move(*OutgoingCall::to("sip:alice@127.0.0.1:25060")).with_offer(sdp_of(*erin));
        own.headers.push_back(Extra{"Replaces", *refer_to->replaces});
        referred = erin->ua().call(e, own, erin->now());
        ASSERT_TRUE(referred.has_value()) << referred.error().message();
        ASSERT_TRUE(erin->ua().accept_transfer_placed(erin_leg, *referred, erin->now()).has_value());
    }
    const CallHandle replacing = answer_next(*alice, 1);
    ASSERT_TRUE(pump([&] {
        return !all_of<event::TransferDone>(*zed).empty() && all_of<event::CallEnded>(*zed).size() == 2;
    })) << story();

    const auto replaced = all_of<event::CallReplaced>(*alice);
    ASSERT_EQ(replaced.size(), 1u) << story();
    EXPECT_EQ(replaced[0].call, replacing);
    EXPECT_EQ(replaced[0].replaced, alice_leg);
    EXPECT_EQ(all_of<event::TransferDone>(*zed)[0].status.code, 200);
    EXPECT_TRUE(zed->ua().calls().empty()) << story();
    // Zed's BYE ends erin's first leg; the call with alice remains.
    ASSERT_TRUE(pump([&] { return erin->ua().calls().size() == 1; })) << story();
    EXPECT_EQ(erin->ua().calls(), std::vector<CallHandle>{*referred}) << story();
    std::printf("%s", story().c_str());

    // Erin and alice talk on; erin ends it, and both leave the registrar clean.
    ASSERT_TRUE(erin->ua().hangup(*referred, erin->now()).has_value());
    ASSERT_TRUE(pump([&] { return erin->ua().calls().empty() && alice->ua().calls().empty(); })) << story();
    for (auto [h, id] : {std::pair{erin.get(), e}, std::pair{alice.get(), a}}) {
        ASSERT_TRUE(h->ua().unregister(id, h->now()).has_value());
        h->run_until([&] { return !all_of<event::Unregistered>(*h).empty(); }, kLimit);
    }
}

}  // namespace
}  // namespace kelvor::ua

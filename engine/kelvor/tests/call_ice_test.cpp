// A call's ICE: which checks are addressed to given credentials, the lite responder's
// queues, early checks and route, descriptions merged and restarted, and the relays a
// call's agents take.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kelvor-nat/stun/message.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ice/call_ice.hpp"
#include "scripted_ua.hpp"

namespace kelvor::ice {
namespace {

namespace stun = nat::stun;

// Eight characters here and 24 in kPwd stay above the minimums of 4 and 22 that ICE sets for a
// fragment and a password; ours() dereferences the created credentials without a check, so both
// have to remain acceptable.
constexpr std::string_view kUfrag = "ABCDEFGH";
constexpr std::string_view kPwd = "abcdefghijklmnopqrstuvwx";

// The parse result is dereferenced unchecked, so ip has to be a valid address literal.
SocketAddr addr(std::string_view ip, std::uint16_t port) { return SocketAddr{*IpAddr::parse(ip), port}; }
Instant at(std::uint64_t s) { return Instant{s, 0}; }

// Views the characters in place and copies nothing, so the text has to outlive the use of the
// result. A temporary passed within the same call expression is fine.
stun::Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Only the first byte varies. Equal n gives equal ids, which lets a check be built twice with
// identical bytes and compared, while different n keeps the transactions apart.
stun::TransactionId id(std::uint8_t n) {
    stun::TransactionId t{};
    t[0] = n;
    return t;
}

// The defaults describe a properly signed Binding request, so a case names its username and then
// only what it wants to spoil.
struct CheckShape {
    std::string username;
    // What signs it, in order: "sha1", "sha256", "bad-sha1", "bad-sha256".
    std::vector<std::string> integrity = {"sha1"};
    // STUN has a receiver ignore ordinary attributes that follow the integrity, because no
    // signature covers them. A USERNAME placed there must therefore count as missing.
    bool username_after_integrity = false;
    stun::Class cls = stun::Class::Request;
};

// Adds the attributes in wire order, and that order matters: an integrity covers only what was
// added before it, and the fingerprint has to close the message.
std::vector<std::uint8_t> check(const CheckShape& shape, std::uint8_t n = 1) {
    stun::MessageBuilder b(shape.cls, stun::method::Binding, id(n));
    if (!shape.username_after_integrity) (void)b.add(stun::attr::Username, bytes(shape.username));
    (void)b.add(stun::attr::Priority, std::vector<std::uint8_t>{0x6E, 0x00, 0x01, 0xFF});
    (void)b.add(stun::attr::IceControlling, std::vector<std::uint8_t>(8, 1));
    // One pass per listed signature, so {"sha256", "bad-sha1"} writes both attributes in that
    // order and an empty list leaves the message unsigned.
    for (const std::string& i : shape.integrity) {
        if (i == "sha1") (void)b.add_message_integrity(bytes(kPwd));
        if (i == "sha256") (void)b.add_message_integrity_sha256(bytes(kPwd));
        // The attribute is well formed but keyed with another password, so it can only fail on its
        // value, not on its shape.
        if (i == "bad-sha1") (void)b.add_message_integrity(bytes("another password entirely"));
        if (i == "bad-sha256") (void)b.add_message_integrity_sha256(bytes("another password entirely"));
    }
    if (shape.username_after_integrity) (void)b.add(stun::attr::Username, bytes(shape.username));
    (void)b.add_fingerprint();
    return b.take();
}

Credentials ours() { return *Credentials::create(kUfrag, kPwd); }

TEST(CallIceSignedFor, OnlyABindingRequestToTheseCredentialsSignedWithTheirPassword) {
    struct Case {
        const char* label;
        CheckShape shape;
        bool signed_for;
    };
    // "ABCDEFGH:x" is the shortest username that passes: the receiver's own fragment, the colon
    // and a single character of the sender's.
    const std::string to_us = std::string(kUfrag) + ":x";
    // The two rows with mixed signatures settle which one decides. When both kinds are present the
    // SHA-256 verdict counts: a valid one passes beside a broken SHA-1, and a broken one fails
    // beside a valid SHA-1.
    const Case cases[] = {
        {"fragment, colon and one more character", {to_us}, true},
        {"fragment and colon alone", {std::string(kUfrag) + ":"}, false},
        {"another character before the colon", {std::string(kUfrag) + "Z:peer"}, false},
        {"another fragment", {"HGFEDCBA:peer"}, false},
        {"valid SHA-256 before an invalid SHA-1", {to_us, {"sha256", "bad-sha1"}}, true},
        {"invalid SHA-256 before a valid SHA-1", {to_us, {"bad-sha256", "sha1"}}, false},
        {"invalid SHA-1", {to_us, {"bad-sha1"}}, false},
        {"unsigned", {to_us, {}}, false},
        {"a Binding response", {to_us, {"sha1"}, false, stun::Class::Success}, false},
        {"USERNAME only after the integrity", {to_us, {"sha1"}, true}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(signed_for(check(c.shape), ours()), c.signed_for) << c.label;
    }
    // Four bytes cannot hold the 20-byte STUN header, so the answer has to be no without reading
    // further.
    EXPECT_FALSE(signed_for(std::vector<std::uint8_t>{0, 1, 0, 0}, ours())) << "not STUN at all";
    // The signature itself stays valid here. What rules the datagram out is its size, which no
    // longer matches the length its header states.
    auto longer = check(CheckShape{to_us});
    longer.push_back(0);
    EXPECT_FALSE(signed_for(longer, ours())) << "bytes after the message";
}

// A lite responder on 10.0.0.1:4000 for our credentials.
struct LiteCall {
    SocketAddr socket = addr("10.0.0.1", 4000);
    SocketAddr peer = addr("10.0.0.2", 5000);
    // The first of the two flags is what makes the agent lite: the relay test below passes true,
    // true for its lite responder and false, true for its full agents. The agent is dereferenced
    // at once, so a refusal to build one is not reported as a test failure.
    Ice ice = *LocalIce{ours(), {}, std::nullopt, 7, IceRole::Controlled, true, true, codec::TrickleMode::Off}
                   .agent(addr("10.0.0.1", 4000), std::array<std::uint8_t, 32>{}, at(0));
    // Valid only because the member above was built lite.
    Lite& lite() { return *ice.lite(); }
    // Builds a check as the far end would send it. The same arguments yield the same bytes, which
    // the early-check test uses to recognise the entry at the head of the queue. A changed `to`
    // addresses other credentials, and a changed `pwd` signs for them.
    std::vector<std::uint8_t> peer_check(std::uint8_t n, bool nominate = false, std::string_view to = kUfrag,
                                         std::string_view pwd = kPwd) {
        stun::MessageBuilder b(stun::Class::Request, stun::method::Binding, id(n));
        // A check names the receiver's fragment first and the sender's after the colon.
        const std::string user = std::string(to) + ":peer";
        (void)b.add(stun::attr::Username, bytes(user));
        (void)b.add(stun::attr::Priority, std::vector<std::uint8_t>{0x6E, 0x00, 0x01, 0xFF});
        (void)b.add(stun::attr::IceControlling, std::vector<std::uint8_t>(8, 1));
        // USE-CANDIDATE is a flag without a value. It goes in before the integrity so that the
        // signature covers the nomination.
        if (nominate) (void)b.add(stun::attr::UseCandidate, {});
        (void)b.add_message_integrity(bytes(pwd));
        (void)b.add_fingerprint();
        return b.take();
    }
};

TEST(CallIceLite, MediaPassesWholeAndChecksAreAnswered) {
    LiteCall c;
    // The first byte 0x80 has its two top bits set to 10, as RTP version 2 does, whereas a STUN
    // message starts with 00. That is enough to tell them apart.
    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 1, 2, 3, 4, 0xFF};
    auto a = c.ice.handle_datagram(c.socket, c.peer, rtp, at(1));
    EXPECT_EQ(a.kind, Arrival::Kind::Media);
    EXPECT_EQ(a.payload.size(), rtp.size());
    // Nineteen bytes that start like STUN are too short to be one.
    std::vector<std::uint8_t> short_stun = c.peer_check(1);
    // The STUN header alone takes 20 bytes, so 19 falls just below the boundary. The datagram is
    // passed on as media and no answer is queued for it.
    short_stun.resize(19);
    EXPECT_EQ(c.ice.handle_datagram(c.socket, c.peer, short_stun, at(1)).kind, Arrival::Kind::Media);
    EXPECT_TRUE(c.lite().transmits.empty());

    EXPECT_EQ(c.ice.handle_datagram(c.socket, c.peer, c.peer_check(2), at(1)).kind, Arrival::Kind::Consumed);
    ASSERT_EQ(c.lite().transmits.size(), 1u);
    // An entry of transmits is a pair with the destination first; the answer goes back to the
    // address the check came from.
    EXPECT_EQ(c.lite().transmits.front().first, c.peer);
    EXPECT_FALSE(c.lite().route) << "no nomination yet";
    const auto left = c.ice.release(at(2));
    EXPECT_TRUE(left.datagrams.empty() && left.relays.empty()) << "a lite responder leaves nothing behind";
}

TEST(CallIceLite, ANominationSetsTheRouteOnceForTheSameRemote) {
    LiteCall c;
    (void)c.ice.handle_datagram(c.socket, c.peer, c.peer_check(1, true), at(1));
    ASSERT_TRUE(c.lite().route);
    // The route is the local socket followed by the remote address.
    EXPECT_EQ(*c.lite().route, std::pair(c.socket, c.peer));
    ASSERT_TRUE(c.lite().route_update);
    // Cleared by hand as its reader would do. Otherwise the update left by the first nomination
    // would hide whether the second one raised another.
    c.lite().route_update.reset();
    (void)c.ice.handle_datagram(c.socket, c.peer, c.peer_check(2, true), at(2));
    EXPECT_FALSE(c.lite().route_update) << "the same pair again changes nothing";
}

TEST(CallIceLite, AnswerQueuesAreBoundedAndCountWhatTheyDrop) {
    LiteCall c;
    // Nothing takes answers out of the queue during the loop, so exactly ten of the checks find it
    // full.
    for (std::size_t i = 0; i < Lite::max_answers + 10; ++i) {
        (void)c.ice.handle_datagram(c.socket, c.peer, c.peer_check(static_cast<std::uint8_t>(i)), at(1));
    }
    EXPECT_EQ(c.lite().transmits.size(), Lite::max_answers);
    EXPECT_EQ(c.lite().dropped, 10u);
    // Refusals have the lower bound: the queue already holds more than it.
    (void)c.ice.handle_datagram(c.socket, c.peer, c.peer_check(1, false, "WRONGUFR"), at(1));
    // The check names a fragment that is not ours, so it earns a refusal. The queue is beyond the
    // bound for refusals, and the drop is counted with the others: 10 + 1.
    EXPECT_EQ(c.lite().dropped, 11u);
}

TEST(CallIceLite, ChecksForAwaitedCredentialsWaitAndAreReplayedWhileYoung) {
    LiteCall c;
    constexpr std::string_view next_ufrag = "NEXTFRAG";
    constexpr std::string_view next_pwd = "nextpasswordnextpassword";
    // From here on, checks to these credentials are held in early instead of being judged against
    // the current ones.
    c.lite().awaited = *Credentials::create(next_ufrag, next_pwd);
    // The current credentials are still answered at once.
    (void)c.ice.handle_datagram(c.socket, c.peer, c.peer_check(1), at(1));
    EXPECT_EQ(c.lite().transmits.size(), 1u);
    // The flood of awaited checks keeps the newest 32; the first is pushed out.
    for (std::uint8_t i = 0; i < Lite::max_early + 1; ++i) {
        (void)c.ice.handle_datagram(c.socket, c.peer, c.peer_check(static_cast<std::uint8_t>(10 + i), false, next_ufrag,
                                                                   next_pwd),
                                    at(1));
    }
    // 33 checks with ids 10 to 42 met a queue of 32, so id 10 is gone and id 11 stands at the
    // front.
    ASSERT_EQ(c.lite().early.size(), Lite::max_early);
    EXPECT_EQ(c.lite().early.front().bytes, c.peer_check(11, false, next_ufrag, next_pwd));
    EXPECT_EQ(c.lite().transmits.size(), 1u) << "awaited checks are not answered yet";

    struct Case {
        std::uint64_t replay_at;
        std::size_t answered;
    };
    // The checks arrive at second 1. Replayed at 40 they are 39 s old and all are answered; at 41
    // they are 40 s old and none is. Each case needs its own call because a replay empties the
    // queue.
    for (const Case& k : {Case{40, Lite::max_early}, Case{41, 0}}) {
        LiteCall d;
        d.lite().awaited = *Credentials::create(next_ufrag, next_pwd);
        for (std::uint8_t i = 0; i < Lite::max_early; ++i) {
            (void)d.ice.handle_datagram(d.socket, d.peer, d.peer_check(i, false, next_ufrag, next_pwd), at(1));
        }
        // The order matters: the agent first takes over the awaited credentials, so that the held
        // checks match what it now answers to, then the awaited mark is lifted, and only then are
        // the checks replayed.
        d.lite().agent.restart(next_ufrag, next_pwd);
        d.lite().awaited.reset();
        d.lite().replay(d.socket, at(k.replay_at));
        EXPECT_EQ(d.lite().transmits.size(), k.answered) << "replayed " << k.replay_at - 1 << " s after";
        // Checks too old to answer are discarded, not kept for a later replay.
        EXPECT_TRUE(d.lite().early.empty());
    }
}

TEST(CallIceLocal, MergeAddsOnlyNewAddressesAndRestartKeepsCandidates) {
    const auto host = *Candidate::parse("1 1 UDP 2130706431 10.0.0.1 4000 typ host");
    LocalIce local{ours(), {host}, std::nullopt, 7, IceRole::Controlling, false, false, codec::TrickleMode::Full};
    // merge knows a candidate by its address, so a changed priority alone adds nothing and the
    // return value stays false.
    auto again = host;
    again.priority = 5;
    EXPECT_FALSE(local.merge({again})) << "the same address with another priority";
    const auto reflexive = *Candidate::parse("2 1 UDP 1694498815 192.0.2.1 4000 typ srflx raddr 10.0.0.1 rport 4000");
    // One of the two is already known. True means that at least one was added, and the count of
    // two below shows that the duplicate was skipped.
    EXPECT_TRUE(local.merge({again, reflexive}));
    EXPECT_EQ(local.candidates.size(), 2u);

    // A fixed seed makes the generated credentials the same on every run, so the inequality checks
    // below cannot fail by chance.
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 1;
    KeySource keys(seed);
    auto restarted = local.restarted(keys, std::nullopt);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->candidates, local.candidates);
    EXPECT_TRUE(restarted->complete);
    // New values for both the fragment and the password are what tells the far end that ICE
    // restarts; candidates may stay as they were.
    EXPECT_NE(restarted->credentials.ufrag(), local.credentials.ufrag());
    EXPECT_NE(restarted->credentials.pwd(), local.credentials.pwd());
    EXPECT_EQ(restarted->credentials.ufrag().size(), 8u);
    EXPECT_EQ(restarted->credentials.pwd().size(), 24u);
}

}  // namespace
}  // namespace kelvor::ice

namespace kelvor::ice {
namespace {

// A TURN client whose Allocate the test answered by hand.
nat::turn::TurnClient allocated_client(const SocketAddr& relayed) {
    nat::turn::TurnClient c{nat::turn::TurnConfig{}};
    // The client asks for its transaction ids from outside, so it is fed until it wants no more.
    // Counting from 1 keeps each id different.
    for (std::uint8_t n = 1; c.transaction_ids_wanted() > 0; ++n) c.supply_transaction_id(id(n));
    EXPECT_TRUE(c.allocate(at(1)));
    auto request = c.poll_transmit();
    EXPECT_TRUE(request.has_value());
    // A function that returns a value cannot use ASSERT, so each failed expectation is followed by
    // an early return that avoids touching an empty optional.
    if (!request) return c;
    auto m = stun::Message::parse(*request);
    EXPECT_TRUE(m.has_value());
    if (!m) return c;
    // The reply has to repeat the request's transaction id, or the client would not match it to
    // its Allocate.
    stun::MessageBuilder b(stun::Class::Success, stun::method::Allocate, m->transaction_id());
    (void)b.add_xor_address(stun::attr::XorRelayedAddress, relayed);
    (void)b.add(stun::attr::Lifetime, std::vector<std::uint8_t>{0, 0, 0x02, 0x58});
    (void)b.add_fingerprint();
    c.handle_input(b.take(), at(1));
    EXPECT_TRUE(c.is_allocated());
    return c;
}

// Deletions of an allocation (Refresh with LIFETIME 0) among a call's last datagrams.
std::size_t deletions(const std::vector<session::Parting>& partings, const SocketAddr& server) {
    std::size_t n = 0;
    for (const session::Parting& p : partings) {
        auto m = stun::Message::parse(p.bytes);
        // The parse result is tested first, so the later conditions never look into an empty one.
        // Datagrams to other destinations and other methods are passed over.
        if (!m || p.destination != server || m->method() != stun::method::Refresh) continue;
        auto lifetime = m->locate(stun::attr::Lifetime);
        if (lifetime && lifetime->value.size() == 4 && lifetime->value[3] == 0 && lifetime->value[2] == 0) ++n;
    }
    return n;
}

// The relay lent to a forked call: the first branch's agent takes it, the second holds
// the same allocation, and only the last to end lets it go to its socket, whole. An ICE-lite
// call cannot take it and the relay stays lent, whole.
TEST(CallIceRelay, ForkedBranchesShareTheLentRelayAndOnlyTheLastDeletesIt) {
    const SocketAddr socket = addr("192.0.2.10", 40000);
    const SocketAddr server = addr("203.0.113.1", 3478);
    const SocketAddr relayed = addr("203.0.113.1", 50000);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    // The second field, shared, starts empty. It is filled when an agent first takes the relay.
    LentRelay lent{std::make_shared<relay::Relay>(relay::Relay{allocated_client(relayed), socket, server,
                                                               relay::Transport::Udp}),
                   std::nullopt};

    LocalIce lite{ours(), {}, std::nullopt, 7, IceRole::Controlled, true, true, codec::TrickleMode::Off};
    auto responder = lite.agent(socket, seed, at(1));
    ASSERT_TRUE(responder);
    // Refusal has to leave the loan intact, because another branch may still take it: the handle
    // stays, the allocation stays and nothing is marked as shared.
    EXPECT_FALSE(responder->add_relay(lent, at(1)));
    ASSERT_TRUE(lent.relay);
    EXPECT_TRUE(lent.relay->client.is_allocated());
    EXPECT_FALSE(lent.shared);

    LocalIce full{ours(), {}, std::nullopt, 7, IceRole::Controlling, false, true, codec::TrickleMode::Off};
    auto first = full.agent(socket, seed, at(1));
    auto second = full.agent(socket, seed, at(1));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->add_relay(lent, at(1)));
    ASSERT_TRUE(lent.shared);
    ASSERT_TRUE(second->add_relay(lent, at(1)));
    // The count covers the two agents only, although lent.shared refers to the same relay.
    EXPECT_EQ(lent.shared->holders(), 2u);
    // Pointers, so that the loop looks at the two agents themselves and makes no copies.
    for (Ice* branch : {&*first, &*second}) {
        const auto candidates = branch->running()->agent.local_candidates(branch->running()->stream);
        EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return c.kind == nat::ice::CandidateType::Relayed && c.address == relayed;
        }));
    }
    // The last branch hands the relay over whole, for its socket to delete and hear the
    // server confirm; no deletion leaves among the branches' own last datagrams.
    auto left_first = first->release(at(2));
    EXPECT_EQ(deletions(left_first.datagrams, server), 0u);
    // The second branch still holds the allocation, so the first has nothing to hand over.
    EXPECT_TRUE(left_first.relays.empty());
    auto left_second = second->release(at(2));
    EXPECT_EQ(deletions(left_second.datagrams, server), 0u);
    ASSERT_EQ(left_second.relays.size(), 1u);
    EXPECT_EQ(left_second.relays[0].socket, socket);
    EXPECT_EQ(left_second.relays[0].server, server);
    EXPECT_TRUE(left_second.relays[0].client.is_allocated());
}

// A user agent that places every call and keeps the trickle fragments it is handed.
struct TrickleUa : test_support::ScriptedUaBase {
    std::vector<std::string> fragments;
    // Every call gets handle 1, so this user agent suits a test with a single call only.
    std::expected<CallHandle, UaRefusal> place(AccountId, const CallRequest&, Instant) override {
        return CallHandle{1};
    }
    std::expected<void, UaRefusal> trickle_ice(CallHandle, const std::string& fragment, Instant) override {
        fragments.push_back(fragment);
        return {};
    }
};

// A call placed with its socket's relay has its agent take it at once. A second relay
// trickled to the call before its media starts joins that agent and goes to the far end,
// while the relay the fork family shares stays the first one the agent took. The call
// keeps the handle of the relay it holds (its socket does not take it back), and its end
// hands both to their socket, which deletes them.
TEST(CallIceRelay, ASecondRelayJoinsTheWaitingAgentAndTheFirstStaysTheFamilysShare) {
    const SocketAddr socket = addr("192.0.2.10", 40000);
    const SocketAddr server = addr("203.0.113.1", 3478);
    // Without SRTP there is no handshake to run, which leaves the ICE and relay behaviour on its
    // own.
    codec::CodecCatalog catalogue = test_support::catalogue(codec::SrtpPolicy::NotOffered);
    catalogue.ice = codec::IceMode::Offered;
    catalogue.ice_trickle = codec::TrickleMode::Full;
    auto engine = MediaEngine::create(catalogue, {}, std::nullopt, test_support::seed(5));
    ASSERT_TRUE(engine);
    TrickleUa ua;
    // The two relays share socket and server and differ only in the relayed port, 50000 and 50002.
    // The ports are what tells them apart in the fragments and at the end.
    auto first = std::make_shared<relay::Relay>(
        relay::Relay{allocated_client(addr("203.0.113.1", 50000)), socket, server, relay::Transport::Udp});
    auto second = std::make_shared<relay::Relay>(
        relay::Relay{allocated_client(addr("203.0.113.1", 50002)), socket, server, relay::Transport::Udp});
    auto call = engine->place_with(ua, AccountId{1}, CallRequest{"sip:bob@192.0.2.20", {}, {}, true}, socket,
                                   CallMedia{{}, catalogue, std::nullopt, std::nullopt, first}, at(1));
    ASSERT_TRUE(call) << call.error().message();
    ASSERT_FALSE(ua.fragments.empty());
    EXPECT_NE(ua.fragments.back().find("203.0.113.1 50000 typ relay"), std::string::npos) << ua.fragments.back();

    // Remembered because fragments only grow: a larger count later proves that the second relay
    // caused a new one.
    const std::size_t sent = ua.fragments.size();
    ASSERT_TRUE(engine->trickle_relay(ua, *call, second, at(2)));
    ASSERT_GT(ua.fragments.size(), sent) << "the second relay was not trickled";
    // The latest fragment repeats the first relay beside the second, so it is cumulative and the
    // far end could work from it alone.
    EXPECT_NE(ua.fragments.back().find("203.0.113.1 50000 typ relay"), std::string::npos) << ua.fragments.back();
    EXPECT_NE(ua.fragments.back().find("203.0.113.1 50002 typ relay"), std::string::npos) << ua.fragments.back();
    const Managed* r = engine->record(*call);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->relay && r->relay->shared);
    EXPECT_EQ(r->relay->shared->relayed(socket.ip), addr("203.0.113.1", 50000));
    // One count is this test's own handle and the other the call's. A call that had let go would
    // leave 1.
    EXPECT_EQ(second.use_count(), 2) << "the call let go of the handle of the relay its agent holds";

    UaEvent ended;
    ended.kind = UaEvent::Kind::CallEnded;
    ended.call = *call;
    ua.events.push_back(ended);
    // Eight polls at most, so an engine that never ran out of events could not hang the test.
    for (int i = 0; i < 8 && engine->poll_event(ua, at(3)); ++i) {
    }
    // Both go to their socket whole, to be deleted from it; none leaves as a farewell.
    std::vector<session::Parting> last;
    while (auto f = engine->poll_farewell()) last.push_back(session::Parting{f->bytes, f->destination});
    EXPECT_EQ(deletions(last, server), 0u);
    std::vector<SocketAddr> relayed;
    // Retired relays leave through a queue of their own, still allocated, apart from the farewells
    // drained above.
    while (auto retired = engine->poll_retired_relay()) {
        EXPECT_EQ(retired->socket, socket);
        EXPECT_TRUE(retired->client.is_allocated());
        relayed.push_back(retired->client.relayed_addresses().front());
    }
    // The order in which the two come back is not fixed here, so each address is searched for.
    ASSERT_EQ(relayed.size(), 2u);
    for (const SocketAddr& a : {addr("203.0.113.1", 50000), addr("203.0.113.1", 50002)})
        EXPECT_NE(std::find(relayed.begin(), relayed.end(), a), relayed.end());
}

}  // namespace
}  // namespace kelvor::ice

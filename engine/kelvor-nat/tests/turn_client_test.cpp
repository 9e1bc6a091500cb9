// The TURN client against a scripted server on a fake clock: allocation through
// challenges, refresh timing, permissions and channels with their quarantine,
// failure texts, and the data path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "turn_support.hpp"

namespace kelvor::nat::turn {
namespace {

using namespace test;
using EK = Event::Kind;
using TK = TurnError::Kind;

// Checks the TURN client one behaviour per test, with TurnHarness playing the server. A test
// starts a request, reads what the client queued, feeds back an answer built for that exact
// request, then compares events, state and the next deadline. Time moves when a test passes in a
// later instant, so waits can be checked exactly and nothing sleeps. Polling consumes events and
// queued messages, so tests often empty both after setup to leave just what the step under test
// produced. Reducing events to their kinds lets one comparison cover both their number and their
// order.
std::vector<EK> kinds(const std::vector<Event>& events) {
    std::vector<EK> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

// Walks the credential handshake: an unsigned Allocate, a 401 that supplies realm and nonce, a
// signed retry, and a second 401 that ends the attempt instead of starting a loop.
TEST(TurnAllocate, AChallengeIsAnsweredOnceWithANewSignedRequest) {
    TurnHarness h;
    ASSERT_TRUE(h.client.allocate(at_s(0)));
    EXPECT_EQ(h.client.state(), TurnClient::State::Allocating);
    auto first = h.last(stun::method::Allocate);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->has_integrity(), stun::Integrity::None);
    // 0x11 is 17, the IP protocol number of UDP, so the relay is asked for a UDP address.
    EXPECT_EQ(first->locate(stun::attr::RequestedTransport)->value[0], 0x11);
    h.reply(stun::method::Allocate, stun::Class::Error, at_s(0.1), TurnHarness::challenge(401, "n1"));
    auto second = h.last(stun::method::Allocate);
    ASSERT_TRUE(second);
    // The retry is a transaction of its own. The next reply is built from the latest Allocate, so
    // it answers this signed request and not the first one.
    EXPECT_NE(second->transaction_id(), first->transaction_id());
    // The client has to derive the same key from its own credentials and the realm in the
    // challenge for this signature to match.
    EXPECT_EQ(second->verify_integrity(h.server_key.bytes()), stun::Verification::Valid);
    EXPECT_EQ(second->verify_fingerprint(), stun::Verification::Valid);
    // A second 401 to that same (signed) transaction: the credentials are refused.
    h.reply(stun::method::Allocate, stun::Class::Error, at_s(0.2), TurnHarness::challenge(401, "n2"));
    auto events = h.events();
    ASSERT_EQ(kinds(events), std::vector<EK>{EK::Closed});
    EXPECT_EQ(events[0].error.kind, TK::CredentialsRefused);
    EXPECT_EQ(events[0].error.message(), "the server refused the credentials");
    EXPECT_EQ(h.client.state(), TurnClient::State::Finished);
    // With no deadline left, a caller's timer loop has nothing more to wake up for.
    EXPECT_FALSE(h.client.deadline());
}

// A 438 is answered by repeating the request with the nonce it brought. The test uses the Refresh
// that deletes the allocation, because its outcome is a single event: Released if it gets through,
// Closed if the client gives up.
TEST(TurnAllocate, StaleNoncesAreFollowedAFewTimesPerRequestThenFail) {
    struct Case {
        const char* name;
        std::vector<std::string> nonces;  // each answered with 438
        bool fails;
    };
    // Three different nonces are followed, so the Refresh goes out four times in all; a fourth new
    // nonce ends it. Being given "a" again right after using "a" ends it at once, as a further
    // retry would send the same nonce that was just rejected.
    const std::vector<Case> cases = {
        {"ThreeFreshNonces", {"a", "b", "c"}, false},
        {"SameNonceAgain", {"a", "a"}, true},
        {"FourthFreshNonce", {"a", "b", "c", "d"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnHarness h;
        h.allocate();
        // Discards the events of the setup, so the later comparison sees just the outcome of the
        // deletion.
        h.events();
        ASSERT_TRUE(h.client.delete_allocation(at_s(1)));
        for (const auto& nonce : c.nonces)
            h.reply(stun::method::Refresh, stun::Class::Error, at_s(1), TurnHarness::challenge(438, nonce));
        auto events = h.events();
        if (c.fails) {
            ASSERT_EQ(kinds(events), std::vector<EK>{EK::Closed});
            EXPECT_EQ(events[0].error.message(), "the nonce keeps going stale");
        } else {
            EXPECT_TRUE(events.empty());
            auto refresh = h.last(stun::method::Refresh);
            // The newest Refresh must carry the third nonce, which shows that each challenge
            // replaced the nonce before it.
            EXPECT_EQ(std::string(refresh->locate(stun::attr::Nonce)->value.begin(),
                                  refresh->locate(stun::attr::Nonce)->value.end()),
                      "c");
            h.reply(stun::method::Refresh, stun::Class::Success, at_s(1));
            EXPECT_EQ(kinds(h.events()), std::vector<EK>{EK::Released});
        }
    }
}

// Fixes how the refresh time follows from the granted lifetime, and that a lifetime granted by a
// Refresh restarts the count from the moment of that answer.
TEST(TurnAllocate, TheRefreshComesBeforeTheLifetimeRunsOut) {
    struct Case {
        std::optional<std::uint32_t> lifetime;
        double refresh_s;
    };
    // Long lifetimes are refreshed 60 s early: 601 gives 541 and 121 gives 61. For 100 s that
    // margin would leave 40 s, and half the lifetime, 50 s, is expected instead. An answer without
    // a lifetime counts as 600 s, hence 540.
    for (const auto& c : {Case{std::nullopt, 540}, Case{100, 50}, Case{121, 61}, Case{601, 541}}) {
        SCOPED_TRACE(c.refresh_s);
        TurnHarness h;
        ASSERT_TRUE(h.client.allocate(at_s(0)));
        // The first Allocate is accepted without a challenge, so the requests and answers in this
        // test stay unsigned.
        h.reply(stun::method::Allocate, stun::Class::Success, at_s(0), h.allocated(c.lifetime));
        auto events = h.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].lifetime, c.lifetime.value_or(600));
        EXPECT_EQ(events[0].relayed, h.relayed);
        EXPECT_EQ(events[0].mapped, h.mapped);
        EXPECT_EQ(h.client.deadline(), at_s(c.refresh_s));
        h.client.handle_timeout(at_s(c.refresh_s) );
        auto refresh = h.last(stun::method::Refresh);
        ASSERT_TRUE(refresh);
        // A plain refresh leaves the lifetime to the server. The attribute with value zero is what
        // releases an allocation, so its absence here matters.
        EXPECT_FALSE(refresh->locate(stun::attr::Lifetime));
        h.reply(stun::method::Refresh, stun::Class::Success, at_s(c.refresh_s), h.allocated(200));
        EXPECT_EQ(kinds(h.events()), std::vector<EK>{EK::Refreshed});
        // The new lifetime of 200 s less the 60 s margin gives 140 s, counted from the time of the
        // refresh and not from the allocation.
        EXPECT_EQ(h.client.deadline(), at_s(c.refresh_s + 140));
    }
}

// Each case plays its answers in turn and expects one Closed event with a given kind and text,
// plus an exact count of Allocate requests. The count tells an immediate failure from one that
// came after a retry.
TEST(TurnAllocate, FailedAllocationsCloseWithTheirText) {
    struct Case {
        const char* name;
        TurnConfig config;
        std::vector<std::function<void(stun::MessageBuilder&)>> answers;  // each an error unless it allocates
        bool success_last;
        std::size_t allocates_sent;
        TurnError::Kind kind;
        const char* text;
    };
    auto v6_only = [](stun::MessageBuilder& b) {
        (void)b.add_xor_address(stun::attr::XorRelayedAddress, addr("2001:db8::5", 5000));
    };
    // The relayed address is valid here, so the zero lifetime alone makes the client treat the
    // success as empty.
    auto zero_lifetime = [](stun::MessageBuilder& b) {
        (void)b.add_xor_address(stun::attr::XorRelayedAddress, addr("192.0.2.1", 5000));
        (void)b.add(stun::attr::Lifetime, hex("00000000"));
    };
    auto redirect = [](stun::MessageBuilder& b) {
        (void)b.add_error_code(300, "go");
        // The alternate server is written as a plain address, without the XOR that the relayed and
        // mapped addresses use. Its IPv6 form also checks the brackets in the error text.
        std::vector<std::uint8_t> v;
        stun::address::encode(addr("2001:db8::7", 3478), v);
        (void)b.add(stun::attr::AlternateServer, v);
    };
    TurnConfig v4 = turn_config();
    v4.family = Family::V4;
    // Asking for an even port is an extra the client can give up. The first 508 makes it send a
    // second Allocate, and the second 508 is final; without the extra, one 508 is enough.
    TurnConfig even = turn_config();
    even.even_port = EvenPort::Plain;
    TurnConfig none = turn_config();
    none.credentials.reset();
    // A 401 fails at once in two ways: the client has no credentials to sign with, or the answer
    // lacks the realm and nonce needed for signing. Both count one Allocate and share the text of
    // refused credentials.
    const std::vector<Case> cases = {
        {"RelayOfTheWrongFamily", v4, {v6_only}, true, 1, TK::UnexpectedFamily,
         "a relayed address of a family nobody asked for"},
        {"NoRelayedAddress", turn_config(), {[](stun::MessageBuilder&) {}}, true, 1, TK::EmptySuccess,
         "a success response with nothing in it"},
        {"LifetimeZero", turn_config(), {zero_lifetime}, true, 1, TK::EmptySuccess,
         "a success response with nothing in it"},
        {"CapacityAfterTheEvenPortFallback", even, {TurnHarness::error(508), TurnHarness::error(508)}, false, 2,
         TK::Capacity, "the server has nothing left to allocate"},
        {"CapacityWithoutExtras", turn_config(), {TurnHarness::error(508)}, false, 1, TK::Capacity,
         "the server has nothing left to allocate"},
        {"Quota", turn_config(), {TurnHarness::error(486)}, false, 1, TK::Quota, "this user is at the allocation quota"},
        {"Redirect", turn_config(), {redirect}, false, 1, TK::Redirected, "redirected to [2001:db8::7]:3478"},
        {"OtherCode", turn_config(), {TurnHarness::error(599)}, false, 1, TK::ErrorResponse, "error response 599"},
        {"NoCredentials", none, {TurnHarness::challenge(401, "n")}, false, 1, TK::CredentialsRefused,
         "the server refused the credentials"},
        {"NoRealm", turn_config(), {TurnHarness::error(401)}, false, 1, TK::CredentialsRefused,
         "the server refused the credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnHarness h(c.config);
        ASSERT_TRUE(h.client.allocate(at_s(0)));
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // Only the final answer can be a success; the ones before it go out as errors.
            const bool ok = c.success_last && i + 1 == c.answers.size();
            h.reply(stun::method::Allocate, ok ? stun::Class::Success : stun::Class::Error, at_s(0), c.answers[i]);
        }
        // Collects what the client queued after the last answer. Without this, an unwanted extra
        // Allocate would be missing from the count below.
        h.drain();
        std::size_t allocates = 0;
        for (const auto& s : h.sent) {
            auto m = stun::Message::parse(s);
            if (m && m->method() == stun::method::Allocate) ++allocates;
        }
        EXPECT_EQ(allocates, c.allocates_sent);
        auto events = h.events();
        ASSERT_EQ(kinds(events), std::vector<EK>{EK::Closed});
        EXPECT_EQ(events[0].error.kind, c.kind);
        EXPECT_EQ(events[0].error.message(), c.text);
    }
}

// Covers the refusals that calls return directly. They are results of the call, not events.
TEST(TurnAllocate, NothingStartsWithoutAnIdOrWhenAlreadyStarted) {
    // Built without the harness, so no transaction id was supplied. The refusal leaves the state
    // at Fresh.
    TurnClient empty(turn_config());
    EXPECT_EQ(empty.allocate(at_s(0)).error(), TurnRefusal::NoTransactionId);
    EXPECT_EQ(empty.state(), TurnClient::State::Fresh);
    TurnHarness h;
    EXPECT_EQ(h.client.delete_allocation(at_s(0)).error(), TurnRefusal::NotAllocated);
    ASSERT_TRUE(h.client.allocate(at_s(0)));
    EXPECT_EQ(h.client.allocate(at_s(0)).error(), TurnRefusal::AlreadyStarted);
    // An Allocate in flight is not yet an allocation, so deletion is refused in this state just as
    // it is before the start.
    EXPECT_EQ(h.client.delete_allocation(at_s(0)).error(), TurnRefusal::NotAllocated);
    TurnConfig token = turn_config();
    // The token's content is irrelevant; its presence together with an even-port request is the
    // conflict. The harness supplies ids, so a missing id cannot be the reason for the refusal.
    token.reservation_token = std::array<std::uint8_t, 8>{};
    token.even_port = EvenPort::Plain;
    TurnHarness t(token);
    EXPECT_EQ(t.client.allocate(at_s(0)).error(), TurnRefusal::TokenWithEvenPort);
}

// Nothing is answered here, so the clock is driven purely by the deadlines the client reports.
TEST(TurnAllocate, UnansweredRequestsFollowTheScheduleThenClose) {
    TurnHarness h;
    ASSERT_TRUE(h.client.allocate(at_s(0)));
    std::vector<double> sends{0};
    h.drain();
    // Jumps from deadline to deadline until the client has none. The guard ends the loop if a
    // client kept reporting deadlines forever.
    for (int guard = 0; guard < 20 && h.client.deadline(); ++guard) {
        const Instant t = *h.client.deadline();
        h.client.handle_timeout(t);
        // The last timeout closes the client and sends nothing, so it adds no entry.
        if (!h.drain().empty()) sends.push_back(t.seconds + t.nanos / 1e9);
    }
    // The gaps double from half a second: 0.5, 1, 2, 4, 8 and 16 s, seven sends in all. These
    // values are exact in binary, so comparing doubles for equality works.
    EXPECT_EQ(sends, (std::vector<double>{0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5}));
    auto events = h.events();
    ASSERT_EQ(kinds(events), std::vector<EK>{EK::Closed});
    EXPECT_EQ(events[0].error.message(), "no response");

    // Over a stream a request is sent once and waits 39.5 s.
    TurnHarness s(turn_config(true));
    ASSERT_TRUE(s.client.allocate(at_s(0)));
    EXPECT_EQ(s.drain().size(), 1u);
    EXPECT_EQ(s.client.deadline(), at_s(39.5));
    s.client.handle_timeout(at_s(39.5));
    EXPECT_TRUE(s.drain().empty());
    EXPECT_EQ(s.events()[0].error.kind, TK::NoResponse);
}

// Follows a channel from the request to its first refresh. The number is handed out at once, but
// the channel counts as usable only after the server confirms it.
TEST(TurnChannels, BindingSendsPermissionAndChannelTogetherAndRefreshesThem) {
    TurnHarness h;
    h.allocate(at_s(0));
    h.events();
    h.drain();
    const SocketAddr peer = addr("198.51.100.4", 7000);
    EXPECT_EQ(h.client.bind_channel(peer, at_s(1)), 0x4000);
    auto out = h.drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(stun::Message::parse(out[0])->method(), stun::method::CreatePermission);
    EXPECT_EQ(stun::Message::parse(out[1])->method(), stun::method::ChannelBind);
    EXPECT_FALSE(h.client.channel(peer));  // not bound before the answer
    h.reply(stun::method::CreatePermission, stun::Class::Success, at_s(1));
    h.reply(stun::method::ChannelBind, stun::Class::Success, at_s(1));
    EXPECT_EQ(h.client.channel(peer), 0x4000);
    EXPECT_TRUE(h.client.has_permission(peer.ip));
    auto events = h.events();
    // The permission is reported twice because a successful ChannelBind also installs one for the
    // peer's address, in addition to the CreatePermission answered before it.
    EXPECT_EQ(kinds(events), (std::vector<EK>{EK::PermissionInstalled, EK::PermissionInstalled, EK::ChannelBound}));
    // The permission is refreshed at 241 s, the channel at 541 s.
    h.client.handle_timeout(at_s(241));
    auto perm = h.drain();
    // Both answers came at 1 s, so the permission falls due 240 s later and the channel 540 s
    // later. Exactly one message proves that the channel did not come along early.
    ASSERT_EQ(perm.size(), 1u);
    EXPECT_EQ(stun::Message::parse(perm[0])->method(), stun::method::CreatePermission);
    h.reply(stun::method::CreatePermission, stun::Class::Success, at_s(241));
    h.client.handle_timeout(at_s(540.9));
    // Other requests may be due by now, such as the allocation's own refresh at 540 s, so output
    // is allowed as long as the newest message is not a ChannelBind. The drain must run first, as
    // it is what moves new messages into the sent list.
    EXPECT_TRUE(h.drain().empty() || stun::Message::parse(h.sent.back())->method() != stun::method::ChannelBind);
    h.client.handle_timeout(at_s(541));
    h.drain();
    EXPECT_EQ(stun::Message::parse(h.sent.back())->method(), stun::method::ChannelBind);
}

// A number taken from one peer must not reach another while the server may still tie it to the
// first, or data would be credited to the wrong peer. The original peer may have it back at any
// time.
TEST(TurnChannels, AWithdrawnChannelNumberWaitsOutItsQuarantineExceptForItsPeer) {
    TurnHarness h;
    h.allocate(at_s(0));
    const SocketAddr peer = addr("198.51.100.4", 7000);
    const SocketAddr other = addr("198.51.100.5", 7000);
    ASSERT_EQ(h.client.bind_channel(peer, at_s(0)), 0x4000);
    h.reply(stun::method::CreatePermission, stun::Class::Success, at_s(0));
    h.reply(stun::method::ChannelBind, stun::Class::Success, at_s(0));
    h.client.withdraw(peer.ip, at_s(0));
    EXPECT_FALSE(h.client.channel(peer));
    EXPECT_FALSE(h.client.has_permission(peer.ip));
    // One second before the quarantine ends, another peer gets the next number, while the call
    // below gives the old peer its old number again.
    EXPECT_EQ(h.client.bind_channel(other, at_s(899)), 0x4001);
    EXPECT_EQ(h.client.bind_channel(peer, at_s(899)), 0x4000);
    // A second harness is needed because the first has just returned 0x4000 to its old peer. At
    // exactly 900 s the number is free for anyone.
    TurnHarness later;
    later.allocate(at_s(0));
    ASSERT_EQ(later.client.bind_channel(peer, at_s(0)), 0x4000);
    later.reply(stun::method::CreatePermission, stun::Class::Success, at_s(0));
    later.reply(stun::method::ChannelBind, stun::Class::Success, at_s(0));
    later.client.withdraw(peer.ip, at_s(0));
    EXPECT_EQ(later.client.bind_channel(other, at_s(900)), 0x4000);
}

// A 400 to a ChannelBind is taken to mean that both sides hold different bindings. The client then
// gives up the whole allocation rather than that one channel.
TEST(TurnChannels, ABadRequestToAChannelBindReleasesTheAllocation) {
    TurnHarness h;
    h.allocate(at_s(0));
    h.events();
    const SocketAddr peer = addr("198.51.100.4", 7000);
    h.client.bind_channel(peer, at_s(0));
    h.reply(stun::method::ChannelBind, stun::Class::Error, at_s(0), TurnHarness::error(400));
    auto refresh = h.last(stun::method::Refresh);
    ASSERT_TRUE(refresh);
    // The lifetime is a four-byte big-endian number and this is its lowest byte. A usual value
    // such as 600 would end in 0x58, so zero marks the release.
    EXPECT_EQ(refresh->locate(stun::attr::Lifetime)->value[3], 0);
    auto events = h.events();
    // Closed is reported without waiting for an answer to the releasing Refresh.
    ASSERT_EQ(kinds(events), (std::vector<EK>{EK::ChannelFailed, EK::Closed}));
    EXPECT_EQ(events[1].error.message(), "the channel bindings disagree with the server");
}

// Takes one peer through each stage of sending: no allocation, permission requested, permission
// confirmed, channel bound. It runs over datagrams and over a stream because the framing of
// channel data differs.
TEST(TurnDataPath, SendingNeedsAConfirmedPermissionAndUsesTheChannelOnceBound) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream);
        TurnHarness h(turn_config(stream));
        std::vector<std::uint8_t> out;
        const SocketAddr peer = addr("198.51.100.4", 7000);
        EXPECT_EQ(h.client.send_to(peer, bytes("hello"), out).error(), SendRefusal::NotAllocated);
        h.allocate(at_s(0));
        h.client.permit(peer.ip, at_s(0));
        // The request is queued but unanswered, and an unconfirmed permission does not allow
        // sending.
        EXPECT_EQ(h.client.send_to(peer, bytes("hello"), out).error(), SendRefusal::NoPermission);
        h.reply(stun::method::CreatePermission, stun::Class::Success, at_s(0));
        // Each Send indication uses up one supplied transaction id, so the number wanted rises by
        // one. A caller has to keep the supply filled while it sends this way.
        const auto wanted = h.client.transaction_ids_wanted();
        ASSERT_TRUE(h.client.send_to(peer, bytes("hello"), out));
        EXPECT_EQ(h.client.transaction_ids_wanted(), wanted + 1);
        auto send = stun::Message::parse(out);
        ASSERT_TRUE(send);
        EXPECT_EQ(send->method(), stun::method::Send);
        EXPECT_EQ(send->message_class(), stun::Class::Indication);
        EXPECT_EQ(stun::address::decode_xor(send->locate(stun::attr::XorPeerAddress)->value, send->transaction_id()),
                  peer);
        EXPECT_TRUE(std::ranges::equal(send->locate(stun::attr::Data)->value, bytes("hello")));
        // Indications go out unsigned even though this client signs its requests.
        EXPECT_EQ(send->has_integrity(), stun::Integrity::None);

        h.client.bind_channel(peer, at_s(0));
        // Still being bound: ChannelData for it is not taken.
        const auto incoming = hex("4000 0003 616263 00");
        EXPECT_EQ(h.client.handle_input(incoming, at_s(0)).kind, TurnInput::Kind::Ignored);
        h.reply(stun::method::ChannelBind, stun::Class::Success, at_s(0));
        // Empties the buffer so that the size below belongs to the second message alone.
        out.clear();
        ASSERT_TRUE(h.client.send_to(peer, bytes("hello"), out));
        // Four header bytes and five of "hello" make 9. A stream pads this to a multiple of four,
        // giving 12, so that the next frame starts aligned.
        EXPECT_EQ(out.size(), stream ? 12u : 9u);
        EXPECT_EQ(out[0], 0x40);
        auto in = h.client.handle_input(incoming, at_s(0));
        ASSERT_EQ(in.kind, TurnInput::Kind::Data);
        EXPECT_EQ(in.peer, peer);
        // The range marks the payload inside the input: it starts after the four header bytes and
        // ends after "abc", leaving out the padding byte.
        EXPECT_EQ(in.start, 4u);
        EXPECT_EQ(in.end, 7u);
        EXPECT_EQ(h.client.peek(incoming)->end, 7u);
        // 0x4001 was not bound, so the same bytes under that number yield nothing.
        EXPECT_FALSE(h.client.peek(hex("4001 0003 616263 00")));
    }
}

TEST(TurnDataPath, DataIndicationsCountOnlyFromPermittedPeers) {
    TurnHarness h;
    h.allocate(at_s(0));
    const SocketAddr peer = addr("198.51.100.4", 7000);
    h.client.permit(peer.ip, at_s(0));
    h.reply(stun::method::CreatePermission, stun::Class::Success, at_s(0));
    auto indication = [](const SocketAddr& from, bool icmp) {
        // This id begins with 9 while the harness ids begin with 0xA0, so the indication cannot be
        // mistaken for an answer to a request.
        stun::MessageBuilder b(stun::Class::Indication, stun::method::Data, stun::TransactionId{9});
        (void)b.add_xor_address(stun::attr::XorPeerAddress, from);
        if (icmp) (void)b.add(stun::attr::Icmp, hex("0000 03 01 00000578"));
        (void)b.add(stun::attr::Data, bytes("payload"));
        return b.take();
    };
    const auto data = indication(peer, false);
    auto in = h.client.handle_input(data, at_s(0));
    ASSERT_EQ(in.kind, TurnInput::Kind::Data);
    // The offsets refer to the buffer that was passed in, which is why it is kept in a variable
    // here.
    EXPECT_EQ(std::string(data.begin() + in.start, data.begin() + in.end), "payload");
    EXPECT_EQ(h.client.handle_input(indication(addr("198.51.100.99", 1), false), at_s(0)).kind,
              TurnInput::Kind::Ignored);
    auto icmp = h.client.handle_input(indication(peer, true), at_s(0));
    // The message carries both an Icmp and a Data attribute, and the Icmp one decides how it is
    // reported.
    ASSERT_EQ(icmp.kind, TurnInput::Kind::Icmp);
    EXPECT_EQ(icmp.icmp_type, 3);
    EXPECT_EQ(icmp.icmp_code, 1);
    EXPECT_EQ(icmp.icmp_data, 0x578u);
    // A ChannelData whose length runs past the bytes is not taken.
    EXPECT_EQ(h.client.handle_input(hex("4000 0010 6162"), at_s(0)).kind, TurnInput::Kind::Ignored);
}

// Feeds a stream in pieces that do not match message borders, then bytes that cannot be a frame.
// Framing cannot be recovered after that, so the whole client closes.
TEST(TurnStream, ABrokenStreamClosesTheClientAndDropsWhatWaitsToBeSent) {
    TurnHarness h(turn_config(true));
    ASSERT_TRUE(h.client.allocate(at_s(0)));
    const auto sent = h.client.poll_transmit();  // the request read is a view into it
    ASSERT_TRUE(sent);
    auto req = stun::Message::parse(*sent);
    auto answer = h.answer(*req, stun::Class::Error, TurnHarness::challenge(401, "n"));
    // Half the answer, then the rest and a TLS record.
    std::vector<std::uint8_t> frame;
    // Ten bytes are less than the 20-byte STUN header, so no frame can be complete yet.
    ASSERT_TRUE(h.client.push_stream(stun::Bytes(answer).first(10)));
    EXPECT_EQ(h.client.poll_stream(frame, at_s(0)).kind, TurnInput::Kind::NoFrame);
    ASSERT_TRUE(h.client.push_stream(stun::Bytes(answer).subspan(10)));
    ASSERT_TRUE(h.client.push_stream(hex("16 03 01")));
    // The rest completes the challenge, and this poll takes just that one frame. The three bytes
    // behind it stay buffered for the next poll.
    EXPECT_EQ(h.client.poll_stream(frame, at_s(0)).kind, TurnInput::Kind::Handled);
    auto broken = h.client.poll_stream(frame, at_s(0));
    ASSERT_EQ(broken.kind, TurnInput::Kind::FrameBroken);
    EXPECT_EQ(broken.frame_error.message(), "a frame starting with 0x16");
    EXPECT_FALSE(h.client.poll_transmit());  // the signed Allocate went with the stream
    auto events = h.events();
    ASSERT_EQ(kinds(events), std::vector<EK>{EK::Closed});
    EXPECT_EQ(events[0].error.message(), "the connection to the server closed");
    EXPECT_FALSE(h.client.push_stream(answer));
}

// Overfills both queues on purpose. The first half assumes a ceiling below 400 events, since
// otherwise nothing is dropped and the unsigned subtraction would wrap.
TEST(TurnBounds, EventAndTransmitQueuesKeepTheirCeilingAndCountDrops) {
    TurnHarness h;
    h.allocate(at_s(0));
    h.events();
    h.drain();
    // Permissions for 400 peers installed, nothing polled: 400 events.
    std::vector<std::vector<std::uint8_t>> requests;
    for (int i = 0; i < 400; ++i) {
        h.client.permit(IpAddr::v4(10, 1, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)), at_s(0));
        // Permission requests use transaction ids and no answer arrives in this loop to trigger a
        // refill, so it is done by hand.
        h.top_up();
        for (auto& r : h.drain()) requests.push_back(std::move(r));
    }
    // The harness's reply would answer just the newest CreatePermission, so every saved request is
    // answered directly.
    for (const auto& r : requests) h.give(h.answer(*stun::Message::parse(r), stun::Class::Success), at_s(0));
    EXPECT_EQ(h.events().size(), TurnClient::kMaxEvents);
    EXPECT_EQ(h.client.dropped_events(), 400u - TurnClient::kMaxEvents);
    // The server answers nothing and nobody drains: retransmissions cannot pile up without end.
    for (int i = 0; i < 2000; ++i) {
        // Advances 40 s per round, from 1000 s to 80,960 s, longer than the 39.5 s a request waits
        // over a stream.
        h.client.handle_timeout(at_s(1000 + i * 40.0));
        h.top_up();
    }
    // Polls the client directly to measure its queue. Only the upper bound is checked, as the
    // exact number depends on which requests were still active.
    std::size_t queued = 0;
    while (h.client.poll_transmit()) ++queued;
    EXPECT_LE(queued, TurnClient::kMaxTransmits);
}

}  // namespace
}  // namespace kelvor::nat::turn

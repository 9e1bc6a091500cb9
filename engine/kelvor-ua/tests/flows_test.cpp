// Flows of their own for accounts on stream protocols, and the keep-alives that hold
// flows open.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::ua {
namespace {

using testing::UaHarness;
using testing::of;
using testing::registers;
using testing::header_of;

// Drives a user agent on a fake clock and checks which connection carries which account's
// REGISTER, and what the agent does when a connection is late, refused, lost or silent. The usual
// path is an account built by `Streams::on`, `register_account`, a `TransportWanted` event,
// `stream_opening` to announce the identity a connection is being opened for, and `bind` to report
// it open. An announcement has to precede its bind. Two keep-alive tests instead tie accounts to
// an open connection by its id and step through the agent's deadlines to collect pings. `sent()`
// and `events()` drain the agent, so a check sees just what came since the last read.
constexpr TransportProtocol kTcp{TransportProtocol::Tcp};
constexpr TransportProtocol kTls{TransportProtocol::Tls};

// Echoes Via, From, Call-ID and CSeq from the captured REGISTER, since the agent matches a
// response to its transaction by these. A field that `header_of` does not find becomes an empty
// value here, so the mistake shows up later, as a response that fails to parse or to match.
std::string answer(const Transmit& reg, std::uint16_t status) {
    auto get = [&](std::string_view n) { return header_of(reg, n).value_or(""); };
    std::string t = "SIP/2.0 " + std::to_string(status) + " X\r\n";
    t += "Via: " + get("Via") + "\r\nFrom: " + get("From") + "\r\nTo: " + get("To") + ";tag=reg1\r\n";
    t += "Call-ID: " + get("Call-ID") + "\r\nCSeq: " + get("CSeq") + "\r\n";
    // The registrar lists the binding back with a lifetime of an hour, so no refresh falls due
    // within the few simulated seconds of a test.
    t += "Contact: " + get("Contact") + ";expires=3600\r\nContent-Length: 0\r\n\r\n";
    return t;
}

// One repeated byte is enough to make pins differ: pin(1) and pin(9) stand for two certificates.
std::array<std::uint8_t, 32> pin(std::uint8_t fill) {
    std::array<std::uint8_t, 32> p{};
    p.fill(fill);
    return p;
}

struct Streams : UaHarness {
    // An account that registers over a stream protocol of its own at the peer.
    static Account on(TransportProtocol protocol, std::string_view user) {
        // `account()` still names the harness's UDP transport. Setting `stream_protocol` is what
        // makes the agent hold the REGISTER until a connection of that protocol exists.
        Account a = account(user);
        a.stream_protocol = protocol;
        return a;
    }
    // The local port follows from the id, so id 11 sits on port 40011 and two ids never share a
    // local address. Id 1 is taken by the UDP transport that the harness binds. A failed ASSERT in
    // here leaves this helper, not the calling test.
    void bind(TransportId id, TransportProtocol protocol, SocketAddr remote = peer()) {
        ASSERT_TRUE(ua.receive(NetworkInput::Bound{id, v4(192, 0, 2, 10, 40000 + id.value), protocol, remote}, now)
                        .has_value());
    }
    // The bytes need not form a SIP message: a keep-alive pong goes in this way too.
    void from_stream(TransportId id, std::string_view bytes) {
        ASSERT_TRUE(ua.receive(NetworkInput::Stream{id, bytes}, now).has_value());
    }
    void close(TransportId id) { ASSERT_TRUE(ua.receive(NetworkInput::Closed{id}, now).has_value()); }
    // The full name is needed: inside the struct a bare `v4` would find this member and call
    // itself without end.
    static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
        return testing::v4(a, b, c, d, port);
    }
};

// ---------------------------------------------------------------------------------------
// Identities

TEST(StreamIdentities, OfAnAccount) {
    Account a = Streams::on(kTls, "a");
    // Mixed case and a port go in; the server name must come out in lower case and without the
    // 5061.
    a.server_uri = testing::uri("sips:PBX.Example.ORG:5061");
    a.tls_pin_sha256 = pin(7);
    a.tls_client_tag = "desk";
    const StreamIdentity tls = StreamIdentity::of(a, kTls);
    EXPECT_EQ(tls.server_name, "pbx.example.org");
    EXPECT_EQ(tls.pin, pin(7));
    EXPECT_EQ(tls.client_tag, "desk");
    // The pin and the client tag are still set on the account, yet over TCP and WS its identity
    // equals the empty one. Such accounts can therefore share a plain connection.
    EXPECT_EQ(StreamIdentity::of(a, kTcp), StreamIdentity{});
    EXPECT_EQ(StreamIdentity::of(a, TransportProtocol{TransportProtocol::Ws}), StreamIdentity{});
    // An IP address is not a name to check a certificate against, so the identity has no server
    // name.
    a.server_uri = testing::uri("sip:192.0.2.44");
    EXPECT_FALSE(StreamIdentity::of(a, kTls).server_name.has_value());
    // Server names compare without regard to case, while a client tag on one side alone makes two
    // identities differ.
    EXPECT_EQ(StreamIdentity("A.b", std::nullopt).with_client_tag("x"),
              StreamIdentity("a.B", std::nullopt).with_client_tag("x"));
    EXPECT_NE(StreamIdentity("a", std::nullopt).with_client_tag("x"), StreamIdentity("a", std::nullopt));
}

// ---------------------------------------------------------------------------------------
// Flows

TEST(Flows, TwoClientTagsGetTwoConnections) {
    Streams h;
    Account a = Streams::on(kTls, "a");
    a.tls_client_tag = "one";
    Account b = Streams::on(kTls, "b");
    b.tls_client_tag = "two";
    const AccountId ida = h.ua.add_account(std::move(a));
    h.advance(Duration{0, 1});
    const AccountId idb = h.ua.add_account(std::move(b));
    ASSERT_TRUE(h.ua.register_account(ida, h.now).has_value());
    ASSERT_TRUE(h.ua.register_account(idb, h.now).has_value());
    // With no connection open both REGISTERs are held. The server address is the same for both,
    // but the client tags differ, so two connections are asked for.
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(of<event::TransportWanted>(h.events()).size(), 2u);
    // The identities come back in the order the accounts were added; the indexes used below rely
    // on that.
    const auto wanted = h.ua.stream_identities_wanted(kTls, UaHarness::peer());
    ASSERT_EQ(wanted.size(), 2u);
    EXPECT_EQ(wanted[0].client_tag, "one");
    EXPECT_EQ(wanted[1].client_tag, "two");

    // The second connection comes first and carries only its own account.
    h.ua.stream_opening(TransportId{11}, kTls, UaHarness::peer(), wanted[1]);
    // Binding an announced id releases the REGISTER of the account it was opened for. The other
    // account stays held and has no flow yet, although protocol and address would suit it.
    h.bind(TransportId{11}, kTls);
    auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transport, TransportId{11});
    EXPECT_EQ(h.ua.account(idb)->transport, TransportId{11});
    EXPECT_EQ(h.ua.flow_for(ida, kTls, UaHarness::peer()), std::nullopt);

    h.ua.stream_opening(TransportId{10}, kTls, UaHarness::peer(), wanted[0]);
    h.bind(TransportId{10}, kTls);
    sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transport, TransportId{10});
    EXPECT_EQ(h.ua.account(ida)->transport, TransportId{10});
}

// With a pin set, a TLS account has an identity that an unannounced connection cannot show, so its
// REGISTER stays held. Over TCP the same account has the empty identity, and the first connection
// to its server will do.
TEST(Flows, UnannouncedConnectionNeverCarriesAnAccountThatAskedForAnIdentity) {
    struct Case {
        const char* what;
        TransportProtocol protocol;
        bool other_announced;  // a connection checked for another identity exists
        bool taken;
    };
    const std::vector<Case> cases = {
        {"pinned TLS, nothing announced yet", kTls, false, false},
        {"pinned TLS, another identity announced", kTls, true, false},
        {"TCP, nothing announced", kTcp, false, true},
        {"TCP, another identity announced", kTcp, true, true},
    };
    for (const auto& c : cases) {
        Streams h;
        Account a = Streams::on(c.protocol, "a");
        a.tls_pin_sha256 = pin(1);  // counts only for TLS
        const AccountId id = h.ua.add_account(std::move(a));
        // This connection leads to another address, so it could not carry the account anyway. It
        // checks that an announcement elsewhere does not change how an unannounced connection is
        // treated.
        if (c.other_announced) {
            h.ua.stream_opening(TransportId{20}, c.protocol, Streams::v4(203, 0, 113, 9, 5061),
                                StreamIdentity("other.example", pin(2)));
            h.bind(TransportId{20}, c.protocol, Streams::v4(203, 0, 113, 9, 5061));
        }
        ASSERT_TRUE(h.ua.register_account(id, h.now).has_value()) << c.what;
        h.bind(TransportId{12}, c.protocol);  // the host's own link to the server, never announced
        EXPECT_EQ(registers(h.sent()).size(), c.taken ? 1u : 0u) << c.what;
        EXPECT_EQ(h.ua.flow_for(id, c.protocol, UaHarness::peer()).has_value(), c.taken) << c.what;
    }
}

TEST(Flows, AnnouncedForOneIdentityIsNotTakenByAnother) {
    Streams h;
    Account a = Streams::on(kTls, "a");
    a.tls_pin_sha256 = pin(1);
    const AccountId id = h.ua.add_account(std::move(a));
    // Protocol and address match the account; the pin, 9 against 1, is the one thing that differs.
    h.ua.stream_opening(TransportId{5}, kTls, UaHarness::peer(), StreamIdentity(std::nullopt, pin(9)));
    h.bind(TransportId{5}, kTls);
    EXPECT_EQ(h.ua.flow_for(id, kTls, UaHarness::peer()), std::nullopt);
    // Two serving connections: the lower number carries the account.
    const auto own = StreamIdentity(std::nullopt, pin(1));
    h.ua.stream_opening(TransportId{8}, kTls, UaHarness::peer(), own);
    h.bind(TransportId{8}, kTls);
    h.ua.stream_opening(TransportId{7}, kTls, UaHarness::peer(), own);
    h.bind(TransportId{7}, kTls);
    // Connection 8 was bound before 7, so the choice goes by number and not by arrival. Connection
    // 5 is lower still but was announced for another pin, and is passed over.
    EXPECT_EQ(h.ua.flow_for(id, kTls, UaHarness::peer()), TransportId{7});
}

TEST(Flows, WaitGivesUpAtExactlyTenSeconds) {
    Streams h;
    const AccountId id = h.ua.add_account(Streams::on(kTcp, "a"));
    const Instant start = h.now;
    // Asking for the flow is also what starts the wait and raises the event. The deadline is fixed
    // by this first call.
    EXPECT_EQ(h.ua.account_flow(id, start), FlowCheck::wait_until(start.plus(Duration{10, 0})));
    EXPECT_EQ(of<event::TransportWanted>(h.events()).size(), 1u);
    const Instant just_before = start.plus(Duration{9, 999'999'999});
    // A call one nanosecond before the end still reports the original deadline; asking again does
    // not extend the wait.
    EXPECT_EQ(h.ua.account_flow(id, just_before), FlowCheck::wait_until(start.plus(Duration{10, 0})));
    EXPECT_TRUE(of<event::TransportWanted>(h.events()).empty()) << "raised once per wait";
    // The limit is inclusive: at exactly 10 s the wait is over.
    EXPECT_EQ(h.ua.account_flow(id, start.plus(Duration{10, 0})), FlowCheck::gave_up());
    // The next call starts a new wait and asks again.
    EXPECT_EQ(h.ua.account_flow(id, start.plus(Duration{10, 0})).kind, FlowCheck::Kind::WaitUntil);
    EXPECT_EQ(of<event::TransportWanted>(h.events()).size(), 1u);
}

TEST(Flows, HeldRegisterFailsWhenTheWaitRunsOut) {
    Streams h;
    const AccountId id = h.ua.add_account(Streams::on(kTcp, "a"));
    // Registering without a connection is no error: the REGISTER is held and the call succeeds.
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    (void)h.events();
    const Instant start = h.now;
    h.run_until(start.plus(Duration{9, 999'999'999}));
    EXPECT_TRUE(of<event::RegistrationFailed>(h.events()).empty());
    h.run_until(start.plus(Duration{10, 0}));
    const auto failed = of<event::RegistrationFailed>(h.events());
    ASSERT_EQ(failed.size(), 1u);
    // Running out of time is treated as passing: the event names a delay and the account goes on
    // to retry.
    EXPECT_TRUE(failed[0].retry_in.has_value());
    EXPECT_EQ(h.ua.registration_state(id), RegistrationState::Retrying);
}

TEST(Flows, UnavailableOnTwoDestinationsFailsNobodyOnOneFailsTheWaiting) {
    for (bool two_places : {true, false}) {
        Streams h;
        Account b = Streams::on(kTcp, "b");
        // Gives the second account a destination of its own, so that the two wait for different
        // places.
        if (two_places) b.registrar_address = Streams::v4(203, 0, 113, 5, 5060);
        const AccountId ida = h.ua.add_account(Streams::on(kTcp, "a"));
        const AccountId idb = h.ua.add_account(std::move(b));
        ASSERT_TRUE(h.ua.register_account(ida, h.now).has_value());
        ASSERT_TRUE(h.ua.register_account(idb, h.now).has_value());
        (void)h.events();
        // This call does not say which connection failed. With one destination awaited it must be
        // that one, and both accounts fail; with two the agent cannot tell, and neither does.
        h.ua.flow_unavailable(h.now);
        EXPECT_EQ(of<event::RegistrationFailed>(h.events()).size(), two_places ? 0u : 2u);
    }
}

TEST(Flows, UnavailableOnAnAnnouncedConnectionFailsOnlyWhomItServes) {
    Streams h;
    Account a = Streams::on(kTls, "a");
    a.tls_client_tag = "one";
    Account b = Streams::on(kTls, "b");
    b.tls_client_tag = "two";
    const AccountId ida = h.ua.add_account(std::move(a));
    const AccountId idb = h.ua.add_account(std::move(b));
    ASSERT_TRUE(h.ua.register_account(ida, h.now).has_value());
    ASSERT_TRUE(h.ua.register_account(idb, h.now).has_value());
    (void)h.events();
    h.ua.stream_opening(TransportId{30}, kTls, UaHarness::peer(), StreamIdentity::of(*h.ua.account(idb), kTls));
    // Connection 30 was announced but never bound. The announcement alone tells the agent whom the
    // failure concerns, so account a goes on waiting for the same address.
    h.ua.flow_unavailable_on(TransportId{30}, h.now);
    const auto failed = of<event::RegistrationFailed>(h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].account, idb);
}

TEST(Flows, LostConnectionOfARegisteredAccountRegistersAgainAtOnce) {
    Streams h;
    const AccountId id = h.ua.add_account(Streams::on(kTcp, "a"));
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    h.bind(TransportId{3}, kTcp);
    auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    h.from_stream(TransportId{3}, answer(sent[0], 200));
    ASSERT_EQ(h.ua.registration_state(id), RegistrationState::Registered);
    (void)h.events();
    // The clock does not move between the loss and the check: the new connection is asked for at
    // once and not at the next refresh.
    h.close(TransportId{3});
    EXPECT_EQ(of<event::TransportWanted>(h.events()).size(), 1u);
    // A new connection carries the REGISTER that waited for it.
    h.bind(TransportId{4}, kTcp);
    sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transport, TransportId{4});
}

TEST(Flows, TrunkAsksForItsFlowOnceAndAgainAfterLoss) {
    Streams h;
    Account t = Streams::on(kTcp, "trunk");
    // Without a registrar there is no REGISTER to trigger the request for a connection, so the
    // agent has to ask on its own.
    t.registrar.reset();
    h.ua.add_account(std::move(t));
    // A step of zero length moves no time but runs the agent's due work, which raises the request.
    h.advance(Duration{});
    EXPECT_EQ(of<event::TransportWanted>(h.events()).size(), 1u);
    // Two more wake-ups inside the ten-second wait must not repeat the request.
    h.advance(Duration{1, 0});
    h.advance(Duration{1, 0});
    EXPECT_TRUE(of<event::TransportWanted>(h.events()).empty());
    h.bind(TransportId{6}, kTcp);
    h.advance(Duration{1, 0});
    h.close(TransportId{6});
    EXPECT_EQ(of<event::TransportWanted>(h.events()).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Keep-alives

TEST(Keepalives, RegistrarIntervalRange) {
    Streams h;
    struct Case {
        Duration interval;
        bool ok;
    };
    // Both ends of the range are allowed, 1 s and 120 s. One millisecond beyond either end is
    // refused, and so is zero.
    const std::vector<Case> cases = {
        {Duration{120, 0}, true},          {Duration{1, 0}, true},
        {Duration{120, 1'000'000}, false}, {Duration{0, 999'000'000}, false},
        {Duration{0, 0}, false},
    };
    for (const auto& c : cases) {
        auto r = h.ua.keep_registrar_flows_alive(c.interval, h.now);
        EXPECT_EQ(r.has_value(), c.ok) << whole_nanos(c.interval);
        if (!r) {
            EXPECT_TRUE(r.error().is<UaError::InvalidKeepalive>());
        }
    }
    EXPECT_EQ(UaError(UaError::InvalidKeepalive{Duration{120, 1'000'000}}).message(),
              "a registrar keep-alive every 120001 ms is outside 1 000 to 120 000 ms");
}

TEST(Keepalives, UdpAccountNotBehindANatSendsNone) {
    Streams h;
    ASSERT_TRUE(h.ua.keep_registrar_flows_alive(Duration{25, 0}, h.now).has_value());
    const AccountId id = h.ua.add_account(UaHarness::account("a"));
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    (void)h.sent();
    // Sixty seconds would hold two pings at the 25 s interval. The REGISTER is never answered, so
    // other traffic may be sent; the loop rejects just a payload that is exactly the double CRLF.
    h.run_until(h.now.plus(Duration{60, 0}), 50);
    for (const auto& t : h.sent()) EXPECT_NE(t.payload.bytes(), "\r\n\r\n");
}

// The gaps between the endpoint's CRLF pings on one stream.
std::vector<Duration> ping_gaps(Streams& h, TransportId on, Duration span) {
    std::vector<Instant> at;
    const Instant until = h.now.plus(span);
    for (int i = 0; i < 1000; ++i) {
        auto next = h.ua.poll_timeout();
        if (!next || *next > until) break;
        // A deadline may already lie in the past; taking the later time keeps the clock from
        // running backwards.
        h.now = std::max(h.now, *next);
        h.ua.handle_timeout(h.now);
        for (const auto& t : h.sent())
            if (t.transport == on && t.payload.bytes() == "\r\n\r\n") at.push_back(h.now);
    }
    // The clock ends at the end of the span even when no deadline fell there, so one call's span
    // starts where the last one stopped.
    h.now = std::max(h.now, until);
    std::vector<Duration> gaps;
    // Starting at 1 gives one gap fewer than there were pings, and none for zero or one ping.
    for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i].since(at[i - 1]));
    return gaps;
}

TEST(Keepalives, ShortestIntervalOfTheAccountsOnOneConnectionApplies) {
    Streams h;
    const TransportId tcp{9};
    h.bind(tcp, kTcp);
    auto on_tcp = [&](std::string_view user, std::uint64_t seconds) {
        Account a = UaHarness::account(user);
        // The account is tied to an open connection by its id, so several accounts share that one
        // stream and its pings.
        a.transport = tcp;
        auto with = std::move(a).with_keepalive(seconds, 0);
        EXPECT_TRUE(with.has_value());
        const AccountId id = h.ua.add_account(std::move(*with));
        EXPECT_TRUE(h.ua.register_account(id, h.now).has_value());
        return id;
    };
    on_tcp("slow", 30);
    const AccountId fast = on_tcp("fast", 15);
    (void)h.sent();
    auto gaps = ping_gaps(h, tcp, Duration{120, 0});
    ASSERT_GE(gaps.size(), 5u);
    // Just the upper bound is checked while the 15 s account is there, as a ping may come early.
    for (auto g : gaps) EXPECT_LE(g, (Duration{15, 0}));
    h.ua.remove_account(fast);
    h.advance(Duration{});  // a drain settles the interval again
    (void)ping_gaps(h, tcp, Duration{31, 0});  // the ping armed at 15 s goes first
    // With the 15 s account gone the gaps must grow past 15 s but stay within the 30 s of the one
    // that is left.
    gaps = ping_gaps(h, tcp, Duration{180, 0});
    ASSERT_GE(gaps.size(), 3u);
    for (auto g : gaps) {
        EXPECT_GT(g, (Duration{15, 0}));
        EXPECT_LE(g, (Duration{30, 0}));
    }
}

TEST(Keepalives, MissedPongLosesTheFlow) {
    Streams h;
    const TransportId tcp{9};
    h.bind(tcp, kTcp);
    Account a = UaHarness::account("a");
    a.transport = tcp;
    const AccountId id = h.ua.add_account(std::move(*std::move(a).with_keepalive(10, 0)));
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    (void)h.sent();
    (void)h.events();
    // The first ping is answered: from then on pongs are awaited.
    auto next_ping = [&] {
        // Follows the agent's deadlines, at most 20 of them, and stops with the clock at the
        // moment a ping left. False means that no ping came.
        for (int i = 0; i < 20; ++i) {
            auto next = h.ua.poll_timeout();
            if (!next) return false;
            h.now = std::max(h.now, *next);
            h.ua.handle_timeout(h.now);
            for (const auto& t : h.sent())
                if (t.transport == tcp && t.payload.bytes() == "\r\n\r\n") return true;
        }
        return false;
    };
    ASSERT_TRUE(next_ping());
    // A single CRLF is the pong to the double CRLF of the ping.
    h.from_stream(tcp, "\r\n");
    ASSERT_TRUE(next_ping());
    EXPECT_TRUE(of<event::FlowFailed>(h.events()).empty());
    // This second ping gets no pong. Nothing may happen 9 s later, and at 10 s the flow counts as
    // lost.
    const Instant pinged = h.now;
    h.run_until(pinged.plus(Duration{9, 0}));
    EXPECT_TRUE(of<event::FlowFailed>(h.events()).empty());
    h.run_until(pinged.plus(Duration{10, 0}));
    const auto failed = of<event::FlowFailed>(h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].transport, tcp);
}

}  // namespace
}  // namespace kelvor::ua

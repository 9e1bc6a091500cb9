// Creation, queues, the message hook and the tokens of the endpoint.
#include "kelvor-core/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor {
namespace {

using testing::at_ms;
using testing::entropy;

TEST(EndpointCreate, TimerChecks) {
    EndpointConfig c;
    c.timers.t2 = Duration{};
    auto e = Endpoint::create(c, entropy());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the same "
              "instant forever");
    c = EndpointConfig{};
    c.timers.t1 = Duration{};
    EXPECT_EQ(Endpoint::create(c, entropy()).error().kind, TimerConfigError::Kind::ZeroTimer);
    c = EndpointConfig{};
    c.keepalive_interval = Duration{};
    EXPECT_EQ(Endpoint::create(c, entropy()).error().message(),
              "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the "
              "same instant forever");
    c.keepalive_interval.reset();
    EXPECT_TRUE(Endpoint::create(c, entropy()));
}

TEST(EndpointTokens, DeterministicFromEntropyAndChangedByReseed) {
    Endpoint a = *Endpoint::create({}, entropy(1));
    Endpoint b = *Endpoint::create({}, entropy(1));
    Endpoint c = *Endpoint::create({}, entropy(2));
    const std::string ta = a.token();
    EXPECT_EQ(ta, b.token());
    EXPECT_NE(ta, c.token());
    EXPECT_EQ(ta.size(), 32u);
    EXPECT_EQ(ta.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string br = a.branch();
    EXPECT_EQ(br, b.branch());
    EXPECT_EQ(br.size(), 39u);
    EXPECT_TRUE(br.starts_with("z9hG4bK"));

    // The token is the first 16 bytes of a block of a key source seeded with the entropy.
    auto seed = entropy(3);
    KeySource mirror(seed);
    Endpoint d = *Endpoint::create({}, seed);
    const auto block = mirror.block();
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", block[i]);
    EXPECT_EQ(d.token(), std::string(hex, 32));

    const auto key = a.reseed();
    const std::string after = a.token();
    b.token();  // b goes on without reseeding
    EXPECT_NE(after, b.token());
    KeySource from_key(key);
    const auto kb = from_key.block();
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", kb[i]);
    EXPECT_EQ(after, std::string(hex, 32));
}

std::string options_from(std::string_view call_id) {
    return testing::crlf("OPTIONS sip:bob@192.0.2.10 SIP/2.0\n"
                         "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-" + std::string(call_id) + "\n"
                         "To: <sip:bob@example.com>\n"
                         "From: <sip:alice@example.org>;tag=f1\n"
                         "Call-ID: " + std::string(call_id) + "\n"
                         "CSeq: 3 OPTIONS\n"
                         "Content-Length: 0\n\n");
}

TEST(EndpointQueues, EventsComeOutInOrder) {
    testing::EndpointHarness h;
    auto deliver = [&](std::string_view call_id, std::uint64_t ms) {
        const std::string bytes = options_from(call_id);
        ASSERT_TRUE(h.ep.receive(TransportInput::Datagram{testing::EndpointHarness::peer(), testing::v4(192, 0, 2, 10, 5060), bytes,
                                                          testing::EndpointHarness::kUdp},
                                 at_ms(ms)));
    };
    deliver("first", 0);
    OutgoingRequest r(Method::Known::Options, *Uri::parse("sip:bob@198.51.100.7"), testing::EndpointHarness::kTcp,
                      testing::EndpointHarness::peer());
    r.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.org>");
    ASSERT_TRUE(h.ep.request(r, at_ms(1)));
    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{testing::EndpointHarness::kTcp}, at_ms(1)));
    deliver("second", 2);
    std::vector<std::string> order;
    while (auto e = h.ep.poll_event()) {
        if (auto* in = e->get_if<Event::IncomingOutOfDialog>()) {
            order.push_back(std::string(*kelvor::header(in->request.raw(), HeaderName::Known::CallId)));
        } else {
            order.push_back(testing::summary(*e));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "RequestFailed:TransportFailed", "Terminated:TransportFailed",
                                               "second"}));
    EXPECT_FALSE(h.ep.poll_event());
}

// The hook sees every message the endpoint sends; keep-alive pings pass it by.
TEST(EndpointHook, VerdictsAndKeepAlivesBypassingIt) {
    testing::EndpointHarness h;
    const SocketAddr to = testing::EndpointHarness::peer();
    auto send = [&](Method::Known method, TransportId on) {
        OutgoingRequest r(method, *Uri::parse("sip:bob@198.51.100.7"), on, to);
        r.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.org>");
        ASSERT_TRUE(h.ep.request(r, at_ms(0)));
    };
    int seen = 0;
    h.ep.set_message_hook(MessageHook([&](const HookedMessage& m) {
        ++seen;
        EXPECT_FALSE(m.incoming);
        EXPECT_EQ(m.remote, to);
        if (m.message.starts_with("MESSAGE")) return Verdict::drop();
        if (m.message.starts_with("INFO")) return Verdict::replace("SWAPPED");
        return Verdict::keep();
    }));
    send(Method::Known::Message, testing::EndpointHarness::kUdp);
    send(Method::Known::Info, testing::EndpointHarness::kTcp);
    send(Method::Known::Options, testing::EndpointHarness::kUdp);
    auto swapped = h.ep.poll_transmit();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(swapped->payload.bytes(), "SWAPPED");
    EXPECT_EQ(swapped->protocol, TransportProtocol::Tcp);
    EXPECT_TRUE(h.ep.poll_transmit()->payload.bytes().starts_with("OPTIONS "));
    EXPECT_FALSE(h.ep.poll_transmit());
    EXPECT_EQ(seen, 3);

    h.ep.set_message_hook(MessageHook([](const HookedMessage&) { return Verdict::drop(); }));
    ASSERT_TRUE(h.ep.keep_stream_alive(testing::EndpointHarness::kTcp, Duration{30, 0}, at_ms(0)));
    send(Method::Known::Options, testing::EndpointHarness::kUdp);
    h.ep.handle_timeout(at_ms(30'000));
    auto ping = h.ep.poll_transmit();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->payload.bytes(), "\r\n\r\n");
    EXPECT_FALSE(h.ep.poll_transmit());  // the OPTIONS and its repeats, dropped
    h.ep.set_message_hook(std::nullopt);
    send(Method::Known::Options, testing::EndpointHarness::kUdp);
    EXPECT_TRUE(h.ep.poll_transmit()->payload.bytes().starts_with("OPTIONS "));
}

TEST(EndpointErrors, Sentences) {
    EXPECT_EQ(SendError::missing_field("Contact").message(), "no Contact");
    EXPECT_EQ(SendError::limit_reached(128).message(), "this end is at its limit on calls held at once (128)");
    EXPECT_EQ(SendError::not_keyable(HeaderError::missing()).message(),
              "cannot key the transaction: " + HeaderError::missing().message());
    EXPECT_EQ(SendError::dialog_error(DialogError::of(DialogError::Kind::SequenceExhausted)).message(),
              "the dialog refused it: local sequence number exhausted");
    EXPECT_EQ(RespondError::of(RespondError::Kind::TooLate).message(), "the transaction has already answered");
    EXPECT_EQ(AckError::build_error(SendError::of(SendError::Kind::UnknownTransport)).message(),
              "cannot build the ACK: no such transport");
    EXPECT_EQ(ReceiveError::of(ReceiveError::Kind::WrongTransportKind).message(), "wrong kind of transport");
    EXPECT_EQ(ReceiveError::parse_error(ParseError::empty()).message(), ParseError::empty().message());
}

}  // namespace
}  // namespace kelvor

namespace kelvor {
namespace {

// The bookkeeping forgets only what belongs to the id it is told about: a newer
// UPDATE or re-INVITE of the same dialog outlives the end of an older one.
TEST(ReinviteBook, EndingOrAnsweringClearsOnlyWhatBelongsToIt) {
    Reinvites r;
    const DialogId d(Raw{1, 0});
    const NonInviteServerId u1(Raw{1, 0}), u2(Raw{2, 0});
    EXPECT_FALSE(r.receive_update(d, u1));
    EXPECT_EQ(r.receive_update(d, u2), u1);
    r.handle_answered(AnyTransactionId(u1));
    EXPECT_EQ(r.update(d), u2);
    r.handle_answered(AnyTransactionId(u2));
    EXPECT_FALSE(r.update(d));

    const InviteClientId a(Raw{1, 0}), b(Raw{2, 0});
    r.sent(a, d);
    r.sent(b, d);  // b is now the dialog's re-INVITE
    r.handle_transaction_ended(AnyTransactionId(a));
    EXPECT_EQ(r.sent_in(d), b);
    EXPECT_FALSE(r.is_reinvite(a));
    r.receive_reinvite(d, InviteServerId(Raw{3, 0}));
    r.handle_dialog_ended(d);
    EXPECT_FALSE(r.is_reinvite(b));
    EXPECT_FALSE(r.sent_in(d));
    EXPECT_FALSE(r.theirs(d));
}

}  // namespace
}  // namespace kelvor

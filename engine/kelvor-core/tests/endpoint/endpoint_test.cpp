// Creation, queues, the message hook and the tokens of the endpoint.
#include "kelvor-core/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"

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

TEST(EndpointQueues, EventsComeOutInOrder) {
    Endpoint e = *Endpoint::create({}, entropy());
    e.push(Event::FlowFailed{TransportId{3}});
    e.push(Event::Overloaded{7});
    e.push(Event::Cancelled{InviteClientId(Raw{1, 0})});
    ASSERT_TRUE(e.poll_event()->is<Event::FlowFailed>());
    EXPECT_EQ(e.poll_event()->get_if<Event::Overloaded>()->refused, 7u);
    EXPECT_EQ(e.poll_event()->index(), 9u);  // Cancelled is the tenth variant
    EXPECT_FALSE(e.poll_event());
}

TEST(EndpointHook, VerdictsAndKeepAlivesBypassingIt) {
    Endpoint e = *Endpoint::create({}, entropy());
    const SocketAddr to = testing::v4(192, 0, 2, 5, 5060);
    auto make = [&](std::string_view bytes) {
        return Transmit{to, std::nullopt, Payload::copy_of(bytes), TransportId{1}, TransportProtocol::Tcp};
    };
    int seen = 0;
    e.set_message_hook(MessageHook([&](const HookedMessage& m) {
        ++seen;
        EXPECT_FALSE(m.incoming);
        EXPECT_EQ(m.remote, to);
        if (m.message.starts_with("DROP")) return Verdict::drop();
        if (m.message.starts_with("SWAP")) return Verdict::replace("SWAPPED");
        return Verdict::keep();
    }));
    e.queue(make("DROP me"));
    e.queue(make("\r\n\r\n"));
    e.queue(make("SWAP me"));
    e.queue(make("KEEP me"));
    e.queue(make(""));
    EXPECT_EQ(e.poll_transmit()->payload.bytes(), "\r\n\r\n");
    auto swapped = e.poll_transmit();
    EXPECT_EQ(swapped->payload.bytes(), "SWAPPED");
    EXPECT_EQ(swapped->protocol, TransportProtocol::Tcp);
    EXPECT_EQ(e.poll_transmit()->payload.bytes(), "KEEP me");
    EXPECT_EQ(e.poll_transmit()->payload.bytes(), "");
    EXPECT_FALSE(e.poll_transmit());
    EXPECT_EQ(seen, 3);

    e.set_message_hook(MessageHook([](const HookedMessage&) { return Verdict::drop(); }));
    e.queue(make("INVITE"));
    e.queue(make("\r\n"));
    EXPECT_EQ(e.poll_transmit()->payload.bytes(), "\r\n");
    e.set_message_hook(std::nullopt);
    e.queue(make("INVITE"));
    EXPECT_EQ(e.poll_transmit()->payload.bytes(), "INVITE");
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

// Real-time text as a session carries it: the numbers it receives under, the
// direction it may receive in, and what a loss leaves in the collected text; and a
// restarted DTLS handshake only from the call's far end.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kelvor/session/coder.hpp"

namespace kelvor::session_test {
namespace {

std::vector<std::uint8_t> text_packet(std::uint16_t seq, std::uint8_t pt, std::string_view text) {
    return rtp(seq, seq * 300u, pt, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<MediaEvent::TextReceived> text_of(MediaSession& s) {
    for (auto& e : s.take_events()) {
        if (const auto* t = e.get<MediaEvent::TextReceived>()) return *t;
    }
    return std::nullopt;
}

// The far end sends with the number this end's description gave t140, not its own.
TEST(SessionText, ReceivesUnderTheLocalNumberAndOnlyWhenItMay) {
    const SocketAddr peer = v4(2, 6000);
    struct Case {
        const char* name;
        std::uint8_t packet_pt;
        bool receives;
        bool taken;
    };
    const Case cases[] = {
        {"this end's number", 100, true, true},
        {"the far end's number", 98, true, false},
        {"a send-only text stream", 100, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make(plan_for(codec::Codec::Pcmu));
        TextPlan plan;
        plan.remote = peer;
        plan.t140_payload_type = 98;
        plan.t140_local = 100;
        plan.receives = c.receives;
        s->set_text(plan, at_ms(0));
        auto packet = text_packet(1, c.packet_pt, "hi");
        EXPECT_EQ(s->receive_text(packet, peer, at_ms(0)), c.taken);
        auto got = text_of(*s);
        EXPECT_EQ(got.has_value(), c.taken);
        if (got) {
            EXPECT_EQ(got->text, "hi");
        }
    }
}

// A lost packet shows in the text as U+FFFD where it went missing, and counts.
TEST(SessionText, ALossLeavesAReplacementCharacterAndACount) {
    const SocketAddr peer = v4(2, 6000);
    auto s = make(plan_for(codec::Codec::Pcmu));
    s->set_text(TextPlan{peer, 98, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, true}, at_ms(0));
    auto first = text_packet(1, 98, "h");
    ASSERT_TRUE(s->receive_text(first, peer, at_ms(0)));
    auto got = text_of(*s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "h");
    auto third = text_packet(3, 98, "i");
    ASSERT_TRUE(s->receive_text(third, peer, at_ms(10)));
    EXPECT_FALSE(text_of(*s));  // waits for the missing packet
    s->handle_timeout(at_ms(1500));
    got = text_of(*s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "\xEF\xBF\xBD" "i");
    EXPECT_EQ(got->missing, 1u);
}

// Once the call's handshake runs with its far end, a fresh ClientHello from anywhere
// else starts nothing, however long the sender waits.
TEST(SessionText, AFreshHelloFromElsewhereStartsNoSecondHandshake) {
    auto plan = plan_for(codec::Codec::Pcmu);
    plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
    auto fake = std::make_unique<FakeHandshake>();
    auto shared = fake->shared;
    auto s = make(plan, codec::Codec::Pcmu, std::move(fake));
    ASSERT_TRUE(s);
    // A DTLS 1.2 record: handshake, epoch 0, ClientHello, message sequence 0.
    std::vector<std::uint8_t> hello(40, 0);
    hello[0] = 22;
    hello[1] = 0xFE;
    hello[2] = 0xFD;
    hello[12] = 27;
    hello[13] = 1;
    ASSERT_EQ(s->receive(hello, there, at_ms(0)), Received::Handshake);
    shared->result = keys_from(policy(1), policy(7));
    shared->connected = true;
    s->handle_timeout(at_ms(10));
    ASSERT_TRUE(s->keyed());
    for (std::uint64_t t : {20u, 5000u, 60000u}) {
        auto copy = hello;
        EXPECT_EQ(s->receive(copy, v4(9, 5000), at_ms(t)), Received::WrongSource);
        copy = hello;
        EXPECT_EQ(s->receive(copy, v4(2, 5001), at_ms(t)), Received::WrongSource);
    }
    EXPECT_EQ(shared->begun_again, 0);
    auto copy = hello;
    EXPECT_EQ(s->receive(copy, there, at_ms(60000)), Received::Handshake);
    EXPECT_EQ(shared->begun_again, 1);
}

// A G.711 call takes the other law and comfort noise besides its own number; any
// other number is refused.
TEST(SessionStart, AcceptedPayloadNumbersFollowTheCodec) {
    struct Case {
        codec::Codec codec;
        std::uint8_t pt;
        bool accepted;
    };
    const Case cases[] = {
        {codec::Codec::Pcmu, 0, true},  {codec::Codec::Pcmu, 8, true},  {codec::Codec::Pcmu, 13, true},
        {codec::Codec::Pcmu, 18, false}, {codec::Codec::Pcma, 8, true}, {codec::Codec::Pcma, 0, true},
        {codec::Codec::Pcma, 13, true}, {codec::Codec::G722, 0, false}, {codec::Codec::G722, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.codec)) + " / " + std::to_string(c.pt));
        auto s = make(plan_for(c.codec), c.codec);
        ASSERT_TRUE(s);
        const std::vector<std::uint8_t> payload(160, 0x55);
        auto packet = rtp(1, 0, c.pt, payload);
        const Received got = s->receive(packet, there, at_ms(0));
        EXPECT_EQ(got == Received::PayloadTypeRefused, !c.accepted) << static_cast<int>(got);
    }
}

// Buffers are sized once, for the codec's largest frame.
TEST(SessionStart, EncodedFrameBufferPerCodec) {
    struct Case {
        codec::Codec codec;
        std::uint32_t frame_ms;
        std::size_t bytes;
    };
    const Case cases[] = {
        {codec::Codec::Pcmu, 20, 160}, {codec::Codec::G722, 20, 160}, {codec::Codec::G729, 20, 20},
        {codec::Codec::G729, 30, 30},  {codec::Codec::Opus, 20, 1275}, {codec::Codec::Opus, 60, 1275},
    };
    for (const Case& c : cases) {
        auto coder = pipeline::Coder::create(c.codec, c.frame_ms);
        ASSERT_TRUE(coder) << static_cast<int>(c.codec) << " " << c.frame_ms;
        EXPECT_EQ(coder->payload_capacity(), c.bytes) << static_cast<int>(c.codec) << " " << c.frame_ms;
    }
}

// A digit being sent when the codec moves from 8 kHz to 48 kHz keeps its length in
// time: what it has covered and what is left follow the new clock.
// The jitter buffer starts playing two frames deep, on a new stream and on one
// rebuilt for another codec alike.
TEST(SessionRebuild, TheJitterBufferStartsTwoFramesDeepBeforeAndAfterACodecChange) {
    auto s = make(plan_for(codec::Codec::Pcmu));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stream().quality().target_delay, Duration::from_millis(40));
    ASSERT_TRUE(s->change_codec(plan_for(codec::Codec::Opus), codec::Codec::Opus, 20, false, at_ms(10)));
    EXPECT_EQ(s->stream().quality().target_delay, Duration::from_millis(40));
}

TEST(SessionRebuild, ADigitInProgressKeepsItsLengthAcrossAClockChange) {
    auto plan = plan_for(codec::Codec::Pcmu);
    plan.dtmf_send = 101;
    auto s = make(plan);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->dial("5", Duration::from_millis(100)), 1u);
    std::vector<std::pair<bool, std::uint16_t>> seen;  // end flag, duration
    auto send = [&](std::size_t samples, std::uint64_t ms) {
        auto out = s->capture(std::vector<std::int16_t>(samples, 0), at_ms(ms));
        ASSERT_TRUE(out && *out);
        auto p = wire::RtpPacket::parse((*out)->bytes);
        ASSERT_TRUE(p);
        if (p->payload_type == 101) {
            seen.emplace_back((p->payload[1] & 0x80) != 0, static_cast<std::uint16_t>(p->payload[2] << 8 | p->payload[3]));
        }
    };
    send(160, 0);
    auto opus = plan_for(codec::Codec::Opus);
    opus.dtmf_send = 101;
    ASSERT_TRUE(s->change_codec(opus, codec::Codec::Opus, 20, false, at_ms(10)));
    for (std::uint64_t i = 1; i < 8; ++i) send(960, i * 20);
    const std::vector<std::pair<bool, std::uint16_t>> want{{false, 160}, {false, 1920}, {false, 2880}, {false, 3840},
                                                           {true, 4800},  {true, 4800},  {true, 4800}};
    EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace kelvor::session_test

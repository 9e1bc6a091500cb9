// Packets longer or shorter than the call's frame, played out frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kelvor-media/codec/playout.hpp"
#include "kelvor-media/g711/law.hpp"
#include "kelvor-media/g722/g722.hpp"
#include "kelvor-media/opus/opus_codec.hpp"

namespace {

using kelvor::codec::PacketPlayout;
using Pcm = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

Pcm tone(std::size_t n, double rate) {
    Pcm v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / rate));
    return v;
}

struct Played {
    Pcm samples;
    std::size_t frames = 0;
};

// Plays frames until the packet is used up; each frame is checked to end in
// zeros where the packet ran out.
Played play_all(PacketPlayout& playout, std::size_t frame) {
    Played played;
    while (playout.held() > 0) {
        Pcm out(frame, 0x3333);
        const std::size_t real = playout.play(out);
        for (std::size_t i = real; i < frame; ++i) EXPECT_EQ(out[i], 0) << "stale sample " << i;
        played.samples.insert(played.samples.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(real));
        ++played.frames;
    }
    return played;
}

TEST(PacketPlayout, PlaysLongAndShortG711AndG722PacketsWhole) {
    struct Case {
        const char* name;
        bool g722;
        std::size_t packet_ms;
        std::size_t frame_ms;
        std::size_t frames;
    };
    for (const Case c : {Case{"G.711 40 ms in 20 ms frames", false, 40, 20, 2},
                         Case{"G.711 30 ms in 20 ms frames", false, 30, 20, 2},
                         Case{"G.711 10 ms in 20 ms frames", false, 10, 20, 1},
                         Case{"G.722 60 ms in 20 ms frames", true, 60, 20, 3},
                         Case{"G.722 10 ms in 20 ms frames", true, 10, 20, 1}}) {
        SCOPED_TRACE(c.name);
        const double rate = c.g722 ? 16000 : 8000;
        const std::size_t per_ms = c.g722 ? 16 : 8;
        const Pcm sent = tone(c.packet_ms * per_ms, rate);
        Bytes payload(c.packet_ms * 8);
        Pcm expected(sent.size());
        if (c.g722) {
            kelvor::g722::Encoder().encode_into(sent, payload);
            kelvor::g722::Decoder().decode_into(payload, expected);
        } else {
            kelvor::g711::Law(kelvor::g711::Law::Mu).encode_into(sent, payload);
            kelvor::g711::Law(kelvor::g711::Law::Mu).decode_into(payload, expected);
        }

        PacketPlayout playout;
        // A previous, longer packet leaves samples behind in the buffer.
        Pcm old(PacketPlayout::capacity, 0x7777);
        std::copy(old.begin(), old.end(), playout.room().begin());
        playout.filled(old.size());

        const auto room = playout.room();
        const std::size_t n = c.g722 ? kelvor::g722::Decoder().decode_into(payload, room)
                                     : kelvor::g711::Law(kelvor::g711::Law::Mu).decode_into(payload, room);
        playout.filled(n);
        const Played played = play_all(playout, c.frame_ms * per_ms);
        EXPECT_EQ(played.frames, c.frames);
        EXPECT_EQ(played.samples, expected);
    }
}

TEST(PacketPlayout, PlaysA60msOpusPacketAsThreeFrames) {
    using namespace kelvor::opus;
    auto encoder = Encoder::create(Rate::Hz48000, Duration::Us60000);
    ASSERT_TRUE(encoder);
    const Pcm sent = tone(2880, 48000);
    Bytes packet(1275);
    packet.resize(encoder->encode(sent, packet).value());

    auto reference = Decoder::create(Rate::Hz48000, Duration::Us20000);
    Pcm whole(5760);
    const std::size_t decoded = reference->decode(packet, whole).value();
    ASSERT_EQ(decoded, 2880u);
    whole.resize(decoded);

    // A call on 20 ms frames receives it.
    auto call = Decoder::create(Rate::Hz48000, Duration::Us20000);
    PacketPlayout playout;
    playout.filled(call->decode(packet, playout.room()).value());
    EXPECT_EQ(playout.held(), 2880u);
    const Played played = play_all(playout, 960);
    EXPECT_EQ(played.frames, 3u);
    EXPECT_EQ(played.samples, whole);
}

TEST(PacketPlayout, AnOversizedPacketIsBounded) {
    const Bytes flood(20000, 0x55);
    PacketPlayout playout;
    const std::size_t n = kelvor::g711::Law(kelvor::g711::Law::A).decode_into(flood, playout.room());
    EXPECT_EQ(n, PacketPlayout::capacity);
    playout.filled(n);
    EXPECT_EQ(play_all(playout, 160).samples.size(), PacketPlayout::capacity);

    playout.filled(PacketPlayout::capacity + 1000);  // a caller's miscount cannot read past the buffer
    EXPECT_EQ(playout.held(), PacketPlayout::capacity);
    playout.clear();
    Pcm out(160, 0x3333);
    EXPECT_EQ(playout.play(out), 0u);
    EXPECT_EQ(out, Pcm(160, 0));
}

}  // namespace

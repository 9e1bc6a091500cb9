// The Opus layer over libopus: its refusals, the FEC inspector checked
// against libopus's own packet parser and decoder, and FEC recovery.
#include <gtest/gtest.h>

#include <opus.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kelvor-media/opus/opus_codec.hpp"

namespace {

using namespace kelvor::opus;
using Kind = CodecError::Kind;
using Bytes = std::vector<std::uint8_t>;
using Pcm = std::vector<std::int16_t>;

// A voiced sound: a 120 Hz pulse train through two formant resonators with a
// syllable-rate envelope, so the encoder's voice detector treats it as speech.
Pcm voiced(std::size_t n, double rate = 48000) {
    // Sets up a two-pole filter. The pole radius r shrinks as the bandwidth grows and stays below
    // 1 for a positive one, so the ringing dies away.
    auto resonator = [&](double f, double bw, double& a1, double& a2) {
        const double r = std::exp(-std::numbers::pi * bw / rate);
        a1 = 2 * r * std::cos(2 * std::numbers::pi * f / rate);
        a2 = -r * r;
    };
    double a1, a2, b1, b2;
    resonator(700, 130, a1, a2);
    resonator(1200, 150, b1, b2);
    Pcm v(n);
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0, phase = 0;
    // 400 samples between pulses at 48 kHz.
    const double period = rate / 120;
    for (std::size_t i = 0; i < n; ++i) {
        double x = 0;
        if (++phase >= period) {
            // Subtracting the period instead of resetting to 0 keeps the fraction, so the pitch
            // holds at rates where 120 does not divide evenly, such as 8000.
            phase -= period;
            x = 1;
        }
        const double y = x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        // The second resonator is fed by the first one's output, so both peaks shape the same
        // pulses.
        const double z = y + b1 * z1 + b2 * z2;
        z2 = z1;
        z1 = z;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * i / rate);
        // Clamped before the cast, because a value outside 16 bits would not survive the
        // conversion.
        v[i] = static_cast<std::int16_t>(std::lround(std::clamp(z * 300 * envelope, -32000.0, 32000.0)));
    }
    return v;
}

// One encoder setup; the name labels failures. Loss is the expected loss in percent.
struct StreamSettings {
    const char* name;
    bool fec;
    std::uint32_t loss;
    std::uint32_t bitrate;  // 0: libopus's default
};

std::vector<Bytes> encode_stream(const StreamSettings& s, Duration duration = Duration::Us20000,
                                 std::size_t seconds = 3) {
    // This function returns a value, so it can use only EXPECT checks: the ASSERT macros need a
    // void function.
    auto e = Encoder::create(Rate::Hz48000, duration);
    EXPECT_TRUE(e.has_value());
    EXPECT_TRUE(e->set_inband_fec(s.fec).has_value());
    EXPECT_TRUE(e->set_expected_loss(s.loss).has_value());
    if (s.bitrate) {
        EXPECT_TRUE(e->set_bitrate(s.bitrate).has_value());
    }
    const Pcm pcm = voiced(48000 * seconds);
    std::vector<Bytes> packets;
    // Steps through whole frames only and drops a shorter tail. Three seconds at 20 ms give 150
    // packets.
    for (std::size_t at = 0; at + e->frame_samples() <= pcm.size(); at += e->frame_samples()) {
        // 1275 bytes is the largest Opus frame, so the output size is not what limits the encoder
        // here.
        Bytes out(1275);
        const auto n = e->encode(std::span(pcm).subspan(at, e->frame_samples()), out);
        EXPECT_TRUE(n.has_value());
        // A failed encode leaves an empty packet in its place, so packet numbers still match frame
        // numbers.
        out.resize(n.value_or(0));
        packets.push_back(std::move(out));
    }
    return packets;
}

// Returns a fresh decoder with no history. Decoding depends on earlier packets, so the comparisons
// below give each path its own.
Decoder decoder_20ms() { return *Decoder::create(Rate::Hz48000, Duration::Us20000); }

TEST(Opus, LibopusCodesMapByTable) {
    struct Case {
        int code;
        Kind kind;
    };
    // The table covers libopus's named errors and codes outside them: -8, -9 and INT_MIN must fall
    // to Internal.
    for (const Case c : {Case{OPUS_BAD_ARG, Kind::Rejected}, Case{OPUS_BUFFER_TOO_SMALL, Kind::BufferTooSmall},
                         Case{OPUS_INTERNAL_ERROR, Kind::Internal}, Case{OPUS_INVALID_PACKET, Kind::InvalidPacket},
                         Case{OPUS_UNIMPLEMENTED, Kind::Internal}, Case{OPUS_INVALID_STATE, Kind::Internal},
                         Case{OPUS_ALLOC_FAIL, Kind::OutOfMemory}, Case{-8, Kind::Internal}, Case{-9, Kind::Internal},
                         Case{INT_MIN, Kind::Internal}}) {
        const CodecError e = CodecError::from_libopus(c.code, 77);
        EXPECT_EQ(e.kind, c.kind) << "code " << c.code;
        // The 77 passed in is kept only for the one kind that reports a size; elsewhere it must be
        // dropped to 0.
        EXPECT_EQ(e.supplied, c.kind == Kind::BufferTooSmall ? 77u : 0u) << "code " << c.code;
    }
}

TEST(Opus, SentencesNameTheValues) {
    struct Case {
        CodecError error;
        const char* sentence;
    };
    // Whole sentences are compared, so the order of arguments counts: frame_length takes the
    // expected 960 first, but the sentence names the supplied 961 first.
    for (const Case& c : {
             Case{CodecError::unsupported_rate(44100), "44100 Hz is not one of the five rates Opus runs at"},
             Case{CodecError::unsupported_frame(30000), "30000 us is not a frame duration Opus cuts"},
             Case{CodecError::unsupported_bitrate(5999), "5999 bit/s is outside 6000 to 510000"},
             Case{CodecError::unsupported_loss(101), "a loss estimate of 101 is not a percentage"},
             Case{CodecError::frame_length(960, 961), "a frame of 961 samples, 960 expected"},
             Case{CodecError::buffer_too_small(12), "a buffer of 12, which is too short"},
             Case{CodecError::invalid_packet(), "not a decodable Opus packet"},
             Case{CodecError::rejected(), "libopus refused an argument"},
             Case{CodecError::out_of_memory(), "libopus could not allocate"},
             Case{CodecError::internal(), "libopus failed internally"},
         })
        EXPECT_EQ(c.error.message(), c.sentence);
}

TEST(Opus, RatesDurationsAndCallFrames) {
    EXPECT_EQ(frame_samples(Rate::Hz48000, Duration::Us20000), 960u);
    EXPECT_EQ(frame_samples(Rate::Hz8000, Duration::Us20000), 160u);
    // 8000 samples a second for 2500 us is exactly 20 samples.
    EXPECT_EQ(frame_samples(Rate::Hz8000, Duration::Us2500), 20u);
    EXPECT_EQ(frame_samples(Rate::Hz12000, Duration::Us60000), 720u);
    EXPECT_EQ(rate_from_hertz(24000), Rate::Hz24000);
    EXPECT_EQ(rate_from_hertz(44100), std::unexpected(CodecError::unsupported_rate(44100)));
    EXPECT_EQ(duration_from_micros(2500), Duration::Us2500);
    EXPECT_EQ(duration_from_micros(30000), std::unexpected(CodecError::unsupported_frame(30000)));

    struct Case {
        std::uint32_t millis;
        std::optional<Duration> duration;
        std::uint32_t micros;
    };
    // The micros are read only where no duration is expected. 4294968 ms is 4294968000 us, more
    // than 32 bits hold: wrapped it would be reported as 704, so the error saturates at
    // 4294967295.
    for (const Case c : {Case{5, Duration::Us5000, 0}, Case{10, Duration::Us10000, 0}, Case{20, Duration::Us20000, 0},
                         Case{40, Duration::Us40000, 0}, Case{60, Duration::Us60000, 0}, Case{30, {}, 30000},
                         Case{0, {}, 0}, Case{4294968, {}, 4294967295u}, Case{UINT32_MAX, {}, 4294967295u}}) {
        const auto d = call_duration(c.millis);
        if (c.duration)
            EXPECT_EQ(d, *c.duration) << c.millis;
        else
            EXPECT_EQ(d, std::unexpected(CodecError::unsupported_frame(c.micros))) << c.millis;
    }
}

TEST(Opus, EncoderRefusesBadArgumentsAndStaysUsable) {
    auto mono = Encoder::create(Rate::Hz48000, Duration::Us20000);
    auto stereo = Encoder::stereo(Rate::Hz48000, Duration::Us20000);
    ASSERT_TRUE(mono && stereo);
    EXPECT_EQ(stereo->channels(), 2);
    Bytes out(1275);
    struct Case {
        Encoder* encoder;
        std::size_t samples;
        std::optional<CodecError> error;
    };
    // The length is counted over both channels, so a stereo frame needs 1920 samples and 960 is
    // refused. The same encoders take correct frames after refusing wrong ones.
    for (const Case& c : {Case{&*mono, 959, CodecError::frame_length(960, 959)},
                          Case{&*mono, 961, CodecError::frame_length(960, 961)}, Case{&*mono, 960, {}},
                          Case{&*stereo, 960, CodecError::frame_length(1920, 960)}, Case{&*stereo, 1920, {}}}) {
        const Pcm pcm = voiced(c.samples);
        const auto n = c.encoder->encode(pcm, out);
        if (c.error)
            EXPECT_EQ(n, std::unexpected(*c.error)) << c.samples;
        else
            EXPECT_GT(n.value_or(0), 0u) << c.samples;
    }
    // An output with no room is refused with its size, 0.
    EXPECT_EQ(mono->encode(voiced(960), {}), std::unexpected(CodecError::buffer_too_small(0)));

    struct Setting {
        std::uint32_t value;
        bool bitrate_ok;
        bool loss_ok;
    };
    // Each value goes to both setters. Bitrate accepts 6000 to 510000 and loss 0 to 100, so the
    // values sit on both sides of the four limits and none suits both.
    for (const Setting s : {Setting{0, false, true}, Setting{100, false, true}, Setting{101, false, false},
                            Setting{5999, false, false}, Setting{6000, true, false}, Setting{510000, true, false},
                            Setting{510001, false, false}}) {
        const auto bitrate = mono->set_bitrate(s.value);
        EXPECT_EQ(bitrate.has_value(), s.bitrate_ok) << s.value;
        if (!s.bitrate_ok) {
            EXPECT_EQ(bitrate.error(), CodecError::unsupported_bitrate(s.value));
        }
        const auto loss = mono->set_expected_loss(s.value);
        EXPECT_EQ(loss.has_value(), s.loss_ok) << s.value;
        if (!s.loss_ok) {
            EXPECT_EQ(loss.error(), CodecError::unsupported_loss(s.value));
        }
    }
    // The refused settings must leave the encoder working. At 510000 bit/s, the last bitrate
    // accepted, a 20 ms frame is at most 1275 bytes, just what the buffer holds.
    EXPECT_GT(mono->encode(voiced(960), out).value_or(0), 0u);
}

TEST(Opus, PreSkipIsTheLookaheadAt48k) {
    for (Rate rate : {Rate::Hz8000, Rate::Hz12000, Rate::Hz16000, Rate::Hz24000, Rate::Hz48000}) {
        const auto e = Encoder::create(rate, Duration::Us20000);
        ASSERT_TRUE(e);
        const std::uint32_t lookahead = e->lookahead().value();
        const std::uint64_t r = hertz(rate);
        // The lookahead is counted at the encoder's rate and the pre-skip at 48 kHz, rounded up.
        // The five rates all divide 48000, so the expected value is an exact multiple.
        EXPECT_EQ(e->pre_skip().value(), (std::uint64_t{lookahead} * 48000 + r - 1) / r) << r;
        if (rate == Rate::Hz48000) {
            EXPECT_EQ(e->pre_skip().value(), lookahead);
        }
        // The lookahead is libopus's own choice, so the worked number, 104 * 3 = 312, is checked
        // only when it applies.
        if (rate == Rate::Hz16000 && lookahead == 104) {
            EXPECT_EQ(e->pre_skip().value(), 312);
        }
    }
}

TEST(Opus, DecoderRefusesBadArgumentsAndStaysUsable) {
    Decoder d = decoder_20ms();
    // One second gives 50 packets; the fourth is an ordinary one from the middle of the stream.
    const Bytes packet = encode_stream({"call", true, 5, 0}, Duration::Us20000, 1).at(3);
    Pcm frame(960), long_frame(961), short_frame(959);
    // libopus itself takes a missing packet as a loss and conceals it, so the wrapper has to
    // refuse an empty one before the call.
    EXPECT_EQ(d.decode({}, frame), std::unexpected(CodecError::invalid_packet()));
    EXPECT_EQ(d.decode(packet, short_frame), std::unexpected(CodecError::buffer_too_small(959)));
    // conceal and recover want exactly one frame, since the length of the output tells how much
    // time was lost. decode reports a short output as a buffer too small instead.
    EXPECT_EQ(d.conceal(long_frame), std::unexpected(CodecError::frame_length(960, 961)));
    EXPECT_EQ(d.recover({}, frame), std::unexpected(CodecError::invalid_packet()));
    EXPECT_EQ(d.recover(packet, short_frame), std::unexpected(CodecError::frame_length(960, 959)));
    // libopus's own refusal: a code 3 packet declaring no frames.
    const Bytes no_frames{0x0b, 0x00, 0x40};
    EXPECT_EQ(d.decode(no_frames, frame), std::unexpected(CodecError::invalid_packet()));
    // The same decoder is used after six refusals, so this shows that none of them left it broken.
    EXPECT_EQ(d.decode(packet, frame), 960u);
    EXPECT_EQ(d.conceal(frame), 960u);
    EXPECT_EQ(d.recover(packet, frame), 960u);
}

// The first frame's first byte carries the SILK header bits most significant
// first: the voice-activity flags, then the LBRR flag, per channel.
TEST(Opus, CarriesFecReadsTheSilkHeaderBits) {
    // The low two bits of the first byte are the code: 0 is one frame, 1 two equal frames, 2 two
    // frames with a length for the first, 3 a count byte. Bit 2 means stereo, and the top five
    // bits choose mode and duration.
    struct Case {
        const char* name;
        Bytes packet;
        bool fec;
    };
    // SILK has one VAD bit per 20 ms, so the mono LBRR bit moves: 0x40 up to 20 ms, 0x20 at 40 ms,
    // 0x10 at 60 ms. Stereo at 20 ms has 0x40 and 0x10. In the padded case, count byte 0x41 means
    // padding and one frame; a padding length of 2 drops the last two bytes and leaves 0x40 as the
    // frame.
    const std::vector<Case> cases{
        {"empty", {}, false},
        {"TOC only", {0x08}, false},
        {"SILK 20 ms, LBRR set", {0x08, 0x40}, true},
        {"SILK 20 ms, only VAD set", {0x08, 0x80}, false},
        {"SILK 10 ms, LBRR set", {0x00, 0x7f}, true},
        {"SILK 40 ms, LBRR after two VAD bits", {0x10, 0x20}, true},
        {"SILK 40 ms, second VAD bit only", {0x10, 0x40}, false},
        {"SILK 60 ms, LBRR after three VAD bits", {0x18, 0x10}, true},
        {"SILK 60 ms, third VAD bit only", {0x18, 0x20}, false},
        {"SILK stereo, LBRR on the second channel", {0x0c, 0x10}, true},
        {"SILK stereo, VAD on the second channel only", {0x0c, 0xa0}, false},
        {"hybrid, LBRR set", {0x60, 0x40}, true},
        {"hybrid 20 ms FB, LBRR set", {0x78, 0x7f, 0x12}, true},
        {"CELT only, bits set", {0x80, 0xff, 0xff}, false},
        {"CELT only FB 20 ms", {0xf8, 0x40}, false},
        {"code 1: first half", {0x09, 0x40, 0x00}, true},
        {"code 1: LBRR only in the second half", {0x09, 0x00, 0x40}, false},
        {"code 2: one-byte length", {0x0a, 0x01, 0x40, 0x00}, true},
        {"code 2: length runs past the end", {0x0a, 0x05, 0x40}, false},
        {"code 2: length byte missing", {0x0a}, false},
        {"code 2: two-byte length cut short", {0x0a, 0xfc}, false},
        {"code 3: no count byte", {0x0b}, false},
        {"code 3: zero frames", {0x0b, 0x00, 0x40}, false},
        {"code 3 CBR: two frames", {0x0b, 0x02, 0x40, 0x00}, true},
        {"code 3 padded", {0x0b, 0x41, 0x02, 0x40, 0x00, 0x00}, true},
        {"code 3 padding longer than the packet", {0x0b, 0x41, 0x05, 0x40}, false},
        {"code 3 padding length runs to the end", {0x0b, 0x41, 0xff}, false},
        {"code 3 padding eats the frame", {0x0b, 0x41, 0x01, 0x40}, false},
        {"code 3 VBR: two frames", {0x0b, 0x82, 0x01, 0x40, 0x00}, true},
        {"code 3 VBR: first length past the end", {0x0b, 0x82, 0x09, 0x40}, false},
        {"code 3 VBR: three frames, lengths skipped", {0x0b, 0x83, 0x01, 0x01, 0x40, 0x00, 0x00}, true},
        {"code 3 VBR: length fields cut short", {0x0b, 0x83, 0x01}, false},
        {"code 3 VBR: one frame is the rest", {0x0b, 0x81, 0x40}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(carries_fec(c.packet), c.fec) << c.name;
}

// Where libopus accepts a packet, our first frame is libopus's first frame.
TEST(Opus, FirstFrameAgreesWithOpusPacketParse) {
    // Returns whether libopus accepted the packet, so that callers can count the useful cases;
    // mismatches are recorded as test failures inside.
    auto agrees = [](const Bytes& packet) {
        // 48 is the most frames a packet can hold: 120 ms of 2.5 ms frames.
        const unsigned char* frames[48];
        opus_int16 sizes[48];
        unsigned char toc;
        const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), &toc, frames,
                                            sizes, nullptr);
        const auto ours = first_frame(packet);
        // Holds for rejected packets too: whatever view is returned must lie inside the packet.
        if (ours) {
            EXPECT_GE(ours->data(), packet.data());
            EXPECT_LE(ours->data() + ours->size(), packet.data() + packet.size());
        }
        if (count <= 0) return false;
        // libopus accepts frames of zero bytes, but such a frame has no header bits to read, so
        // our side reports none.
        if (sizes[0] == 0) {
            EXPECT_FALSE(ours.has_value());
        } else if (ours) {
            EXPECT_EQ(ours->data(), frames[0]);
            EXPECT_EQ(ours->size(), static_cast<std::size_t>(sizes[0]));
        } else {
            ADD_FAILURE() << "libopus found a first frame of " << sizes[0] << " bytes";
        }
        return true;
    };

    // Real packets, and the same frames regrouped by libopus's repacketizer
    // into code 1 and code 3 packets, with and without padding.
    const auto packets = encode_stream({"call", true, 5, 0}, Duration::Us10000, 1);
    std::size_t checked = 0;
    for (std::size_t i = 0; i + 3 < packets.size(); i += 3) {
        EXPECT_TRUE(agrees(packets[i]));
        for (std::size_t group : {2u, 3u}) {
            // The repacketizer joins only frames of one configuration.
            if (packets[i][0] >> 2 != packets[i + group - 1][0] >> 2 || packets[i][0] >> 2 != packets[i + 1][0] >> 2)
                continue;
            OpusRepacketizer* rp = opus_repacketizer_create();
            for (std::size_t j = 0; j < group; ++j)
                ASSERT_EQ(opus_repacketizer_cat(rp, packets[i + j].data(),
                                                static_cast<opus_int32>(packets[i + j].size())),
                          OPUS_OK);
            // Three frames of at most 1275 bytes are 3825, which leaves room for the headers.
            Bytes joined(4000);
            const int n = opus_repacketizer_out(rp, joined.data(), static_cast<opus_int32>(joined.size()));
            opus_repacketizer_destroy(rp);
            ASSERT_GT(n, 0);
            joined.resize(static_cast<std::size_t>(n));
            EXPECT_TRUE(agrees(joined));
            // One padding length byte can stand for at most 254 bytes, so 300 and 700 force the
            // length to run over several bytes.
            for (std::size_t pad : {1u, 300u, 700u}) {
                Bytes padded = joined;
                padded.resize(joined.size() + pad);
                // Pads in place: the buffer is already at its new size, and n tells libopus where
                // the packet used to end.
                ASSERT_EQ(opus_packet_pad(padded.data(), n, static_cast<opus_int32>(padded.size())), OPUS_OK);
                EXPECT_TRUE(agrees(padded));
                // Padding goes behind the frames, so the first frame and the answer drawn from it
                // must not change.
                EXPECT_EQ(carries_fec(padded), carries_fec(joined));
                checked += 2;
            }
        }
    }
    // Guards against the configuration check above skipping nearly all groups, which would let the
    // test pass on little evidence.
    EXPECT_GT(checked, 100u);

    // Arbitrary bytes behind every TOC frame-count code.
    std::uint32_t seed = 7;
    std::size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        // A linear congruential generator that wraps at 32 bits, started from a fixed seed so that
        // a failure repeats. Only the top byte is used, because the low bits of such a generator
        // repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        // Lengths run from 1 to 12, so each packet has a first byte but many end in the middle of
        // their length fields.
        Bytes packet(1 + (seed >> 24) % 12);
        for (auto& b : packet) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        if (agrees(packet)) ++accepted;
    }
    EXPECT_GT(accepted, 1000u);
}

// libopus's decoder tells whether a packet held LBRR data: recovering from it
// then differs from plain concealment. Our inspector gives the same answer.
TEST(Opus, CarriesFecMatchesWhatLibopusRecovers) {
    for (const StreamSettings& s : {StreamSettings{"call settings", true, 5, 0},
                                    StreamSettings{"24 kbit/s, 20 % loss", true, 20, 24000},
                                    StreamSettings{"FEC off", false, 20, 24000}}) {
        SCOPED_TRACE(s.name);
        const auto packets = encode_stream(s);
        std::size_t carrying = 0, agreeing = 0, cases = 0;
        // k is the packet treated as lost and k + 1 the one that may carry its copy, so the loop
        // stops one packet early.
        for (std::size_t k = 1; k + 1 < packets.size(); k += 2) {
            Decoder concealing = decoder_20ms();
            Decoder recovering = decoder_20ms();
            Pcm a(960), b(960);
            // Up to four packets of history. Taking the maximum first avoids unsigned wrap: k = 1
            // starts at 0, k = 9 at 5.
            for (std::size_t j = std::max<std::size_t>(k, 4) - 4; j < k; ++j) {
                ASSERT_TRUE(concealing.decode(packets[j], a));
                ASSERT_TRUE(recovering.decode(packets[j], b));
            }
            // Both decoders have seen the same packets, so a difference between a and b comes from
            // this last call alone.
            ASSERT_TRUE(concealing.conceal(a));
            ASSERT_TRUE(recovering.recover(packets[k + 1], b));
            const bool fec = carries_fec(packets[k + 1]);
            carrying += fec;
            // Agreement means that FEC was reported exactly when the recovered frame differs from
            // the concealed one.
            agreeing += fec == (a != b);
            ++cases;
        }
        // Two disagreements are tolerated, as comparing output is only indirect evidence: both
        // paths may happen to give equal samples.
        EXPECT_GE(agreeing, cases - 2);
        if (!s.fec) {
            EXPECT_EQ(carrying, 0u);
        } else if (s.bitrate) {
            // With 20 % loss and a set bitrate more than half must carry FEC, while the call
            // settings need only one such packet. Without these bounds, a stream with no FEC could
            // pass.
            EXPECT_GT(carrying, cases / 2);
        } else {
            EXPECT_GT(carrying, 0u);
        }
    }
}

// Sum of squared differences over the length of a; b must be at least as long. Doubles hold the
// squares without overflow.
double error_energy(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
    double e = 0;
    for (std::size_t i = 0; i < a.size(); ++i) e += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return e;
}

// A dropped packet rebuilt from the next packet's FEC sounds closer to what
// was sent than libopus's concealment of it.
TEST(Opus, FecRecoveryBeatsConcealment) {
    const auto packets = encode_stream({"24 kbit/s, 20 % loss", true, 20, 24000});
    double concealed = 0, recovered = 0, signal = 0;
    std::size_t drops = 0;
    for (std::size_t k = 10; k + 1 < packets.size(); k += 7) {
        // Drops where the next packet has nothing to recover from would only compare concealment
        // with itself.
        if (!carries_fec(packets[k + 1])) continue;
        // Three decoders replay the stream from its start: one hears packet k and gives the
        // reference, one conceals it, and one rebuilds it from packet k + 1.
        Decoder whole = decoder_20ms(), concealing = decoder_20ms(), recovering = decoder_20ms();
        Pcm reference(960), a(960), b(960);
        for (std::size_t j = 0; j < k; ++j) {
            ASSERT_TRUE(whole.decode(packets[j], reference));
            ASSERT_TRUE(concealing.decode(packets[j], a));
            ASSERT_TRUE(recovering.decode(packets[j], b));
        }
        ASSERT_TRUE(whole.decode(packets[k], reference));
        ASSERT_TRUE(concealing.conceal(a));
        ASSERT_TRUE(recovering.recover(packets[k + 1], b));
        concealed += error_energy(reference, a);
        recovered += error_energy(reference, b);
        // Measured against silence, the error is the energy of the reference itself.
        signal += error_energy(reference, Pcm(960, 0));
        ++drops;
    }
    // About 20 positions are tried in 150 packets, so at least half must have had FEC.
    ASSERT_GE(drops, 10u);
    // Energies are summed over the drops before the ratio is taken, so loud frames weigh more and
    // a nearly silent one cannot dominate.
    const double concealed_snr = 10 * std::log10(signal / concealed);
    const double recovered_snr = 10 * std::log10(signal / recovered);
    // 3 dB means that recovery leaves about half the error energy of concealment, or less.
    EXPECT_GT(recovered_snr, concealed_snr + 3) << "concealed " << concealed_snr << " dB";
}

}  // namespace

// G.729 on its own: the basic operators' saturation, the imported tables,
// payload framing, concealment, comfort noise and the Annex B frame choice.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "g729_signals.hpp"
#include "kelvor-media/g729/arith.hpp"
#include "kelvor-media/g729/decoder.hpp"
#include "kelvor-media/g729/encoder.hpp"
#include "kelvor-media/g729/tables.hpp"

namespace {

namespace a = kelvor::g729::arith;
using kelvor::g729::Block;
using kelvor::g729::Decoder;
using kelvor::g729::Parameters;
using kelvor::g729::encoder::Encoder;
using kelvor::g729::encoder::Frame;

struct Op16 {
    const char* name;
    std::int32_t got;
    std::int32_t want;
};

TEST(G729Arith, SaturatesAsTheStandardOperatorsDo) {
    const Op16 cases[] = {
        {"add max+1", a::add(32767, 1), 32767},
        {"add min-1", a::add(-32768, -1), -32768},
        {"sub min-1", a::sub(-32768, 1), -32768},
        {"sub max-(-1)", a::sub(32767, -1), 32767},
        {"negate min", a::negate(-32768), 32767},
        {"abs min", a::abs_s(-32768), 32767},
        {"mult min*min", a::mult(-32768, -32768), 32767},
        {"mult rounds down", a::mult(-1, 1), -1},
        {"mult_r min*min", a::mult_r(-32768, -32768), 32767},
        {"mult_r rounds", a::mult_r(1, 16384), 1},
        {"shl saturates up", a::shl(16384, 1), 32767},
        {"shl saturates down", a::shl(-16385, 1), -32768},
        {"shl huge count", a::shl(1, 40), 32767},
        {"shl negative count shifts right", a::shl(-4, -1), -2},
        {"shr past the width keeps the sign", a::shr(-5, 20), -1},
        {"shr_r rounds", a::shr_r(3, 1), 2},
        {"round_h max", a::round_h(a::max_32), 32767},
        {"norm_s one", a::norm_s(1), 14},
        {"norm_s minus one", a::norm_s(-1), 15},
        {"norm_s min", a::norm_s(-32768), 0},
        {"norm_l one", a::norm_l(1), 30},
        {"norm_l zero", a::norm_l(0), 0},
        {"divide half", a::divide(1, 2), 16384},
        {"divide equal", a::divide(7, 7), 32767},
        {"divide numerator above denominator", a::divide(3, 2), 0},
        {"divide negative numerator", a::divide(-1, 2), 0},
        {"divide zero denominator", a::divide(1, 0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    const struct {
        const char* name;
        std::int32_t got;
        std::int32_t want;
    } longs[] = {
        {"l_mult min*min", a::l_mult(-32768, -32768), a::max_32},
        {"l_add max+1", a::l_add(a::max_32, 1), a::max_32},
        {"l_sub min-1", a::l_sub(a::min_32, 1), a::min_32},
        {"l_mac saturates", a::l_mac(a::max_32 - 1, 2, 2), a::max_32},
        {"l_msu saturates", a::l_msu(a::min_32 + 1, 2, 2), a::min_32},
        {"l_negate min", a::l_negate(a::min_32), a::max_32},
        {"l_abs min", a::l_abs(a::min_32), a::max_32},
        {"l_shl saturates up", a::l_shl(0x40000000, 1), a::max_32},
        {"l_shl saturates down", a::l_shl(-0x40000001, 1), a::min_32},
        {"l_shl minus one by 31", a::l_shl(-1, 31), a::min_32},
        {"l_shr past the width", a::l_shr(-7, 40), -1},
        {"l_shr_r rounds", a::l_shr_r(3, 1), 2},
    };
    for (const auto& c : longs) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(G729Arith, CheckedShiftAndTheOverflowFlagReportSaturation) {
    EXPECT_TRUE(a::long_shift_left_checked(0x40000000, 1).saturated);
    EXPECT_EQ(a::long_shift_left_checked(0x20000000, 1).value, 0x40000000);
    EXPECT_FALSE(a::long_shift_left_checked(0x20000000, 1).saturated);
    EXPECT_FALSE(a::long_shift_left_checked(-8, -2).saturated);
    EXPECT_EQ(a::long_shift_left_checked(-8, -2).value, -2);

    bool overflow = false;
    std::int32_t acc = 0;
    for (int i = 0; i < 3; ++i) acc = a::l_mac(acc, 32767, 32767, overflow);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(acc, a::max_32);
    overflow = false;
    EXPECT_EQ(a::l_mult(-32768, -32768, overflow), a::max_32);
    EXPECT_TRUE(overflow);
}

TEST(G729Arith, SumsOfSquaresOfFullScaleSamplesSaturateUpward) {
    // (-32768)^2 doubled is 2^31: one past the 32-bit range, never negative.
    std::array<std::int16_t, 80> full{};
    full.fill(-32768);
    EXPECT_EQ(a::mac_squares(0, full.data(), 1), a::max_32);
    EXPECT_EQ(a::mac_squares(0, full.data(), 80), a::max_32);
    EXPECT_EQ(a::mac_squares(0, full.data(), 80, 2), a::max_32);
    EXPECT_EQ(a::mac_squares(a::min_32, full.data(), 1), 0);
    const std::array<std::int16_t, 2> mixed{-32768, 32767};
    EXPECT_EQ(a::mac_squares(-a::max_32, mixed.data(), 2), 2 * 32767 * 32767 + 1);
}

TEST(G729Arith, DoublePrecisionSplitRoundTrips) {
    for (std::int32_t v : {0, 1, -1, 123456789, -987654321, a::max_32 - 1, a::min_32 + 2}) {
        const auto s = a::Split::of(v);
        // The low half keeps 15 bits: the value comes back to within its last bit.
        EXPECT_LE(std::abs(static_cast<long long>(s.value()) - v), 1) << v;
    }
}

TEST(G729Tables, HoldEveryValueOfTheirFiles) {
    namespace t = kelvor::g729::tables;
    const struct {
        const char* name;
        std::size_t count;
        std::size_t declared;
    } tables[] = {
        {"lspcb1", t::lspcb1_count, sizeof t::lspcb1 / sizeof(std::int16_t)},
        {"lspcb2", t::lspcb2_count, sizeof t::lspcb2 / sizeof(std::int16_t)},
        {"fg", t::fg_count, sizeof t::fg / sizeof(std::int16_t)},
        {"noise_fg", t::noise_fg_count, sizeof t::noise_fg / sizeof(std::int16_t)},
        {"gbk1", t::gbk1_count, sizeof t::gbk1 / sizeof(std::int16_t)},
        {"gbk2", t::gbk2_count, sizeof t::gbk2 / sizeof(std::int16_t)},
        {"hamwindow", t::hamwindow_count, sizeof t::hamwindow / sizeof(std::int16_t)},
        {"inter_3l", t::inter_3l_count, sizeof t::inter_3l / sizeof(std::int16_t)},
        {"tab_zone", t::tab_zone_count, sizeof t::tab_zone / sizeof(std::int16_t)},
        {"tab_Sidgain", t::tab_Sidgain_count, sizeof t::tab_Sidgain / sizeof(std::int16_t)},
        {"L_coef", t::L_coef_count, sizeof t::L_coef / sizeof(std::int32_t)},
        {"vad_update_coef", t::vad_update_coef_count, sizeof t::vad_update_coef / sizeof(std::int16_t)},
    };
    for (const auto& tab : tables) EXPECT_EQ(tab.count, tab.declared) << tab.name;
    // The gain maps are each other's inverses and the frame layout sums to 80 bits.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t::imap1[t::map1[i]], i);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(t::imap2[t::map2[i]], i);
    int bits = 0;
    for (auto b : t::bitsno) bits += b;
    EXPECT_EQ(bits, 80);
    // The LSP search relies on first-stage entries never being negative.
    for (const auto& row : t::lspcb1) {
        for (auto v : row) ASSERT_GE(v, 0);
    }
}

std::vector<std::uint8_t> encode_all(Encoder& e, const std::vector<std::int16_t>& pcm) {
    std::vector<std::uint8_t> out;
    for (std::size_t f = 0; f + 80 <= pcm.size(); f += 80) {
        const Frame fr = e.encode(std::span<const std::int16_t>(pcm).subspan(f, 80));
        out.insert(out.end(), fr.bytes.begin(), fr.bytes.begin() + fr.size);
    }
    return out;
}

TEST(G729Payload, FramesDecodeAsThePayloadLengthSays) {
    Encoder e;
    const auto bytes = encode_all(e, g729_test::voiced(80 * 4, 1));
    ASSERT_EQ(bytes.size(), 40u);
    const std::array<std::uint8_t, 2> sid{0x12, 0x34};
    auto payload = [&](std::size_t speech, bool with_sid) {
        std::vector<std::uint8_t> p(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(speech));
        if (with_sid) p.insert(p.end(), sid.begin(), sid.end());
        return p;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::size_t room;
        std::size_t samples;
    } cases[] = {
        {"two frames", payload(20, false), 160, 160},
        {"two frames and a descriptor", payload(20, true), 240, 240},
        {"descriptor dropped without room", payload(20, true), 160, 160},
        {"descriptor alone", payload(0, true), 80, 80},
        {"five-byte tail ignored", payload(15, false), 80, 80},
        {"room for fewer frames than sent", payload(30, false), 160, 160},
        {"descriptor dropped when a frame did not fit", payload(20, true), 80, 80},
        {"empty", payload(0, false), 160, 0},
        {"one byte", payload(1, false), 160, 0},
    };
    for (const auto& c : cases) {
        Decoder d;
        std::vector<std::int16_t> out(c.room, 7777);
        EXPECT_EQ(d.decode_into(c.payload, out), c.samples) << c.name;
        // What was not decoded is silence, never what the buffer held before.
        for (std::size_t i = c.samples; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << c.name << " at " << i;
    }
}

TEST(G729Payload, ALongPacketDecodesFrameByFrameWhole) {
    Encoder e;
    const auto bytes = encode_all(e, g729_test::voiced(80 * 6, 2));
    std::vector<std::uint8_t> payload(bytes.begin(), bytes.begin() + 60);
    payload.push_back(0x5a);
    payload.push_back(0xa4);
    Decoder whole;
    std::vector<std::int16_t> out(80 * 7);
    ASSERT_EQ(whole.decode_into(payload, out), 80u * 7);

    Decoder one_by_one;
    std::vector<std::int16_t> expected;
    for (int f = 0; f < 6; ++f) {
        const Block b = one_by_one.decode(std::span<const std::uint8_t>(payload).subspan(f * 10, 10));
        expected.insert(expected.end(), b.begin(), b.end());
    }
    const Block n = one_by_one.noise(std::array<std::uint8_t, 2>{0x5a, 0xa4});
    expected.insert(expected.end(), n.begin(), n.end());
    EXPECT_EQ(out, expected);
}

TEST(G729Payload, ShortFrameReadsMissingBitsAsZero) {
    Encoder e;
    const auto bytes = encode_all(e, g729_test::voiced(80, 3));
    std::array<std::uint8_t, 10> padded{};
    std::copy_n(bytes.begin(), 6, padded.begin());
    Decoder short_frame;
    Decoder zero_padded;
    EXPECT_EQ(short_frame.decode(std::span<const std::uint8_t>(bytes).first(6)), zero_padded.decode(padded));
}

TEST(G729Encoder, EncodeIntoCodesWholeFramesThatFit) {
    const auto pcm = g729_test::voiced(160, 4);
    const struct {
        const char* name;
        std::size_t samples;
        std::size_t room;
        std::size_t bytes;
    } cases[] = {
        {"159 samples", 159, 20, 10},
        {"160 samples, 15-byte buffer", 160, 15, 10},
        {"160 samples, 20-byte buffer", 160, 20, 20},
        {"79 samples", 79, 20, 0},
        {"no room", 160, 9, 0},
    };
    for (const auto& c : cases) {
        Encoder e;
        std::vector<std::uint8_t> out(c.room);
        EXPECT_EQ(e.encode_into(std::span<const std::int16_t>(pcm).first(c.samples), out), c.bytes) << c.name;
    }
}

TEST(G729Encoder, WithoutAnnexBSilenceIsStillSpeechFrames) {
    Encoder e;
    const std::array<std::int16_t, 80> zeros{};
    for (int i = 0; i < 50; ++i) ASSERT_EQ(e.encode(zeros).size, 10) << "frame " << i;
}

TEST(G729Encoder, ParityBitMatchesTheFirstDelay) {
    Encoder e;
    const auto pcm = g729_test::voiced(80 * 50, 5);
    for (std::size_t f = 0; f + 80 <= pcm.size(); f += 80) {
        const Frame fr = e.encode(std::span<const std::int16_t>(pcm).subspan(f, 80));
        const auto p = Parameters::unpack(fr.view());
        int sum = 1;
        for (int bit = 2; bit <= 7; ++bit) sum += (p.values[2] >> bit) & 1;
        ASSERT_EQ(p.values[3], sum & 1) << "frame " << f / 80;
        EXPECT_EQ(p.pack(), fr.bytes);
    }
}

// The integer delay a first sub-frame index gives with fraction 0, and the
// index of a delay.
int first_delay(int index) { return index < 197 ? (index + 2) / 3 + 19 : index - 112; }
int second_delay(int first, int index) {
    int lowest = std::max(first - 5, 20);
    if (lowest + 9 > 143) lowest = 134;
    return lowest + (index + 2) / 3 - 1;
}
int index_of(int delay) { return delay <= 85 ? 3 * delay - 58 : delay + 112; }

TEST(G729Decoder, ParityErrorUsesThePreviousDelay) {
    Encoder e;
    const auto bytes = encode_all(e, g729_test::voiced(80 * 12, 6));
    const auto before = Parameters::unpack(std::span<const std::uint8_t>(bytes).subspan(100, 10));
    const int last_delay = second_delay(first_delay(before.values[2]), before.values[7]);

    auto frame = Parameters::unpack(std::span<const std::uint8_t>(bytes).subspan(110, 10));
    auto broken = frame;
    broken.values[3] ^= 1;
    auto repaired = frame;
    repaired.values[2] = static_cast<std::int16_t>(index_of(last_delay));
    repaired.values[3] = kelvor::g729::parity(repaired.values[2]);

    Decoder d1;
    Decoder d2;
    for (int f = 0; f < 11; ++f) {
        const auto chunk = std::span<const std::uint8_t>(bytes).subspan(f * 10, 10);
        d1.decode(chunk);
        d2.decode(chunk);
    }
    EXPECT_EQ(d1.decode(broken.pack()), d2.decode(repaired.pack()));
}

double block_rms(const Block& b) { return g729_test::rms(b.data(), b.size()); }

TEST(G729Decoder, LostSpeechFadesAndStaysSpeech) {
    Encoder e;
    const auto bytes = encode_all(e, g729_test::voiced(80 * 30, 7));
    Decoder d;
    for (int f = 0; f < 30; ++f) d.decode(std::span<const std::uint8_t>(bytes).subspan(f * 10, 10));
    std::vector<double> levels;
    for (int f = 0; f < 40; ++f) {
        levels.push_back(block_rms(d.conceal()));
        EXPECT_TRUE(d.last_was_speech());
    }
    EXPECT_GT(levels.front(), 100.0);
    EXPECT_LT(levels.back(), levels.front() / 10);
}

TEST(G729Decoder, LossAfterNoiseContinuesTheNoiseAtItsLevel) {
    auto e = Encoder::with_dtx();
    // The detector learns the background over its first frames: give it time.
    const auto pcm = g729_test::noise(8000 * 3, 8, 400);
    std::optional<std::array<std::uint8_t, 2>> sid;
    Decoder d;
    double noise_level = 0;
    for (std::size_t f = 0; f + 80 <= pcm.size(); f += 80) {
        const Frame fr = e.encode(std::span<const std::int16_t>(pcm).subspan(f, 80));
        if (fr.size == 10) {
            d.decode(fr.view());
        } else {
            noise_level = block_rms(fr.size == 2 ? d.noise(std::array<std::uint8_t, 2>{fr.bytes[0], fr.bytes[1]})
                                                 : d.untransmitted());
        }
    }
    ASSERT_FALSE(d.last_was_speech()) << "the encoder never settled on noise";
    double lost = 0;
    for (int f = 0; f < 20; ++f) {
        lost += block_rms(d.conceal());
        EXPECT_FALSE(d.last_was_speech());
    }
    lost /= 20;
    EXPECT_NEAR(g729_test::db(lost / noise_level), 0.0, 3.0);
}

TEST(G729Decoder, LouderSpeechGivesLouderComfortNoise) {
    double previous = 0;
    for (double gain : {30.0, 300.0, 3000.0}) {
        Encoder e;
        const auto bytes = encode_all(e, g729_test::voiced(80 * 20, 9, gain));
        Decoder d;
        for (int f = 0; f < 20; ++f) d.decode(std::span<const std::uint8_t>(bytes).subspan(f * 10, 10));
        // Untransmitted frames right after speech take their level from it.
        double level = 0;
        for (int f = 0; f < 10; ++f) level += block_rms(d.untransmitted());
        EXPECT_FALSE(d.last_was_speech());
        EXPECT_GT(level, previous) << gain;
        previous = level;
    }
}

std::string frame_kinds(Encoder& e, const std::vector<std::int16_t>& pcm) {
    std::string kinds;
    for (std::size_t f = 0; f + 80 <= pcm.size(); f += 80) {
        const Frame fr = e.encode(std::span<const std::int16_t>(pcm).subspan(f, 80));
        kinds += fr.size == 10 ? 'S' : fr.size == 2 ? 'D' : '.';
    }
    return kinds;
}

TEST(G729AnnexB, SilenceGivesADescriptorThenNothingWithDescriptorsSpacedApart) {
    auto e = Encoder::with_dtx();
    std::vector<std::int16_t> pcm = g729_test::noise(8000, 10, 300);
    const auto speech = g729_test::voiced(8000, 11, 600);
    pcm.insert(pcm.end(), speech.begin(), speech.end());
    const auto quiet = g729_test::noise(8000 * 4, 12, 300);
    pcm.insert(pcm.end(), quiet.begin(), quiet.end());
    const std::string kinds = frame_kinds(e, pcm);

    const std::string tail = kinds.substr(200);
    const auto first_silent = tail.find_first_not_of('S');
    ASSERT_NE(first_silent, std::string::npos) << kinds;
    EXPECT_EQ(tail[first_silent], 'D') << "the first silent frame after speech describes the noise";
    std::size_t last = std::string::npos;
    int descriptors = 0;
    int untransmitted = 0;
    for (std::size_t i = first_silent; i < tail.size(); ++i) {
        if (tail[i] == 'D') {
            if (last != std::string::npos && tail.substr(last, i - last).find('S') == std::string::npos) {
                EXPECT_GE(i - last, 3u) << "descriptors at " << last << " and " << i << ": " << tail;
            }
            last = i;
            ++descriptors;
        } else if (tail[i] == '.') {
            ++untransmitted;
        }
    }
    // Steady noise is mostly left untransmitted.
    EXPECT_GT(untransmitted, 5 * descriptors) << tail;
}

TEST(G729AnnexB, NoiseAfterTalkThatFollowsDigitalSilenceIsSilence) {
    // A call that opens with digital silence leaves the detector nothing to
    // learn the background from in its first frames; the steady noise after
    // the talk must still be told from speech.
    std::vector<std::int16_t> pcm(8000 / 2, 0);
    const auto talk = g729_test::voiced(8000 * 3, 9, 2000);
    pcm.insert(pcm.end(), talk.begin(), talk.end());
    const std::size_t noise_from = pcm.size() / 80;
    const auto n = g729_test::noise(8000 * 10, 10, 300);
    pcm.insert(pcm.end(), n.begin(), n.end());
    auto e = Encoder::with_dtx();
    std::size_t silent = 0;
    std::size_t noise_frames = 0;
    for (std::size_t f = 0; (f + 1) * 80 <= pcm.size(); ++f) {
        const Frame frame = e.encode(std::span<const std::int16_t>(pcm).subspan(f * 80, 80));
        if (f < noise_from) continue;
        ++noise_frames;
        if (frame.size != 10) ++silent;
    }
    EXPECT_GT(silent, noise_frames * 9 / 10) << silent << " of " << noise_frames << " noise frames sent as silence";
}

}  // namespace

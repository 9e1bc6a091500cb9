// G.722 at 64 kbit/s: our own round trip, and spandsp (an independent
// implementation) decoding our codes and coding for our decoder.
#include <gtest/gtest.h>

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kelvor-media/g722/g722.hpp"

namespace {

using kelvor::g722::Decoder;
using kelvor::g722::Encoder;
using Pcm = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t seconds = 16000;

Pcm sine(double hertz, double amplitude, std::size_t n = seconds) {
    Pcm v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hertz * i / 16000.0)));
    return v;
}

// Noise shaped like speech: most energy below 1 kHz, some up to 7 kHz, and a
// syllable-rate envelope.
Pcm speechlike(double amplitude, std::size_t n = seconds) {
    Pcm v(n);
    std::uint32_t seed = 12345;
    double low = 0, band = 0;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double white = (static_cast<double>(seed >> 8) / (1 << 24)) * 2 - 1;
        low += 0.08 * (white - low);
        band = 0.6 * band + 0.4 * white;
        const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4.0 * i / 16000.0);
        v[i] = static_cast<std::int16_t>(std::lround(amplitude * envelope * (2.2 * low + 0.35 * band)));
    }
    return v;
}

Bytes our_encode(const Pcm& pcm) {
    Encoder e;
    Bytes out(pcm.size() / 2);
    out.resize(e.encode_into(pcm, out));
    return out;
}
Pcm our_decode(const Bytes& codes) {
    Decoder d;
    Pcm out(codes.size() * 2);
    out.resize(d.decode_into(codes, out));
    return out;
}
Bytes their_encode(const Pcm& pcm) {
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    Bytes out(pcm.size() / 2);
    out.resize(g722_encode(s, out.data(), pcm.data(), static_cast<int>(pcm.size())));
    g722_encode_free(s);
    return out;
}
Pcm their_decode(const Bytes& codes) {
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    Pcm out(codes.size() * 2);
    out.resize(g722_decode(s, out.data(), codes.data(), static_cast<int>(codes.size())));
    g722_decode_free(s);
    return out;
}

double rms(const Pcm& v, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(v.size() - from));
}

double level_db(const Pcm& in, const Pcm& out) {
    return 20 * std::log10(rms(out, 800) / rms(in, 800));
}

double snr_at(const Pcm& in, const Pcm& out, std::size_t lag) {
    double signal = 0, noise = 0;
    for (std::size_t i = 800; i + lag < out.size(); ++i) {
        const double e = double(out[i + lag]) - in[i];
        signal += double(in[i]) * in[i];
        noise += e * e;
    }
    return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The codec delay in samples that fits best.
std::size_t best_lag(const Pcm& in, const Pcm& out) {
    std::size_t best = 0;
    for (std::size_t lag = 1; lag < 80; ++lag)
        if (snr_at(in, out, lag) > snr_at(in, out, best)) best = lag;
    return best;
}

double snr_db(const Pcm& in, const Pcm& out) { return snr_at(in, out, best_lag(in, out)); }

struct Signal {
    const char* name;
    Pcm pcm;
    double min_snr;  // of our own round trip
};

std::vector<Signal> signals() {
    return {
        {"300 Hz at -6 dBFS", sine(300, 16384), 55},
        {"1 kHz at -20 dBFS", sine(1000, 3277), 40},
        {"3.4 kHz at -12 dBFS", sine(3400, 8192), 30},
        {"6 kHz at -20 dBFS (higher band)", sine(6000, 3277), 20},
        {"speech-like noise", speechlike(6000), 17},
        {"quiet speech-like noise", speechlike(600), 15},
    };
}

TEST(G722, RoundTripKeepsLevelAndTracksSpandspBothWays) {
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        const Bytes ours = our_encode(s.pcm);
        const Bytes theirs = their_encode(s.pcm);
        const Pcm loop = our_decode(ours);
        const Pcm spandsp_loop = their_decode(theirs);
        const Pcm ours_by_them = their_decode(ours);
        const Pcm theirs_by_us = our_decode(theirs);

        EXPECT_NEAR(level_db(s.pcm, loop), 0.0, 0.5);
        const double own = snr_db(s.pcm, loop);
        EXPECT_GT(own, s.min_snr);

        EXPECT_NEAR(level_db(s.pcm, ours_by_them), 0.0, 1.0);
        EXPECT_NEAR(level_db(s.pcm, theirs_by_us), 0.0, 1.0);
        EXPECT_GT(snr_db(s.pcm, ours_by_them), own - 1.0);
        EXPECT_GT(snr_db(s.pcm, theirs_by_us), snr_db(s.pcm, spandsp_loop) - 1.0);

        // Same arithmetic on the same input: the codes and the decoded
        // samples are the same to the bit.
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(loop, spandsp_loop);
        EXPECT_EQ(ours_by_them, loop);
    }
}

TEST(G722, CountsFollowTheShorterSide) {
    struct Case {
        std::size_t samples, room, bytes;
    };
    for (const Case c : {Case{320, 160, 160}, Case{321, 200, 160}, Case{320, 100, 100}, Case{1, 10, 0}}) {
        Encoder e;
        const Pcm pcm = sine(1000, 8000, c.samples);
        Bytes out(c.room, 0xAA);
        EXPECT_EQ(e.encode_into(pcm, out), c.bytes) << c.samples << " into " << c.room;
        EXPECT_TRUE(std::all_of(out.begin() + c.bytes, out.end(), [](auto b) { return b == 0xAA; }));
    }
    struct DecodeCase {
        std::size_t bytes, room, samples;
    };
    for (const DecodeCase c : {DecodeCase{160, 300, 300}, DecodeCase{160, 320, 320}, DecodeCase{160, 321, 320},
                               DecodeCase{10, 320, 20}, DecodeCase{5, 1, 0}}) {
        Decoder d;
        const Bytes payload(c.bytes, 0x7f);
        Pcm out(c.room, 0x5555);
        EXPECT_EQ(d.decode_into(payload, out), c.samples) << c.bytes << " into " << c.room;
        EXPECT_TRUE(std::all_of(out.begin() + c.samples, out.end(), [](auto v) { return v == 0x5555; }));
    }
}

// The decoded idle noise of silence is a couple of steps at most (the
// quantizer has no zero level).
TEST(G722, SilenceDecodesToIdleNoise) {
    const Pcm zeros(3200, 0);
    const Bytes codes = our_encode(zeros);
    EXPECT_EQ(codes, their_encode(zeros));
    const Pcm out = our_decode(codes);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto v) { return std::abs(v) <= 3; }));
    EXPECT_EQ(out, their_decode(codes));
}

// Full-scale input drives the lower band to its limit. Our output saturates
// where spandsp's wraps round (it casts the filter sum to 16 bits), so the
// two agree everywhere except on the rails, and ours keeps the input's sign.
// A full-scale square overshoots the band range in the filter; we limit the
// band signal there as the standard does and spandsp does not, so only its
// codes differ.
TEST(G722, FullScaleSaturatesWithoutWrapping) {
    Pcm square(seconds);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 80) % 2 ? -32768 : 32767;  // 100 Hz
    struct Case {
        const char* name;
        Pcm in;
        bool same_codes;
    };
    for (const Case& c : {Case{"200 Hz sine", sine(200, 32767), true}, Case{"1 kHz sine", sine(1000, 32767), true},
                          Case{"100 Hz square", square, false}}) {
        SCOPED_TRACE(c.name);
        Encoder e;
        Bytes codes(c.in.size() / 2);
        e.encode_into(c.in, codes);
        EXPECT_EQ(codes == their_encode(c.in), c.same_codes);
        const Pcm out = our_decode(codes);
        const Pcm theirs = their_decode(codes);
        std::size_t rails = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] == 32767 || out[i] == -32768)
                ++rails;
            else
                ASSERT_EQ(out[i], theirs[i]) << "sample " << i;
        }
        EXPECT_GT(rails, 0u);
        EXPECT_NEAR(level_db(c.in, out), 0.0, 1.0);
        const std::size_t lag = best_lag(c.in, out);
        std::size_t wrong_sign = 0;
        for (std::size_t i = 800; i + lag < out.size(); ++i)
            if (std::abs(c.in[i]) > 30000 && std::abs(out[i + lag]) > 1000 && (c.in[i] > 0) != (out[i + lag] > 0))
                ++wrong_sign;
        EXPECT_EQ(wrong_sign, 0u);
    }
}

// The 56 and 48 kbit/s modes read only the top five or four lower-band bits,
// and adapt as mode 1 does.
TEST(G722, LowerModesIgnoreTheDroppedBits) {
    using kelvor::g722::band::Band;
    const Bytes codes = our_encode(speechlike(6000, 4000));
    struct Case {
        std::uint8_t mode;
        std::uint8_t dropped;  // low bits ignored
    };
    for (const Case c : {Case{2, 0x01}, Case{3, 0x03}}) {
        Band exact = Band::lower_band(), blurred = Band::lower_band(), full = Band::lower_band();
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const std::uint8_t code = codes[i] & 0x3f;
            const std::uint8_t other = code ^ static_cast<std::uint8_t>(i % (c.dropped + 1));
            ASSERT_EQ(exact.decode(code, c.mode), blurred.decode(other, c.mode)) << "byte " << i;
            full.decode(code, 1);
            ASSERT_EQ(exact, full) << "byte " << i;
        }
    }
}

// The decoder adapts exactly as the encoder did, sample for sample.
TEST(G722, DecoderStateFollowsTheEncoder) {
    const Pcm in = speechlike(12000);
    Encoder e;
    Decoder d;
    for (std::size_t at = 0; at + 320 <= in.size(); at += 320) {
        Bytes frame(160);
        e.encode_into(std::span(in).subspan(at, 320), frame);
        Pcm out(320);
        d.decode_into(frame, out);
        ASSERT_EQ(d.lower(), e.lower()) << "frame at " << at;
        ASSERT_EQ(d.higher(), e.higher()) << "frame at " << at;
    }
    EXPECT_NE(e.lower().det, 32);  // it did adapt
}

}  // namespace

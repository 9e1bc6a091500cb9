// G.711 checked against spandsp, an independent implementation of the same
// segment laws, over every code and every 16-bit input.
#include <gtest/gtest.h>

#include <spandsp.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "kelvor-media/g711/law.hpp"

namespace {

using kelvor::g711::Law;

TEST(G711, DecodesEveryCodeLikeSpandsp) {
    for (int code = 0; code < 256; ++code) {
        const auto c = static_cast<std::uint8_t>(code);
        EXPECT_EQ(Law(Law::Mu).decode(c), ulaw_to_linear(c)) << "u-law code " << code;
        EXPECT_EQ(Law(Law::A).decode(c), alaw_to_linear(c)) << "A-law code " << code;
    }
}

// A-law quantiser step for a magnitude: 16 through segment 1, then doubling.
int alaw_step(int magnitude) {
    if (magnitude < 512) return 16;
    int segment = 2;
    while (segment < 7 && magnitude >= (256 << segment)) ++segment;
    return 1 << (segment + 3);
}

// spandsp encodes a negative sample from the magnitude -x - 1 (ones'
// complement), our encoder from -x, so the two differ exactly where -x sits on
// a quantiser decision boundary: -x a non-zero multiple of the step. -32768
// is the exception: both land on the top code (our mantissa is taken from
// min(magnitude, 32767)).
// For u-law there is no such set: both take the magnitude of a negative
// sample as -x (the 132 bias is added to it), so the encoders agree on all
// 65,536 inputs.
bool alaw_predicted_difference(int x) {
    if (x >= 0 || x == -32768) return false;
    const int m = -x;
    return m >= 16 && m % alaw_step(m) == 0;
}

TEST(G711, AlawEncoderDiffersFromSpandspOnlyOnNegativeBoundaries) {
    int differing = 0;
    for (int x = -32768; x <= 32767; ++x) {
        const std::uint8_t ours = Law(Law::A).encode(static_cast<std::int16_t>(x));
        const std::uint8_t theirs = linear_to_alaw(x);
        if (alaw_predicted_difference(x)) {
            ++differing;
            // One step up in magnitude: the unsigned code (sign, segment,
            // mantissa with the 0x55 inversion removed) is one more.
            ASSERT_EQ((ours ^ 0x55), (theirs ^ 0x55) + 1) << "x=" << x;
            ASSERT_GT(-Law(Law::A).decode(ours), -alaw_to_linear(theirs)) << "x=" << x;
        } else {
            ASSERT_EQ(ours, theirs) << "x=" << x;
        }
    }
    // 31 boundaries below 512 (step 16), then 16 in each of segments 2 to 7.
    EXPECT_EQ(differing, 31 + 6 * 16);
}

TEST(G711, UlawEncoderAgreesWithSpandspEverywhere) {
    for (int x = -32768; x <= 32767; ++x)
        ASSERT_EQ(Law(Law::Mu).encode(static_cast<std::int16_t>(x)), linear_to_ulaw(x)) << "x=" << x;
}

TEST(G711, EncodedValueDecodesToTheMiddleOfItsStep) {
    // Every decoded level is the middle of its quantiser interval, so a round
    // trip is off by at most half a step (below u-law's clipping at 32635).
    for (int x = -32000; x <= 32000; ++x) {
        const auto s = static_cast<std::int16_t>(x);
        const int mag = x < 0 ? -x : x;
        const int mu_half = 1 << (std::bit_width(unsigned(mag + 132)) - 6);
        const int a_half = alaw_step(mag) / 2;
        ASSERT_LE(std::abs(Law(Law::Mu).decode(Law(Law::Mu).encode(s)) - x), mu_half) << "x=" << x;
        ASSERT_LE(std::abs(Law(Law::A).decode(Law(Law::A).encode(s)) - x), a_half) << "x=" << x;
    }
}

struct EncodeCase {
    Law law;
    std::int16_t sample;
    std::uint8_t code;
};

TEST(G711, KnownEncodings) {
    const std::array<EncodeCase, 7> cases{{
        {Law::Mu, 0, 0xFF},
        {Law::Mu, -1, 0x7F},
        {Law::Mu, 32767, 0x80},
        {Law::Mu, -32768, 0x00},
        {Law::A, 0, 0xD5},
        {Law::A, -32768, 0x2A},
        {Law::A, 32767, 0xAA},
    }};
    for (const auto& c : cases)
        EXPECT_EQ(c.law.encode(c.sample), c.code) << "law " << int(c.law.value) << " sample " << c.sample;
    // A-law takes a negative sample's magnitude by negation: -16 is on the
    // step of +16, not of +15.
    const Law a(Law::A);
    EXPECT_EQ(a.encode(-16), a.encode(16) ^ 0x80);
    EXPECT_NE(a.encode(-16), a.encode(-15));
}

struct DecodeCase {
    Law law;
    std::uint8_t code;
    std::int16_t sample;
};

TEST(G711, KnownDecodings) {
    const std::array<DecodeCase, 4> cases{{
        {Law::Mu, 0xFF, 0},
        {Law::Mu, 0x00, -32124},
        {Law::A, 0xD5, 8},
        {Law::A, 0x55, -8},
    }};
    for (const auto& c : cases)
        EXPECT_EQ(c.law.decode(c.code), c.sample) << "law " << int(c.law.value) << " code " << int(c.code);
}

TEST(G711, IntoBuffersStopAtTheShorterSide) {
    std::vector<std::uint8_t> payload(160, 0xFF);
    std::vector<std::int16_t> out(80, 123);
    EXPECT_EQ(Law(Law::Mu).decode_into(payload, out), 80u);
    EXPECT_EQ(out[79], 0);

    std::vector<std::int16_t> samples(100, 0);
    std::vector<std::uint8_t> bytes(60, 0);
    EXPECT_EQ(Law(Law::A).encode_into(samples, bytes), 60u);
    EXPECT_EQ(bytes[59], 0xD5);
    std::vector<std::uint8_t> big(200, 0);
    EXPECT_EQ(Law(Law::A).encode_into(samples, big), 100u);
    EXPECT_EQ(big[100], 0);
}

// Buffers are encoded in blocks with a tail one by one: every input value, at
// every offset from a block boundary and in a length that leaves a tail, must come
// out as the single-sample encoder gives it.
TEST(G711, IntoBuffersEncodeEveryValueLikeOneAtATime) {
    std::vector<std::int16_t> all;
    for (int x = -32768; x <= 32767; ++x) all.push_back(static_cast<std::int16_t>(x));
    for (const Law law : {Law(Law::Mu), Law(Law::A)}) {
        for (const std::size_t offset : {0u, 5u}) {
            const std::span<const std::int16_t> in = std::span(all).subspan(offset, all.size() - offset - 3);
            std::vector<std::uint8_t> out(in.size());
            ASSERT_EQ(law.encode_into(in, out), in.size());
            for (std::size_t i = 0; i < in.size(); ++i)
                ASSERT_EQ(out[i], law.encode(in[i])) << "law " << int(law.value) << " x=" << in[i];
        }
    }
}

TEST(G711, OtherLawSwapsTheSelector) {
    EXPECT_EQ(Law(Law::Mu).other(), Law(Law::A));
    EXPECT_EQ(Law(Law::A).other(), Law(Law::Mu));
}

}  // namespace

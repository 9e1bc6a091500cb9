#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kelvor-rtp/wire/packet.hpp"

using namespace kelvor::rtp::wire;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// V=2, X=1, CC=2, M=1, PT=0, seq 0x1234, ts 0xDEADBEEF, SSRC 0x01020304,
// CSRCs 0xAABBCCDD and 0x11223344, extension 0xBEDE with one word, payload "hi".
const std::vector<std::uint8_t> layout = bytes({
    0x92, 0x80, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,
    0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44,
    0xBE, 0xDE, 0x00, 0x01, 0x10, 0x61, 0x00, 0x00,
    'h', 'i'});

TEST(RtpPacket, ParsesEveryHeaderField) {
    auto p = RtpPacket::parse(layout);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->payload_type, 0);
    EXPECT_EQ(p->sequence, 0x1234);
    EXPECT_EQ(p->timestamp, 0xDEADBEEFu);
    EXPECT_EQ(p->ssrc, 0x01020304u);
    ASSERT_EQ(p->csrcs.size(), 8u);
    EXPECT_EQ(p->csrcs[0], 0xAA);
    ASSERT_TRUE(p->extension.has_value());
    EXPECT_EQ(p->extension->profile, 0xBEDE);
    EXPECT_EQ(p->extension->data.size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()), bytes({'h', 'i'}));
}

TEST(RtpPacket, WritesTheSameLayout) {
    const std::array<std::uint32_t, 2> csrcs{0xAABBCCDD, 0x11223344};
    const auto ext = bytes({0x10, 0x61, 0x00, 0x00});
    const auto payload = bytes({'h', 'i'});
    PacketBuilder b;
    b.csrcs = csrcs;
    b.payload = payload;
    b.extension = HeaderExtension{0xBEDE, ext};
    b.timestamp = 0xDEADBEEF;
    b.ssrc = 0x01020304;
    b.sequence = 0x1234;
    b.payload_type = 0;
    b.marker = true;
    EXPECT_EQ(b.encoded_len(), layout.size());
    std::vector<std::uint8_t> out(64, 0xEE);
    auto n = b.write(out);
    ASSERT_TRUE(n.has_value());
    out.resize(*n);
    EXPECT_EQ(out, layout);
}

TEST(RtpPacket, RoundTripsAcrossHeaderShapes) {
    struct Case {
        std::vector<std::uint32_t> csrcs;
        std::optional<std::vector<std::uint8_t>> extension;
        std::vector<std::uint8_t> payload;
        std::uint8_t payload_type;
        bool marker;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, std::vector<std::uint8_t>(160, 0xFF), 0, false},
        {{}, std::nullopt, {}, 127, true},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, std::nullopt, {1}, 8, false},
        {{}, std::vector<std::uint8_t>{}, {9, 9}, 96, true},
        {{7}, std::vector<std::uint8_t>(40, 0x5A), std::vector<std::uint8_t>(1200, 3), 111, false},
    };
    for (const Case& c : cases) {
        PacketBuilder b;
        b.csrcs = c.csrcs;
        b.payload = c.payload;
        if (c.extension) b.extension = HeaderExtension{0x1000, *c.extension};
        b.timestamp = 0xFFFFFFFF;
        b.ssrc = 0x80000001;
        b.sequence = 0xFFFF;
        b.payload_type = c.payload_type;
        b.marker = c.marker;
        std::vector<std::uint8_t> out(b.encoded_len());
        ASSERT_TRUE(b.write(out).has_value());
        auto p = RtpPacket::parse(out);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->csrcs.size(), 4 * c.csrcs.size());
        EXPECT_EQ(p->extension.has_value(), c.extension.has_value());
        if (c.extension) {
            EXPECT_EQ(p->extension->data.size(), c.extension->size());
        }
        EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()), c.payload);
        EXPECT_EQ(p->payload_type, c.payload_type);
        EXPECT_EQ(p->marker, c.marker);
        EXPECT_EQ(p->sequence, 0xFFFF);
        EXPECT_EQ(p->timestamp, 0xFFFFFFFFu);
        EXPECT_EQ(p->ssrc, 0x80000001u);
    }
}

TEST(RtpPacket, PaddingIsRemovedFromThePayload) {
    auto pkt = bytes({0xA0, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b', 'c', 0, 0, 3});
    auto p = RtpPacket::parse(pkt);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()), bytes({'a', 'b', 'c'}));
}

TEST(RtpPacket, RefusesLengthsBeyondTheBytesPresent) {
    auto header = [](int b0) { return bytes({b0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}); };
    auto with = [](std::vector<std::uint8_t> v, std::initializer_list<int> more) {
        for (int b : more) v.push_back(static_cast<std::uint8_t>(b));
        return v;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        RtpParseError expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, RtpParseError::too_short(0)},
        {"eleven bytes", bytes({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), RtpParseError::too_short(11)},
        {"version 1", header(0x40), RtpParseError::bad_version(1)},
        {"version 3", header(0xC0), RtpParseError::bad_version(3)},
        {"15 CSRCs, 2 bytes", with(header(0x8F), {1, 2}), RtpParseError::csrc_overrun(60, 2)},
        {"1 CSRC, 3 bytes", with(header(0x81), {1, 2, 3}), RtpParseError::csrc_overrun(4, 3)},
        {"extension header cut", with(header(0x90), {0xBE, 0xDE}), RtpParseError::extension_overrun(4, 2)},
        {"extension words past the end", with(header(0x90), {0xBE, 0xDE, 0, 2, 1, 2, 3, 4}),
         RtpParseError::extension_overrun(12, 8)},
        {"extension 0xFFFF words", with(header(0x90), {0xBE, 0xDE, 0xFF, 0xFF}),
         RtpParseError::extension_overrun(4 + 4 * 0xFFFF, 4)},
        {"padding count 0", with(header(0xA0), {1, 2, 0}), RtpParseError::bad_padding(0, 3)},
        {"padding eats the payload", with(header(0xA0), {1, 2, 3}), RtpParseError::bad_padding(3, 3)},
        {"padding into the header", with(header(0xA0), {1, 9}), RtpParseError::bad_padding(9, 2)},
        {"padding with no payload", header(0xA0), RtpParseError::bad_padding(1, 0)},
        {"padding after extension", with(header(0xB0), {0xBE, 0xDE, 0, 1, 1, 2, 3, 4}),
         RtpParseError::bad_padding(4, 0)},
    };
    for (const Case& c : cases) {
        auto p = RtpPacket::parse(c.packet);
        ASSERT_FALSE(p.has_value()) << c.name;
        EXPECT_EQ(p.error(), c.expected) << c.name << ": " << p.error().message();
        EXPECT_FALSE(p.error().message().empty());
    }
}

TEST(PacketBuilder, RefusesWhatCannotBeWritten) {
    const std::vector<std::uint8_t> payload(10, 1);
    const std::vector<std::uint32_t> sixteen(16, 1);
    const std::vector<std::uint8_t> odd_ext(6, 0);
    const std::vector<std::uint8_t> huge_ext(0x40000, 0);
    std::vector<std::uint8_t> out(0x50000);

    PacketBuilder b;
    b.payload = payload;
    b.payload_type = 128;
    EXPECT_EQ(b.write(out).error(), RtpError::payload_type_too_large(128));
    b.payload_type = 0;
    b.csrcs = sixteen;
    EXPECT_EQ(b.write(out).error(), RtpError::too_many_csrcs(16));
    b.csrcs = {};
    b.extension = HeaderExtension{0xBEDE, odd_ext};
    EXPECT_EQ(b.write(out).error(), RtpError::bad_extension_length(6));
    b.extension = HeaderExtension{0xBEDE, huge_ext};
    EXPECT_EQ(b.write(out).error(), RtpError::bad_extension_length(0x40000));
    b.extension.reset();
    std::vector<std::uint8_t> small(21, 0xEE);
    EXPECT_EQ(b.write(small).error(), RtpError::no_room(22, 21));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::uint8_t v) { return v == 0xEE; }));
}

}  // namespace

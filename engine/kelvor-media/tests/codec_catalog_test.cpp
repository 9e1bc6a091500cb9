#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "kelvor-media/codec/codec.hpp"

namespace {

using kelvor::codec::Codec;
using kelvor::codec::CodecCatalog;
using kelvor::error::MediaError;

std::expected<CodecCatalog, MediaError> with(std::vector<std::string_view> names) {
    return CodecCatalog::with_codecs(CodecCatalog{}, names);
}

TEST(CodecCatalog, DefaultOffersFourCodecsWithOpusDynamic) {
    const CodecCatalog c;
    EXPECT_EQ(c.codecs, (std::vector<Codec>{Codec::Opus, Codec::G722, Codec::Pcmu, Codec::Pcma}));
    EXPECT_EQ(c.frame_ms, 20u);
    EXPECT_TRUE(c.offer_dtmf);
    EXPECT_TRUE(c.g729_annex_b);
    EXPECT_EQ(c.payload_type(Codec::Opus), 96);
    EXPECT_EQ(c.payload_type(Codec::G722), 9);
    EXPECT_EQ(c.payload_type(Codec::Pcmu), 0);
    EXPECT_EQ(c.payload_type(Codec::Pcma), 8);
    EXPECT_EQ(c.payload_type(Codec::G729), std::nullopt);
}

TEST(CodecCatalog, DynamicTypesFollowCatalogueOrder) {
    const auto c = with({"PCMU", "l16/16000", "OPUS", "G729", "L16/8000"});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->payload_type(Codec::Pcmu), 0);
    EXPECT_EQ(c->payload_type(Codec::L16Wideband), 96);
    EXPECT_EQ(c->payload_type(Codec::Opus), 97);
    EXPECT_EQ(c->payload_type(Codec::G729), 18);
    EXPECT_EQ(c->payload_type(Codec::L16Narrowband), 98);
}

TEST(CodecCatalog, RefusesUnknownRepeatedAndEmptyLists) {
    const std::string_view known = "; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000";
    struct Case {
        std::vector<std::string_view> names;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"PCMU", "pcmu"}, "this build has no codec called pcmu" + std::string(known)},
        {{"L16"}, "this build has no codec called L16" + std::string(known)},
        {{"G722", "speex"}, "this build has no codec called speex" + std::string(known)},
        {{}, "a codec order with nothing in it"},
    };
    for (const auto& c : cases) {
        const auto r = with(c.names);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
    ASSERT_TRUE(with({"g722", "PCMU"}));
}

TEST(CodecCatalog, FrameLengthLimitsPerCodec) {
    struct Case {
        std::vector<std::string_view> names;
        std::uint32_t ms;
        bool accepted;
    };
    const std::vector<Case> cases{
        {{"PCMU"}, 159, true},       {{"PCMU"}, 160, false},     {{"PCMA", "G722"}, 5, true},
        {{"L16/8000"}, 79, true},    {{"L16/8000"}, 80, false},  {{"L16/16000"}, 39, true},
        {{"L16/16000"}, 40, false},  {{"opus"}, 60, true},       {{"opus"}, 30, false},
        {{"G729"}, 15, false},       {{"G729"}, 1270, true},     {{"G729"}, 1280, false},
        {{"PCMU"}, 0, false},        {{"PCMU"}, 4294967295u, false},
    };
    for (const auto& c : cases) {
        const auto base = with(c.names);
        ASSERT_TRUE(base);
        const auto r = CodecCatalog::with_frame_length(*base, c.ms);
        EXPECT_EQ(bool(r), c.accepted) << c.names[0] << " at " << c.ms << " ms";
        if (r) EXPECT_EQ(r->frame_ms, c.ms);
        else EXPECT_EQ(r.error().message(), "no codec here cuts a frame at " + std::to_string(c.ms) + " ms");
    }
}

TEST(CodecCatalog, NewListIsCheckedAgainstTheKeptFrameLength) {
    const auto pcmu = CodecCatalog::with_frame_length(*with({"PCMU"}), 30);
    ASSERT_TRUE(pcmu);
    const auto r = CodecCatalog::with_codecs(*pcmu, std::vector<std::string_view>{"opus"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaError::bad_frame_length(30));
}

TEST(CodecCatalog, CodecTable) {
    EXPECT_EQ(kelvor::codec::display_name(Codec::L16Wideband), "L16/16000");
    EXPECT_EQ(kelvor::codec::encoding_name(Codec::L16Wideband), "L16");
    EXPECT_EQ(kelvor::codec::clock_rate(Codec::G722), 8000u);
    EXPECT_EQ(kelvor::codec::sample_rate(Codec::G722), 16000u);
    EXPECT_EQ(kelvor::codec::clock_rate(Codec::Opus), 48000u);
    EXPECT_EQ(kelvor::codec::static_payload_type(Codec::G729), 18);
}

}  // namespace

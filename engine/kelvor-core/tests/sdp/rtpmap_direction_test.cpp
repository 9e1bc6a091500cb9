#include <gtest/gtest.h>

#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/error.hpp"

namespace kelvor::sdp {
namespace {

TEST(RtpMapParse, ReadsThePublishedForms) {
    struct Case {
        const char* value;
        std::optional<RtpMap> expected;
    };
    const Case cases[] = {
        {"96 opus/48000/2", RtpMap{96, "opus", 48000, "2"}},
        {"0 PCMU/8000", RtpMap{0, "PCMU", 8000, std::nullopt}},
        {"+8 PCMA/+8000", RtpMap{8, "PCMA", 8000, std::nullopt}},
        {"96 opus/48000/", RtpMap{96, "opus", 48000, ""}},
        {"97 X/90000/a/b", RtpMap{97, "X", 90000, "a/b"}},
        {"127 x/4294967295", RtpMap{127, "x", 4294967295u, std::nullopt}},
        {"128 x/8000", std::nullopt},            // seven bits in the RTP header
        {"200 PCMU/8000", std::nullopt},
        {"101 Telephone-Event/8000", RtpMap{101, "Telephone-Event", 8000, std::nullopt}},
        {"96 opus 48000", std::nullopt},         // no "/"
        {"96 /48000", std::nullopt},             // empty encoding
        {"256 opus/48000", std::nullopt},        // payload type above 255
        {"96opus/48000", std::nullopt},          // no space
        {"96 opus/", std::nullopt},              // empty clock rate
        {"96 opus/4294967296", std::nullopt},    // clock rate beyond 32 bits
        {"96 opus/48k", std::nullopt},
        {"-1 opus/48000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RtpMap::parse(c.value), c.expected) << c.value;
}

TEST(RtpMapParse, ValuePrintsBack) {
    EXPECT_EQ((RtpMap{111, "opus", 48000, "2"}).to_value(), "111 opus/48000/2");
    EXPECT_EQ((RtpMap{0, "PCMU", 8000, std::nullopt}).to_value(), "0 PCMU/8000");
    EXPECT_EQ((RtpMap{96, "x", 1, ""}).to_value(), "96 x/1/");
    for (const char* v : {"96 opus/48000/2", "0 PCMU/8000", "96 opus/48000/"}) {
        EXPECT_EQ(RtpMap::parse(v)->to_value(), v);
    }
}

TEST(DirectionAnswer, FollowsTheOfferAnswerTable) {
    using D = Direction;
    const D all[] = {D::SendRecv, D::SendOnly, D::RecvOnly, D::Inactive};
    // expected[offered][wish]
    const D expected[4][4] = {
        {D::SendRecv, D::SendOnly, D::RecvOnly, D::Inactive},
        {D::RecvOnly, D::Inactive, D::RecvOnly, D::Inactive},
        {D::SendOnly, D::SendOnly, D::Inactive, D::Inactive},
        {D::Inactive, D::Inactive, D::Inactive, D::Inactive},
    };
    for (int o = 0; o < 4; ++o)
        for (int w = 0; w < 4; ++w) EXPECT_EQ(answer_to(all[o], all[w]), expected[o][w]) << o << "," << w;
}

TEST(DirectionNames, RoundTrip) {
    for (auto d : {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly, Direction::Inactive}) {
        EXPECT_EQ(direction_named(attribute_name(d)), d);
    }
    EXPECT_EQ(attribute_name(Direction::RecvOnly), "recvonly");
    EXPECT_FALSE(direction_named("SendRecv").has_value());
}

// Sentences of the variants the parser never produces (offer/answer and media plan use them).
TEST(SdpErrorSentences, OtherVariantsPrintTheirSentences) {
    using E = SdpError;
    const std::pair<SdpError, const char*> cases[] = {
        {E::StreamCount{2, 3}, "the offer has 2 streams and the answer 3"},
        {E::NoCommonFormat{1}, "stream 1 was accepted with no offered format"},
        {E::NoSuchStream{4}, "there is no stream 4"},
        {E::StreamMismatch{1, 2}, "we describe 1 streams and the peer 2"},
        {E::NoAddress{0}, "stream 0 has no connection address"},
        {E::NoCodec{0}, "stream 0 settled on no codec"},
        {E::CryptoNotOffered{18446744073709551615u}, "stream 18446744073709551615 names keys that were never offered"},
        {E::CryptoMissing{2}, "stream 2 is secured and has no keys"},
        {E::CryptoKeyReused{3}, "stream 3 came back with a key we sent"},
        {E::LineTooLong{1000000, 4294967295u}, "line 1000000 exceeds 4294967295 bytes"},
    };
    for (const auto& [e, sentence] : cases) EXPECT_EQ(e.message(), sentence);
}

}  // namespace
}  // namespace kelvor::sdp

#include <gtest/gtest.h>

#include <string>

#include "kelvor-core/sdp/parse.hpp"

namespace kelvor::sdp {
namespace {

const std::string kHead = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

// A body of exactly `size` bytes under the default limits: bandwidth lines (which no
// count limits) of at most 1,000 bytes each fill the space between the head and t=.
std::string body_of_size(std::size_t size) {
    const std::string top = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
    const std::string tail = "t=0 0\r\n";
    std::string b = top;
    while (b.size() + tail.size() < size) {
        std::size_t room = size - b.size() - tail.size();
        std::size_t line = room < 1004 ? room : 1004;  // "b=" + value + CR LF
        if (room - line != 0 && room - line < 6) line -= 6;  // leave room for a whole line
        b += "b=" + std::string(line - 4, 'x') + "\r\n";
    }
    return b + tail;
}

std::string media_lines(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "m=audio " + std::to_string(1000 + i) + " RTP/AVP 0\r\n";
    return s;
}

std::string attribute_lines(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "a=n" + std::to_string(i) + "\r\n";
    return s;
}

std::string m_line_with_formats(int count) {
    std::string s = "m=audio 5004 RTP/AVP";
    for (int i = 0; i < count; ++i) s += " " + std::to_string(i);
    return s + "\r\n";
}

TEST(SdpLimitsDefaults, AreThePublishedValues) {
    SdpLimits l;
    EXPECT_EQ(l.max_body_bytes, 16384u);
    EXPECT_EQ(l.max_line_bytes, 2048u);
    EXPECT_EQ(l.max_media, 16);
    EXPECT_EQ(l.max_attributes, 256);
    EXPECT_EQ(l.max_attributes_per_section, 64);
    EXPECT_EQ(l.max_formats, 64);
}

TEST(SdpLimitsDefaults, BodySizeExactlyAtTheLimitPassesOneMoreFails) {
    const std::string at = body_of_size(16384);
    ASSERT_EQ(at.size(), 16384u);
    auto ok = parse(at);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    const std::string over = body_of_size(16385);
    ASSERT_EQ(over.size(), 16385u);
    auto bad = parse(over);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), SdpError(SdpError::BodyTooLarge{16384}));
    EXPECT_EQ(bad.error().message(), "body exceeds 16384 bytes");
}

TEST(SdpLimitsDefaults, BodySizeIsTestedBeforeAnythingElse) {
    std::string junk(16385, '\xFF');  // not UTF-8 either
    auto r = parse(junk);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<SdpError::BodyTooLarge>());
}

TEST(SdpLimitsDefaults, LineLengthCountsWithoutTheLineEnding) {
    std::string at = kHead + "a=" + std::string(2046, 'x') + "\r\n";  // 2048 bytes without CR LF
    EXPECT_TRUE(parse(at).has_value());
    std::string over = kHead + "a=" + std::string(2047, 'x') + "\r\n";
    auto r = parse(over);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SdpError(SdpError::LineTooLong{5, 2048}));
    EXPECT_EQ(r.error().message(), "line 5 exceeds 2048 bytes");
}

TEST(SdpLimitsDefaults, SeventeenthMediaDescriptionFails) {
    EXPECT_TRUE(parse(kHead + media_lines(16)).has_value());
    auto r = parse(kHead + media_lines(17));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SdpError(SdpError::TooManyStreams{16}));
    EXPECT_EQ(r.error().message(), "more than 16 media descriptions");
}

TEST(SdpLimitsDefaults, TwoHundredFiftySeventhAttributeFails) {
    // Spread over sections so that no section reaches its own limit.
    std::string ok = kHead + attribute_lines(16);
    for (int m = 0; m < 6; ++m) ok += media_lines(1) + attribute_lines(40);
    ASSERT_TRUE(parse(ok).has_value()) << parse(ok).error().message();  // exactly 256
    auto r = parse(ok + "a=one-more\r\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SdpError(SdpError::TooManyAttributes{256}));
    EXPECT_EQ(r.error().message(), "more than 256 attributes");
}

TEST(SdpLimitsDefaults, SixtyFifthAttributeOfOneSectionFails) {
    EXPECT_TRUE(parse(kHead + attribute_lines(64)).has_value());
    EXPECT_TRUE(parse(kHead + attribute_lines(64) + media_lines(1) + attribute_lines(64)).has_value());
    for (const std::string& body : {kHead + attribute_lines(65),
                                    kHead + attribute_lines(64) + media_lines(1) + attribute_lines(65)}) {
        auto r = parse(body);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), SdpError(SdpError::TooManyAttributesInSection{64}));
        EXPECT_EQ(r.error().message(), "more than 64 attributes in one section");
    }
}

TEST(SdpLimitsDefaults, SixtyFiveFormatsFail) {
    auto ok = parse(kHead + m_line_with_formats(64));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->media[0].formats.size(), 64u);
    auto r = parse(kHead + m_line_with_formats(65));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SdpError(SdpError::TooManyFormats{64}));
    EXPECT_EQ(r.error().message(), "more than 64 formats on one m= line");
}

TEST(SdpLimitsCustom, EveryFieldOfTheRecordIsHonoured) {
    SdpLimits l;
    l.max_body_bytes = 200;
    l.max_line_bytes = 40;
    l.max_media = 2;
    l.max_attributes = 5;
    l.max_attributes_per_section = 3;
    l.max_formats = 2;

    struct Case {
        std::string body;
        SdpError error;
        const char* sentence;
    };
    const Case cases[] = {
        {kHead + std::string(200 - kHead.size() + 1, '\n'), SdpError::BodyTooLarge{200}, "body exceeds 200 bytes"},
        {kHead + "a=" + std::string(39, 'x') + "\r\n", SdpError::LineTooLong{5, 40}, "line 5 exceeds 40 bytes"},
        {kHead + media_lines(3), SdpError::TooManyStreams{2}, "more than 2 media descriptions"},
        {kHead + attribute_lines(3) + media_lines(1) + attribute_lines(3), SdpError::TooManyAttributes{5},
         "more than 5 attributes"},
        {kHead + media_lines(1) + attribute_lines(4), SdpError::TooManyAttributesInSection{3},
         "more than 3 attributes in one section"},
        {kHead + m_line_with_formats(3), SdpError::TooManyFormats{2}, "more than 2 formats on one m= line"},
    };
    for (const auto& c : cases) {
        auto r = parse_with_limits(c.body, l);
        ASSERT_FALSE(r.has_value()) << c.sentence;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().message(), c.sentence);
    }
    // One below each limit passes.
    auto ok = parse_with_limits(kHead + attribute_lines(2) + media_lines(1) + attribute_lines(3), l);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST(SdpLimitsCustom, TotalAttributeCountIsTestedBeforeTheSectionCount) {
    SdpLimits l;
    l.max_attributes = 3;
    l.max_attributes_per_section = 3;
    auto r = parse_with_limits(kHead + attribute_lines(4), l);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SdpError(SdpError::TooManyAttributes{3}));
}

TEST(SdpLimitsCustom, MediaLimitOfZeroRefusesTheFirstMediaLine) {
    SdpLimits l;
    l.max_media = 0;
    auto r = parse_with_limits(kHead + media_lines(1), l);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SdpError(SdpError::TooManyStreams{0}));
    EXPECT_TRUE(parse_with_limits(kHead, l).has_value());
}

}  // namespace
}  // namespace kelvor::sdp

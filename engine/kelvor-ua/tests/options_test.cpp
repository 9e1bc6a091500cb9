// Option tags, trickle declarations and auto-answer values.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-ua/answering.hpp"
#include "kelvor-ua/reliable.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {
namespace {

using testing::Parsed;
using testing::SipRequest;

// The pairs become separate header fields, and a name may appear twice, which lets a test spread
// one list over several fields.
std::string with_headers(std::vector<std::pair<std::string, std::string>> headers) {
    SipRequest r;
    r.method = "OPTIONS";
    r.headers = std::move(headers);
    return r.text();
}

// Tags such as 100rel and timer are known whatever the support flags say, while gruu, siprec and
// trickle-ice each depend on one. Case, spaces and empty list elements are ignored:
// "replaces,,answermode" reports nothing. An unknown tag is reported even with all flags set.
TEST(OptionTags, UnsupportedRequireTags) {
    const reliable::Support none{};
    const reliable::Support all{true, true, true};
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        reliable::Support support;
        std::vector<std::string> unsupported;
    } cases[] = {
        {{{"Require", "100rel, TIMER, x-unknown"}}, none, {"x-unknown"}},
        {{{"Require", "gruu, siprec ,trickle-ice"}}, none, {"gruu", "siprec", "trickle-ice"}},
        {{{"Require", "gruu, siprec ,trickle-ice"}}, all, {}},
        {{{"Require", "replaces,,answermode"}, {"Require", " norefersub "}}, none, {}},
        {{{"Require", "abcdefghijklmnop"}}, all, {"abcdefghijklmnop"}},
        {{}, none, {}},
    };
    for (const auto& c : cases) {
        Parsed p(with_headers(c.headers));
        EXPECT_EQ(reliable::unsupported(p.raw, c.support), c.unsupported);
    }
    const std::vector<std::string> three{"a", "b", "c"};
    EXPECT_EQ(reliable::listed(three), "a, b, c");
    EXPECT_EQ(reliable::listed({}), "");
}

// A tag is found in any field of the given name, in any case and with its parameters ignored, but
// it must match whole: "trickle-ice-not" does not count. Extension header names also match in any
// case.
TEST(OptionTags, ListsOneHundredRelAndTrickle) {
    Parsed p(with_headers({{"Supported", "timer, 100REL"}, {"Supported", "trickle-ice;x=1"}}));
    EXPECT_TRUE(reliable::lists(p.raw, HeaderName::Known::Supported));
    EXPECT_FALSE(reliable::lists(p.raw, HeaderName::Known::Require));
    EXPECT_TRUE(trickle::lists(p.raw, HeaderName::Known::Supported));
    Parsed q(with_headers({{"Supported", "trickle-ice-not"}, {"X-Opts", "Trickle-ICE"}}));
    EXPECT_FALSE(trickle::lists(q.raw, HeaderName::Known::Supported));
    EXPECT_TRUE(trickle::lists(q.raw, HeaderName::extension("x-opts")));
}

// The attribute name matches in any case, but its value does not: "Trickle" declares nothing. The
// value is a list of words, and one must be exactly "trickle", so "trickled" fails.
TEST(OptionTags, SdpDeclaresTrickle) {
    const struct {
        std::string_view attribute;
        bool session;
        bool declares;
    } cases[] = {
        {"a=ice-options:ice2 trickle", true, true},
        {"a=ice-options:ice2 trickle", false, true},
        {"a=ice-options:Trickle", true, false},
        {"a=ICE-OPTIONS:trickle", false, true},
        {"a=ice-options:trickled", true, false},
        {"a=ice-opts:trickle", true, false},
    };
    for (const auto& c : cases) {
        std::string text = "v=0\no=- 1 1 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\n";
        // Position decides the level in SDP: a line before the first m= belongs to the session,
        // one after it to that media section.
        if (c.session) text += std::string(c.attribute) + "\n";
        text += "m=audio 4000 RTP/AVP 0\n";
        if (!c.session) text += std::string(c.attribute) + "\n";
        auto d = sdp::parse(testing::crlf(text));
        ASSERT_TRUE(d.has_value()) << c.attribute;
        EXPECT_EQ(trickle::declares_trickle(*d), c.declares) << c.attribute;
    }
}

// White space around the number and one leading plus are accepted; a minus, an inner space or a
// unit is not. The largest 64-bit value is read, and one more gives no value instead of wrapping
// to 0.
TEST(AnswerAfter, SecondsReader) {
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {" 30 ", 30},  {"+30", 30},  {"\t0\r\n", 0}, {"-30", std::nullopt}, {"3 0", std::nullopt},
        {"30s", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(answering::seconds(c.text), c.seconds) << c.text;
    // The leading semicolon adds no empty entry, and the order is kept. A parameter without "="
    // has no value at all, which differs from an empty one.
    auto owned = answering::owned(Params(";info=alert-autoanswer;delay=5;x"));
    ASSERT_EQ(owned.size(), 3u);
    EXPECT_EQ(owned[0].first, "info");
    EXPECT_EQ(owned[0].second, std::optional<std::string>("alert-autoanswer"));
    EXPECT_EQ(owned[2].first, "x");
    EXPECT_FALSE(owned[2].second.has_value());
    EXPECT_TRUE(answering::owned(Params()).empty());
}

}  // namespace
}  // namespace kelvor::ua

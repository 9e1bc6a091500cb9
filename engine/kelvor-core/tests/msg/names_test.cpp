#include "kelvor-core/msg/names.hpp"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

using HK = HeaderName::Known;

TEST(TokenBytes, MarksLettersDigitsAndTenMarks) {
    for (char c : std::string_view("azAZ09-.!%*_+`'~")) EXPECT_TRUE(is_token_byte(c)) << c;
    for (char c : std::string_view(" :/\"(),;<>=?@[]{}\\\t\r\n")) EXPECT_FALSE(is_token_byte(c)) << int(c);
    for (int c = 128; c < 256; ++c) EXPECT_FALSE(is_token_byte(static_cast<unsigned char>(c)));
    EXPECT_FALSE(is_token_byte(0));
}

TEST(HeaderNameTest, ClassifiesLongAndCompactFormsCaseInsensitively) {
    struct Case { std::string_view text; HK want; };
    const Case cases[] = {
        {"Call-ID", HK::CallId}, {"call-id", HK::CallId}, {"CALL-ID", HK::CallId},
        {"i", HK::CallId}, {"I", HK::CallId}, {"l", HK::ContentLength}, {"L", HK::ContentLength},
        {"v", HK::Via}, {"WWW-Authenticate", HK::WWWAuthenticate}, {"min-se", HK::MinSE},
        {"a", HK::AcceptContact}, {"u", HK::AllowEvents}, {"y", HK::Identity}, {"o", HK::Event},
        {"d", HK::RequestDisposition}, {"x", HK::SessionExpires}, {"j", HK::RejectContact},
        {"r", HK::ReferTo}, {"b", HK::ReferredBy}, {"k", HK::Supported}, {"s", HK::Subject},
        {"m", HK::Contact}, {"e", HK::ContentEncoding}, {"c", HK::ContentType}, {"f", HK::From},
        {"t", HK::To}, {"rack", HK::RAck}, {"RSEQ", HK::RSeq},
    };
    for (const auto& c : cases) {
        auto n = HeaderName::from_bytes(c.text);
        ASSERT_TRUE(n) << c.text;
        EXPECT_TRUE(n->is_known()) << c.text;
        EXPECT_EQ(n->known(), c.want) << c.text;
    }
    EXPECT_EQ(HeaderName::from_bytes("i")->as_str(), "Call-ID");
    EXPECT_EQ(HeaderName(HK::CSeq).to_string(), "CSeq");
}

TEST(HeaderNameTest, RefusesEmptyAndNonTokenNames) {
    for (std::string_view bad : {std::string_view(""), std::string_view("Call-ID "), std::string_view("X Y"),
                                 std::string_view("X:Y"), std::string_view("a/b"), std::string_view("R\xc3\xa9")})
        EXPECT_FALSE(HeaderName::from_bytes(bad)) << bad;
}

TEST(HeaderNameTest, ExtensionNamesCompareCaseInsensitivelyAndDisplayAsWritten) {
    auto z = HeaderName::from_bytes("z");
    ASSERT_TRUE(z);
    EXPECT_FALSE(z->is_known());
    auto a = HeaderName::from_bytes("X-Custom-Thing");
    auto b = HeaderName::from_bytes("x-custom-thing");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->as_str(), "X-Custom-Thing");
    EXPECT_EQ(b->as_str(), "x-custom-thing");
    // A known name never equals an extension name, even one spelled like it.
    EXPECT_NE(HeaderName(HK::Via), HeaderName::extension("Via"));
    EXPECT_EQ(*HeaderName::from_bytes("v"), HeaderName(HK::Via));
}

TEST(MethodTest, KnownMethodsMatchExactlyAndExtensionsKeepTheirText) {
    EXPECT_EQ(*Method::from_bytes("INVITE"), Method(Method::Known::Invite));
    EXPECT_EQ(*Method::from_bytes("PUBLISH"), Method(Method::Known::Publish));
    auto lower = Method::from_bytes("Invite");
    ASSERT_TRUE(lower);
    EXPECT_FALSE(lower->is_known());
    EXPECT_NE(*lower, Method(Method::Known::Invite));
    EXPECT_EQ(lower->to_string(), "Invite");
    EXPECT_EQ(lower->debug(), "Extension(\"Invite\")");
    EXPECT_EQ(Method(Method::Known::Prack).debug(), "Prack");
    EXPECT_EQ(Method(Method::Known::Prack).to_string(), "PRACK");
    EXPECT_EQ(*Method::from_bytes("NEWMETHOD"), *Method::from_bytes("NEWMETHOD"));
    EXPECT_NE(*Method::from_bytes("NEWMETHOD"), *Method::from_bytes("newmethod"));
    for (std::string_view bad : {std::string_view(""), std::string_view("IN VITE"), std::string_view("INVITE:"),
                                 std::string_view("A/B"), std::string_view("\xff")})
        EXPECT_FALSE(Method::from_bytes(bad)) << bad;
}

TEST(StatusCodeTest, ReasonPhrasesAndDisplay) {
    EXPECT_EQ(StatusCode(513).reason(), "Message Too Large");
    EXPECT_EQ(StatusCode(406).reason(), "Not Acceptable");
    EXPECT_EQ(StatusCode(606).reason(), "Not Acceptable");
    EXPECT_EQ(StatusCode(481).reason(), "Call/Transaction Does Not Exist");
    EXPECT_EQ(StatusCode(100).reason(), "Trying");
    EXPECT_EQ(StatusCode(604).reason(), "Does Not Exist Anywhere");
    for (std::uint16_t c : {0, 99, 199, 299, 499, 607, 699, 65535}) EXPECT_FALSE(StatusCode(c).reason()) << c;
    int count = 0;
    for (int c = 0; c < 1000; ++c) count += StatusCode(static_cast<std::uint16_t>(c)).reason() ? 1 : 0;
    EXPECT_EQ(count, 52);
    EXPECT_EQ(StatusCode(486).to_string(), "486");
    EXPECT_EQ(StatusCode(486).debug(), "StatusCode(486)");
}

}  // namespace
}  // namespace kelvor

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvor-core/crypto/base64.hpp"
#include "kelvor-stir/der.hpp"
#include "kelvor-stir/json.hpp"
#include "kelvor-stir/verdict.hpp"

namespace kelvor::stir_foundation_test {
namespace {

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(StirJson, StrictReadingTable) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;  // none: refused
    };
    const Case cases[] = {
        {"[]", "[]"},
        {" \t\r\n{}\n ", "{}"},
        {"{} x", std::nullopt},
        {"{}\f", std::nullopt},  // form feed is not JSON white space
        {nested(16, "[", "]"), nested(16, "[", "]")},
        {nested(17, "[", "]"), std::nullopt},
        {nested(16, "[", "]", "{}"), std::nullopt},
        {nested(15, "[", "]", "{\"a\":1}"), nested(15, "[", "]", "{\"a\":1}")},
        {R"({"a":1,"a":2})", std::nullopt},
        {R"({"a":1,"b":{"a":2}})", R"({"a":1,"b":{"a":2}})"},  // the same key in another object
        {"[1,]", std::nullopt},
        {R"({"a":1,})", std::nullopt},
        {"[01]", std::nullopt},
        {"[1.]", std::nullopt},
        {"[.5]", std::nullopt},
        {"[+1]", std::nullopt},
        {"[1e]", std::nullopt},
        {"[1e+]", std::nullopt},
        {"[-]", std::nullopt},
        {"[-0]", "[-0]"},
        {"[1.50e-07]", "[1.50e-07]"},
        {"[2E+3]", "[2E+3]"},
        {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
        {R"(["\ude00"])", std::nullopt},
        {R"(["\ud83d"])", std::nullopt},
        {R"(["\ud83dx"])", std::nullopt},
        {R"(["\q"])", std::nullopt},
        {R"(["\u12"])", std::nullopt},
        {"[\"a\tb\"]", std::nullopt},
        {R"(["\u0000"])", std::string("[\"\\u0000\"]")},
        {"[\"\xC3\x28\"]", std::nullopt},  // invalid UTF-8
        {R"(["a\/b"])", R"(["a/b"])"},
        {"[tru]", std::nullopt},
        {"[true,false,null]", "[true,false,null]"},
        {"[\"unterminated", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = json::Value::parse(c.text);
        ASSERT_EQ(v.has_value(), c.canonical.has_value()) << c.text;
        if (v) {
            EXPECT_EQ(v->canonical(), *c.canonical) << c.text;
        }
    }
}

TEST(StirJson, CanonicalFormSortsKeysAsBytesAndEscapesOnlyWhatItMust) {
    json::Value::Object o;
    o.emplace_back("typ", "passport");
    o.emplace_back("alg", "ES256");
    o.emplace_back("\xC3\xA9", 1 == 1);
    o.emplace_back("ab", json::Value::Null{});
    o.emplace_back("a", "x/y\x1F\x7F\"\\\b\t\n\f\r");
    EXPECT_EQ(json::Value(o).canonical(),
              "{\"a\":\"x/y\\u001f\x7F\\\"\\\\\\b\\t\\n\\f\\r\",\"ab\":null,\"alg\":\"ES256\",\"typ\":\"passport\","
              "\"\xC3\xA9\":true}");
    auto read = json::Value::parse(R"({"b":[1,{"d":2,"c":3}],"a":"z"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->canonical(), R"({"a":"z","b":[1,{"c":3,"d":2}]})");
    ASSERT_NE(read->get("a"), nullptr);
    EXPECT_EQ(*read->get("a")->as_string(), "z");
    EXPECT_EQ(read->get("zz"), nullptr);
    EXPECT_EQ(read->get("b")->get("a"), nullptr);  // not an object
}

TEST(StirBase64, UrlAndStandardTables) {
    const std::vector<std::uint8_t> zeros(3, 0);
    EXPECT_EQ(base64::encode_url({}), "");
    EXPECT_EQ(base64::encode_url(std::span(zeros).first(1)), "AA");
    EXPECT_EQ(base64::encode_url(std::span(zeros).first(2)), "AAA");
    EXPECT_EQ(base64::encode_url(zeros), "AAAA");
    const std::uint8_t all[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64::encode_url(all), "-_-_");

    struct Case {
        std::string text;
        bool standard;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    const Case cases[] = {
        {"A", false, std::nullopt},
        {"AB", false, std::nullopt},  // non-zero spare bits
        {"AA", false, std::vector<std::uint8_t>{0}},
        {"AAA", false, std::vector<std::uint8_t>{0, 0}},
        {"AAB", false, std::nullopt},
        {"AA==", false, std::nullopt},
        {"AA A", false, std::nullopt},
        {"-_-_", false, std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}},
        {"+/+/", false, std::nullopt},
        {"AA\xC3\x81", false, std::nullopt},  // bytes past ASCII are outside both tables
        {"AAA\xFF", true, std::nullopt},
        {"AA==", true, std::vector<std::uint8_t>{0}},
        {"AAA=", true, std::vector<std::uint8_t>{0, 0}},
        {"+/+/", true, std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}},
        {"AAA", true, std::nullopt},
        {"A===", true, std::nullopt},
        {"-_-_", true, std::nullopt},
        {"A=AA", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = c.standard ? base64::decode_standard(c.text) : base64::decode(c.text, base64::url_alphabet);
        ASSERT_EQ(out.has_value(), c.bytes.has_value()) << c.text << (c.standard ? " standard" : " url");
        if (out) {
            EXPECT_EQ(std::vector<std::uint8_t>(out->data(), out->data() + out->size()), *c.bytes) << c.text;
        }
    }
}

TEST(StirDer, MinimalLengthsAndUnsignedIntegers) {
    auto with_length = [](std::vector<std::uint8_t> length, std::size_t content) {
        std::vector<std::uint8_t> b{0x04};
        b.insert(b.end(), length.begin(), length.end());
        b.resize(b.size() + content, 0);
        return b;
    };
    EXPECT_FALSE(der::read(with_length({0x81, 0x7F}, 127)));  // fits the short form
    EXPECT_FALSE(der::read(with_length({0x82, 0x00, 0x80}, 128)));
    EXPECT_FALSE(der::read(with_length({0x80}, 0)));  // indefinite
    EXPECT_FALSE(der::read(with_length({0x83, 0x00, 0x01, 0x00}, 256)));
    EXPECT_FALSE(der::read(with_length({0x05}, 4)));  // content past the input
    EXPECT_FALSE(der::read(std::vector<std::uint8_t>{0x1F, 0x00}));  // high tag number
    auto e128 = der::read(with_length({0x81, 0x80}, 128));
    ASSERT_TRUE(e128);
    EXPECT_EQ(e128->content.size(), 128u);
    auto e256 = der::read(with_length({0x82, 0x01, 0x00}, 257));
    ASSERT_TRUE(e256);
    EXPECT_EQ(e256->content.size(), 256u);
    EXPECT_EQ(e256->rest.size(), 1u);
    EXPECT_EQ(e256->whole.size(), 260u);
    EXPECT_FALSE(der::only(with_length({0x01}, 2), 0x04));
    EXPECT_FALSE(der::expect(with_length({0x01}, 1), 0x02));

    using B = std::vector<std::uint8_t>;
    EXPECT_EQ(der::unsigned_value(B{0x00}), 0u);
    EXPECT_EQ(der::unsigned_value(B{0x00, 0x80}), 128u);
    EXPECT_FALSE(der::unsigned_value(B{0x00, 0x7F}));
    EXPECT_FALSE(der::unsigned_value(B{0x80}));
    EXPECT_FALSE(der::unsigned_value(B{}));
    EXPECT_FALSE(der::unsigned_value(B{0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(der::unsigned_value(B{0x00, 0x80, 0, 0, 0, 0, 0, 0, 1}), 0x8000000000000001u);
}

TEST(StirVerdict, TextsCarryTheirNumbersAndNestedKinds) {
    using verdict::Failure;
    EXPECT_EQ(Failure::of(verdict::ChainProblem{verdict::ChainFault::PathTooLong, 2}).text(),
              "invalid certificate chain: a path too long at depth 2");
    EXPECT_EQ(Failure::of(verdict::Freshness{verdict::Freshness::IatFarFromDate, 30, 100}).text(),
              "iat 30 is too far from the Date 100");
    EXPECT_EQ(Failure::of(verdict::Freshness{verdict::Freshness::Replayed, 7, 0}).text(),
              "the PASSporT of iat 7 was already verified");
    EXPECT_EQ(Failure::of(verdict::Malformed::CompactWithoutClaims).text(),
              "malformed Identity header field: a compact form with nothing to rebuild it from");
    EXPECT_EQ(Failure::of(verdict::InfoProblem::FetchFailed).text(),
              "bad identity info: the certificate could not be fetched");
    EXPECT_EQ(Failure::expired(1).text(), "the certificate at depth 1 expired");
    EXPECT_EQ(Failure::not_yet_valid(0).text(), "the certificate at depth 0 is not valid yet");
}

}  // namespace
}  // namespace kelvor::stir_foundation_test

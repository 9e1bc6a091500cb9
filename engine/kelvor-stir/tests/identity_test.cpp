#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvor-stir/identity.hpp"
#include "kelvor-stir/passport.hpp"

namespace kelvor::stir_identity_test {
namespace {

using verdict::Failure;
using M = verdict::Malformed;
using I = verdict::InfoProblem;

constexpr std::string_view kToken = "aGVhZA.Y2xhaW1z.c2ln";
constexpr std::string_view kInfo = ";info=<https://cert.example.org/a.pem>";

TEST(StirIdentity, ParseRefusalTable) {
    struct Case {
        std::string value;
        std::optional<Failure> failure;  // none: parsed
    };
    const std::string ok = std::string(kToken) + std::string(kInfo);
    const std::string padded = ok + std::string(8192 - ok.size(), ' ');
    const Case cases[] = {
        {ok, std::nullopt},
        {padded, std::nullopt},
        {padded + " ", Failure::of(M::TooLong)},
        {"aGVhZA=.Y2xhaW1z.c2ln" + std::string(kInfo), Failure::of(M::Syntax)},
        {"aGVh ZA.Y2xhaW1z.c2ln" + std::string(kInfo), Failure::of(M::Syntax)},
        {"a.b.c.d" + std::string(kInfo), Failure::of(M::Syntax)},
        {"a.b" + std::string(kInfo), Failure::of(M::Syntax)},
        {"..c2ln" + std::string(kInfo), std::nullopt},
        {".Y2xhaW1z.c2ln" + std::string(kInfo), Failure::of(M::Syntax)},
        {"aGVhZA..c2ln" + std::string(kInfo), Failure::of(M::Syntax)},
        {"aGVhZA.Y2xhaW1z." + std::string(kInfo), Failure::of(M::Syntax)},
        {std::string(kToken) + " ; info = <https://a.example/x> ;\talg = ES256", std::nullopt},
        {std::string(kToken) + kInfo.data() + "\r\n", Failure::of(M::Syntax)},
        {std::string(kToken) + kInfo.data() + ";INFO=<https://b.example/y>", Failure::of(M::DuplicateParameter)},
        {std::string(kToken) + kInfo.data() + ";x;X", Failure::of(M::DuplicateParameter)},
        {std::string(kToken) + kInfo.data() + ";alg", Failure::of(M::Syntax)},
        {std::string(kToken) + kInfo.data() + ";odd", std::nullopt},
        {std::string(kToken) + kInfo.data() + ";ppt=\"sha\\ken\"", std::nullopt},
        {std::string(kToken) + kInfo.data() + ";x=\"a\tb\"", std::nullopt},
        {std::string(kToken) + kInfo.data() + ";x=\"a\nb\"", Failure::of(M::Syntax)},
        {std::string(kToken) + kInfo.data() + ";x=\"open", Failure::of(M::Syntax)},
        {std::string(kToken) + kInfo.data() + ";x=", Failure::of(M::Syntax)},
        {std::string(kToken) + ";info=https://a.example/x", Failure::of(I::NotAbsoluteUri)},
        {std::string(kToken) + ";info=</relative/x>", Failure::of(I::NotAbsoluteUri)},
        {std::string(kToken) + ";info=<https://a.example/a b>", Failure::of(I::NotAbsoluteUri)},
        {std::string(kToken) + ";info=<https://a.example/a^b>", Failure::of(I::NotAbsoluteUri)},
        {std::string(kToken) + ";info=<https:>", Failure::of(I::NotAbsoluteUri)},
        {std::string(kToken) + ";info=<https://a.example/x", Failure::of(I::NotAbsoluteUri)},
        {std::string(kToken) + ";info", Failure::of(I::Missing)},
        {std::string(kToken), Failure::of(I::Missing)},
        {std::string(kToken) + ";alg=ES256;=x", Failure::of(M::Syntax)},  // syntax before the missing info
    };
    for (const auto& c : cases) {
        auto parsed = identity::Identity::parse(c.value);
        if (c.failure) {
            ASSERT_FALSE(parsed) << c.value;
            EXPECT_EQ(parsed.error(), *c.failure) << c.value << ": " << parsed.error().text();
        } else {
            EXPECT_TRUE(parsed) << c.value << ": " << parsed.error().text();
        }
    }
}

TEST(StirIdentity, WritesTheCanonicalShortForm) {
    auto parsed = identity::Identity::parse(std::string(kToken) +
                                            " ;Extra=1; PPT=\"shaken\" ;ALG=ES256; Info=<https://a.example/x.pem>");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_FALSE(parsed->token.compact);
    EXPECT_EQ(parsed->token.payload, "Y2xhaW1z");
    EXPECT_EQ(parsed->to_string(), std::string(kToken) + ";info=<https://a.example/x.pem>;alg=ES256;ppt=shaken");
    auto compact = identity::Identity::parse("..c2ln;info=<https://a.example/x>");
    ASSERT_TRUE(compact);
    EXPECT_TRUE(compact->token.compact);
    EXPECT_EQ(compact->to_string(), "..c2ln;info=<https://a.example/x>");

    // Values only a quoted string can carry are written quoted and read back the same.
    auto quoted = identity::Identity::parse(std::string(kToken) +
                                            ";info=<https://a.example/x>;alg=\"ES256 @\\\"x\\\\\";ppt=\"\"");
    ASSERT_TRUE(quoted) << quoted.error().text();
    EXPECT_EQ(quoted->alg, "ES256 @\"x\\");
    EXPECT_EQ(quoted->to_string(),
              std::string(kToken) + ";info=<https://a.example/x>;alg=\"ES256 @\\\"x\\\\\";ppt=\"\"");
    auto again = identity::Identity::parse(quoted->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *quoted);
}

TEST(StirPassport, CanonicalNumbersIdsAndUris) {
    EXPECT_EQ(passport::Tn::canonical("+1 (202) 555-01.00")->as_str(), "12025550100");
    for (const char* bad : {"+1 202 555 O100", "++1202", " ( ) ", "1234567890123456", "#*", "", "+", "12/3", "1,2"}) {
        EXPECT_FALSE(passport::Tn::canonical(bad)) << bad;
    }
    EXPECT_FALSE(passport::Tn::create("+1"));
    EXPECT_FALSE(passport::Tn::create(""));
    EXPECT_TRUE(passport::Tn::create("*12#345678901#*"));

    auto id = passport::OrigId::parse("123E4567-E89B-12D3-A456-426614174000");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "123e4567-e89b-12d3-a456-426614174000");
    for (const char* bad : {"123e4567e-89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456a426614174000",
                            "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000"}) {
        EXPECT_FALSE(passport::OrigId::parse(bad)) << bad;
    }

    EXPECT_EQ(passport::normalised("%41b%2fC%zz"), "ab%2Fc%zz");
    EXPECT_EQ(passport::canonical_uri(" SIPS:Bob:secret@Example.COM:5061;transport=tls?subject=x "),
              "sips:bob@example.com");
    EXPECT_EQ(passport::canonical_uri("sip:[2001:DB8::1]:5060"), "sip:[2001:db8::1]");
    EXPECT_EQ(passport::canonical_uri("TEL:+1-202-555-0100"), "tel:+1-202-555-0100");
    EXPECT_EQ(passport::canonical_uri("  no colon  "), "no colon");

    const auto dest = passport::Dest::uri("sip:alice@example.com");
    EXPECT_TRUE(dest.names_uri("sip:alice@EXAMPLE.com:5070;user=phone"));
    EXPECT_FALSE(dest.names_uri("sip:bob@example.com"));
    EXPECT_FALSE(passport::Dest::uri("tel:+1-202").names_uri("tel:+1202"));
}

TEST(StirPassport, ClaimsSerialiseSortedAndShakenOnlyWhenFlagged) {
    passport::Claims claims{*passport::Tn::create("12025550100"),
                            passport::Dest{{*passport::Tn::create("3"), *passport::Tn::create("12")},
                                           {"sip:B@x.example", "sip:a@x.example"}},
                            1'700'000'000, passport::Attest::B,
                            *passport::OrigId::parse("123e4567-e89b-12d3-a456-426614174000")};
    EXPECT_EQ(claims.canonical(true),
              R"({"attest":"B","dest":{"tn":["12","3"],"uri":["sip:a@x.example","sip:b@x.example"]},)"
              R"("iat":1700000000,"orig":{"tn":"12025550100"},"origid":"123e4567-e89b-12d3-a456-426614174000"})");
    EXPECT_EQ(claims.canonical(false),
              R"({"dest":{"tn":["12","3"],"uri":["sip:a@x.example","sip:b@x.example"]},"iat":1700000000,)"
              R"("orig":{"tn":"12025550100"}})");
    EXPECT_EQ(passport::header_value("https://x.example/c", true).canonical(),
              R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://x.example/c"})");
}

TEST(StirPassport, ReceivedClaimsTable) {
    struct Case {
        std::string json;
        bool shaken;
        std::optional<M::Kind> refusal;
    };
    const std::string tail = R"(,"orig":{"tn":"12025550100"},"dest":{"tn":["1"]}})";
    const std::string shaken_ok = R"({"iat":1,"attest":"A","origid":"123e4567-e89b-12d3-a456-426614174000")" + tail;
    const Case cases[] = {
        {R"({"iat":1)" + tail, false, std::nullopt},
        {R"({"iat":1,"extra":[1],"orig":{"tn":"1","uri":"x"},"dest":{"tn":["1"],"x":1}})", false, std::nullopt},
        {"[1]", false, M::NotJsonObject},
        {"{", false, M::NotJsonObject},
        {R"({"iat":1.0)" + tail, false, M::BadClaims},
        {R"({"iat":1e3)" + tail, false, M::BadClaims},
        {R"({"iat":-1)" + tail, false, M::BadClaims},
        {R"({"iat":"1")" + tail, false, M::BadClaims},
        {R"({"iat":18446744073709551615)" + tail, false, std::nullopt},
        {R"({"iat":18446744073709551616)" + tail, false, M::BadClaims},
        {R"({"iat":1,"orig":{"uri":"sip:a@b"},"dest":{"tn":["1"]}})", false, M::BadClaims},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{}})", false, M::BadClaims},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":[],"uri":[]}})", false, M::BadClaims},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":["+1"]}})", false, M::BadClaims},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"uri":["anything at all"]}})", false, std::nullopt},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"uri":"sip:a@b"}})", false, M::BadClaims},
        {shaken_ok, true, std::nullopt},
        {R"({"iat":1,"attest":"D","origid":"123e4567-e89b-12d3-a456-426614174000")" + tail, true, M::BadClaims},
        {R"({"iat":1,"attest":"AB","origid":"123e4567-e89b-12d3-a456-426614174000")" + tail, true, M::BadClaims},
        {R"({"iat":1,"attest":"A","origid":"nope")" + tail, true, M::BadClaims},
        {R"({"iat":1,"attest":"D")" + tail, false, std::nullopt},  // ignored without the flag
    };
    for (const auto& c : cases) {
        auto claims = passport::Claims::from_json(c.json, c.shaken);
        if (c.refusal) {
            ASSERT_FALSE(claims) << c.json;
            EXPECT_EQ(claims.error(), Failure::of(*c.refusal)) << c.json;
        } else {
            ASSERT_TRUE(claims) << c.json << ": " << claims.error().text();
            EXPECT_EQ(claims->attest.has_value(), c.shaken) << c.json;
        }
    }
}

}  // namespace
}  // namespace kelvor::stir_identity_test

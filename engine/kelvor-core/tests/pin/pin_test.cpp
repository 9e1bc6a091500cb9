#include "kelvor-core/pin/pin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cert_builder.hpp"
#include "kelvor-core/pin/der.hpp"

namespace kelvor {
namespace {

using test::CertOptions;
using test::make_certificate;
using test::sha256_of;

constexpr std::string_view kUpperPairs =
    "0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:01:23:45:67:89:AB:CD:EF:FE:DC:BA:98:76:54:32:10";
constexpr std::string_view kLowerBare = "0f1e2d3c4b5a69788796a5b4c3d2e1f00123456789abcdeffedcba9876543210";

std::string pairs(std::size_t n, std::string_view sep = ":") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += sep;
        out += "AB";
    }
    return out;
}

TEST(CertificatePinParse, EveryAcceptedSpellingGivesTheSamePin) {
    const std::string lower_pairs = [] {
        std::string s(kUpperPairs);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }();
    const std::string spellings[] = {
        "SHA256 FINGERPRINT=" + std::string(kUpperPairs),
        std::string(kLowerBare),
        "sha256 Fingerprint=" + std::string(kLowerBare),
        "SHA-256 " + lower_pairs,
        "Sha256=" + std::string(kLowerBare),
        "  \t" + std::string(kUpperPairs) + " \r\n",
        // Colons and spaces may stand even between the two digits of a byte,
        // and after the last one.
        "0:f1e 2d3c4b5a69788796a5b4c3d2e1f00123456789abcdeffedcba98765432:10::  ",
    };
    for (const std::string& text : spellings) {
        SCOPED_TRACE(text);
        auto pin = CertificatePin::parse(text);
        ASSERT_TRUE(pin.has_value()) << pin.error().message();
        EXPECT_EQ(pin->to_string(), kUpperPairs);
        EXPECT_EQ(pin->to_string().size(), 95u);
        EXPECT_EQ(pin->bytes()[0], 0x0F);
        EXPECT_EQ(pin->bytes()[31], 0x10);
    }
}

TEST(CertificatePinParse, RefusalsCarryTheRightSentence) {
    const std::string hex = "a certificate pin is 32 bytes of hexadecimal, colons between them or not";
    const std::string other = "a certificate pin is a SHA-256 fingerprint";
    struct Case {
        std::string text;
        const std::string& sentence;
    };
    const Case cases[] = {
        {pairs(31), hex},
        {std::string(kLowerBare.substr(0, 63)), hex},  // the last byte is half there
        {"sha1=" + pairs(20), other},
        {"SHA-1 " + pairs(20), other},
        {"MD5 Fingerprint=" + pairs(16), other},
        {"sha512=" + pairs(32), other},
        {"sha-512_256=" + pairs(32), other},
        {pairs(32) + "A", hex},                   // 32 bytes read, then more
        {pairs(32) + ":x", hex},                  // 32 bytes read, then another character
        {"sha256=" + pairs(31), hex},             // names SHA-256 itself
        {"sha256 fingerprint=" + pairs(33), hex},
        {"shake=" + pairs(32), other},            // begins with "sha": another hash by the rule
        {"fingerprint=" + pairs(32), hex},
        {"", hex},
        {"   ", hex},
        {"sha1", hex},                            // no "=" or space: no label
        {"sha1:" + pairs(20), hex},
        {"sha.1=" + pairs(20), hex},              // a label of other characters names nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto pin = CertificatePin::parse(c.text);
        ASSERT_FALSE(pin.has_value());
        EXPECT_EQ(pin.error().message(), c.sentence);
    }
}

TEST(CertificatePinCheck, MatchesOnlyTheCertificateItWasTakenFrom) {
    const auto der = make_certificate(CertOptions().san("DNS:pbx.example.com"));
    const auto other = make_certificate(CertOptions().san("DNS:pbx.example.com"));
    ASSERT_FALSE(der.empty());
    ASSERT_FALSE(other.empty());
    const CertificatePin pin(sha256_of(der));

    EXPECT_TRUE(pin.matches(der));
    EXPECT_FALSE(pin.matches(other));
    auto truncated = der;
    truncated.pop_back();
    EXPECT_FALSE(pin.matches(truncated));
    auto flipped = der;
    flipped.back() ^= 0x01;  // a difference in the last byte counts as much as one in the first
    EXPECT_FALSE(pin.matches(flipped));
    EXPECT_FALSE(pin.matches({}));

    // The text the host would be configured with reads back to the same pin.
    auto parsed = CertificatePin::parse("sha256 Fingerprint=" + pin.to_string());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->matches(der));

    const PinCheck mismatch = pin.check(other, 1'800'000'000);
    EXPECT_FALSE(mismatch.matches());
    EXPECT_FALSE(mismatch.not_before.has_value());
    EXPECT_FALSE(mismatch.expired);
}

TEST(CertificatePinCheck, ReportsTheValidityOfAMatch) {
    // 2024-01-01 and 2034-01-01 (both UTCTime) and 2050-01-01 (GeneralizedTime).
    constexpr std::uint64_t k2024 = 1704067200;
    constexpr std::uint64_t k2034 = 2019686400;
    constexpr std::uint64_t k2050 = 2524608000;
    struct Case {
        const char* not_after;
        std::uint64_t after;
        std::uint64_t now;
        bool expired;
        bool not_yet_valid;
    };
    const Case cases[] = {
        {"20340101000000Z", k2034, 1'800'000'000, false, false},
        {"20340101000000Z", k2034, k2034, false, false},  // the last second is still valid
        {"20340101000000Z", k2034, k2034 + 1, true, false},
        {"20340101000000Z", k2034, k2024 - 1, false, true},
        {"20500101000000Z", k2050, k2050 + 86400, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        const auto der = make_certificate(CertOptions().not_before("20240101000000Z").not_after(c.not_after));
        ASSERT_FALSE(der.empty());
        const PinCheck check = CertificatePin(sha256_of(der)).check(der, c.now);
        ASSERT_TRUE(check.matches());
        EXPECT_EQ(check.not_before, k2024);
        EXPECT_EQ(check.not_after, c.after);
        EXPECT_EQ(check.expired, c.expired);
        EXPECT_EQ(check.not_yet_valid, c.not_yet_valid);
    }
}

TEST(CertificatePinCheck, AMatchWithUnreadableDatesHasNoTimesAndNoFlags) {
    const auto der = make_certificate(CertOptions().not_before("20240101000000Z").not_after("20250101000000Z"));
    ASSERT_FALSE(der.empty());

    // The notBefore's month made 13, so the dates cannot be read.
    auto bad_month = der;
    const std::string before = "240101000000Z";
    auto at = std::search(bad_month.begin(), bad_month.end(), before.begin(), before.end());
    ASSERT_NE(at, bad_month.end());
    at[2] = '1';
    at[3] = '3';
    // Cut short before the validity.
    const std::vector<std::uint8_t> cut(der.begin(), der.begin() + 24);

    for (const auto& bytes : {bad_month, cut}) {
        const PinCheck check = CertificatePin(sha256_of(bytes)).check(bytes, 1'900'000'000);
        EXPECT_TRUE(check.matches());
        EXPECT_FALSE(check.not_before.has_value());
        EXPECT_FALSE(check.not_after.has_value());
        EXPECT_FALSE(check.expired);
        EXPECT_FALSE(check.not_yet_valid);
    }
}

TEST(DerTime, ReadsUtcAndGeneralizedTimes) {
    struct Case {
        std::uint8_t tag;
        const char* text;
        std::optional<std::uint64_t> seconds;
    };
    const Case cases[] = {
        {0x17, "491231235959Z", 2524607999},  // 2049
        {0x17, "500101000000Z", std::nullopt},  // 1950: before 1970
        {0x17, "700101000000Z", 0},
        {0x17, "000229120000Z", 951825600},  // 2000 was a leap year
        {0x18, "20491231235959Z", 2524607999},
        {0x18, "19691231235959Z", std::nullopt},
        {0x18, "21060207062816Z", 4294967296},
        {0x17, "240101000061Z", 1704067260},  // seconds above 60 count as 60
        {0x17, "240101000099Z", 1704067260},
        {0x17, "240231000000Z", 1709337600},  // the day is not checked against the month: March 2
        {0x17, "241301000000Z", std::nullopt},
        {0x17, "240001000000Z", std::nullopt},
        {0x17, "240100000000Z", std::nullopt},
        {0x17, "240132000000Z", std::nullopt},
        {0x17, "240101240000Z", std::nullopt},
        {0x17, "240101006000Z", std::nullopt},
        {0x17, "2401010000000", std::nullopt},   // no Z
        {0x17, "24010100000Z", std::nullopt},    // 12 characters
        {0x17, "2401010000000Z", std::nullopt},  // 14 characters
        {0x17, "24O101000000Z", std::nullopt},   // a letter O for a zero
        {0x17, "2401-1000000Z", std::nullopt},
        {0x18, "240101000000Z", std::nullopt},   // a UTCTime under the GeneralizedTime tag
        {0x04, "240101000000Z", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string_view text(c.text);
        const std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        EXPECT_EQ(pin::time(c.tag, value), c.seconds);
    }
}

TEST(DerTime, DaysFromCivil) {
    EXPECT_EQ(pin::days_from_civil(1970, 1, 1), 0u);
    EXPECT_EQ(pin::days_from_civil(2000, 3, 1), 11017u);
    EXPECT_EQ(pin::days_from_civil(2024, 2, 29), 19782u);
    EXPECT_EQ(pin::days_from_civil(2400, 12, 31), 157419u);
    EXPECT_EQ(pin::days_from_civil(1969, 12, 31), std::nullopt);
    EXPECT_EQ(pin::days_from_civil(-4000, 1, 1), std::nullopt);
}

TEST(DerElement, ReadsDefiniteLengthsThatFit) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        Bytes bytes;
        std::optional<std::size_t> value_size;  // nothing: unreadable
        std::size_t rest_size = 0;
    };
    Bytes long_one{0x04, 0x81, 0x80};
    long_one.resize(3 + 0x80 + 2);
    Bytes long_four{0x04, 0x84, 0x00, 0x00, 0x01, 0x00};
    long_four.resize(6 + 0x100);
    const Case cases[] = {
        {{0x30, 0x00}, 0},
        {{0x02, 0x01, 0x05, 0xAA}, 1, 1},
        {long_one, 0x80, 2},
        {long_four, 0x100},
        {{0x30, 0x80, 0x00, 0x00}, std::nullopt},                   // indefinite
        {{0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, std::nullopt},           // five length octets
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, std::nullopt},  // far past the end
        {{0x04, 0x82, 0x01}, std::nullopt},                           // length octets cut
        {{0x04, 0x03, 0xAA, 0xBB}, std::nullopt},
        {{0x04}, std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        auto e = pin::element(c.bytes);
        ASSERT_EQ(e.has_value(), c.value_size.has_value());
        if (!e) continue;
        EXPECT_EQ(e->tag, c.bytes[0]);
        EXPECT_EQ(e->value.size(), *c.value_size);
        EXPECT_EQ(e->rest.size(), c.rest_size);
        EXPECT_EQ(e->rest.data() + e->rest.size(), c.bytes.data() + c.bytes.size());
    }
}

}  // namespace
}  // namespace kelvor

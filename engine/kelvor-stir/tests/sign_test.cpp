/*
 * Signs PASSporTs with a fixed P-256 scalar and takes the resulting Identity field value apart
 * again. The token segments are decoded by a helper local to the tests and compared as JSON text,
 * so member order and spacing count as well as values. The signature is checked against a public
 * key derived from the scalar, not one asked of the signer. One shared set of claims is the
 * starting point, and tests alter their own copy of it. The last test starts from plain call
 * settings instead of ready-made claims.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-stir/sign.hpp"
#include "kelvor-stir/stir.hpp"

namespace kelvor {
namespace {

// Local to the test, so no library base64 code takes part in these checks. Six bits come in per
// character and a byte goes out whenever eight are held. For "eyJ", the values 30 and 50 make
// 1970, and 1970 >> 4 is 123, the '{'; four bits stay behind, and with the 9 of 'J' they give 34,
// the double quote.
std::vector<std::uint8_t> decode_url(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        EXPECT_GE(v, 0) << "not base64url: " << c;
        // The accumulator is never cleared: old bits shift out at the top, and at most the low 12
        // are still needed.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The cast keeps the low byte, which drops bits already written out. Bits left over at
            // the end of the text are discarded.
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
// The span points into the caller's text and owns nothing, so it must be used while that text
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fixed key so a fault shows the same way every run.
constexpr std::array<std::uint8_t, 32> kScalar = {
    0xc9, 0xaf, 0xa9, 0xd8, 0x45, 0xba, 0x75, 0x16, 0x6b, 0x5c, 0x21, 0x57, 0x67, 0xb1, 0xd6, 0x93,
    0x4e, 0x50, 0xc3, 0xdb, 0x36, 0xe8, 0x9b, 0x12, 0x7b, 0x8a, 0x62, 0x2b, 0x12, 0x0f, 0x67, 0x21};
// The expected strings below spell this address out, in the header's x5u and in the info
// parameter, so a change here has to be made there too.
constexpr const char* kX5u = "https://cert.example.org/passport.pem";

// The optionals are dereferenced unchecked, which holds because the constants all parse. The
// caller is given with punctuation to show that it ends up as 12025550100 in the claims.
passport::Claims shaken_claims() {
    passport::Claims claims{*passport::Tn::canonical("+1 (202) 555-0100"), passport::Dest::tn(*passport::Tn::create("12025550199")),
                            1'443'208'345, passport::Attest::A,
                            *passport::OrigId::parse("123e4567-e89b-12d3-a456-426614174000")};
    claims.dest.numbers.push_back(*passport::Tn::create("12025550111"));  // out of order: written sorted
    return claims;
}

TEST(StirSign, IdentityRoundTripVerifiesAndDecodesCanonically) {
    auto signer = sign::Signer::create(kScalar, kX5u);
    ASSERT_TRUE(signer.has_value());
    auto field = signer->identity(shaken_claims());
    ASSERT_TRUE(field.has_value()) << field.error().message();

    // This view and the ones cut from it point into the string held by field, which must stay
    // alive and unchanged until the end of the test.
    const std::string_view value = *field;
    // The base64url alphabet has no semicolon, so the first one ends the token and starts the
    // parameters.
    const auto params = value.find(';');
    ASSERT_NE(params, std::string_view::npos);
    // The whole tail is compared, which pins the order of the parameters and shows that nothing
    // follows ppt.
    EXPECT_EQ(value.substr(params), ";info=<https://cert.example.org/passport.pem>;alg=ES256;ppt=shaken");
    const std::string_view token = value.substr(0, params);
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string_view::npos);
    // A third dot would mean a fourth segment, and an equals sign would mean padding, which this
    // token form does not carry.
    EXPECT_EQ(token.find('.', dot2 + 1), std::string_view::npos);
    EXPECT_EQ(token.find('='), std::string_view::npos);

    EXPECT_EQ(as_text(decode_url(token.substr(0, dot1))),
              R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example.org/passport.pem"})");
    // The destination 12025550111 was added last to the claims but must come first here.
    EXPECT_EQ(as_text(decode_url(token.substr(dot1 + 1, dot2 - dot1 - 1))),
              R"({"attest":"A","dest":{"tn":["12025550111","12025550199"]},"iat":1443208345,)"
              R"("orig":{"tn":"12025550100"},"origid":"123e4567-e89b-12d3-a456-426614174000"})");

    const std::string_view signature_text = token.substr(dot2 + 1);
    // 64 bytes are 512 bits, which take 86 characters of six bits, with four bits to spare.
    EXPECT_EQ(signature_text.size(), 86u);
    const auto signature = decode_url(signature_text);
    // This must be an ASSERT: r and s are cut out below as the first and last 32 bytes, which
    // needs the full length.
    ASSERT_EQ(signature.size(), 64u);
    // What is signed is the encoded text with the dot between the two segments, not the decoded
    // JSON.
    const auto digest = crypto::sha256(bytes_of(token.substr(0, dot2)));
    const auto point = crypto::p256::public_key(kScalar);
    ASSERT_TRUE(point);
    const std::span<const std::uint8_t> rs(signature);
    EXPECT_TRUE(crypto::p256::verify(*point, digest, rs.first(32), rs.last(32)));
    // One bit changed in the signed input must fail the check.
    std::string tampered(token.substr(0, dot2));
    // Turns the 'G' at index 5 into an 'F', which is still a base64url character, so it is the
    // digest that changes and not the form of the text.
    tampered[5] ^= 1;
    EXPECT_FALSE(crypto::p256::verify(*point, crypto::sha256(bytes_of(tampered)), rs.first(32), rs.last(32)));
    // Another key, or the key with its point moved off the curve, must fail too, and
    // neither may linger into the next check with the right key.
    std::array<std::uint8_t, 32> other_scalar = kScalar;
    // Takes the last byte from 0x21 to 0x20, a neighbouring scalar that is still in range and so
    // has a public key.
    other_scalar[31] ^= 1;
    const auto other = crypto::p256::public_key(other_scalar);
    ASSERT_TRUE(other);
    EXPECT_FALSE(crypto::p256::verify(*other, digest, rs.first(32), rs.last(32)));
    auto off_curve = *point;
    // The point is 65 bytes: a lead byte, 32 of X and 32 of Y. Index 64 is the last byte of Y, so
    // X stays as it was.
    off_curve[64] ^= 1;
    EXPECT_FALSE(crypto::p256::verify(off_curve, digest, rs.first(32), rs.last(32)));
    EXPECT_TRUE(crypto::p256::verify(*point, digest, rs.first(32), rs.last(32)));

    // Deterministic nonces: the same claims give the same field.
    EXPECT_EQ(signer->identity(shaken_claims()).value(), *field);
}

// The claims still hold an origid here. That it is missing from the JSON shows that the
// attestation alone decides whether the shaken members, the header's ppt and the ppt parameter are
// written.
TEST(StirSign, WithoutAttestationNoShakenMembers) {
    auto signer = sign::Signer::create(kScalar, kX5u);
    ASSERT_TRUE(signer);
    auto claims = shaken_claims();
    claims.attest.reset();
    // The scheme, user and host come out in lower case, and the port and the transport parameter
    // are dropped.
    claims.dest = passport::Dest::uri("SIP:Bob@Example.com:5060;transport=tcp");
    auto parts = signer->segments(claims);
    ASSERT_TRUE(parts);
    EXPECT_EQ(as_text(decode_url(parts->header)),
              R"({"alg":"ES256","typ":"passport","x5u":"https://cert.example.org/passport.pem"})");
    EXPECT_EQ(as_text(decode_url(parts->claims)),
              R"({"dest":{"uri":["sip:bob@example.com"]},"iat":1443208345,"orig":{"tn":"12025550100"}})");
    auto field = signer->header_field(*parts, claims);
    ASSERT_TRUE(field);
    // Matching the end of the field also proves that no ppt parameter follows alg.
    EXPECT_TRUE(field->ends_with(";info=<https://cert.example.org/passport.pem>;alg=ES256"));
}

TEST(StirSign, Refusals) {
    const std::array<std::uint8_t, 32> zero{};
    // Both arguments are bad, which pins the order: the scalar is judged before the address.
    EXPECT_EQ(sign::Signer::create(zero, "not a uri").error(), sign::SignError{sign::SignError::NotP256Key});
    // A P-256 private scalar lies between 1 and the order minus 1, so the order itself is the
    // first value too large.
    EXPECT_EQ(sign::Signer::create(crypto::p256::order(), kX5u).error(), sign::SignError{sign::SignError::NotP256Key});
    EXPECT_EQ(sign::Signer::create(kScalar, "/relative").error(), sign::SignError{sign::SignError::CertificateUri});
    EXPECT_EQ(sign::Signer::create(kScalar, "https://a b").error(), sign::SignError{sign::SignError::CertificateUri});

    auto signer = sign::Signer::create(kScalar, kX5u);
    auto claims = shaken_claims();
    // The signer is good; an empty destination is a fault of the claims and shows only when they
    // are signed.
    claims.dest = {};
    EXPECT_EQ(signer->identity(claims).error().message(), "no destination");

    // The address is accepted by create and fails only in identity. It counts twice towards the
    // length, once encoded in the header and once in the info parameter.
    auto long_signer = sign::Signer::create(kScalar, "https://example.org/" + std::string(8192, 'a'));
    ASSERT_TRUE(long_signer);
    EXPECT_EQ(long_signer->identity(shaken_claims()).error().message(),
              "the Identity header field would be too long");
}

// Works on the whole field, parameters included: the dots in the certificate address come after
// the token's two and are never reached.
std::string claims_of(std::string_view field) {
    const auto dot1 = field.find('.');
    const auto dot2 = field.find('.', dot1 + 1);
    return as_text(decode_url(field.substr(dot1 + 1, dot2 - dot1 - 1)));
}

TEST(StirSign, IdentityForPlacedCall) {
    auto signer = sign::Signer::create(kScalar, kX5u);
    ASSERT_TRUE(signer);
    // The same identifier that the other tests parse from text, here as raw bytes, so the expected
    // origid also checks the hex and hyphen layout.
    const std::array<std::uint8_t, 16> origid{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    const auto by_number = Uri::parse(std::string_view("sip:+1-202-555-0199@pbx.example.com;user=phone"));
    // The issue time is passed in, so the 7 reappears as iat and no clock affects the result.
    auto field = stir::identity_for_call(*signer, "+1 202 555 0100", *by_number, 7, 'B', origid);
    ASSERT_TRUE(field);
    EXPECT_EQ(claims_of(*field), R"({"attest":"B","dest":{"tn":["12025550199"]},"iat":7,)"
                                 R"("orig":{"tn":"12025550100"},"origid":"123e4567-e89b-12d3-a456-426614174000"})");

    // The user part is a name and not a number, so the destination is written as a uri and not as
    // a tn.
    const auto by_name = Uri::parse(std::string_view("sip:Bob@PBX.example.com;transport=tcp"));
    field = stir::identity_for_call(*signer, "12025550100", *by_name, 7, 'C', origid);
    ASSERT_TRUE(field);
    EXPECT_EQ(claims_of(*field), R"({"attest":"C","dest":{"uri":["sip:bob@pbx.example.com"]},"iat":7,)"
                                 R"("orig":{"tn":"12025550100"},"origid":"123e4567-e89b-12d3-a456-426614174000"})");

    // Settings signing cannot use.
    EXPECT_FALSE(stir::identity_for_call(*signer, "alice", *by_number, 7, 'A', origid));
    // Here the caller's number is good and the level alone is at fault.
    EXPECT_FALSE(stir::identity_for_call(*signer, "12025550100", *by_number, 7, 'D', origid));
}

}  // namespace
}  // namespace kelvor

/*
 * Runs Identity fields through the verifier, most of them signed with the leaf key of a
 * certificate chain made for the test. Verification has two stages: start judges the field's text,
 * and verify_against then takes the certificate material, the time and the replay cache. The
 * fixture joins both into one call, so an error comes from the first stage or check that objects.
 * The tables compare whole failure values, and several rows hold two faults at once to pin which
 * is reported first. Time is always passed in, so results do not depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chain.hpp"
#include "kelvor-core/crypto/base64.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-stir/sign.hpp"
#include "kelvor-stir/verify.hpp"

namespace kelvor::stir_verify_test {
namespace {

using namespace stir_test;
using verdict::Failure;
using M = verdict::Malformed;
using I = verdict::InfoProblem;
using F = verdict::Freshness;

// Both the usual issue time and the usual time of verification. This value and the address below
// are also written out in the JSON and parameter strings further down, so they must be changed
// together.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr const char* kUrl = "https://cert.example.org/sti.pem";

// Encodes text as base64url, the way token segments are written.
std::string b64(std::string_view s) { return base64::encode_url(crypto::as_bytes(s)); }

// A chain whose leaf covers 12025550100 to 12025550199, its anchors and a signer with the leaf key.
struct Fixture {
    // Holds the settings from which the certificates are made; a change to them has to come before
    // make().
    Chain chain;
    cert::TrustAnchors anchors;
    std::optional<sign::Signer> signer;
    // The PEM text handed to the verifier as if fetched. It is a plain string so that a test can
    // append certificates or swap in another fixture's.
    std::string material;
    // Fetches over https alone, allows 60 seconds between times, and does not accept a provider
    // code as authority.
    verify::Verifier verifier{{"https"}, 60, false};

    // The tweak runs before make(), so its edits are in the certificates that get signed.
    explicit Fixture(const std::function<void(Chain&)>& tweak = nullptr) {
        if (tweak) tweak(chain);
        chain.make();
        // An EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(anchors.add(text_bytes(chain.ca_cert.pem())));
        material = chain.material();
        // The span has a fixed extent of 32 and does not check the length, so the scalar must come
        // as 32 bytes. The local keeps those bytes alive during the call.
        const Der d = chain.leaf_key.scalar();
        signer = *sign::Signer::create(std::span<const std::uint8_t, 32>(d.data(), 32), kUrl);
    }
    // Static because field uses it as a default argument, where no object is available. The caller
    // 12025550123 lies in the leaf's range; the destination 12025550999 does not, and need not, as
    // authority is judged on the caller.
    static passport::Claims claims(std::uint64_t iat = kNow) {
        return passport::Claims{*passport::Tn::create("12025550123"), passport::Dest::tn(*passport::Tn::create("12025550999")),
                                iat, passport::Attest::A, *passport::OrigId::parse("123e4567-e89b-12d3-a456-426614174000")};
    }
    // Expects claims that can be signed: the result is dereferenced without a check. Faulty tokens
    // are built with crafted instead.
    std::string field(const passport::Claims& c = claims()) const { return *signer->identity(c); }
    // A token with the given header and claims JSON, signed with the leaf key, and its parameters.
    std::string crafted(const std::string& header, const std::string& claims_json, const std::string& params) const {
        // The JSON is encoded as given, without being parsed, so even a broken header gets a
        // genuine signature and a refusal cannot be blamed on it.
        const std::string input = b64(header) + "." + b64(claims_json);
        const auto rs = signer->signature_over(input);
        return input + "." + base64::encode_url(*rs) + params;
    }
    // Leaving out the cache gives the run an empty one of its own, so runs do not see each other's
    // PASSporTs unless a test passes one in. The rebuild claims are for compact fields, which
    // carry none themselves.
    verdict::Verdict run(const std::string& value, std::uint64_t now = kNow, std::optional<std::uint64_t> date = std::nullopt,
                         verify::ReplayCache* cache = nullptr, const std::optional<verify::Arrival>& arrival = std::nullopt,
                         const passport::Claims* rebuild = nullptr) const {
        auto pending = verifier.start(value, rebuild);
        // Passes a refusal of the first stage on unchanged, so callers see one result whichever
        // stage failed.
        if (!pending) return std::unexpected(pending.error());
        // The Date is not part of the field, so it is set on the pending result between the two
        // stages.
        pending->date = date;
        verify::ReplayCache local;
        return pending->verify_against(text_bytes(material), anchors, now, cache ? *cache : local, arrival);
    }
};

const std::string kShakenHeader = R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example.org/sti.pem"})";
// The same values as the fixture's default claims, as JSON text for crafted.
const std::string kClaims =
    R"({"attest":"A","dest":{"tn":["12025550999"]},"iat":1700000000,"orig":{"tn":"12025550123"},"origid":"123e4567-e89b-12d3-a456-426614174000"})";
const std::string kParams = ";info=<https://cert.example.org/sti.pem>;alg=ES256;ppt=shaken";

TEST(StirVerify, OurOwnIdentityVerifiesWithItsAttestation) {
    Fixture f;
    auto verdict = f.run(f.field());
    ASSERT_TRUE(verdict) << verdict.error().text();
    EXPECT_EQ(verdict->orig.as_str(), "12025550123");
    EXPECT_EQ(verdict->attest, passport::Attest::A);
    EXPECT_EQ(verdict->origid->to_string(), "123e4567-e89b-12d3-a456-426614174000");
    // The leaf lists a range of numbers, and 12025550123 lies between 12025550100 and 12025550199.
    EXPECT_EQ(verdict->authority.kind, tnauthlist::Authority::InRange);
    EXPECT_EQ(verdict->certificate_url, kUrl);
}

// Calls start alone, so each refusal here is reached without any certificate material, time or
// cache.
TEST(StirVerify, StartRefusalTable) {
    Fixture f;
    struct Case {
        std::string name;
        std::string value;
        Failure failure;
    };
    // Signed correctly and without parameters, so that rows can add their own or replace one
    // segment.
    const std::string token = f.crafted(kShakenHeader, kClaims, "");
    const std::string sig = token.substr(token.rfind('.') + 1);
    // Keeps the header and claims up to the last dot and puts n equal bytes in place of the
    // signature. 63 and 65 bytes fail on length. 64 bytes of 0 or 0xFF have the right length, but
    // r and s then lie outside 1 to the order minus 1, which is found before a key is needed.
    const auto with_sig_bytes = [&](std::size_t n, std::uint8_t fill) {
        return token.substr(0, token.rfind('.') + 1) + base64::encode_url(std::vector<std::uint8_t>(n, fill)) + kParams;
    };
    // Some rows fix the order of checks. The http row also differs from the header's x5u, yet the
    // scheme is reported; ppt=div also differs from the header's shaken, yet the unsupported value
    // is reported. "a+b" has a character outside the alphabet and fails as syntax, while "AB" has
    // good characters but leaves four spare bits that are not zero. An empty crit list is refused
    // just like a filled one.
    const Case cases[] = {
        {"http scheme", f.crafted(kShakenHeader, kClaims, ";info=<http://cert.example.org/sti.pem>"), Failure::of(I::SchemeNotFetched)},
        {"ppt parameter not shaken", token + ";info=<https://cert.example.org/sti.pem>;ppt=div", Failure::of(Failure::UnsupportedPpt)},
        {"header not base64url", "a+b." + token.substr(token.find('.') + 1) + kParams, Failure::of(M::Syntax)},
        {"header bad base64url bits", "AB." + token.substr(token.find('.') + 1) + kParams, Failure::of(M::NotBase64url)},
        {"header not JSON", f.crafted("[1]", kClaims, kParams), Failure::of(M::NotJsonObject)},
        {"typ missing", f.crafted(R"({"alg":"ES256","ppt":"shaken","x5u":"https://cert.example.org/sti.pem"})", kClaims, kParams),
         Failure::of(M::BadHeader)},
        {"typ other", f.crafted(R"({"alg":"ES256","ppt":"shaken","typ":"jwt","x5u":"https://cert.example.org/sti.pem"})", kClaims, kParams),
         Failure::of(M::BadHeader)},
        {"alg other", f.crafted(R"({"alg":"RS256","ppt":"shaken","typ":"passport","x5u":"https://cert.example.org/sti.pem"})", kClaims, kParams),
         Failure::of(Failure::NotEs256)},
        {"crit", f.crafted(R"({"alg":"ES256","crit":[],"ppt":"shaken","typ":"passport","x5u":"https://cert.example.org/sti.pem"})", kClaims, kParams),
         Failure::of(M::CriticalParameter)},
        {"ppt div", f.crafted(R"({"alg":"ES256","ppt":"div","typ":"passport","x5u":"https://cert.example.org/sti.pem"})", kClaims,
                              ";info=<https://cert.example.org/sti.pem>"),
         Failure::of(Failure::UnsupportedPpt)},
        {"shaken without x5u", f.crafted(R"({"alg":"ES256","ppt":"shaken","typ":"passport"})", kClaims, kParams), Failure::of(M::BadHeader)},
        {"alg parameter lower case", f.crafted(kShakenHeader, kClaims, ";info=<https://cert.example.org/sti.pem>;alg=es256"),
         Failure::of(M::AlgMismatch)},
        {"ppt parameter over a header without ppt",
         f.crafted(R"({"alg":"ES256","typ":"passport","x5u":"https://cert.example.org/sti.pem"})", kClaims, kParams),
         Failure::of(M::PptMismatch)},
        {"x5u host case differs", f.crafted(kShakenHeader, kClaims, ";info=<https://CERT.example.org/sti.pem>"),
         Failure::of(I::X5uMismatch)},
        {"claims with a string iat", f.crafted(kShakenHeader, R"({"attest":"A","dest":{"tn":["1"]},"iat":"1","orig":{"tn":"1"},"origid":"123e4567-e89b-12d3-a456-426614174000"})", kParams),
         Failure::of(M::BadClaims)},
        {"63-byte signature", with_sig_bytes(63, 1), Failure::of(M::NotEs256Signature)},
        {"65-byte signature", with_sig_bytes(65, 1), Failure::of(M::NotEs256Signature)},
        {"r and s zero", with_sig_bytes(64, 0), Failure::of(Failure::BadSignature)},
        {"r and s past the order", with_sig_bytes(64, 0xFF), Failure::of(Failure::BadSignature)},
        {"compact without claims", ".." + sig + kParams, Failure::of(M::CompactWithoutClaims)},
    };
    for (const auto& c : cases) {
        auto pending = f.verifier.start(c.value);
        // Stops the test if a row passes, because there would be no error to read below.
        ASSERT_FALSE(pending) << c.name;
        EXPECT_EQ(pending.error(), c.failure) << c.name << ": " << pending.error().text();
    }
    // The reverse of the ppt mismatch passes: a header ppt without the parameter.
    EXPECT_TRUE(f.verifier.start(f.crafted(kShakenHeader, kClaims, ";info=<https://cert.example.org/sti.pem>")));
    // A scheme in capitals matches the lower-case list; an empty list fetches nothing.
    auto upper = f.crafted(R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"HTTPS://cert.example.org/sti.pem"})", kClaims,
                           ";info=<HTTPS://cert.example.org/sti.pem>");
    EXPECT_TRUE(f.verifier.start(upper));
    EXPECT_EQ(verify::Verifier{}.start(f.field()).error(), Failure::of(I::SchemeNotFetched));
}

TEST(StirVerify, FreshnessTable) {
    Fixture f;
    struct Case {
        // Seconds from kNow, signed so that a row can lie in the past or the future.
        std::int64_t iat_offset;
        std::optional<std::int64_t> date_offset;
        std::optional<Failure> failure;
    };
    // Adds in signed arithmetic, so that a negative offset subtracts, and then converts back to
    // the unsigned type of the claims.
    const auto at = [](std::int64_t off) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + off); };
    // The window includes its edges: 60 seconds pass and 61 fail, on both sides of now. In the
    // last row iat and Date are 30 and 40 seconds from now, each within the window, but 70 seconds
    // from each other, which is a failure of its own.
    const Case cases[] = {
        {-60, std::nullopt, std::nullopt},
        {60, std::nullopt, std::nullopt},
        {-61, std::nullopt, Failure::of(F{F::IatStale, at(-61), kNow})},
        {61, std::nullopt, Failure::of(F{F::IatStale, at(61), kNow})},
        {0, -60, std::nullopt},
        {0, -61, Failure::of(F{F::DateStale, at(-61), kNow})},
        {30, -40, Failure::of(F{F::IatFarFromDate, at(30), at(-40)})},
    };
    for (const auto& c : cases) {
        auto verdict = f.run(f.field(Fixture::claims(at(c.iat_offset))), kNow,
                             c.date_offset ? std::optional(at(*c.date_offset)) : std::nullopt);
        if (c.failure) {
            ASSERT_FALSE(verdict) << c.iat_offset;
            // The failure carries the two times that were compared, so this also checks which pair
            // was found too far apart.
            EXPECT_EQ(verdict.error(), *c.failure) << verdict.error().text();
        } else {
            EXPECT_TRUE(verdict) << c.iat_offset << ": " << verdict.error().text();
        }
    }
    // A fault of the material shows only once the PASSporT is fresh.
    Fixture many;
    // Ten more copies of the intermediate certificate take the material past the limit on
    // certificates.
    for (int i = 0; i < 10; ++i) many.material += many.chain.mid_cert.pem();
    // This PASSporT is 100 seconds old and the material is bad as well, but the age is what gets
    // reported. With a fresh one, the next line gets the certificate failure.
    EXPECT_EQ(many.run(many.field(Fixture::claims(kNow - 100))).error().kind, Failure::Freshness);
    EXPECT_EQ(many.run(many.field()).error(), Failure::of(I::TooManyCertificates));
}

TEST(StirVerify, ReplayTable) {
    Fixture f;
    // One second apart in iat, so they are two different PASSporTs, both fresh at kNow.
    const std::string first = f.field(), second = f.field(Fixture::claims(kNow - 1));
    struct Case {
        const char* name;
        // How the field arrived the first and the second time.
        std::optional<verify::Arrival> a, b;
        bool second_passes;
    };
    // A repeat passes in just one row, where both arrivals have the same key and different
    // numbers. Another key, the same number again or a missing arrival on either side leaves it a
    // replay.
    const Case cases[] = {
        {"no arrivals", std::nullopt, std::nullopt, false},
        {"same key, other number", verify::Arrival{"k", 1}, verify::Arrival{"k", 2}, true},
        {"same key and number", verify::Arrival{"k", 1}, verify::Arrival{"k", 1}, false},
        {"other keys", verify::Arrival{"k", 1}, verify::Arrival{"j", 2}, false},
        {"first without arrival", std::nullopt, verify::Arrival{"k", 1}, false},
    };
    for (const auto& c : cases) {
        // A new cache for each row; otherwise the first run of the second row would already count
        // as a replay.
        verify::ReplayCache cache;
        ASSERT_TRUE(f.run(first, kNow, std::nullopt, &cache, c.a)) << c.name;
        // Same field and same time as before, so the cache is the only thing that can change the
        // outcome.
        auto again = f.run(first, kNow, std::nullopt, &cache, c.b);
        EXPECT_EQ(again.has_value(), c.second_passes) << c.name;
        if (!again) {
            EXPECT_EQ(again.error(), Failure::of(F{F::Replayed, kNow, 0})) << c.name;
        }
    }
    // Capacity one: the second PASSporT pushes the first out.
    verify::ReplayCache one(0);
    EXPECT_TRUE(f.run(first, kNow, std::nullopt, &one));
    EXPECT_TRUE(f.run(second, kNow, std::nullopt, &one));
    // The first PASSporT passes again because the second took its place. A cache with room for
    // both would refuse it here.
    EXPECT_TRUE(f.run(first, kNow, std::nullopt, &one));
    // A flood of distinct PASSporTs keeps only the newest 1,024.
    verify::ReplayCache flood;
    for (std::uint64_t i = 0; i < 1100; ++i) {
        // Entries are handed to the cache directly, which spares signing and verifying 1,100
        // fields.
        verify::Seen seen{*passport::Tn::create("1"), {}, {}, {}, kNow, std::nullopt};
        // Two bytes of the counter make each signature different, as one byte would repeat after
        // 256: 300 is stored as 44 and 1. The other members stay equal, so the signature is what
        // tells the entries apart.
        seen.signature[0] = static_cast<std::uint8_t>(i);
        seen.signature[1] = static_cast<std::uint8_t>(i >> 8);
        EXPECT_TRUE(flood.admit(seen, 60, kNow));
    }
    // 1,100 went in and all were admitted, so 76 older ones were pushed out: a full cache makes
    // room and does not refuse newcomers.
    EXPECT_EQ(flood.size(), 1024u);
    // Entries leave once their iat falls out of the window.
    verify::ReplayCache cache;
    EXPECT_TRUE(f.run(first, kNow, std::nullopt, &cache));
    // At 60 seconds the PASSporT is still inside the window, so its entry has to be kept or the
    // field could be used again. The refusal is for replay, not for age, and adds no second entry.
    EXPECT_FALSE(f.run(first, kNow + 60, std::nullopt, &cache));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(StirVerify, CompactFormsRebuildFromTheRequest) {
    Fixture f;
    const std::string full = f.field();
    const std::string token = full.substr(0, full.find(';'));
    const std::string sig = token.substr(token.rfind('.') + 1);
    // The compact form leaves the header and claims empty and keeps both dots. The signature still
    // covers the full text, so the verifier has to rebuild that from the request's claims.
    const std::string compact = ".." + sig + kParams;
    const auto claims = Fixture::claims();
    auto verdict = f.run(compact, kNow, std::nullopt, nullptr, std::nullopt, &claims);
    ASSERT_TRUE(verdict) << verdict.error().text();
    // Any difference between the rebuilt claims and the signed ones changes the signed text, so it
    // can only show as a bad signature.
    for (auto wrong : {Fixture::claims(kNow - 1), Fixture::claims()}) {
        // The first set is already wrong by one second and stays as it is; the second equals the
        // signed claims until its destination is changed here.
        if (wrong.iat == kNow) wrong.dest = passport::Dest::tn(*passport::Tn::create("12025550998"));
        EXPECT_EQ(f.run(compact, kNow, std::nullopt, nullptr, std::nullopt, &wrong).error(), Failure::of(Failure::BadSignature));
    }
    // In the full form a lower-case alg parameter is a mismatch with the header. Here there is no
    // header to compare with, so the parameter is judged by itself.
    EXPECT_EQ(f.verifier.start(".." + sig + ";info=<https://cert.example.org/sti.pem>;alg=es256", &claims).error(),
              Failure::of(Failure::NotEs256));
    auto unattested = claims;
    // The parameters say shaken, and without an attestation the shaken claims cannot be rebuilt,
    // which counts the same as having no claims at all.
    unattested.attest.reset();
    EXPECT_EQ(f.verifier.start(compact, &unattested).error(), Failure::of(M::CompactWithoutClaims));
    auto nowhere = claims;
    // Claims were supplied this time but have no destination, so the failure is about the claims
    // and not their absence.
    nowhere.dest = {};
    EXPECT_EQ(f.verifier.start(compact, &nowhere).error(), Failure::of(M::BadClaims));
}

TEST(StirVerify, AuthorityComesFromTheLeafTnAuthList) {
    // Replaces the leaf's number range with a list that holds a provider code alone, so no entry
    // covers the caller's number.
    const auto only_code = [](Chain& c) {
        for (auto& e : c.leaf.extensions) {
            if (e.name == kTnAuthListOid) e.der = tn_list({tn_spc("TESTSPC")});
        }
    };
    Fixture f(only_code);
    EXPECT_EQ(f.run(f.field()).error(), Failure::of(Failure::NoAuthority));
    // The setting is read when verifying, so the same fixture and the same kind of field now pass,
    // and the verdict names the code it relied on.
    f.verifier.accept_codes = true;
    auto verdict = f.run(f.field());
    ASSERT_TRUE(verdict) << verdict.error().text();
    EXPECT_EQ(verdict->authority, (tnauthlist::Authority{tnauthlist::Authority::ProviderCode, "TESTSPC"}));
    Fixture other;
    auto outside = Fixture::claims();
    // One past the end of the leaf's range, 12025550199.
    outside.orig = *passport::Tn::create("12025550200");
    EXPECT_EQ(other.run(other.field(outside)).error(), Failure::of(Failure::NoAuthority));
    // A PASSporT signed by another key than the certificate's.
    Fixture stranger;
    // Material and anchors are swapped together, so the other chain is judged against its own root
    // and what remains wrong is the key.
    other.material = stranger.material;
    other.anchors = stranger.anchors;
    EXPECT_EQ(other.run(other.field()).error(), Failure::of(Failure::BadSignature));
}

TEST(StirVerify, Rfc8225ExampleToken) {
    // RFC 8225 section 7.1 (also RFC 8224 section 4.1.1): the token and the public key of its appendix A.2.
    const std::string header = "eyJhbGciOiJFUzI1NiIsInR5cCI6InBhc3Nwb3J0IiwieDV1IjoiaHR0cHM6Ly9jZXJ0LmV4YW1wbGUub3JnL3Bhc3Nwb3J0LmNlciJ9";
    const std::string payload = "eyJkZXN0Ijp7InVyaSI6WyJzaXA6YWxpY2VAZXhhbXBsZS5jb20iXX0sImlhdCI6IjE0NDMyMDgzNDUiLCJvcmlnIjp7InRuIjoiMTIxNTU1NTEyMTIifX0";
    const std::string signature = "rq3pjT1hoRwakEGjHCnWSwUnshd0-zJ6F1VOgFWSjHBr8Qjpjlk-cpFYpFYsojNCpTzO3QfPOlckGaS6hEck7w";
    const std::string spki = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE8HNbQd/TmvCKwPKHkMF9fScavGeH78YTU8qLS8I5HLHSSmlATLcslQMhNC/OhlWBYC626nIlo7XeebYS7Sb37g==";
    auto key = base64::decode_standard(spki);
    ASSERT_TRUE(key);
    // The point is the last 65 bytes of the DER key structure. It is a view into key, which has to
    // outlive it.
    const auto point = key->bytes().last(65);
    // The token's signature uses the URL alphabet without padding, while the key above is standard
    // base64 with padding, hence two different decoders.
    auto rs = base64::decode(signature, base64::url_alphabet);
    ASSERT_TRUE(rs);
    // Hashes the published text as it stands; decoding and encoding it again could change bytes
    // and break the signature.
    const auto digest = crypto::sha256(crypto::as_bytes(header + "." + payload));
    EXPECT_TRUE(crypto::p256::verify(point, digest, rs->bytes().first(32), rs->bytes().last(32)));
    // The header is ours byte for byte; the example's iat is a string, which these claims refuse.
    EXPECT_EQ(header, b64(passport::header_value("https://cert.example.org/passport.cer", false).canonical()));
    verify::Verifier verifier{{"https"}, 60, false};
    // The signature was shown to be good above, so this refusal comes from reading the claims
    // alone.
    EXPECT_EQ(verifier.start(header + "." + payload + "." + signature + ";info=<https://cert.example.org/passport.cer>").error(),
              Failure::of(M::BadClaims));
    // Its appendix A payload, with iat a number, is what our claims serialise to.
    passport::Claims claims{*passport::Tn::create("12155551212"), passport::Dest::uri("sip:alice@example.com"), 1471375418,
                            std::nullopt, {}};
    // Comparing the encoded text makes this a check of every byte, including member order and
    // spacing.
    EXPECT_EQ(b64(claims.canonical(false)),
              "eyJkZXN0Ijp7InVyaSI6WyJzaXA6YWxpY2VAZXhhbXBsZS5jb20iXX0sImlhdCI6MTQ3MTM3NTQxOCwib3JpZyI6eyJ0biI6IjEyMTU1NTUxMjEyIn19");
}

}  // namespace
}  // namespace kelvor::stir_verify_test

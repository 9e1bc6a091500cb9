// SDES crypto lines: reading and writing a=crypto values, understanding them as
// policies, the base64 of their keys, and the wiping of key material.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/sdp/base64.hpp"
#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-core/sdp/plan.hpp"

namespace kelvor::sdp::plan {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

// ---- RFC 4568 lines ----

struct Rfc4568Line {
    const char* name;
    const char* value;
    bool understood;
};

void PrintTo(const Rfc4568Line& l, std::ostream* os) { *os << l.name; }

// The a=crypto values of RFC 4568's examples, each folded onto one line as a body
// carries it.
constexpr Rfc4568Line rfc4568_lines[] = {
    {"section 4", "1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32", true},
    {"section 8.1 offer, tag 1",
     "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4 FEC_ORDER=FEC_SRTP", false},
    {"section 8.1 offer, tag 2",
     "2 F8_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4;"
     "inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|2:4 FEC_ORDER=FEC_SRTP",
     false},
    {"section 8.1 answer", "1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4", true},
    {"section 6.1 key-info without lifetime",
     "1 AES_CM_128_HMAC_SHA1_32 inline:YUJDZGVmZ2hpSktMbW9QUXJzVHVWd3l6MTIzNDU2|1066:4", true},
};

class Rfc4568 : public ::testing::TestWithParam<Rfc4568Line> {};

TEST_P(Rfc4568, ReadsPrintsBackAndIsUnderstoodOnlyWithoutFec) {
    const Rfc4568Line& l = GetParam();
    auto line = Crypto::parse(l.value);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->to_value().view(), l.value);
    EXPECT_EQ(line->attribute().to_string(), std::string("a=crypto:") + l.value + "\r\n");

    auto policy = line->policy();
    ASSERT_EQ(policy.has_value(), l.understood);
    if (policy) {
        EXPECT_EQ(policy->to_crypto().to_value().view(), l.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, Rfc4568, ::testing::ValuesIn(rfc4568_lines));

TEST(Rfc4568Fields, FirstExampleReadsAsItsParts) {
    auto line = Crypto::parse("1   AES_CM_128_HMAC_SHA1_80\tinline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->tag, 1u);
    EXPECT_EQ(line->suite, "AES_CM_128_HMAC_SHA1_80");
    EXPECT_TRUE(line->session_params.empty());
    // White-space runs between the fields print back as single spaces.
    EXPECT_EQ(line->to_value().view(),
              "1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32");

    auto policy = line->policy();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->suite, CryptoSuite::AesCm128HmacSha1_80);
    ASSERT_EQ(policy->inlines.size(), 1u);
    const Inline& key = policy->inlines[0];
    const auto expected = bytes_of("=-n@%^x!Bjufr9)?,#5h\\`=&]{qiPQ");
    EXPECT_TRUE(std::ranges::equal(key.key_salt.bytes(), expected));
    EXPECT_EQ(key.key_salt.key_length(), 16u);
    EXPECT_EQ(key.lifetime, std::uint64_t{1} << 20);
    ASSERT_TRUE(key.mki);
    EXPECT_TRUE(key.mki->value == 1);
    EXPECT_EQ(key.mki->length, 32);
}

TEST(Rfc4568Fields, TwoKeysWithIdentifiersAreUnderstoodWithoutTheFecParameter) {
    auto line = Crypto::parse(
        "2 F8_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4;"
        "inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|2:4");
    ASSERT_TRUE(line);
    auto policy = line->policy();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->suite, CryptoSuite::F8_128HmacSha1_80);
    ASSERT_EQ(policy->inlines.size(), 2u);
    EXPECT_TRUE(std::ranges::equal(policy->inlines[0].key_salt.bytes(), bytes_of("123456789ABCDE0123456789ABcdef")));
    EXPECT_TRUE(std::ranges::equal(policy->inlines[1].key_salt.bytes(), bytes_of("ABcdef123456789ABCDE0123456789")));
    EXPECT_TRUE(policy->inlines[1].mki->value == 2);
}

// ---- Reading the line ----

TEST(CryptoParse, TagAndFieldRules) {
    struct Case {
        const char* value;
        bool reads;
    } cases[] = {
        {"0 AES_CM_128_HMAC_SHA1_80 inline:x", true},
        {"4294967295 AES_CM_128_HMAC_SHA1_80 inline:x", true},
        {"01 AES_CM_128_HMAC_SHA1_80 inline:x", false},
        {"4294967296 AES_CM_128_HMAC_SHA1_80 inline:x", false},
        {"+1 AES_CM_128_HMAC_SHA1_80 inline:x", false},
        {"x AES_CM_128_HMAC_SHA1_80 inline:x", false},
        {"1 AES_CM_128_HMAC_SHA1_80", false},
        {"1", false},
        {"", false},
        {"  ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Crypto::parse(c.value).has_value(), c.reads) << c.value;
}

TEST(CryptoSuiteNames, CanonicalTableAndCaseInsensitiveLookUp) {
    EXPECT_EQ(CryptoSuite::from_name("aes_cm_128_hmac_sha1_80"), CryptoSuite::AesCm128HmacSha1_80);
    EXPECT_EQ(CryptoSuite::from_name("AEAD_AES_256_GCM"), CryptoSuite::AeadAes256Gcm);
    EXPECT_FALSE(CryptoSuite::from_name("AES_192_CM_HMAC_SHA1_80"));
    EXPECT_FALSE(CryptoSuite::from_name("AES_CM_128_HMAC_SHA1_80 "));

    struct Row {
        CryptoSuite suite;
        std::size_t key, salt;
    } rows[] = {{CryptoSuite::AesCm128HmacSha1_80, 16, 14}, {CryptoSuite::AesCm128HmacSha1_32, 16, 14},
                {CryptoSuite::F8_128HmacSha1_80, 16, 14},   {CryptoSuite::Aes256CmHmacSha1_80, 32, 14},
                {CryptoSuite::Aes256CmHmacSha1_32, 32, 14}, {CryptoSuite::AeadAes128Gcm, 16, 12},
                {CryptoSuite::AeadAes256Gcm, 32, 12}};
    for (const auto& r : rows) {
        EXPECT_EQ(r.suite.key_length(), r.key) << r.suite.name();
        EXPECT_EQ(r.suite.salt_length(), r.salt) << r.suite.name();
        EXPECT_EQ(CryptoSuite::from_name(r.suite.name()), r.suite);
    }
}

// ---- Understanding the line ----

// 30, 29 and 31 bytes, 0x00 upward, in base64.
constexpr std::string_view key30 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
constexpr std::string_view key29 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
constexpr std::string_view key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";

std::string line_with(std::string_view key_params, std::string_view rest = "",
                      std::string_view suite = "AES_CM_128_HMAC_SHA1_80") {
    std::string s = "1 ";
    s += suite;
    s += ' ';
    s += key_params;
    if (!rest.empty()) {
        s += ' ';
        s += rest;
    }
    return s;
}

std::string inline_key(std::string_view key, std::string_view tail = "") {
    return "inline:" + std::string(key) + std::string(tail);
}

struct Refusal {
    const char* what;
    std::string value;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class Refused : public ::testing::TestWithParam<Refusal> {};

// A line that is not understood is passed over, so a secured stream whose peer wrote
// only such a line has no keys.
TEST_P(Refused, IsNotUnderstoodAndLeavesASecuredStreamWithoutKeys) {
    const Refusal& r = GetParam();
    auto line = Crypto::parse(r.value);
    ASSERT_TRUE(line.has_value()) << "the line itself reads";
    EXPECT_FALSE(line->policy().has_value());

    const std::string ours =
        "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 4000 RTP/SAVP 0\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\n";
    const std::string theirs = "v=0\no=- 2 2 IN IP4 192.0.2.2\ns=-\nc=IN IP4 192.0.2.2\nt=0 0\n"
                               "m=audio 5000 RTP/SAVP 0\na=crypto:" +
                               r.value + "\n";
    auto o = parse(ours);
    auto t = parse(theirs);
    ASSERT_TRUE(o && t);
    auto plan = o->media_plan(*t, 0);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), "stream 0 is secured and has no keys");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Refused,
    ::testing::Values(
        Refusal{"unknown suite", line_with(inline_key(key30), "", "AES_192_CM_HMAC_SHA1_80")},
        Refusal{"key-salt of 29 bytes", line_with(inline_key(key29))},
        Refusal{"key-salt of 31 bytes", line_with(inline_key(key31))},
        Refusal{"30 bytes where the suite wants 46", line_with(inline_key(key30), "", "AES_256_CM_HMAC_SHA1_80")},
        Refusal{"not inline", line_with("uri:" + std::string(key30))},
        Refusal{"character outside the alphabet", line_with(inline_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx-d"))},
        Refusal{"one character over a multiple of four", line_with(inline_key(std::string(key30) + "A"))},
        Refusal{"left-over bits not zero",
                line_with(inline_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx=="), "", "AEAD_AES_128_GCM")},
        Refusal{"lifetime 2^32", line_with(inline_key(key30, "|2^32"))},
        Refusal{"lifetime 2^64", line_with(inline_key(key30, "|2^64"))},
        Refusal{"lifetime 2147483649", line_with(inline_key(key30, "|2147483649"))},
        Refusal{"lifetime 0", line_with(inline_key(key30, "|0"))},
        Refusal{"lifetime with a leading zero", line_with(inline_key(key30, "|01000"))},
        Refusal{"lifetime exponent with a leading zero", line_with(inline_key(key30, "|2^020"))},
        Refusal{"two lifetimes", line_with(inline_key(key30, "|2^20|1000"))},
        Refusal{"lifetime after the MKI", line_with(inline_key(key30, "|1:4|2^20"))},
        Refusal{"empty part", line_with(inline_key(key30, "||1:4"))},
        Refusal{"trailing bar", line_with(inline_key(key30, "|"))},
        Refusal{"MKI length 0", line_with(inline_key(key30, "|1:0"))},
        Refusal{"MKI length 129", line_with(inline_key(key30, "|1:129"))},
        Refusal{"MKI value with a leading zero", line_with(inline_key(key30, "|01:4"))},
        Refusal{"MKI without a length", line_with(inline_key(key30, "|1:"))},
        Refusal{"two MKIs", line_with(inline_key(key30, "|1:4|2:4"))},
        Refusal{"MKI value wider than one byte", line_with(inline_key(key30, "|256:1"))},
        Refusal{"MKI value wider than four bytes", line_with(inline_key(key30, "|4294967296:4"))},
        Refusal{"MKI value beyond 128 bits",
                line_with(inline_key(key30, "|340282366920938463463374607431768211456:16"))},
        Refusal{"two keys without MKIs", line_with(inline_key(key30) + ";" + inline_key(key30))},
        Refusal{"two keys, one without MKI", line_with(inline_key(key30, "|1:4") + ";" + inline_key(key30))},
        Refusal{"empty key after ;", line_with(inline_key(key30, "|1:4") + ";")},
        Refusal{"KDR=25", line_with(inline_key(key30), "KDR=25")},
        Refusal{"WSH=63", line_with(inline_key(key30), "WSH=63")},
        Refusal{"WSH beyond 32 bits", line_with(inline_key(key30), "WSH=4294967296")},
        Refusal{"KDR without a number", line_with(inline_key(key30), "KDR=")},
        Refusal{"FEC_ORDER", line_with(inline_key(key30), "FEC_ORDER=FEC_SRTP")},
        Refusal{"FEC_KEY", line_with(inline_key(key30), "FEC_KEY=inline:" + std::string(key30))},
        Refusal{"unknown parameter after a good one", line_with(inline_key(key30), "WSH=64 SOMETHING")}));

TEST(CryptoPolicyReading, AcceptedForms) {
    auto policy_of = [](const std::string& v) { return Crypto::parse(v).value().policy(); };

    // Padding or none, and the method name in any case, read the same.
    auto bare = policy_of(line_with("INLINE:" + std::string(key30)));
    auto with_pad = policy_of(line_with(inline_key(std::string(key30) + "==")));
    ASSERT_TRUE(bare && with_pad);
    EXPECT_EQ(bare->inlines[0].key_salt, with_pad->inlines[0].key_salt);
    EXPECT_TRUE(std::ranges::equal(bare->inlines[0].key_salt.bytes(), counting(30)));
    auto gcm = policy_of(line_with(inline_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw"), "", "AEAD_AES_128_GCM"));
    ASSERT_TRUE(gcm);
    EXPECT_EQ(gcm->inlines[0].key_salt.key_length(), 16u);
    EXPECT_TRUE(std::ranges::equal(gcm->inlines[0].key_salt.bytes(), counting(28)));

    struct Case {
        std::string tail;
        std::optional<std::uint64_t> lifetime;
        std::optional<std::uint64_t> mki_value;
        std::uint8_t mki_length;
        const char* printed;
    } cases[] = {
        {"|2^31", std::uint64_t{1} << 31, std::nullopt, 0, "|2^31"},
        {"|2147483648", std::uint64_t{1} << 31, std::nullopt, 0, "|2^31"},
        {"|1000", 1000, std::nullopt, 0, "|1000"},
        {"|2^0", 1, std::nullopt, 0, "|2^0"},
        {"|1:4", std::nullopt, 1, 4, "|1:4"},
        {"|255:1", std::nullopt, 255, 1, "|255:1"},
        {"|0:1", std::nullopt, 0, 1, "|0:1"},
        {"|2^20|4294967295:4", std::uint64_t{1} << 20, 4294967295u, 4, "|2^20|4294967295:4"},
        {"|1066:128", std::nullopt, 1066, 128, "|1066:128"},
    };
    for (const auto& c : cases) {
        auto p = policy_of(line_with(inline_key(key30, c.tail)));
        ASSERT_TRUE(p) << c.tail;
        const Inline& k = p->inlines[0];
        EXPECT_EQ(k.lifetime, c.lifetime) << c.tail;
        EXPECT_EQ(k.mki.has_value(), c.mki_value.has_value()) << c.tail;
        if (k.mki && c.mki_value) {
            EXPECT_TRUE(k.mki->value == *c.mki_value) << c.tail;
            EXPECT_EQ(k.mki->length, c.mki_length) << c.tail;
        }
        EXPECT_EQ(k.to_value().view(), inline_key(key30, c.printed));
    }

    // The largest MKI a 16-byte length can carry.
    auto widest = policy_of(line_with(inline_key(key30, "|340282366920938463463374607431768211455:16")));
    ASSERT_TRUE(widest);
    EXPECT_TRUE(widest->inlines[0].mki->value == ~u128{0});
    EXPECT_EQ(widest->inlines[0].to_value().view(), inline_key(key30, "|340282366920938463463374607431768211455:16"));
}

TEST(SessionParamsReading, UnderstoodListsAndTheirWrittenOrder) {
    std::vector<std::string> params{"WSH=64", "-FOO", "unauthenticated_srtp", "kdr=24", "UNENCRYPTED_SRTCP",
                                    "UNENCRYPTED_SRTP"};
    auto p = SessionParams::parse(params);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kdr, 24);
    EXPECT_EQ(p->wsh, 64u);
    EXPECT_TRUE(p->unencrypted_srtp && p->unencrypted_srtcp && p->unauthenticated_srtp);
    EXPECT_EQ(p->to_values(), (std::vector<std::string>{"KDR=24", "UNENCRYPTED_SRTP", "UNENCRYPTED_SRTCP",
                                                        "UNAUTHENTICATED_SRTP", "WSH=64"}));

    // A later value replaces an earlier one.
    std::vector<std::string> twice{"KDR=1", "KDR=0", "WSH=4294967295", "WSH=128"};
    auto q = SessionParams::parse(twice);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->kdr, 0);
    EXPECT_EQ(q->wsh, 128u);

    std::vector<std::string> none;
    EXPECT_TRUE(SessionParams::parse(none)->to_values().empty());
}

TEST(CryptoPolicyWriting, NewPolicyWritesOnePaddedInlineKeyAndNothingElse) {
    KeySalt ks(counting(32), counting(12, 32));
    CryptoPolicy p(7, CryptoSuite::AeadAes256Gcm, ks);
    EXPECT_EQ(p.to_crypto().to_value().view(),
              "7 AEAD_AES_256_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis=");
    EXPECT_EQ(p.to_crypto().attribute(),
              Attribute::with_value(
                  "crypto", "7 AEAD_AES_256_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis="));
    // What is written reads back as the same policy.
    EXPECT_EQ(p.to_crypto().policy(), p);
}

TEST(KeySaltEquality, KeyLengthAndEveryByteCount) {
    const auto bytes = counting(30);
    const std::span<const std::uint8_t> all(bytes);
    KeySalt a(all.first(16), all.subspan(16));
    KeySalt same(all.first(16), all.subspan(16));
    KeySalt other_split(all.first(14), all.subspan(14));
    auto changed_bytes = bytes;
    changed_bytes.back() ^= 1;
    const std::span<const std::uint8_t> changed(changed_bytes);
    KeySalt last_byte(changed.first(16), changed.subspan(16));
    KeySalt shorter(all.first(16), all.subspan(16, 13));

    EXPECT_EQ(a, same);
    EXPECT_NE(a, other_split);
    EXPECT_NE(a, last_byte);
    EXPECT_NE(a, shorter);
    EXPECT_TRUE(std::ranges::equal(a.key(), all.first(16)));
    EXPECT_TRUE(std::ranges::equal(a.salt(), all.subspan(16)));
}

TEST(FreshKeySalt, DrawsWholeBlocksOfTheKeySource) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5A);
    KeySource source(seed, true);
    KeySource twin(seed, true);

    KeySalt short_key = fresh_key_salt(CryptoSuite::AesCm128HmacSha1_80, source);
    const auto first = twin.block();
    EXPECT_EQ(short_key.bytes().size(), 30u);
    EXPECT_EQ(short_key.key_length(), 16u);
    EXPECT_TRUE(std::ranges::equal(short_key.bytes(), std::span(first).first(30)));

    // 44 bytes take a second block; the next key starts on a fresh block.
    KeySalt long_key = fresh_key_salt(CryptoSuite::AeadAes256Gcm, source);
    const auto second = twin.block();
    const auto third = twin.block();
    EXPECT_EQ(long_key.key_length(), 32u);
    EXPECT_TRUE(std::ranges::equal(long_key.key(), second));
    EXPECT_TRUE(std::ranges::equal(long_key.salt(), std::span(third).first(12)));
    EXPECT_EQ(source.counter(), 3u);
}

// ---- base64 ----

TEST(Base64, Rfc4648VectorsBothWays) {
    struct V {
        const char* plain;
        const char* encoded;
    } vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        SecretText out;
        base64::encode_into(bytes_of(v.plain), out);
        EXPECT_EQ(out.view(), v.encoded);
        crypto::SecureBuffer back;
        ASSERT_TRUE(base64::decode_into(v.encoded, back)) << v.encoded;
        EXPECT_EQ(back.view(), v.plain);
    }
    crypto::SecureBuffer out;
    EXPECT_TRUE(base64::decode_into("Zm8", out));
    EXPECT_EQ(out.view(), "fo");
    EXPECT_FALSE(base64::decode_into("Zm9", out));  // bits left over
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(base64::decode_into("Z", out));
    EXPECT_FALSE(base64::decode_into("Zm9v!", out));
    EXPECT_FALSE(base64::decode_into("Zm=v", out));
    EXPECT_FALSE(base64::decode_into("Zm9v\n", out));

    // Every byte value, every remainder.
    for (std::size_t n = 0; n < 70; ++n) {
        std::vector<std::uint8_t> data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 200);
        SecretText text;
        base64::encode_into(data, text);
        crypto::SecureBuffer back;
        ASSERT_TRUE(base64::decode_into(text.view(), back));
        EXPECT_TRUE(std::ranges::equal(back.bytes(), data)) << n;
    }
}

// ---- Wiping ----

struct Released {
    const std::uint8_t* at;
    std::size_t size;
    bool zeros;
};
std::vector<Released> released;

void note_release(std::span<const std::uint8_t> wiped) {
    released.push_back({wiped.data(), wiped.size(),
                        std::all_of(wiped.begin(), wiped.end(), [](std::uint8_t b) { return b == 0; })});
}

class Wiping : public ::testing::Test {
protected:
    void SetUp() override {
        released.clear();
        set_release_observer(&note_release);
    }
    void TearDown() override { set_release_observer(nullptr); }

    static bool wiped(const std::uint8_t* at, std::size_t size) {
        return std::any_of(released.begin(), released.end(),
                           [&](const Released& r) { return r.at == at && r.size == size && r.zeros; });
    }
};

TEST_F(Wiping, DiscardedKeySaltLeavesZerosWhereItsBytesWere) {
    const std::uint8_t* at = nullptr;
    {
        KeySalt ks(counting(16, 1), counting(14, 17));
        at = ks.bytes().data();
    }
    EXPECT_TRUE(wiped(at, 30));
}

TEST_F(Wiping, OverwrittenAndMovedKeysAreWipedToo) {
    KeySalt kept(counting(16, 1), counting(14, 17));
    KeySalt other(counting(32, 9), counting(12, 50));
    const std::uint8_t* old = kept.bytes().data();
    kept = other;
    EXPECT_TRUE(wiped(old, 30));

    const std::uint8_t* moved_bytes = other.bytes().data();
    KeySalt taken(std::move(other));
    EXPECT_EQ(taken.bytes().data(), moved_bytes);  // the bytes changed hands, not copied
    released.clear();
    taken = KeySalt(counting(16), counting(14));
    EXPECT_TRUE(wiped(moved_bytes, 44));
}

TEST_F(Wiping, KeyTextOfALineAndItsPolicyAreWipedOnRelease) {
    const std::uint8_t* text_at = nullptr;
    std::size_t text_size = 0;
    const std::uint8_t* key_at = nullptr;
    {
        auto line = Crypto::parse("1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32");
        ASSERT_TRUE(line);
        text_at = reinterpret_cast<const std::uint8_t*>(line->key_params.view().data());
        text_size = line->key_params.size();
        auto policy = line->policy();
        ASSERT_TRUE(policy);
        key_at = policy->inlines[0].key_salt.bytes().data();

        // The written forms are key material as well.
        SecretText written = policy->inlines[0].to_value();
        const auto* written_at = reinterpret_cast<const std::uint8_t*>(written.view().data());
        const std::size_t written_size = written.size();
        written = SecretText();
        EXPECT_TRUE(wiped(written_at, written_size));
    }
    EXPECT_TRUE(wiped(text_at, text_size));
    EXPECT_TRUE(wiped(key_at, 30));
}

}  // namespace
}  // namespace kelvor::sdp::plan

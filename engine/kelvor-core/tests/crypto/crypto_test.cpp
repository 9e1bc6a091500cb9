#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/hmac_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::crypto {
namespace {

std::string to_hex(Bytes b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// FIPS 180-4 / RFC 1321 "abc" and empty-message vectors.
TEST(CryptoDigest, KnownAnswers) {
    struct Case {
        Hash hash;
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {Hash::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Hash::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Hash::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Hash::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Hash::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Hash::Sha512_256, "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {Hash::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(digest_size(c.hash));
        hash(c.hash, as_bytes(c.input), out);
        EXPECT_EQ(to_hex(out), c.expected) << static_cast<int>(c.hash) << " " << c.input;
    }
    EXPECT_EQ(to_hex(md5(as_bytes("abc"))), cases[0].expected);
    EXPECT_EQ(to_hex(sha1(as_bytes("abc"))), cases[2].expected);
    EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), cases[3].expected);
    EXPECT_EQ(to_hex(sha512_256(as_bytes("abc"))), cases[5].expected);
    EXPECT_EQ(to_hex(sha512(as_bytes("abc"))), cases[6].expected);
}

// RFC 2202 and RFC 4231 test case 2 ("Jefe"), plus RFC 4231 case 6 (key longer
// than a block).
TEST(CryptoHmac, KnownAnswers) {
    EXPECT_EQ(to_hex(hmac_sha1(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const std::vector<std::uint8_t> key(131, 0xaa);
    EXPECT_EQ(to_hex(hmac_sha256(key, as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(hmac_sha256({}, {}).size(), 32u);
}

// The streamed HMAC gives the same MACs, whatever the key length (empty, one
// block, longer than a block) and however the message is cut.
TEST(CryptoHmac, AStreamedMacEqualsTheOneShotMac) {
    const std::string message = "Test Using Larger Than Block-Size Key - Hash Key First";
    for (std::size_t key_length : {0u, 4u, 20u, 64u, 65u, 131u}) {
        const std::vector<std::uint8_t> key(key_length, 0xaa);
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{30}, message.size()}) {
            const auto m = as_bytes(message);
            HmacStream sha1_mac(HmacStream::Hash::Sha1, key);
            sha1_mac.update(m.first(cut));
            sha1_mac.update(m.subspan(cut));
            const auto s1 = sha1_mac.finish();
            EXPECT_EQ(to_hex(std::span(s1).first(20)), to_hex(hmac_sha1(key, m))) << key_length << " " << cut;
            HmacStream sha256_mac(HmacStream::Hash::Sha256, key);
            sha256_mac.update(m.first(cut));
            sha256_mac.update(m.subspan(cut));
            EXPECT_EQ(to_hex(sha256_mac.finish()), to_hex(hmac_sha256(key, m))) << key_length << " " << cut;
        }
    }
}

TEST(CryptoRandom, FillsAndDiffers) {
    std::vector<std::uint8_t> a(64), b(64);
    ASSERT_TRUE(random_bytes(a).has_value());
    ASSERT_TRUE(random_bytes(b).has_value());
    EXPECT_NE(a, b);
    EXPECT_TRUE(random_bytes({}).has_value());
}

TEST(CryptoCompare, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
    EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(CryptoSecureBuffer, ClearWipesInPlaceAndMovesLeaveNothing) {
    SecureBuffer buf(std::string_view("correct horse"));
    const std::uint8_t* storage = buf.data();
    const std::size_t n = buf.size();
    buf.clear();
    EXPECT_TRUE(buf.empty());
    // clear keeps the allocation for reuse, so the old bytes must be zeros now
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(storage[i], 0) << i;

    SecureBuffer a(std::string_view("token"));
    SecureBuffer b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "token");
    SecureBuffer c(std::string_view("other"));
    c = std::move(b);
    EXPECT_EQ(c.view(), "token");
    SecureBuffer d = c;
    EXPECT_TRUE(d == c);
    d.append(std::string_view("!"));
    EXPECT_FALSE(d == c);
}

TEST(CryptoWipe, ArraysBecomeZero) {
    std::array<std::uint8_t, 16> key;
    key.fill(0x5a);
    secure_wipe(key);
    for (auto b : key) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace kelvor::crypto

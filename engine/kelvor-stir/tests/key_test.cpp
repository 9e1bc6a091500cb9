#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "chain.hpp"
#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-stir/sign.hpp"

namespace kelvor::stir_key_test {
namespace {

using stir_test::cat;
using stir_test::Der;
using stir_test::der_element;

std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

constexpr const char* kUrl = "https://cert.example.org/sp.pem";
const Der kEcPublicKeyOid = der_element(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01});
const Der kPrime256v1Oid = der_element(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
const Der kSecp384r1Oid = der_element(0x06, {0x2B, 0x81, 0x04, 0x00, 0x22});

Der sec1(const Der& scalar, bool parameters, bool public_key, std::uint8_t version = 1) {
    Der body = cat({der_element(0x02, {version}), der_element(0x04, scalar)});
    if (parameters) body = cat({body, der_element(0xA0, kPrime256v1Oid)});
    if (public_key) {
        auto point = crypto::p256::public_key(std::span<const std::uint8_t, 32>(scalar.data(), 32));
        Der bits{0x00};
        bits.insert(bits.end(), point->begin(), point->end());
        body = cat({body, der_element(0xA1, der_element(0x03, bits))});
    }
    return der_element(0x30, body);
}

Der pkcs8(const Der& inner, const Der& curve = kPrime256v1Oid) {
    return der_element(0x30, cat({der_element(0x02, {0x00}), der_element(0x30, cat({kEcPublicKeyOid, curve})),
                                  der_element(0x04, inner)}));
}

std::string pem(const std::string& label, const Der& der, int width) {
    std::string b64(4 * ((der.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
    std::string out = "-----BEGIN " + label + "-----\r\n";
    for (std::size_t i = 0; i < b64.size(); i += static_cast<std::size_t>(width))
        out += b64.substr(i, static_cast<std::size_t>(width)) + "  \r\n";
    return out + "-----END " + label + "-----\n";
}

TEST(StirKeys, Rfc6979P256Sha256Vectors) {
    // RFC 6979 appendix A.2.5: the key, and the signatures of "sample" and "test" with SHA-256.
    const auto x = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    auto signer = sign::Signer::from_key(x, kUrl);
    ASSERT_TRUE(signer);
    const auto sample = signer->signature_over("sample");
    const auto test = signer->signature_over("test");
    ASSERT_TRUE(sample && test);
    EXPECT_EQ(std::vector<std::uint8_t>(sample->begin(), sample->end()),
              hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
                  "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"));
    EXPECT_EQ(std::vector<std::uint8_t>(test->begin(), test->end()),
              hex("F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
                  "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"));
}

TEST(StirKeys, EveryEncodingOfOneKeyGivesOneSigner) {
    const auto key = stir_test::Key::p256();
    const Der d = key.scalar();
    const passport::Claims claims{*passport::Tn::create("12025550100"), passport::Dest::tn(*passport::Tn::create("1")),
                                  1'700'000'000, passport::Attest::A, {}};
    const std::string want = *sign::Signer::create(std::span<const std::uint8_t, 32>(d.data(), 32), kUrl)->identity(claims);
    const std::string params_block = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    const std::vector<std::pair<std::string, Der>> forms = {
        {"raw", d},
        {"SEC1 with parameters and public key", sec1(d, true, true)},
        {"SEC1 bare", sec1(d, false, false)},
        {"SEC1 with the public key only", sec1(d, false, true)},
        {"PKCS#8", pkcs8(sec1(d, false, true))},
        {"PKCS#8 PEM from OpenSSL", [&] {
             const std::string t = key.pem_private();
             return Der(t.begin(), t.end());
         }()},
        {"SEC1 PEM after EC parameters", [&] {
             const std::string t = params_block + pem("EC PRIVATE KEY", sec1(d, true, true), 64);
             return Der(t.begin(), t.end());
         }()},
        {"PKCS#8 PEM wrapped at 20", [&] {
             const std::string t = pem("PRIVATE KEY", pkcs8(sec1(d, true, false)), 20);
             return Der(t.begin(), t.end());
         }()},
    };
    for (const auto& [name, bytes] : forms) {
        auto signer = sign::Signer::from_key(bytes, kUrl);
        ASSERT_TRUE(signer) << name << ": " << signer.error().message();
        EXPECT_EQ(*signer->identity(claims), want) << name;
    }
}

TEST(StirKeys, RefusedKeysTable) {
    const Der d = stir_test::Key::p256().scalar();
    Der short_scalar(d.begin(), d.end() - 1), long_scalar = d;
    long_scalar.push_back(1);
    const auto text = [](const std::string& s) { return Der(s.begin(), s.end()); };
    const auto order = crypto::p256::order();
    const std::vector<std::pair<std::string, Der>> refused = {
        {"zero scalar", Der(32, 0)},
        {"the group order", Der(order.begin(), order.end())},
        {"another curve", pkcs8(sec1(d, false, false), kSecp384r1Oid)},
        {"31-byte scalar", sec1(short_scalar, false, false)},
        {"33-byte scalar", sec1(long_scalar, false, false)},
        {"version 2", sec1(d, false, false, 2)},
        {"SEC1 naming another curve", [&] {
             return der_element(0x30, cat({der_element(0x02, {1}), der_element(0x04, d), der_element(0xA0, kSecp384r1Oid)}));
         }()},
        {"labels disagree", [&] {
             std::string t = pem("EC PRIVATE KEY", sec1(d, false, false), 64);
             t.replace(t.find("END EC "), 7, "END ");
             return text(t);
         }()},
        {"encrypted only", text(pem("ENCRYPTED PRIVATE KEY", sec1(d, false, false), 64))},
        {"no END line", text("-----BEGIN PRIVATE KEY-----\nAAAA\n")},
        {"bad base64", text("-----BEGIN PRIVATE KEY-----\nA-_A\n-----END PRIVATE KEY-----\n")},
        {"first private block is not P-256",
         text(pem("PRIVATE KEY", pkcs8(sec1(d, false, false), kSecp384r1Oid), 64) + pem("EC PRIVATE KEY", sec1(d, false, false), 64))},
        {"trailing DER", cat({sec1(d, false, false), Der{0}})},
    };
    for (const auto& [name, bytes] : refused) {
        auto signer = sign::Signer::from_key(bytes, "also bad");
        ASSERT_FALSE(signer) << name;
        EXPECT_EQ(signer.error(), sign::SignError{sign::SignError::NotP256Key}) << name;
    }
}

}  // namespace
}  // namespace kelvor::stir_key_test

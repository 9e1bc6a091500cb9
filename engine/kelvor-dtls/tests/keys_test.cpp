/*
 * Checks the key derivation, signatures and key agreement of the DTLS code against independent
 * results. The PRF and the master secret are compared with OpenSSL's TLS 1.2 KDF, ECDSA with the
 * published RFC 6979 vectors, and RSA with signatures that OpenSSL makes. The remaining tests feed
 * in altered points, scalars, signatures and algorithm numbers and expect a definite error for
 * them. Inputs are mostly fixed patterns or seeded generators; the RSA keys are generated anew on
 * each run.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <string>

#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-dtls/keys.hpp"
#include "support.hpp"

namespace kelvor::dtls {
namespace {

// Two digits make a byte, so "C9AF" gives 0xC9, 0xAF. An odd last digit is ignored, and std::stoi
// throws on a pair that does not start with a hex digit.
Bytes unhex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// OpenSSL's TLS 1.2 PRF (SHA-256) over secret, label ‖ seed.
Bytes openssl_prf(View secret, std::string_view label, View seed, std::size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The KDF has no parameter for the label here, so label and seed go in as one joined seed,
    // which is how the TLS 1.2 PRF defines its input.
    Bytes ls(label.begin(), label.end());
    ls.insert(ls.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, ls.data(), ls.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(n);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value, and the frees below still have to run.
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

TEST(DtlsPrf, EqualsOpensslForShortAndLongSecretsAndAnySplit) {
    // The lengths lie on both sides of SHA-256's 64-byte block: HMAC uses a key of up to 64 bytes
    // as it is and hashes a longer one first.
    for (std::size_t secret_len : {16u, 48u, 64u, 65u, 100u}) {
        Bytes secret(secret_len);
        for (std::size_t i = 0; i < secret_len; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const Bytes seed = unhex("a0ba9f936cda311827a6f796ffd5198c");
        // 100 is not a multiple of the 32-byte hash: three full blocks give 96 bytes and only 4
        // are taken from the fourth, so the cut at the end is tested too.
        Bytes ours(100);
        prf::prf(secret, "test label", {seed}, ours);
        EXPECT_EQ(ours, openssl_prf(secret, "test label", seed, 100)) << secret_len;
    }
    std::array<std::uint8_t, 48> master{};
    master.fill(3);
    // Different contents, so that swapping the two seed parts would change the output.
    const Bytes a(32, 1), b(32, 2);
    std::array<std::uint8_t, 16> k1{}, k2{};
    std::array<std::uint8_t, 4> i1{}, i2{};
    // The fields must be filled one after another from a single output stream: 16 + 16 + 4 + 4
    // bytes equal the 40 bytes derived in one go below.
    prf::prf_fields(master, "key expansion", a, b, {k1, k2, i1, i2});
    Bytes whole(40);
    prf::prf(master, "key expansion", {a, b}, whole);
    Bytes pieced(k1.begin(), k1.end());
    pieced.insert(pieced.end(), k2.begin(), k2.end());
    pieced.insert(pieced.end(), i1.begin(), i1.end());
    pieced.insert(pieced.end(), i2.begin(), i2.end());
    EXPECT_EQ(pieced, whole);
}

TEST(DtlsPrf, HmacKeyOf65BytesIsHashedAnd64IsUsedDirectly) {
    const Bytes data{'a', 'b', 'c'};
    // 64 is the last length used directly and 65 the first that is hashed, so an off-by-one in
    // that comparison fails one of the two.
    for (std::size_t n : {64u, 65u}) {
        const Bytes key(n, 0x5A);
        const auto ours = prf::hmac(prf::keyed(key), data);
        EXPECT_EQ(ours, crypto::hmac_sha256(key, data)) << n;
    }
}

TEST(DtlsMasterSecret, ExtendedSecretKeyBlockFinishedAndExportMatchOpenssl) {
    const Bytes premaster(32, 0x42), session_hash(32, 0x17);
    std::array<std::uint8_t, 32> cr{}, sr{};
    // The two randoms differ so that a wrong order shows up; key expansion and export join them in
    // opposite orders.
    cr.fill(0xC1);
    sr.fill(0x5E);
    const auto m = MasterSecret::extended(premaster, session_hash, cr, sr);
    const Bytes expected_master = openssl_prf(premaster, "extended master secret", session_hash, 48);
    EXPECT_EQ(Bytes(m.secret().begin(), m.secret().end()), expected_master);

    // Key expansion takes the server random first, then the client random.
    Bytes srcr(sr.begin(), sr.end());
    srcr.insert(srcr.end(), cr.begin(), cr.end());
    // 40 bytes hold two 16-byte keys and two 4-byte IVs, with no MAC keys in between. The client
    // key is bytes 0 to 15 and the server IV bytes 36 to 39, so the checks cover both ends of the
    // block.
    const Bytes block = openssl_prf(expected_master, "key expansion", srcr, 40);
    const KeyBlock kb = m.key_block();
    EXPECT_EQ(Bytes(kb.client_write_key.begin(), kb.client_write_key.end()), Bytes(block.begin(), block.begin() + 16));
    EXPECT_EQ(Bytes(kb.server_write_iv.begin(), kb.server_write_iv.end()), Bytes(block.begin() + 36, block.end()));

    // `true` selects the client's label; a Finished message carries 12 bytes of PRF output.
    const auto vd = m.verify_data(true, session_hash);
    EXPECT_EQ(Bytes(vd.begin(), vd.end()), openssl_prf(expected_master, "client finished", session_hash, 12));

    // The exporter takes the client random first, the reverse of key expansion.
    Bytes crsr(cr.begin(), cr.end());
    crsr.insert(crsr.end(), sr.begin(), sr.end());
    // Profile 8 has 32-byte keys and 12-byte salts: the keys start at 0 and 32, the salts at 64
    // and 76, and the total is 88. The two slices checked below come from the middle, where a
    // wrong length or order would shift them.
    const Bytes export88 = openssl_prf(expected_master, "EXTRACTOR-dtls_srtp", crsr, 88);
    auto k = m.srtp_keys(8);
    ASSERT_TRUE(k);
    EXPECT_TRUE(std::ranges::equal(k->server_write_master_key.bytes(), View(export88).subspan(32, 32)));
    EXPECT_TRUE(std::ranges::equal(k->client_write_master_salt.bytes(), View(export88).subspan(64, 12)));
    auto k7 = m.srtp_keys(7);
    EXPECT_EQ(k7->client_write_master_salt.size(), 12u);
    EXPECT_EQ(m.srtp_keys(1)->server_write_master_salt.size(), 14u);
    // A profile number without known lengths must give an error, not keys of some default size.
    EXPECT_EQ(m.srtp_keys(3).error(), DtlsError::BadValue);

    // The same keys seen from both ends: each side's local key is the one it writes with, so the
    // server's local key is the server write key and its remote key the client's.
    const SrtpKeying server{*m.srtp_keys(1), 1, true}, client{*m.srtp_keys(1), 1, false};
    EXPECT_TRUE(std::ranges::equal(server.local_master_key(), server.keys.server_write_master_key.bytes()));
    EXPECT_TRUE(std::ranges::equal(server.remote_master_key(), server.keys.client_write_master_key.bytes()));
    EXPECT_TRUE(std::ranges::equal(client.local_master_salt(), client.keys.client_write_master_salt.bytes()));
}

// RFC 6979 A.2.5: P-256 with SHA-256.
TEST(DtlsEcdsa, Rfc6979P256VectorsExact) {
    const Bytes x = unhex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    auto key = EcdsaKey::from_scalar(std::span<const std::uint8_t, 32>(x.data(), 32));
    ASSERT_TRUE(key);
    // Byte 0 of the uncompressed point is the format tag, so the X coordinate is bytes 1 to 32.
    EXPECT_EQ(Bytes(key->public_key().begin() + 1, key->public_key().begin() + 33),
              unhex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"));
    struct Vector {
        const char* message;
        const char* k;
        const char* r;
        const char* s;
    };
    const Vector vectors[] = {
        {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
         "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& v : vectors) {
        const auto h = crypto::sha256(crypto::as_bytes(v.message));
        // The nonce is checked by itself, so a failure tells whether the derivation or the signing
        // step is at fault.
        const auto k = rfc6979_nonce(std::span<const std::uint8_t, 32>(x.data(), 32), h, 0);
        EXPECT_EQ(Bytes(k.begin(), k.end()), unhex(v.k)) << v.message;
        auto rs = key->sign_digest_raw(h);
        ASSERT_TRUE(rs);
        // The raw signature is r followed by s, 32 bytes each.
        Bytes expected = unhex(v.r);
        const Bytes s = unhex(v.s);
        expected.insert(expected.end(), s.begin(), s.end());
        EXPECT_EQ(Bytes(rs->begin(), rs->end()), expected) << v.message;
        // The DER form verifies with the public key.
        auto der = key->sign(crypto::as_bytes(v.message));
        ASSERT_TRUE(der);
        auto peer = PeerKey::from_uncompressed(key->public_key());
        // sign() was given the message while this takes its digest, so it passes only if sign()
        // hashes with SHA-256 itself.
        EXPECT_TRUE(peer->verify_digest(h, *der));
    }
}

TEST(DtlsEcdh, AgreementIsSymmetricAndPointsAreChecked) {
    // Two seeds, so that the parties hold different keys.
    test::Random ra(1), rb(2);
    auto a = *EphemeralKey::generate(ra.source);
    auto b = *EphemeralKey::generate(rb.source);
    const auto pa = a.public_key(), pb = b.public_key();
    auto s1 = a.agree(pb);
    auto s2 = b.agree(pa);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(*s1, *s2);

    auto c = *EphemeralKey::generate(ra.source);
    Bytes compressed_tag(pb.begin(), pb.end());
    // Tag 2 announces a compressed point, which does not fit the 65 bytes that follow the
    // uncompressed layout.
    compressed_tag[0] = 2;
    EXPECT_EQ(c.agree(compressed_tag).error(), DtlsError::BadPoint);
    auto d = *EphemeralKey::generate(ra.source);
    // 33 bytes is the length of a compressed point, but the tag still says uncompressed, so the Y
    // coordinate is missing.
    EXPECT_EQ(d.agree(View(pb).first(33)).error(), DtlsError::BadPoint);
    auto e = *EphemeralKey::generate(ra.source);
    Bytes off_curve(pb.begin(), pb.end());
    // Flips the lowest bit of Y. Tag and length stay right, so only a check of the curve equation
    // can refuse this point.
    off_curve[64] ^= 1;
    EXPECT_EQ(e.agree(off_curve).error(), DtlsError::BadPoint);
    EXPECT_EQ(PeerKey::from_uncompressed(off_curve).error(), DtlsError::BadPoint);
}

// The key generator redraws invalid scalars; an all-0xFF scalar is above the order.
TEST(DtlsEcdsa, ScalarsAtOrAboveTheOrderAreRefused) {
    std::array<std::uint8_t, 32> ff{};
    ff.fill(0xFF);
    EXPECT_FALSE(crypto::p256::valid_scalar(ff));
    // Valid scalars run from 1 to the order minus 1, so the order itself and zero are the nearest
    // values outside the range, and the order minus 1 is the largest inside it.
    EXPECT_FALSE(crypto::p256::valid_scalar(crypto::p256::order()));
    std::array<std::uint8_t, 32> zero{};
    EXPECT_FALSE(crypto::p256::valid_scalar(zero));
    auto below = crypto::p256::order();
    // The last byte of the P-256 order is not zero, so subtracting here needs no borrow from the
    // byte before.
    below[31] -= 1;
    EXPECT_TRUE(crypto::p256::valid_scalar(below));
}

// A freshly generated OpenSSL key with its modulus and exponent as big-endian bytes without
// leading zeros, the form in which the tests pass them to from_parts. It owns pkey until
// destruction.
struct RsaKey {
    Bytes n, e;
    EVP_PKEY* pkey = nullptr;
    explicit RsaKey(unsigned bits) {
        pkey = EVP_RSA_gen(bits);
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &bn);
        n.resize(BN_num_bytes(bn));
        BN_bn2bin(bn, n.data());
        BN_free(bn);
        // Must be null again: OpenSSL allocates a number only for a null pointer and would
        // otherwise write into the one just freed.
        bn = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &bn);
        e.resize(BN_num_bytes(bn));
        BN_bn2bin(bn, e.data());
        BN_free(bn);
    }
    ~RsaKey() { EVP_PKEY_free(pkey); }
    // Signs with SHA-256 and OpenSSL's default RSA padding, PKCS #1 v1.5. The first EVP_DigestSign
    // call, without a buffer, only asks for the size.
    Bytes sign(View message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size());
        Bytes sig(len);
        EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

TEST(DtlsRsa, KeysUnder2048BitsAreRefusedAndSignaturesAreChecked) {
    const RsaKey small(1024);
    EXPECT_EQ(RsaPeerKey::from_parts(small.n, small.e).error(), DtlsError::BadRsaKey);
    const RsaKey key(2048);
    auto peer = RsaPeerKey::from_parts(key.n, key.e);
    ASSERT_TRUE(peer);
    const Bytes msg{'s', 'r', 't', 'p'};
    const Bytes sig = key.sign(msg);
    const CertifiedKey certified{*peer};
    // In TLS 1.2 numbering hash 4 is SHA-256 and signature 1 is RSA.
    EXPECT_TRUE(certified.verify(4, 1, msg, sig));
    // A 2048-bit key makes signatures of 256 bytes, so this one is a byte short.
    EXPECT_EQ(certified.verify(4, 1, msg, View(sig).first(255)).error(), DtlsError::SignatureInvalid);
    Bytes flipped = sig;
    flipped[100] ^= 1;
    EXPECT_EQ(certified.verify(4, 1, msg, flipped).error(), DtlsError::SignatureInvalid);
    // Signature 3 is ECDSA, which does not fit an RSA key. The pair itself is refused with
    // BadValue, although the signature bytes are good.
    EXPECT_EQ(certified.verify(4, 3, msg, sig).error(), DtlsError::BadValue);
    // The exponent 0x0300 is 768. An RSA exponent must be odd, or it has no inverse for signing.
    const Bytes even_e{3, 0};
    EXPECT_EQ(RsaPeerKey::from_parts(key.n, even_e).error(), DtlsError::BadRsaKey);
}

TEST(CertifiedKeys, AlgorithmPairTable) {
    const auto id = test::identity(5);
    const CertifiedKey ec{*PeerKey::from_uncompressed(id.key.public_key())};
    const Bytes msg{1, 2, 3};
    const Bytes sig = *id.key.sign(msg);
    struct Case {
        std::uint8_t hash, signature;
        std::optional<DtlsError> error;
    };
    // Only SHA-256 with ECDSA (4, 3) fits this key. The others change one number at a time: RSA as
    // the signature, then SHA-1 (2) and SHA-384 (5) as the hash.
    const Case cases[] = {{4, 3, std::nullopt}, {4, 1, DtlsError::BadValue}, {2, 3, DtlsError::BadValue},
                          {5, 3, DtlsError::BadValue}};
    for (const auto& c : cases) {
        auto s = ec.verify(c.hash, c.signature, msg, sig);
        if (c.error) EXPECT_EQ(s.error(), *c.error);
        else EXPECT_TRUE(s);
    }
    EXPECT_EQ(ec.verify(4, 3, Bytes{9}, sig).error(), DtlsError::SignatureInvalid);
    Bytes not_der = sig;
    // A DER signature opens with the SEQUENCE tag 0x30; 0x31 is a SET. A malformed encoding must
    // give the same error as a wrong signature.
    not_der[0] = 0x31;
    EXPECT_EQ(ec.verify(4, 3, msg, not_der).error(), DtlsError::SignatureInvalid);
}

}  // namespace
}  // namespace kelvor::dtls

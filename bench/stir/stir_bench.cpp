// Cost of verifying one received PASSporT: reading the Identity field (token,
// parameters, base64url, the JSON header and claims) and checking its ES256
// signature over the signed input, each segment decoded once, against OpenSSL
// decoding the three segments and making the same check, over the same signed
// bytes, with a key it holds ready (it has no JSON reader and reads no parameters,
// so its side does less). Ours is handed the key's 65 bytes on each check, as a
// verification is with the certificate's, and reads them again only when they are
// not those of the key it checked last: calls signed under one certificate follow
// one another, and the peer's ready key stands for the same. Also the whole
// second half of a verification: the chain of two certificates up to an anchor,
// the signature, the TNAuthList and the replay cache.
#include <benchmark/benchmark.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <string>

#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-stir/sign.hpp"
#include "kelvor-stir/tests/chain.hpp"
#include "kelvor-stir/verify.hpp"

namespace {

using namespace kelvor;

constexpr std::uint64_t kNow = 1'700'000'000;

struct Signed {
    stir_test::Chain chain;
    std::string field;
    std::string material;
    cert::TrustAnchors anchors;
    cert::PublicKey key{};

    Signed() {
        chain.make();
        const auto d = chain.leaf_key.scalar();
        auto signer = sign::Signer::create(std::span<const std::uint8_t, 32>(d.data(), 32), "https://cert.example.org/sti.pem");
        passport::Claims claims{*passport::Tn::create("12025550123"), passport::Dest::tn(*passport::Tn::create("12025550999")),
                                kNow, passport::Attest::A, *passport::OrigId::parse("123e4567-e89b-12d3-a456-426614174000")};
        field = *signer->identity(claims);
        material = chain.material();
        (void)anchors.add(stir_test::text_bytes(chain.ca_cert.pem()));
        key = *crypto::p256::public_key(std::span<const std::uint8_t, 32>(d.data(), 32));
    }
};

const Signed& fixture() {
    static const Signed s;
    return s;
}

void BM_PassportVerify_Ours(benchmark::State& state) {
    const Signed& s = fixture();
    const verify::Verifier verifier{{"https"}, 60, false};
    for (auto _ : state) {
        auto pending = verifier.start(s.field);
        const bool ok = pending && pending->signed_by(s.key);
        if (!ok) state.SkipWithError("did not verify");
        benchmark::DoNotOptimize(pending);
    }
}

// base64url to standard, padded, for EVP_DecodeBlock.
std::string standard(std::string_view url) {
    std::string s(url);
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    return s;
}
std::string decode(std::string_view url) {
    const std::string s = standard(url);
    std::string out(s.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - (s.size() - url.size()));  // less the padding
    return out;
}

void BM_PassportVerify_Openssl(benchmark::State& state) {
    const Signed& s = fixture();
    EVP_PKEY* pkey = s.chain.leaf_key.pkey.get();
    for (auto _ : state) {
        const std::string_view field = s.field;
        const std::string_view token = field.substr(0, field.find(';'));
        const auto dot1 = token.find('.'), dot2 = token.rfind('.');
        const std::string header = decode(token.substr(0, dot1));
        const std::string payload = decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
        const std::string rs = decode(token.substr(dot2 + 1));
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                       BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
        unsigned char* der = nullptr;
        const int der_len = i2d_ECDSA_SIG(sig, &der);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                        EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                                         reinterpret_cast<const unsigned char*>(token.data()), dot2) == 1;
        EVP_MD_CTX_free(ctx);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        if (!ok) state.SkipWithError("did not verify");
        benchmark::DoNotOptimize(header);
        benchmark::DoNotOptimize(payload);
    }
}

void BM_PassportVerifyWithChain(benchmark::State& state) {
    const Signed& s = fixture();
    const verify::Verifier verifier{{"https"}, 60, false};
    auto pending = verifier.start(s.field);
    for (auto _ : state) {
        verify::ReplayCache cache;
        auto verdict = pending->verify_against(stir_test::text_bytes(s.material), s.anchors, kNow, cache);
        if (!verdict) state.SkipWithError("did not verify");
        benchmark::DoNotOptimize(verdict);
    }
}

BENCHMARK(BM_PassportVerify_Ours);
BENCHMARK(BM_PassportVerify_Openssl);
BENCHMARK(BM_PassportVerifyWithChain);

}  // namespace

// Cost of answering one digest challenge (the whole Authorization value) and of
// one key-source draw. Each answer is paired with the same answer built on
// OpenSSL directly: the same three (or, for -sess, four) digests over the same
// strings, hexadecimal, and the same Authorization text in one string, with the
// secret intermediates wiped as ours are.
#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include "kelvor-core/auth/digest.hpp"
#include "kelvor-core/auth/key_source.hpp"

namespace {

using kelvor::Challenge;
using kelvor::Credentials;
using kelvor::DigestAlgorithm;

// Shared by both implementations, so their answers can be compared byte for byte. Direct writes
// them between quotes unescaped; a new value with a quote or backslash would need escaping there.
constexpr std::string_view user = "Mufasa", password = "Circle of Life", realm = "http-auth@example.org",
                           nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                           opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", method = "REGISTER",
                           uri = "sip:example.org", cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

Challenge rfc7616_challenge(DigestAlgorithm alg) {
    Challenge c;
    c.realm = kelvor::make_shared_text(realm);
    c.nonce = kelvor::make_shared_text(nonce);
    c.opaque = kelvor::make_shared_text(opaque);
    c.algorithm = alg;
    // Must stay true: Direct always hashes and writes the qop=auth form, and the comparison in
    // openssl() would fail otherwise.
    c.qop_auth = true;
    return c;
}

// Copies the text out, because the object respond() returns is a temporary that ends with this
// statement.
std::string ours_once(const Challenge& c, const Credentials& creds, std::uint32_t nc) {
    return std::string(c.respond(creds, method, uri, nc, cnonce)->view());
}

void ours(benchmark::State& state, DigestAlgorithm alg) {
    const Challenge c = rfc7616_challenge(alg);
    const Credentials creds(user, password);
    std::uint32_t nc = 0;
    for (auto _ : state) {
        // The count rises before each answer, starting at 1, so no two neighbouring passes hash
        // the same input.
        auto value = c.respond(creds, method, uri, ++nc, cnonce);
        benchmark::DoNotOptimize(value);
    }
}

// OpenSSL directly: one fetched digest, one context, the pieces fed as they are.
struct Direct {
    // Fetched once and kept, since looking an algorithm up by name for each digest would add a
    // cost unrelated to hashing. The destructor releases it along with the context.
    EVP_MD* md;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool sess;
    explicit Direct(DigestAlgorithm alg)
        : md(EVP_MD_fetch(nullptr, alg.hash() == kelvor::crypto::Hash::Md5 ? "MD5" : "SHA256", nullptr)),
          sess(alg.is_sess()) {}
    ~Direct() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }

    // Hashes the pieces joined by colons, so {method, uri} becomes "REGISTER:sip:example.org", and
    // writes lowercase hex to out. That takes 32 characters for MD5 and 64 for SHA-256, with no
    // terminating zero; the returned view carries the length and lasts as long as out. A piece may
    // itself lie in out, because all of them are hashed before the first character is written.
    std::string_view hex(std::initializer_list<std::string_view> pieces, char* out) {
        unsigned char raw[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        bool first = true;
        for (const auto p : pieces) {
            if (!first) EVP_DigestUpdate(ctx, ":", 1);
            first = false;
            EVP_DigestUpdate(ctx, p.data(), p.size());
        }
        EVP_DigestFinal_ex(ctx, raw, &len);
        // Drops the hash state, which may derive from the password, and leaves the context ready
        // for the next init.
        EVP_MD_CTX_reset(ctx);
        constexpr char digits[] = "0123456789abcdef";
        for (unsigned int i = 0; i < len; ++i) {
            // High half of the byte first: 0xa7 becomes "a7".
            out[2 * i] = digits[raw[i] >> 4];
            out[2 * i + 1] = digits[raw[i] & 0x0f];
        }
        OPENSSL_cleanse(raw, sizeof raw);
        return {out, 2 * len};
    }

    // Computes the digests in dependency order, then builds the header text. The 129-byte buffers
    // hold the hex of the largest digest OpenSSL supports, 64 bytes, plus one.
    std::string respond(DigestAlgorithm alg, std::uint32_t nc) {
        char ha1[129], ha2[129], response[129], count[9];
        // Fills eight hex digits from the right, consuming nc: 26 becomes "0000001a".
        for (int i = 7; i >= 0; --i, nc >>= 4) count[i] = "0123456789abcdef"[nc & 0xf];
        // The terminator is needed where count turns into a string_view in the response digest, as
        // its length is found by scanning for zero.
        count[8] = 0;
        std::string_view h1 = hex({user, realm, password}, ha1);
        // The fourth digest of the -sess variants. It reads the first result from ha1 and then
        // overwrites it there.
        if (sess) h1 = hex({h1, nonce, cnonce}, ha1);
        const std::string_view h2 = hex({method, uri}, ha2);
        const std::string_view r = hex({h1, nonce, count, cnonce, "auth", h2}, response);
        std::string value;
        // One allocation is enough: the literal text, the count and a 64-character response come
        // to 180 characters, leaving 76 of the 256 for the algorithm name.
        value.reserve(256 + user.size() + realm.size() + nonce.size() + uri.size() + cnonce.size() + opaque.size());
        // None of the strings holds a quote or a backslash, so none needs an escape.
        value.append("Digest username=\"").append(user).append("\", realm=\"").append(realm);
        value.append("\", nonce=\"").append(nonce).append("\", uri=\"").append(uri);
        value.append("\", response=\"").append(r).append("\", algorithm=").append(alg.name());
        value.append(", qop=auth, nc=").append(count, 8).append(", cnonce=\"").append(cnonce);
        value.append("\", opaque=\"").append(opaque).append("\"");
        // Has to follow the appends, since r points into response. ha2 is left alone because it
        // covers just the method and uri, which aren't secret.
        OPENSSL_cleanse(ha1, sizeof ha1);
        OPENSSL_cleanse(response, sizeof response);
        return value;
    }
};

void openssl(benchmark::State& state, DigestAlgorithm alg) {
    Direct direct(alg);
    const Challenge c = rfc7616_challenge(alg);
    const Credentials creds(user, password);
    // Checks the whole text before timing, parameter order included, with the same count on both
    // sides. After SkipWithError the loop below runs no passes.
    if (direct.respond(alg, 7) != ours_once(c, creds, 7)) state.SkipWithError("the two answers differ");
    std::uint32_t nc = 0;
    for (auto _ : state) {
        auto value = direct.respond(alg, ++nc);
        benchmark::DoNotOptimize(value);
        // What ours returns is wiped when released; the same here.
        OPENSSL_cleanse(value.data(), value.size());
    }
}

void BM_DigestRespond_Md5_Ours(benchmark::State& state) { ours(state, DigestAlgorithm::Md5); }
void BM_DigestRespond_Md5_Openssl(benchmark::State& state) { openssl(state, DigestAlgorithm::Md5); }
void BM_DigestRespond_Sha256_Ours(benchmark::State& state) { ours(state, DigestAlgorithm::Sha256); }
void BM_DigestRespond_Sha256_Openssl(benchmark::State& state) { openssl(state, DigestAlgorithm::Sha256); }
void BM_DigestRespond_Sha256Sess_Ours(benchmark::State& state) { ours(state, DigestAlgorithm::Sha256Sess); }
void BM_DigestRespond_Sha256Sess_Openssl(benchmark::State& state) { openssl(state, DigestAlgorithm::Sha256Sess); }

void BM_KeySourceBlock(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    kelvor::KeySource source(key, state.range(0) != 0);
    // The source lives across passes, so its setup isn't timed.
    for (auto _ : state) benchmark::DoNotOptimize(source.block());
}

BENCHMARK(BM_DigestRespond_Md5_Ours);
BENCHMARK(BM_DigestRespond_Md5_Openssl);
BENCHMARK(BM_DigestRespond_Sha256_Ours);
BENCHMARK(BM_DigestRespond_Sha256_Openssl);
BENCHMARK(BM_DigestRespond_Sha256Sess_Ours);
BENCHMARK(BM_DigestRespond_Sha256Sess_Openssl);
// Gives two rows, ending in /0 and /1, for the false and true values of the second constructor
// argument.
BENCHMARK(BM_KeySourceBlock)->Arg(0)->Arg(1);

}  // namespace

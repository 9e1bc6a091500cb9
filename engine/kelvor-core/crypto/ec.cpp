// Low-level EC and RSA objects are used on purpose: they skip the provider
// look-ups of the EVP layer, which cost more than the arithmetic on a handshake.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "kelvor-core/crypto/ec.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::crypto::p256 {
namespace {

// Ends the process when the library itself fails, for example on an allocation. Input that is
// merely invalid goes back to the caller as nullopt, nullptr or false instead.
[[noreturn]] void ec_failed(const char* what) {
    std::fprintf(stderr, "kelvor: the crypto provider failed: %s\n", what);
    std::abort();
}

// Holds the curve together with its order as 32 big-endian bytes, so that valid_scalar can compare
// raw bytes without touching a BIGNUM.
struct Group {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    Scalar order_bytes{};
    Group() {
        if (group == nullptr) ec_failed("P-256 group");
        if (BN_bn2binpad(EC_GROUP_get0_order(group), order_bytes.data(), 32) != 32) ec_failed("P-256 order");
    }
    ~Group() { EC_GROUP_free(group); }
};

// Built on the first call and shared by all threads after that. The language runs the initialiser
// of a local static once, even when several threads arrive together.
const Group& curve() {
    static const Group g;
    return g;
}

// The clearing free overwrites the number before releasing it, because the same wrapper holds
// private scalars and nonces as well as public values.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pt = std::unique_ptr<EC_POINT, PointFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Reads big-endian bytes into a new number. BN_secure_new uses the secure heap when the process
// has set one up and the ordinary heap otherwise. `secret` marks the number so that library
// routines which honour the flag take their constant-time paths.
Bn bn(std::span<const std::uint8_t> bytes, bool secret = false) {
    Bn b(BN_secure_new());
    if (!b) ec_failed("bignum");
    if (secret) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get()) == nullptr) ec_failed("bignum");
    return b;
}

// Gives null for bytes that are not a finite point of the curve, while a failed allocation ends
// the process. The compressed form is refused here; decode_point is the function that takes it.
Pt point_from(std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
    // The size test has to come first, since bytes[0] must not be read from an empty span.
    if (bytes.size() != 65 || bytes[0] != 4) return nullptr;
    Pt p(EC_POINT_new(curve().group));
    if (!p) ec_failed("point");
    if (EC_POINT_oct2point(curve().group, p.get(), bytes.data(), bytes.size(), ctx) != 1) return nullptr;
    if (EC_POINT_is_on_curve(curve().group, p.get(), ctx) != 1 || EC_POINT_is_at_infinity(curve().group, p.get()))
        return nullptr;
    return p;
}

}  // namespace

const Scalar& order() { return curve().order_bytes; }

bool valid_scalar(std::span<const std::uint8_t, 32> d) {
    const Scalar& n = order();
    // Big-endian comparison with the order, and a zero check, both without early exit.
    int less = 0, decided = 0;
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        any |= d[i];
        const int lt = d[i] < n[i], gt = d[i] > n[i];
        // Only the first differing byte, counted from the most significant, can set `less`. While
        // `decided` is 0 its complement is all ones and lets `lt` through; once it is 1 the mask
        // clears bit 0. If n began 05 07 and d began 05 08 01, the second byte would decide for
        // "greater", and no later smaller byte could change that.
        less |= lt & ~decided;
        decided |= lt | gt;
    }
    // A scalar equal to the order never sets `less`, so it is refused along with zero and larger
    // values.
    return any != 0 && less;
}

std::optional<Point> public_key(std::span<const std::uint8_t, 32> d) {
    if (!valid_scalar(d)) return std::nullopt;
    Ctx ctx(BN_CTX_new());
    Bn k = bn(d, true);
    Pt p(EC_POINT_new(curve().group));
    // EC_POINT_mul adds a multiple of the generator to a multiple of a given point. With both
    // point arguments null, only k·G is left.
    if (!ctx || !p || EC_POINT_mul(curve().group, p.get(), k.get(), nullptr, nullptr, ctx.get()) != 1)
        ec_failed("P-256 multiply");
    Point out{};
    if (EC_POINT_point2oct(curve().group, p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx.get()) != out.size())
        ec_failed("P-256 encode");
    return out;
}

bool on_curve(std::span<const std::uint8_t> point) {
    // The context only saves allocations: the point routines make their own when they are handed
    // none.
    Ctx ctx(BN_CTX_new());
    return point_from(point, ctx.get()) != nullptr;
}

// A compressed point carries X and the parity of Y in its first byte, 2 for even and 3 for odd.
// EC_POINT_oct2point solves the curve equation for Y and fails when that X has no point, which
// comes back as nullopt.
std::optional<Point> decode_point(std::span<const std::uint8_t> sec1) {
    const bool compressed = sec1.size() == 33 && (sec1[0] == 2 || sec1[0] == 3);
    const bool uncompressed = sec1.size() == 65 && sec1[0] == 4;
    if (!compressed && !uncompressed) return std::nullopt;
    Ctx ctx(BN_CTX_new());
    Pt p(EC_POINT_new(curve().group));
    if (!ctx || !p) ec_failed("point");
    if (EC_POINT_oct2point(curve().group, p.get(), sec1.data(), sec1.size(), ctx.get()) != 1) return std::nullopt;
    if (EC_POINT_is_on_curve(curve().group, p.get(), ctx.get()) != 1 || EC_POINT_is_at_infinity(curve().group, p.get()))
        return std::nullopt;
    Point out{};
    if (EC_POINT_point2oct(curve().group, p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) !=
        out.size())
        return std::nullopt;
    return out;
}

// The scalar and the peer's point are both checked before any multiplication, so a bad key from
// the peer yields nullopt and does not reach ec_failed.
std::optional<Scalar> ecdh(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t> peer) {
    if (!valid_scalar(d)) return std::nullopt;
    Ctx ctx(BN_CTX_new());
    Pt q = point_from(peer, ctx.get());
    if (!q) return std::nullopt;
    Bn k = bn(d, true);
    Pt r(EC_POINT_new(curve().group));
    // The generator multiplier is null here, the reverse of public_key, so the result is d·Q
    // alone.
    if (!r || EC_POINT_mul(curve().group, r.get(), nullptr, q.get(), k.get(), ctx.get()) != 1) ec_failed("ECDH");
    if (EC_POINT_is_at_infinity(curve().group, r.get())) return std::nullopt;
    Bn x(BN_secure_new());
    if (!x || EC_POINT_get_affine_coordinates(curve().group, r.get(), x.get(), nullptr, ctx.get()) != 1)
        ec_failed("ECDH coordinates");
    Scalar out{};
    // The padded form keeps the width fixed: an X below 2^248 still fills 32 bytes and starts with
    // a zero byte. An unpadded number would shift the secret and make the two sides disagree.
    if (BN_bn2binpad(x.get(), out.data(), 32) != 32) ec_failed("ECDH encode");
    return out;
}

// Computes r from the X coordinate of k·G, then s from r, d and the digest. The caller must keep k
// secret and must not use it for two different digests: both signatures would share r, and their
// two equations can be solved for k and then d.
std::optional<std::array<std::uint8_t, 64>> sign_with_nonce(std::span<const std::uint8_t, 32> d,
                                                            std::span<const std::uint8_t, 32> k,
                                                            std::span<const std::uint8_t, 32> digest) {
    if (!valid_scalar(d) || !valid_scalar(k)) return std::nullopt;
    Ctx ctx(BN_CTX_secure_new());
    const BIGNUM* n = EC_GROUP_get0_order(curve().group);
    // The digest is public, so z is not marked secret. It may be larger than n, as both are
    // 256-bit numbers; BN_mod_add below reduces the sum.
    Bn kb = bn(k, true), db = bn(d, true), z = bn(digest);
    Pt rp(EC_POINT_new(curve().group));
    Bn x(BN_new()), r(BN_new()), kinv(BN_secure_new()), t(BN_secure_new()), s(BN_secure_new());
    if (!ctx || !rp || !x || !r || !kinv || !t || !s) ec_failed("ECDSA");
    // X is a field element, and the field prime is slightly larger than n, so X has to be reduced
    // modulo n to become r.
    if (EC_POINT_mul(curve().group, rp.get(), kb.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(curve().group, rp.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1)
        ec_failed("ECDSA r");
    // With r at zero the term r·d would vanish and s would not depend on the private key.
    if (BN_is_zero(r.get())) return std::nullopt;
    // s = k^-1 (z + r·d) mod n; the inverse by Fermat keeps k's handling constant-time.
    Bn two = bn(std::array<std::uint8_t, 1>{2});
    // The order is prime, so k^(n-2) is the inverse of k modulo n. In small numbers, for n = 7 and
    // k = 3, 3^5 = 243 leaves 5, and 3·5 = 15 leaves 1.
    Bn nm2(BN_new());
    if (!nm2 || BN_sub(nm2.get(), n, two.get()) != 1 ||
        BN_mod_exp_mont_consttime(kinv.get(), kb.get(), nm2.get(), n, ctx.get(), nullptr) != 1 ||
        BN_mod_mul(t.get(), r.get(), db.get(), n, ctx.get()) != 1 ||
        BN_mod_add(t.get(), t.get(), z.get(), n, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), t.get(), kinv.get(), n, ctx.get()) != 1)
        ec_failed("ECDSA s");
    if (BN_is_zero(s.get())) return std::nullopt;
    std::array<std::uint8_t, 64> out{};
    // Both halves are padded to 32 bytes, so s starts at offset 32 even when r has leading zeros.
    if (BN_bn2binpad(r.get(), out.data(), 32) != 32 || BN_bn2binpad(s.get(), out.data() + 32, 32) != 32)
        ec_failed("ECDSA encode");
    return out;
}

namespace {

// A key object with the group already set, one per thread: setting the group on a
// new key copies the group, which cost more than reading the point and everything
// else around the verification together. Only public values pass through it. It
// keeps the last point it read: calls signed under one certificate come one after
// another, and reading the point again gives the same key.
struct VerifyKey {
    EC_KEY* key = EC_KEY_new();
    // Scratch space for decoding: EC_KEY_set_public_key copies the point into the key, so this one
    // can be overwritten on the next read.
    EC_POINT* point = EC_POINT_new(curve().group);
    BN_CTX* ctx = BN_CTX_new();
    Point held{};  // the encoding of the key's point; all zeros (no point) when none is held
    VerifyKey() {
        if (key == nullptr || point == nullptr || ctx == nullptr || EC_KEY_set_group(key, curve().group) != 1)
            ec_failed("ECDSA key");
    }
    ~VerifyKey() {
        BN_CTX_free(ctx);
        EC_POINT_free(point);
        EC_KEY_free(key);
    }
    // A copy would free the same three raw pointers a second time.
    VerifyKey(const VerifyKey&) = delete;
    VerifyKey& operator=(const VerifyKey&) = delete;
};

}  // namespace

bool verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> digest,
            std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
    // 33 bytes leave room for a 32-byte value behind the leading zero that a DER integer carries
    // when its top bit is set.
    if (r.empty() || s.empty() || r.size() > 33 || s.size() > 33) return false;
    if (point.size() != 65 || point[0] != 4) return false;
    thread_local VerifyKey kit;
    // The first byte of `point` is 4 by now, so an all-zero `held` cannot match and the point is
    // read. The length check above also keeps this comparison inside the 65 bytes of `held`.
    if (!std::equal(point.begin(), point.end(), kit.held.begin())) {
        // Setting the coordinates refuses a point off the curve; an uncompressed
        // encoding never reads as the point at infinity. A refused point leaves no
        // key held for the next check.
        kit.held = {};
        if (EC_POINT_oct2point(curve().group, kit.point, point.data(), point.size(), kit.ctx) != 1) return false;
        if (EC_KEY_set_public_key(kit.key, kit.point) != 1) ec_failed("ECDSA key");
        // Recorded only once the key has taken the point, so that a match with `held` means the
        // key holds that same point.
        std::copy(point.begin(), point.end(), kit.held.begin());
    }
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* rb = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* sb = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    // On success the signature object owns rb and sb, and freeing it frees them too. When the call
    // fails they still belong to this function, which is why this branch frees all three.
    if (sig == nullptr || rb == nullptr || sb == nullptr || ECDSA_SIG_set0(sig, rb, sb) != 1) {
        BN_free(rb);
        BN_free(sb);
        ECDSA_SIG_free(sig);
        ec_failed("ECDSA signature");
    }
    // The library answers 1 for a match, 0 for a mismatch and -1 for an error; the last two both
    // count as a failed check.
    const bool ok = ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, kit.key) == 1;
    ECDSA_SIG_free(sig);
    return ok;
}

}  // namespace kelvor::crypto::p256

namespace kelvor::crypto::rsa {

// For 00 01 02 the first non-zero byte is at i = 1. The one byte after it gives 8 bits and the
// value 1 adds one more, so the result is 9. An empty or all-zero number has 0 bits.
std::size_t significant_bits(std::span<const std::uint8_t> n) {
    std::size_t i = 0;
    while (i < n.size() && n[i] == 0) ++i;
    if (i == n.size()) return 0;
    std::size_t bits = (n.size() - i - 1) * 8;
    for (std::uint8_t b = n[i]; b != 0; b >>= 1) ++bits;
    return bits;
}

namespace {

// The caller owns the result and releases it with RSA_free. RSA_set0_key takes over both numbers
// only when it succeeds, so the failure path frees them separately. There is no private exponent,
// as the key is only used for checking signatures.
RSA* make_key(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    BIGNUM* nb = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* eb = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    RSA* rsa = RSA_new();
    if (nb == nullptr || eb == nullptr || rsa == nullptr || RSA_set0_key(rsa, nb, eb, nullptr) != 1) {
        BN_free(nb);
        BN_free(eb);
        RSA_free(rsa);
        return nullptr;
    }
    return rsa;
}

}  // namespace

bool valid_public_key(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    // In big-endian order the last byte holds the parity. Being odd rules out zero for e, and the
    // test for one below then leaves 3 as its smallest value.
    if (n.empty() || e.empty() || (n.back() & 1) == 0 || (e.back() & 1) == 0) return false;
    BIGNUM* nb = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* eb = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    const bool ok = nb != nullptr && eb != nullptr && !BN_is_one(eb) && BN_cmp(eb, nb) < 0;
    BN_free(nb);
    BN_free(eb);
    return ok;
}

bool verify_pkcs1_sha256(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
                         std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) {
    RSA* rsa = make_key(n, e);
    if (rsa == nullptr) return false;
    // The signature must be exactly as long as the modulus, 256 bytes for a 2048-bit key. The
    // comparison runs first, so a signature of another length is refused before any RSA
    // arithmetic.
    const bool ok = static_cast<std::size_t>(RSA_size(rsa)) == signature.size() &&
                    RSA_verify(NID_sha256, digest.data(), static_cast<unsigned>(digest.size()), signature.data(),
                               static_cast<unsigned>(signature.size()), rsa) == 1;
    RSA_free(rsa);
    return ok;
}

}  // namespace kelvor::crypto::rsa

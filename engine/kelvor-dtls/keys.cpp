/*
 * Derives the handshake secrets and makes and checks the signatures. The prf namespace expands a
 * secret into a byte stream with HMAC-SHA256; MasterSecret::extended uses it to build the master
 * secret, from which key_block, verify_data and srtp_keys expand their output under separate
 * labels. EphemeralKey performs a single ECDH agreement, while EcdsaKey signs with nonces computed
 * from the key and digest. PeerKey and RsaPeerKey validate a public key when they are built, and
 * CertifiedKey picks between them when a signature is checked. Private scalars and the master
 * secret are wiped on destruction.
 */
#include "kelvor-dtls/keys.hpp"

#include <algorithm>
#include <cstring>

#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-dtls/certificate.hpp"
#include "kelvor-dtls/source.hpp"

namespace kelvor::dtls {

namespace prf {

// Hashes the padded secret into an inner and an outer SHA-256 state once, so each later HMAC under
// this secret copies the two states and skips the key setup. A secret of up to 64 bytes is padded
// with zeros, so 48 bytes leave 16 zero bytes; a longer one is first replaced by its 32-byte
// digest.
Keyed keyed(View secret) {
    std::array<std::uint8_t, 64> block{};
    if (secret.size() > 64) {
        const auto d = crypto::sha256(secret);
        std::copy(d.begin(), d.end(), block.begin());
    } else {
        std::copy(secret.begin(), secret.end(), block.begin());
    }
    std::array<std::uint8_t, 64> pad{};
    Keyed k;
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    k.inner.update(pad);
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
    k.outer.update(pad);
    crypto::secure_wipe(pad);
    crypto::secure_wipe(block);
    return k;
}

namespace {
// Computes the HMAC of a followed by b without joining them in memory. It works on copies of both
// states, so key stays usable for the next call.
std::array<std::uint8_t, 32> hmac_parts(const Keyed& key, View a, View b) {
    crypto::Sha256Stream in = key.inner;
    in.update(a);
    in.update(b);
    auto inner = in.peek();
    crypto::Sha256Stream out = key.outer;
    out.update(inner);
    crypto::secure_wipe(inner);
    return out.peek();
}
}  // namespace

std::array<std::uint8_t, 32> hmac(const Keyed& key, View data) { return hmac_parts(key, data, {}); }

// Label and seeds are joined once and kept, because every output block hashes the whole string
// again.
Stream::Stream(View secret, std::string_view label, std::initializer_list<View> seed) : key_(keyed(secret)) {
    label_seed_.insert(label_seed_.end(), label.begin(), label.end());
    for (View s : seed) label_seed_.insert(label_seed_.end(), s.begin(), s.end());
    a_ = hmac(key_, label_seed_);  // A(1)
}

Stream::~Stream() {
    crypto::secure_wipe(a_);
    crypto::secure_wipe(block_);
}

void Stream::next_block() {
    // The output block must be computed before a_ advances: block i uses A(i), and A(i+1) is the
    // HMAC of A(i). Swapping the two lines would skip A(1) and change all derived keys.
    block_ = hmac_parts(key_, a_, label_seed_);
    a_ = hmac(key_, a_);
    pos_ = 0;
}

// Continues where the last call stopped, so several fills give the same bytes as one long fill.
// After a first fill of 20 bytes, a second of 20 takes the 12 left in the block and then 8 from
// the next.
void Stream::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (pos_ == block_.size()) next_block();
        const std::size_t n = std::min(out.size() - done, block_.size() - pos_);
        std::memcpy(out.data() + done, block_.data() + pos_, n);
        pos_ += n;
        done += n;
    }
}

void prf(View secret, std::string_view label, std::initializer_list<View> seed, std::span<std::uint8_t> out) {
    Stream(secret, label, seed).fill(out);
}

// Cuts one stream into consecutive fields, so the order of outputs decides which bytes each field
// gets.
void prf_fields(std::span<const std::uint8_t, 48> secret, std::string_view label, View seed1, View seed2,
                std::initializer_list<std::span<std::uint8_t>> outputs) {
    Stream s(secret, label, {seed1, seed2});
    for (auto o : outputs) s.fill(o);
}

}  // namespace prf

KeyBlock::~KeyBlock() {
    crypto::secure_wipe(client_write_key);
    crypto::secure_wipe(server_write_key);
    crypto::secure_wipe(client_write_iv);
    crypto::secure_wipe(server_write_iv);
}

// Key and salt lengths in bytes for one side. The four default profiles in Config are all listed;
// a profile without a case here makes srtp_keys fail with BadValue.
Result<ProfileLengths> profile_lengths(std::uint16_t profile) {
    switch (profile) {
        case 1:
        case 2: return ProfileLengths{16, 14};
        case 7: return ProfileLengths{16, 12};
        case 8: return ProfileLengths{32, 12};
        default: return fail(DtlsError::BadValue);
    }
}

MasterSecret MasterSecret::extended(View premaster, View session_hash, std::span<const std::uint8_t, 32> cr,
                                    std::span<const std::uint8_t, 32> sr) {
    MasterSecret m;
    // The secret is bound to the session hash, not to the randoms. Those are only stored, for
    // key_block and srtp_keys to use as seeds.
    prf::prf(premaster, "extended master secret", {session_hash}, m.secret_);
    std::copy(cr.begin(), cr.end(), m.client_random_.begin());
    std::copy(sr.begin(), sr.end(), m.server_random_.begin());
    return m;
}

MasterSecret::~MasterSecret() { crypto::secure_wipe(secret_); }

KeyBlock MasterSecret::key_block() const {
    KeyBlock k;
    // The server random comes first here, the reverse of srtp_keys. Both seed order and field
    // order must match the peer's, or the two sides derive different keys.
    prf::prf_fields(secret_, "key expansion", server_random_, client_random_,
                    {k.client_write_key, k.server_write_key, k.client_write_iv, k.server_write_iv});
    return k;
}

std::array<std::uint8_t, 12> MasterSecret::verify_data(bool client, View handshake_hash) const {
    std::array<std::uint8_t, 12> out{};
    // The label depends on which side's Finished message is computed, so one side's value cannot
    // be sent back as the other's.
    prf::prf(secret_, client ? "client finished" : "server finished", {handshake_hash}, out);
    return out;
}

Result<SrtpKeys> MasterSecret::srtp_keys(std::uint16_t profile) const {
    auto len = profile_lengths(profile);
    if (!len) return fail(len.error());
    crypto::SecureBuffer all;
    const std::size_t total = 2 * len->key + 2 * len->salt;
    // The buffer gets its full size first because prf writes through a span and cannot grow it.
    all.append(Bytes(total, 0));
    prf::prf(secret_, "EXTRACTOR-dtls_srtp", {client_random_, server_random_}, {all.data(), total});
    const View b = all.bytes();
    SrtpKeys k;
    // Both keys come before both salts. For profile 7 the total is 56 bytes: keys at 0 and 16,
    // salts at 32 and 44.
    k.client_write_master_key = crypto::SecureBuffer(b.subspan(0, len->key));
    k.server_write_master_key = crypto::SecureBuffer(b.subspan(len->key, len->key));
    k.client_write_master_salt = crypto::SecureBuffer(b.subspan(2 * len->key, len->salt));
    k.server_write_master_salt = crypto::SecureBuffer(b.subspan(2 * len->key + len->salt, len->salt));
    return k;
}

Result<EphemeralKey> EphemeralKey::generate(Source& source) {
    EphemeralKey k;
    for (int draw = 0; draw < 32; ++draw) {
        source.fill(k.scalar_);
        // Deriving the public key also tests the draw: a scalar that gives no point is overwritten
        // by the next draw.
        if (auto p = crypto::p256::public_key(k.scalar_)) {
            k.public_ = *p;
            return k;
        }
    }
    crypto::secure_wipe(k.scalar_);
    return fail(DtlsError::KeyGenerationFailed);
}

EphemeralKey::EphemeralKey(EphemeralKey&& o) noexcept : scalar_(o.scalar_), public_(o.public_) {
    crypto::secure_wipe(o.scalar_);
}
EphemeralKey& EphemeralKey::operator=(EphemeralKey&& o) noexcept {
    // Without this test a self-move would wipe the object's own scalar.
    if (this != &o) {
        scalar_ = o.scalar_;
        public_ = o.public_;
        crypto::secure_wipe(o.scalar_);
    }
    return *this;
}
EphemeralKey::~EphemeralKey() { crypto::secure_wipe(scalar_); }

// Works once per key: the scalar is wiped whether or not the peer's point was accepted, so a retry
// needs a new EphemeralKey.
Result<std::array<std::uint8_t, 32>> EphemeralKey::agree(View peer_point) {
    std::optional<std::array<std::uint8_t, 32>> shared;
    if (peer_point.size() == 65 && peer_point[0] == 4) shared = crypto::p256::ecdh(scalar_, peer_point);
    crypto::secure_wipe(scalar_);
    if (!shared) return fail(DtlsError::BadPoint);
    return *shared;
}

namespace {

// bits2octets for P-256: the digest reduced once by the order.
std::array<std::uint8_t, 32> reduce_once(std::span<const std::uint8_t, 32> h) {
    const auto& n = crypto::p256::order();
    std::array<std::uint8_t, 32> out{};
    std::copy(h.begin(), h.end(), out.begin());
    // One subtraction is enough because the order is above half of 2^256. It runs from the last
    // byte up with a borrow: 3 minus 5 gives -2, stored as 254 with borrow 1.
    if (!std::lexicographical_compare(h.begin(), h.end(), n.begin(), n.end())) {
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            int v = int{h[i]} - n[i] - borrow;
            borrow = v < 0;
            out[i] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
        }
    }
    return out;
}

std::array<std::uint8_t, 32> hmac_concat(View key, std::initializer_list<View> parts) {
    const auto k = prf::keyed(key);
    crypto::Sha256Stream in = k.inner;
    for (View p : parts) in.update(p);
    auto inner = in.peek();
    crypto::Sha256Stream out = k.outer;
    out.update(inner);
    return out.peek();
}

// Writes a big-endian number as a minimal DER INTEGER. Leading zeros are dropped, though one byte
// always stays, and a 00 is put in front when the top bit is set, since DER would read the value
// as negative. A 32-byte value starting with 80 gets length 33. The input must not be empty.
void put_der_integer(Bytes& out, View be) {
    std::size_t i = 0;
    while (i + 1 < be.size() && be[i] == 0) ++i;
    const bool pad = (be[i] & 0x80) != 0;
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(be.size() - i + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), be.begin() + static_cast<std::ptrdiff_t>(i), be.end());
}

Bytes der_signature(const std::array<std::uint8_t, 64>& rs) {
    Bytes inner;
    put_der_integer(inner, View(rs).first(32));
    put_der_integer(inner, View(rs).subspan(32));
    Bytes out;
    out.push_back(0x30);
    // One length byte is enough: each integer takes at most 35 bytes, so inner is at most 70,
    // below the 128 where DER needs a longer form.
    out.push_back(static_cast<std::uint8_t>(inner.size()));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// A DER INTEGER that is positive and minimal; its magnitude bytes.
Result<View> der_positive(View content) {
    if (content.empty()) return fail(DtlsError::SignatureInvalid);
    if (content[0] & 0x80) return fail(DtlsError::SignatureInvalid);
    // A leading 00 is allowed only where it keeps the value positive: 00 80 passes, 00 7F is
    // refused.
    if (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0) return fail(DtlsError::SignatureInvalid);
    return content;
}

}  // namespace

// The same key and digest always give the same sequence of candidates. attempt picks the valid one
// to return, 0 being the first, and each call rebuilds the sequence from the start.
std::array<std::uint8_t, 32> rfc6979_nonce(std::span<const std::uint8_t, 32> d,
                                           std::span<const std::uint8_t, 32> digest, unsigned attempt) {
    const auto h = reduce_once(digest);
    std::array<std::uint8_t, 32> v{}, k{};
    v.fill(0x01);
    k.fill(0x00);
    const std::uint8_t zero = 0, one = 1;
    k = hmac_concat(k, {v, View(&zero, 1), View(d), h});
    v = hmac_concat(k, {v});
    k = hmac_concat(k, {v, View(&one, 1), View(d), h});
    v = hmac_concat(k, {v});
    unsigned found = 0;
    for (;;) {
        v = hmac_concat(k, {v});
        if (crypto::p256::valid_scalar(v)) {
            if (found == attempt) break;
            ++found;
        }
        // Runs after an invalid candidate and after a valid one that is being skipped. k must
        // change before v, as the new v is computed under the new k.
        k = hmac_concat(k, {v, View(&zero, 1)});
        v = hmac_concat(k, {v});
    }
    crypto::secure_wipe(k);
    return v;
}

Result<EcdsaKey> EcdsaKey::generate(Source& source) {
    std::array<std::uint8_t, 32> d{};
    for (int draw = 0; draw < 32; ++draw) {
        source.fill(d);
        if (crypto::p256::valid_scalar(d)) {
            auto k = from_scalar(d);
            // from_scalar has copied the scalar by now, so this local copy can go.
            crypto::secure_wipe(d);
            return k;
        }
    }
    crypto::secure_wipe(d);
    return fail(DtlsError::KeyGenerationFailed);
}

Result<EcdsaKey> EcdsaKey::from_scalar(std::span<const std::uint8_t, 32> d) {
    auto p = crypto::p256::public_key(d);
    if (!p) return fail(DtlsError::KeyGenerationFailed);
    EcdsaKey k;
    std::copy(d.begin(), d.end(), k.scalar_.begin());
    k.public_ = *p;
    return k;
}

EcdsaKey::~EcdsaKey() { crypto::secure_wipe(scalar_); }

Result<std::array<std::uint8_t, 64>> EcdsaKey::sign_digest_raw(std::span<const std::uint8_t, 32> digest) const {
    // A candidate giving r = 0 or s = 0 moves on to the next one (RFC 6979 §3.4).
    for (unsigned attempt = 0; attempt < 4; ++attempt) {
        auto k = rfc6979_nonce(scalar_, digest, attempt);
        auto rs = crypto::p256::sign_with_nonce(scalar_, k, digest);
        // The nonce is wiped before the result is looked at, on success and failure alike: anyone
        // who knows it can compute the private scalar from the signature.
        crypto::secure_wipe(k);
        if (rs) return *rs;
    }
    return fail(DtlsError::SigningFailed);
}

Result<Bytes> EcdsaKey::sign_digest(std::span<const std::uint8_t, 32> digest) const {
    auto rs = sign_digest_raw(digest);
    if (!rs) return fail(rs.error());
    return der_signature(*rs);
}

Result<Bytes> EcdsaKey::sign(View message) const {
    const auto d = crypto::sha256(message);
    return sign_digest(d);
}

Result<PeerKey> PeerKey::from_uncompressed(View bytes) {
    // The curve check happens here, so verify_digest can use point_ without repeating it.
    if (bytes.size() != 65 || bytes[0] != 4 || !crypto::p256::on_curve(bytes)) return fail(DtlsError::BadPoint);
    PeerKey k;
    std::copy(bytes.begin(), bytes.end(), k.point_.begin());
    return k;
}

Status PeerKey::verify_digest(View digest, View signature) const {
    der::Der outer(signature);
    auto seq = outer.expect(0x30);
    // Bytes after the sequence, or after s inside it, are refused, so a valid signature cannot be
    // passed on with extra data attached.
    if (!seq || !outer.empty()) return fail(DtlsError::SignatureInvalid);
    der::Der inner(seq->content);
    auto r = inner.expect(0x02);
    if (!r) return fail(DtlsError::SignatureInvalid);
    auto s = inner.expect(0x02);
    if (!s || !inner.empty()) return fail(DtlsError::SignatureInvalid);
    auto rv = der_positive(r->content);
    auto sv = der_positive(s->content);
    if (!rv || !sv) return fail(DtlsError::SignatureInvalid);
    // The values keep their DER sign byte, so r or s can arrive here as 33 bytes with a leading
    // 00.
    if (!crypto::p256::verify(point_, digest, *rv, *sv)) return fail(DtlsError::SignatureInvalid);
    return {};
}

Result<RsaPeerKey> RsaPeerKey::from_parts(View modulus, View exponent) {
    const std::size_t bits = crypto::rsa::significant_bits(modulus);
    if (bits < 2048 || bits > 8192) return fail(DtlsError::BadRsaKey);
    if (crypto::rsa::significant_bits(exponent) > 8192 || !crypto::rsa::valid_public_key(modulus, exponent))
        return fail(DtlsError::BadRsaKey);
    RsaPeerKey k;
    // The scan has no bound of its own; the 2048-bit minimum above guarantees a nonzero byte.
    // Leading zeros must go because verify_digest compares the signature length with
    // modulus_.size(): 257 bytes starting with a single 00 are stored as 256.
    std::size_t i = 0;
    while (modulus[i] == 0) ++i;
    k.modulus_.assign(modulus.begin() + static_cast<std::ptrdiff_t>(i), modulus.end());
    k.exponent_.assign(exponent.begin(), exponent.end());
    return k;
}

Status RsaPeerKey::verify_digest(View digest, View signature) const {
    if (signature.size() != modulus_.size()) return fail(DtlsError::SignatureInvalid);
    if (!crypto::rsa::verify_pkcs1_sha256(modulus_, exponent_, digest, signature))
        return fail(DtlsError::SignatureInvalid);
    return {};
}

Status CertifiedKey::verify_digest(std::uint8_t hash, std::uint8_t signature, View digest, View sig) const {
    // The pair must name SHA-256 and the kind of key held: 4 with 1 for RSA, 4 with 3 for ECDSA. A
    // mismatch gives BadValue before any signature arithmetic, unlike a bad signature, which gives
    // SignatureInvalid.
    if (hash != 4 || signature != (is_rsa() ? 1 : 3)) return fail(DtlsError::BadValue);
    return std::visit([&](const auto& k) { return k.verify_digest(digest, sig); }, key);
}

Status CertifiedKey::verify(std::uint8_t hash, std::uint8_t signature, View message, View sig) const {
    // Hashing with SHA-256 before looking at hash is fine, since verify_digest refuses every other
    // hash code.
    const auto d = crypto::sha256(message);
    return verify_digest(hash, signature, d, sig);
}

}  // namespace kelvor::dtls

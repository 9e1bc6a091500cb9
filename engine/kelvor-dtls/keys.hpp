// The TLS 1.2 PRF, extended master secret, key block, Finished values, the
// DTLS-SRTP export, and the P-256 and RSA keys of the handshake.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/digest_stream.hpp"
#include "kelvor-dtls/errors.hpp"

namespace kelvor::dtls {

// Forward declaration is enough here, since Source is used in this header by reference alone.
class Source;

namespace prf {

// HMAC-SHA256 with the pads already absorbed (RFC 2104).
struct Keyed {
    crypto::Sha256Stream inner;
    crypto::Sha256Stream outer;
};
// hmac takes the result by const reference, so one keyed state can serve many messages without
// hashing the secret's pads again.
Keyed keyed(View secret);
std::array<std::uint8_t, 32> hmac(const Keyed& key, View data);

// P_SHA256 as a byte stream.
class Stream {
public:
    Stream(View secret, std::string_view label, std::initializer_list<View> seed);
    ~Stream();
    void fill(std::span<std::uint8_t> out);

private:
    void next_block();
    Keyed key_;
    Bytes label_seed_;
    std::array<std::uint8_t, 32> a_{};
    std::array<std::uint8_t, 32> block_{};
    // Starts at the size of block_, so a new stream has no unread bytes and the first fill has to
    // produce a block.
    std::size_t pos_ = 32;
};

void prf(View secret, std::string_view label, std::initializer_list<View> seed, std::span<std::uint8_t> out);
void prf_fields(std::span<const std::uint8_t, 48> secret, std::string_view label, View seed1, View seed2,
                std::initializer_list<std::span<std::uint8_t>> outputs);

}  // namespace prf

struct KeyBlock {
    // Together the members take 2 * 16 + 2 * 4 = 40 bytes. There are no MAC keys, as fits an AEAD
    // suite whose 4-byte IVs are the implicit part of the nonce.
    std::array<std::uint8_t, 16> client_write_key{}, server_write_key{};
    std::array<std::uint8_t, 4> client_write_iv{}, server_write_iv{};
    // The declared destructor suppresses the implicit moves, so even std::move copies the keys and
    // leaves the source filled until its own destructor runs.
    KeyBlock() = default;
    KeyBlock(const KeyBlock&) = default;
    KeyBlock& operator=(const KeyBlock&) = default;
    ~KeyBlock();
};

namespace exporter {
struct SrtpKeys {
    crypto::SecureBuffer client_write_master_key, server_write_master_key;
    crypto::SecureBuffer client_write_master_salt, server_write_master_salt;
};
}  // namespace exporter
using exporter::SrtpKeys;

struct ProfileLengths {
    std::size_t key = 0, salt = 0;
};
// Lengths of a supported SRTP protection profile (1, 2, 7, 8).
Result<ProfileLengths> profile_lengths(std::uint16_t profile);

// Instances come from extended or from copying one. Both randoms are stored beside the secret
// because the key block and the SRTP export are seeded with them, and those methods take no
// randoms as arguments.
class MasterSecret {
public:
    // The extended derivation is seeded with session_hash in place of the randoms, which ties the
    // secret to the handshake transcript.
    static MasterSecret extended(View premaster, View session_hash, std::span<const std::uint8_t, 32> client_random,
                                 std::span<const std::uint8_t, 32> server_random);
    MasterSecret(const MasterSecret&) = default;
    MasterSecret& operator=(const MasterSecret&) = default;
    ~MasterSecret();

    KeyBlock key_block() const;
    // `client` names the side whose Finished is computed, not the side calling. To check a peer's
    // message, pass the peer's role.
    std::array<std::uint8_t, 12> verify_data(bool client, View handshake_hash) const;
    // Returns a Result because the profile may be unsupported; key_block and verify_data have no
    // such input.
    Result<SrtpKeys> srtp_keys(std::uint16_t profile) const;
    // Borrows from this object, so the view must not outlive it.
    View secret() const { return secret_; }

private:
    MasterSecret() = default;
    std::array<std::uint8_t, 48> secret_{};
    std::array<std::uint8_t, 32> client_random_{}, server_random_{};
};

// Maps the client/server naming of the export to local/remote. A server protects what it sends
// with the server_write pair and opens what it receives with the client_write pair; a client does
// the reverse. The returned views point into `keys`.
struct SrtpKeying {
    SrtpKeys keys;
    std::uint16_t profile = 0;
    bool is_server = false;

    View local_master_key() const {
        return is_server ? keys.server_write_master_key.bytes() : keys.client_write_master_key.bytes();
    }
    View local_master_salt() const {
        return is_server ? keys.server_write_master_salt.bytes() : keys.client_write_master_salt.bytes();
    }
    View remote_master_key() const {
        return is_server ? keys.client_write_master_key.bytes() : keys.server_write_master_key.bytes();
    }
    View remote_master_salt() const {
        return is_server ? keys.client_write_master_salt.bytes() : keys.server_write_master_salt.bytes();
    }
};

using Point = std::array<std::uint8_t, 65>;

// Declaring the moves deletes the copies, so a scalar can't be duplicated through this type, which
// matches the single use that agree allows.
class EphemeralKey {
public:
    static Result<EphemeralKey> generate(Source& source);
    EphemeralKey(EphemeralKey&& other) noexcept;
    EphemeralKey& operator=(EphemeralKey&& other) noexcept;
    ~EphemeralKey();
    const Point& public_key() const { return public_; }
    // Consumes the key: the scalar is wiped whatever the outcome.
    Result<std::array<std::uint8_t, 32>> agree(View peer_point);

private:
    EphemeralKey() = default;
    std::array<std::uint8_t, 32> scalar_{};
    Point public_{};
};

class EcdsaKey {
public:
    // Draws up to 32 times for a valid scalar.
    static Result<EcdsaKey> generate(Source& source);
    // Can fail because a P-256 scalar must lie between 1 and the group order minus 1, which not
    // all 32-byte values do.
    static Result<EcdsaKey> from_scalar(std::span<const std::uint8_t, 32> d);
    EcdsaKey(const EcdsaKey&) = default;
    EcdsaKey& operator=(const EcdsaKey&) = default;
    ~EcdsaKey();

    const Point& public_key() const { return public_; }
    // DER ECDSA-Sig-Value with the RFC 6979 nonce.
    Result<Bytes> sign(View message) const;
    // Takes the finished SHA-256 digest; passing a message here instead of to sign would not fit
    // the fixed 32-byte span.
    Result<Bytes> sign_digest(std::span<const std::uint8_t, 32> digest) const;
    // The raw (r, s) pair, for checking against published vectors.
    Result<std::array<std::uint8_t, 64>> sign_digest_raw(std::span<const std::uint8_t, 32> digest) const;

private:
    EcdsaKey() = default;
    std::array<std::uint8_t, 32> scalar_{};
    Point public_{};
};

// RFC 6979 nonce for P-256 with SHA-256, the `attempt`-th candidate (0 first).
std::array<std::uint8_t, 32> rfc6979_nonce(std::span<const std::uint8_t, 32> d,
                                           std::span<const std::uint8_t, 32> digest, unsigned attempt);

class PeerKey {
public:
    static Result<PeerKey> from_uncompressed(View bytes);
    Status verify_digest(View digest, View signature) const;
    const Point& point() const { return point_; }

private:
    Point point_{};
};

class RsaPeerKey {
public:
    static Result<RsaPeerKey> from_parts(View modulus, View exponent);
    Status verify_digest(View digest, View signature) const;
    std::size_t modulus_bytes() const { return modulus_.size(); }

private:
    Bytes modulus_, exponent_;
};

struct CertifiedKey {
    // The alternative held records the certificate's key type, and is_rsa reads it from there, so
    // no separate flag can disagree with the key.
    std::variant<PeerKey, RsaPeerKey> key;
    bool is_rsa() const { return std::holds_alternative<RsaPeerKey>(key); }
    Status verify_digest(std::uint8_t hash, std::uint8_t signature, View digest, View sig) const;
    Status verify(std::uint8_t hash, std::uint8_t signature, View message, View sig) const;
};

}  // namespace kelvor::dtls

#pragma once
// The certificates of caller verification: splitting the material the host
// fetched, reading each certificate, building a path to a configured trust anchor
// and checking it (validity, extensions, CA rules), and the signer's TNAuthList.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvor-stir/tnauthlist.hpp"
#include "kelvor-stir/verdict.hpp"

namespace kelvor::cert {

using Der = std::vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 65>;  // uncompressed P-256 point

inline constexpr std::size_t kMaxMaterial = 262'144;
inline constexpr std::size_t kMaxCertificates = 10;
inline constexpr std::size_t kMaxPemBody = 32'768;
inline constexpr std::size_t kMaxCertificate = 16'384;

struct AlgorithmId {
    Der oid;
    std::optional<Der> parameters;  // the whole parameters element
    friend bool operator==(const AlgorithmId&, const AlgorithmId&) = default;
};

struct Extension {
    Der oid;
    bool critical = false;
    Der value;
};

// One decoded certificate with a copy of the TBSCertificate its issuer signed.
struct Parsed {
    Der tbs;
    AlgorithmId tbs_algorithm;
    AlgorithmId signature_algorithm;
    Der signature;
    std::uint8_t signature_unused_bits = 0;
    Der issuer;   // Name, whole DER element
    Der subject;  // Name, whole DER element
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    AlgorithmId key_algorithm;
    Der key;
    std::uint8_t key_unused_bits = 0;
    std::vector<Extension> extensions;

    static std::expected<Parsed, verdict::InfoProblem> create(std::span<const std::uint8_t> der);
    // The P-256 public key, or none for any other key.
    std::optional<PublicKey> public_key() const;
    // Whether `issuer_key` signed this certificate; the fault is placed at `depth`.
    std::expected<void, verdict::ChainProblem> signed_by(const PublicKey& issuer_key, unsigned depth) const;
};

// Certificate material split into DER certificates (DER back to back, or PEM).
std::expected<std::vector<Der>, verdict::InfoProblem> split(std::span<const std::uint8_t> material,
                                                           std::size_t byte_limit, std::size_t count_limit);

struct Anchor {
    Der subject;
    PublicKey key{};
};

struct AnchorError {
    enum Kind : std::uint8_t { UnreadableAnchor, AnchorTooLarge, NoAnchor, AnchorKeyNotP256 };
    Kind kind = UnreadableAnchor;
    std::string text() const;
    friend bool operator==(AnchorError, AnchorError) = default;
};

class TrustAnchors {
public:
    // All or nothing: the number of anchors added.
    std::expected<std::size_t, AnchorError> add(std::span<const std::uint8_t> material);
    bool is_empty() const { return anchors_.empty(); }
    std::size_t size() const { return anchors_.size(); }
    const std::vector<Anchor>& anchors() const { return anchors_; }

private:
    std::vector<Anchor> anchors_;
};

struct Validated {
    PublicKey key{};
    std::optional<tnauthlist::TnAuthList> tnauthlist;
};

// The certificates of `material` from the end entity to an anchor, in order.
std::expected<std::vector<const Parsed*>, verdict::Failure> build_path(const std::vector<Parsed>& material,
                                                                        const TrustAnchors& anchors);
std::expected<Validated, verdict::Failure> validate(std::span<const std::uint8_t> material,
                                                    const TrustAnchors& anchors, std::uint64_t now);

}  // namespace kelvor::cert

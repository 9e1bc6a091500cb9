// This end's self-signed certificate and the DER it is written in, the walk
// that takes the key out of the far end's certificate, certificate
// fingerprints (a=fingerprint) and a=setup roles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvor-dtls/errors.hpp"
#include "kelvor-dtls/keys.hpp"

namespace kelvor::dtls {

class Source;

namespace der {

Status write(Bytes& out, std::uint8_t tag, View content);
Status constructed(Bytes& out, std::uint8_t tag, const std::function<Status(Bytes&)>& inner);
Status bit_string(Bytes& out, View bytes);
Status unsigned_integer(Bytes& out, View big_endian);

struct Element {
    std::uint8_t tag = 0;
    View content;
    View whole;
};

class Der {
public:
    explicit Der(View bytes) : rest_(bytes) {}
    Result<Element> next();
    Result<Element> expect(std::uint8_t tag);
    // The next element when it has `tag`; nothing read otherwise.
    Result<std::optional<Element>> optional(std::uint8_t tag);
    bool empty() const { return rest_.empty(); }

private:
    View rest_;
};

}  // namespace der

namespace time {
// UTCTime up to 2049, GeneralizedTime from 2050.
Status write(Bytes& out, std::uint64_t unix_seconds);
}

namespace certificate {
Status name(Bytes& out, std::string_view common_name);
Status signature_algorithm(Bytes& out);
inline constexpr std::string_view kCommonName = "Kelvor DTLS-SRTP";
}  // namespace certificate

enum class HashFunction : std::uint8_t { Sha1 = 0, Sha256 = 1, Sha384 = 2, Sha512 = 3 };
std::string_view hash_name(HashFunction h);
std::size_t digest_length(HashFunction h);
Bytes digest(HashFunction h, View bytes);

struct Fingerprint {
    HashFunction hash = HashFunction::Sha256;
    Bytes digest;

    static Result<Fingerprint> parse(std::string_view text);
    bool matches(View certificate_der) const;
    std::string to_string() const;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

namespace x509 {
struct Certificate {
    Bytes der;

    struct Identity;
    // Key and certificate; `now` is the current Unix time in seconds.
    static Result<Identity> self_signed(Source& source, std::uint64_t now);
    Fingerprint fingerprint() const;
};
struct Certificate::Identity {
    EcdsaKey key;
    Certificate certificate;
};
}  // namespace x509

struct SubjectPublicKeyInfo {
    View algorithm;                  // OID content bytes
    std::optional<der::Element> parameters;
    View public_key;                 // BIT STRING without its unused-bits byte

    static Result<SubjectPublicKeyInfo> from_certificate(View der);
    Result<CertifiedKey> certified_key() const;
    Result<RsaPeerKey> rsa_key() const;
    Result<PeerKey> p256_key() const;
};

enum class Setup : std::uint8_t { Active, Passive, ActPass, HoldConn };
Result<Setup> parse_setup(std::string_view text);

namespace setup {
enum class Role : std::uint8_t { Client, Server, NoConnection };
// This end's DTLS role; an absent a=setup counts as active in an offer and passive in an answer.
Result<Role> dtls_role(bool wrote_offer, std::optional<Setup> offer, std::optional<Setup> answer);
}  // namespace setup

}  // namespace kelvor::dtls

// Bodies of the DTLS 1.2 handshake messages, hello extensions and the
// stateless HelloVerifyRequest cookie.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kelvor-dtls/errors.hpp"

namespace kelvor::dtls {

namespace wire {
// Only named here, because DigitallySigned::read takes it by reference; code that calls read needs
// the full class from record.hpp.
class Reader;
}

inline constexpr std::uint16_t kEcdheEcdsaAes128Gcm = 0xC02B, kEcdheRsaAes128Gcm = 0xC02F;
inline constexpr std::uint16_t kSecp256r1 = 23;

// Equality compares both bytes, so the same signature algorithm with another hash is a different
// entry.
struct SignatureAndHash {
    std::uint8_t hash = 0;
    std::uint8_t signature = 0;
    friend bool operator==(const SignatureAndHash&, const SignatureAndHash&) = default;
};

namespace ext {
struct SupportedGroups {
    std::vector<std::uint16_t> groups;
};
struct EcPointFormats {
    Bytes formats;
};
struct SignatureAlgorithms {
    std::vector<SignatureAndHash> algorithms;
};
struct UseSrtp {
    std::vector<std::uint16_t> profiles;
    Bytes mki;
};
// Carries no data: being in the list is the whole message.
struct ExtendedMasterSecret {};
struct RenegotiationInfo {
    Bytes renegotiated_connection;
};
// Keeps the type number next to the raw body, since this alternative of the variant doesn't imply
// a type the way the others do.
struct Unrecognised {
    std::uint16_t type = 0;
    Bytes body;
};
}  // namespace ext

using Extension = std::variant<ext::SupportedGroups, ext::EcPointFormats, ext::SignatureAlgorithms, ext::UseSrtp,
                               ext::ExtendedMasterSecret, ext::RenegotiationInfo, ext::Unrecognised>;
std::uint16_t extension_type(const Extension& e);

// An ordered list of hello extensions. Editing through raw() bypasses the duplicate check in push,
// and adding to the list can invalidate references and iterators taken from list().
class Extensions {
public:
    Status push(Extension e);
    const std::vector<Extension>& list() const { return list_; }
    bool has(std::uint16_t type) const;
    const ext::SupportedGroups* supported_groups() const;
    const ext::EcPointFormats* ec_point_formats() const;
    const ext::SignatureAlgorithms* signature_algorithms() const;
    const ext::RenegotiationInfo* renegotiation_info() const;
    const ext::UseSrtp* use_srtp() const;

    // Parsing keeps the order and the duplicates it finds; push refuses them.
    std::vector<Extension>& raw() { return list_; }

private:
    std::vector<Extension> list_;
};

namespace hello {
// The optional separates a hello that ends without an extensions block from one that carries an
// empty block.
Result<std::optional<Extensions>> read_extensions(View rest);
Status write_extensions(const std::optional<Extensions>& list, Bytes& out);
Status write_suites(const std::vector<std::uint16_t>& suites, Bytes& out);
}  // namespace hello

namespace client {
Extensions offered(const std::vector<std::uint16_t>& profiles);
}

// DTLS writes versions as ones' complement, so 1.2 becomes 254, 253 (255 - 1, 255 - 2). The cookie
// is empty in a first hello and later returns the one from HelloVerifyRequest.
struct ClientHello {
    std::uint8_t version_major = 254, version_minor = 253;
    std::array<std::uint8_t, 32> random{};
    Bytes session_id;
    Bytes cookie;
    std::vector<std::uint16_t> cipher_suites;
    Bytes compression_methods;
    std::optional<Extensions> extensions;

    static Result<ClientHello> parse(View body);
    Status encode(Bytes& out) const;
};

// Where ClientHello lists suites and compression methods, this holds the single choice made from
// them.
struct ServerHello {
    std::uint8_t version_major = 254, version_minor = 253;
    std::array<std::uint8_t, 32> random{};
    Bytes session_id;
    std::uint16_t cipher_suite = 0;
    std::uint8_t compression_method = 0;
    std::optional<Extensions> extensions;

    static Result<ServerHello> parse(View body);
    Status encode(Bytes& out) const;
};

// The default version is 254, 255, which is DTLS 1.0, unlike the 1.2 default of the two hellos.
struct HelloVerifyRequest {
    std::uint8_t version_major = 254, version_minor = 255;
    Bytes cookie;
    static Result<HelloVerifyRequest> parse(View body);
    Status encode(Bytes& out) const;
};

namespace messages {
struct Certificate {
    std::vector<Bytes> certificate_list;
    static Result<Certificate> parse(View body);
    Status encode(Bytes& out) const;
};
}  // namespace messages

// The default pair 4, 3 is SHA-256 with ECDSA in TLS 1.2 numbering. read takes a Reader instead of
// a View because the signature can follow other fields in the same body.
struct DigitallySigned {
    std::uint8_t hash = 4, signature = 3;
    Bytes sig;
    static Result<DigitallySigned> read(wire::Reader& r);
    Status write(Bytes& out) const;
};

// write_params is separate from encode because the signature covers the curve and point but not
// itself. signed_content also takes both hello randoms, which tie the signature to one handshake.
struct ServerKeyExchange {
    std::uint8_t curve_type = 3;
    std::uint16_t named_curve = kSecp256r1;
    Bytes point;
    DigitallySigned signed_params;

    static Result<ServerKeyExchange> parse(View body);
    Status write_params(Bytes& out) const;
    static Bytes signed_content(View params, View client_random, View server_random);
    Status encode(Bytes& out) const;
};

struct CertificateRequest {
    Bytes certificate_types;
    std::vector<SignatureAndHash> supported_signature_algorithms;
    std::vector<Bytes> certificate_authorities;
    static Result<CertificateRequest> parse(View body);
    Status encode(Bytes& out) const;
};

struct ClientKeyExchange {
    Bytes point;
    static Result<ClientKeyExchange> parse(View body);
    Status encode(Bytes& out) const;
};

// The body is nothing but the signature block, so encode passes straight through to it.
struct CertificateVerify {
    DigitallySigned signed_hash;
    static Result<CertificateVerify> parse(View body);
    Status encode(Bytes& out) const { return signed_hash.write(out); }
};

// The empty structs give messages without a body their own alternative in HandshakeMessage.
struct HelloRequest {};
struct ServerHelloDone {};
struct Finished {
    std::array<std::uint8_t, 12> verify_data{};
};

using HandshakeMessage = std::variant<HelloRequest, ClientHello, ServerHello, HelloVerifyRequest,
                                      messages::Certificate, ServerKeyExchange, CertificateRequest, ServerHelloDone,
                                      CertificateVerify, ClientKeyExchange, Finished>;
// `body` excludes the 12-byte handshake header, as in ReassembledMessage; msg_type alone tells
// which layout to expect.
Result<HandshakeMessage> parse_handshake(std::uint8_t msg_type, View body);

// Cookies depend on the secret, the peer and the hello, so no entry per client has to be stored.
// Deleting the copies also suppresses the implicit moves, which keeps the secret in one object
// until its destructor runs.
class CookieSecret {
public:
    explicit CookieSecret(std::span<const std::uint8_t, 32> secret);
    ~CookieSecret();
    CookieSecret(const CookieSecret&) = delete;
    CookieSecret& operator=(const CookieSecret&) = delete;

    // `peer` names where the ClientHello came from (address and port).
    std::array<std::uint8_t, 32> cookie(View peer, const ClientHello& hello) const;
    bool verify(View peer, const ClientHello& hello) const;

private:
    std::array<std::uint8_t, 32> secret_{};
};

}  // namespace kelvor::dtls

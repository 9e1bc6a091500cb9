#pragma once
// Client identities for TLS servers that ask for a certificate, and the small DER writer and
// reader they need. An identity is either held (a certificate and its private key) or named by
// a label in the keychain stand-in: a folder only its owner may enter (0700) holding one
// owner-only file (0600) per identity, read afresh each time a connection is opened. Before
// every connection the host asks whether the identity can be presented now.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/stack/signalling.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace Der {

using Bytes = std::vector<std::uint8_t>;

Bytes element(std::uint8_t tag, std::span<const std::uint8_t> content);
// Callers pass fixed arcs: at least two, with 40 × first + second below 256.
Bytes oid(std::span<const std::uint64_t> arcs);
// From big-endian unsigned bytes.
Bytes integer(std::span<const std::uint8_t> bytes);
// Already-encoded elements wrapped as a SEQUENCE, or as a SET with tag 0x31.
Bytes sequence(std::span<const Bytes> elements, std::uint8_t tag = 0x30);
// An X.501 Name of one common name.
Bytes name(std::string_view commonName);

struct Header {
    std::uint8_t tag = 0;
    std::size_t start = 0;   // where the content begins
    std::size_t length = 0;  // the content's length
    friend bool operator==(const Header&, const Header&) = default;
};
// The element header at `at`; none when it does not read or its content runs past the end.
std::optional<Header> read(std::span<const std::uint8_t> bytes, std::size_t at);
// An X.509 certificate's notBefore and notAfter, in seconds since 1970 (UTC).
std::optional<std::pair<std::int64_t, std::int64_t>> validity(std::span<const std::uint8_t> certificate);

}  // namespace Der

class ClientIdentity {
public:
    // A certificate (PEM or DER), its private key (PEM) and the certificates to send after it
    // (PEM). Throws KelvorError invalidArgument when the key is not the one the certificate names.
    static std::shared_ptr<ClientIdentity> held(std::span<const std::uint8_t> certificate,
                                                std::span<const std::uint8_t> privateKey,
                                                std::span<const std::uint8_t> intermediates = {});
    // The identity stored under `label` in `folder`; nothing is read now.
    static std::shared_ptr<ClientIdentity> keychain(std::string label, std::string folder);
    // The keychain stand-in of this user: $XDG_DATA_HOME (else ~/.local/share) /talvane/identities.
    static std::string defaultFolder();
    // Stores certificate, key and intermediates (PEM) under `label`: the folder is made or
    // narrowed to 0700, the file written 0600. False when it could not be written.
    static bool store(const std::string& folder, const std::string& label, std::span<const std::uint8_t> pem);
    static std::string fileOf(const std::string& folder, const std::string& label);

    ~ClientIdentity();
    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;

    // Tells identities apart across runs: "keychain <sha-256 of the label>" or "leaf <sha-256
    // of the certificate's DER>", lower-case hexadecimal.
    std::string tag() const;

    // What a TLS client presents: the leaf, its key and the chain after it. Owns them.
    struct Presentable {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        std::vector<X509*> chain;
        Presentable() = default;
        Presentable(Presentable&& other) noexcept;
        Presentable& operator=(Presentable&& other) noexcept;
        ~Presentable();
    };
    // Whether the identity can be presented at `unixSeconds`: found, with a certificate and
    // a key that signs, and dates that cover the moment (both bounds valid).
    std::expected<Presentable, SignallingRefusal> presentable(std::int64_t unixSeconds) const;

    // The TLS failure a failed handshake means for the client certificate, from the alert the
    // server sent (none when the alert says nothing about it).
    static std::optional<KelvorTlsFailure> refusal(int alert, bool presented, bool asked);

    // A new P-256 key, kept only in memory.
    static EVP_PKEY* newKey();
    // A PKCS#10 certification request for `key` (P-256 or RSA), DER. Throws KelvorError.
    static Der::Bytes certificateRequest(std::string_view commonName, EVP_PKEY* key);

private:
    ClientIdentity() = default;
    std::optional<std::string> label_;
    std::string folder_;
    std::vector<std::uint8_t> pem_;  // a held identity: certificate, key and intermediates
    std::string leafDigest_;
};

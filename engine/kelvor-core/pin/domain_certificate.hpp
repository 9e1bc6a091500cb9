#pragma once
// Whether an X.509 certificate names a SIP domain (RFC 5922 section 7.1), and
// whether a CA's name constraints (RFC 5280 section 4.2.1.10) allow a host.
//
// These read names only. The host's TLS stack verifies the chain and the
// signatures; a certificate is acceptable when that verification, these name
// checks and, where one is configured, the pin all agree.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/uri.hpp"

namespace kelvor {

// How a certificate names a domain, strongest first.
enum class DomainIdentity : std::uint8_t {
    SipUri,    // "a sip: URI in the certificate names the domain"
    DnsName,   // "a DNS name in the certificate is the domain"
    Wildcard,  // "only a wildcard DNS name in the certificate covers the domain"
    Unnamed,   // "nothing RFC 5922 reads in the certificate names the domain"
};

std::string_view sentence(DomainIdentity identity) noexcept;

// The bytes are not a certificate the DER walk can read.
struct NotACertificate {
    std::string_view sentence() const noexcept {
        return "the bytes are not a DER X.509 certificate this library can read";
    }
    std::string message() const { return std::string(sentence()); }
    friend constexpr bool operator==(NotACertificate, NotACertificate) noexcept { return true; }
};

// What a CA's name constraints say about a host. Only `Allowed` allows:
// constraints that cannot be read refuse the certificate just as an explicit
// exclusion does.
struct ConstraintVerdict {
    enum Kind : std::uint8_t { Allowed, Refused, Malformed };
    Kind kind = Malformed;

    constexpr ConstraintVerdict() = default;
    constexpr ConstraintVerdict(Kind k) : kind(k) {}  // NOLINT: implicit so `v == ConstraintVerdict::Allowed` reads naturally

    bool allows() const noexcept { return kind == Allowed; }
    friend constexpr bool operator==(ConstraintVerdict a, ConstraintVerdict b) noexcept { return a.kind == b.kind; }
};

namespace domain_certificate {

using DerBytes = std::span<const std::uint8_t>;

// One GeneralName: its tag octet (0x82 DNS name, 0x86 URI, 0x87 IP address,
// ...) and its value bytes, inside the certificate.
struct GeneralName {
    std::uint8_t tag = 0;
    DerBytes value;
};

// The content octets of the OIDs read here.
inline constexpr std::uint8_t kSubjectAltNameOid[] = {0x55, 0x1D, 0x11};   // 2.5.29.17
inline constexpr std::uint8_t kNameConstraintsOid[] = {0x55, 0x1D, 0x1E};  // 2.5.29.30

// The values (OCTET STRING contents) of every extension whose OID content is
// `oid`, in order; empty without extensions; nothing when the certificate
// cannot be read or a matching extension has another shape.
std::optional<std::vector<DerBytes>> extensions(DerBytes der, DerBytes oid);

// Every GeneralName of the certificate's subjectAltName extensions, in order;
// nothing when unreadable.
std::optional<std::vector<GeneralName>> subject_alt_names(DerBytes der);

// The host of a URI name that is a sip URI (not sips) without a user part;
// nothing otherwise. The host's name points into `value`.
std::optional<UriHost> sip_domain(DerBytes value);

// How the certificate names `domain` by RFC 5922 section 7.1. The subject's
// common name is never read.
std::expected<DomainIdentity, NotACertificate> domain_identity(DerBytes der, std::string_view domain);

// Whether the value of a nameConstraints extension allows `host`.
ConstraintVerdict constraint_allows(DerBytes constraints, const UriHost& host);

}  // namespace domain_certificate

}  // namespace kelvor

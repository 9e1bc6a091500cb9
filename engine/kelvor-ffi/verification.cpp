// Certificate checks for the host's TLS verifier: whether a server's certificate names a
// SIP domain (RFC 5922 section 7), alone or under the name constraints of its issuers.
// They touch no stack and keep no state, so a verifier may call them from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvor-core/pin/domain_certificate.hpp"
#include "kelvor-ffi/status.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor.h"

namespace kelvor::ffi {
namespace {

using Der = std::span<const std::uint8_t>;

std::uint32_t identity_number(DomainIdentity identity) {
    switch (identity) {
        case DomainIdentity::SipUri: return 1;
        case DomainIdentity::DnsName: return 2;
        case DomainIdentity::Wildcard: return 3;
        case DomainIdentity::Unnamed: return 0;
    }
    return 0;
}

Checked<Der> read_certificate(const std::uint8_t* data, std::size_t length) {
    auto bytes = read_bytes("certificate", data, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return invalid("certificate is required and was not given");
    return **bytes;
}

Checked<> read_rules(std::uint32_t rules) {
    if (rules > 1) {
        return invalid("rules is " + std::to_string(rules) +
                       ", and the rules are 0 for the platform's with a sip: URI accepted besides, or 1 for RFC 5922 "
                       "alone");
    }
    return {};
}

Refusal unreadable() {
    return Refusal{status::invalid_argument,
                   "certificate: " + kelvor::NotACertificate{}.message()};
}

// Whole DER elements one after another, each a SEQUENCE with a definite length.
std::optional<std::vector<Der>> split_certificates(Der bytes) {
    std::vector<Der> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] != 0x30 || at + 1 >= bytes.size()) return std::nullopt;
        std::size_t header = 2;
        std::size_t length = bytes[at + 1];
        if (length >= 0x80) {
            const std::size_t count = length - 0x80;
            if (count == 0 || count > 4 || at + 2 + count > bytes.size()) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[at + 2 + i];
            header += count;
        }
        if (length > bytes.size() - at - header) return std::nullopt;
        out.push_back(bytes.subspan(at, header + length));
        at += header + length;
    }
    return out;
}

Checked<> verdict(std::string_view domain, std::uint32_t rules, std::uint32_t platform_matched,
                  DomainIdentity identity, std::uint32_t* out_identity) {
    if (out_identity) *out_identity = identity_number(identity);
    const bool accepted = rules == 0 ? (platform_matched != 0 || identity == DomainIdentity::SipUri)
                                     : (identity == DomainIdentity::SipUri || identity == DomainIdentity::DnsName);
    if (accepted) return {};
    return refuse(25, "the server's certificate does not name " + quoted(domain) + ": " +
                          std::string(sentence(identity)));
}

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_certificate_check_domain(const uint8_t* certificate, size_t certificate_len, const char* domain,
                                         size_t domain_len, uint32_t rules, uint32_t platform_matched,
                                         uint32_t* out_identity) {
    return boundary([&]() -> Checked<> {
        auto der = read_certificate(certificate, certificate_len);
        if (!der) return std::unexpected(std::move(der.error()));
        auto name = read_required_text("domain", domain, domain_len);
        if (!name) return std::unexpected(std::move(name.error()));
        if (auto ok = read_rules(rules); !ok) return ok;
        auto identity = kelvor::domain_certificate::domain_identity(*der, *name);
        if (!identity) return std::unexpected(unreadable());
        return verdict(*name, rules, platform_matched, *identity, out_identity);
    });
}

uint32_t kelvor_certificate_check_domain_in_chain(const uint8_t* certificate, size_t certificate_len,
                                                  const uint8_t* issuers, size_t issuers_len, const char* domain,
                                                  size_t domain_len, uint32_t rules, uint32_t platform_matched,
                                                  uint32_t* out_identity) {
    return boundary([&]() -> Checked<> {
        using namespace kelvor::domain_certificate;
        auto der = read_certificate(certificate, certificate_len);
        if (!der) return std::unexpected(std::move(der.error()));
        auto name = read_required_text("domain", domain, domain_len);
        if (!name) return std::unexpected(std::move(name.error()));
        if (auto ok = read_rules(rules); !ok) return ok;
        auto issuer_bytes = read_bytes("issuers", issuers, issuers_len);
        if (!issuer_bytes) return std::unexpected(std::move(issuer_bytes.error()));
        std::vector<Der> chain;
        if (*issuer_bytes) {
            auto split = split_certificates(**issuer_bytes);
            if (!split) return invalid("issuers is not one DER certificate after another");
            chain = std::move(*split);
        }
        auto identity = domain_identity(*der, *name);
        if (!identity) return std::unexpected(unreadable());
        if (*identity == kelvor::DomainIdentity::SipUri && !chain.empty()) {
            auto names = subject_alt_names(*der);
            if (!names) return std::unexpected(unreadable());
            std::vector<kelvor::UriHost> domains;
            for (const GeneralName& n : *names) {
                if (n.tag != 0x86) continue;
                if (auto host = sip_domain(n.value)) domains.push_back(*host);
            }
            for (Der issuer : chain) {
                auto constraints = extensions(issuer, kNameConstraintsOid);
                bool allowed = constraints.has_value();
                if (constraints) {
                    for (Der c : *constraints)
                        for (const kelvor::UriHost& host : domains) allowed = allowed && constraint_allows(c, host).allows();
                }
                if (!allowed) {
                    *identity = kelvor::DomainIdentity::Unnamed;
                    break;
                }
            }
        }
        return verdict(*name, rules, platform_matched, *identity, out_identity);
    });
}

}  // extern "C"

// The stack's caller-verification settings, and certificate checks for the host's TLS verifier: whether a server's certificate names a
// SIP domain (RFC 5922 section 7), alone or under the name constraints of its issuers.
// They touch no stack and keep no state, so a verifier may call them from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvor-core/pin/domain_certificate.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/status.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/caller_verification.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor.h"

namespace kelvor::ffi {
namespace {

using Der = std::span<const std::uint8_t>;

// Trust anchors and certificate chains may be larger than a text.
constexpr std::size_t most_anchor_bytes = 4194304;

// Turns a pointer and length from the C side into a view, or into an empty optional when the
// length is 0, whatever the pointer is. The limit is tested first, so a length over `most` is
// refused even with a null pointer. The view borrows the caller's memory and must not outlive it.
Checked<std::optional<Der>> blob(const std::uint8_t* data, std::size_t length, std::size_t most, std::string_view field) {
    if (length > most) {
        return invalid(std::string(field) + " is " + std::to_string(length) + " bytes, and this ABI takes at most " +
                       std::to_string(most));
    }
    if (length == 0) return std::optional<Der>{};
    if (data == nullptr) return invalid(std::string(field) + " is null and says it is " + std::to_string(length) + " bytes long");
    return std::optional<Der>{Der(data, length)};
}

// These numbers cross the C interface through `out_identity`, so changing one changes what callers
// read. The return after the switch covers a value outside the four named cases and gives the same
// 0 as Unnamed.
std::uint32_t identity_number(DomainIdentity identity) {
    switch (identity) {
        case DomainIdentity::SipUri: return 1;
        case DomainIdentity::DnsName: return 2;
        case DomainIdentity::Wildcard: return 3;
        case DomainIdentity::Unnamed: return 0;
    }
    return 0;
}

// Failure has two layers here: read_bytes may refuse the pointer and length, or succeed with
// nothing inside. The second becomes a refusal too, so whoever gets a value can use the view at
// once.
Checked<Der> read_certificate(const std::uint8_t* data, std::size_t length) {
    auto bytes = read_bytes("certificate", data, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return invalid("certificate is required and was not given");
    return **bytes;
}

// Lets only 0 and 1 through. domain_verdict relies on this, as it tests for 0 and treats any other
// number as 1.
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
            // A length byte of 0x80 or more says how many big-endian length bytes follow: 30 82 01
            // 0A gives count 2, length 266 and header 4, so the element takes 270 bytes. Count 0
            // is the indefinite form, and more than 4 is refused, which keeps the length within 32
            // bits.
            const std::size_t count = length - 0x80;
            if (count == 0 || count > 4 || at + 2 + count > bytes.size()) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[at + 2 + i];
            header += count;
        }
        // The checks above leave `at + header` no greater than the size, so this subtraction
        // cannot wrap; a sum of `at` and an untested length could, where size_t has 32 bits.
        if (length > bytes.size() - at - header) return std::nullopt;
        // The element keeps its header, and it is a view: the input has to outlive the returned
        // list.
        out.push_back(bytes.subspan(at, header + length));
        at += header + length;
    }
    // Empty input gives an empty list, which is distinct from the nullopt of malformed input.
    return out;
}

Checked<> domain_verdict(std::string_view domain, std::uint32_t rules, std::uint32_t platform_matched,
                         DomainIdentity identity, std::uint32_t* out_identity) {
    // Written before the verdict, so a refused caller still learns which identity was found.
    if (out_identity) *out_identity = identity_number(identity);
    // The two rule sets differ in both directions. A Wildcard with platform_matched 1 passes under
    // rules 0 and is refused under rules 1; a DnsName with platform_matched 0 is refused under
    // rules 0 and passes under rules 1. A SipUri passes under both.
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

uint32_t kelvor_stack_stir(uint64_t stack, const kelvor_stir_config_t* config, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        // Passing the full record size as the smallest means a shorter record is refused rather
        // than filled up with zeros.
        auto c = read_record("kelvor_stir_config", config, sizeof(kelvor_stir_config_t));
        if (!c) return std::unexpected(std::move(c.error()));
        auto anchors = blob(c->anchors, c->anchors_len, most_anchor_bytes, "anchors");
        if (!anchors) return std::unexpected(std::move(anchors.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, kelvor::Instant now) -> Checked<> {
            kelvor::stir::Settings settings;
            if (*anchors) {
                auto added = settings.anchors.add(**anchors);
                if (!added) return invalid("anchors: " + added.error().text());
            }
            auto codes = read_toggle("accept_service_provider_codes", c->accept_service_provider_codes, false);
            if (!codes) return std::unexpected(std::move(codes.error()));
            // A zero unix_seconds is accepted once an earlier call has set the clock, which then
            // stays as it was. The test comes before set_stir, so a refusal here leaves the
            // agent's settings untouched.
            if (c->unix_seconds == 0 && !state.wall_clock_set) {
                return refuse(status::wrong_state,
                              "no wall clock yet, and a PASSporT is judged against the time: set unix_seconds");
            }
            settings.accept_codes = *codes;
            // Zero in the record means the default, here 4000 ms and below 60 seconds, so a caller
            // cannot ask for a wait or a freshness of zero.
            settings.certificate_wait = kelvor::Duration::from_millis(c->certificate_wait_ms ? c->certificate_wait_ms : 4000);
            settings.freshness = c->freshness_seconds ? c->freshness_seconds : 60;
            settings.replay_capacity = 1024;
            if (auto set = state.agent->set_stir(std::move(settings)); !set) return std::unexpected(ua_failed(set.error()));
            if (c->unix_seconds != 0) {
                state.agent->set_stir(c->unix_seconds, now);
                // A media clock that was given separately is not overwritten. Otherwise the Unix
                // time is moved to the NTP epoch of 1900 and placed in the upper 32 bits, with a
                // zero fraction below: unix_seconds 1 becomes 2208988801 << 32.
                if (!state.media_clock_given) {
                    state.media->set_wall_clock(kelvor::WallClock{(c->unix_seconds + 2208988800ull) << 32, now});
                }
                state.wall_clock_set = true;
            }
            return {};
        });
    });
}

uint32_t kelvor_certificate_check_domain(const uint8_t* certificate, size_t certificate_len, const char* domain,
                                         size_t domain_len, uint32_t rules, uint32_t platform_matched,
                                         uint32_t* out_identity) {
    return boundary([&]() -> Checked<> {
        auto der = read_certificate(certificate, certificate_len);
        if (!der) return std::unexpected(std::move(der.error()));
        auto name = read_required_text("domain", domain, domain_len);
        if (!name) return std::unexpected(std::move(name.error()));
        // The arguments are checked before the certificate is parsed, so a bad `rules` is reported
        // even when the certificate is unreadable too, and `out_identity` is left unwritten.
        if (auto ok = read_rules(rules); !ok) return ok;
        auto identity = kelvor::domain_certificate::domain_identity(*der, *name);
        if (!identity) return std::unexpected(unreadable());
        return domain_verdict(*name, rules, platform_matched, *identity, out_identity);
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
        // Issuers are optional. Without them the chain stays empty, the constraint step is skipped
        // and the result is that of kelvor_certificate_check_domain.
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
                // 0x86 is the context tag of a URI in a subjectAltName; of those, only the ones
                // from which sip_domain yields a host are held against the constraints.
                if (n.tag != 0x86) continue;
                if (auto host = sip_domain(n.value)) domains.push_back(*host);
            }
            for (Der issuer : chain) {
                auto constraints = extensions(issuer, kNameConstraintsOid);
                // No value from the extension lookup counts as not allowed, while an empty list
                // leaves this true, as the loops below then have nothing to test.
                bool allowed = constraints.has_value();
                if (constraints) {
                    // Every constraint has to allow every SIP host collected above, not just the
                    // domain asked for, so one host outside the constraints is enough to fail this
                    // issuer.
                    for (Der c : *constraints)
                        for (const kelvor::UriHost& host : domains) allowed = allowed && constraint_allows(c, host).allows();
                }
                // One failing issuer settles it: the identity drops to Unnamed, which
                // domain_verdict refuses under rules 1.
                if (!allowed) {
                    *identity = kelvor::DomainIdentity::Unnamed;
                    break;
                }
            }
        }
        return domain_verdict(*name, rules, platform_matched, *identity, out_identity);
    });
}

}  // extern "C"

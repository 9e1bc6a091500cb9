#include "kelvor-core/pin/domain_certificate.hpp"
#include "kelvor-base/text.hpp"

#include <algorithm>

#include "kelvor-core/pin/der.hpp"
#include "kelvor-base/ip_addr.hpp"

namespace kelvor {

std::string_view sentence(DomainIdentity identity) noexcept {
    switch (identity) {
        case DomainIdentity::SipUri: return "a sip: URI in the certificate names the domain";
        case DomainIdentity::DnsName: return "a DNS name in the certificate is the domain";
        case DomainIdentity::Wildcard: return "only a wildcard DNS name in the certificate covers the domain";
        case DomainIdentity::Unnamed: break;
    }
    return "nothing RFC 5922 reads in the certificate names the domain";
}

namespace domain_certificate {

namespace {

std::string_view as_text(DerBytes bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view without_trailing_dot(std::string_view name) noexcept {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// Names compare without regard to ASCII case, one trailing dot aside; an empty
// name matches nothing.
bool same_name(std::string_view a, std::string_view b) noexcept {
    a = without_trailing_dot(a);
    b = without_trailing_dot(b);
    return !a.empty() && !b.empty() && ascii_iequals(a, b);
}

// "*." followed by at least two non-empty labels covers a domain of one more
// label, whose first label is plain.
bool wildcard_covers(std::string_view pattern, std::string_view domain) noexcept {
    pattern = without_trailing_dot(pattern);
    if (!pattern.starts_with("*.")) return false;
    const std::string_view base = pattern.substr(2);
    std::size_t labels = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = base.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? base.size() : dot;
        if (end == start) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels < 2) return false;
    domain = without_trailing_dot(domain);
    const std::size_t dot = domain.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    if (domain.substr(0, dot).find('*') != std::string_view::npos) return false;
    return same_name(domain.substr(dot + 1), base);
}

bool is_ascii(DerBytes bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

// A DNS-name constraint against a name host (RFC 5280 section 4.2.1.10).
bool dns_constraint_matches(std::string_view constraint, std::string_view host) noexcept {
    constraint = without_trailing_dot(constraint);
    host = without_trailing_dot(host);
    if (constraint.empty()) return true;
    if (host.size() < constraint.size()) return false;
    if (!ascii_iequals(host.substr(host.size() - constraint.size()), constraint)) return false;
    if (constraint.front() == '.') return host.size() > constraint.size();
    if (host.size() == constraint.size()) return true;
    return host[host.size() - constraint.size() - 1] == '.';
}

// An IP-address constraint (address then mask) against an address host.
bool ip_constraint_matches(DerBytes base, const UriHost& host) noexcept {
    const std::size_t width = base.size() / 2;
    const bool family_agrees = (width == 4 && host.kind == UriHost::Ipv4) || (width == 16 && host.kind == UriHost::Ipv6);
    if (!family_agrees) return false;
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint8_t mask = base[width + i];
        if ((host.addr[i] & mask) != (base[i] & mask)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<DerBytes>> extensions(DerBytes der, DerBytes oid) {
    auto outer = pin::element(der);
    if (!outer || outer->tag != 0x30) return std::nullopt;
    auto tbs = pin::element(outer->value);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;

    std::vector<DerBytes> found;
    DerBytes rest = tbs->value;
    while (!rest.empty()) {
        auto item = pin::element(rest);
        if (!item) return std::nullopt;
        rest = item->rest;
        if (item->tag != 0xA3) continue;

        auto list = pin::element(item->value);
        if (!list || list->tag != 0x30) return std::nullopt;
        DerBytes entries = list->value;
        while (!entries.empty()) {
            auto extension = pin::element(entries);
            if (!extension || extension->tag != 0x30) return std::nullopt;
            entries = extension->rest;
            auto id = pin::element(extension->value);
            if (!id || id->tag != 0x06) return std::nullopt;
            if (!std::equal(id->value.begin(), id->value.end(), oid.begin(), oid.end())) continue;
            auto next = pin::element(id->rest);
            if (next && next->tag == 0x01) next = pin::element(next->rest);  // critical
            if (!next || next->tag != 0x04) return std::nullopt;
            found.push_back(next->value);
        }
        return found;
    }
    return found;
}

std::optional<std::vector<GeneralName>> subject_alt_names(DerBytes der) {
    auto values = extensions(der, kSubjectAltNameOid);
    if (!values) return std::nullopt;
    std::vector<GeneralName> names;
    for (DerBytes value : *values) {
        auto sequence = pin::element(value);
        if (!sequence || sequence->tag != 0x30) return std::nullopt;
        DerBytes rest = sequence->value;
        while (!rest.empty()) {
            auto name = pin::element(rest);
            if (!name) return std::nullopt;
            names.push_back(GeneralName{name->tag, name->value});
            rest = name->rest;
        }
    }
    return names;
}

std::optional<UriHost> sip_domain(DerBytes value) {
    auto uri = UriRef::parse(value);
    if (!uri) return std::nullopt;
    const SipUriRef* sip = uri->sip();
    if (sip == nullptr || sip->is_sips() || sip->user) return std::nullopt;
    return sip->host;
}

std::expected<DomainIdentity, NotACertificate> domain_identity(DerBytes der, std::string_view domain) {
    auto names = subject_alt_names(der);
    if (!names) return std::unexpected(NotACertificate{});

    while (domain.starts_with('[')) domain.remove_prefix(1);
    while (domain.ends_with(']')) domain.remove_suffix(1);
    std::optional<UriHost> address;
    if (auto ip = IpAddr::parse(domain)) {
        address = ip->is_v4() ? UriHost::ipv4({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]})
                              : UriHost::ipv6(ip->bytes);
    }

    bool other_sip_domain = false;
    bool exact = false;
    bool wildcard = false;
    for (const GeneralName& name : *names) {
        if (name.tag == 0x86) {
            auto host = sip_domain(name.value);
            if (!host) continue;
            const bool same = address ? (host->kind != UriHost::Name && *host == *address)
                                      : (host->kind == UriHost::Name && same_name(host->name, domain));
            if (same) return DomainIdentity::SipUri;
            other_sip_domain = true;
        } else if (name.tag == 0x82 && !address) {
            const std::string_view text = as_text(name.value);
            if (!kelvor::is_utf8(text)) continue;
            if (same_name(text, domain)) {
                exact = true;
            } else if (!exact && wildcard_covers(text, domain)) {
                wildcard = true;
            }
        }
    }
    if (other_sip_domain) return DomainIdentity::Unnamed;
    if (exact) return DomainIdentity::DnsName;
    if (wildcard) return DomainIdentity::Wildcard;
    return DomainIdentity::Unnamed;
}

ConstraintVerdict constraint_allows(DerBytes constraints, const UriHost& host) {
    auto outer = pin::element(constraints);
    // Bytes after the constraints are as unreadable as a broken element: a
    // caller cannot tell what they were meant to constrain.
    if (!outer || outer->tag != 0x30 || !outer->rest.empty()) return ConstraintVerdict::Malformed;

    bool permitted_applied = false;
    bool permitted_matched = false;
    DerBytes lists = outer->value;
    while (!lists.empty()) {
        auto list = pin::element(lists);
        if (!list || (list->tag != 0xA0 && list->tag != 0xA1)) return ConstraintVerdict::Malformed;
        lists = list->rest;
        const bool excluded = list->tag == 0xA1;
        DerBytes subtrees = list->value;
        while (!subtrees.empty()) {
            auto subtree = pin::element(subtrees);
            if (!subtree || subtree->tag != 0x30 || subtree->value.empty()) return ConstraintVerdict::Malformed;
            subtrees = subtree->rest;
            auto base = pin::element(subtree->value);
            if (!base) return ConstraintVerdict::Malformed;

            bool applies = false;
            bool matched = false;
            switch (base->tag) {
                case 0x82:
                    if (!is_ascii(base->value)) return ConstraintVerdict::Malformed;
                    if (host.kind == UriHost::Name) {
                        applies = true;
                        matched = dns_constraint_matches(as_text(base->value), host.name);
                    }
                    break;
                case 0x87:
                    if (base->value.size() != 8 && base->value.size() != 32) return ConstraintVerdict::Malformed;
                    if (host.kind != UriHost::Name) {
                        applies = true;
                        matched = ip_constraint_matches(base->value, host);
                    }
                    break;
                case 0x86:
                    // URI constraints are not read here, so they never let a host through.
                    return ConstraintVerdict::Refused;
                default:
                    break;
            }
            if (!applies) continue;
            if (excluded) {
                if (matched) return ConstraintVerdict::Refused;
            } else {
                permitted_applied = true;
                permitted_matched = permitted_matched || matched;
            }
        }
    }
    if (permitted_applied && !permitted_matched) return ConstraintVerdict::Refused;
    return ConstraintVerdict::Allowed;
}

}  // namespace domain_certificate

}  // namespace kelvor

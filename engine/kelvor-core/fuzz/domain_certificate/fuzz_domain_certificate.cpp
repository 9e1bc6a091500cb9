// Certificate reader harness: the input is taken as a DER certificate and read
// for its validity, its names and its name constraints, and as a pin text.
// Every reader must answer without reading outside the input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/pin/der.hpp"
#include "kelvor-core/pin/domain_certificate.hpp"
#include "kelvor-core/pin/pin.hpp"

using namespace kelvor;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> der(data, size);

    // A pin taken from these very bytes matches them, so the validity walk
    // runs on every input; times come both or neither.
    const CertificatePin own(crypto::sha256(der));
    const PinCheck checked = own.check(der, 1'800'000'000);
    check(checked.matches());
    check(checked.not_before.has_value() == checked.not_after.has_value());
    check(checked.not_before.has_value() || (!checked.expired && !checked.not_yet_valid));
    const std::array<std::uint8_t, 32> zero{};
    check(CertificatePin(zero).check(der, 0).matches() == CertificatePin(zero).matches(der));

    auto names = domain_certificate::subject_alt_names(der);
    const auto identity = domain_certificate::domain_identity(der, "pbx.example.com");
    check(identity.has_value() == names.has_value());
    const auto by_address = domain_certificate::domain_identity(der, "[2001:db8::1]");
    check(by_address.has_value() == names.has_value());
    if (identity) check(!sentence(*identity).empty());
    if (names) {
        for (const auto& n : *names) {
            check(inside(n.value, der));
            if (n.tag == 0x86) {
                if (auto host = domain_certificate::sip_domain(n.value)) (void)host->to_string();
            }
        }
    }

    // The input both as a certificate carrying name constraints and as the
    // constraints themselves.
    const UriHost hosts[] = {
        UriHost::named("pbx.example.com"),
        UriHost::ipv4({192, 0, 2, 1}),
        UriHost::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
    };
    if (auto values = domain_certificate::extensions(der, domain_certificate::kNameConstraintsOid)) {
        for (auto value : *values) {
            check(inside(value, der));
            for (const UriHost& h : hosts) (void)domain_certificate::constraint_allows(value, h);
        }
    }
    for (const UriHost& h : hosts) {
        const ConstraintVerdict v = domain_certificate::constraint_allows(der, h);
        check(v.allows() == (v == ConstraintVerdict::Allowed));
    }

    // The DER walk itself.
    if (auto e = pin::element(der)) {
        check(inside(e->value, der) && inside(e->rest, der));
        (void)pin::time(e->tag, e->value);
    }

    // The same bytes as a pin text: a pin that reads displays in the form that
    // reads back to it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto pin = CertificatePin::parse(text)) {
        auto again = CertificatePin::parse(pin->to_string());
        check(again.has_value() && *again == *pin);
    } else {
        check(!pin.error().message().empty());
    }
    return 0;
}

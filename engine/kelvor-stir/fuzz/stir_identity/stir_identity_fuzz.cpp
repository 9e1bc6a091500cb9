// Reads arbitrary bytes as an Identity header field, and starts a verification of it
// (with and without claims to rebuild a compact form from). Checks that a field that
// parses writes a short form that parses back to the same field, and that a started
// verification names an absolute certificate URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-stir/identity.hpp"
#include "kelvor-stir/verify.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = identity::Identity::parse(text)) {
        check(identity::is_absolute_uri(parsed->info));
        auto again = identity::Identity::parse(parsed->to_string());
        check(again.has_value() && *again == *parsed);
    }
    static const passport::Claims rebuild{*passport::Tn::create("12025550123"),
                                          passport::Dest::tn(*passport::Tn::create("12025550999")), 1'700'000'000,
                                          passport::Attest::A, {}};
    const verify::Verifier verifier{{"https"}, 60, false};
    for (const passport::Claims* claims : {static_cast<const passport::Claims*>(nullptr), &rebuild}) {
        if (auto pending = verifier.start(text, claims)) {
            check(identity::is_absolute_uri(pending->certificate_url()));
            verify::ReplayCache cache(2);
            const cert::TrustAnchors none;
            // No anchors: whatever the material, nothing may verify.
            check(!pending->verify_against({}, none, pending->claims().iat, cache).has_value());
        }
    }
    return 0;
}

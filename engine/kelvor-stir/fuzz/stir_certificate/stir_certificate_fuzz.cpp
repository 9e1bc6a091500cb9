// Reads arbitrary bytes as certificate material (DER or PEM), as one DER certificate,
// as trust anchors, as a TNAuthList and as a private key. Checks the limits the
// readers promise and that nothing validates without an anchor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelvor-stir/cert.hpp"
#include "kelvor-stir/key.hpp"
#include "kelvor-stir/tnauthlist.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor;
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto certificates = cert::split(bytes, cert::kMaxMaterial, cert::kMaxCertificates)) {
        check(!certificates->empty() && certificates->size() <= cert::kMaxCertificates);
    }
    if (auto parsed = cert::Parsed::create(bytes)) {
        check(size <= cert::kMaxCertificate);
        (void)parsed->public_key();
        const cert::PublicKey nobody{};
        (void)parsed->signed_by(nobody, 0);
    }
    const cert::TrustAnchors none;
    check(!cert::validate(bytes, none, 1'700'000'000).has_value());
    cert::TrustAnchors anchors;
    const auto added = anchors.add(bytes);
    check(added ? anchors.size() == *added : anchors.is_empty());
    if (auto list = tnauthlist::TnAuthList::from_der(bytes)) {
        check(!list->entries().empty());
        (void)list->covers(*passport::Tn::create("12025550123"), true);
    }
    (void)key::from_der(bytes);
    return 0;
}

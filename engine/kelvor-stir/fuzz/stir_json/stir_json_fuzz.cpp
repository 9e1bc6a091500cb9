// Reads arbitrary bytes as JSON and as PASSporT claims. Checks that the canonical form
// of what was read reads back to the same value and is its own canonical form, and
// that base64url of the bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-core/crypto/base64.hpp"
#include "kelvor-stir/json.hpp"
#include "kelvor-stir/passport.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = json::Value::parse(text)) {
        const std::string canonical = value->canonical();
        auto again = json::Value::parse(canonical);
        check(again.has_value());
        check(again->canonical() == canonical);
    }
    for (bool shaken : {false, true}) {
        if (auto claims = passport::Claims::from_json(text, shaken)) {
            check(!claims->dest.empty());
            check(claims->attest.has_value() == shaken);
        }
    }
    const std::string encoded = base64::encode_url({data, size});
    auto decoded = base64::decode(encoded, base64::url_alphabet);
    check(decoded && decoded->size() == size && std::equal(data, data + size, decoded->data()));
    (void)base64::decode(text, base64::url_alphabet);
    (void)base64::decode_standard(text);
    return 0;
}

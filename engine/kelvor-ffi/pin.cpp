// `kelvor_account_check_certificate`: the verdict of an account's certificate pin for the
// host's TLS verifier, read from the stack's pin snapshot without its lock.
#include "kelvor-ffi/pin.hpp"

#include <cstring>
#include <string>

#include "kelvor-core/pin/pin.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"

namespace kelvor::ffi {

// Copies the current snapshot, changes the copy and swaps it in, so a verifier holding the old one
// keeps reading it undisturbed. Load, copy and store are separate steps: without the stack lock
// two writers could start from the same snapshot and one change would be lost. An account without
// a pin is entered too, which tells it from an unknown one.
void publish_pin(StackEntry& entry, std::uint64_t account, std::optional<Pin> pin) {
    auto next = std::make_shared<PinSnapshot>(*entry.pins.load());
    (*next)[account] = pin;
    entry.pins.store(std::move(next));
}

// Same copy and swap as publish_pin, under the same lock; an account that is not listed leaves the
// contents unchanged.
void withdraw_pin(StackEntry& entry, std::uint64_t account) {
    auto next = std::make_shared<PinSnapshot>(*entry.pins.load());
    next->erase(account);
    entry.pins.store(std::move(next));
}

}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_account_check_certificate(uint64_t stack, uint64_t account, const uint8_t* certificate,
                                          size_t certificate_len, uint64_t unix_seconds,
                                          kelvor_pinned_certificate_t* out) {
    return boundary([&]() -> Checked<> {
        auto given = read_record("kelvor_pinned_certificate", out, sizeof(kelvor_pinned_certificate_t));
        if (!given) return std::unexpected(std::move(given.error()));
        const std::size_t declared = out->size;
        auto der = read_bytes("certificate", certificate, certificate_len);
        if (!der) return std::unexpected(std::move(der.error()));
        if (!*der) return invalid("certificate is required and was not given");
        // Keeps the stack's entry from going while this call is inside it.
        auto found = stacks().pin(stack);
        if (!found) return std::unexpected(std::move(found.error()));
        // Holding the pointer keeps this snapshot alive even if another replaces it during the
        // check.
        const std::shared_ptr<const PinSnapshot> pins = (*found)->pins.load();
        const auto it = pins->find(account);
        if (it == pins->end()) {
            return refuse(status::stale_handle,
                          "account " + std::to_string(account) + " is not an account of this stack");
        }
        kelvor_pinned_certificate_t record{};
        // Without a pin the call succeeds with a zeroed record, so pinned = 0 means no comparison
        // was made.
        if (it->second) {
            const kelvor::PinCheck check = kelvor::CertificatePin(*it->second).check(**der, unix_seconds);
            if (!check.matches()) return refuse(25, "the server's certificate is not the one this account pins");
            record.pinned = 1;
            // An expired certificate that matches is reported, not refused.
            if (check.not_before && check.not_after) {
                record.not_before = *check.not_before;
                record.not_after = *check.not_after;
                record.expired = check.expired ? 1 : 0;
                record.not_yet_valid = check.not_yet_valid ? 1 : 0;
            }
        }
        write_record(out, declared, record);
        return {};
    });
}

}  // extern "C"

#pragma once
// The certificate pins of a stack's accounts as one immutable snapshot, replaced whole
// whenever an account with or without a pin comes or goes. The host's TLS verifier reads
// it without the stack lock, so it never finds the stack busy.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace kelvor::ffi {

struct StackEntry;

using Pin = std::array<std::uint8_t, 32>;
// Every live account of the stack, by handle, with its pin when it has one.
using PinSnapshot = std::map<std::uint64_t, std::optional<Pin>>;

// Called under the stack lock when an account is added (with its pin, if any) and when
// it is removed.
void publish_pin(StackEntry& entry, std::uint64_t account, std::optional<Pin> pin);
void withdraw_pin(StackEntry& entry, std::uint64_t account);

}  // namespace kelvor::ffi

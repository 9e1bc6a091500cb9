#pragma once
// The stack's view of every SIP message on its way out or in: the host's message hook
// (keep, replace or drop) and then the trace line of what actually goes on.
#include <cstdint>

#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor.h"

namespace kelvor::ffi {

struct StackEntry;

struct HostHook {
    KelvorMessageHookCallback function = nullptr;
    void* user_data = nullptr;
    std::uint64_t stack = 0;
};

// Runs under the stack lock, inside the endpoint.
Verdict hooked(StackEntry& entry, const HookedMessage& message);

// Puts the endpoint's message hook in place while the host's hook or the trace level will
// read what passes, and takes it away otherwise, so a message nobody reads costs nothing
// on its way. Called under the stack lock whenever either of the two changes.
void watch_messages(StackEntry& entry);

}  // namespace kelvor::ffi

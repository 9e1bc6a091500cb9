/*
 * Forwards three engine functions by raw handle, leaving the caller to wrap them in
 * retryingStackBusy where a busy stack should be waited for.
 */
#include "binding/call_statics.hpp"

#include "binding/ccall.hpp"

namespace Kelvor {

void stackScreen(std::uint64_t stack, KelvorScreenCallback callback, void* userData) {
    call(kelvor_stack_screen, stack, callback, userData);
}

void callRing(std::uint64_t stack, std::uint64_t handle, std::span<const std::uint8_t> earlyMediaSdp,
              std::uint64_t nowMs) {
    // An empty span may still hold a non-null pointer, so it is normalised to null.
    call(kelvor_call_ring, stack, handle, earlyMediaSdp.empty() ? nullptr : earlyMediaSdp.data(),
         earlyMediaSdp.size(), nowMs);
}

void callHangup(std::uint64_t stack, std::uint64_t handle, std::uint64_t nowMs) {
    call(kelvor_call_hangup, stack, handle, nowMs);
}

}  // namespace Kelvor

/*
 * Forwards both refusals by raw handle, outside any retry, so a busy answer reaches the caller as
 * an error like any other refusal.
 */
#include "binding/call_refusals.hpp"

#include "binding/ccall.hpp"

namespace Kelvor {

void callRejectSession(std::uint64_t stack, std::uint64_t call, std::uint32_t status, std::uint64_t nowMs) {
    Kelvor::call(kelvor_call_reject_session, stack, call, status, nowMs);
}

void callRejectTransfer(std::uint64_t stack, std::uint64_t call, std::uint32_t status, std::uint64_t nowMs) {
    Kelvor::call(kelvor_call_reject_transfer, stack, call, status, nowMs);
}

}  // namespace Kelvor

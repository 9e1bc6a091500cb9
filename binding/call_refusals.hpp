#pragma once
// The two refusals a host answers itself on a call it may not hold an object for yet: a
// session offer it never asked for, and a transfer the far end asked for. Each is one C
// call that throws the engine's refusal and does not retry.
#include <cstdint>

namespace Kelvor {

void callRejectSession(std::uint64_t stack, std::uint64_t call, std::uint32_t status, std::uint64_t nowMs);
void callRejectTransfer(std::uint64_t stack, std::uint64_t call, std::uint32_t status, std::uint64_t nowMs);

}  // namespace Kelvor

// Refusing a transfer the far end asked for: the REFER a TRANSFER_REQUESTED event left to
// the application is answered with the application's final refusal.
#include <cstdint>
#include <string>

#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/status.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor.h"

using namespace kelvor::ffi;

uint32_t kelvor_call_reject_transfer(uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (status < 300 || status > 699)
            return invalid(std::to_string(status) + " is not a final refusal (300 to 699)");
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, kelvor::Instant now) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            auto outcome =
                state.agent->reject_transfer(kelvor::ua::CallHandle{*id}, static_cast<std::uint16_t>(status), now);
            if (!outcome) return std::unexpected(ua_failed(outcome.error()));
            return {};
        });
    });
}

#pragma once
// Local conferences as the rest of the interface meets them: whether a call is a member
// of one of its stack's conferences, the run step's turn at their changes, and the
// thread's own ticks.
#include <cstdint>
#include <vector>

#include "kelvor-ffi/status.hpp"

namespace kelvor::ffi {

struct Delivery;
struct StackState;

// Whether a conference of the stack holds the call (by the user agent's call number).
// A conference this thread is ticking further down its own call stack is refused as
// busy rather than waited for.
Checked<bool> conference_holds(const StackState& state, std::uint32_t call);

// The run step's turn: each conference's queued changes become events, in creation order.
// A conference whose lock is held (its tick is running) keeps its changes for a later round.
void conference_changes(StackState& state, std::uint64_t stack, std::vector<Delivery>& deliveries);

}  // namespace kelvor::ffi

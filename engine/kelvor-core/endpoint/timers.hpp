#pragma once
// The endpoint's deadline map for keep-alive pings, their pong waits, the guard
// that answers a request its user left unanswered, the bound on a re-INVITE's final
// answer once a provisional one came, and the wait for a dialog's next
// hop to be located. Transactions and reliable provisional responses keep deadlines
// of their own.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>

#include "kelvor-core/endpoint/event.hpp"
#include "kelvor-base/handles.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"

namespace kelvor {

// A deadline and its place among deadlines of the same instant.
struct TimerHandle {
    Instant deadline;
    std::uint64_t sequence = 0;
    friend constexpr bool operator==(const TimerHandle&, const TimerHandle&) = default;
    friend constexpr auto operator<=>(const TimerHandle&, const TimerHandle&) = default;
};

namespace deadline {
struct KeepAlive {
    TransportId transport;
};
struct PongWait {
    TransportId transport;
};
struct AnswerGuard {
    NonInviteServerId transaction;
};
// This end's re-INVITE, answered only provisionally, waits no longer for its final answer.
struct ReinviteAnswer {
    InviteClientId invite;
};
// The dialog's requests wait no longer for the host to locate its next hop.
struct Locating {
    DialogId dialog;
};
}  // namespace deadline

using Deadline = std::variant<deadline::KeepAlive, deadline::PongWait, deadline::AnswerGuard, deadline::Locating,
                              deadline::ReinviteAnswer>;

// Ordered by deadline, then by the order of scheduling.
using Timers = std::map<TimerHandle, Deadline>;

}  // namespace kelvor

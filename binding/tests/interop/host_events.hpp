#pragma once
// Waiting on a stack's event stream in the host's interop tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "binding/events/broadcast.hpp"
#include "binding/events/event.hpp"

namespace host_interop {

// The first event that matches within `limit`; events still held when the stream ends are
// looked at too.
inline std::optional<KelvorEvent> awaitEvent(Kelvor::Broadcast<KelvorEvent>::Reader& reader,
                                             const std::function<bool(const KelvorEvent&)>& match,
                                             std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto e = reader.next(std::chrono::milliseconds(50)); e && match(*e)) return e;
        if (reader.ended()) break;
    }
    return std::nullopt;
}

// The first event of `kind` about `call`, read off a stack's stream taken before the call was
// placed or answered. A call's own stream starts when it is asked for, once the call is there:
// what came before (the ACK of our 200 can be in within a millisecond) is not in it.
inline std::optional<KelvorEvent> awaitCallEvent(Kelvor::Broadcast<KelvorEvent>::Reader& stackReader,
                                                 std::uint64_t call, KelvorEventKind kind,
                                                 std::chrono::milliseconds limit) {
    return awaitEvent(stackReader, [&](const KelvorEvent& e) { return e.call == call && e.kind == kind; }, limit);
}

}  // namespace host_interop

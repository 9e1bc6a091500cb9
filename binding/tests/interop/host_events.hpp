#pragma once
// Waiting on a stack's event stream in the host's interop tests.
#include <chrono>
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

}  // namespace host_interop

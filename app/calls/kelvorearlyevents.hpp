#pragma once
// The early call events of KelvorManager. This part owns the call events whose handle has no
// call id yet (an outgoing call's events can come before the engine's handle is matched to
// the call), kept until the call claims them, with a bound on the handles and on the events
// of each.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "binding/events/event.hpp"

class KelvorEarlyEvents {
public:
    // At most this many unknown call handles keep their early events.
    static constexpr std::size_t handleLimit = 32;
    // ... and each of them at most this many (its newest).
    static constexpr std::size_t eventsPerHandle = 256;

    // Keeps the event for its handle; the oldest handle goes past the limit.
    void keep(const KelvorEvent& event);
    // The handle's events in their order, taken out; none when it has none.
    std::vector<KelvorEvent> take(std::uint64_t handle);
    std::size_t handles() const { return order.size(); }
    std::size_t eventsOf(std::uint64_t handle) const;
    void clear();

private:
    std::map<std::uint64_t, std::vector<KelvorEvent>> byHandle;
    std::deque<std::uint64_t> order;
};

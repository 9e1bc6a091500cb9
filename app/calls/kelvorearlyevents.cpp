// The early call events: kept per unknown handle until the call claims them, bounded in
// handles (oldest first out) and in events per handle (newest kept).
#include "calls/kelvorearlyevents.hpp"

#include <algorithm>

void KelvorEarlyEvents::keep(const KelvorEvent& event) {
    if (!byHandle.contains(event.call)) {
        if (order.size() >= handleLimit) {
            byHandle.erase(order.front());
            order.pop_front();
        }
        order.push_back(event.call);
    }
    auto& list = byHandle[event.call];
    // One handle cannot hoard memory either: a call that never gets its id keeps its newest events.
    if (list.size() >= eventsPerHandle) list.erase(list.begin());
    list.push_back(event);
}

std::vector<KelvorEvent> KelvorEarlyEvents::take(std::uint64_t handle) {
    auto buffered = byHandle.find(handle);
    if (buffered == byHandle.end()) return {};
    std::vector<KelvorEvent> events = std::move(buffered->second);
    byHandle.erase(buffered);
    order.erase(std::remove(order.begin(), order.end(), handle), order.end());
    return events;
}

std::size_t KelvorEarlyEvents::eventsOf(std::uint64_t handle) const {
    const auto it = byHandle.find(handle);
    return it == byHandle.end() ? 0 : it->second.size();
}

void KelvorEarlyEvents::clear() {
    byHandle.clear();
    order.clear();
}

#include "kelvor/engine/share.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvor::share {
namespace {
// The slots this thread is inside right now; a handful at most. The one guard of
// every way into a call's media: the session share, the engine's `session` and the
// C interface's entry points all enter it.
thread_local std::vector<const void*> inside_slots;
}

void Ready::raise(CallHandle call) {
    std::lock_guard lock(mutex_);
    // A session's outbox and the engine's turn-taking both raise a call; it waits
    // here once, whichever raised it first. The queue holds at most one entry per
    // running call, so the search stays short.
    if (std::find(calls_.begin(), calls_.end(), call) != calls_.end()) return;
    calls_.push_back(call);
}

std::optional<CallHandle> Ready::take() {
    std::lock_guard lock(mutex_);
    if (calls_.empty()) return std::nullopt;
    CallHandle c = calls_.front();
    calls_.pop_front();
    return c;
}

void Ready::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::size_t Ready::size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

bool Slot::queue(CallHandle call, MediaEvent event, Ready& ready) {
    if (events.size() >= max_events) {
        ++dropped_events;
        return false;
    }
    events.push_back(std::move(event));
    if (!raised) {
        raised = true;
        ready.raise(call);
    }
    return true;
}

std::optional<Inside> Inside::enter(const Slot& slot) {
    const void* id = &slot;
    for (const void* held : inside_slots) {
        if (held == id) return std::nullopt;
    }
    inside_slots.push_back(id);
    return Inside(id);
}

bool Inside::any() { return !inside_slots.empty(); }

Inside::~Inside() {
    if (!held_) return;
    for (std::size_t i = inside_slots.size(); i-- > 0;) {
        if (inside_slots[i] == slot_) {
            inside_slots[i] = inside_slots.back();
            inside_slots.pop_back();
            break;
        }
    }
}

std::unique_lock<std::mutex> lock(Slot& slot) { return std::unique_lock<std::mutex>(slot.mutex); }

std::optional<SessionGuard> SessionGuard::enter(Slot& slot) {
    auto inside = Inside::enter(slot);
    if (!inside) return std::nullopt;
    auto held = lock(slot);
    if (slot.closed || !slot.session) return std::nullopt;
    return SessionGuard(std::move(*inside), slot, std::move(held));
}

void Outbox::raise(MediaEvent event) {
    if (events.size() >= max_events) {
        events.pop_front();
        if (dropped != UINT64_MAX) ++dropped;
    }
    events.push_back(std::move(event));
    if (ready && !raised) {
        raised = true;
        ready->raise(call);
    }
}

std::deque<MediaEvent> Outbox::drain() {
    raised = false;
    return std::exchange(events, {});
}

}  // namespace kelvor::share

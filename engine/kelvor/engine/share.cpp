#include "kelvor/engine/share.hpp"

namespace kelvor::share {
namespace {
thread_local bool inside_frame = false;
}

void Ready::raise(CallHandle call) {
    std::lock_guard lock(mutex_);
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

std::optional<Inside> Inside::enter() {
    if (inside_frame) return std::nullopt;
    inside_frame = true;
    return Inside();
}

Inside::~Inside() {
    if (held_) inside_frame = false;
}

}  // namespace kelvor::share

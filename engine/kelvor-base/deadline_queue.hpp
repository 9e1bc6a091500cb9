#pragma once
// A min-heap of deadlines for tables whose entries change their deadline often.
// Nothing is ever removed from the middle: the owner keeps, per entry, the
// deadline it last queued and drops a popped item that no longer matches it
// (lazy deletion). `compact` sheds the stale items when they pile up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvor-base/time.hpp"

namespace kelvor {

template <class Key>
class DeadlineQueue {
public:
    struct Item {
        Instant at;
        Key key;
    };

    void push(Instant at, Key key) {
        heap_.push_back(Slot{at, sequence_++, std::move(key)});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }

    // The earliest item; among equal deadlines the one pushed first.
    std::optional<Item> top() const {
        if (heap_.empty()) return std::nullopt;
        return Item{heap_.front().at, heap_.front().key};
    }

    void pop() {
        if (heap_.empty()) return;
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
        // A burst's worth of room is given back once the queue runs dry.
        if (heap_.empty() && heap_.capacity() > 1024) std::vector<Slot>().swap(heap_);
    }

    // Keeps only the items `keep(at, key)` accepts, in O(n).
    template <class Keep>
    void compact(Keep&& keep) {
        std::erase_if(heap_, [&](const Slot& s) { return !keep(s.at, s.key); });
        std::make_heap(heap_.begin(), heap_.end(), later);
    }

    std::size_t size() const noexcept { return heap_.size(); }
    bool empty() const noexcept { return heap_.empty(); }
    void clear() noexcept { heap_.clear(); }

private:
    struct Slot {
        Instant at;
        std::uint64_t sequence;
        Key key;
    };
    // std::*_heap keep the greatest first; "greater" puts the earliest there.
    static bool later(const Slot& a, const Slot& b) noexcept {
        if (a.at != b.at) return a.at > b.at;
        return a.sequence > b.sequence;
    }

    std::vector<Slot> heap_;
    std::uint64_t sequence_ = 0;
};

}  // namespace kelvor

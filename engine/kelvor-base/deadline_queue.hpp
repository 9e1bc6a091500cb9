#pragma once
// A min-heap of deadlines for tables whose entries change their deadline often.
// Nothing is ever removed from the middle: the owner keeps, per entry, the
// deadline it last queued and drops a popped item that no longer matches it
// (lazy deletion). `compact` sheds the stale items when they pile up.
//
// The heap is four-ary: tens of thousands of answered transactions wait here for
// their last timer, and a pop walks half the levels a binary heap would, each
// level's children sharing a pair of cache lines.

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
        sift_up(heap_.size() - 1);
    }

    // The earliest item; among equal deadlines the one pushed first.
    std::optional<Item> top() const {
        if (heap_.empty()) return std::nullopt;
        return Item{heap_.front().at, heap_.front().key};
    }

    void pop() {
        if (heap_.empty()) return;
        Slot last = std::move(heap_.back());
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0, std::move(last));
        // A burst's worth of room is given back once the queue runs dry.
        if (heap_.empty() && heap_.capacity() > 1024) std::vector<Slot>().swap(heap_);
    }

    // Keeps only the items `keep(at, key)` accepts, in O(n).
    template <class Keep>
    void compact(Keep&& keep) {
        std::erase_if(heap_, [&](const Slot& s) { return !keep(s.at, s.key); });
        // Each parent from the last one up sinks to its place.
        if (heap_.size() < 2) return;
        for (std::size_t i = (heap_.size() - 2) / kArity + 1; i-- > 0;) sift_down(i, std::move(heap_[i]));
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
    static constexpr std::size_t kArity = 4;
    static bool earlier(const Slot& a, const Slot& b) noexcept {
        if (a.at != b.at) return a.at < b.at;
        return a.sequence < b.sequence;
    }
    void sift_up(std::size_t i) {
        Slot s = std::move(heap_[i]);
        while (i > 0) {
            const std::size_t parent = (i - 1) / kArity;
            if (!earlier(s, heap_[parent])) break;
            heap_[i] = std::move(heap_[parent]);
            i = parent;
        }
        heap_[i] = std::move(s);
    }
    // Puts `s` at `i` or below, moving earlier children up into the hole.
    void sift_down(std::size_t i, Slot s) {
        const std::size_t n = heap_.size();
        for (;;) {
            const std::size_t first = i * kArity + 1;
            if (first >= n) break;
            std::size_t best = first;
            const std::size_t end = std::min(first + kArity, n);
            for (std::size_t c = first + 1; c < end; ++c)
                if (earlier(heap_[c], heap_[best])) best = c;
            if (!earlier(heap_[best], s)) break;
            heap_[i] = std::move(heap_[best]);
            i = best;
        }
        heap_[i] = std::move(s);
    }

    std::vector<Slot> heap_;
    std::uint64_t sequence_ = 0;
};

}  // namespace kelvor

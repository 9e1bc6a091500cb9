#pragma once
// A bounded first-in first-out store of mono samples between two clocks that never quite
// agree: a producer (the host's capture, or the call's received frames) and a consumer
// (the call's frame pump, or the sound card). Its room is fixed when it is made, so a
// producer that runs fast loses its oldest samples, counted, instead of growing delay
// and memory; a consumer that runs fast gets silence. Pushing and pulling take a short
// lock and never allocate, so either side may be an audio or media thread; how many samples
// wait is read without it.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace Kelvor {

class SampleFifo {
public:
    explicit SampleFifo(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

    std::size_t capacity() const { return ring_.size(); }

    // Appends the block; when it does not fit, the oldest samples go (a block longer than
    // the room keeps only its newest samples). Returns how many samples were dropped.
    std::size_t push(std::span<const std::int16_t> block) {
        std::lock_guard lock(mutex_);
        std::size_t dropped = 0;
        if (block.size() > ring_.size()) {
            dropped += block.size() - ring_.size();
            block = block.last(ring_.size());
        }
        std::size_t size = size_.load(std::memory_order_relaxed);
        const std::size_t over = size + block.size() > ring_.size() ? size + block.size() - ring_.size() : 0;
        if (over > 0) {
            head_ = (head_ + over) % ring_.size();
            size -= over;
            dropped += over;
        }
        // At most two runs: to the ring's end, then from its start.
        const std::size_t tail = (head_ + size) % ring_.size();
        const std::size_t first = std::min(block.size(), ring_.size() - tail);
        std::copy_n(block.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
        std::copy(block.begin() + static_cast<std::ptrdiff_t>(first), block.end(), ring_.begin());
        size_.store(size + block.size(), std::memory_order_release);
        dropped_ += dropped;
        return dropped;
    }

    // One whole frame: when fewer samples than `out` holds are waiting, `out` becomes
    // silence and the waiting samples stay for a later frame. True when samples came.
    bool pullFrame(std::span<std::int16_t> out) {
        std::lock_guard lock(mutex_);
        if (size_.load(std::memory_order_relaxed) < out.size() || out.empty()) {
            std::fill(out.begin(), out.end(), std::int16_t{0});
            if (!out.empty()) ++silentFrames_;
            return false;
        }
        take(out);
        return true;
    }

    // As many samples as wait, up to `out`'s size; the rest of `out` is silence. The
    // number of samples that came.
    std::size_t pullSome(std::span<std::int16_t> out) {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::min(size_.load(std::memory_order_relaxed), out.size());
        take(out.first(n));
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
        starved_ += out.size() - n;
        return n;
    }

    // Drops the `n` oldest waiting samples (those that wait, when fewer do). How many went.
    std::size_t discard(std::size_t n) {
        std::lock_guard lock(mutex_);
        n = std::min(n, size_.load(std::memory_order_relaxed));
        head_ = (head_ + n) % ring_.size();
        size_.store(size_.load(std::memory_order_relaxed) - n, std::memory_order_release);
        return n;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        head_ = 0;
        size_.store(0, std::memory_order_release);
    }

    // Empties the store and gives it a new room; allocates, so never on an audio thread.
    void reset(std::size_t capacity) {
        std::lock_guard lock(mutex_);
        ring_.assign(std::max<std::size_t>(capacity, 1), 0);
        head_ = 0;
        size_.store(0, std::memory_order_release);
    }

    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    // Samples lost because the producer ran ahead of the room.
    std::uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    // Frames `pullFrame` filled with silence, and samples `pullSome` could not give.
    std::uint64_t silentFrames() const {
        std::lock_guard lock(mutex_);
        return silentFrames_;
    }
    std::uint64_t starved() const {
        std::lock_guard lock(mutex_);
        return starved_;
    }

private:
    void take(std::span<std::int16_t> out) {
        const std::size_t first = std::min(out.size(), ring_.size() - head_);
        std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
        std::copy_n(ring_.begin(), out.size() - first, out.begin() + static_cast<std::ptrdiff_t>(first));
        head_ = (head_ + out.size()) % ring_.size();
        size_.store(size_.load(std::memory_order_relaxed) - out.size(), std::memory_order_release);
    }

    mutable std::mutex mutex_;
    std::vector<std::int16_t> ring_;
    std::size_t head_ = 0;
    std::atomic<std::size_t> size_{0};
    std::uint64_t dropped_ = 0;
    std::uint64_t silentFrames_ = 0;
    std::uint64_t starved_ = 0;
};

}  // namespace Kelvor

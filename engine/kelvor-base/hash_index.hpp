#pragma once
// Values filed under a hash their owner computed, several under one hash if need be,
// in one flat array probed linearly. The owner keeps the key itself (in its entry)
// and compares it on a look-up; the index holds only the hash and a small value.
//
// A node-based multimap costs an allocation per entry and a look-up chases a bucket,
// the node before the bucket's first and each node of the chain, every one a miss
// once tens of thousands of entries linger; here a look-up reads a run of adjacent
// slots, and an entry costs no allocation of its own.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvor {

template <class V>
class HashIndex {
public:
    HashIndex() = default;
    HashIndex(const HashIndex&) = default;
    HashIndex& operator=(const HashIndex&) = default;
    // A moved-from index is empty, not a count without slots.
    HashIndex(HashIndex&& o) noexcept : slots_(std::move(o.slots_)), size_(std::exchange(o.size_, 0)) {}
    HashIndex& operator=(HashIndex&& o) noexcept {
        slots_ = std::move(o.slots_);
        size_ = std::exchange(o.size_, 0);
        o.slots_.clear();
        return *this;
    }

    void insert(std::size_t hash, V value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = home(hash);
        while (slots_[i].used) i = (i + 1) & mask();
        slots_[i] = Slot{hash, std::move(value), true};
        ++size_;
    }

    // Calls `f` with each value filed under `hash` (a reference it may change) until
    // `f` returns true; whether one did.
    template <class F>
    bool find_if(std::size_t hash, F&& f) {
        if (size_ == 0) return false;
        for (std::size_t i = home(hash); slots_[i].used; i = (i + 1) & mask())
            if (slots_[i].hash == hash && f(slots_[i].value)) return true;
        return false;
    }
    template <class F>
    bool find_if(std::size_t hash, F&& f) const {
        if (size_ == 0) return false;
        for (std::size_t i = home(hash); slots_[i].used; i = (i + 1) & mask())
            if (slots_[i].hash == hash && f(std::as_const(slots_[i].value))) return true;
        return false;
    }

    // Removes the first value filed under `hash` that `pred` accepts; false when there is
    // none. The memory goes back once the index is empty.
    template <class P>
    bool erase_if(std::size_t hash, P&& pred) {
        if (size_ == 0) return false;
        for (std::size_t i = home(hash); slots_[i].used; i = (i + 1) & mask()) {
            if (slots_[i].hash == hash && pred(std::as_const(slots_[i].value))) {
                erase_at(i);
                return true;
            }
        }
        return false;
    }
    // Removes one value filed under `hash` that equals `value`.
    bool erase(std::size_t hash, const V& value) {
        return erase_if(hash, [&](const V& v) { return v == value; });
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Slots held, used or not (for bounds tests).
    std::size_t capacity() const noexcept { return slots_.size(); }

private:
    struct Slot {
        std::size_t hash = 0;
        V value{};
        bool used = false;
    };
    static constexpr std::size_t kMinSlots = 16;
    static constexpr std::size_t kKeptWhenEmpty = 64;

    std::size_t mask() const noexcept { return slots_.size() - 1; }
    // The slot a hash starts at: its high bits after a multiply, so hashes that differ
    // only in their high bits still spread.
    std::size_t home(std::size_t hash) const noexcept {
        const auto shift = static_cast<unsigned>(64 - std::countr_zero(slots_.size()));
        return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ull) >> shift) &
               mask();
    }

    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max(kMinSlots, slots_.size() * 2)));
        for (Slot& s : old) {
            if (!s.used) continue;
            std::size_t i = home(s.hash);
            while (slots_[i].used) i = (i + 1) & mask();
            slots_[i] = std::move(s);
        }
    }

    // Empties slot `hole` and moves back any later slot of the run that may sit there,
    // so a probe still meets every value before the first empty slot.
    void erase_at(std::size_t hole) {
        --size_;
        if (size_ == 0 && slots_.size() > kKeptWhenEmpty) {
            slots_ = std::vector<Slot>();
            return;
        }
        for (std::size_t j = (hole + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
            const std::size_t want = home(slots_[j].hash);
            // Slot j may move into the hole when its home is not in (hole, j], cyclically.
            const bool stays = hole < j ? (want > hole && want <= j) : (want > hole || want <= j);
            if (stays) continue;
            slots_[hole] = std::move(slots_[j]);
            hole = j;
        }
        slots_[hole] = Slot{};
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace kelvor

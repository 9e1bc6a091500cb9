#pragma once
// A process-wide table of entries reached on every call into them (stacks, call media):
// a look-up takes no lock and allocates nothing. Each entry lives inside its slot, right after the slot's state: one
// atomic word holding the generation and stack tag its handle must carry, whether it is
// live, whether its entry has gone, and how many callers are inside the entry now (its
// pins). A look-up pins the slot with one compare-and-swap on the line that also holds
// the entry's first bytes, and leaves with one subtraction. Minting and removal take the
// table's mutex; a removal while callers are inside leaves the entry to the last of them,
// so an entry never goes while anyone is in it and no one waits for anyone. Slots live in
// chunks that never move, each twice the one before, so a look-up never meets a table
// being grown and a process with a few calls holds a few slots.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "kelvor-ffi/handle.hpp"
#include "kelvor-ffi/status.hpp"

namespace kelvor::ffi {

template <class Entry>
class PinnedTable {
    struct Slot;

public:
    // Being inside one entry: its pin on the slot, let go when this goes.
    class Pin {
    public:
        Pin(Pin&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)), entry_(other.entry_) {}
        Pin& operator=(Pin&&) = delete;
        ~Pin() {
            if (slot_) unpin(*slot_);
        }
        Entry& operator*() const { return *entry_; }
        Entry* operator->() const { return entry_; }

    private:
        friend class PinnedTable;
        Pin(Slot& slot, Entry* entry) : slot_(&slot), entry_(entry) {}
        Slot* slot_;
        Entry* entry_;
    };

    explicit PinnedTable(Kind kind) : kind_(kind) {}
    ~PinnedTable() {
        for (auto& chunk : chunks_) {
            Slot* slots = chunk.load(std::memory_order_relaxed);
            if (slots == nullptr) continue;
            for (std::size_t i = 0; i < chunk_size(static_cast<std::size_t>(&chunk - chunks_.data())); ++i) {
                if ((slots[i].state.load(std::memory_order_relaxed) & emptied_bit) == 0) slots[i].entry()->~Entry();
            }
            delete[] slots;
        }
    }
    PinnedTable(const PinnedTable&) = delete;
    PinnedTable& operator=(const PinnedTable&) = delete;

    // The entry the handle names, pinned while the result lives; refused as HandleTable
    // refuses. A live entry of this table's kind is pinned on a path of its own, where the
    // word the handle asks for is one comparison; anything else is sorted out after it.
    [[gnu::hot, gnu::always_inline]] Checked<Pin> pin(std::uint64_t handle) const {
        const Parts p = split_handle(handle);
        if (p.kind == static_cast<std::uint8_t>(kind_) && p.generation != 0 &&
            p.slot < size_.load(std::memory_order_acquire)) {
            Slot& s = slot(p.slot);
            // An entry that says how many of its lines every call reads has them asked for
            // together, rather than each as the call comes to it.
            if constexpr (requires { Entry::lines_read; }) {
                for (std::size_t line = 1; line < Entry::lines_read; ++line) {
                    __builtin_prefetch(reinterpret_cast<const char*>(&s) + 64 * line);
                }
            }
            const std::uint64_t wanted = word(p.generation, p.tag) | live_bit;
            std::uint64_t w = s.state.load(std::memory_order_relaxed);
            while ((w & ~pins_mask) == wanted && (w & pins_mask) != pins_mask) {
                if (s.state.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                    return Pin(s, s.entry());
                }
            }
        }
        return pin_or_refuse(handle);
    }

private:
    [[gnu::noinline, gnu::cold]] Checked<Pin> pin_or_refuse(std::uint64_t handle) const {
        const Parts p = split_handle(handle);
        if (p.kind > 8 || p.generation == 0) return std::unexpected(not_ours());
        if (p.kind != static_cast<std::uint8_t>(kind_)) return std::unexpected(wrong_kind(p.kind));
        if (p.slot >= size_.load(std::memory_order_acquire)) return std::unexpected(not_ours());
        Slot& s = slot(p.slot);
        std::uint64_t w = s.state.load(std::memory_order_relaxed);
        for (;;) {
            if (generation_of(w) != p.generation) return std::unexpected(gone());
            if (tag_of(w) != p.tag) return std::unexpected(not_ours());
            if ((w & live_bit) == 0) return std::unexpected(gone());
            if ((w & pins_mask) == pins_mask) return std::unexpected(crowded());
            if (s.state.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
        }
        return Pin(s, s.entry());
    }

public:
    // The handle of a new entry, made in its slot and handed to `fill` before any look-up
    // can reach it, or none when the table has no room.
    template <class Fill>
    std::optional<std::uint64_t> insert(std::uint8_t tag, Fill&& fill) {
        std::lock_guard lock(mutex_);
        // The latest freed slot whose entry has gone; one a caller is still inside waits.
        for (std::size_t i = free_.size(); i-- > 0;) {
            const std::uint32_t index = free_[i];
            Slot& s = slot(index);
            const std::uint64_t w = s.state.load(std::memory_order_acquire);
            if ((w & emptied_bit) == 0 || (w & pins_mask) != 0) continue;
            const std::uint32_t generation = generation_of(w);
            fill(*new (s.storage) Entry());
            free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
            s.state.store(word(generation, tag) | live_bit, std::memory_order_release);
            return make_handle(index, tag, kind_, generation);
        }
        const std::uint32_t index = size_.load(std::memory_order_relaxed);
        if (index >= slot_limit) return std::nullopt;
        const auto [number, offset] = place(index);
        auto& chunk = chunks_[number];
        if (offset == 0 && chunk.load(std::memory_order_relaxed) == nullptr) {
            chunk.store(new Slot[chunk_size(number)], std::memory_order_release);
        }
        Slot& s = slot(index);
        fill(*new (s.storage) Entry());
        s.state.store(word(1, tag) | live_bit, std::memory_order_release);
        size_.store(index + 1, std::memory_order_release);
        return make_handle(index, tag, kind_, 1);
    }

    // The handle names nothing from now on; its entry goes now when no one is inside it,
    // else with the last caller to leave it.
    Checked<> remove(std::uint64_t handle) {
        Slot* gone_now = nullptr;
        {
            auto removed = unlist(handle);
            if (!removed) return std::unexpected(std::move(removed.error()));
            gone_now = *removed;
        }
        // Outside the mutex: no one can reach the slot any more, and a minting waits for
        // it to be emptied, while an entry's end (a stack's engine) may take a while.
        if (gone_now != nullptr) let_go(*gone_now);
        return {};
    }

private:
    // The slot's generation moves on and it is free to be minted again once emptied; the
    // slot is handed back when no one is inside, for the caller to empty.
    Checked<Slot*> unlist(std::uint64_t handle) {
        std::lock_guard lock(mutex_);
        const Parts p = split_handle(handle);
        if (p.kind > 8 || p.generation == 0) return std::unexpected(not_ours());
        if (p.kind != static_cast<std::uint8_t>(kind_)) return std::unexpected(wrong_kind(p.kind));
        if (p.slot >= size_.load(std::memory_order_relaxed)) return std::unexpected(not_ours());
        Slot& s = slot(p.slot);
        std::uint64_t w = s.state.load(std::memory_order_relaxed);
        // The slot's next generation; a slot whose generations are spent is retired.
        const bool retired = p.generation >= last_generation;
        const std::uint32_t next = retired ? last_generation + 1 : p.generation + 1;
        for (;;) {
            if (generation_of(w) != p.generation) return std::unexpected(gone());
            if (tag_of(w) != p.tag) return std::unexpected(not_ours());
            if ((w & live_bit) == 0) return std::unexpected(gone());
            if (s.state.compare_exchange_weak(w, word(next, p.tag) | (w & pins_mask), std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
                break;
            }
        }
        if (!retired) free_.push_back(p.slot);
        return (w & pins_mask) == 0 ? &s : nullptr;
    }

    // The state word: pins in bits 0-24, live 25, emptied 26, the tag 27-34 and the
    // generation from 35 (29 bits: every generation and the retired mark past the last).
    static constexpr std::uint64_t pins_mask = (std::uint64_t{1} << 25) - 1;
    static constexpr std::uint64_t live_bit = std::uint64_t{1} << 25;
    static constexpr std::uint64_t emptied_bit = std::uint64_t{1} << 26;
    static constexpr unsigned tag_shift = 27;
    static constexpr unsigned generation_shift = 35;
    static_assert(std::uint64_t{last_generation + 1} < (std::uint64_t{1} << (64 - generation_shift)));

    static constexpr std::uint64_t word(std::uint32_t generation, std::uint8_t tag) {
        return (std::uint64_t{generation} << generation_shift) | (std::uint64_t{tag} << tag_shift);
    }
    static constexpr std::uint32_t generation_of(std::uint64_t w) {
        return static_cast<std::uint32_t>(w >> generation_shift);
    }
    static constexpr std::uint8_t tag_of(std::uint64_t w) { return static_cast<std::uint8_t>(w >> tag_shift); }

    // Two to a cache line, so a look-up reads one line.
    // On lines of its own, the entry's first bytes on the state's line.
    struct alignas(64) Slot {
        // A slot never minted reads as emptied, of generation 0, which no handle carries.
        std::atomic<std::uint64_t> state{emptied_bit};
        // Made and destroyed only by whoever holds the slot alone: a minting, a removal
        // that found no one inside, or the last caller out of a removed entry.
        alignas(Entry) std::byte storage[sizeof(Entry)];
        Entry* entry() { return std::launder(reinterpret_cast<Entry*>(storage)); }
    };

    static void let_go(Slot& s) {
        s.entry()->~Entry();
        s.state.fetch_or(emptied_bit, std::memory_order_release);
    }

    static void unpin(Slot& s) {
        const std::uint64_t before = s.state.fetch_sub(1, std::memory_order_acq_rel);
        // The last one out of a removed entry: no one can come in again, so it is ours alone.
        if ((before & live_bit) == 0 && (before & pins_mask) == 1) let_go(s);
    }

    static Refusal crowded() { return Refusal{status::busy, "too many calls are inside this handle at once"}; }

    // The first chunk holds 64 slots, the next 64 and each one after twice the one before.
    static constexpr unsigned first_bits = 6;
    static constexpr std::size_t chunk_count = std::bit_width(slot_limit >> first_bits);
    static constexpr std::size_t chunk_size(std::size_t number) {
        return number == 0 ? std::size_t{1} << first_bits : std::size_t{1} << (first_bits + number - 1);
    }
    // The chunk of a slot and its place in it.
    static constexpr std::pair<std::size_t, std::size_t> place(std::uint32_t index) {
        const std::uint32_t scaled = index >> first_bits;
        if (scaled == 0) return {0, index};
        const auto number = static_cast<std::size_t>(std::bit_width(scaled));
        return {number, index - (std::size_t{1} << (first_bits + number - 1))};
    }
    static_assert(place(slot_limit - 1).first == chunk_count - 1);
    static_assert(place(slot_limit - 1).second == chunk_size(chunk_count - 1) - 1);

    Slot& slot(std::uint32_t index) const {
        const auto [number, offset] = place(index);
        return chunks_[number].load(std::memory_order_acquire)[offset];
    }

    Kind kind_;
    std::array<std::atomic<Slot*>, chunk_count> chunks_{};
    // Slots minted so far: an index past them was never a handle.
    std::atomic<std::uint32_t> size_{0};
    std::mutex mutex_;
    std::vector<std::uint32_t> free_;
};

}  // namespace kelvor::ffi

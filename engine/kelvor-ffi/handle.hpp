#pragma once
// Handles: 64-bit names of what a host reaches through the interface. Bits 0-23 are the
// slot, 24-31 the tag of the stack that minted the handle, 32-35 the kind and 36-63 the
// generation (never 0). Stacks live in a process-wide table; what a stack names lives in
// its own name tables. The generations of those tables' slots belong to the stack's tag,
// not to the stack: the next stack on the tag starts each slot past every generation the
// slot ever carried, so a handle kept from a destroyed stack never names something of the
// stack that took its tag, and a tag serves stack after stack without running out.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvor-ffi/status.hpp"

namespace kelvor::ffi {

enum class Kind : std::uint8_t {
    Stack = 0,
    Account = 1,
    Call = 2,
    Media = 3,
    Subscription = 4,
    Announcement = 5,
    Dialog = 6,
    Message = 7,
    LocalConference = 8,
};

inline constexpr std::uint32_t last_generation = 0x0FFFFFFF;
inline constexpr std::uint32_t slot_limit = 1u << 24;
inline constexpr std::size_t stack_tags = 256;

struct Parts {
    std::uint32_t slot;
    std::uint8_t tag;
    std::uint8_t kind;
    std::uint32_t generation;
};

constexpr std::uint64_t make_handle(std::uint32_t slot, std::uint8_t tag, Kind kind, std::uint32_t generation) {
    return std::uint64_t{slot & 0xFFFFFF} | (std::uint64_t{tag} << 24) |
           (std::uint64_t{static_cast<std::uint8_t>(kind)} << 32) | (std::uint64_t{generation} << 36);
}
constexpr Parts split_handle(std::uint64_t handle) {
    return Parts{static_cast<std::uint32_t>(handle & 0xFFFFFF), static_cast<std::uint8_t>((handle >> 24) & 0xFF),
                 static_cast<std::uint8_t>((handle >> 32) & 0xF), static_cast<std::uint32_t>(handle >> 36)};
}

// The refusals every handle lookup shares.
Refusal not_ours();
Refusal wrong_kind(std::uint8_t kind);
Refusal another_stacks();
Refusal gone();

// The name kinds a stack keeps tables of: accounts, calls, subscriptions, announced calls,
// dialogs and message sends (kinds 1, 2, 4, 5, 6 and 7).
inline constexpr std::size_t name_kinds = 8;

// A stack's lease of one of the 256 tags, held by its name tables until the stack goes.
// It carries the tag's slot generations: each name table takes its kind's on creation and
// gives them back, moved past every handle it minted, when it goes.
class TagLease {
public:
    static Checked<std::shared_ptr<TagLease>> lease();
    ~TagLease();
    TagLease(const TagLease&) = delete;
    TagLease& operator=(const TagLease&) = delete;

    std::uint8_t tag() const { return tag_; }
    std::vector<std::uint32_t> take(Kind kind);
    void give_back(Kind kind, std::vector<std::uint32_t> generations);

private:
    explicit TagLease(std::uint8_t tag) : tag_(tag) {}
    std::uint8_t tag_;
    std::array<std::vector<std::uint32_t>, name_kinds> generations_{};
};

// One stack's names for one kind of object, keyed by the engine's own small identifier.
// Used only under the stack lock.
class NameTable {
public:
    NameTable(std::shared_ptr<TagLease> lease, Kind kind);
    ~NameTable();
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // The inner identifier the handle names.
    Checked<std::uint32_t> get(std::uint64_t handle) const;
    // The identifier's handle: the same one every time while it is named; none when the
    // name space is exhausted.
    std::optional<std::uint64_t> name_of(std::uint32_t id);
    // Whether `name_of` could name one more identifier: asked before something is done
    // that cannot be taken back once it has no name.
    bool room() const;
    // The handle the identifier has now, without minting one.
    std::optional<std::uint64_t> find(std::uint32_t id) const;
    // The identifier's handle is gone from now on.
    void forget(std::uint32_t id);

private:
    // `floor`: the slot's generation when this stack took the tag; a lower one was
    // minted by a stack before it.
    struct Entry {
        bool used = false;
        std::uint32_t id = 0;
        std::uint32_t generation = 1;
        std::uint32_t floor = 1;
    };
    Checked<Parts> check(std::uint64_t handle) const;
    bool reusable() const;
    std::shared_ptr<TagLease> lease_;
    Kind kind_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> free_;
    // The slot of each identifier named now, so naming and forgetting one never walks
    // every call's entry.
    std::unordered_map<std::uint32_t, std::uint32_t> slots_;
    // The node of the identifier forgotten last, kept for the next one named: a table
    // that names one call as another ends allocates no node for it. At most one.
    std::unordered_map<std::uint32_t, std::uint32_t>::node_type spare_;
};

// A process-wide table of shared entries: stacks (and later media entries and local
// conferences). The mutex is held for one lookup, insertion or removal only.
template <class Entry>
class HandleTable {
public:
    explicit HandleTable(Kind kind) : kind_(kind) {}

    Checked<std::shared_ptr<Entry>> get(std::uint64_t handle) const {
        std::lock_guard lock(mutex_);
        auto slot = find(handle);
        if (!slot) return std::unexpected(std::move(slot.error()));
        return (*slot)->entry;
    }

    // The handle of the inserted entry, or none when the table has no room.
    std::optional<std::uint64_t> insert(std::uint8_t tag, std::shared_ptr<Entry> entry) {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            const std::uint32_t index = free_.back();
            free_.pop_back();
            Slot& s = slots_[index];
            if (index >= slot_limit || s.generation > last_generation) return std::nullopt;
            s.entry = std::move(entry);
            s.tag = tag;
            return make_handle(index, tag, kind_, s.generation);
        }
        if (slots_.size() >= slot_limit) return std::nullopt;
        slots_.push_back(Slot{std::move(entry), 1, tag});
        return make_handle(static_cast<std::uint32_t>(slots_.size() - 1), tag, kind_, 1);
    }

    // The removed entry; the table's reference is handed to the caller.
    Checked<std::shared_ptr<Entry>> remove(std::uint64_t handle) {
        std::lock_guard lock(mutex_);
        auto slot = find(handle);
        if (!slot) return std::unexpected(std::move(slot.error()));
        Slot& s = **slot;
        std::shared_ptr<Entry> out = std::move(s.entry);
        s.entry.reset();
        if (s.generation < last_generation) {
            ++s.generation;
            free_.push_back(split_handle(handle).slot);
        } else {
            s.generation = last_generation + 1;  // retired
        }
        return out;
    }

private:
    struct Slot {
        std::shared_ptr<Entry> entry;
        std::uint32_t generation = 1;
        std::uint8_t tag = 0;
    };
    Checked<const Slot*> find(std::uint64_t handle) const {
        const Parts p = split_handle(handle);
        if (p.kind > 8 || p.generation == 0) return std::unexpected(not_ours());
        if (p.kind != static_cast<std::uint8_t>(kind_)) return std::unexpected(wrong_kind(p.kind));
        if (p.slot >= slots_.size()) return std::unexpected(not_ours());
        const Slot& s = slots_[p.slot];
        if (s.generation != p.generation) return std::unexpected(gone());
        if (s.tag != p.tag) return std::unexpected(not_ours());
        if (!s.entry) return std::unexpected(gone());
        return &s;
    }
    Checked<Slot*> find(std::uint64_t handle) {
        auto found = static_cast<const HandleTable*>(this)->find(handle);
        if (!found) return std::unexpected(std::move(found.error()));
        return const_cast<Slot*>(*found);
    }

    Kind kind_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace kelvor::ffi

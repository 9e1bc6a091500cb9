#pragma once
// Generational handles for transactions, dialogs and reliable provisional
// responses, and the slab that hands them out. A handle names a slot and the
// generation the slot had when the value went in; once the value is removed
// the slot's generation moves on, so an old handle finds nothing instead of
// the slot's next occupant.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor {

// A (slot, generation) pair.
struct Raw {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    friend constexpr bool operator==(const Raw&, const Raw&) = default;
    friend constexpr auto operator<=>(const Raw&, const Raw&) = default;
};

enum class TransactionKind : std::uint8_t {
    InviteClient = 0,
    NonInviteClient = 1,
    InviteServer = 2,
    NonInviteServer = 3,
};

// "InviteClient", "NonInviteClient", ...
std::string_view transaction_kind_name(TransactionKind k) noexcept;
// "INVITE client", "non-INVITE client", ...
std::string_view transaction_kind_words(TransactionKind k) noexcept;

// The four kinds as types, so a handle of one kind cannot be passed for another.
struct InviteClient { static constexpr TransactionKind kind = TransactionKind::InviteClient; };
struct NonInviteClient { static constexpr TransactionKind kind = TransactionKind::NonInviteClient; };
struct InviteServer { static constexpr TransactionKind kind = TransactionKind::InviteServer; };
struct NonInviteServer { static constexpr TransactionKind kind = TransactionKind::NonInviteServer; };

std::string debug_handle(std::string_view prefix, Raw raw);

template <class K>
struct TransactionId {
    Raw raw;

    constexpr TransactionId() = default;
    constexpr explicit TransactionId(Raw r) : raw(r) {}

    static constexpr TransactionKind kind = K::kind;
    // "INVITE client#3.0"
    std::string debug() const { return debug_handle(transaction_kind_words(K::kind), raw); }
    friend constexpr bool operator==(const TransactionId&, const TransactionId&) = default;
    friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

using InviteClientId = TransactionId<InviteClient>;
using NonInviteClientId = TransactionId<NonInviteClient>;
using InviteServerId = TransactionId<InviteServer>;
using NonInviteServerId = TransactionId<NonInviteServer>;

// A transaction handle of any kind: the kind tag and the pair.
struct AnyTransactionId {
    TransactionKind kind = TransactionKind::InviteClient;
    Raw raw;

    constexpr AnyTransactionId() = default;
    constexpr AnyTransactionId(TransactionKind k, Raw r) : kind(k), raw(r) {}
    template <class K>
    constexpr AnyTransactionId(TransactionId<K> id) : kind(K::kind), raw(id.raw) {}  // NOLINT: widening is always safe

    // The handle of kind K, when this is one.
    template <class K>
    constexpr std::optional<TransactionId<K>> as() const {
        if (kind != K::kind) return std::nullopt;
        return TransactionId<K>(raw);
    }
    // "InviteClient(INVITE client#3.0)"
    std::string debug() const;
    friend constexpr bool operator==(const AnyTransactionId&, const AnyTransactionId&) = default;
    friend constexpr auto operator<=>(const AnyTransactionId&, const AnyTransactionId&) = default;
};

// An entry of the dialog table.
struct DialogId {
    Raw raw;

    constexpr DialogId() = default;
    constexpr explicit DialogId(Raw r) : raw(r) {}
    // "dialog#3.0"
    std::string debug() const { return debug_handle("dialog", raw); }
    friend constexpr bool operator==(const DialogId&, const DialogId&) = default;
    friend constexpr auto operator<=>(const DialogId&, const DialogId&) = default;
};

// One reliable provisional response: its dialog, its entry in the table of
// reliable provisionals and its RSeq number.
struct ProvisionalResponseId {
    DialogId dialog;
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    std::uint32_t rseq = 0;

    Raw raw() const noexcept { return Raw{slot, generation}; }
    // "dialog#1.0 rseq 5"
    std::string debug() const;
    friend constexpr bool operator==(const ProvisionalResponseId&, const ProvisionalResponseId&) = default;
    friend constexpr auto operator<=>(const ProvisionalResponseId&, const ProvisionalResponseId&) = default;
};

template <class T>
struct SlabInspector;  // tests only: reaches a slot's generation

// A growing array kept in blocks of about 16 KiB that never move. A table under load
// grows by one block at a time: a vector would double, copy every entry across and
// for a moment hold both arrays, and the pages of the new one are all touched at once.
// An entry's address also stays the same while the table grows.
template <class E>
class Blocks {
public:
    static constexpr std::size_t kPerBlock = std::bit_floor(std::max<std::size_t>(8, 16384 / sizeof(E)));

    E& operator[](std::size_t i) noexcept { return (*blocks_[i / kPerBlock])[i % kPerBlock]; }
    const E& operator[](std::size_t i) const noexcept { return (*blocks_[i / kPerBlock])[i % kPerBlock]; }
    std::size_t size() const noexcept { return size_; }
    void push_back(E e) {
        if (size_ % kPerBlock == 0) blocks_.push_back(std::make_unique<std::array<E, kPerBlock>>());
        (*this)[size_] = std::move(e);
        ++size_;
    }
    // Gives every block back.
    void clear() noexcept {
        std::vector<std::unique_ptr<std::array<E, kPerBlock>>>().swap(blocks_);
        size_ = 0;
    }

private:
    std::vector<std::unique_ptr<std::array<E, kPerBlock>>> blocks_;
    std::size_t size_ = 0;
};

// Entries that are occupied or vacant, each with a generation; vacant slots are
// reused most recently freed first.
template <class T>
class Slab {
public:
    static constexpr std::uint32_t kMaxGeneration = std::numeric_limits<std::uint32_t>::max();

    // Stores `value` and gives its handle.
    Raw insert(T value) {
        if (!free_.empty()) {
            std::uint32_t slot = free_.back();
            free_.pop_back();
            Entry& e = entries_[slot];
            e.value.emplace(std::move(value));
            ++len_;
            return Raw{slot, e.generation};
        }
        auto slot = static_cast<std::uint32_t>(
            std::min<std::size_t>(entries_.size(), std::numeric_limits<std::uint32_t>::max()));
        entries_.push_back(Entry{std::optional<T>(std::move(value)), floor_});
        ++len_;
        return Raw{slot, floor_};
    }

    // Takes the value of a live handle out; nothing for a stale or unknown one.
    std::optional<T> remove(Raw h) {
        Entry* e = live(h);
        if (e == nullptr) return std::nullopt;
        std::optional<T> out = std::move(e->value);
        e->value.reset();
        --len_;
        // A slot whose generation cannot rise any more is retired for good, so
        // no handle to it can ever come alive again.
        if (e->generation != kMaxGeneration) {
            ++e->generation;
            free_.push_back(h.slot);
        }
        if (len_ == 0 && entries_.size() > kKeptWhenEmpty) release();
        return out;
    }

    T* get(Raw h) noexcept {
        Entry* e = live(h);
        return e ? &*e->value : nullptr;
    }
    const T* get(Raw h) const noexcept {
        const Entry* e = live(h);
        return e ? &*e->value : nullptr;
    }
    T* get_mut(Raw h) noexcept { return get(h); }
    bool contains(Raw h) const noexcept { return live(h) != nullptr; }

    // The number of occupied entries.
    std::size_t len() const noexcept { return len_; }
    bool is_empty() const noexcept { return len_ == 0; }

    // Visits the occupied entries in slot order with their handles.
    template <class F>
    void for_each(F&& f) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].value) f(Raw{static_cast<std::uint32_t>(i), entries_[i].generation}, *entries_[i].value);
        }
    }
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].value) f(Raw{static_cast<std::uint32_t>(i), entries_[i].generation}, *entries_[i].value);
        }
    }

private:
    friend struct SlabInspector<T>;

    // A table a burst grew gives its memory back once it is empty again. Slots
    // made afterwards start above every generation handed out, so no old handle
    // comes alive; a slot retired for good keeps the table as it is.
    static constexpr std::size_t kKeptWhenEmpty = 64;
    void release() {
        std::uint32_t top = floor_;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].generation == kMaxGeneration) return;
            top = std::max(top, entries_[i].generation);
        }
        floor_ = top;  // every slot's generation was raised when it was vacated
        entries_.clear();
        std::vector<std::uint32_t>().swap(free_);
    }

    struct Entry {
        std::optional<T> value;
        std::uint32_t generation = 0;
    };

    Entry* live(Raw h) noexcept {
        if (h.slot >= entries_.size()) return nullptr;
        Entry& e = entries_[h.slot];
        return (e.value && e.generation == h.generation) ? &e : nullptr;
    }
    const Entry* live(Raw h) const noexcept { return const_cast<Slab*>(this)->live(h); }

    Blocks<Entry> entries_;
    std::vector<std::uint32_t> free_;
    std::size_t len_ = 0;
    std::uint32_t floor_ = 0;  // the generation of slots made from here on
};

}  // namespace kelvor

template <>
struct std::hash<kelvor::Raw> {
    std::size_t operator()(const kelvor::Raw& r) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{r.slot} << 32) | r.generation);
    }
};
template <class K>
struct std::hash<kelvor::TransactionId<K>> {
    std::size_t operator()(const kelvor::TransactionId<K>& id) const noexcept { return std::hash<kelvor::Raw>{}(id.raw); }
};
template <>
struct std::hash<kelvor::AnyTransactionId> {
    std::size_t operator()(const kelvor::AnyTransactionId& id) const noexcept {
        return std::hash<kelvor::Raw>{}(id.raw) * 31u + static_cast<std::size_t>(id.kind);
    }
};
template <>
struct std::hash<kelvor::DialogId> {
    std::size_t operator()(const kelvor::DialogId& id) const noexcept { return std::hash<kelvor::Raw>{}(id.raw); }
};
template <>
struct std::hash<kelvor::ProvisionalResponseId> {
    std::size_t operator()(const kelvor::ProvisionalResponseId& id) const noexcept {
        std::size_t h = std::hash<kelvor::DialogId>{}(id.dialog);
        h = h * 31u + std::hash<kelvor::Raw>{}(id.raw());
        return h * 31u + id.rseq;
    }
};

#include "kelvor-ffi/handle.hpp"

#include <array>

namespace kelvor::ffi {
namespace {

constexpr std::array<const char*, 9> phrases{
    "a stack",   "an account", "a call", "a call's media", "a subscription", "an announced call",
    "a dialog waiting to be resolved", "a message send", "a local conference"};

enum class TagState : std::uint8_t { Free, InUse, Retired };
struct Tag {
    TagState state = TagState::Free;
    std::uint32_t next_generation = 1;
};
struct Tags {
    std::mutex mutex;
    std::array<Tag, stack_tags> tags{};
};
Tags& tag_table() {
    static Tags t;
    return t;
}

}  // namespace

Refusal not_ours() { return Refusal{status::invalid_handle, "not a handle from this library"}; }
Refusal wrong_kind(std::uint8_t kind) {
    return Refusal{status::invalid_handle,
                   std::string("this handle names ") + phrases[kind] + ", and that is not what was asked for here"};
}
Refusal another_stacks() {
    return Refusal{status::invalid_handle,
                   "the handle was minted by another stack, and a handle names something only on the stack that "
                   "minted it"};
}
Refusal gone() { return Refusal{status::stale_handle, "what the handle named is gone"}; }

Checked<std::shared_ptr<TagLease>> TagLease::lease() {
    Tags& t = tag_table();
    std::lock_guard lock(t.mutex);
    for (std::size_t i = 0; i < t.tags.size(); ++i) {
        if (t.tags[i].state != TagState::Free) continue;
        t.tags[i].state = TagState::InUse;
        return std::shared_ptr<TagLease>(new TagLease(static_cast<std::uint8_t>(i), t.tags[i].next_generation));
    }
    return refuse(status::exhausted, "no stack tag is free: a process has " + std::to_string(stack_tags) +
                                         ", and a stack holds one from its creation until it is destroyed and no "
                                         "poll is still running on it");
}

TagLease::~TagLease() {
    Tags& t = tag_table();
    std::lock_guard lock(t.mutex);
    Tag& tag = t.tags[tag_];
    tag.next_generation = mark_ + 1;
    tag.state = mark_ >= last_generation ? TagState::Retired : TagState::Free;
}

Checked<Parts> NameTable::check(std::uint64_t handle) const {
    const Parts p = split_handle(handle);
    if (p.kind > 8 || p.generation == 0) return std::unexpected(not_ours());
    if (p.kind != static_cast<std::uint8_t>(kind_)) return std::unexpected(wrong_kind(p.kind));
    if (p.tag != lease_->tag() || p.generation < lease_->epoch()) return std::unexpected(another_stacks());
    return p;
}

Checked<std::uint32_t> NameTable::get(std::uint64_t handle) const {
    auto p = check(handle);
    if (!p) return std::unexpected(std::move(p.error()));
    if (p->slot >= entries_.size()) return std::unexpected(not_ours());
    const Entry& e = entries_[p->slot];
    if (e.generation != p->generation || !e.used) return std::unexpected(gone());
    return e.id;
}

std::optional<std::uint64_t> NameTable::find(std::uint32_t id) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.used && e.id == id) return make_handle(static_cast<std::uint32_t>(i), lease_->tag(), kind_, e.generation);
    }
    return std::nullopt;
}

bool NameTable::room() const {
    if (!free_.empty() && free_.back() < slot_limit && entries_[free_.back()].generation <= last_generation) return true;
    return entries_.size() < slot_limit && lease_->epoch() != 0 && lease_->epoch() <= last_generation;
}

std::optional<std::uint64_t> NameTable::name_of(std::uint32_t id) {
    if (auto known = find(id)) return known;
    std::uint32_t index = 0;
    if (!free_.empty() && free_.back() < slot_limit && entries_[free_.back()].generation <= last_generation) {
        index = free_.back();
        free_.pop_back();
    } else {
        if (!free_.empty()) free_.pop_back();  // unusable: never handed out again
        if (entries_.size() >= slot_limit || lease_->epoch() == 0 || lease_->epoch() > last_generation) {
            return std::nullopt;
        }
        entries_.push_back(Entry{false, 0, lease_->epoch()});
        index = static_cast<std::uint32_t>(entries_.size() - 1);
    }
    Entry& e = entries_[index];
    e.used = true;
    e.id = id;
    lease_->minted(e.generation);
    return make_handle(index, lease_->tag(), kind_, e.generation);
}

void NameTable::forget(std::uint32_t id) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (!e.used || e.id != id) continue;
        e.used = false;
        if (e.generation < last_generation) {
            ++e.generation;
            free_.push_back(static_cast<std::uint32_t>(i));
        } else {
            e.generation = last_generation + 1;
        }
        return;
    }
}

}  // namespace kelvor::ffi

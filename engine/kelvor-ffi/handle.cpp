/*
 * Turns a stack's ids into 64-bit handles packing slot, tag, kind and generation, and turns
 * handles back into ids or a refusal. A process-wide table holds the tags, and a stack leases one
 * under the table's mutex. The generation lists travel from that table into the lease, then into a
 * name table for each kind, and return the same way on destruction. That round trip lets a later
 * stack on the same tag tell its predecessor's handles from its own.
 */
#include "kelvor-ffi/handle.hpp"

#include <array>
#include <utility>

namespace kelvor::ffi {
namespace {

// Indexed by the kind number in a handle, so the order must follow the kinds; check() refuses
// kinds above 8 before wrong_kind() reads this.
constexpr std::array<const char*, 9> phrases{
    "a stack",   "an account", "a call", "a call's media", "a subscription", "an announced call",
    "a dialog waiting to be resolved", "a message send", "a local conference"};

// A tag keeps, per name kind, the generation each slot of that kind will carry next; a
// slot whose generations are spent is marked past the last and never named again.
struct Tag {
    bool in_use = false;
    std::array<std::vector<std::uint32_t>, name_kinds> generations{};
};
struct Tags {
    // Guards the tags only while a lease is taken or returned; name tables work on lists moved out
    // of here and never lock it.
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
// Used for a foreign tag and also for a generation below a slot's floor, which an earlier holder
// of the same tag handed out.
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
        Tag& tag = t.tags[i];
        if (tag.in_use) continue;
        tag.in_use = true;
        std::shared_ptr<TagLease> lease(new TagLease(static_cast<std::uint8_t>(i)));
        lease->generations_ = std::move(tag.generations);
        // A moved-from vector's contents are unspecified, so the lists are reset explicitly while
        // the lease owns them.
        tag.generations = {};
        return lease;
    }
    return refuse(status::exhausted, "no stack tag is free: a process has " + std::to_string(stack_tags) +
                                         ", and a stack holds one from its creation until it is destroyed and no "
                                         "poll is still running on it");
}

TagLease::~TagLease() {
    Tags& t = tag_table();
    std::lock_guard lock(t.mutex);
    Tag& tag = t.tags[tag_];
    // The lists go back before the tag is marked free, under one lock, so the next lease picks up
    // where this one ended.
    tag.generations = std::move(generations_);
    tag.in_use = false;
}

// Leaves an empty list behind: a second take of the same kind before give_back() would start with
// no history.
std::vector<std::uint32_t> TagLease::take(Kind kind) {
    return std::exchange(generations_[static_cast<std::size_t>(kind)], {});
}

void TagLease::give_back(Kind kind, std::vector<std::uint32_t> generations) {
    generations_[static_cast<std::size_t>(kind)] = std::move(generations);
}

// The slots come from the tag as the last stack on it left them; the lowest free index is
// named first.
NameTable::NameTable(std::shared_ptr<TagLease> lease, Kind kind) : lease_(std::move(lease)), kind_(kind) {
    const std::vector<std::uint32_t> generations = lease_->take(kind_);
    entries_.reserve(generations.size());
    // Generation and floor start equal, so anything below the floor predates this table.
    for (std::uint32_t g : generations) entries_.push_back(Entry{false, 0, g, g});
    // Pushed from high to low because name_of() pops from the back: three usable slots are stored
    // as 2, 1, 0. Spent slots stay in entries_ to keep the indexes aligned.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        if (entries_[i].generation <= last_generation) free_.push_back(static_cast<std::uint32_t>(i));
    }
}

// Every slot leaves past the generations this stack handed out on it: a slot still in use
// moves on by one, or is spent when it has none left.
NameTable::~NameTable() {
    std::vector<std::uint32_t> generations;
    generations.reserve(entries_.size());
    for (const Entry& e : entries_) {
        generations.push_back(e.used ? (e.generation < last_generation ? e.generation + 1 : last_generation + 1)
                                     : e.generation);
    }
    lease_->give_back(kind_, std::move(generations));
}

Checked<Parts> NameTable::check(std::uint64_t handle) const {
    const Parts p = split_handle(handle);
    if (p.kind > 8 || p.generation == 0) return std::unexpected(not_ours());
    if (p.kind != static_cast<std::uint8_t>(kind_)) return std::unexpected(wrong_kind(p.kind));
    if (p.tag != lease_->tag()) return std::unexpected(another_stacks());
    return p;
}

Checked<std::uint32_t> NameTable::get(std::uint64_t handle) const {
    auto p = check(handle);
    if (!p) return std::unexpected(std::move(p.error()));
    if (p->slot >= entries_.size()) return std::unexpected(not_ours());
    const Entry& e = entries_[p->slot];
    // A slot inherited at generation 6 has floor 6, so a handle with 5 is another stack's; once
    // forget() moves the slot to 7, a handle with 6 is gone.
    if (p->generation < e.floor) return std::unexpected(another_stacks());
    if (e.generation != p->generation || !e.used) return std::unexpected(gone());
    return e.id;
}

std::optional<std::uint64_t> NameTable::find(std::uint32_t id) const {
    const auto slot = slots_.find(id);
    if (slot == slots_.end()) return std::nullopt;
    return make_handle(slot->second, lease_->tag(), kind_, entries_[slot->second].generation);
}

bool NameTable::reusable() const {
    return !free_.empty() && free_.back() < slot_limit && entries_[free_.back()].generation <= last_generation;
}

// Tells whether a new id could be named; an id already named still gets its handle from name_of()
// when this is false.
bool NameTable::room() const { return reusable() || entries_.size() < slot_limit; }

[[gnu::hot]] std::optional<std::uint64_t> NameTable::name_of(std::uint32_t id) {
    if (auto known = find(id)) return known;
    std::uint32_t index = 0;
    if (reusable()) {
        index = free_.back();
        free_.pop_back();
    } else {
        if (!free_.empty()) free_.pop_back();  // unusable: never handed out again
        if (entries_.size() >= slot_limit) return std::nullopt;
        entries_.push_back(Entry{});
        index = static_cast<std::uint32_t>(entries_.size() - 1);
    }
    Entry& e = entries_[index];
    e.used = true;
    e.id = id;
    // Reusing the node kept by forget() avoids allocating another; its key can be changed because
    // it is outside the map, and the failed find() above means the id is not a duplicate.
    if (spare_) {
        spare_.key() = id;
        spare_.mapped() = index;
        slots_.insert(std::move(spare_));
    } else {
        slots_.emplace(id, index);
    }
    return make_handle(index, lease_->tag(), kind_, e.generation);
}

void NameTable::forget(std::uint32_t id) {
    const auto slot = slots_.find(id);
    if (slot == slots_.end()) return;
    // Copied out before extract() removes the element from the map.
    const std::uint32_t i = slot->second;
    auto node = slots_.extract(slot);
    if (!spare_) spare_ = std::move(node);
    Entry& e = entries_[i];
    e.used = false;
    if (e.generation < last_generation) {
        // Advancing here makes old handles stale: after a slot goes from 4 to 5, get() refuses a
        // handle carrying 4. The slot goes to the back of free_, so it is the next one reused.
        ++e.generation;
        free_.push_back(i);
    } else {
        e.generation = last_generation + 1;
    }
}

}  // namespace kelvor::ffi

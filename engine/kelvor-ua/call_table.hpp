#pragma once
// The live calls by handle, and when each call's timers are next due.
//
// `CallTable` is an ordered map that remembers which calls were reached for writing since
// the agent last read their deadlines: a call is only ever changed through `find`, `at`,
// an insertion or an erasure, so those are the calls whose deadlines may have moved.
// A walk over the table sees the calls read-only; a walk that changes calls reaches each
// one it changes through `at`.
//
// `CallDeadlines` keeps, for every call and every kind of timer, the instant it is next
// due, ordered by instant, so a wake-up reads the earliest in O(1) and takes the due calls
// in O(log n) each, instead of walking every call.
//
// `CallKeys` keeps, read again for the same touched calls, the keys a request or an
// answer finds its calls by: the INVITE a call's branch came from, the reliable
// provisional it waits to have acknowledged, whether a hold or resume waits to go. A
// PRACK, a final answer to a forked INVITE or an answered offer finds its calls there in
// O(log n) instead of walking every call.

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvor-base/handles.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-ua/handles.hpp"

namespace kelvor::ua {

struct CallHandleHash {
    std::size_t operator()(CallHandle h) const noexcept { return std::hash<std::uint32_t>{}(h.value); }
};

template <class Record>
class CallTable {
public:
    using Map = std::map<CallHandle, Record>;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    iterator find(CallHandle h) {
        auto it = map_.find(h);
        if (it != map_.end()) touched_.insert(h);
        return it;
    }
    const_iterator find(CallHandle h) const { return map_.find(h); }
    Record& at(CallHandle h) {
        Record& r = map_.at(h);
        touched_.insert(h);
        return r;
    }
    const Record& at(CallHandle h) const { return map_.at(h); }
    bool contains(CallHandle h) const { return map_.contains(h); }
    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }

    // Walks are read-only; see above.
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    iterator end() { return map_.end(); }

    template <class R>
    std::pair<iterator, bool> insert_or_assign(CallHandle h, R&& record) {
        touched_.insert(h);
        return map_.insert_or_assign(h, std::forward<R>(record));
    }
    std::size_t erase(CallHandle h) {
        touched_.insert(h);
        return map_.erase(h);
    }
    iterator erase(iterator it) {
        touched_.insert(it->first);
        return map_.erase(it);
    }

    // Marks a call whose deadlines are to be read again.
    void touch(CallHandle h) { touched_.insert(h); }
    // The calls reached for writing since the last take, in no particular order.
    std::vector<CallHandle> take_touched() {
        if (touched_.empty()) return {};
        std::vector<CallHandle> out(touched_.begin(), touched_.end());
        // One by one: `clear` would wipe every bucket the largest burst ever needed.
        for (CallHandle h : out) touched_.erase(h);
        return out;
    }

private:
    Map map_;
    std::unordered_set<CallHandle, CallHandleHash> touched_;
};

class CallDeadlines {
public:
    enum Kind : std::size_t {
        InCall,   // re-offer retries and the session timer
        OwedBye,  // a BYE owed since the connection went down
        Refer,    // an implicit refer subscription's expiry
        kKinds
    };

    // Records when `call` is next due for `kind`; none takes it out.
    void set(CallHandle call, Kind kind, std::optional<Instant> at) {
        auto slot = slots_.find(call);
        if (slot == slots_.end()) {
            if (!at) return;
            slot = slots_.try_emplace(call).first;
        }
        auto& held = slot->second[kind];
        if (held == at) return;
        if (held) order_[kind].erase({*held, call});
        held = at;
        if (at) order_[kind].insert({*at, call});
        if (!slot->second[InCall] && !slot->second[OwedBye] && !slot->second[Refer]) slots_.erase(slot);
    }

    // The calls with a deadline of `kind`, in handle order.
    std::vector<CallHandle> holders(Kind kind) const {
        std::vector<CallHandle> out;
        out.reserve(order_[kind].size());
        for (const auto& [at, call] : order_[kind]) out.push_back(call);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::optional<Instant> earliest(Kind kind) const {
        if (order_[kind].empty()) return std::nullopt;
        return order_[kind].begin()->first;
    }

    // The calls due for `kind` by `now`, taken out; the caller reads them again afterwards.
    // With `after`, only the calls whose handles come after it are taken.
    template <class Out>
    void take_due(Kind kind, Instant now, Out& out, std::optional<CallHandle> after = std::nullopt) {
        auto& order = order_[kind];
        for (auto it = order.begin(); it != order.end() && !(now < it->first);) {
            const CallHandle h = it->second;
            if (after && !(*after < h)) {
                ++it;
                continue;
            }
            it = order.erase(it);
            auto slot = slots_.find(h);
            slot->second[kind].reset();
            if (!slot->second[InCall] && !slot->second[OwedBye] && !slot->second[Refer]) slots_.erase(slot);
            out.insert(out.end(), h);
        }
    }

private:
    std::array<std::set<std::pair<Instant, CallHandle>>, kKinds> order_;
    std::unordered_map<CallHandle, std::array<std::optional<Instant>, kKinds>, CallHandleHash> slots_;
};

class CallKeys {
public:
    struct Keys {
        std::optional<InviteClientId> branch;           // the INVITE the call's branch came from
        std::optional<ProvisionalResponseId> watched;   // the reliable provisional it waits on
        bool hold_waiting = false;                      // a hold or resume queued behind a change
        friend bool operator==(const Keys&, const Keys&) = default;
    };

    // Records `call`'s keys as they are now; a call that is gone has none.
    void set(CallHandle call, const Keys& keys) {
        auto slot = keys_.find(call);
        const Keys none{};
        const Keys& held = slot == keys_.end() ? none : slot->second;
        if (held == keys) return;
        if (held.branch != keys.branch) {
            if (held.branch) {
                auto b = branches_.find(*held.branch);
                b->second.erase(call);
                if (b->second.empty()) branches_.erase(b);
            }
            if (keys.branch) branches_[*keys.branch].insert(call);
        }
        if (held.watched != keys.watched) {
            if (held.watched) watched_.erase(*held.watched);
            if (keys.watched) watched_.insert_or_assign(*keys.watched, call);
        }
        if (held.hold_waiting != keys.hold_waiting) {
            if (keys.hold_waiting) holds_.insert(call);
            else holds_.erase(call);
        }
        if (keys == none) keys_.erase(call);
        else keys_.insert_or_assign(call, keys);
    }

    // The calls whose branches came from `invite`, in handle order.
    std::vector<CallHandle> branches(InviteClientId invite) const {
        auto b = branches_.find(invite);
        if (b == branches_.end()) return {};
        return {b->second.begin(), b->second.end()};
    }
    // The call that waits for `provisional` to be acknowledged.
    std::optional<CallHandle> watching(const ProvisionalResponseId& provisional) const {
        auto w = watched_.find(provisional);
        if (w == watched_.end()) return std::nullopt;
        return w->second;
    }
    // The calls with a hold or resume queued, in handle order.
    std::vector<CallHandle> holds_waiting() const { return {holds_.begin(), holds_.end()}; }

private:
    std::unordered_map<CallHandle, Keys, CallHandleHash> keys_;
    std::map<InviteClientId, std::set<CallHandle>> branches_;
    std::map<ProvisionalResponseId, CallHandle> watched_;
    std::set<CallHandle> holds_;
};

}  // namespace kelvor::ua

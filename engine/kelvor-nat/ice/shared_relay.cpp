/*
 * Shares one TURN client between holders, each with an entry in the pool that carries its event
 * queue, its peers and its wake time. Work on the client is done under the pool's mutex, and
 * spread() then drains the client's events into the holders' queues. The mutex is not recursive:
 * spread() and holder() expect it to be held already, while the public methods that need it take
 * it themselves. A Held that was moved from has no pool, so its methods must test `moved_` before
 * they touch the mutex.
 */
#include "kelvor-nat/ice/shared_relay.hpp"

#include <algorithm>
#include <limits>

namespace kelvor::nat::ice::full::shared {

SharedRelay::SharedRelay(turn::TurnClient client, const SocketAddr& server, RelayTransport transport)
    : pool_(std::make_shared<Pool>(std::move(client), server, transport)) {
    // What the client raised before it was shared (its `Allocated`) belongs to nobody:
    // a holder learns the relayed address from the relay itself.
    std::lock_guard lock(pool_->mutex);
    while (pool_->client.poll_event()) {
    }
}

std::optional<SocketAddr> SharedRelay::relayed(const IpAddr& like) const {
    std::lock_guard lock(pool_->mutex);
    if (pool_->taken) return std::nullopt;
    for (const SocketAddr& a : pool_->client.relayed_addresses())
        if (a.ip.is_v4() == like.is_v4()) return a;
    return std::nullopt;
}

std::optional<SocketAddr> SharedRelay::mapped() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->client.mapped_address();
}

bool SharedRelay::is_allocated() const {
    std::lock_guard lock(pool_->mutex);
    return !pool_->taken && pool_->client.is_allocated();
}

std::size_t SharedRelay::holders() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->holders.size();
}

std::uint64_t SharedRelay::dropped_events() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->dropped_events;
}

Held SharedRelay::hold() const {
    std::lock_guard lock(pool_->mutex);
    // Once the client is handed back, a new holder starts out released and gets no entry in the
    // pool, so its drop() and remove() do nothing.
    if (pool_->taken) return Held(*this, pool_->next_holder++, true);
    const std::uint64_t id = pool_->next_holder++;
    pool_->holders.push_back(Holder{{}, {}, std::nullopt, id});
    return Held(*this, id);
}

std::optional<turn::TurnClient> SharedRelay::into_parts(SharedRelay relay) {
    // The local pointer is declared before the lock guard, so the mutex is unlocked before the
    // pool can be destroyed. The handle passed in is used up even when the answer is none; other
    // copies still reach the pool.
    std::shared_ptr<Pool> pool = std::move(relay.pool_);
    if (!pool) return std::nullopt;
    std::lock_guard lock(pool->mutex);
    // Handles of agents that let go may remain; they no longer use the client.
    if (!pool->holders.empty() || pool->taken) return std::nullopt;
    pool->taken = true;
    return std::move(pool->client);
}

Held::Held(Held&& other) noexcept
    : relay_(std::move(other.relay_)), id_(other.id_), released_(other.released_), moved_(other.moved_) {
    // Stops the source's destructor from reaching through the pool pointer it has just given away.
    other.moved_ = true;
}

Held& Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        // The old entry must leave its pool before `relay_` is overwritten; left behind, it would
        // keep collecting events and block into_parts() for good.
        drop();
        relay_ = std::move(other.relay_);
        id_ = other.id_;
        released_ = other.released_;
        moved_ = other.moved_;
        other.moved_ = true;
    }
    return *this;
}

Held::~Held() { drop(); }

// Takes the entry out without telling the client: permissions stay in place and no allocation is
// deleted, unlike in remove().
void Held::drop() {
    if (moved_ || released_) return;
    std::lock_guard lock(relay_.pool_->mutex);
    std::erase_if(relay_.pool_->holders, [&](const Holder& h) { return h.id == id_; });
    released_ = true;
}

// The pointer is good while the lock is held, since adding or erasing a holder can move the
// others. Null after the entry is gone.
Holder* Held::holder() {
    for (Holder& h : relay_.pool_->holders)
        if (h.id == id_) return &h;
    return nullptr;
}

const Holder* Held::holder() const {
    for (const Holder& h : relay_.pool_->holders)
        if (h.id == id_) return &h;
    return nullptr;
}

// Each holder gets its own copy, so a slow one loses its own oldest events and no one else's. With
// 64 queued, the next event pushes out the first and adds one to the shared count, which stops at
// its maximum instead of wrapping. Without holders the events are discarded.
void Held::spread(std::optional<Instant> now) {
    Pool& p = *relay_.pool_;
    while (auto e = p.client.poll_event()) {
        for (Holder& h : p.holders) {
            if (h.events.size() >= kHolderEvents) {
                h.events.pop_front();
                if (p.dropped_events != std::numeric_limits<std::uint64_t>::max()) ++p.dropped_events;
            }
            h.events.push_back(*e);
            // The wake makes deadline() fall due for agents other than the one that did the work;
            // an earlier wake is kept.
            if (now && !h.wake) h.wake = now;
        }
    }
}

std::optional<turn::Event> Held::next_event() {
    if (moved_) return std::nullopt;
    std::lock_guard lock(relay_.pool_->mutex);
    Holder* h = holder();
    if (h == nullptr || h->events.empty()) return std::nullopt;
    turn::Event e = std::move(h->events.front());
    h->events.pop_front();
    if (h->events.empty()) h->wake.reset();
    return e;
}

bool Held::remember_peer(const IpAddr& ip) {
    if (moved_) return false;
    std::lock_guard lock(relay_.pool_->mutex);
    Holder* h = holder();
    if (h == nullptr) return false;
    // The lookup comes before the limit, so a peer already listed is confirmed even when the list
    // is full.
    if (std::find(h->peers.begin(), h->peers.end(), ip) != h->peers.end()) return true;
    if (h->peers.size() >= kHolderPeers) return false;
    h->peers.push_back(ip);
    return true;
}

void Held::remove(Instant now) {
    if (moved_ || released_) return;
    released_ = true;
    std::lock_guard lock(relay_.pool_->mutex);
    Pool& p = *relay_.pool_;
    auto it = std::find_if(p.holders.begin(), p.holders.end(), [&](const Holder& h) { return h.id == id_; });
    if (it == p.holders.end()) return;
    // The peers are moved out because erasing the entry destroys them, and the entry must be gone
    // before the others are asked what they still want. If A lists X and Y and B lists Y, removing
    // A withdraws X and leaves Y.
    std::vector<IpAddr> peers = std::move(it->peers);
    p.holders.erase(it);
    if (!p.holders.empty()) {
        for (const IpAddr& ip : peers) {
            const bool wanted = std::any_of(p.holders.begin(), p.holders.end(), [&](const Holder& h) {
                return std::find(h.peers.begin(), h.peers.end(), ip) != h.peers.end();
            });
            if (!wanted) p.client.withdraw(ip, now);
        }
    } else if (p.client.is_allocated()) {
        (void)p.client.delete_allocation(now);
    }
    // Passes on what the withdrawals raised to the holders that remain; this one is no longer
    // among them.
    spread(now);
}

std::optional<Instant> Held::deadline() const {
    if (moved_ || released_) return std::nullopt;
    std::lock_guard lock(relay_.pool_->mutex);
    std::optional<Instant> d = relay_.pool_->client.deadline();
    if (const Holder* h = holder(); h && h->wake && (!d || *h->wake < *d)) d = h->wake;
    return d;
}

bool Held::due(Instant now) const {
    // deadline() takes the lock itself, so this must not be called with the lock held.
    auto d = deadline();
    return d && *d <= now;
}

bool Held::is_allocated() const {
    if (moved_) return false;
    std::lock_guard lock(relay_.pool_->mutex);
    return !relay_.pool_->taken && relay_.pool_->client.is_allocated();
}

}  // namespace kelvor::nat::ice::full::shared

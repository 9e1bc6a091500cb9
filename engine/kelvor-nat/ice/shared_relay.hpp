// One TURN allocation that several agents hold at once: the agents of a call's
// forked branches all offer the relayed candidate of the media socket they share.
// The client sits behind a lock in a pool; every agent holds it through a `Held`
// of its own, which gets its own copy of the client's events. The allocation is
// deleted on the server only when the last holder lets go with `remove`; a holder
// that is merely dropped leaves the client alive, so it can be handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-nat/ice/candidate.hpp"
#include "kelvor-nat/turn/client.hpp"

namespace kelvor::nat::ice::full::shared {

// Events a holder keeps until its agent takes them; the oldest goes beyond this.
inline constexpr std::size_t kHolderEvents = 64;
// Peer addresses one holder asks permissions for: as many as an agent takes remote
// candidates, with room for learnt ones.
inline constexpr std::size_t kHolderPeers = 64;

struct Holder {
    std::deque<turn::Event> events;
    std::vector<IpAddr> peers;
    std::optional<Instant> wake;
    std::uint64_t id = 0;
};

struct Pool {
    Pool(turn::TurnClient c, const SocketAddr& s, RelayTransport t) : client(std::move(c)), server(s), transport(t) {}
    std::mutex mutex;
    turn::TurnClient client;
    std::vector<Holder> holders;
    std::uint64_t next_holder = 0;
    SocketAddr server;
    RelayTransport transport;
    std::uint64_t dropped_events = 0;
    // The client was handed back whole; the pool is an empty shell from then on.
    bool taken = false;
};

class Held;

class SharedRelay {
public:
    SharedRelay(turn::TurnClient client, const SocketAddr& server, RelayTransport transport);

    const SocketAddr& server() const { return pool_->server; }
    RelayTransport transport() const { return pool_->transport; }
    // The relayed address of the family of `like`, when the allocation has one.
    std::optional<SocketAddr> relayed(const IpAddr& like) const;
    std::optional<SocketAddr> mapped() const;
    bool is_allocated() const;
    std::size_t holders() const;
    std::uint64_t dropped_events() const;
    // A new holder; the events queued before it are not its own.
    Held hold() const;
    // The client, when no holder is left; once taken, the relay holds nothing.
    static std::optional<turn::TurnClient> into_parts(SharedRelay relay);

private:
    friend class Held;
    std::shared_ptr<Pool> pool_;
};

class Held {
public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Dropping a holder that was not removed leaves the allocation as it is.
    ~Held();

    const SharedRelay& relay() const { return relay_; }
    std::uint64_t id() const { return id_; }
    bool released() const { return released_; }

    // Runs `work` on the client under the pool's lock, then copies the client's new
    // events to every holder (waking those whose queue was empty when `now` is given).
    template <class Work>
    decltype(auto) with(Work&& work, std::optional<Instant> now) {
        std::lock_guard lock(relay_.pool_->mutex);
        if constexpr (std::is_void_v<decltype(work(relay_.pool_->client))>) {
            work(relay_.pool_->client);
            spread(now);
        } else {
            decltype(auto) answer = work(relay_.pool_->client);
            spread(now);
            return answer;
        }
    }
    template <class Work>
    decltype(auto) look(Work&& work) const {
        std::lock_guard lock(relay_.pool_->mutex);
        return work(static_cast<const turn::TurnClient&>(relay_.pool_->client));
    }
    // This holder's oldest event; when that empties its queue, its wake goes.
    std::optional<turn::Event> next_event();
    // Whether the IP is among the holder's peers, adding it when there is room.
    bool remember_peer(const IpAddr& ip);
    // Removes the holder: the permissions only it wanted are withdrawn, and the last
    // holder's removal deletes the allocation on the server.
    void remove(Instant now);
    // The client's next timer or this holder's wake, whichever comes first.
    std::optional<Instant> deadline() const;
    bool due(Instant now) const;
    bool is_allocated() const;

private:
    friend class SharedRelay;
    Held(SharedRelay relay, std::uint64_t id, bool released = false)
        : relay_(std::move(relay)), id_(id), released_(released) {}
    // Under the lock.
    void spread(std::optional<Instant> now);
    Holder* holder();
    const Holder* holder() const;
    void drop();

    SharedRelay relay_;
    std::uint64_t id_ = 0;
    bool released_ = false;
    bool moved_ = false;
};

}  // namespace kelvor::nat::ice::full::shared

// Gathering server-reflexive candidates for the full agent: which host addresses
// may be used at all, the retransmission time-out gathering runs with, one
// Binding request per host address and STUN server (a `Gatherer`), and how a
// mapped address becomes a candidate of the agent. The agent owns the queues,
// the transaction ids and the events; this module hands it what to send and
// what was learnt, and keeps the gatherers' timers and refreshes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-nat/ice/candidate.hpp"
#include "kelvor-nat/stun/binding.hpp"
#include "kelvor-nat/stun/message.hpp"

namespace kelvor::nat::ice::full::gather {

// A host address the agent may gather from: port not 0; IPv4 not 0.0.0.0,
// 255.255.255.255, loopback or multicast; IPv6 not ::, ::1, multicast, site-local,
// IPv4-compatible or IPv4-mapped. Link-local addresses are usable.
bool usable_host(const SocketAddr& address) noexcept;

// The number of server requests gathering makes: over the bases, the STUN
// servers of the base's family plus twice the TURN servers of its family.
std::uint64_t server_load(std::span<const SocketAddr> bases, std::span<const SocketAddr> stun_servers,
                          std::span<const SocketAddr> turn_servers) noexcept;

// The retransmission time-out of gathering requests: pacing x load, at least
// 500 ms (also when the product does not fit).
Duration retransmission_timeout(Duration pacing, std::uint64_t load) noexcept;

// How gatherers' Binding clients run: no SOFTWARE, no credentials, FINGERPRINT,
// 7 transmissions and a last wait of 16 x `rto`.
stun::BindingConfig gatherer_config(Duration rto);

// A Binding indication with this id and FINGERPRINT only (keepalives), or none.
std::optional<std::vector<std::uint8_t>> binding_indication(const stun::TransactionId& id);

// One host address the agent gathers from, as far as gathering needs it.
struct GatherBase {
    SocketAddr address;
    std::size_t stream = 0;
    ComponentId component = kRtp;
    std::uint16_t local_preference = 0;
};

// A server-reflexive candidate about to be added (`add_reflexive`).
struct Reflexive {
    GatherBase base;
    SocketAddr mapped;
    // The STUN or TURN server it was learnt from, for the foundation.
    std::optional<IpAddr> server;
    std::uint16_t local_preference = 0;
};

// Adds the server-reflexive candidate to the agent's list, numbering its foundation
// in `foundations`; answers whether a candidate was added. A candidate of the same
// stream, component, address and base already there stays, except that a
// server-reflexive one of lower priority takes the new priority, foundation and
// local preference while the agent does not trickle.
bool add_reflexive(std::vector<LocalCandidate>& candidates, FoundationTable& foundations, const Reflexive& reflexive,
                   bool trickle);

enum class GathererState : std::uint8_t { Queued, Outstanding, Over };

// One server-reflexive request: one base and one STUN server.
struct Gatherer {
    stun::BindingClient client;
    std::optional<Instant> refresh_at;
    SocketAddr server;
    std::size_t base = 0;  // index into the bases given to `Gatherers::plan`
    std::uint16_t local_preference = 0;
    bool refreshing = false;
    GathererState state = GathererState::Queued;
};

// What the gatherers hand the agent.
struct GatherStep {
    // Request bytes to send from the base's address to the server over UDP.
    struct Transmit {
        std::size_t base = 0;
        SocketAddr server;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Transmit> transmits;
    // A first mapped address of a gatherer: add it with `add_reflexive` and
    // announce it when that added a candidate.
    std::vector<Reflexive> learnt;
};

// The agent's gatherers: at most one per base and configured STUN server, so
// bounded by the agent's own configuration.
class Gatherers {
public:
    // Queues one gatherer per base and STUN server of the base's family, in base
    // order then configuration order, with local preference base - j for the
    // j-th server of that family (j from 1).
    void plan(std::span<const GatherBase> bases, std::span<const SocketAddr> stun_servers,
              const LocalPreferences& preferences, Duration rto);
    // A further gatherer (a TURN server refusing an allocation for quota): queued
    // with the given local preference.
    void add(std::size_t base, const SocketAddr& server, std::uint16_t local_preference, Duration rto);

    // The pacer's gathering step: the first queued gatherer starts with `id`.
    // Answers whether one started.
    bool start_next(const stun::TransactionId& id, Instant now, GatherStep& step);

    // The gatherer a datagram from `from` to `base_address` answers, if one waits.
    std::optional<std::size_t> waiting_for(const SocketAddr& base_address, const SocketAddr& from) const;
    // Whether some gatherer of that base asks `server`, whatever its state.
    bool serves(const SocketAddr& base_address, const SocketAddr& server) const noexcept;
    // A datagram from the gatherer's server; answers whether its client took it.
    bool on_datagram(std::size_t gatherer, stun::Bytes datagram, Instant now, GatherStep& step);

    // Client timers, and refreshes of bindings that succeeded once while the agent
    // has not concluded. `take_id` gives a transaction id or none.
    template <class TakeId>
    void handle_timeout(Instant now, bool concluded, TakeId&& take_id, GatherStep& step) {
        for (std::size_t i = 0; i < list_.size(); ++i) {
            Gatherer& g = list_[i];
            if (g.client.deadline() && *g.client.deadline() <= now) progress(i, g.client.on_timeout(now), now, step);
            if (!concluded && g.refreshing && g.refresh_at && *g.refresh_at <= now) {
                auto id = take_id();
                if (!id) continue;
                g.refresh_at.reset();
                progress(i, g.client.start(*id, now), now, step);
            }
        }
    }

    // Gathering ends: every queued or outstanding gatherer is over, its client
    // replaced by an idle one so that an answer still on its way is ignored.
    void finish();

    // True when no gatherer is queued or outstanding.
    bool settled() const noexcept;
    bool has_queued() const noexcept;
    // The earliest client timer, and refresh while the agent has not concluded.
    std::optional<Instant> deadline(bool concluded) const noexcept;

    void set_keepalive_interval(Duration interval) noexcept { keepalive_ = interval; }
    std::span<const Gatherer> list() const noexcept { return list_; }

private:
    void progress(std::size_t index, const stun::BindingProgress& answer, Instant now, GatherStep& step);

    std::vector<Gatherer> list_;
    std::vector<GatherBase> bases_;
    Duration keepalive_{15, 0};
};

}  // namespace kelvor::nat::ice::full::gather

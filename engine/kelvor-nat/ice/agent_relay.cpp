// The agent's TURN relays: its own allocations, begun by the pacer while gathering
// for every host address and configured TURN server, and a relay lent by the media
// socket, each join a stream as a relayed candidate; permissions follow the remote
// candidates; checks and media from the relayed candidate are wrapped for the
// server, and what the server relays back arrives on that candidate. Relays are
// given up, or handed back whole, when the agent ends.
#include <algorithm>

#include "kelvor-nat/ice/agent.hpp"

namespace kelvor::nat::ice {

namespace {

// free_at adds this to concluded_at_. From that moment run_relays may give up relays that no
// selected pair and no previous route still uses.
constexpr Duration kReleaseAfterConclusion{3, 0};
// How long an own allocation's client waits for a stream transaction.
constexpr Duration kTurnStreamTimeout = Duration::from_millis(39'500);
// The Binding client that asks a TURN server which refused an allocation for
// the mapping alone.
constexpr Duration kFallbackRto = Duration::from_millis(500);
// Channels one relay binds for media: one per selected remote is what is needed.
constexpr std::size_t kChannelsPerRelay = 8;
// Events a drain acts on in one go; a holder keeps at most 64 anyway.
constexpr int kDrainRounds = 1024;

// Copies only the family and leaves the rest at its default. A relayed candidate needs a related
// address even when the server told no mapping, and this gives one of the same family as the
// relayed address.
IpAddr unspecified_like(const IpAddr& ip) {
    IpAddr out;
    out.family = ip.family;
    return out;
}

}  // namespace

// Joins a relay that is allocated already, so it starts out Settled and takes no turn of the
// pacer. Every check that can refuse comes before relay.hold(), so an error return leaves the
// agent's allocations and candidates as they were.
std::expected<void, IceError> IceAgent::add_shared_relay(std::size_t stream, ComponentId component,
                                                         const SocketAddr& base, const full::shared::SharedRelay& relay,
                                                         Instant now) {
    if (auto allowed = may_add(stream); !allowed) return std::unexpected(allowed.error());
    auto b = std::find_if(bases_.begin(), bases_.end(), [&](const Base& x) {
        return x.stream == stream && x.component == component && x.address == base;
    });
    if (gathering_ == GatheringState::NotStarted || b == bases_.end()) return std::unexpected(IceError::UnknownBase);
    if (allocations_.size() >= kServers) return std::unexpected(IceError::TooMany);
    auto relayed = relay.relayed(b->address.ip);
    if (!relayed) return std::unexpected(IceError::NotAllocated);
    const LocalPreferences preferences(config_.stun_servers.size(), config_.turn_servers.size());
    Allocation a(relay.hold());
    a.keepalive_at = now.plus(config_.keepalive_interval);
    a.server = relay.server();
    a.transport = relay.transport();
    a.base = static_cast<std::size_t>(b - bases_.begin());
    a.relay_preference = preferences.handed_in(b->local_preference);
    a.reflexive_preference = preferences.shared_relay_mapped(b->local_preference);
    a.state = AllocationState::Settled;
    // The allocation has to be in the vector before add_relayed_candidate, because the candidate
    // and the allocation refer to each other by index. Pairing and permissions come last since
    // both work from the candidate added in between.
    allocations_.push_back(std::move(a));
    const std::size_t index = allocations_.size() - 1;
    add_relayed_candidate(index, *relayed, relay.mapped());
    drain_relay(index, now);
    pair_late(stream, now);
    permit_remotes(stream, now);
    return {};
}

// Only plans: nothing is sent until start_allocation finds the entry Unstarted. The agent's own
// client is wrapped in a SharedRelay as a lent one is, so the code below reaches both through
// a.held and does not tell them apart.
void IceAgent::plan_allocation(std::size_t base, const TurnServer& server, std::uint16_t relay_preference,
                               std::uint16_t reflexive_preference, Duration rto) {
    turn::TurnConfig config;
    if (server.username)
        config.credentials.emplace(stun::Bytes(reinterpret_cast<const std::uint8_t*>(server.username->data()),
                                               server.username->size()),
                                   server.password.bytes());
    config.rto = rto;
    // STUN's usual retransmission values. With an rto of 500 ms and doubling waits the seven sends
    // go out at 0, 500, 1500, 3500, 7500, 15500 and 31500 ms, and the last wait is 16 * 500 = 8000
    // ms, which ends at 39500 ms, the same span as kTurnStreamTimeout.
    config.max_sends = 7;
    config.last_wait = 16;
    config.stream_timeout = kTurnStreamTimeout;
    config.fingerprint = true;
    config.stream = server.transport != RelayTransport::Udp;
    const full::shared::SharedRelay relay(turn::TurnClient(std::move(config)), server.address, server.transport);
    Allocation a(relay.hold());
    a.server = server.address;
    a.transport = server.transport;
    a.base = base;
    a.relay_preference = relay_preference;
    a.reflexive_preference = reflexive_preference;
    a.state = AllocationState::Unstarted;
    allocations_.push_back(std::move(a));
}

// Called by pace_gathering once no server-reflexive request is queued. False means no allocation
// is left to start and the tick is still free; true means the tick is used up, even if the client
// refused to begin.
bool IceAgent::start_allocation(Instant now) {
    auto it = std::find_if(allocations_.begin(), allocations_.end(),
                           [](const Allocation& a) { return a.state == AllocationState::Unstarted; });
    if (it == allocations_.end()) return false;
    const std::size_t index = static_cast<std::size_t>(it - allocations_.begin());
    last_paced_ = now;
    next_pace_ = now.plus(effective_pacing_);
    feed_relay(index);
    const auto begun = allocations_[index].held.with([&](turn::TurnClient& client) { return client.allocate(now); }, now);
    // Without a transaction id the allocation stays Unstarted, so a later tick finds it again.
    // After any other refusal it becomes Settled with no candidate, or allocations_settled would
    // hold gathering open for it.
    if (!begun && begun.error() == turn::TurnRefusal::NoTransactionId) return true;
    allocations_[index].state = begun ? AllocationState::Allocating : AllocationState::Settled;
    drain_relay(index, now);
    return true;
}

// Settled alone is not enough: a refused allocation, or one whose address was already a host
// candidate, is Settled too but has no relayed candidate. A relay that closed has lost its
// keepalive_at.
bool IceAgent::keeps_alive(const Allocation& a) const {
    return a.state == AllocationState::Settled && a.relayed && a.keepalive_at;
}

// Settled here means no longer waited for, not successful: refused, lost and freed allocations all
// pass. With no allocations at all the answer is true, so an agent without TURN servers does not
// wait.
bool IceAgent::allocations_settled() const {
    return std::none_of(allocations_.begin(), allocations_.end(), [](const Allocation& a) {
        return a.state == AllocationState::Unstarted || a.state == AllocationState::Allocating;
    });
}

// Adds up to two candidates, the relayed one and the server-reflexive one learnt from the same
// answer. Returns true if at least one was added, which drain_relay uses to decide whether there
// is anything to announce and pair.
bool IceAgent::add_relayed_candidate(std::size_t allocation, const SocketAddr& relayed,
                                     std::optional<SocketAddr> mapped) {
    Allocation& a = allocations_[allocation];
    const Base b = bases_[a.base];
    auto reflexive = [&] {
        // Over TCP or TLS the server sees the mapping of that connection, which says nothing about
        // where the base's UDP socket can be reached, so only a UDP allocation yields a reflexive
        // candidate.
        if (a.transport != RelayTransport::Udp || !mapped) return false;
        full::gather::Reflexive r;
        r.base = {b.address, b.stream, b.component, b.local_preference};
        r.mapped = *mapped;
        r.server = a.server.ip;
        r.local_preference = a.reflexive_preference;
        return full::gather::add_reflexive(local_candidates_, foundations_, r, config_.trickle);
    };
    // If the relayed address is already one of this agent's host candidates, a relayed candidate
    // would only duplicate it. a.relayed then stays empty, and permissions, keepalives and
    // releasable all pass this allocation over.
    const bool host_there = std::any_of(local_candidates_.begin(), local_candidates_.end(), [&](const LocalCandidate& c) {
        return c.candidate.kind == CandidateType::Host && c.candidate.address == relayed;
    });
    if (host_there) return reflexive();
    LocalCandidate c;
    c.relay = allocation;
    c.candidate.kind = CandidateType::Relayed;
    c.candidate.address = relayed;
    c.candidate.related = mapped.value_or(SocketAddr{unspecified_like(relayed.ip), 9});
    c.candidate.component = b.component;
    c.candidate.priority = candidate_priority(CandidateType::Relayed, a.relay_preference, b.component);
    c.candidate.foundation = foundations_.foundation(FoundationKey::relayed(relayed.ip, a.server.ip, a.transport));
    // In ICE a relayed candidate is its own base. The host address that really carries the packets
    // to the server is kept in source instead.
    c.base = relayed;
    c.source = b.address;
    c.stream = b.stream;
    c.local_preference = a.relay_preference;
    local_candidates_.push_back(std::move(c));
    // The other half of the link: c.relay leads from candidate to allocation, a.relayed from
    // allocation to candidate. Both are plain indexes, so neither vector may be reordered or have
    // earlier entries erased while the links are in use.
    a.relayed = local_candidates_.size() - 1;
    reflexive();
    return true;
}

// Tops the client up until it wants no more ids or the agent has none to give. It belongs before
// calls that may start a transaction, such as allocate, handle_input, handle_timeout and remove; a
// client without an id cannot begin one.
void IceAgent::feed_relay(std::size_t allocation) {
    Allocation& a = allocations_[allocation];
    a.held.with(
        [&](turn::TurnClient& client) {
            while (client.transaction_ids_wanted() > 0) {
                auto id = take_transaction_id();
                if (!id) break;
                client.supply_transaction_id(*id);
            }
        },
        std::nullopt);
}

// Each round first moves out everything the client wants to send, then acts on one event, so
// requests caused by an event leave in the next round. It can re-enter itself for the same
// allocation: Allocated calls permit_remotes, which drains again. That ends because the state is
// no longer Allocating by then.
void IceAgent::drain_relay(std::size_t allocation, Instant now) {
    for (int round = 0; round < kDrainRounds; ++round) {
        std::vector<std::vector<std::uint8_t>> out;
        allocations_[allocation].held.with(
            [&](turn::TurnClient& client) {
                while (auto t = client.poll_transmit()) out.push_back(std::move(*t));
            },
            std::nullopt);
        Allocation& a = allocations_[allocation];
        for (auto& bytes : out) queue(Transmit{std::move(bytes), bases_[a.base].address, a.server, a.transport});
        auto e = a.held.next_event();
        if (!e) {
            // Checked only once the events have run dry. An allocation that has just succeeded has
            // its candidate added and announced before GatheringComplete can be raised.
            check_gathering_complete(now);
            return;
        }
        using K = turn::Event::Kind;
        switch (e->kind) {
        case K::Allocated: {
            // finish_gathering turns Allocating into Settled, so a success that arrives after the
            // end of gathering fails this test and goes to the branch below.
            if (a.state == AllocationState::Allocating && gathering_ == GatheringState::Gathering) {
                a.state = AllocationState::Settled;
                a.keepalive_at = now.plus(config_.keepalive_interval);
                const std::size_t stream = bases_[a.base].stream;
                if (add_relayed_candidate(allocation, e->relayed, e->mapped)) {
                    trickled(stream);
                    pair_late(stream, now);
                    permit_remotes(stream, now);
                }
            } else if (a.state != AllocationState::Freed) {
                // Made after gathering ended, or for an allocation the agent had
                // stopped waiting for: deleted on the server at once.
                feed_relay(allocation);
                // The client is only told here; what it then wants to send is polled in the next
                // round, which does so for a Freed allocation too.
                a.held.remove(now);
                a.state = AllocationState::Freed;
                a.keepalive_at.reset();
            }
            break;
        }
        case K::PermissionInstalled: wake_pacer(now); break;
        // A TURN permission covers an IP address and not a port, so a refusal fails the unstarted
        // pairs to every remote candidate on that address: ports 4000 and 5000 of one peer fail
        // together. Pairs already being checked or past that are left to their own result.
        case K::PermissionFailed: {
            if (!a.relayed) break;
            const std::size_t local = *a.relayed;
            for (Pair& p : pairs_) {
                if (p.local != local || (p.state != PairState::Frozen && p.state != PairState::Waiting)) continue;
                if (p.remote >= remote_candidates_.size() || !(remote_candidates_[p.remote].candidate.address.ip == e->peer_ip))
                    continue;
                p.state = PairState::Failed;
                // An outcome recorded earlier stays, so the report keeps the first cause.
                if (report::Tried* t = tried_of(p.id); t && !t->outcome)
                    t->outcome = report::Recorded{report::Outcome::TurnError, e->error.stun_code()};
            }
            for (std::size_t s = 0; s < streams_.size(); ++s) update_checklist(s, now);
            wake_pacer(now);
            break;
        }
        // For a Freed allocation this is the expected end of its removal and is not recorded.
        // Otherwise the state before the close tells the two cases apart: Allocating gives outcome
        // {false, error}, which relay_report shows as RelayRefused, and Settled gives {true,
        // error}, shown as Lost.
        case K::Closed: {
            if (a.state == AllocationState::Freed) {
                a.keepalive_at.reset();
                break;
            }
            const bool refused = a.state == AllocationState::Allocating;
            a.outcome = std::pair{!refused, e->error};
            a.state = AllocationState::Settled;
            a.keepalive_at.reset();
            // A server out of allocations may still tell this end its mapping.
            using E = turn::TurnError::Kind;
            if (refused && gathering_ == GatheringState::Gathering &&
                (e->error.kind == E::Quota || e->error.kind == E::Capacity)) {
                // Queued before the drain reaches its completeness check, so gathering waits for
                // this request as for any other although the allocation itself is now Settled.
                gatherers_.add(a.base, a.server, a.reflexive_preference, kFallbackRto);
                wake_pacer(now);
            }
            break;
        }
        default: break;
        }
    }
}

// Goes through all remote candidates of the stream each time it runs: when a relay joins, and
// again for each stream with remote credentials when gathering ends. A relay can only serve peers
// of its own address family, so the others are skipped.
void IceAgent::permit_remotes(std::size_t stream, Instant now) {
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        Allocation& a = allocations_[i];
        if (a.state == AllocationState::Freed || !a.relayed) continue;
        const LocalCandidate& lc = local_candidates_[*a.relayed];
        if (lc.stream != stream) continue;
        for (const Remote& r : remote_candidates_) {
            if (r.stream != stream || r.candidate.address.ip.family != lc.candidate.address.ip.family) continue;
            // A holder asks for a bounded number of peers; past that a candidate
            // simply gets no permission and its relayed pair never passes.
            if (!a.held.remember_peer(r.candidate.address.ip)) continue;
            a.held.with([&](turn::TurnClient& client) { client.permit(r.candidate.address.ip, now); }, now);
        }
        feed_relay(i);
        drain_relay(i, now);
    }
}

// Finds the allocation a datagram from a TURN server belongs to, by the base it arrived on and the
// server it came from. Freed allocations still match, so the answer to a deletion reaches its
// client. TCP and TLS relays are found by stream_relay instead.
std::optional<std::size_t> IceAgent::relay_from(const SocketAddr& local, const SocketAddr& remote) const {
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        const Allocation& a = allocations_[i];
        if (a.transport != RelayTransport::Udp || a.server != remote) continue;
        if (a.base < bases_.size() && bases_[a.base].address == local) return i;
    }
    return std::nullopt;
}

// Ids are supplied first because an answer can call for a new request at once, as when the server
// challenges for credentials. Relayed data is then passed to arrive as if it had come in on the
// relayed candidate directly from the peer.
Arrival IceAgent::relay_input(std::size_t allocation, stun::Bytes bytes, Instant now) {
    feed_relay(allocation);
    const turn::TurnInput in = allocations_[allocation].held.with(
        [&](turn::TurnClient& client) { return client.handle_input(bytes, now); }, now);
    using K = turn::TurnInput::Kind;
    switch (in.kind) {
    case K::Data: {
        if (allocations_[allocation].state == AllocationState::Freed) return Arrival{};
        drain_relay(allocation, now);
        const Allocation& a = allocations_[allocation];
        if (!a.relayed) return Arrival::of(Arrival::Kind::Consumed);
        stun::Bytes data;
        // in.start and in.end are offsets into bytes: 4 and 104 give a view of 100 bytes, not a
        // copy. A range that does not fit leaves data empty.
        if (in.start <= in.end && in.end <= bytes.size()) data = bytes.subspan(in.start, in.end - in.start);
        Arrival arrival = arrive(*a.relayed, in.peer, data, now);
        if (arrival.kind == Arrival::Kind::Media) arrival.peer = in.peer;
        return arrival;
    }
    case K::Handled:
    case K::Icmp: drain_relay(allocation, now); return Arrival::of(Arrival::Kind::Consumed);
    default: return Arrival{};
    }
}

// A candidate that is not relayed needs no permission, so the answer is true. For a relayed one
// only the peer's IP counts, and a relay that is Freed or no longer in the list permits nothing.
bool IceAgent::relay_permits(std::size_t local, const SocketAddr& peer) const {
    if (local >= local_candidates_.size() || !local_candidates_[local].relay) return true;
    const std::size_t i = *local_candidates_[local].relay;
    if (i >= allocations_.size() || allocations_[i].state == AllocationState::Freed) return false;
    return allocations_[i].held.look([&](const turn::TurnClient& c) { return c.has_permission(peer.ip); });
}

// Writes the wrapped data to out and returns the path to the server, or nothing if the relay
// cannot send to this peer. Passing now also allows a channel to be bound; without it the data is
// sent with whatever is already set up.
std::optional<Path> IceAgent::wrap(std::size_t allocation, const SocketAddr& peer, stun::Bytes data,
                                   std::vector<std::uint8_t>& out, std::optional<Instant> now) {
    if (allocation >= allocations_.size()) return std::nullopt;
    if (allocations_[allocation].state == AllocationState::Freed) return std::nullopt;
    feed_relay(allocation);
    Allocation& a = allocations_[allocation];
    const bool bind = now && a.channels.size() < kChannelsPerRelay &&
                      std::find(a.channels.begin(), a.channels.end(), peer) == a.channels.end();
    // Noted before the attempt and whatever its result, so each peer is tried once per relay and
    // counts towards kChannelsPerRelay. A ninth peer gets no channel but is still handed to
    // send_to.
    if (bind) a.channels.push_back(peer);
    const bool sent = a.held.with(
        [&](turn::TurnClient& client) {
            if (bind) (void)client.bind_channel(peer, *now);
            return client.send_to(peer, data, out).has_value();
        },
        now);
    if (!sent) return std::nullopt;
    return Path{bases_[a.base].address, a.server, a.transport};
}

// A relay may go only if no component's selected pair sends from its candidate and no previous
// route uses it. If a.relayed is 5, one selected entry in valid_ with sent_from 5 is enough to
// keep it.
bool IceAgent::releasable(std::size_t allocation) const {
    const Allocation& a = allocations_[allocation];
    if (a.state != AllocationState::Settled || !a.relayed) return false;
    for (std::size_t s = 0; s < streams_.size(); ++s) {
        for (const Component& c : streams_[s].components) {
            if (c.selected && *c.selected < valid_.size() && valid_[*c.selected].sent_from == *a.relayed) return false;
        }
    }
    return std::none_of(previous_routes_.begin(), previous_routes_.end(),
                        [&](const PreviousRoute& r) { return r.local == *a.relayed; });
}

// Gives a time only while there is something to release. Before the agent concludes, or once the
// last idle relay is gone, there is no deadline to wait for.
std::optional<Instant> IceAgent::free_at() const {
    if (!concluded_at_) return std::nullopt;
    for (std::size_t i = 0; i < allocations_.size(); ++i)
        if (releasable(i)) return concluded_at_->plus(kReleaseAfterConclusion);
    return std::nullopt;
}

// The order matters: ids first, so that the client can send its deletion, and Freed before the
// drain, so that a Closed event which follows counts as the expected end and not as a lost relay.
void IceAgent::release_allocation(std::size_t allocation, Instant now) {
    feed_relay(allocation);
    Allocation& a = allocations_[allocation];
    a.held.remove(now);
    a.state = AllocationState::Freed;
    a.keepalive_at.reset();
    drain_relay(allocation, now);
}

void IceAgent::run_relays(Instant now) {
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        if (allocations_[i].state == AllocationState::Freed || !allocations_[i].held.due(now)) continue;
        feed_relay(i);
        allocations_[i].held.with([&](turn::TurnClient& client) { client.handle_timeout(now); }, now);
        drain_relay(i, now);
    }
    // Until the agent concludes, a relay that offers a candidate keeps its path to the
    // server open between refreshes; without a transaction id it waits for the next call.
    for (std::size_t i = 0; i < allocations_.size() && !concluded_at_; ++i) {
        Allocation& a = allocations_[i];
        if (!keeps_alive(a) || *a.keepalive_at > now) continue;
        auto id = take_transaction_id();
        if (!id) continue;
        if (auto indication = full::gather::binding_indication(*id))
            queue(Transmit{std::move(*indication), bases_[a.base].address, a.server, a.transport});
        a.keepalive_at = now.plus(config_.keepalive_interval);
    }
    // free_at only says that at least one relay can go, so each is tested again. Those still
    // carrying a selected pair stay.
    if (auto at = free_at(); at && *at <= now) {
        for (std::size_t i = 0; i < allocations_.size(); ++i)
            if (releasable(i)) release_allocation(i, now);
    }
}

// Each handle can be given to another agent's add_shared_relay. Allocations not yet made are left
// out, since they have no relayed address to lend.
std::vector<full::shared::SharedRelay> IceAgent::shared_relays() const {
    std::vector<full::shared::SharedRelay> out;
    for (const Allocation& a : allocations_)
        if (a.state != AllocationState::Freed && a.held.is_allocated()) out.push_back(a.held.relay());
    return out;
}

void IceAgent::release_relays(Instant now) {
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        if (allocations_[i].state == AllocationState::Freed || !allocations_[i].held.is_allocated()) continue;
        release_allocation(i, now);
    }
}

// Ends the agent's use of its relays but saves those it holds alone over UDP: their clients are
// returned still allocated, with no deletion sent. The rest go through release_allocation.
std::vector<ReturnedRelay> IceAgent::release_relays_whole(Instant now) {
    std::vector<ReturnedRelay> out;
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        Allocation& a = allocations_[i];
        if (a.state == AllocationState::Freed || !a.held.is_allocated()) continue;
        full::shared::SharedRelay relay = a.held.relay();
        if (relay.holders() > 1 || a.transport != RelayTransport::Udp) {
            // Another branch still holds it (only the permissions it alone wanted go), or
            // it runs over the socket's TCP or TLS connection, whose end deletes it anyway.
            release_allocation(i, now);
            continue;
        }
        { full::shared::Held gone = std::move(a.held); }
        a.state = AllocationState::Freed;
        a.keepalive_at.reset();
        if (auto client = full::shared::SharedRelay::into_parts(std::move(relay)))
            out.push_back(ReturnedRelay{a.server, std::move(*client), a.transport});
    }
    return out;
}

// Uses the agent up: nothing is sent and no relay is deleted, whatever its transport. A relay
// whose client into_parts does not yield is missing from the result.
std::vector<ReturnedRelay> IceAgent::into_relays() && {
    std::vector<ReturnedRelay> out;
    for (Allocation& a : allocations_) {
        if (a.state == AllocationState::Freed || !a.held.is_allocated()) continue;
        full::shared::SharedRelay relay = a.held.relay();
        // Handed back as it is: the server keeps this call's channels bound for minutes
        // yet, and a client that forgot them would drop what the next call's peer at
        // the same address sends on them.
        { full::shared::Held gone = std::move(a.held); }
        if (auto client = full::shared::SharedRelay::into_parts(std::move(relay)))
            out.push_back(ReturnedRelay{a.server, std::move(*client), a.transport});
    }
    // Candidates may still carry indexes into this vector. relay_permits and wrap test the index
    // against its size, so they answer no once it is empty.
    allocations_.clear();
    return out;
}

// The TCP and TLS counterpart of relay_from, shared by the stream calls below. Unlike there, a
// Freed allocation does not match, so bytes that still arrive for it find no relay.
std::optional<std::size_t> IceAgent::stream_relay(const SocketAddr& local, const SocketAddr& server) const {
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        const Allocation& a = allocations_[i];
        if (a.transport == RelayTransport::Udp || a.state == AllocationState::Freed || a.server != server) continue;
        if (a.base < bases_.size() && bases_[a.base].address == local) return i;
    }
    return std::nullopt;
}

// TCP and TLS deliver bytes without message borders. The bytes go in here, next_stream_frame cuts
// whole frames out of them, and each frame then goes to take_stream_frame. False is returned when
// no relay uses this connection.
bool IceAgent::push_stream(const SocketAddr& local, const SocketAddr& server, stun::Bytes bytes) {
    auto relay = stream_relay(local, server);
    if (!relay) return false;
    return allocations_[*relay].held.with([&](turn::TurnClient& client) { return client.push_stream(bytes); },
                                          std::nullopt);
}

// False without an error means there is no frame to take, which includes the case that no relay
// uses this connection. An error means the stream can no longer be split into frames.
std::expected<bool, turn::FrameError> IceAgent::next_stream_frame(const SocketAddr& local, const SocketAddr& server,
                                                                  std::vector<std::uint8_t>& frame, Instant now) {
    auto relay = stream_relay(local, server);
    if (!relay) return false;
    auto next = allocations_[*relay].held.with(
        [&](turn::TurnClient& client) { return client.next_stream_frame(frame); }, now);
    // A broken stream closed the client: its relay is lost for every holder.
    if (!next) drain_relay(*relay, now);
    return next;
}

Claim IceAgent::claims_stream_frame(const SocketAddr& local, const SocketAddr& server, stun::Bytes frame) const {
    auto relay = stream_relay(local, server);
    if (!relay) return Claim::NotMine;
    return claims_relayed(*relay, frame);
}

Arrival IceAgent::take_stream_frame(const SocketAddr& local, const SocketAddr& server, stun::Bytes frame,
                                    Instant now) {
    auto relay = stream_relay(local, server);
    if (!relay) return Arrival{};
    return relay_input(*relay, frame, now);
}

// Goes through all matching allocations instead of stopping at the first as stream_relay does,
// because every allocation on this base and server loses its connection. Draining each one lets
// its close be recorded and gathering complete if it was the last one awaited.
void IceAgent::stream_closed(const SocketAddr& local, const SocketAddr& server, Instant now) {
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        const Allocation& a = allocations_[i];
        if (a.transport == RelayTransport::Udp || a.state == AllocationState::Freed || a.server != server) continue;
        if (a.base >= bases_.size() || bases_[a.base].address != local) continue;
        allocations_[i].held.with([](turn::TurnClient& client) { client.stream_closed(); }, now);
        drain_relay(i, now);
    }
}

// The cases are tested in order: Freed wins over a recorded outcome, and that wins over Settled.
// An allocation still Unstarted or Allocating keeps the report's default outcome.
std::vector<report::RelayReport> IceAgent::relay_report() const {
    std::vector<report::RelayReport> out;
    for (const Allocation& a : allocations_) {
        report::RelayReport r;
        r.server = a.server;
        // a.relayed is not cleared when a relay is lost or freed, so the report can still name the
        // address it had.
        if (a.relayed) r.relayed = local_candidates_[*a.relayed].candidate.address;
        if (a.state == AllocationState::Freed) {
            r.outcome = report::RelayOutcome::Freed;
        } else if (a.outcome) {
            r.outcome = a.outcome->first ? report::RelayOutcome::Lost : report::RelayOutcome::RelayRefused;
            r.error = a.outcome->second;
        } else if (a.state == AllocationState::Settled) {
            r.outcome = report::RelayOutcome::Standby;
            // Starts from Standby and becomes Selected if a component of any stream that has not
            // failed sends from this relay. Testing a.relayed in the loop condition keeps the body
            // from reading an empty optional.
            for (std::size_t s = 0; s < streams_.size() && a.relayed; ++s) {
                if (streams_[s].state == StreamState::Failed) continue;
                for (const Component& c : streams_[s].components)
                    if (c.selected && *c.selected < valid_.size() && valid_[*c.selected].sent_from == *a.relayed)
                        r.outcome = report::RelayOutcome::Selected;
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace kelvor::nat::ice

// The agent's state: configuration, credentials, queues, streams and host
// candidates, the bookkeeping of pairs and the reports.
#include "kelvor-nat/ice/agent.hpp"

#include <algorithm>
#include <limits>

namespace kelvor::nat::ice {

namespace {

// The configured pacing is clamped between this floor and the ceiling below, so a setting of 1 ms
// runs at 5 ms.
constexpr Duration kPacingFloor = Duration::from_millis(5);
constexpr Duration kPacingCeiling = Duration{10, 0};
// Only a lower bound: a longer keepalive interval from the configuration is kept as it is.
constexpr Duration kKeepaliveFloor = Duration{15, 0};

// The ranges are spelled out instead of using `isalnum`, whose answer depends on the locale and
// which must not be given a negative `char`.
bool ice_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Both bounds are inclusive. The length is tested first, so an overlong text is refused without
// scanning its characters.
bool ice_text(std::string_view text, std::size_t shortest, std::size_t longest) {
    return text.size() >= shortest && text.size() <= longest && std::all_of(text.begin(), text.end(), ice_char);
}

}  // namespace

std::string_view message(IceError error) {
    switch (error) {
    case IceError::InvalidCredentials: return "credentials outside the shape RFC 8839 gives them";
    case IceError::SameCredentials: return "a restart has to change the fragment and the password";
    case IceError::RestartRequired: return "the peer's credentials changed without a restart";
    case IceError::UnknownStream: return "no such stream";
    case IceError::AlreadyStarted: return "gathering has already started";
    case IceError::TooMany: return "more streams, addresses or servers than the agent handles";
    case IceError::NoUsableHost: return "no host address the agent may use";
    case IceError::UnknownBase: return "not a host candidate of that stream and component";
    case IceError::AlreadyPaired: return "the stream's candidates have already been paired";
    case IceError::NotAllocated: return "the TURN client holds no allocation for that base";
    case IceError::TrickleOver: return "this session has stopped trickling candidates";
    case IceError::NotDescribed: return "the peer has not described that stream yet";
    case IceError::OtherGeneration: return "candidates of another ICE generation";
    }
    // Reached only by a value outside the enumerators. With no `default` label in the switch, a
    // compiler can warn when a new error has no text here.
    return "";
}

// `longest_fragment` bounds the fragment alone; the password limits are fixed. With a limit of 32,
// a fragment of 3 or 33 characters gives nullopt, as does a 21-character password. The private
// default constructor keeps other code from making credentials that skipped these tests.
std::optional<Credentials> Credentials::checked(std::string_view ufrag, std::string_view pwd,
                                                std::size_t longest_fragment) {
    if (!ice_text(ufrag, 4, longest_fragment) || !ice_text(pwd, 22, 256)) return std::nullopt;
    Credentials c;
    c.ufrag_ = std::string(ufrag);
    c.pwd_ = crypto::SecureBuffer(pwd);
    return c;
}

std::optional<Credentials> Credentials::create(std::string_view ufrag, std::string_view pwd) {
    return checked(ufrag, pwd, 32);
}

IceAgent::IceAgent(IceConfig config, Credentials local, IceRole role, std::uint64_t tie_breaker)
    : config_(std::move(config)), local_credentials_(std::move(local)), tie_breaker_(tie_breaker), role_(role) {
    // The limits are applied to the agent's own copy, so later code and `config()` see the bounded
    // values, not the ones passed in.
    config_.pacing = std::clamp(config_.pacing, kPacingFloor, kPacingCeiling);
    config_.keepalive_interval = std::max(config_.keepalive_interval, kKeepaliveFloor);
    // Has to follow the clamp, or the agent would start from the unbounded pacing.
    effective_pacing_ = config_.pacing;
}

std::expected<IceAgent, IceError> IceAgent::create(IceConfig config, Credentials local, IceRole role,
                                                   std::uint64_t tie_breaker) {
    // The counts are tested before anything is moved into an agent. Exactly 8 servers of a kind
    // are accepted, 9 are refused.
    if (config.stun_servers.size() > kServers || config.turn_servers.size() > kServers)
        return std::unexpected(IceError::TooMany);
    return IceAgent(std::move(config), std::move(local), role, tie_breaker);
}

void IceAgent::supply_transaction_id(const TransactionId& id) {
    // An id beyond the limit is dropped silently. The size must never exceed `kTransactionIds`,
    // because `transaction_ids_wanted` subtracts it unsigned and would wrap to a huge number.
    if (transaction_ids_.size() < kTransactionIds) transaction_ids_.push_back(id);
}

// Removing the id as it is handed out keeps two requests from sharing one. An empty queue gives
// nullopt, so a caller has to cope with having no id until the host supplies more.
std::optional<TransactionId> IceAgent::take_transaction_id() {
    if (transaction_ids_.empty()) return std::nullopt;
    TransactionId id = transaction_ids_.front();
    transaction_ids_.pop_front();
    return id;
}

std::optional<IceEvent> IceAgent::poll_event() {
    if (events_.empty()) return std::nullopt;
    IceEvent e = events_.front();
    events_.pop_front();
    return e;
}

void IceAgent::raise(IceEvent event) {
    // A full queue loses its oldest event, so the newest news gets through. `queue` does the
    // reverse and refuses the newcomer.
    if (events_.size() >= kEvents) events_.pop_front();
    events_.push_back(event);
}

std::optional<Transmit> IceAgent::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    Transmit t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

void IceAgent::queue(Transmit datagram) {
    if (transmits_.size() >= kTransmits) {
        // The counter stops at its maximum instead of wrapping to 0, which would read as nothing
        // dropped.
        if (dropped_transmits_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_transmits_;
        return;
    }
    transmits_.push_back(std::move(datagram));
}

void IceAgent::transmit(std::size_t local, const SocketAddr& destination, std::vector<std::uint8_t> bytes) {
    // An index that names no local candidate is ignored without an error.
    if (local >= local_candidates_.size()) return;
    const LocalCandidate& c = local_candidates_[local];
    // A relayed candidate's datagrams leave wrapped for its TURN server; when the
    // relay cannot carry them (no permission yet, or it is gone) nothing leaves.
    if (c.relay) {
        // Passing nullopt for the time marks this as agent traffic, not media, so no channel is
        // bound for it. The datagram is then queued with the path `wrap` returns, which leads to
        // the TURN server and not to `destination`.
        std::vector<std::uint8_t> out;
        if (auto path = wrap(*c.relay, destination, bytes, out, std::nullopt))
            queue(Transmit{std::move(out), path->source, path->destination, path->transport});
        return;
    }
    queue(Transmit{std::move(bytes), c.source, destination, RelayTransport::Udp});
}

// ---- streams and host candidates ----

std::expected<std::size_t, IceError> IceAgent::add_stream(
    const std::vector<std::pair<ComponentId, SocketAddr>>& hosts) {
    // `gather` walks the bases once and refuses a second run, so a base added afterwards would
    // miss that pass.
    if (gathering_ != GatheringState::NotStarted) return std::unexpected(IceError::AlreadyStarted);
    if (streams_.size() >= kStreams) return std::unexpected(IceError::TooMany);
    std::vector<std::pair<ComponentId, SocketAddr>> usable;
    for (const auto& h : hosts)
        if (full::gather::usable_host(h.second)) usable.push_back(h);
    // Unusable addresses are filtered out quietly; the call fails only when none is left. A
    // component whose addresses were all unusable simply does not exist in the stream.
    if (usable.empty()) return std::unexpected(IceError::NoUsableHost);
    std::vector<ComponentId> ids;
    for (const auto& u : usable)
        if (std::find(ids.begin(), ids.end(), u.first) == ids.end()) ids.push_back(u.first);
    std::sort(ids.begin(), ids.end());
    for (ComponentId id : ids) {
        // Sixteen addresses for one component pass, seventeen refuse the whole call. Every refusal
        // comes before `streams_` or `bases_` is touched, so a failed call leaves the agent
        // unchanged.
        auto n = std::count_if(usable.begin(), usable.end(), [&](const auto& u) { return u.first == id; });
        if (static_cast<std::size_t>(n) > kHostsPerComponent) return std::unexpected(IceError::TooMany);
    }
    const std::size_t index = streams_.size();
    Stream s;
    for (ComponentId id : ids) s.components.push_back(Component(id));
    streams_.push_back(std::move(s));
    const LocalPreferences prefs(config_.stun_servers.size(), config_.turn_servers.size());
    for (const auto& u : usable) {
        // Counts the bases this stream and component already have, which ranks addresses in the
        // order given. For hosts (1, A), (2, B), (1, C) the ranks are A 0, B 0 and C 1. It must
        // run before the `push_back`, or a base would count itself.
        std::size_t before = std::count_if(bases_.begin(), bases_.end(), [&](const Base& b) {
            return b.stream == index && b.component == u.first;
        });
        bases_.push_back(Base{u.second, index, u.first, prefs.host(before)});
    }
    return index;
}

std::expected<void, IceError> IceAgent::gather(Instant now) {
    if (gathering_ != GatheringState::NotStarted) return std::unexpected(IceError::AlreadyStarted);
    // Set before any work, so that a second call is refused and no candidate is made twice.
    gathering_ = GatheringState::Gathering;
    for (const Base& b : bases_) {
        LocalCandidate lc;
        // The key takes the IP without the port, so components on one address share a foundation.
        lc.candidate.foundation = foundations_.foundation(FoundationKey::host(b.address.ip));
        lc.candidate.component = b.component;
        lc.candidate.priority = candidate_priority(CandidateType::Host, b.local_preference, b.component);
        lc.candidate.address = b.address;
        lc.candidate.kind = CandidateType::Host;
        // For a host candidate the address, the base and the sending source are all the same. They
        // are stored apart because `transmit` sends from `source`, not from the candidate's
        // address.
        lc.base = b.address;
        lc.source = b.address;
        lc.stream = b.stream;
        lc.local_preference = b.local_preference;
        local_candidates_.push_back(std::move(lc));
    }
    std::vector<SocketAddr> base_addresses;
    std::vector<full::gather::GatherBase> gather_bases;
    for (const Base& b : bases_) {
        base_addresses.push_back(b.address);
        gather_bases.push_back({b.address, b.stream, b.component, b.local_preference});
    }
    std::vector<SocketAddr> turn_addresses;
    for (const TurnServer& t : config_.turn_servers) turn_addresses.push_back(t.address);
    // The timeout is worked out from the pacing and the load of all servers together, and the same
    // value is handed to the STUN gatherers and every TURN allocation.
    const Duration rto = full::gather::retransmission_timeout(
        effective_pacing_, full::gather::server_load(base_addresses, config_.stun_servers, turn_addresses));
    gatherers_.set_keepalive_interval(config_.keepalive_interval);
    const LocalPreferences preferences(config_.stun_servers.size(), config_.turn_servers.size());
    gatherers_.plan(gather_bases, config_.stun_servers, preferences, rto);
    for (std::size_t b = 0; b < bases_.size(); ++b) {
        // `k` counts only servers of this base's address family and starts at 1. With servers
        // IPv4, IPv6, IPv4, an IPv4 base sees ranks 1 and 2, and an IPv6 base sees rank 1.
        std::size_t k = 0;
        for (const TurnServer& t : config_.turn_servers) {
            if (t.address.ip.family != bases_[b].address.ip.family) continue;
            ++k;
            plan_allocation(b, t, preferences.relayed(bases_[b].local_preference, k),
                            preferences.relay_mapped(bases_[b].local_preference, k), rto);
        }
    }
    gathering_deadline_ = now.plus(config_.gathering_timeout);
    // This test needs both plans above to be in place. With no server to ask there is nothing to
    // wait for, so gathering finishes within this call.
    if (gatherers_.has_queued() || !allocations_.empty()) {
        wake_pacer(now);
    } else {
        finish_gathering(now);
    }
    return {};
}

std::vector<Candidate> IceAgent::local_candidates(std::size_t stream) const {
    std::vector<Candidate> out;
    for (const LocalCandidate& c : local_candidates_) {
        // Peer-reflexive candidates are left out of what the host signals. They and freed relays
        // are skipped, not erased, because pairs, valid entries and tried records refer to local
        // candidates by index.
        if (c.stream != stream || c.candidate.kind == CandidateType::PeerReflexive) continue;
        // A relay given up offers nothing any more.
        if (c.relay && *c.relay < allocations_.size() && allocations_[*c.relay].state == AllocationState::Freed)
            continue;
        out.push_back(c.candidate);
    }
    return out;
}

bool IceAgent::may_trickle(std::size_t stream) const {
    if (!config_.trickle || end_of_candidates_ || stream >= streams_.size()) return false;
    // One component with a selected or nominating pair is enough to stop trickling for the whole
    // stream.
    for (const Component& c : streams_[stream].components)
        if (c.selected || c.nominating) return false;
    return true;
}

bool IceAgent::gathering_allows() const {
    // While gathering still runs, only a trickling agent may go ahead; before `gather` the answer
    // is false either way.
    return gathering_ == GatheringState::Complete || (gathering_ == GatheringState::Gathering && config_.trickle);
}

// ---- pairs and their bookkeeping ----

std::uint64_t IceAgent::pair_priority(std::uint32_t local, std::uint32_t remote) const {
    // Capping both values at 2^31 - 1 keeps the result within 63 bits: the largest is 2^63 - 2^32
    // for the shifted part plus at most 2^32 - 1, so the sum cannot overflow.
    constexpr std::uint64_t kCap = 0x7FFF'FFFF;
    // `g` is the controlling side's priority and `d` the controlled side's, so both ends compute
    // the same number. Controlling with local 5 and remote 3 gives (3 << 32) + 10 + 1; the
    // controlled peer with local 3 and remote 5 also has g = 5 and d = 3.
    std::uint64_t g = std::min<std::uint64_t>(role_ == IceRole::Controlling ? local : remote, kCap);
    std::uint64_t d = std::min<std::uint64_t>(role_ == IceRole::Controlling ? remote : local, kCap);
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Pairs are looked up by id because `sort_pairs` moves them about. For the same reason the
// returned pointer must not be kept across a sort or a change to `pairs_`.
IceAgent::Pair* IceAgent::pair_by_id(std::uint32_t id) {
    for (Pair& p : pairs_)
        if (p.id == id) return &p;
    return nullptr;
}

const IceAgent::Pair* IceAgent::pair_by_id(std::uint32_t id) const {
    for (const Pair& p : pairs_)
        if (p.id == id) return &p;
    return nullptr;
}

std::optional<std::uint32_t> IceAgent::pair_between(std::size_t stream, std::size_t local,
                                                    std::size_t remote) const {
    for (const Pair& p : pairs_)
        if (p.stream == stream && p.local == local && p.remote == remote) return p.id;
    // The match above yields the pair's id, not its position, so the answer survives a later sort.
    return std::nullopt;
}

report::Tried* IceAgent::tried_of(std::uint32_t id) {
    for (report::Tried& t : tried_)
        if (t.pair == id) return &t;
    return nullptr;
}

void IceAgent::add_tried(const Pair& pair) {
    if (tried_.size() >= kTried) {
        // A full list gives up its first entry that already has an outcome, so pairs still being
        // tried stay reportable. Only when none is settled does the very first entry go.
        auto it = std::find_if(tried_.begin(), tried_.end(), [](const report::Tried& t) { return t.outcome.has_value(); });
        tried_.erase(it == tried_.end() ? tried_.begin() : it);
    }
    tried_.push_back(report::Tried{std::nullopt, pair.stream, pair.local, pair.remote, pair.priority, pair.id,
                                   pair.component});
}

void IceAgent::record(std::uint32_t id, report::Recorded outcome) {
    // The first outcome recorded for a pair stands; later ones are ignored, as is an id no longer
    // in the list.
    if (report::Tried* t = tried_of(id); t && !t->outcome) t->outcome = outcome;
}

void IceAgent::sort_pairs() {
    // Highest priority first. Being stable, the sort keeps pairs of equal priority in their
    // previous order.
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const Pair& a, const Pair& b) { return a.priority > b.priority; });
}

// Needed when the role changes, since that swaps the two inputs of `pair_priority`: local 5 and
// remote 3 end in + 1 when controlling and + 0 when controlled. The candidate indices of `pairs_`
// are used unchecked and must be in range.
void IceAgent::reprioritise() {
    for (Pair& p : pairs_)
        p.priority = pair_priority(local_candidates_[p.local].candidate.priority,
                                   remote_candidates_[p.remote].candidate.priority);
    for (Valid& v : valid_)
        if (v.local < local_candidates_.size() && v.remote < remote_candidates_.size())
            v.priority = pair_priority(local_candidates_[v.local].candidate.priority,
                                       remote_candidates_[v.remote].candidate.priority);
    // Only `pairs_` is sorted. `valid_` has to keep its order, because `Component::selected` and
    // `Pair::valid` are positions in it.
    sort_pairs();
}

IceAgent::Component* IceAgent::component_of(std::size_t stream, ComponentId id) {
    if (stream >= streams_.size()) return nullptr;
    for (Component& c : streams_[stream].components)
        if (c.id == id) return &c;
    return nullptr;
}

const IceAgent::Component* IceAgent::component_of(std::size_t stream, ComponentId id) const {
    if (stream >= streams_.size()) return nullptr;
    for (const Component& c : streams_[stream].components)
        if (c.id == id) return &c;
    return nullptr;
}

// The candidate's type plays no part: an address known for this stream and component is found
// however it was learnt. The same address under another component is a different candidate.
std::optional<std::size_t> IceAgent::remote_at(std::size_t stream, ComponentId component,
                                               const SocketAddr& address) const {
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
        const Remote& r = remote_candidates_[i];
        if (r.stream == stream && r.candidate.component == component && r.candidate.address == address) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> IceAgent::local_at(std::size_t stream, ComponentId component,
                                              const SocketAddr& address) const {
    for (std::size_t i = 0; i < local_candidates_.size(); ++i) {
        const LocalCandidate& c = local_candidates_[i];
        // Compares the candidate's own address, not its base, so a reflexive or relayed candidate
        // is not found by the socket address it sends from.
        if (c.stream == stream && c.candidate.component == component && c.candidate.address == address) return i;
    }
    return std::nullopt;
}

// ---- reports ----

std::optional<PairDescription> IceAgent::describe(std::size_t valid) const {
    // `valid` is a position in `valid_`, such as `Component::selected` holds. A stale position, or
    // an entry whose candidates are out of range, gives nullopt.
    if (valid >= valid_.size()) return std::nullopt;
    const Valid& v = valid_[valid];
    if (v.local >= local_candidates_.size() || v.remote >= remote_candidates_.size()) return std::nullopt;
    const Candidate& l = local_candidates_[v.local].candidate;
    const Candidate& r = remote_candidates_[v.remote].candidate;
    return PairDescription{l.address, r.address, l.kind, r.kind};
}

// Reports are built from `tried_`, which can outlive the pairs themselves, so each entry is joined
// to its pair by id and the pair may be gone.
std::vector<PairReport> IceAgent::pair_report(std::uint64_t tag) const {
    std::vector<PairReport> out;
    for (const report::Tried& t : tried_) {
        if (t.local >= local_candidates_.size() || t.remote >= remote_candidates_.size()) continue;
        PairReport r;
        r.local = local_candidates_[t.local].candidate.address;
        r.remote = remote_candidates_[t.remote].candidate.address;
        r.tag = tag;
        r.priority = t.priority;
        r.component = t.component;
        r.local_type = local_candidates_[t.local].candidate.kind;
        r.remote_type = remote_candidates_[t.remote].candidate.kind;
        const Pair* p = pair_by_id(t.pair);
        // The tried entry holds the priority from when it was added; a pair still present has the
        // current one, which `reprioritise` may have changed.
        if (p) r.priority = p->priority;
        // A recorded outcome wins over anything the pair's present state would suggest.
        if (t.outcome) {
            r.outcome = t.outcome->outcome;
            r.code = t.outcome->code;
        } else if (!p || p->state == PairState::Failed) {
            // The pair has vanished or failed with no outcome recorded.
            r.outcome = report::Outcome::Dropped;
        } else if (p->state != PairState::Succeeded) {
            // Covers frozen, waiting and in-progress pairs alike.
            r.outcome = report::Outcome::Pending;
        } else {
            const Component* c = component_of(p->stream, p->component);
            if (!c || !c->selected) {
                // The check worked, but its component has no selection yet to compare with.
                r.outcome = report::Outcome::Succeeded;
            } else if (p->valid && *p->valid == *c->selected) {
                r.outcome = report::Outcome::Selected;
            } else {
                // Compares the valid entries' priorities where they exist, since a valid entry may
                // name other candidates than the pair that led to it; without one the pair's own
                // priority stands in.
                std::uint64_t mine = p->valid && *p->valid < valid_.size() ? valid_[*p->valid].priority : p->priority;
                std::uint64_t chosen = *c->selected < valid_.size() ? valid_[*c->selected].priority : 0;
                // A selected pair of priority 900 outranks one of 700. When the selected one is
                // equal or lower, this pair lost for another reason than priority and counts as
                // displaced.
                r.outcome = chosen > mine ? report::Outcome::Outranked : report::Outcome::Displaced;
            }
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace kelvor::nat::ice

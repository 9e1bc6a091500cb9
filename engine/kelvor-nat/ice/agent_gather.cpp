// The agent's part in gathering: starting server-reflexive requests from the
// pacer, taking what they learn into its candidates, announcing trickled
// candidates, candidates the host learnt by itself, and the end of gathering.
#include <algorithm>

#include "kelvor-nat/ice/agent.hpp"

namespace kelvor::nat::ice {

std::expected<void, IceError> IceAgent::may_add(std::size_t stream) const {
    if (stream >= streams_.size()) return std::unexpected(IceError::UnknownStream);
    if (!streams_[stream].remote_credentials) return {};
    if (!config_.trickle) return std::unexpected(IceError::AlreadyPaired);
    if (!may_trickle(stream)) return std::unexpected(IceError::TrickleOver);
    return {};
}

void IceAgent::trickled(std::size_t stream) {
    if (may_trickle(stream)) raise(IceEvent::of(IceEvent::Kind::LocalCandidates, stream));
}

void IceAgent::take_gather_step(full::gather::GatherStep& step, Instant now) {
    for (auto& t : step.transmits) {
        if (t.base >= bases_.size()) continue;
        queue(Transmit{std::move(t.bytes), bases_[t.base].address, t.server, RelayTransport::Udp});
    }
    for (const full::gather::Reflexive& r : step.learnt)
        if (full::gather::add_reflexive(local_candidates_, foundations_, r, config_.trickle)) trickled(r.base.stream);
    step = {};
    check_gathering_complete(now);
}

bool IceAgent::pace_gathering(Instant now) {
    if (gathering_ != GatheringState::Gathering) return false;
    // One send per tick, gathering requests before checks, server-reflexive
    // requests before allocations; without a transaction id nothing starts and the
    // next tick tries again.
    if (!gatherers_.has_queued()) return start_allocation(now);
    last_paced_ = now;
    next_pace_ = now.plus(effective_pacing_);
    auto id = take_transaction_id();
    if (!id) return true;
    full::gather::GatherStep step;
    gatherers_.start_next(*id, now, step);
    take_gather_step(step, now);
    return true;
}

void IceAgent::check_gathering_complete(Instant now) {
    if (gathering_ == GatheringState::Gathering && gatherers_.settled() && allocations_settled())
        finish_gathering(now);
}

void IceAgent::finish_gathering(Instant now) {
    gathering_ = GatheringState::Complete;
    gathering_deadline_.reset();
    gatherers_.finish();
    // An allocation still under way when gathering ends is given up as soon as it
    // is made.
    for (Allocation& a : allocations_)
        if (a.state == AllocationState::Unstarted || a.state == AllocationState::Allocating)
            a.state = AllocationState::Settled;
    raise(IceEvent::of(IceEvent::Kind::GatheringComplete));
    for (std::size_t s = 0; s < streams_.size(); ++s) {
        if (!streams_[s].remote_credentials) continue;
        permit_remotes(s, now);
        form_checklist(s, now);
        replay_early(s, now);
    }
}

std::expected<bool, IceError> IceAgent::add_server_reflexive(std::size_t stream, ComponentId component,
                                                             const SocketAddr& base, const SocketAddr& mapped,
                                                             std::optional<SocketAddr> server) {
    if (auto allowed = may_add(stream); !allowed) return std::unexpected(allowed.error());
    auto b = std::find_if(bases_.begin(), bases_.end(), [&](const Base& x) {
        return x.stream == stream && x.component == component && x.address == base;
    });
    if (gathering_ == GatheringState::NotStarted || b == bases_.end()) return std::unexpected(IceError::UnknownBase);
    const LocalPreferences preferences(config_.stun_servers.size(), config_.turn_servers.size());
    full::gather::Reflexive r;
    r.base = {b->address, b->stream, b->component, b->local_preference};
    r.mapped = mapped;
    if (server) r.server = server->ip;
    r.local_preference = preferences.handed_in(b->local_preference);
    return full::gather::add_reflexive(local_candidates_, foundations_, r, config_.trickle);
}

}  // namespace kelvor::nat::ice

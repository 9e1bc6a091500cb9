// Consent freshness of the routes in use, keep-alives, and the route every
// outgoing media datagram takes.
#include <algorithm>

#include "kelvor-nat/ice/agent.hpp"

namespace kelvor::nat::ice {

namespace {

constexpr Duration kConsentWindow = Duration{30, 0};
constexpr Duration kConsentCheckWait = Duration{30, 0};
constexpr Duration kConsentFloor = Duration{4, 0};

std::optional<std::vector<std::uint8_t>> keepalive_indication(const TransactionId& id) {
    stun::MessageBuilder b(stun::Class::Indication, stun::method::Binding, id);
    if (!b.add_fingerprint()) return std::nullopt;
    return b.take();
}

// The next consent check comes 0.8 to 1.2 times the interval later, the factor
// drawn from the check's own transaction id so that it needs no random source.
Duration consent_spacing(Duration interval, const TransactionId& id) {
    const std::uint64_t r = (std::uint64_t{id[0]} << 8) | id[1];
    const std::uint64_t f = 800 + r * 400 / 65535;
    const std::uint64_t ms = whole_nanos(interval) / 1'000'000;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(ms) * f / 1000;
    const Duration d = scaled > (unsigned __int128)(~std::uint64_t{0} / 1000)
                           ? Duration::max()
                           : Duration::from_millis(static_cast<std::uint64_t>(scaled));
    return std::max(kConsentFloor, d);
}

}  // namespace

consent::State* IceAgent::consent_mut(const consent::Owner& owner) {
    if (owner.kind == consent::Owner::Kind::PreviousRoute)
        return owner.index < previous_routes_.size() ? &previous_routes_[owner.index].consent : nullptr;
    Component* c = component_of(owner.stream, owner.component);
    if (!c || !c->consent.expires) return nullptr;
    return &c->consent;
}

std::optional<IceAgent::ConsentTarget> IceAgent::target(const consent::Owner& owner) const {
    if (owner.kind == consent::Owner::Kind::PreviousRoute) {
        if (owner.index >= previous_routes_.size()) return std::nullopt;
        const PreviousRoute& r = previous_routes_[owner.index];
        if (r.local >= local_candidates_.size()) return std::nullopt;
        return ConsentTarget{&r.local_credentials, &r.remote_credentials, r.description.remote, r.local, r.stream,
                             r.component, r.consent};
    }
    const Component* c = component_of(owner.stream, owner.component);
    if (!c || !c->selected || *c->selected >= valid_.size() || !c->consent.expires) return std::nullopt;
    const Stream& s = streams_[owner.stream];
    if (!s.remote_credentials) return std::nullopt;
    const Valid& v = valid_[*c->selected];
    if (v.remote >= remote_candidates_.size() || v.sent_from >= local_candidates_.size()) return std::nullopt;
    return ConsentTarget{&local_credentials_, &*s.remote_credentials, remote_candidates_[v.remote].candidate.address,
                         v.sent_from, owner.stream, c->id, c->consent};
}

void IceAgent::run_consent(Instant now) {
    std::vector<consent::Owner> owners;
    for (std::size_t si = 0; si < streams_.size(); ++si)
        for (const Component& c : streams_[si].components)
            if (c.selected && c.consent.expires && !c.consent.lost) owners.push_back(consent::Owner::of_component(si, c.id));
    for (std::size_t i = 0; i < previous_routes_.size(); ++i)
        if (previous_routes_[i].consent.expires && !previous_routes_[i].consent.lost)
            owners.push_back(consent::Owner::of_previous(i));
    for (const consent::Owner& owner : owners) {
        auto t = target(owner);
        if (!t) continue;
        consent::State* state = consent_mut(owner);
        if (!state) continue;
        if (*state->expires <= now) {
            lose_consent(owner, t->stream, t->component);
            continue;
        }
        if (state->next_check && *state->next_check <= now) {
            auto id = take_transaction_id();
            if (!id) continue;
            auto request = build_check(*id, t->remote_credentials->ufrag(), t->local_credentials->ufrag(),
                                       t->remote_credentials->key(), check_priority(t->local, t->component), false);
            if (!request) continue;
            transmit(t->local, t->remote, *request);
            Check c;
            c.request = std::move(*request);
            c.remote_pwd = crypto::SecureBuffer(t->remote_credentials->key());
            c.rto = kConsentCheckWait;
            c.next_due = now.plus(kConsentCheckWait);
            c.destination = t->remote;
            c.kind = CheckKind::Consent;
            c.consent_previous = owner.kind == consent::Owner::Kind::PreviousRoute;
            c.stream = t->stream;
            c.local = t->local;
            c.component = t->component;
            c.transaction_id = *id;
            c.priority = check_priority(t->local, t->component);
            c.sends = 1;
            c.role_on_conflict = role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
            checks_.push_back(std::move(c));
            state = consent_mut(owner);
            state->next_check = now.plus(consent_spacing(config_.consent_interval, *id));
            state->last_sent = now;
            continue;
        }
        if (state->last_sent && state->last_sent->plus(config_.keepalive_interval) <= now) {
            auto id = take_transaction_id();
            if (!id) continue;
            if (auto bytes = keepalive_indication(*id)) transmit(t->local, t->remote, std::move(*bytes));
            state->last_sent = now;
        }
    }
}

void IceAgent::on_consent_response(const Check& check, bool symmetric, const stun::Message& response, Instant now) {
    if (!symmetric) return;
    std::optional<consent::Owner> owner;
    if (check.consent_previous) {
        for (std::size_t i = 0; i < previous_routes_.size(); ++i) {
            const PreviousRoute& r = previous_routes_[i];
            if (r.stream == check.stream && r.component == check.component && r.local == check.local &&
                r.description.remote == check.destination)
                owner = consent::Owner::of_previous(i);
        }
        if (!owner) return;
    } else {
        owner = consent::Owner::of_component(check.stream, check.component);
    }
    auto t = target(*owner);
    if (!t || t->local != check.local || !(t->remote == check.destination) || t->consent.lost) return;
    consent::State* state = consent_mut(*owner);
    if (!state) return;
    if (response.message_class() == stun::Class::Success) {
        const Instant later = now.plus(kConsentWindow);
        if (later != Instant::max()) state->expires = later;
        return;
    }
    auto code = response.error_code();
    if (!code) return;
    if (code->code == 487) {
        if (check.role_on_conflict != role_) {
            take_new_tie_breaker(check.transaction_id);
            switch_role(check.role_on_conflict);
        }
        return;
    }
    if (code->code == 403) lose_consent(*owner, check.stream, check.component);
}

void IceAgent::lose_consent(const consent::Owner& owner, std::size_t stream, ComponentId component) {
    if (consent::State* s = consent_mut(owner)) s->lost = true;
    const bool previous = owner.kind == consent::Owner::Kind::PreviousRoute;
    const PreviousRoute* route =
        previous && owner.index < previous_routes_.size() ? &previous_routes_[owner.index] : nullptr;
    std::erase_if(checks_, [&](const Check& c) {
        if (c.kind != CheckKind::Consent || c.consent_previous != previous) return false;
        if (c.stream != stream || c.component != component) return false;
        if (route) return c.local == route->local && c.destination == route->description.remote;
        return true;
    });
    raise(IceEvent::of(IceEvent::Kind::ConsentLost, stream, component));
}

// ---- media routing ----

std::expected<Route, RouteError> IceAgent::data_route(std::size_t stream, ComponentId component) const {
    if (stream >= streams_.size()) return std::unexpected(RouteError::UnknownComponent);
    const Stream& s = streams_[stream];
    if (s.state == StreamState::Failed) return std::unexpected(RouteError::NoRoute);
    const Component* c = component_of(stream, component);
    if (c && c->selected) {
        if (c->consent.expires && c->consent.lost) return std::unexpected(RouteError::ConsentLost);
        if (*c->selected >= valid_.size()) return std::unexpected(RouteError::NoRoute);
        const Valid& v = valid_[*c->selected];
        if (v.remote >= remote_candidates_.size()) return std::unexpected(RouteError::NoRoute);
        return Route{v.sent_from, remote_candidates_[v.remote].candidate.address};
    }
    for (const PreviousRoute& r : previous_routes_) {
        if (r.stream != stream || r.component != component) continue;
        if (r.consent.lost) return std::unexpected(RouteError::ConsentLost);
        return Route{r.local, r.description.remote};
    }
    if (!c) return std::unexpected(RouteError::UnknownComponent);
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < valid_.size(); ++i) {
        const Valid& v = valid_[i];
        if (v.stream != stream || v.component != component || v.failed) continue;
        if (!best || v.priority >= valid_[*best].priority) best = i;
    }
    if (!best || valid_[*best].remote >= remote_candidates_.size()) return std::unexpected(RouteError::NoRoute);
    return Route{valid_[*best].sent_from, remote_candidates_[valid_[*best].remote].candidate.address};
}

std::expected<Path, RouteError> IceAgent::route(std::size_t stream, ComponentId component) const {
    auto r = data_route(stream, component);
    if (!r) return std::unexpected(r.error());
    if (r->local >= local_candidates_.size()) return std::unexpected(RouteError::NoRoute);
    const LocalCandidate& lc = local_candidates_[r->local];
    if (lc.relay) {
        const std::size_t i = *lc.relay;
        if (i >= allocations_.size() || allocations_[i].state == AllocationState::Freed)
            return std::unexpected(RouteError::NoRoute);
        return Path{bases_[allocations_[i].base].address, allocations_[i].server, allocations_[i].transport};
    }
    return Path{lc.source, r->destination, RelayTransport::Udp};
}

std::expected<Path, RouteError> IceAgent::send(std::size_t stream, ComponentId component, stun::Bytes payload,
                                               std::vector<std::uint8_t>& out, Instant now) {
    auto path = route(stream, component);
    if (!path) return path;
    if (auto r = data_route(stream, component); r && r->local < local_candidates_.size() &&
                                                local_candidates_[r->local].relay) {
        auto wrapped = wrap(*local_candidates_[r->local].relay, r->destination, payload, out, now);
        if (!wrapped) return std::unexpected(RouteError::NoRoute);
    } else {
        out.insert(out.end(), payload.begin(), payload.end());
    }
    Component* c = component_of(stream, component);
    if (c && c->selected && c->consent.expires) {
        c->consent.last_sent = now;
    } else {
        for (PreviousRoute& r : previous_routes_)
            if (r.stream == stream && r.component == component) r.consent.last_sent = now;
    }
    return path;
}

std::optional<PairDescription> IceAgent::selected_pair(std::size_t stream, ComponentId component) const {
    const Component* c = component_of(stream, component);
    if (!c || !c->selected) return std::nullopt;
    return describe(*c->selected);
}

}  // namespace kelvor::nat::ice

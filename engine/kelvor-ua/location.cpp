// Finding an account's server through DNS answers the host supplies, and moving
// between the addresses found.
#include <algorithm>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-ua/registration.hpp"

namespace kelvor::ua::registration {

namespace {

constexpr Duration kMinTtl{60, 0};
constexpr Duration kMaxTtl{86'400, 0};

// A look-up the network recovery waited for is over; `found`: it named an address.
void recovery_heard(Desk& d, AccountId id, bool found) {
    if (!d.recovery_lookups) return;
    auto& pending = *d.recovery_lookups;
    auto at = std::find(pending.begin(), pending.end(), id);
    if (at == pending.end()) return;
    pending.erase(at);
    if (found && d.recovery_address_arrived) *d.recovery_address_arrived = true;
}

void located_failed(Desk& d, AccountId id, Location& loc, LocateError why, Instant now) {
    recovery_heard(d, id, false);
    loc.failures = loc.failures == kMaxCseq ? loc.failures : loc.failures + 1;
    const Duration wait{backoff_seconds(loc.failures, spread(d.endpoint.token())), 0};
    d.events.push_back(event::LocateFailed{id, why, wait});
    if (loc.held) {
        loc.held.reset();
        loc.next_lookup.reset();
        retry_later(d, id, std::nullopt, std::nullopt, std::nullopt, now);
    } else {
        loc.next_lookup = now.plus(wait);
    }
}

}  // namespace

void start_lookup(Desk& d, AccountId id, Instant now) {
    auto acc = d.accounts.find(id);
    if (acc == d.accounts.end() || !acc->second.server_uri || !d.lookup_flow) return;
    auto flow = d.lookup_flow(acc->second);
    if (!flow) return;
    const std::uint64_t seed = static_cast<std::uint64_t>(spread(d.endpoint.token())) << 32 |
                               spread(d.endpoint.token());
    Location& loc = d.locations[id];
    loc.locator.emplace(*acc->second.server_uri, flow->first, !flow->second.ip.is_v4(), acc->second.server_naptr,
                        seed);
    pump_lookup(d, id, now);
}

void pump_lookup(Desk& d, AccountId id, Instant now) {
    auto l = d.locations.find(id);
    if (l == d.locations.end() || !l->second.locator) return;
    Location& loc = l->second;
    while (auto q = loc.locator->poll_query()) d.events.push_back(event::LookupWanted{id, std::move(*q)});
    if (!loc.locator->is_finished()) return;
    const std::optional<LocateError> error = loc.locator->error();
    std::vector<SocketAddr> found(loc.locator->targets().begin(), loc.locator->targets().end());
    const std::optional<Duration> ttl = loc.locator->ttl();
    loc.locator.reset();
    if (error) {
        located_failed(d, id, loc, *error, now);
        return;
    }
    // An answer that names nothing is no address at all: it backs off like a failure
    // instead of leaving a held REGISTER waiting with nothing due.
    if (found.empty()) {
        loc.targets.clear();
        loc.current = 0;
        located_failed(d, id, loc, LocateError::NotFound, now);
        return;
    }
    recovery_heard(d, id, true);
    loc.failures = 0;
    loc.next_lookup.reset();
    if (ttl) loc.next_lookup = now.plus(std::clamp(*ttl, kMinTtl, kMaxTtl));
    Account& acc = d.accounts.at(id);
    bool moved = true;
    loc.current = 0;
    if (acc.located) {
        if (auto at = std::find(found.begin(), found.end(), acc.registrar_address); at != found.end()) {
            loc.current = static_cast<std::size_t>(at - found.begin());
            moved = false;
        }
    }
    loc.targets = std::move(found);
    acc.registrar_address = loc.targets[loc.current];
    acc.located = true;
    d.events.push_back(event::Located{id, located_targets(d, id)});
    if (loc.held) {
        const bool removal = *loc.held;
        loc.held.reset();
        if (auto s = send(d, id, removal, now); !s) unsent(d, id, s.error(), now);
    } else if (moved) {
        follow_move(d, id, now);
    }
}

bool looked_up(Desk& d, AccountId id, const Query& query, const LookupAnswer& answer, Instant now) {
    auto l = d.locations.find(id);
    if (l == d.locations.end() || !l->second.locator) return false;
    if (!l->second.locator->answer(query, answer)) return false;
    pump_lookup(d, id, now);
    return true;
}

std::vector<SocketAddr> located_targets(const Desk& d, AccountId id) {
    auto l = d.locations.find(id);
    if (l == d.locations.end() || l->second.targets.empty()) return {};
    std::vector<SocketAddr> out = l->second.targets;
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(l->second.current, out.size())),
                out.end());
    return out;
}

bool fail_over(Desk& d, AccountId id, Instant now) {
    auto l = d.locations.find(id);
    Registration* r = d.registrations.contains(id) ? &d.registrations.at(id) : nullptr;
    if (l == d.locations.end() || !r) return false;
    Location& loc = l->second;
    if (loc.current + 1 >= loc.targets.size()) {
        loc.targets.clear();
        loc.current = 0;
        return false;
    }
    ++loc.current;
    d.accounts.at(id).registrar_address = loc.targets[loc.current];
    if (r->in_flight) d.transactions.erase(*r->in_flight);
    r->in_flight.reset();
    return send(d, id, r->removing, now).has_value();
}

void follow_move(Desk& d, AccountId id, Instant now) {
    auto r = d.registrations.find(id);
    if (r == d.registrations.end() || r->second.removing) return;
    const auto st = r->second.state;
    const bool live = r->second.in_flight || st == RegistrationState::Registering ||
                      st == RegistrationState::Registered || st == RegistrationState::Refreshing ||
                      st == RegistrationState::Retrying || st == RegistrationState::Restored;
    if (!live) return;
    if (auto s = send(d, id, false, now); !s) unsent(d, id, s.error(), now);
}

void lookups_due(Desk& d, Instant now) {
    std::vector<AccountId> due;
    for (auto& [id, loc] : d.locations) {
        if (!loc.locator && loc.next_lookup && *loc.next_lookup <= now) {
            loc.next_lookup.reset();
            due.push_back(id);
        }
    }
    for (const auto& [id, acc] : d.accounts) {
        if (!acc.server_uri || acc.registrar || acc.located) continue;
        auto l = d.locations.find(id);
        if (l == d.locations.end() || (l->second.targets.empty() && !l->second.locator && !l->second.next_lookup))
            due.push_back(id);
    }
    for (AccountId id : due) start_lookup(d, id, now);
}

std::expected<ProbeHandle, UaError> probe_server(Desk& d, AccountId id, Instant now) {
    auto it = d.accounts.find(id);
    if (it == d.accounts.end() || !d.probes || !d.next_probe) return std::unexpected(UaError::NoSuchAccount{});
    const Account& acc = it->second;
    if (!acc.located || acc.registrar_address.port == 0) return std::unexpected(UaError::NotLocated{});
    const Uri& target = acc.registrar ? *acc.registrar : acc.aor;
    OutgoingRequest req(Method(Method::Known::Options), target, acc.transport, acc.registrar_address);
    req.to = "<" + std::string(target.text()) + ">";
    req.from = acc.sender_value();
    req.call_id = SharedBytes(d.endpoint.token());
    req.max_forwards = 70;
    auto sent = d.endpoint.send_request(req, nullptr, now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    const ProbeHandle h{(*d.next_probe)++};
    d.probes->insert_or_assign(AnyTransactionId(*sent), Probe{h, id, now});
    return h;
}

bool on_probe_event(Desk& d, Event& e, Instant now) {
    // A probe's challenge is answered by nobody: the endpoint lets go of it here.
    // The mark stays until the drain ends: one answer may bring a Bearer and a digest challenge.
    auto quiet = [&](AnyTransactionId tx) {
        if (!d.quiet_challenges || !d.quiet_challenges->contains(tx)) return false;
        (void)d.endpoint.abandon_challenge(tx);
        return true;
    };
    if (auto* c = e.get_if<Event::Challenged>()) return quiet(c->transaction);
    if (auto* c = e.get_if<Event::TokenChallenged>()) return quiet(c->transaction);
    if (!d.probes) return false;
    auto finish = [&](AnyTransactionId tx, ProbeOutcome outcome) {
        auto p = d.probes->find(tx);
        if (p == d.probes->end()) return false;
        const Probe probe = p->second;
        d.probes->erase(p);
        d.events.push_back(event::ServerProbed{probe.handle, probe.account, outcome});
        return true;
    };
    if (auto* r = e.get_if<Event::Response>()) {
        const AnyTransactionId tx(r->transaction);
        auto p = d.probes->find(tx);
        if (p == d.probes->end()) return false;
        if (r->status.code < 200) return true;
        if ((r->status.code == 401 || r->status.code == 407) && d.quiet_challenges) d.quiet_challenges->insert(tx);
        ProbeOutcome o;
        o.kind = ProbeOutcome::Kind::Answered;
        o.status = r->status;
        o.round_trip = now < p->second.sent ? Duration{} : now.since(p->second.sent);
        return finish(tx, o);
    }
    if (auto* f = e.get_if<Event::RequestFailed>()) {
        ProbeOutcome o;
        o.kind = f->reason == FailureReason::TransportFailed ? ProbeOutcome::Kind::TransportFailed
                                                              : ProbeOutcome::Kind::TimedOut;
        return finish(AnyTransactionId(f->transaction), o);
    }
    if (auto* t = e.get_if<Event::TransactionTerminated>()) return d.probes->contains(t->transaction);
    return false;
}

std::optional<Instant> next_lookup(const Desk& d) {
    std::optional<Instant> best;
    for (const auto& [id, loc] : d.locations)
        if (!loc.locator && loc.next_lookup && (!best || *loc.next_lookup < *best)) best = loc.next_lookup;
    return best;
}

}  // namespace kelvor::ua::registration

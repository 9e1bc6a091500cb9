// Network change recovery: each report from the host starts a ladder of rungs climbed
// one at a time. Registrations are proved again; calls are asked to move, never ended.
#include <algorithm>

#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

namespace lifecycle {

// The order of the tests decides. No link wins over everything, and a new interface or address
// means Rebuild whether or not names resolve. On an unchanged interface and address, lost
// resolution gives Resolve, an identical link that already resolved gives Nothing, and the rest,
// such as another link or names resolving again, gives Reregister.
RecoveryKind kind_of_change(const Network& before, const Network& after) {
    if (after.link == 0) return RecoveryKind::Detach;
    if (before.interface == after.interface && before.address == after.address) {
        if (!after.resolves) return RecoveryKind::Resolve;
        if (before.link == after.link && before.resolves) return RecoveryKind::Nothing;
        return RecoveryKind::Reregister;
    }
    return RecoveryKind::Rebuild;
}

}  // namespace lifecycle

namespace {

using lifecycle::RecoveryKind;

// The rungs in the order climb takes them. A rung that waits for a transport or an address is
// followed by a Reregister that makes use of it. Detach has no GiveUp, so its climb ends after
// Distrust and the lifecycle stays at InterfaceLost until another report comes.
std::vector<Rung> ladder_of(RecoveryKind k) {
    using R = Rung;
    switch (k) {
        case RecoveryKind::Nothing: return {};
        case RecoveryKind::Reregister: return {R::Distrust, R::Reregister, R::Reregister, R::GiveUp};
        case RecoveryKind::Reprove: return {R::Distrust, R::Reregister, R::WantTransport, R::Reregister, R::GiveUp};
        case RecoveryKind::Rebuild:
            return {R::Distrust, R::WantTransport, R::Reregister, R::WantAddress, R::Reregister, R::GiveUp};
        case RecoveryKind::Resolve:
            return {R::Distrust, R::WantAddress, R::Reregister, R::WantAddress, R::Reregister, R::GiveUp};
        case RecoveryKind::Detach: return {R::Distrust};
    }
    return {};
}

LifecycleState state_of(RecoveryKind k) {
    switch (k) {
        case RecoveryKind::Nothing: return LifecycleState::Running;
        case RecoveryKind::Resolve: return LifecycleState::ResolutionLost;
        case RecoveryKind::Detach: return LifecycleState::InterfaceLost;
        default: return LifecycleState::Recovering;
    }
}

// The states distrust downgrades and reports. Unverified is not among them, so a second distrust
// in a row neither counts nor announces the same binding again.
bool live(RegistrationState s) {
    return s == RegistrationState::Registering || s == RegistrationState::Registered ||
           s == RegistrationState::Refreshing || s == RegistrationState::Retrying || s == RegistrationState::Restored;
}

bool host_is_name(const std::optional<Uri>& u) {
    if (!u) return false;
    auto sip = u->sip();
    return sip && sip->host.kind == UriHost::Name;
}

}  // namespace

// Replaces whatever ladder was under way. The lifecycle must be set before climb runs, because
// distrust reads it to decide which accounts are affected, and the new generation number makes an
// older climb still on the stack return instead of walking the new ladder.
void UserAgent::State::recover(RecoveryKind kind, Instant now) {
    rung_deadline.reset();
    const LifecycleState before = lifecycle;
    ladder = ladder_of(kind);
    rung_index = 0;
    target_arrived = false;
    lifecycle = state_of(kind);
    ++recovery_generation;
    settle_keepalives(now);
    // The ladder is empty only for Nothing. Climbing reports each rung itself, so an event is
    // needed here only when the state really changed.
    if (!ladder.empty()) climb(now);
    else if (lifecycle != before) raise(event::Lifecycle{lifecycle, std::nullopt, std::nullopt});
}

lifecycle::SuspendCounts UserAgent::State::distrust(Instant) {
    lifecycle::SuspendCounts counts;
    // When only name resolution is lost, accounts whose registrar is given by a literal address
    // keep their bindings and subscriptions; in the other states everything is distrusted.
    const bool names_only = lifecycle == LifecycleState::ResolutionLost;
    std::vector<AccountId> listed;
    for (auto& [id, r] : registrations) {
        auto acc = accounts.find(id);
        if (acc == accounts.end()) continue;
        if (names_only && !host_is_name(acc->second.registrar)) continue;
        r.deadline.reset();
        if (r.in_flight) {
            // Not retransmitted from the new network behind the REGISTER that proves
            // the binding again: that one carries the higher CSeq.
            register_transactions.erase(*r.in_flight);
            (void)endpoint.abandon_request(*r.in_flight);
        }
        r.in_flight.reset();
        r.info.reset();
        if (live(r.state)) {
            r.state = RegistrationState::Unverified;
            listed.push_back(id);
            ++counts.bindings;
        }
    }
    // Raised after the walk, so every affected binding is already marked when the first event goes
    // out.
    for (AccountId id : listed) raise(event::Unverified{id});
    // A subscription's last NOTIFY no longer proves anything: it waits to be started again
    // by the next re-register rung. One that was being taken down is simply ended, so a
    // removed lamp never comes back through a recovery.
    std::vector<SubscriptionHandle> leaving;
    for (auto& [h, r] : subscriptions) {
        if (names_only) {
            auto acc = accounts.find(r.account);
            if (acc == accounts.end() || !host_is_name(acc->second.registrar)) continue;
        }
        if (r.unsubscribing) {
            leaving.push_back(h);
            continue;
        }
        r.state = SubscriptionState::Retrying;
        r.timer.reset();
        r.expiry.reset();
        r.parked_retry.reset();
        // Without this, restart_subscriptions would still see a request in flight for the handle
        // and pass it over.
        std::erase_if(subscribe_transactions, [h = h](const auto& kv) { return kv.second == h; });
        ++counts.subscriptions;
    }
    for (SubscriptionHandle h : leaving) end_subscription(h, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
    // Calls are left alone.
    for (const auto& [h, c] : calls)
        if (c.state == CallState::Confirmed || c.state == CallState::Consulting) ++counts.calls;
    return counts;
}

// Starts again the subscriptions left in Retrying that have no request outstanding. The result
// tells climb whether there is something to wait for; it is true when any were due, whatever
// became of the individual starts.
bool UserAgent::State::restart_subscriptions(Instant now) {
    std::vector<SubscriptionHandle> due;
    for (const auto& [h, r] : subscriptions) {
        if (r.state != SubscriptionState::Retrying) continue;
        const bool in_flight = std::any_of(subscribe_transactions.begin(), subscribe_transactions.end(),
                                           [h = h](const auto& kv) { return kv.second == h; });
        if (!in_flight) due.push_back(h);
    }
    // The handles were copied out first and are looked up again one by one, because starting one
    // subscription may change the map.
    for (SubscriptionHandle h : due) {
        auto it = subscriptions.find(h);
        if (it == subscriptions.end()) continue;
        // A new subscription as far as the notifier can tell: the old dialog may be gone with the network.
        it->second.call_id = endpoint.token();
        it->second.local_tag = endpoint.token();
        it->second.cseq = 0;
        start_subscription(h, now);
    }
    return !due.empty();
}

// Runs rungs until one has to wait, the ladder ends, or another recovery takes over. The index is
// advanced before a rung runs, so while waiting the current rung is ladder[rung_index - 1];
// address_found and rebind depend on that.
void UserAgent::State::climb(Instant now) {
    for (;;) {
        if (rung_index >= ladder.size()) {
            rung_deadline.reset();
            return;
        }
        const Rung rung = ladder[rung_index++];
        // Sending and draining can lead to recovered or to a new recover, which replace the
        // ladder. The number is compared after such steps, and a mismatch means this climb must
        // return without touching the shared fields.
        const std::uint64_t generation = recovery_generation;
        bool waits = false;
        switch (rung) {
            case Rung::Distrust: (void)distrust(now); break;
            case Rung::Reregister: {
                // Ids are collected first because sending may alter the registrations during the
                // walk. A send that fails does not count as waiting, so when no REGISTER and no
                // subscription goes out, the climb moves straight to the next rung.
                std::vector<AccountId> unverified;
                for (const auto& [id, r] : registrations)
                    if (r.state == RegistrationState::Unverified && accounts.contains(id)) unverified.push_back(id);
                for (AccountId id : unverified) {
                    auto d = desk();
                    if (registration::send(d, id, false, now)) {
                        waits = true;
                        drain(now);
                    }
                    if (generation != recovery_generation) return;
                }
                if (restart_subscriptions(now)) {
                    waits = true;
                    drain(now);
                }
                if (generation != recovery_generation) return;
                break;
            }
            // Nothing is done here but wait: rebind ends the rung early when it brings a
            // transport, and otherwise the deadline runs out.
            case Rung::WantTransport: waits = true; break;
            case Rung::WantAddress: {
                // Lookups noted by an earlier address rung are forgotten. A lookup already running
                // for an account is reused rather than started twice, and the location is found
                // again afterwards because start_lookup may have created it. Only accounts that
                // then have a locator are listed.
                recovery_lookups.clear();
                recovery_address_arrived = false;
                for (const auto& [id, acc] : accounts) {
                    if (!host_is_name(acc.server_uri)) continue;
                    auto d = desk();
                    auto loc = locations.find(id);
                    if (loc == locations.end() || !loc->second.locator) registration::start_lookup(d, id, now);
                    loc = locations.find(id);
                    if (loc != locations.end() && loc->second.locator) recovery_lookups.push_back(id);
                }
                waits = true;
                break;
            }
            case Rung::GiveUp: {
                // The index already points past GiveUp, so the rung before it is two back: in the
                // Reregister ladder the index is 4 and ladder[2], the second Reregister, is
                // reported.
                const Rung last = rung_index >= 2 ? ladder[rung_index - 2] : Rung::GiveUp;
                RecoveryFailure reason = RecoveryFailure::Unreachable;
                // The first waiting rung in the ladder names the cause: a Rebuild that got nothing
                // reports NoTransport, a Resolve reports Unresolved. If a target did arrive, or
                // the ladder never asked for one, the failure stays Unreachable.
                for (Rung r : ladder) {
                    if (r != Rung::WantTransport && r != Rung::WantAddress) continue;
                    if (!target_arrived)
                        reason = r == Rung::WantTransport ? RecoveryFailure::NoTransport : RecoveryFailure::Unresolved;
                    break;
                }
                std::size_t unverified = 0;
                for (const auto& [id, r] : registrations)
                    if (r.state == RegistrationState::Unverified) ++unverified;
                ladder.clear();
                rung_index = 0;
                rung_deadline.reset();
                lifecycle = LifecycleState::GaveUp;
                raise(event::RecoveryGaveUp{last, reason, unverified});
                settle_keepalives(now);
                return;
            }
        }
        if (generation != recovery_generation) return;
        Duration wait{};
        if (waits) {
            // Spreads the wait between half and all of rung_wait so that many clients do not retry
            // in step. With 4000 ms the result is 2000 plus a remainder of 0 to 2000; with 0 the
            // modulus is 1 and the wait is 0.
            const std::uint64_t k = whole_nanos(rung_wait) / 1'000'000;
            const std::uint64_t ms = k / 2 + registration::spread(endpoint.token()) % (k - k / 2 + 1);
            wait = Duration::from_millis(ms);
        }
        // A rung that does not wait is reported with a zero duration, and the loop goes on at
        // once.
        raise(event::Lifecycle{lifecycle, rung, wait});
        if (!waits) continue;
        rung_deadline = now.plus(wait);
        return;
    }
}

// Distrusts everything without leaving a ladder behind, so nothing is registered again until a
// later report starts a recovery. The Suspending state is set before distrust runs, which keeps it
// from limiting itself to accounts with named registrars.
lifecycle::SuspendCounts UserAgent::State::suspending(Instant now) {
    rung_deadline.reset();
    ladder.clear();
    rung_index = 0;
    target_arrived = false;
    lifecycle = LifecycleState::Suspending;
    ++recovery_generation;
    const auto counts = distrust(now);
    raise(event::Lifecycle{LifecycleState::Suspending, Rung::Distrust, std::nullopt});
    settle_keepalives(now);
    return counts;
}

lifecycle::RecoveryKind UserAgent::State::network_changed(const lifecycle::Network& before,
                                                          const lifecycle::Network& after, Instant now) {
    const RecoveryKind kind = lifecycle::kind_of_change(before, after);
    recover(kind, now);
    // Only Rebuild means that the interface or address changed, so only then do calls need a new
    // address. Calls without a dialog have no far end to tell, and early ones are asked only when
    // the far end supports UPDATE.
    if (kind == RecoveryKind::Rebuild)
        for (const auto& [h, c] : calls) {  // ascending handles
            if (!c.dialog) continue;
            const bool confirmed = c.state == CallState::Confirmed || c.state == CallState::Consulting;
            // An early dialog takes a new address only by UPDATE.
            const bool early = c.state == CallState::Calling || c.state == CallState::Incoming ||
                               c.state == CallState::Ringing || c.state == CallState::EarlyMedia;
            if (confirmed || (early && c.far_end_update)) raise(event::CallAddressWanted{h});
        }
    return kind;
}

void UserAgent::State::address_found(Instant now) {
    // Ignores a report that comes when no address rung is waiting. The test for zero must come
    // first, since rung_index - 1 would otherwise wrap around.
    if (rung_index == 0 || rung_index > ladder.size() || ladder[rung_index - 1] != Rung::WantAddress ||
        !rung_deadline)
        return;
    // Remembered for GiveUp, which then blames an unreachable server instead of a missing address.
    target_arrived = true;
    rung_deadline.reset();
    climb(now);
}

// Ends a recovery from any state but Running, GaveUp and Suspending included. A call while already
// Running changes nothing and raises no event.
void UserAgent::State::recovered(Instant now) {
    if (lifecycle == LifecycleState::Running) return;
    ladder.clear();
    rung_index = 0;
    rung_deadline.reset();
    target_arrived = false;
    recovery_lookups.clear();
    recovery_address_arrived = false;
    lifecycle = LifecycleState::Running;
    ++recovery_generation;  // a climb under way stops here
    raise(event::Lifecycle{LifecycleState::Running, std::nullopt, std::nullopt});
    settle_keepalives(now);
}

// Queues an old Contact, in angle brackets, for withdrawal. One equal to the current Contact or
// already queued is skipped, and at four entries the oldest is dropped to make room.
void UserAgent::State::note_stale_contact(AccountId id, const std::string& old, std::string_view fresh) {
    auto r = registrations.find(id);
    if (r == registrations.end()) return;
    const std::string stale = "<" + old + ">";
    auto& list = r->second.stale_contacts;
    if (old == fresh || std::find(list.begin(), list.end(), stale) != list.end()) return;
    if (list.size() >= 4) list.erase(list.begin());
    list.push_back(stale);
}

bool UserAgent::State::rebind(AccountId id, TransportId transport, const SocketAddr& server, const Uri& contact,
                              Instant now) {
    auto it = accounts.find(id);
    if (it == accounts.end()) return false;
    Account& acc = it->second;
    // Taken before the account is overwritten below, as is the comparison of Contacts; afterwards
    // old and new could no longer be told apart.
    const bool same_server = acc.registrar_address == server;
    // A binding the registrar holds under the old Contact would outlive this end: the next
    // REGISTER withdraws it before it binds the new one, on the same Call-ID.
    // Only a binding that may stand there is withdrawn: an account never registered, or
    // unregistered, has none.
    const bool moved = acc.contact.text() != contact.text();
    if (auto r = registrations.find(id); r != registrations.end() && moved) {
        const RegistrationState state = r->second.state;
        if (state != RegistrationState::Idle && state != RegistrationState::Unregistered &&
            state != RegistrationState::NotRegistering)
            note_stale_contact(id, std::string(acc.contact.text()), contact.text());
    }
    // The far end of a call still sends to the old Contact (a connection that is gone): the
    // call is asked for a new offer, which carries the new one. A network change has asked
    // every call already.
    if (moved && lifecycle == LifecycleState::Running)
        for (const auto& [h, c] : calls)  // ascending handles
            if (c.dialog && c.account == id &&
                (c.state == CallState::Confirmed || c.state == CallState::Consulting))
                raise(event::CallAddressWanted{h});
    acc.transport = transport;
    acc.registrar_address = server;
    acc.contact = contact;
    if (acc.stream_protocol) {
        auto b = bound_far_end(transport);
        // The given transport serves as it is only when it is already bound for the protocol this
        // account wants. Otherwise a flow to the same server is looked for.
        if (!(b && b->second && b->first == *acc.stream_protocol)) {
            auto found = flow_for(id, *acc.stream_protocol, server);
            acc.transport = found.value_or(transport);  // no flow yet: the next drain asks for one
            // A request for a flow already pending for the same server is left standing. If the
            // server changed or none was pending, both marks are cleared so that a new one can be
            // asked for.
            if (!found && !(flows_wanted.contains(id) && same_server)) {
                flows_wanted.erase(id);
                flows_asked.erase(id);
            }
        }
    }
    // Runs last because the next rung registers with the transport, address and Contact just
    // stored. Unlike address_found, it ends a wait for either a transport or an address.
    if (rung_index > 0 && rung_index <= ladder.size() && rung_deadline &&
        (ladder[rung_index - 1] == Rung::WantTransport || ladder[rung_index - 1] == Rung::WantAddress)) {
        target_arrived = true;
        rung_deadline.reset();
        climb(now);
    }
    return true;
}

void UserAgent::State::readdress(TransportId transport, const std::vector<SocketAddr>& old_locals,
                                 const SocketAddr& public_address, Instant now) {
    const auto own = transports.find(transport);
    // A public address that differs from the transport's own local one implies a translation in
    // between; an unknown transport is treated the same way.
    const bool behind_nat = own == transports.end() || !(own->second.local == public_address);
    std::vector<AccountId> rewritten;
    for (auto& [id, acc] : accounts) {
        if (acc.transport != transport) continue;
        const bool names_old = std::any_of(old_locals.begin(), old_locals.end(),
                                           [&](const SocketAddr& a) { return contact::contact_names(acc.contact, a); });
        if (!names_old) continue;
        const std::string old(acc.contact.text());
        auto span = contact::hostport_span(old);
        if (!span) continue;
        // Only the host and port are replaced; the text on both sides of the span, such as the
        // user part and the parameters, is carried over unchanged. If the result does not parse,
        // the account keeps its old Contact.
        const std::string fresh =
            old.substr(0, span->first) + websocket_link::host_text(public_address) + old.substr(span->second);
        auto u = Uri::parse(fresh);
        if (!u) continue;
        acc.contact = *u;
        if (behind_nat) nat_accounts.insert(id);
        else nat_accounts.erase(id);
        // A mapping that leaves the Contact as it was has nothing new to tell the registrar.
        if (old == fresh) continue;
        auto r = registrations.find(id);
        note_stale_contact(id, old, fresh);
        // Only a binding the application asked for follows the new address: an account never
        // registered, or unregistered, must not appear at the registrar because a mapping moved.
        if (!acc.registrar || r == registrations.end() || r->second.state == RegistrationState::Idle ||
            r->second.state == RegistrationState::Unregistered || r->second.state == RegistrationState::NotRegistering)
            continue;
        // One REGISTER per binding at a time: the one still waiting for its answer completes
        // before the new Contact goes. (A transaction lingers after its final answer.)
        const RegistrationState state = r->second.state;
        // While that REGISTER is pending, the new Contact is only marked as owed, not sent
        // alongside it.
        if (r->second.in_flight && (state == RegistrationState::Registering || state == RegistrationState::Refreshing))
            r->second.contact_owed = true;
        else rewritten.push_back(id);
    }
    // Sent after the walk over the accounts has finished. A send that fails outright is handed to
    // retry_later, so the binding is not left with the old Contact for good.
    for (AccountId id : rewritten) {
        auto d = desk();
        if (auto sent = registration::send(d, id, false, now); !sent)
            registration::retry_later(d, id, std::nullopt, std::nullopt, std::nullopt, now);
    }
    drain(now);
}

// ---------------------------------------------------------------------------------------
// The host's reports

lifecycle::SuspendCounts UserAgent::suspending(Instant now) { return s_->suspending(now); }
// After a sleep the old transport may still work, so this ladder tries to register on it first and
// waits for a new one only if that does not settle the matter.
void UserAgent::resumed(Instant now) { s_->recover(RecoveryKind::Reprove, now); }
void UserAgent::interface_lost(Instant now) { s_->recover(RecoveryKind::Detach, now); }
void UserAgent::name_resolution_lost(Instant now) { s_->recover(RecoveryKind::Resolve, now); }
lifecycle::RecoveryKind UserAgent::network_changed(const lifecycle::Network& before, const lifecycle::Network& after,
                                                   Instant now) {
    return s_->network_changed(before, after, now);
}
void UserAgent::address_found(Instant now) { s_->address_found(now); }
bool UserAgent::rebind(AccountId id, TransportId transport, const SocketAddr& server, const Uri& contact,
                       Instant now) {
    return s_->rebind(id, transport, server, contact, now);
}
// Sends nothing itself; the Contact goes out with a later REGISTER. False means an unknown
// account, while true is also returned when the Contact is the current one or already queued and
// nothing was added.
bool UserAgent::withdraw(AccountId id, const Uri& contact) {
    auto it = s_->accounts.find(id);
    if (it == s_->accounts.end()) return false;
    s_->note_stale_contact(id, std::string(contact.text()), it->second.contact.text());
    return true;
}

void UserAgent::readdress(TransportId transport, const std::vector<SocketAddr>& old_locals,
                          const SocketAddr& public_address, Instant now) {
    s_->readdress(transport, old_locals, public_address, now);
}
LifecycleState UserAgent::lifecycle_state() const { return s_->lifecycle; }

}  // namespace kelvor::ua

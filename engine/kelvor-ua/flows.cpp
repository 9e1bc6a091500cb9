// Flows and stream transports: which connection carries an account, the wait for one,
// and what happens when a connection cannot be had or goes away.
#include <algorithm>
#include <tuple>

#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

// Lowers the name once here so that the defaulted equality ignores case: "SIP.Test" and "sip.test"
// give equal identities. The pin is taken as it is.
StreamIdentity::StreamIdentity(std::optional<std::string_view> name,
                               std::optional<std::array<std::uint8_t, 32>> pin_sha256)
    : pin(pin_sha256) {
    if (name) {
        std::string lowered(*name);
        for (char& c : lowered) c = ascii_lower(c);
        server_name = std::move(lowered);
    }
}

// Works on a copy, leaving this identity unchanged. An absent tag clears the one copied, while an
// empty tag is kept and differs from an absent one.
StreamIdentity StreamIdentity::with_client_tag(std::optional<std::string_view> tag) const {
    StreamIdentity out = *this;
    out.client_tag = tag ? std::optional<std::string>(std::string(*tag)) : std::nullopt;
    return out;
}

StreamIdentity StreamIdentity::of(const Account& account, TransportProtocol protocol) {
    // Other protocols get the empty identity, which demands no announcement, so flow_for may fall
    // back to a connection without a record.
    if (protocol != TransportProtocol::Tls && protocol != TransportProtocol::Wss) return {};
    std::optional<std::string_view> name;
    std::optional<Uri> keep = account.server_uri;  // the view below borrows its text
    if (keep) {
        // A server given by IP address leaves the name absent; a pin or client tag can still make
        // the identity demand an announcement.
        if (auto sip = keep->sip(); sip && sip->host.kind == UriHost::Name) name = sip->host.name;
    }
    StreamIdentity id(name, account.tls_pin_sha256);
    if (account.tls_client_tag) id.client_tag = *account.tls_client_tag;
    return id;
}

// The identity is worked out anew from the account's present settings, so a changed pin, tag or
// server name stops an older connection from serving it. A record without a far end serves nobody.
bool Checked::serves(const Account& account) const {
    return account.stream_protocol && protocol == *account.stream_protocol && far_end &&
           *far_end == account.registrar_address && identity == StreamIdentity::of(account, protocol);
}

// The two levels of optional differ: an empty outer one means the transport is not bound, an empty
// inner one that it is bound without a remote address.
std::optional<std::pair<TransportProtocol, std::optional<SocketAddr>>> UserAgent::State::bound_far_end(
    TransportId id) const {
    const Bound* b = endpoint.transports().get(id);
    if (!b) return std::nullopt;
    return std::pair{b->protocol, b->remote};
}

std::optional<TransportId> UserAgent::State::flow_for(AccountId id, TransportProtocol protocol,
                                                      const SocketAddr& address) const {
    auto acc = accounts.find(id);
    if (acc == accounts.end()) return std::nullopt;
    // A connection nobody announced was checked against nothing: it may carry only an
    // account that asked for no particular server identity or client certificate.
    const bool announced_only = StreamIdentity::of(acc->second, protocol).demands_announcement();
    if (checked_flows.empty()) {
        if (announced_only) return std::nullopt;
        return endpoint.transport_to(protocol, address);
    }
    for (const auto& [t, record] : checked_flows) {  // ascending: the lowest number wins
        if (!record.serves(acc->second)) continue;
        auto b = bound_far_end(t);
        // A record is made when a connection starts opening, so a match is not enough: the
        // transport must be bound, with a remote address, before it can carry anything.
        if (b && b->second && b->first == protocol) return t;
    }
    if (announced_only) return std::nullopt;
    auto t = endpoint.transport_to(protocol, address);
    // The endpoint is asked by protocol and address and knows nothing of identities. If it picks a
    // recorded connection, the loop above has already turned that one down for this account.
    if (!t || checked_flows.contains(*t)) return std::nullopt;
    return t;
}

// Accounts without a stream protocol, or not located yet, are ready at once. Otherwise the first
// call without a flow starts the wait and raises TransportWanted; later calls return the same
// deadline and raise nothing. At exactly the deadline the wait is dropped and given up, so the
// call after that asks afresh.
FlowCheck UserAgent::State::account_flow(AccountId id, Instant now) {
    auto acc = accounts.find(id);
    if (acc == accounts.end() || !acc->second.stream_protocol || !acc->second.located) return FlowCheck::ready();
    Account& a = acc->second;
    if (auto t = flow_for(id, *a.stream_protocol, a.registrar_address)) {
        a.transport = *t;
        flows_wanted.erase(id);
        return FlowCheck::ready();
    }
    if (auto w = flows_wanted.find(id); w != flows_wanted.end()) {
        const Instant until = w->second.plus(flows::kFlowWait);
        if (now < until) return FlowCheck::wait_until(until);
        flows_wanted.erase(w);
        return FlowCheck::gave_up();
    }
    flows_wanted.insert_or_assign(id, now);
    raise(event::TransportWanted{*a.stream_protocol, a.registrar_address, 0, 0});
    return FlowCheck::wait_until(now.plus(flows::kFlowWait));
}

void UserAgent::State::stream_opening(TransportId id, TransportProtocol protocol, const SocketAddr& destination,
                                      StreamIdentity identity) {
    // Drops records of earlier attempts at the same connection that are not bound to a remote
    // address. Live connections with the same identity keep theirs. This must come before the
    // insert, which moves the identity compared here.
    std::erase_if(checked_flows, [&](const auto& kv) {
        auto b = bound_far_end(kv.first);
        const bool stale = !b || !b->second;
        return stale && kv.second.protocol == protocol && kv.second.far_end == destination &&
               kv.second.identity == identity;
    });
    checked_flows.insert_or_assign(id, Checked{protocol, destination, std::move(identity)});
}

std::vector<StreamIdentity> UserAgent::State::stream_identities_wanted(TransportProtocol protocol,
                                                                       const SocketAddr& destination) const {
    std::vector<std::tuple<Instant, AccountId, StreamIdentity>> waiting;
    for (const auto& [id, since] : flows_wanted) {
        auto acc = accounts.find(id);
        if (acc == accounts.end()) continue;
        const Account& a = acc->second;
        if (a.stream_protocol != protocol || !a.located || !(a.registrar_address == destination)) continue;
        waiting.emplace_back(since, id, StreamIdentity::of(a, protocol));
    }
    // Longest wait first, ties by account number. The key leaves out the identity, which has
    // equality but no order.
    std::stable_sort(waiting.begin(), waiting.end(), [](const auto& x, const auto& y) {
        return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
    });
    std::vector<StreamIdentity> out;
    // Keeps the first of equal identities: waits since 3 for Y, 5 for X and 7 for Y give Y, X.
    for (auto& [since, id, identity] : waiting)
        if (std::find(out.begin(), out.end(), identity) == out.end()) out.push_back(std::move(identity));
    return out;
}

// True when a REGISTER or its removal has yet to go out. One in flight does not count, since there
// is nothing left to send or to fail for want of a flow.
bool UserAgent::State::register_waits(AccountId id) const {
    auto r = registrations.find(id);
    if (r == registrations.end() || r->second.in_flight) return false;
    return r->second.removing || r->second.state == RegistrationState::Registering ||
           r->second.state == RegistrationState::Retrying;
}

void UserAgent::State::send_register_or_retry(AccountId id, bool removal, Instant now) {
    auto d = desk();
    if (auto sent = registration::send(d, id, removal, now); !sent) registration::unsent(d, id, sent.error(), now);
}

namespace {
UaError needs_stream() { return UaError::Send{SendError::of(SendError::Kind::NeedsStreamTransport)}; }
}  // namespace

void UserAgent::State::flow_unavailable(Instant now) {
    std::optional<SocketAddr> shared;
    std::vector<AccountId> collected;
    for (const auto& [id, since] : flows_wanted) {
        auto acc = accounts.find(id);
        if (acc == accounts.end() || !acc->second.located) continue;
        // Without a transport number the failure can be pinned on accounts only if all that wait
        // share one address. With two addresses nobody is failed, and the waits run on to their
        // deadlines.
        if (shared && !(*shared == acc->second.registrar_address)) return drain(now);
        shared = acc->second.registrar_address;
        collected.push_back(id);
    }
    for (AccountId id : collected) {
        if (!register_waits(id)) continue;
        // Ending the wait before reporting the failure lets the next account_flow raise a new
        // TransportWanted instead of resuming the old deadline.
        flows_wanted.erase(id);
        auto d = desk();
        registration::unsent(d, id, needs_stream(), now);
    }
    give_up_flow_calls_of(collected, now);
    drain(now);
}

void UserAgent::State::flow_unavailable_on(TransportId id, Instant now) {
    auto record = checked_flows.find(id);
    if (record == checked_flows.end()) return flow_unavailable(now);
    // Moved out before the erase, which destroys the record; the matching below still needs it.
    const Checked checked = std::move(record->second);
    checked_flows.erase(record);
    if (!checked.far_end) return flow_unavailable(now);
    // Accounts waiting for the same address under another identity are left alone. `callers` takes
    // every account matched, `served` just those with a REGISTER to fail.
    std::vector<AccountId> served, callers;
    for (const auto& [aid, since] : flows_wanted) {
        auto acc = accounts.find(aid);
        if (acc == accounts.end() || !checked.serves(acc->second)) continue;
        callers.push_back(aid);
        if (register_waits(aid)) served.push_back(aid);
    }
    for (AccountId aid : served) {
        flows_wanted.erase(aid);
        auto d = desk();
        registration::unsent(d, aid, needs_stream(), now);
    }
    give_up_flow_calls_of(callers, now);
    drain(now);
}

void UserAgent::State::flows_bound(Instant now) {
    // The numbers are copied first because account_flow erases from flows_wanted.
    std::vector<AccountId> waiting;
    for (const auto& [id, since] : flows_wanted) waiting.push_back(id);
    for (AccountId id : waiting) {
        if (account_flow(id, now).kind != FlowCheck::Kind::Ready) continue;
        if (!register_waits(id)) continue;
        // The lookup cannot fail: register_waits has just found the registration. `removing`
        // decides whether a removal or a registration goes out.
        send_register_or_retry(id, registrations.at(id).removing, now);
    }
    dial_flow_calls(now);
}

// Only notes the loss; settle_flows acts on it later. Ending any running wait makes the next
// account_flow ask for a connection afresh.
void UserAgent::State::flow_lost(TransportId id) {
    checked_flows.erase(id);
    for (const auto& [aid, acc] : accounts) {
        if (!acc.stream_protocol || acc.transport != id) continue;
        flows_wanted.erase(aid);
        flows_lost.push_back(aid);
    }
}

void UserAgent::State::settle_flows(Instant now) {
    const auto lost = [&](AccountId id) { return std::find(flows_lost.begin(), flows_lost.end(), id) != flows_lost.end(); };
    std::vector<AccountId> trunks;
    // Accounts without a registrar send no REGISTER that would ask for a flow, so it is asked for
    // here: once when located, then again after each loss. flows_asked keeps other passes from
    // repeating it.
    for (const auto& [id, acc] : accounts)
        if (acc.stream_protocol && !acc.registrar && acc.located && (!flows_asked.contains(id) || lost(id)))
            trunks.push_back(id);
    for (AccountId id : trunks) {
        flows_asked.insert(id);
        (void)account_flow(id, now);
    }
    std::vector<AccountId> again;
    for (AccountId id : flows_lost) {
        auto acc = accounts.find(id);
        auto r = registrations.find(id);
        if (acc == accounts.end() || !acc->second.registrar || r == registrations.end()) continue;
        const Registration& reg = r->second;
        if (reg.in_flight || reg.removing) continue;
        // Only accounts that held a registration register again. flows_lost can name an account
        // twice, hence the search before adding.
        if (reg.state == RegistrationState::Registered || reg.state == RegistrationState::Refreshing ||
            reg.state == RegistrationState::Restored)
            if (std::find(again.begin(), again.end(), id) == again.end()) again.push_back(id);
    }
    // Subscriptions that went over a lost flow start over once a flow is back.
    std::vector<SubscriptionHandle> cut_off;
    // Handles are gathered first, so nothing retry_subscription does to the map can upset this
    // walk.
    for (const auto& [h, r] : subscriptions)
        if ((r.state == SubscriptionState::Pending || r.state == SubscriptionState::Active) && lost(r.account))
            cut_off.push_back(h);
    for (SubscriptionHandle h : cut_off)
        retry_subscription(h, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt, std::nullopt, now);
    // Cleared after the last use of `lost` and before sending, so a loss noted during the sends
    // stays for the next pass.
    flows_lost.clear();
    for (AccountId id : again) send_register_or_retry(id, false, now);
}

}  // namespace kelvor::ua

// Keep-alives: a lone double CRLF over UDP at a jittered interval, CRLF pings that the
// endpoint sends and watches over TCP and TLS. WebSocket links ping on their own.
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

namespace {

constexpr Duration kShortestKeepalive{1, 0};
constexpr Duration kLongestKeepalive{120, 0};

bool keeps_while(const Registration& r) {
    if (r.removing) return false;
    switch (r.state) {
        case RegistrationState::Registering:
        case RegistrationState::Registered:
        case RegistrationState::Refreshing:
        case RegistrationState::Retrying:
        case RegistrationState::Restored: return true;
        default: return false;
    }
}

}  // namespace

Duration UserAgent::State::jittered(Duration interval) {
    const std::uint64_t percent = 80 + registration::spread(endpoint.token()) % 21;
    const unsigned __int128 ns = static_cast<unsigned __int128>(whole_nanos(interval)) * percent / 100;
    const std::uint64_t n = ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
    return Duration{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

void UserAgent::State::settle_keepalives(Instant now) {
    const bool live = lifecycle == LifecycleState::Running || lifecycle == LifecycleState::Recovering ||
                      lifecycle == LifecycleState::ResolutionLost;
    std::map<TransportId, Duration> streams;
    std::set<AccountId> kept;
    for (const auto& [id, acc] : accounts) {
        const auto bound = bound_far_end(acc.transport);
        // A datagram socket reaches the account's server without a far end of its own.
        const bool reaches = bound && (bound->first == TransportProtocol::Udp || bound->second);
        std::optional<Duration> interval;
        if (live && acc.located) {
            if (acc.keepalive) interval = acc.keepalive;
            else if (registrar_keepalive && reaches && bound->first == TransportProtocol::Udp &&
                     nat_accounts.contains(id))
                interval = registrar_keepalive;
            if (interval && acc.registrar) {
                auto reg = registrations.find(id);
                if (reg == registrations.end() || !keeps_while(reg->second)) interval.reset();
            }
        }
        if (!interval || !reaches) {
            datagram_keepalives.erase(id);
            continue;
        }
        switch (bound->first.kind) {
            case TransportProtocol::Udp: {
                auto plan = datagram_keepalives.find(id);
                if (plan != datagram_keepalives.end() && plan->second.interval == *interval) break;
                datagram_keepalives.insert_or_assign(id, KeepalivePlan{now.plus(jittered(*interval)), *interval});
                break;
            }
            case TransportProtocol::Tcp:
            case TransportProtocol::Tls: {
                datagram_keepalives.erase(id);
                auto [it, fresh] = streams.try_emplace(acc.transport, *interval);
                if (!fresh && *interval < it->second) it->second = *interval;
                kept.insert(id);
                break;
            }
            case TransportProtocol::Ws:
            case TransportProtocol::Wss: datagram_keepalives.erase(id); break;
        }
    }
    std::erase_if(datagram_keepalives, [&](const auto& kv) { return !accounts.contains(kv.first); });
    for (const auto& [t, interval] : stream_keepalives)
        if (!streams.contains(t)) (void)endpoint.keep_stream_alive(t, std::nullopt, now);
    for (const auto& [t, interval] : streams) {
        auto old = stream_keepalives.find(t);
        if (old == stream_keepalives.end() || old->second != interval) (void)endpoint.keep_stream_alive(t, interval, now);
    }
    stream_keepalives = std::move(streams);
    stream_kept_accounts = std::move(kept);
}

void UserAgent::State::send_datagram_keepalives(Instant now) {
    std::vector<AccountId> due;
    for (const auto& [id, plan] : datagram_keepalives)
        if (plan.next <= now) due.push_back(id);
    for (AccountId id : due) {
        auto plan = datagram_keepalives.find(id);
        auto acc = accounts.find(id);
        if (acc == accounts.end()) {
            datagram_keepalives.erase(plan);
            continue;
        }
        Transmit t;
        t.destination = acc->second.registrar_address;
        t.payload = Payload::copy_of("\r\n\r\n");
        t.transport = acc->second.transport;
        t.protocol = TransportProtocol{TransportProtocol::Udp};
        // One keep-alive per account is ever due at once; a host that stops polling
        // finds at most one queued per account.
        std::erase_if(keepalive_queue, [&](const Transmit& q) {
            return q.transport == t.transport && q.destination == t.destination;
        });
        keepalive_queue.push_back(std::move(t));
        plan->second.next = now.plus(jittered(plan->second.interval));
    }
}

std::expected<void, UaError> UserAgent::keep_registrar_flows_alive(std::optional<Duration> interval, Instant now) {
    if (interval && (*interval < kShortestKeepalive || *interval > kLongestKeepalive))
        return std::unexpected(UaError::InvalidKeepalive{*interval});
    s_->registrar_keepalive = interval;
    s_->datagram_keepalives.clear();
    s_->settle_keepalives(now);
    return {};
}

}  // namespace kelvor::ua

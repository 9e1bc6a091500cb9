// Datagram keep-alives for registered accounts, spread by a jittered interval.
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

Duration UserAgent::State::jittered(Duration interval) {
    // The spread: the first eight characters of a fresh token read as a number.
    const std::string token = endpoint.token();
    std::uint32_t spread = 0;
    for (std::size_t i = 0; i < 8 && i < token.size(); ++i) {
        const char c = token[i];
        const std::uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
        spread = spread << 4 | d;
    }
    const std::uint64_t percent = 80 + spread % 21;
    const unsigned __int128 ns = static_cast<unsigned __int128>(whole_nanos(interval)) * percent / 100;
    const std::uint64_t n = ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
    return Duration{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

void UserAgent::State::settle_keepalives(Instant now) {
    for (const auto& [id, acc] : accounts) {
        auto reg = registrations.find(id);
        bool keeps = acc.keepalive.has_value();
        if (keeps && reg != registrations.end() && acc.registrar) {
            const auto st = reg->second.state;
            keeps = !reg->second.removing &&
                    (st == RegistrationState::Registering || st == RegistrationState::Registered ||
                     st == RegistrationState::Refreshing || st == RegistrationState::Retrying ||
                     st == RegistrationState::Restored);
        }
        auto view = transports.find(acc.transport);
        keeps = keeps && acc.located && view != transports.end() &&
                view->second.protocol.kind == TransportProtocol::Udp;
        if (!keeps) {
            datagram_keepalives.erase(id);
            continue;
        }
        auto plan = datagram_keepalives.find(id);
        if (plan != datagram_keepalives.end() && plan->second.interval == *acc.keepalive) continue;
        datagram_keepalives.insert_or_assign(id, KeepalivePlan{now.plus(jittered(*acc.keepalive)), *acc.keepalive});
    }
    std::erase_if(datagram_keepalives, [&](const auto& kv) { return !accounts.contains(kv.first); });
}

}  // namespace kelvor::ua

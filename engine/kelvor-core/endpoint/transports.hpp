#pragma once
// The table of transports the host has bound, and the bookkeeping of streams.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/endpoint/timers.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/framer.hpp"

namespace kelvor {

// One bound transport.
struct Bound {
    std::optional<TimerHandle> ping;
    std::optional<TimerHandle> pong_wait;
    SocketAddr local;
    // The far end of a connected transport; absent for a datagram socket.
    std::optional<SocketAddr> remote;
    // A DNS name written as Via sent-by in place of `local`.
    std::optional<std::string> advertised_name;
    bool answers_pings = false;
    TransportProtocol protocol;
    // For a TLS stream: the peer name its certificate was verified for. A TLS
    // stream serves only requests for that name (RFC 5922 section 7).
    std::optional<std::string> verified_name;
    // TCP and TLS only: the partial message and keep-alive counts between reads.
    std::optional<StreamFramer> framer;
};

class Transports {
public:
    const Bound* get(TransportId id) const;
    Bound* get_mut(TransportId id);

    // The first transport, by ascending id, of that protocol that has no remote or
    // whose remote is the destination. A connected TLS or WSS stream is chosen only
    // when it was verified for `name`, compared without regard to ASCII case; never
    // by address alone.
    std::optional<TransportId> speaking_to(TransportProtocol protocol, const SocketAddr& destination,
                                           std::optional<std::string_view> name = std::nullopt) const;

    // Creates or replaces the record; the replaced record, if any, is returned so its
    // deadlines can be cancelled.
    std::optional<Bound> bind(TransportId id, Bound record);
    std::optional<Bound> remove(TransportId id);

    const std::map<TransportId, Bound>& all() const noexcept { return table_; }

private:
    std::map<TransportId, Bound> table_;
};

// "SIP/2.0/" + protocol token + " " + sent-by + ";branch=" + branch, then ";rport".
std::string via_with(TransportProtocol protocol, std::string_view sent_by, std::string_view branch, bool rport);
// The sent-by of a local address: dotted IPv4 or a bracketed IPv6 address, then ":"
// and the port. An IPv6 zone id is never written: it means nothing to the peer.
std::string sent_by_text(const SocketAddr& local);
// The delay before a keep-alive ping: the interval less a jitter of up to a fifth
// of it, chosen by `r` (the first four bytes of a drawn block, big-endian).
Duration keepalive_delay_for(Duration interval, std::uint32_t r) noexcept;
// 1 to 253 bytes of ASCII letters, digits, "-" and ".".
bool is_advertisable_name(std::string_view name) noexcept;

}  // namespace kelvor

#pragma once
// Where media may go: never to an unspecified, multicast or broadcast address (a
// far end's description must not turn this end into a traffic source for others),
// and to loopback only when the call's signalling itself runs there.
#include <cstdint>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::destination {

enum class Reach : std::uint8_t {
    Fine,
    // 0.0.0.0 or ::, the old way of putting a call on hold: nothing is sent.
    Unspecified,
    Loopback,
    // Multicast, broadcast, or an address no host may hold.
    Refused,
};

Reach reach(const IpAddr& address);

// Whether media may be sent to `to`; `loopback_allowed` when the call's signalling
// runs over loopback.
inline bool may_send(const SocketAddr& to, bool loopback_allowed) {
    const Reach r = reach(to.ip);
    return to.port != 0 && (r == Reach::Fine || (r == Reach::Loopback && loopback_allowed));
}

}  // namespace kelvor::destination

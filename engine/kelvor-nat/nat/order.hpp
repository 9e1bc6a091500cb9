// One order of socket addresses (family, address, port, flow information, scope),
// so that timers and fail-over visit sockets in a stable order.
#pragma once

#include <tuple>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::nat {

struct SocketAddrLess {
    bool operator()(const SocketAddr& a, const SocketAddr& b) const {
        return std::tie(a.ip.family, a.ip.bytes, a.port, a.flowinfo, a.scope_id) <
               std::tie(b.ip.family, b.ip.bytes, b.port, b.flowinfo, b.scope_id);
    }
};

}  // namespace kelvor::nat

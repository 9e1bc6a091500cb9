#pragma once
// Short spellings of the socket addresses the tests send from.
#include <cstdint>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::rtp::test {

inline kelvor::SocketAddr socket_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                    std::uint16_t port) noexcept {
    return kelvor::SocketAddr{kelvor::IpAddr::v4(a, b, c, d), port};
}

}  // namespace kelvor::rtp::test

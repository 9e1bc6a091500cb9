#pragma once
#include <array>
#include <cstdint>

namespace kelvor::rtp {

// An IPv4 or IPv6 transport address. Two addresses are the same when family,
// address and port match and, for IPv6, flow information and scope too.
struct SocketAddr {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> address{};  // IPv4 uses the first four bytes
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only

    static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                         std::uint16_t port) noexcept {
        SocketAddr s;
        s.address[0] = a;
        s.address[1] = b;
        s.address[2] = c;
        s.address[3] = d;
        s.port = port;
        return s;
    }
    static SocketAddr v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                         std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0) noexcept {
        SocketAddr s;
        s.family = Family::V6;
        s.address = bytes;
        s.port = port;
        s.flowinfo = flowinfo;
        s.scope_id = scope_id;
        return s;
    }

    friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
        if (a.family != b.family || a.port != b.port) return false;
        if (a.family == Family::V4) {
            return a.address[0] == b.address[0] && a.address[1] == b.address[1] &&
                   a.address[2] == b.address[2] && a.address[3] == b.address[3];
        }
        return a.address == b.address && a.flowinfo == b.flowinfo && a.scope_id == b.scope_id;
    }
};

}  // namespace kelvor::rtp

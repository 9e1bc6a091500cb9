// Helpers the NAT tests share: hex fixtures and small message makers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::nat::test {

// Bytes from hex digits; spaces, newlines and anything else that is not a hex digit are skipped.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(a, b, c, d);
    s.port = port;
    return s;
}

inline SocketAddr addr(std::string_view ip, std::uint16_t port) {
    SocketAddr s;
    s.ip = *IpAddr::parse(ip);
    s.port = port;
    return s;
}

}  // namespace kelvor::nat::test

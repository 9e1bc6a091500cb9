#pragma once
// Small helpers every test directory needs: SIP text written with "\n" line ends,
// the tests' millisecond clock, and IPv4 socket addresses.
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvor-base/time.hpp"
#include "kelvor-base/ip_addr.hpp"

namespace kelvor::test_support {

// Every "\n" of the text becomes CR LF, as messages travel.
inline std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 8);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The instant `ms` milliseconds after the tests' time zero.
inline Instant at_ms(std::uint64_t ms) {
    return Instant{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

inline SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(a, b, c, d);
    s.port = port;
    return s;
}

}  // namespace kelvor::test_support

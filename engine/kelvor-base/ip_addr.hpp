#pragma once
// The engine's one IP address value: SIP transports, URIs and session descriptions
// all read and write addresses through it, so every place prints the same text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor {

struct IpAddr {
    enum Family : std::uint8_t { V4, V6 };
    Family family = V4;
    std::array<std::uint8_t, 16> bytes{};  // V4: the first four, the rest zero

    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
    static IpAddr v6(const std::array<std::uint8_t, 16>& b) noexcept;

    // Dotted decimal, or any RFC 4291 text form of IPv6 (no brackets, no zone id); the
    // whole text must be the address.
    static std::optional<IpAddr> parse(std::string_view text) noexcept;

    bool is_v4() const noexcept { return family == V4; }
    bool is_unspecified() const noexcept;

    // Dotted decimal, or the RFC 5952 form of IPv6 (no brackets).
    std::string to_string() const;
    void append_to(std::string& out) const;

    friend bool operator==(const IpAddr& a, const IpAddr& b) noexcept;
};

// An address and a port; for IPv6 also the flow label and the scope id, which
// take part in equality.
struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only

    friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept;
};

}  // namespace kelvor

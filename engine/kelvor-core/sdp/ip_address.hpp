#pragma once
// An IPv4 or IPv6 address as session descriptions write and read it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor::sdp {

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets) noexcept;

    // Dotted decimal first, then any RFC 4291 text form of IPv6; the whole text must be
    // the address.
    static std::optional<IpAddress> parse(std::string_view text) noexcept;

    bool is_v4() const noexcept { return family == Family::V4; }
    bool is_unspecified() const noexcept;

    // Dotted decimal, or the RFC 5952 form of IPv6 (IPv4-mapped addresses in mixed form).
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;
};

}  // namespace kelvor::sdp

#pragma once
// RTP port pairs handed out from a stack's range (an even port for RTP, the odd one
// above it for RTCP), and the address to advertise for a media socket.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::ports {

struct RtpPortsError {
    enum class Kind : std::uint8_t { StartsAtZero, EndsBeforeStart, NoPair };
    Kind kind;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    std::string message() const;
    bool operator==(const RtpPortsError&) const = default;
};

struct PortsExhausted {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    std::string message() const;
    bool operator==(const PortsExhausted&) const = default;
};

// The number of pairs in min..max, computed in 32 bits so a range at the top of the
// port space cannot wrap: 0 when the range holds none.
std::uint32_t pair_count(std::uint16_t min, std::uint16_t max);
// Both ends zero: no range (nothing returned and no error).
std::expected<void, RtpPortsError> check_range(std::uint16_t min, std::uint16_t max);

// The pairs of a checked range, with the reservations the application holds.
class PortRange {
public:
    // The range must have passed `check_range` and name at least one pair.
    PortRange(std::uint16_t min, std::uint16_t max);

    // `in_use` are the ports of the calls' media sockets.
    std::expected<std::uint16_t, PortsExhausted> reserve(std::span<const std::uint16_t> in_use);
    bool release(std::uint16_t port);
    // Reservations a call took become claimed; claimed ones no call uses go away.
    void claim(std::span<const std::uint16_t> in_use);

    std::size_t reservations() const { return reserved_.size(); }
    bool claimed(std::uint16_t port) const;

private:
    std::uint16_t min_;
    std::uint16_t max_;
    std::uint32_t first_even_;
    std::uint32_t pairs_;
    std::uint32_t cursor_ = 0;
    std::map<std::uint16_t, bool> reserved_;
};

}  // namespace kelvor::ports

namespace kelvor::route {

struct AdvertiseError {
    enum class Kind : std::uint8_t { NoRoute, Loopback };
    Kind kind;
    std::error_code cause;  // NoRoute
    std::string cause_text; // NoRoute: the description of the failure
    IpAddr ours;            // Loopback
    IpAddr peer;            // Loopback
    std::string message() const;
};

bool is_loopback(const IpAddr& ip);

// This host's source address towards the peer, as routing would pick it; nothing is sent.
std::expected<IpAddr, AdvertiseError> route_to(const SocketAddr& peer);

// The address to advertise for a socket bound to `bound` towards `peer`.
std::expected<SocketAddr, AdvertiseError> advertised_address(const SocketAddr& bound, const SocketAddr& peer);

}  // namespace kelvor::route

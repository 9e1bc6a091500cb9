/*
 * Sorts an address into a Reach class from its bytes alone, with no lookup and no state. IPv4 and
 * IPv4-mapped IPv6 addresses go through one set of rules, so both spellings get the same answer.
 */
#include "kelvor/engine/destination.hpp"

#include <algorithm>

namespace kelvor::destination {
namespace {

Reach reach_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    if (a == 0) return (b | c | d) == 0 ? Reach::Unspecified : Reach::Refused;
    if (a == 127) return Reach::Loopback;
    if (a >= 224) return Reach::Refused;  // multicast, reserved and the limited broadcast
    return Reach::Fine;
}

}  // namespace

Reach reach(const IpAddr& address) {
    const auto& b = address.bytes;
    if (address.is_v4()) return reach_v4(b[0], b[1], b[2], b[3]);
    const bool zero_prefix = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) return reach_v4(b[12], b[13], b[14], b[15]);
    if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) return Reach::Unspecified;
    if (zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) {
        return Reach::Loopback;
    }
    if (b[0] == 0xFF) return Reach::Refused;
    return Reach::Fine;
}

}  // namespace kelvor::destination

/*
 * Hands out even/odd port pairs for RTP and RTCP, and works out which local address a peer can be
 * told to send to. A range goes through check_range before a PortRange is built on it; reserve
 * then holds a pair, claim follows whether a call uses it, and release gives it up early. The
 * address half is independent of the ports: advertised_address keeps a concrete bound address and
 * asks route_to only for a wildcard one. PortRange does no locking of its own.
 */
#include "kelvor/ports/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvor::ports {
namespace {

std::string range_text(std::uint16_t min, std::uint16_t max) {
    return std::to_string(min) + ".." + std::to_string(max);
}

// Rounds up to even: 10001 becomes 10002 and 10000 stays. The result is 32 bits wide because 65535
// becomes 65536, which would wrap to 0 in 16.
std::uint32_t first_even(std::uint16_t min) { return (std::uint32_t{min} + 1) & ~std::uint32_t{1}; }

bool taken(std::span<const std::uint16_t> in_use, const std::map<std::uint16_t, bool>& reserved, std::uint32_t p) {
    // Tested before the cast, which would otherwise turn 65536 into port 0.
    if (p > 0xFFFF) return true;
    const auto port = static_cast<std::uint16_t>(p);
    return reserved.contains(port) || std::find(in_use.begin(), in_use.end(), port) != in_use.end();
}

}  // namespace

std::string RtpPortsError::message() const {
    switch (kind) {
        case Kind::StartsAtZero: return "an RTP port range cannot start at port 0";
        case Kind::EndsBeforeStart: return "the RTP port range " + range_text(min, max) + " ends before it starts";
        case Kind::NoPair:
            return "the RTP port range " + range_text(min, max) +
                   " holds no even port with the odd port above it for RTCP, so it holds no call";
    }
    return {};
}

std::string PortsExhausted::message() const {
    return "every one of the " + std::to_string(pair_count(min, max)) + " RTP port pairs in " + range_text(min, max) +
           " is in use";
}

// For 10000..10003 this is 3 / 2 + 1 = 2 pairs; for 10000..10002 it is 1, as 10002 has no odd
// partner within the range. An odd end completes one more pair, which the halving drops.
std::uint32_t pair_count(std::uint16_t min, std::uint16_t max) {
    const std::uint32_t m = first_even(min);
    if (m >= max) return 0;
    return (max - m) / 2 + (max % 2 == 1 ? 1 : 0);
}

std::expected<void, RtpPortsError> check_range(std::uint16_t min, std::uint16_t max) {
    // Must come before the zero-start test, which would report the "no range" setting as an error.
    if (min == 0 && max == 0) return {};
    if (min == 0) return std::unexpected(RtpPortsError{RtpPortsError::Kind::StartsAtZero, min, max});
    if (max < min) return std::unexpected(RtpPortsError{RtpPortsError::Kind::EndsBeforeStart, min, max});
    // Catches ranges in proper order that are still too small, such as 10001..10002 or a single
    // port.
    if (pair_count(min, max) == 0) return std::unexpected(RtpPortsError{RtpPortsError::Kind::NoPair, min, max});
    return {};
}

PortRange::PortRange(std::uint16_t min, std::uint16_t max)
    : min_(min), max_(max), first_even_(first_even(min)), pairs_(pair_count(min, max)) {}

// The search starts at the cursor and goes round the range once, so a pair just released is not
// handed out again until the cursor comes back to it. In 10000..10005 successive calls give 10000,
// 10002, 10004, then 10000 again if it is free. With no pairs the loop body, and its modulo by
// pairs_, never runs. A failed search leaves the cursor where it was.
std::expected<std::uint16_t, PortsExhausted> PortRange::reserve(std::span<const std::uint16_t> in_use) {
    for (std::uint32_t j = 0; j < pairs_; ++j) {
        const std::uint32_t k = (cursor_ + j) % pairs_;
        const std::uint32_t p = first_even_ + 2 * k;
        // Ports 0 and 1 are never handed out, whatever range was given.
        if (p < 2 || taken(in_use, reserved_, p) || taken(in_use, reserved_, p + 1)) continue;
        // Only the even port is recorded, and it stands for the pair. False means that no call has
        // been seen using it yet.
        reserved_.emplace(static_cast<std::uint16_t>(p), false);
        cursor_ = k + 1 == pairs_ ? 0 : k + 1;
        return static_cast<std::uint16_t>(p);
    }
    return std::unexpected(PortsExhausted{min_, max_});
}

bool PortRange::release(std::uint16_t port) { return reserved_.erase(port) == 1; }

// A reservation lives in two stages. One still marked false survives however often this runs, so a
// port reserved ahead of its call is not lost; once seen in use it turns true, and the first later
// pass that misses it erases it. in_use must therefore list the sockets of all current calls, or a
// live call's reservation is dropped.
void PortRange::claim(std::span<const std::uint16_t> in_use) {
    for (auto it = reserved_.begin(); it != reserved_.end();) {
        const bool used = std::find(in_use.begin(), in_use.end(), it->first) != in_use.end();
        if (used) {
            it->second = true;
            ++it;
        } else if (it->second) {
            // erase returns the next entry, so the loop must not advance again here.
            it = reserved_.erase(it);
        } else {
            ++it;
        }
    }
}

bool PortRange::claimed(std::uint16_t port) const {
    auto it = reserved_.find(port);
    return it != reserved_.end() && it->second;
}

}  // namespace kelvor::ports

namespace kelvor::route {
namespace {

IpAddr unmapped(const IpAddr& ip) {
    if (ip.is_v4()) return ip;
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.bytes.data(), prefix, 12) != 0) return ip;
    return IpAddr::v4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

AdvertiseError no_route(int err) {
    AdvertiseError e{AdvertiseError::Kind::NoRoute, std::error_code(err, std::generic_category()), {}, {}, {}};
    e.cause_text = e.cause.message();
    return e;
}

}  // namespace

bool is_loopback(const IpAddr& addr) {
    const IpAddr ip = unmapped(addr);
    if (ip.is_v4()) return ip.bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (ip.bytes[i] != 0) return false;
    }
    return ip.bytes[15] == 1;
}

std::string AdvertiseError::message() const {
    if (kind == Kind::NoRoute) return "no route to the peer: " + cause_text;
    return ours.to_string() + " is a loopback address " + peer.to_string() +
           " cannot reach this end at: bind to the address of the interface that routes to it";
}

// Connecting a UDP socket sends no packet; it makes the kernel choose a route and fix the source
// address, which getsockname then reads. If that address is still unspecified, a new socket is
// tried, up to eight times.
std::expected<IpAddr, AdvertiseError> route_to(const SocketAddr& peer) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        sockaddr_storage to{};
        socklen_t to_len;
        const int family = peer.ip.is_v4() ? AF_INET : AF_INET6;
        if (peer.ip.is_v4()) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&to);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(peer.port);
            std::memcpy(&sin->sin_addr, peer.ip.bytes.data(), 4);
            to_len = sizeof(sockaddr_in);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(peer.port);
            std::memcpy(&sin6->sin6_addr, peer.ip.bytes.data(), 16);
            // A link-local IPv6 peer is reachable only through a given interface, which the scope
            // names.
            sin6->sin6_scope_id = peer.scope_id;
            to_len = sizeof(sockaddr_in6);
        }
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(no_route(errno));
        // Zeroed apart from the family, this is the wildcard address with port 0, so the kernel is
        // free to choose both.
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(family);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), to_len) != 0) {
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            return std::unexpected(no_route(err));
        }
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(no_route(err));
        }
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
        const int err = errno;
        ::close(fd);
        if (rc != 0) return std::unexpected(no_route(err));
        IpAddr ip;
        if (local.ss_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
            ip = IpAddr::v4(b[0], b[1], b[2], b[3]);
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            ip = IpAddr::v6(b);
        }
        if (!ip.is_unspecified()) return ip;
    }
    AdvertiseError e = no_route(EADDRNOTAVAIL);
    e.cause_text = "the route's source address stayed unspecified";
    return std::unexpected(e);
}

std::expected<SocketAddr, AdvertiseError> advertised_address(const SocketAddr& bound, const SocketAddr& peer) {
    IpAddr ip = bound.ip;
    if (unmapped(ip).is_unspecified()) {
        auto routed = route_to(peer);
        if (!routed) return std::unexpected(routed.error());
        ip = *routed;
    }
    // Loopback is fine between two ends on the same host, so it is an error only when the peer's
    // address is not loopback.
    if (is_loopback(ip) && !is_loopback(peer.ip)) {
        return std::unexpected(AdvertiseError{AdvertiseError::Kind::Loopback, {}, {}, ip, peer.ip});
    }
    SocketAddr out;
    out.ip = ip;
    // The port comes from the bound socket; the probe socket in route_to had a port of its own
    // that means nothing to the peer.
    out.port = bound.port;
    return out;
}

}  // namespace kelvor::route

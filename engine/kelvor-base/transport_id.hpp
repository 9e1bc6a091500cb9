#pragma once
// How the endpoint names transports, look-up targets and the path of a
// transaction's or dialog's messages. The host owns every socket; these are
// only the keys and addresses it and the endpoint agree on.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor {

// A number the host picks for each bound transport; opaque to the endpoint.
struct TransportId {
    std::uint32_t value = 0;
    friend constexpr bool operator==(const TransportId&, const TransportId&) = default;
    friend constexpr auto operator<=>(const TransportId&, const TransportId&) = default;
};

struct TransportProtocol {
    enum Kind : std::uint8_t { Udp, Tcp, Tls, Ws, Wss };
    Kind kind = Udp;

    constexpr TransportProtocol() = default;
    constexpr TransportProtocol(Kind k) : kind(k) {}  // NOLINT: lets `TransportProtocol::Tcp` stand as a value

    // "UDP", "TCP", "TLS", "WSS" or "WS", without regard to ASCII case.
    static std::optional<TransportProtocol> from_token(std::string_view bytes) noexcept;
    static std::optional<TransportProtocol> from_token(std::span<const std::uint8_t> bytes) noexcept;

    // The wire token: "UDP", "TCP", "TLS", "WS", "WSS".
    std::string_view token() const noexcept;
    std::string to_string() const { return std::string(token()); }
    // "Udp", "Tcp", "Tls", "Ws", "Wss".
    std::string_view debug_name() const noexcept;

    // TCP and TLS carry byte streams the endpoint frames itself; WebSocket
    // messages arrive whole, framed by the user agent.
    constexpr bool is_framed_stream() const noexcept { return kind == Tcp || kind == Tls; }
    // Only UDP loses messages, and so gets the retransmission timers A, E and G.
    constexpr bool is_unreliable() const noexcept { return kind == Udp; }
    // TLS and secure WebSocket: the transports a sips: target may use.
    constexpr bool is_secure() const noexcept { return kind == Tls || kind == Wss; }
    // The port a SIP target or Via without one means on this transport (RFC 3261 19.1.2).
    constexpr std::uint16_t default_port() const noexcept { return kind == Tls ? 5061 : 5060; }

    friend constexpr bool operator==(TransportProtocol a, TransportProtocol b) noexcept { return a.kind == b.kind; }
    friend constexpr auto operator<=>(TransportProtocol a, TransportProtocol b) noexcept { return a.kind <=> b.kind; }
};

// Where a target lives: a DNS name as written, or an address.
class Host {
public:
    static Host name(std::string_view text) { return Host(std::make_shared<const std::string>(text)); }
    static Host ip(IpAddr addr) { return Host(addr); }

    bool is_name() const noexcept { return name_ != nullptr; }
    // The name, or nothing for an address host.
    std::optional<std::string_view> as_name() const noexcept {
        if (name_) return std::string_view(*name_);
        return std::nullopt;
    }
    std::optional<IpAddr> as_ip() const noexcept {
        if (name_) return std::nullopt;
        return ip_;
    }

    // The name as written, dotted decimal, or an IPv6 address in "[" and "]".
    std::string to_string() const;
    // Name("example.com") or Ip(192.0.2.1).
    std::string debug() const;

    // Names byte for byte, addresses by value.
    friend bool operator==(const Host& a, const Host& b) noexcept;

private:
    explicit Host(std::shared_ptr<const std::string> n) : name_(std::move(n)) {}
    explicit Host(IpAddr a) : ip_(a) {}

    std::shared_ptr<const std::string> name_;  // null for an address host
    IpAddr ip_;
};

// How the messages of one transaction or dialog travel.
struct Flow {
    SocketAddr destination;
    // The local address to send from: present for answers, which leave from
    // the address their request arrived on (RFC 3581 section 4).
    std::optional<SocketAddr> source;
    TransportId transport;
    TransportProtocol protocol;

    friend bool operator==(const Flow&, const Flow&) = default;
};

}  // namespace kelvor

template <>
struct std::hash<kelvor::TransportId> {
    std::size_t operator()(const kelvor::TransportId& id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};

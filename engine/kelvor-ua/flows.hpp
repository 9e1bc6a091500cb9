#pragma once
// Flows: the connection of its own that an account on TCP, TLS, WS or WSS talks to
// its server over, and what each connection the host opened was checked against.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"

namespace kelvor::ua {

struct Account;

// What a TLS connection is checked against. Two identities are equal when every
// field is; an absent field equals only an absent one.
struct StreamIdentity {
    std::optional<std::string> server_name;  // ASCII letters lowered
    std::optional<std::string> client_tag;   // compared byte for byte
    std::optional<std::array<std::uint8_t, 32>> pin;

    StreamIdentity() = default;
    StreamIdentity(std::optional<std::string_view> name, std::optional<std::array<std::uint8_t, 32>> pin_sha256);
    StreamIdentity with_client_tag(std::optional<std::string_view> tag) const;
    // The identity a connection for the account over the protocol must have.
    static StreamIdentity of(const Account& account, TransportProtocol protocol);
    // Whether a connection must have been announced with this identity to carry it:
    // a certificate pin, a server name or a client certificate was asked for.
    bool demands_announcement() const noexcept { return server_name || client_tag || pin; }

    friend bool operator==(const StreamIdentity&, const StreamIdentity&) = default;
};

// What one announced connection was checked against.
struct Checked {
    TransportProtocol protocol;
    std::optional<SocketAddr> far_end;
    StreamIdentity identity;

    // Whether the connection may carry the account.
    bool serves(const Account& account) const;
};

// The answer to "may the account send now?".
struct FlowCheck {
    enum class Kind : std::uint8_t { Ready, WaitUntil, GaveUp };
    Kind kind = Kind::Ready;
    Instant deadline{};  // WaitUntil

    static FlowCheck ready() { return {}; }
    static FlowCheck wait_until(Instant at) { return {Kind::WaitUntil, at}; }
    static FlowCheck gave_up() { return {Kind::GaveUp, {}}; }
    friend bool operator==(const FlowCheck&, const FlowCheck&) = default;
};

namespace flows {
// How long an account waits for its flow, and a held request for a stream.
inline constexpr Duration kFlowWait{10, 0};
}  // namespace flows

}  // namespace kelvor::ua

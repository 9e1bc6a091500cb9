#pragma once
// The opening handshake of a WebSocket client carrying SIP (RFC 6455 section 4,
// RFC 7118): the request this end writes and the checks of the server's answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvor::websocket {

// The longest handshake answer read before its blank line.
inline constexpr std::size_t kMaxAnswer = 8'192;

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::span<const std::uint8_t> bytes);

// The Sec-WebSocket-Accept value the key calls for.
std::string accept_for(std::string_view key);

// The GET that opens a link for the resource on the host, with the key.
std::string handshake_request(std::string_view resource, std::string_view host, std::string_view key);

// Reads a whole answer (through its blank line) and checks it against the expected
// accept value; the error is the reason the handshake failed.
std::expected<void, std::string> read_answer(std::string_view answer, std::string_view expected_accept);

}  // namespace kelvor::websocket

#pragma once
// Reading what the caller hands in (byte strings, texts, addresses, toggles) and writing
// text back into the caller's buffer, each refusal with its sentence.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-ffi/status.hpp"

namespace kelvor::ffi {

inline constexpr std::size_t max_text_bytes = 65536;

// None when not given (a length of zero, whatever the pointer).
Checked<std::optional<std::span<const std::uint8_t>>> read_bytes(std::string_view field, const void* data,
                                                                  std::size_t length);
Checked<std::optional<std::string_view>> read_text(std::string_view field, const char* data, std::size_t length);
Checked<std::string_view> read_required_text(std::string_view field, const char* data, std::size_t length);
// An IP literal and a port: `a.b.c.d:port` or `[v6]:port`.
Checked<SocketAddr> read_address(std::string_view field, const char* data, std::size_t length);
Checked<std::optional<SocketAddr>> read_optional_address(std::string_view field, const char* data,
                                                         std::size_t length);
// The toggle's value: 0 gives `fallback`.
Checked<bool> read_toggle(std::string_view field, std::uint32_t value, bool fallback);

// The text in double quotes, with a backslash before each quote and backslash.
std::string quoted(std::string_view text);
// `a.b.c.d:port`, or `[v6%scope]:port`.
std::string address_text(const SocketAddr& address);
std::optional<SocketAddr> parse_address(std::string_view text);

// The caller-buffer rule: needed length (text plus NUL) reported first, nothing written
// when it does not fit.
Checked<> write_text(std::string_view text, char* buffer, std::size_t capacity, std::size_t* needed);

}  // namespace kelvor::ffi

/*
 * Turns the pointers, lengths and codes a C caller passes into checked C++ values, and copies text
 * back into the caller's buffer. The readers build on one another, from bytes to text to required
 * text to an address, and a refusal made at a lower step is passed up unchanged. The spans and
 * views they return point into the caller's memory and own nothing, so they must not be kept after
 * that memory is gone.
 */
#include "kelvor-ffi/text.hpp"

#include <charconv>
#include <cstring>

#include "kelvor-base/text.hpp"

namespace kelvor::ffi {

Checked<std::optional<std::span<const std::uint8_t>>> read_bytes(std::string_view field, const void* data,
                                                                  std::size_t length) {
    // The length is judged before the pointer is looked at, so an oversized claim is refused as
    // too long even when the pointer is null. Exactly 65536 bytes still pass.
    if (length > max_text_bytes) {
        return invalid(std::string(field) + " says it is " + std::to_string(length) +
                       " bytes, which is longer than this ABI accepts");
    }
    if (data == nullptr && length != 0) {
        return invalid(std::string(field) + " is null and says it is " + std::to_string(length) + " bytes long");
    }
    if (length == 0) return std::optional<std::span<const std::uint8_t>>{};
    return std::optional<std::span<const std::uint8_t>>{
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length)};
}

Checked<std::optional<std::string_view>> read_text(std::string_view field, const char* data, std::size_t length) {
    auto bytes = read_bytes(field, data, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Leaves before a view is built, because data may be null when the length is zero.
    if (!*bytes) return std::optional<std::string_view>{};
    const std::string_view text(data, length);
    if (!is_utf8(text)) return invalid(std::string(field) + " is not UTF-8");
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast keeps bytes from 0x80 up out of the control range. With a signed char they
        // would be negative and count as below 0x20, and valid UTF-8 beyond ASCII would be
        // refused.
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab, CR and LF are refused too. A CR LF let through would end the header field written
        // from this text and start another.
        if (c < 0x20 || c == 0x7F) {
            return invalid(std::string(field) + " carries a control byte at offset " + std::to_string(i) +
                           ", and a header field written from it would not be the field the caller meant");
        }
    }
    return std::optional<std::string_view>{text};
}

Checked<std::string_view> read_required_text(std::string_view field, const char* data, std::size_t length) {
    auto text = read_text(field, data, length);
    if (!text) return std::unexpected(std::move(text.error()));
    // Two levels are told apart here: the outer result carries a refusal, the inner optional says
    // that nothing was given.
    if (!*text) return invalid(std::string(field) + " is required and was not given");
    return **text;
}

namespace {
std::optional<std::uint16_t> port_of(std::string_view digits) {
    // Five digits at most, so the value stays below 100000 and cannot overflow. 65535 passes,
    // 65536 is refused, and 0 counts as a port.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end must be the end of the text, or "80a" would be read as 80.
    if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}
}  // namespace

std::optional<SocketAddr> parse_address(std::string_view text) {
    SocketAddr out;
    std::string_view host;
    std::string_view port;
    // For "[fe80::1%3]:5060" the host is fe80::1, the scope 3 and the port 5060. The bracket must
    // be followed directly by a colon.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        std::string_view scope;
        if (auto pct = host.find('%'); pct != std::string_view::npos) {
            scope = host.substr(pct + 1);
            host = host.substr(0, pct);
            unsigned id = 0;
            auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), id);
            // A scope has to be a decimal number: an interface name such as "eth0" is refused, and
            // so is nothing after the percent sign.
            if (scope.empty() || error != std::errc{} || end != scope.data() + scope.size()) return std::nullopt;
            out.scope_id = id;
        }
        auto ip = IpAddr::parse(host);
        if (!ip || ip->is_v4()) return std::nullopt;
        out.ip = *ip;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        auto ip = IpAddr::parse(host);
        // An IPv6 address without brackets ends here: "::1:5060" splits at its last colon into ::1
        // and 5060, and the host is not IPv4.
        if (!ip || !ip->is_v4()) return std::nullopt;
        out.ip = *ip;
    }
    auto number = port_of(port);
    if (!number) return std::nullopt;
    out.port = *number;
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

Checked<SocketAddr> read_address(std::string_view field, const char* data, std::size_t length) {
    auto text = read_required_text(field, data, length);
    if (!text) return std::unexpected(std::move(text.error()));
    auto address = parse_address(*text);
    if (!address) return invalid(std::string(field) + " is " + quoted(*text) + ", which is not an address and a port");
    return *address;
}

[[gnu::hot]] Checked<std::optional<SocketAddr>> read_optional_address(std::string_view field, const char* data,
                                                                     std::size_t length) {
    // Zero length has to be caught first, since read_address would refuse it as a required field
    // that is missing.
    if (length == 0) return std::optional<SocketAddr>{};
    auto address = read_address(field, data, length);
    if (!address) [[unlikely]] return std::unexpected(std::move(address.error()));
    return std::optional<SocketAddr>{*address};
}

Checked<bool> read_toggle(std::string_view field, std::uint32_t value, bool fallback) {
    switch (value) {
        case 0: return fallback;
        case 1: return true;
        case 2: return false;
        default:
            return invalid(std::string(field) + " is " + std::to_string(value) +
                           ", and a setting is 0 for the default, 1 for on or 2 for off");
    }
}

std::string address_text(const SocketAddr& address) {
    std::string out;
    if (address.ip.is_v4()) {
        address.ip.append_to(out);
    } else {
        out += '[';
        address.ip.append_to(out);
        if (address.scope_id != 0) out += "%" + std::to_string(address.scope_id);
        out += ']';
    }
    out += ':';
    out += std::to_string(address.port);
    return out;
}

Checked<> write_text(std::string_view text, char* buffer, std::size_t capacity, std::size_t* needed) {
    if (buffer == nullptr && capacity != 0) return invalid("buffer is null and capacity is not zero");
    const std::size_t need = text.size() + 1;
    // Set before the capacity is judged, so a caller may pass a null buffer with capacity 0, learn
    // the size and call again. For "abc" that is 4.
    if (needed) *needed = need;
    if (capacity < need) {
        return refuse(status::buffer_too_small, std::to_string(need) + " bytes are needed to hold this and " +
                                                    std::to_string(capacity) + " were given");
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return {};
}

}  // namespace kelvor::ffi

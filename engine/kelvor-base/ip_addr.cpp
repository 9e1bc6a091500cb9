#include "kelvor-base/ip_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kelvor {

namespace {

// std::to_chars rather than snprintf: an address is printed for every message a stack
// sends, and the format engine cost more than the rest of the printing.
void append_number(std::string& out, unsigned v, int base) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_decimal(std::string& out, unsigned v) { append_number(out, v, 10); }

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) as "::", an IPv4-mapped address with its dotted tail.
void append_ipv6(std::string& out, const std::array<std::uint8_t, 16>& a) {
    if (std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
        a[11] == 0xff) {
        out += "::ffff:";
        for (std::size_t i = 12; i < 16; ++i) {
            if (i > 12) out += '.';
            append_decimal(out, a[i]);
        }
        return;
    }
    unsigned g[8];
    for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i >= 2 && j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best + best_len) out += ':';
        append_number(out, g[i], 16);
    }
}

}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
    IpAddr out;
    out.family = V4;
    out.bytes[0] = a;
    out.bytes[1] = b;
    out.bytes[2] = c;
    out.bytes[3] = d;
    return out;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) noexcept {
    IpAddr out;
    out.family = V6;
    out.bytes = b;
    return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) noexcept {
    // The longest IPv6 text form (with an embedded IPv4 tail) is 45 characters.
    char buf[64];
    if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddr ip;
    if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
        ip.family = V4;
        return ip;
    }
    if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
        ip.family = V6;
        return ip;
    }
    return std::nullopt;
}

bool IpAddr::is_unspecified() const noexcept {
    const std::size_t n = is_v4() ? 4 : 16;
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::uint8_t b) { return b == 0; });
}

void IpAddr::append_to(std::string& out) const {
    if (family == V6) {
        append_ipv6(out, bytes);
        return;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        append_decimal(out, bytes[i]);
    }
}

std::string IpAddr::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

bool operator==(const IpAddr& a, const IpAddr& b) noexcept {
    if (a.family != b.family) return false;
    const std::size_t n = a.family == IpAddr::V4 ? 4 : 16;
    return std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(n), b.bytes.begin());
}

bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
    if (a.ip != b.ip || a.port != b.port) return false;
    return a.ip.family == IpAddr::V4 || (a.flowinfo == b.flowinfo && a.scope_id == b.scope_id);
}

}  // namespace kelvor

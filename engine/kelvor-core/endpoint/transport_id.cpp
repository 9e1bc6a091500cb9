#include "kelvor-core/endpoint/transport_id.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvor {

namespace {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

void append_decimal(std::string& out, unsigned v) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u", v);
    out.append(buf, static_cast<std::size_t>(n));
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", an IPv4-mapped address
// with its dotted tail.
void append_ipv6(std::string& out, const std::array<std::uint8_t, 16>& a) {
    if (std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff) {
        out += "::ffff:";
        for (int i = 12; i < 16; ++i) {
            if (i > 12) out += '.';
            append_decimal(out, a[static_cast<std::size_t>(i)]);
        }
        return;
    }
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = (unsigned{a[static_cast<std::size_t>(2 * i)]} << 8) | a[static_cast<std::size_t>(2 * i + 1)];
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
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best + best_len) out += ':';
        int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<TransportProtocol> TransportProtocol::from_token(std::string_view bytes) noexcept {
    if (bytes.size() == 3) {
        if (iequals(bytes, "UDP")) return Udp;
        if (iequals(bytes, "TCP")) return Tcp;
        if (iequals(bytes, "TLS")) return Tls;
        if (iequals(bytes, "WSS")) return Wss;
    } else if (bytes.size() == 2 && iequals(bytes, "WS")) {
        return Ws;
    }
    return std::nullopt;
}

std::optional<TransportProtocol> TransportProtocol::from_token(std::span<const std::uint8_t> bytes) noexcept {
    return from_token(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view TransportProtocol::token() const noexcept {
    switch (kind) {
        case Udp: return "UDP";
        case Tcp: return "TCP";
        case Tls: return "TLS";
        case Ws: return "WS";
        case Wss: return "WSS";
    }
    return "UDP";
}

std::string_view TransportProtocol::debug_name() const noexcept {
    switch (kind) {
        case Udp: return "Udp";
        case Tcp: return "Tcp";
        case Tls: return "Tls";
        case Ws: return "Ws";
        case Wss: return "Wss";
    }
    return "Udp";
}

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

std::string IpAddr::to_string() const {
    std::string out;
    if (family == V4) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) out += '.';
            append_decimal(out, bytes[static_cast<std::size_t>(i)]);
        }
    } else {
        append_ipv6(out, bytes);
    }
    return out;
}

bool operator==(const IpAddr& a, const IpAddr& b) noexcept {
    if (a.family != b.family) return false;
    std::size_t n = a.family == IpAddr::V4 ? 4 : 16;
    return std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(n), b.bytes.begin());
}

bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
    if (a.ip != b.ip || a.port != b.port) return false;
    return a.ip.family == IpAddr::V4 || (a.flowinfo == b.flowinfo && a.scope_id == b.scope_id);
}

std::string Host::to_string() const {
    if (name_) return *name_;
    if (ip_.family == IpAddr::V4) return ip_.to_string();
    return "[" + ip_.to_string() + "]";
}

std::string Host::debug() const {
    if (name_) {
        std::string out = "Name(\"";
        for (char c : *name_) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\")";
    }
    return "Ip(" + ip_.to_string() + ")";
}

bool operator==(const Host& a, const Host& b) noexcept {
    if (a.is_name() != b.is_name()) return false;
    if (a.is_name()) return *a.name_ == *b.name_;
    return a.ip_ == b.ip_;
}

}  // namespace kelvor

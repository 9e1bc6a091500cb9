#include "kelvor-base/transport_id.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvor {


std::optional<TransportProtocol> TransportProtocol::from_token(std::string_view bytes) noexcept {
    if (bytes.size() == 3) {
        if (ascii_iequals(bytes, "UDP")) return Udp;
        if (ascii_iequals(bytes, "TCP")) return Tcp;
        if (ascii_iequals(bytes, "TLS")) return Tls;
        if (ascii_iequals(bytes, "WSS")) return Wss;
    } else if (bytes.size() == 2 && ascii_iequals(bytes, "WS")) {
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

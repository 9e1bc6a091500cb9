#include "kelvor-rtp/avpf/sdp.hpp"

#include <array>

namespace kelvor::rtp::avpf::sdp {

namespace {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) noexcept {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

// Up to four tokens split at single spaces; more than that refuses the value.
struct Tokens {
    std::array<std::string_view, 4> items{};
    std::size_t count = 0;
};
std::optional<Tokens> split(std::string_view value) noexcept {
    Tokens t;
    for (;;) {
        const auto space = value.find(' ');
        if (t.count == t.items.size()) return std::nullopt;
        t.items[t.count++] = value.substr(0, space);
        if (space == std::string_view::npos) return t;
        value.remove_prefix(space + 1);
    }
}

}  // namespace

std::optional<RtpProfile> profile_from_proto(std::string_view proto) noexcept {
    if (iequals(proto, "RTP/AVP")) return RtpProfile::Avp;
    if (iequals(proto, "RTP/SAVP")) return RtpProfile::Savp;
    if (iequals(proto, "RTP/AVPF")) return RtpProfile::Avpf;
    if (iequals(proto, "RTP/SAVPF")) return RtpProfile::Savpf;
    return std::nullopt;
}

std::optional<RtcpFb> RtcpFb::parse(std::string_view value) noexcept {
    const auto t = split(value);
    if (!t || t->count < 2) return std::nullopt;
    RtcpFb fb;
    if (t->items[0] != "*") {
        const auto pt = decimal(t->items[0], 127);
        if (!pt) return std::nullopt;
        fb.payload.payload_type = static_cast<std::uint8_t>(*pt);
    }
    if (t->items[1] == "nack" && t->count == 2) {
        fb.kind = Kind::Nack;
        return fb;
    }
    if (t->items[1] == "trr-int" && t->count == 3) {
        const auto ms = decimal(t->items[2], UINT32_MAX);
        if (!ms) return std::nullopt;
        fb.kind = Kind::TrrInt;
        fb.trr_ms = static_cast<std::uint32_t>(*ms);
        return fb;
    }
    return std::nullopt;
}

std::string RtcpFb::to_attribute() const {
    std::string out = payload.payload_type ? std::to_string(*payload.payload_type) : "*";
    if (kind == Kind::Nack) return out + " nack";
    return out + " trr-int " + std::to_string(trr_ms);
}

Feedback Feedback::of(std::span<const std::string_view> values, std::uint8_t payload_type) noexcept {
    Feedback f;
    std::optional<std::uint32_t> specific, all;
    for (std::string_view v : values) {
        const auto fb = RtcpFb::parse(v);
        if (!fb || (fb->payload.payload_type && *fb->payload.payload_type != payload_type)) continue;
        if (fb->kind == RtcpFb::Kind::Nack) {
            f.generic_nack = true;
        } else if (fb->payload.payload_type) {
            if (!specific) specific = fb->trr_ms;
        } else if (!all) {
            all = fb->trr_ms;
        }
    }
    if (const auto ms = specific ? specific : all) f.trr_interval = Duration::from_millis(*ms);
    return f;
}

}  // namespace kelvor::rtp::avpf::sdp

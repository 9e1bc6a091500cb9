// Read-only questions over descriptions and sections. None of them fails: what the text
// does not answer is absent or no.
#include <algorithm>
#include <limits>

#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp {
namespace {

const Attribute* first_named(const std::vector<Attribute>& attributes, std::string_view name) {
    for (const auto& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

}  // namespace

// ---- Attribute ----

std::optional<Direction> Attribute::direction() const {
    if (value) return std::nullopt;
    return direction_named(name);
}

bool Attribute::requests_xr_format(std::string_view format) const {
    if (name != "rtcp-xr" || !value) return false;
    std::string_view v = *value;
    std::size_t i = 0;
    while (i < v.size()) {
        while (std::size_t w = text::white_space_at(v, i)) i += w;
        std::size_t j = i;
        while (j < v.size() && text::white_space_at(v, j) == 0) ++j;
        if (j > i && v.substr(i, j - i) == format) return true;
        i = j;
    }
    return false;
}

// ---- Connection ----

std::optional<IpAddress> Connection::ip() const {
    std::string_view a = address;
    return IpAddress::parse(a.substr(0, a.find('/')));
}

bool Connection::is_black_hole() const {
    auto addr = ip();
    return addr && addr->is_unspecified();
}

// ---- MediaDescription ----

const Attribute* MediaDescription::attribute(std::string_view name) const { return first_named(attributes, name); }

bool MediaDescription::has_flag(std::string_view name) const { return attribute(name) != nullptr; }

bool MediaDescription::has_rtcp_mux() const { return has_flag("rtcp-mux"); }

bool MediaDescription::has_rtcp_mux_only() const { return has_flag("rtcp-mux-only"); }

std::optional<std::string_view> MediaDescription::mid() const {
    const Attribute* a = attribute("mid");
    if (!a || !a->value || a->value->empty() || !text::is_token(*a->value)) return std::nullopt;
    return std::string_view(*a->value);
}

std::optional<std::uint8_t> MediaDescription::extmap_id(std::string_view uri) const {
    for (const auto& a : attributes) {
        if (a.name != "extmap" || !a.value) continue;
        std::string_view v = *a.value;
        const auto space = v.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view id = v.substr(0, space);
        std::string_view rest = v.substr(space + 1);
        if (rest.substr(0, rest.find(' ')) != uri) continue;
        id = id.substr(0, id.find('/'));
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        auto n = text::parse_decimal(id, 255);
        if (!n || *n < 1) continue;
        return static_cast<std::uint8_t>(*n);
    }
    return std::nullopt;
}

std::optional<RtpMap> MediaDescription::rtpmap(std::uint8_t payload_type) const {
    for (const auto& a : attributes) {
        if (a.name != "rtpmap" || !a.value) continue;
        auto map = RtpMap::parse(*a.value);
        if (map && map->payload_type == payload_type) return map;
    }
    return std::nullopt;
}

std::optional<std::string_view> MediaDescription::fmtp(std::uint8_t payload_type) const {
    for (const auto& a : attributes) {
        if (a.name != "fmtp" || !a.value) continue;
        std::string_view v = *a.value;
        const auto space = v.find(' ');
        if (space == std::string_view::npos) continue;
        auto pt = text::parse_decimal(v.substr(0, space), 127);
        if (pt && *pt == payload_type) return v.substr(space + 1);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> MediaDescription::payload_types() const {
    std::vector<std::uint8_t> out;
    out.reserve(formats.size());
    for (const auto& f : formats) {
        // A format above 127 cannot travel in an RTP header, so it is no payload type.
        if (auto pt = text::parse_decimal(f, 127)) out.push_back(static_cast<std::uint8_t>(*pt));
    }
    return out;
}

bool MediaDescription::is_secured() const {
    std::string_view p = protocol;
    for (;;) {
        const auto slash = p.find('/');
        std::string_view part = p.substr(0, slash);
        if (ascii_iequals(part, "SAVP") || ascii_iequals(part, "SAVPF")) return true;
        if (slash == std::string_view::npos) return false;
        p.remove_prefix(slash + 1);
    }
}

void MediaDescription::offer_roles_again() {
    if (!has_flag("fingerprint")) return;
    for (auto& a : attributes) {
        if (a.name == "setup") a.value = "actpass";
    }
}

// ---- SessionDescription ----

const Attribute* SessionDescription::attribute(std::string_view name) const { return first_named(attributes, name); }

std::optional<Direction> SessionDescription::direction() const {
    for (const auto& a : attributes) {
        if (auto d = a.direction()) return d;
    }
    return std::nullopt;
}

Direction SessionDescription::direction_of(const MediaDescription& section) const {
    for (const auto& a : section.attributes) {
        if (auto d = direction_named(a.name)) return *d;
    }
    return direction().value_or(Direction::SendRecv);
}

bool SessionDescription::carries_ice(const MediaDescription& section) const {
    return section.has_flag("ice-ufrag") || attribute("ice-ufrag") != nullptr;
}

bool SessionDescription::holds_by_address(const MediaDescription& section) const {
    // With ICE, port 9 and the unspecified address are a trickle offer's placeholder.
    if (carries_ice(section) && section.port == 9) return false;
    const Connection* c = section.connection ? &*section.connection : connection ? &*connection : nullptr;
    return c != nullptr && c->is_black_hole();
}

bool SessionDescription::wants_voip_metrics_xr(const MediaDescription& section) const {
    if (const Attribute* own = section.attribute("rtcp-xr")) return own->requests_xr_format("voip-metrics");
    return std::any_of(attributes.begin(), attributes.end(),
                       [](const Attribute& a) { return a.requests_xr_format("voip-metrics"); });
}

}  // namespace kelvor::sdp

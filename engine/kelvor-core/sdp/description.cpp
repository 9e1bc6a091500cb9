#include "kelvor-core/sdp/description.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp {
namespace {

template <class Out>
void append_number(Out& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class Out>
void append_line(Out& out, char kind, std::string_view value) {
    out += kind;
    out += '=';
    out += value;
    out += "\r\n";
}

template <class Out>
void append_origin(Out& out, const Origin& o) {
    out += "o=";
    out += o.username;
    out += ' ';
    append_number(out, o.session_id);
    out += ' ';
    append_number(out, o.session_version);
    out += ' ';
    out += o.network_type;
    out += ' ';
    out += o.address_type;
    out += ' ';
    out += o.address;
    out += "\r\n";
}

template <class Out>
void append_connection(Out& out, const Connection& c) {
    out += "c=";
    out += c.network_type;
    out += ' ';
    out += c.address_type;
    out += ' ';
    out += c.address;
    out += "\r\n";
}

template <class Out>
void append_timing(Out& out, const Timing& t) {
    out += "t=";
    append_number(out, t.start);
    out += ' ';
    append_number(out, t.stop);
    out += "\r\n";
    for (const auto& r : t.repeats) append_line(out, 'r', r);
}

template <class Out>
void append_attribute(Out& out, const Attribute& a) {
    out += "a=";
    out += a.name;
    if (a.value) {
        out += ':';
        out += *a.value;
    }
    out += "\r\n";
}

template <class Out>
void append_media(Out& out, const MediaDescription& m) {
    out += "m=";
    out += m.media;
    out += ' ';
    append_number(out, m.port);
    if (m.port_count) {
        out += '/';
        append_number(out, *m.port_count);
    }
    out += ' ';
    out += m.protocol;
    for (const auto& f : m.formats) {
        out += ' ';
        out += f;
    }
    out += "\r\n";
    if (m.info) append_line(out, 'i', *m.info);
    if (m.connection) append_connection(out, *m.connection);
    for (const auto& b : m.bandwidths) append_line(out, 'b', b);
    if (m.key) append_line(out, 'k', m.key->value);
    for (const auto& a : m.attributes) append_attribute(out, a);
}

template <class Out>
void write_description(Out& out, const SessionDescription& d) {
    out.reserve(512);
    out += "v=0\r\n";
    append_origin(out, d.origin);
    append_line(out, 's', d.session_name);
    if (d.info) append_line(out, 'i', *d.info);
    if (d.uri) append_line(out, 'u', *d.uri);
    for (const auto& e : d.emails) append_line(out, 'e', e);
    for (const auto& p : d.phones) append_line(out, 'p', p);
    if (d.connection) append_connection(out, *d.connection);
    for (const auto& b : d.bandwidths) append_line(out, 'b', b);
    for (const auto& t : d.timings) append_timing(out, t);
    if (d.zone) append_line(out, 'z', *d.zone);
    if (d.key) append_line(out, 'k', d.key->value);
    for (const auto& a : d.attributes) append_attribute(out, a);
    for (const auto& m : d.media) append_media(out, m);
}

}  // namespace

// ---- Direction ----

std::string_view attribute_name(Direction d) noexcept {
    switch (d) {
        case Direction::SendRecv: return "sendrecv";
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        case Direction::Inactive: return "inactive";
    }
    return "sendrecv";
}

std::optional<Direction> direction_named(std::string_view name) noexcept {
    if (name == "sendrecv") return Direction::SendRecv;
    if (name == "sendonly") return Direction::SendOnly;
    if (name == "recvonly") return Direction::RecvOnly;
    if (name == "inactive") return Direction::Inactive;
    return std::nullopt;
}

Direction answer_to(Direction offered, Direction wish) noexcept {
    switch (offered) {
        case Direction::SendRecv: return wish;
        case Direction::SendOnly:
            return (wish == Direction::SendRecv || wish == Direction::RecvOnly) ? Direction::RecvOnly
                                                                                : Direction::Inactive;
        case Direction::RecvOnly:
            return (wish == Direction::SendRecv || wish == Direction::SendOnly) ? Direction::SendOnly
                                                                                : Direction::Inactive;
        case Direction::Inactive: return Direction::Inactive;
    }
    return Direction::Inactive;
}

// ---- Origin, Connection, Timing, Attribute ----

namespace {
std::string address_type_of(const IpAddress& ip) { return ip.is_v4() ? "IP4" : "IP6"; }
}  // namespace

Origin::Origin(std::uint64_t id, std::uint64_t version, const IpAddress& ip)
    : username("-"),
      session_id(id),
      session_version(version),
      network_type("IN"),
      address_type(address_type_of(ip)),
      address(ip.to_string()) {}

std::string Origin::to_string() const {
    std::string out;
    append_origin(out, *this);
    return out;
}

Connection::Connection(const IpAddress& ip)
    : network_type("IN"), address_type(address_type_of(ip)), address(ip.to_string()) {}

Connection Connection::written(std::string network_type, std::string address_type, std::string address) {
    Connection c;
    c.network_type = std::move(network_type);
    c.address_type = std::move(address_type);
    c.address = std::move(address);
    return c;
}

std::string Connection::to_string() const {
    std::string out;
    append_connection(out, *this);
    return out;
}

std::string Timing::to_string() const {
    std::string out;
    append_timing(out, *this);
    return out;
}

Attribute Attribute::with_value(std::string name, std::string_view value) {
    Attribute a;
    a.name = std::move(name);
    a.value.emplace(value);
    return a;
}

Attribute Attribute::flag(std::string name) {
    Attribute a;
    a.name = std::move(name);
    return a;
}

std::string Attribute::to_string() const {
    std::string out;
    append_attribute(out, *this);
    return out;
}

// ---- RtpMap ----

std::optional<RtpMap> RtpMap::parse(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The RTP header gives the payload type seven bits: 128 and up name nothing.
    auto pt = text::parse_decimal(value.substr(0, space), 127);
    if (!pt) return std::nullopt;
    std::string_view rest = value.substr(space + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    RtpMap map;
    map.payload_type = static_cast<std::uint8_t>(*pt);
    std::string_view encoding = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    const auto second = rest.find('/');
    auto rate = text::parse_decimal(rest.substr(0, second), std::numeric_limits<std::uint32_t>::max());
    if (!rate) return std::nullopt;
    map.encoding.assign(encoding);
    map.clock_rate = static_cast<std::uint32_t>(*rate);
    if (second != std::string_view::npos) map.parameters.emplace(rest.substr(second + 1));
    return map;
}

std::string RtpMap::to_value() const {
    std::string out;
    append_number(out, payload_type);
    out += ' ';
    out += encoding;
    out += '/';
    append_number(out, clock_rate);
    if (parameters) {
        out += '/';
        out += *parameters;
    }
    return out;
}

// ---- MediaDescription ----

MediaDescription::MediaDescription(std::string media_, std::uint16_t port_, std::string protocol_,
                                   std::vector<std::string> formats_)
    : media(std::move(media_)), port(port_), protocol(std::move(protocol_)), formats(std::move(formats_)) {}

void MediaDescription::append_to(std::string& out) const { append_media(out, *this); }

std::string MediaDescription::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

// ---- SessionDescription ----

SessionDescription::SessionDescription(Origin origin_, std::optional<Connection> connection_)
    : origin(std::move(origin_)), session_name("-"), connection(std::move(connection_)) {
    timings.push_back(Timing{});
}

std::string SessionDescription::to_string() const {
    std::string out;
    write_description(out, *this);
    return out;
}

AttributeText SessionDescription::to_wiping_text() const {
    AttributeText out;
    write_description(out, *this);
    return out;
}

std::vector<std::uint8_t> SessionDescription::to_bytes() const {
    const AttributeText s = to_wiping_text();
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace kelvor::sdp

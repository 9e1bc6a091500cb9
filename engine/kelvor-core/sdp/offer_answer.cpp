#include "kelvor-core/sdp/offer_answer.hpp"

#include "kelvor-base/overload.hpp"

#include <algorithm>
#include <bitset>
#include <charconv>

#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp {
namespace {

std::string number(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// An accepted rtpmap or fmtp describes a payload type when its value's leading text,
// up to the first "/" or space, reads as that number.
bool describes(const Attribute& a, std::string_view name, std::uint8_t pt) {
    if (a.name != name || !a.value) return false;
    std::string_view v = *a.value;
    auto n = text::parse_decimal(v.substr(0, v.find_first_of("/ ")), 255);
    return n && *n == pt;
}

bool described(const std::vector<Attribute>& attributes, std::string_view name, std::uint8_t pt) {
    return std::any_of(attributes.begin(), attributes.end(),
                       [&](const Attribute& a) { return describes(a, name, pt); });
}

}  // namespace

// ---- MediaCapabilities ----

std::vector<std::pair<std::uint8_t, std::uint32_t>> MediaCapabilities::dtmf_payloads() const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    if (!dtmf) return out;

    std::vector<std::uint32_t> rates;
    std::bitset<256> used;
    for (const auto& c : codecs) {
        used.set(c.rtpmap.payload_type);
        if (std::find(rates.begin(), rates.end(), c.rtpmap.clock_rate) == rates.end()) {
            rates.push_back(c.rtpmap.clock_rate);
        }
    }
    if (codecs.empty()) rates.push_back(8000);

    unsigned next = 96;
    for (std::uint32_t rate : rates) {
        while (next <= 127 && used.test(next)) ++next;
        if (next > 127) break;
        out.emplace_back(static_cast<std::uint8_t>(next), rate);
        ++next;
    }
    return out;
}

MediaDescription MediaCapabilities::offer(std::string_view media, std::uint16_t port, Direction direction) const {
    const auto events = dtmf_payloads();

    std::vector<std::string> formats;
    formats.reserve(codecs.size() + events.size());
    for (const auto& c : codecs) formats.push_back(number(c.rtpmap.payload_type));
    for (const auto& e : events) formats.push_back(number(e.first));

    const char* protocol = std::visit(Overload{
                                          [](const SrtpSupport::Off&) { return "RTP/AVP"; },
                                          [](const SrtpSupport::Sdes&) { return "RTP/SAVP"; },
                                          [](const SrtpSupport::SdesOnAvp&) { return "RTP/AVP"; },
                                          [](const SrtpSupport::Dtls&) { return "UDP/TLS/RTP/SAVP"; },
                                      },
                                      srtp.value);
    MediaDescription m(std::string(media), port, protocol, std::move(formats));

    for (const auto& c : codecs) {
        m.attributes.push_back(Attribute::with_value("rtpmap", c.rtpmap.to_value()));
        if (c.fmtp) m.attributes.push_back(Attribute::with_value("fmtp", number(c.rtpmap.payload_type) + " " + *c.fmtp));
    }
    for (const auto& e : events) {
        m.attributes.push_back(Attribute::with_value("rtpmap", number(e.first) + " telephone-event/" + number(e.second)));
        m.attributes.push_back(Attribute::with_value("fmtp", number(e.first) + " 0-15"));
    }
    if (rtcp_mux) m.attributes.push_back(Attribute::flag("rtcp-mux"));
    if (voip_metrics_xr) m.attributes.push_back(Attribute::with_value("rtcp-xr", "voip-metrics"));
    std::visit(Overload{
                   [](const SrtpSupport::Off&) {},
                   [&m](const SrtpSupport::Sdes& s) {
                       for (const auto& line : s.lines) m.attributes.push_back(line.attribute());
                   },
                   [&m](const SrtpSupport::SdesOnAvp& s) {
                       for (const auto& line : s.lines) m.attributes.push_back(line.attribute());
                   },
                   [&m](const SrtpSupport::Dtls& d) {
                       m.attributes.push_back(Attribute::with_value("fingerprint", d.fingerprint));
                       m.attributes.push_back(Attribute::with_value("setup", d.setup));
                   },
               },
               srtp.value);
    m.attributes.push_back(Attribute::flag(std::string(attribute_name(direction))));
    return m;
}

MediaCapabilities MediaCapabilities::with_srtp(SrtpSupport s) && {
    srtp = std::move(s);
    return std::move(*this);
}

MediaCapabilities MediaCapabilities::with_srtp(SrtpSupport s) const& {
    MediaCapabilities out = *this;
    out.srtp = std::move(s);
    return out;
}

// ---- AcceptedStream ----

AcceptedStream AcceptedStream::in_offer_order(std::uint16_t port, const MediaDescription& offered,
                                              std::span<const std::string> taken) {
    AcceptedStream out;
    out.port = port;
    for (const auto& f : offered.formats) {
        if (std::find(taken.begin(), taken.end(), f) != taken.end()) out.formats.push_back(f);
    }
    return out;
}

AcceptedStream AcceptedStream::with_attribute(Attribute attribute) && {
    attributes.push_back(std::move(attribute));
    return std::move(*this);
}

AcceptedStream AcceptedStream::with_attribute(Attribute attribute) const& {
    AcceptedStream out = *this;
    out.attributes.push_back(std::move(attribute));
    return out;
}

// ---- SessionDescription::answer ----

std::expected<SessionDescription, SdpError> SessionDescription::answer(Origin origin,
                                                                       std::optional<Connection> connection_,
                                                                       const std::vector<StreamAnswer>& streams) const {
    if (streams.size() != media.size()) {
        return std::unexpected(SdpError::StreamCount{media.size(), streams.size()});
    }
    SessionDescription out(std::move(origin), std::move(connection_));
    out.timings = timings;

    for (std::size_t i = 0; i < streams.size(); ++i) {
        const MediaDescription& offered = media[i];
        if (std::holds_alternative<StreamAnswer::Refused>(streams[i].value)) {
            std::vector<std::string> first;
            if (!offered.formats.empty()) first.push_back(offered.formats.front());
            out.media.emplace_back(offered.media, 0, offered.protocol, std::move(first));
            continue;
        }
        const AcceptedStream& accepted = std::get<AcceptedStream>(streams[i].value);
        const bool any_offered =
            std::any_of(accepted.formats.begin(), accepted.formats.end(), [&](const std::string& f) {
                return std::find(offered.formats.begin(), offered.formats.end(), f) != offered.formats.end();
            });
        if (!any_offered) return std::unexpected(SdpError::NoCommonFormat{i});

        MediaDescription m(offered.media, accepted.port, offered.protocol, accepted.formats);
        m.connection = accepted.connection;
        for (std::uint8_t pt : m.payload_types()) {
            if (!described(accepted.attributes, "rtpmap", pt)) {
                if (auto map = offered.rtpmap(pt)) m.attributes.push_back(Attribute::with_value("rtpmap", map->to_value()));
            }
            if (!described(accepted.attributes, "fmtp", pt)) {
                if (auto params = offered.fmtp(pt)) {
                    m.attributes.push_back(Attribute::with_value("fmtp", number(pt) + " " + std::string(*params)));
                }
            }
        }
        const Direction d = answer_to(direction_of(offered), accepted.direction);
        m.attributes.push_back(Attribute::flag(std::string(attribute_name(d))));
        for (const auto& a : accepted.attributes) {
            if (!a.value && direction_named(a.name)) continue;
            m.attributes.push_back(a);
        }
        out.media.push_back(std::move(m));
    }
    return out;
}

}  // namespace kelvor::sdp

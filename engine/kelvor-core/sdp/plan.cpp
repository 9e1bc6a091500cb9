// The media plan of one stream, from this end's description and the peer's.
#include "kelvor-core/sdp/plan.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>

#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp::plan {
namespace {

bool is_dynamic(std::uint8_t pt) { return pt >= 96 && pt <= 127; }

bool same_parameters(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // An absent parameters text counts as one channel.
    return std::string_view(a ? std::string_view(*a) : "1") == std::string_view(b ? std::string_view(*b) : "1");
}

bool maps_match(const RtpMap& a, const RtpMap& b) {
    return text::ascii_iequals(a.encoding, b.encoding) && a.clock_rate == b.clock_rate &&
           same_parameters(a.parameters, b.parameters);
}

bool is_codec_encoding(std::string_view encoding) {
    return !text::ascii_iequals(encoding, "CN") && !text::ascii_iequals(encoding, "telephone-event");
}

// Payload types whose rtpmap names something the engine cannot run are left out
// of both sides, as if the format were unknown.
bool unusable(const MediaDescription& section, std::uint8_t pt) {
    return section.rtpmap(pt).has_value() && !usable_rtpmap(section, pt).has_value();
}

const Connection* connection_of(const SessionDescription& sd, const MediaDescription& m) {
    if (m.connection) return &*m.connection;
    if (sd.connection) return &*sd.connection;
    return nullptr;
}

// The number of the first "<type>:<decimal>" bandwidth line, section first.
std::optional<std::uint64_t> bandwidth(std::span<const std::string> session, std::span<const std::string> section,
                                       std::string_view type) {
    auto find = [type](std::span<const std::string> lines) -> std::optional<std::uint64_t> {
        for (const auto& line : lines) {
            std::string_view v = line;
            const auto colon = v.find(':');
            if (colon == std::string_view::npos || v.substr(0, colon) != type) continue;
            if (auto n = text::parse_decimal(v.substr(colon + 1), std::numeric_limits<std::uint64_t>::max())) {
                return n;
            }
        }
        return std::nullopt;
    };
    if (auto n = find(section)) return n;
    return find(session);
}

// A line of the peer that asks for less protection than this end's line with the
// same tag: what a line states, the other end applies to its own packets too, so
// the peer may not switch encryption or authentication off where this end kept it.
bool weakens(const CryptoPolicy& theirs, const CryptoPolicy& ours) {
    const SessionParams& t = theirs.session_params;
    const SessionParams& o = ours.session_params;
    return (t.unencrypted_srtp && !o.unencrypted_srtp) || (t.unencrypted_srtcp && !o.unencrypted_srtcp) ||
           (t.unauthenticated_srtp && !o.unauthenticated_srtp);
}

}  // namespace

// ---- NegotiatedCodec ----

bool NegotiatedCodec::is_encoding(std::string_view encoding) const noexcept {
    return text::ascii_iequals(rtpmap.encoding, encoding);
}

NegotiatedCodec NegotiatedCodec::with_fmtp(std::string parameters) const& {
    NegotiatedCodec out = *this;
    out.fmtp = std::move(parameters);
    return out;
}

NegotiatedCodec NegotiatedCodec::with_fmtp(std::string parameters) && {
    fmtp = std::move(parameters);
    return std::move(*this);
}

// ---- Steps ----

std::optional<RtpMap> static_rtpmap(std::uint8_t pt) {
    struct Row {
        std::uint8_t pt;
        const char* encoding;
        std::uint32_t clock;
        const char* parameters;
    };
    static constexpr std::array<Row, 24> rows{{
        {0, "PCMU", 8000, nullptr},   {3, "GSM", 8000, nullptr},     {4, "G723", 8000, nullptr},
        {5, "DVI4", 8000, nullptr},   {6, "DVI4", 16000, nullptr},   {7, "LPC", 8000, nullptr},
        {8, "PCMA", 8000, nullptr},   {9, "G722", 8000, nullptr},    {10, "L16", 44100, "2"},
        {11, "L16", 44100, nullptr},  {12, "QCELP", 8000, nullptr},  {13, "CN", 8000, nullptr},
        {14, "MPA", 90000, nullptr},  {15, "G728", 8000, nullptr},   {16, "DVI4", 11025, nullptr},
        {17, "DVI4", 22050, nullptr}, {18, "G729", 8000, nullptr},   {25, "CelB", 90000, nullptr},
        {26, "JPEG", 90000, nullptr}, {28, "nv", 90000, nullptr},    {31, "H261", 90000, nullptr},
        {32, "MPV", 90000, nullptr},  {33, "MP2T", 90000, nullptr},  {34, "H263", 90000, nullptr},
    }};
    for (const auto& r : rows) {
        if (r.pt != pt) continue;
        RtpMap map;
        map.payload_type = pt;
        map.encoding = r.encoding;
        map.clock_rate = r.clock;
        if (r.parameters) map.parameters = r.parameters;
        return map;
    }
    return std::nullopt;
}

std::optional<RtpMap> usable_rtpmap(const MediaDescription& section, std::uint8_t pt) {
    auto map = section.rtpmap(pt);
    if (!map) return std::nullopt;
    if (map->clock_rate == 0) return std::nullopt;
    if (map->parameters) {
        // Only a channel count is judged; other parameter texts pass as they are.
        const std::string_view p = *map->parameters;
        if (!p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            auto channels = text::parse_decimal(p, max_audio_channels);
            if (!channels || *channels == 0) return std::nullopt;
        }
    }
    return map;
}

std::expected<SocketAddress, SdpError> socket_addr(const Connection* connection, std::uint16_t port,
                                                   std::size_t index) {
    if (connection == nullptr) return std::unexpected(SdpError::NoAddress{index});
    auto ip = connection->ip();
    if (!ip) return std::unexpected(SdpError::NoAddress{index});
    return SocketAddress{*ip, port};
}

std::vector<Common> common_codecs(const MediaDescription& ours, const MediaDescription& theirs) {
    std::vector<std::uint8_t> our_types;
    for (std::uint8_t pt : ours.payload_types()) {
        if (!unusable(ours, pt)) our_types.push_back(pt);
    }
    std::bitset<256> is_ours, paired;
    for (std::uint8_t pt : our_types) is_ours.set(pt);

    std::vector<Common> out;
    for (std::uint8_t p : theirs.payload_types()) {
        if (unusable(theirs, p)) continue;
        if (is_ours.test(p)) {
            if (!paired.test(p)) {
                out.emplace_back(p, p);
                paired.set(p);
            }
            continue;
        }
        if (!is_dynamic(p)) continue;
        auto their_map = theirs.rtpmap(p);
        if (!their_map) continue;
        for (std::uint8_t o : our_types) {
            if (!is_dynamic(o) || paired.test(o)) continue;
            auto our_map = ours.rtpmap(o);
            if (our_map && maps_match(*our_map, *their_map)) {
                out.emplace_back(o, p);
                paired.set(o);
                break;
            }
        }
    }
    return out;
}

std::optional<RtpMap> pair_rtpmap(const MediaDescription& ours, const MediaDescription& theirs, const Common& pair) {
    const std::uint8_t p = pair.second;
    if (auto map = theirs.rtpmap(p)) return map;
    if (auto map = ours.rtpmap(p)) return map;
    return static_rtpmap(p);
}

std::optional<Common> agreed_dtmf(const MediaDescription& ours, const MediaDescription& theirs,
                                  std::span<const Common> common, std::uint32_t clock_rate) {
    std::optional<Common> first;
    for (const Common& pair : common) {
        auto map = pair_rtpmap(ours, theirs, pair);
        if (!map || !text::ascii_iequals(map->encoding, "telephone-event")) continue;
        if (map->clock_rate == clock_rate) return pair;
        if (!first) first = pair;
    }
    return first;
}

bool rtcp_refused(std::span<const std::string> session_bandwidths, std::span<const std::string> section_bandwidths) {
    auto rs = bandwidth(session_bandwidths, section_bandwidths, "RS");
    auto rr = bandwidth(session_bandwidths, section_bandwidths, "RR");
    return rs && rr && *rs == 0 && *rr == 0;
}

std::optional<SocketAddress> rtcp_address(std::span<const Attribute> attributes, const SocketAddress& rtp) {
    for (const auto& a : attributes) {
        if (a.name != "rtcp") continue;
        if (!a.value) break;
        text::Fields fields(*a.value);
        auto port_text = fields.next();
        if (!port_text) return std::nullopt;
        auto port = text::parse_decimal(*port_text, 65535);
        if (!port) return std::nullopt;
        auto network = fields.next();
        auto address_type = fields.next();
        auto address = fields.next();
        if (network && address_type && address) {
            auto ip = IpAddress::parse(address->substr(0, address->find('/')));
            if (!ip) return std::nullopt;
            return SocketAddress{*ip, static_cast<std::uint16_t>(*port)};
        }
        return SocketAddress{rtp.ip, static_cast<std::uint16_t>(*port)};
    }
    if (rtp.port == 65535) return std::nullopt;
    return SocketAddress{rtp.ip, static_cast<std::uint16_t>(rtp.port + 1)};
}

RtcpPlan rtcp_plan(std::span<const std::string> our_session_bandwidths, const MediaDescription& ours,
                   const SocketAddress& local, std::span<const std::string> their_session_bandwidths,
                   const MediaDescription& theirs, const SocketAddress& remote) {
    if (rtcp_refused(our_session_bandwidths, ours.bandwidths) || rtcp_refused(their_session_bandwidths, theirs.bandwidths)) {
        return RtcpPlan{RtcpPlan::Off{}};
    }
    if (ours.has_rtcp_mux() && theirs.has_rtcp_mux()) return RtcpPlan{RtcpPlan::Muxed{}};
    auto l = rtcp_address(ours.attributes, local);
    auto r = rtcp_address(theirs.attributes, remote);
    if (l && r) return RtcpPlan{RtcpPlan::Separate{*l, *r}};
    return RtcpPlan{RtcpPlan::Off{}};
}

std::vector<CryptoPolicy> crypto_lines(std::span<const Attribute> attributes) {
    std::vector<CryptoPolicy> out;
    for (const auto& a : attributes) {
        if (a.name != "crypto" || !a.value) continue;
        auto line = Crypto::parse(*a.value);
        if (!line) continue;
        if (auto policy = line->policy()) out.push_back(std::move(*policy));
    }
    return out;
}

std::vector<std::string> attribute_values(std::span<const Attribute> attributes, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& a : attributes) {
        if (a.name == name && a.value) out.emplace_back(*a.value);
    }
    return out;
}

std::expected<std::optional<Keying>, SdpError> keying(const MediaDescription& ours,
                                                      std::span<const Attribute> their_session_attributes,
                                                      const MediaDescription& theirs, std::size_t index) {
    std::vector<CryptoPolicy> our_lines = crypto_lines(ours.attributes);
    std::vector<CryptoPolicy> their_lines = crypto_lines(theirs.attributes);

    if (!our_lines.empty() && !their_lines.empty()) {
        for (CryptoPolicy& their : their_lines) {
            auto same_tag = std::find_if(our_lines.begin(), our_lines.end(),
                                         [&](const CryptoPolicy& o) { return o.tag == their.tag; });
            if (same_tag == our_lines.end() || same_tag->suite != their.suite) continue;
            if (weakens(their, *same_tag)) continue;

            bool reused = false;
            for (const Inline& o : same_tag->inlines) {
                for (const Inline& t : their.inlines) reused |= (o.key_salt == t.key_salt);
            }
            if (reused) return std::unexpected(SdpError::CryptoKeyReused{index});

            CryptoPolicy remote = std::move(their);
            if (remote.session_params.wsh && *remote.session_params.wsh > max_replay_window) {
                remote.session_params.wsh = max_replay_window;
            }
            return Keying{Keying::Sdes{*same_tag, std::move(remote)}};
        }
        return std::unexpected(SdpError::CryptoNotOffered{index});
    }

    std::vector<std::string> fingerprints = attribute_values(theirs.attributes, "fingerprint");
    if (fingerprints.empty()) fingerprints = attribute_values(their_session_attributes, "fingerprint");
    if (!fingerprints.empty()) {
        const Attribute* setup = theirs.attribute("setup");
        if (!setup) {
            for (const auto& a : their_session_attributes) {
                if (a.name == "setup") {
                    setup = &a;
                    break;
                }
            }
        }
        Keying::Dtls dtls{std::move(fingerprints), std::nullopt};
        if (setup && setup->value) dtls.setup = *setup->value;
        return Keying{std::move(dtls)};
    }

    if (ours.is_secured() || theirs.is_secured()) return std::unexpected(SdpError::CryptoMissing{index});
    return std::optional<Keying>{};
}

}  // namespace kelvor::sdp::plan

namespace kelvor::sdp {

std::expected<std::optional<plan::MediaPlan>, SdpError> SessionDescription::media_plan(
    const SessionDescription& theirs_sd, std::size_t index) const {
    using namespace plan;
    if (index >= media.size() || index >= theirs_sd.media.size()) {
        return std::unexpected(SdpError::NoSuchStream{index});
    }
    const MediaDescription& ours = media[index];
    const MediaDescription& theirs = theirs_sd.media[index];
    if (ours.port == 0 || theirs.port == 0) return std::optional<MediaPlan>{};

    auto local = socket_addr(connection_of(*this, ours), ours.port, index);
    if (!local) return std::unexpected(local.error());
    auto remote = socket_addr(connection_of(theirs_sd, theirs), theirs.port, index);
    if (!remote) return std::unexpected(remote.error());

    const std::vector<Common> common = common_codecs(ours, theirs);
    MediaPlan plan;
    bool found = false;
    for (const Common& pair : common) {
        auto map = pair_rtpmap(ours, theirs, pair);
        if (!map || !is_codec_encoding(map->encoding)) continue;
        plan.codec.rtpmap = std::move(*map);
        // G.722 keeps the 8 kHz RTP clock of RFC 3551 although it samples at 16 kHz;
        // peers that write G722/16000 still stamp their packets at 8 kHz.
        if (text::ascii_iequals(plan.codec.rtpmap.encoding, "G722")) plan.codec.rtpmap.clock_rate = 8000;
        if (auto f = theirs.fmtp(pair.second)) {
            plan.codec.fmtp = std::string(*f);
        } else if (auto f = ours.fmtp(pair.first)) {
            plan.codec.fmtp = std::string(*f);
        }
        plan.local_payload_type = pair.first;
        found = true;
        break;
    }
    if (!found) return std::unexpected(SdpError::NoCodec{index});

    if (auto dtmf = agreed_dtmf(ours, theirs, common, plan.codec.rtpmap.clock_rate)) {
        plan.dtmf_receive = dtmf->first;
        plan.dtmf_send = dtmf->second;
    }

    bool holds = false;
    if (carries_ice(ours)) {
        holds = theirs_sd.holds_by_address(theirs);
    } else if (const Connection* c = connection_of(theirs_sd, theirs)) {
        holds = c->is_black_hole();
    }

    Direction peer = theirs_sd.direction_of(theirs);
    if (holds) {
        // A peer holding by address receives nothing, whatever its attribute says.
        if (peer == Direction::SendRecv) peer = Direction::SendOnly;
        if (peer == Direction::RecvOnly) peer = Direction::Inactive;
    }
    plan.direction = answer_to(peer, direction_of(ours));

    plan.local_address = *local;
    plan.remote_address = *remote;
    plan.rtcp = holds ? RtcpPlan{RtcpPlan::Off{}}
                      : rtcp_plan(bandwidths, ours, *local, theirs_sd.bandwidths, theirs, *remote);

    auto keys = keying(ours, theirs_sd.attributes, theirs, index);
    if (!keys) return std::unexpected(keys.error());
    plan.keying = std::move(*keys);

    plan.voip_metrics_xr = theirs_sd.wants_voip_metrics_xr(theirs);
    return std::optional<MediaPlan>(std::move(plan));
}

}  // namespace kelvor::sdp

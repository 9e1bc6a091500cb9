#include "kelvor-rtp/xr/rtcp_xr.hpp"

namespace kelvor::rtp::rtcp_xr {

namespace {

constexpr std::size_t block_words = 8;  // the VoIP Metrics block's length field

std::uint8_t* put16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    return p + 2;
}

std::uint8_t* put32(std::uint8_t* p, std::uint32_t v) noexcept {
    return put16(put16(p, static_cast<std::uint16_t>(v >> 16)), static_cast<std::uint16_t>(v));
}

std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t get32(const std::uint8_t* p) noexcept {
    return std::uint32_t{get16(p)} << 16 | get16(p + 2);
}

}  // namespace

std::expected<std::size_t, wire::RtpError> XrPacketBuilder::write(std::span<std::uint8_t> buffer) const noexcept {
    const std::size_t length = encoded_len();
    if (buffer.size() < length) return std::unexpected(wire::RtpError::no_room(length, buffer.size()));
    std::uint8_t* p = buffer.data();
    *p++ = 0x80;
    *p++ = packet_type;
    p = put16(p, static_cast<std::uint16_t>(length / 4 - 1));
    p = put32(p, ssrc);
    if (!voip_metrics) return length;

    const VoipMetricsBlock& b = *voip_metrics;
    *p++ = voip_metrics_type;
    *p++ = 0;
    p = put16(p, block_words);
    p = put32(p, b.ssrc);
    *p++ = b.loss_rate;
    *p++ = b.discard_rate;
    *p++ = b.burst_density;
    *p++ = b.gap_density;
    p = put16(p, b.burst_duration_ms);
    p = put16(p, b.gap_duration_ms);
    p = put16(p, b.round_trip_delay_ms);
    p = put16(p, b.end_system_delay_ms);
    *p++ = static_cast<std::uint8_t>(b.signal_level_dbm0);
    *p++ = static_cast<std::uint8_t>(b.noise_level_dbm0);
    *p++ = b.rerl_db;
    *p++ = b.gmin;
    *p++ = b.r_factor;
    *p++ = b.ext_r_factor;
    *p++ = b.mos_lq;
    *p++ = b.mos_cq;
    *p++ = static_cast<std::uint8_t>(static_cast<unsigned>(b.rx_config.plc) << 6 |
                                     static_cast<unsigned>(b.rx_config.jba) << 4 | (b.rx_config.jb_rate & 0x0F));
    *p++ = 0;
    p = put16(p, b.jb_nominal_ms);
    p = put16(p, b.jb_maximum_ms);
    put16(p, b.jb_abs_max_ms);
    return length;
}

std::optional<VoipMetricsBlock> XrPacket::voip_metrics() const noexcept {
    std::span<const std::uint8_t> rest = blocks;
    while (rest.size() >= 4) {
        const std::uint8_t type = rest[0];
        const std::size_t body = std::size_t{get16(rest.data() + 2)} * 4;
        if (body > rest.size() - 4) return std::nullopt;
        if (type == voip_metrics_type) {
            if (body < block_words * 4) return std::nullopt;
            const std::uint8_t* p = rest.data() + 4;
            VoipMetricsBlock b;
            b.ssrc = get32(p);
            b.loss_rate = p[4];
            b.discard_rate = p[5];
            b.burst_density = p[6];
            b.gap_density = p[7];
            b.burst_duration_ms = get16(p + 8);
            b.gap_duration_ms = get16(p + 10);
            b.round_trip_delay_ms = get16(p + 12);
            b.end_system_delay_ms = get16(p + 14);
            b.signal_level_dbm0 = static_cast<std::int8_t>(p[16]);
            b.noise_level_dbm0 = static_cast<std::int8_t>(p[17]);
            b.rerl_db = p[18];
            b.gmin = p[19];
            b.r_factor = p[20];
            b.ext_r_factor = p[21];
            b.mos_lq = p[22];
            b.mos_cq = p[23];
            b.rx_config.plc = static_cast<PacketLossConcealment>(p[24] >> 6);
            b.rx_config.jba = static_cast<JitterBufferAdaptive>(p[24] >> 4 & 0x03);
            b.rx_config.jb_rate = p[24] & 0x0F;
            b.jb_nominal_ms = get16(p + 26);
            b.jb_maximum_ms = get16(p + 28);
            b.jb_abs_max_ms = get16(p + 30);
            return b;
        }
        rest = rest.subspan(4 + body);
    }
    return std::nullopt;
}

}  // namespace kelvor::rtp::rtcp_xr

#pragma once
// RFC 3611 extended reports: the VoIP Metrics report block (section 4.7), the
// XR packet this end writes, and finding the far end's block in one it reads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kelvor-base/time.hpp"
#include "kelvor-rtp/wire/errors.hpp"

namespace kelvor::rtp::rtcp_xr {

enum class PacketLossConcealment : std::uint8_t { Unspecified = 0, Disabled = 1, Enhanced = 2, Standard = 3 };
enum class JitterBufferAdaptive : std::uint8_t { Unknown = 0, Reserved = 1, NonAdaptive = 2, Adaptive = 3 };

struct RxConfig {
    PacketLossConcealment plc = PacketLossConcealment::Unspecified;
    JitterBufferAdaptive jba = JitterBufferAdaptive::Adaptive;
    std::uint8_t jb_rate = 0;  // 4 bits
    friend bool operator==(const RxConfig&, const RxConfig&) = default;
};

struct VoipMetricsBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t loss_rate = 0;
    std::uint8_t discard_rate = 0;
    std::uint8_t burst_density = 0;
    std::uint8_t gap_density = 0;
    std::uint16_t burst_duration_ms = 0;
    std::uint16_t gap_duration_ms = 0;
    std::uint16_t round_trip_delay_ms = 0;
    std::uint16_t end_system_delay_ms = 0;
    std::int8_t signal_level_dbm0 = 127;
    std::int8_t noise_level_dbm0 = 127;
    std::uint8_t rerl_db = 127;
    std::uint8_t gmin = 16;
    std::uint8_t r_factor = 127;
    std::uint8_t ext_r_factor = 127;
    std::uint8_t mos_lq = 127;
    std::uint8_t mos_cq = 127;
    RxConfig rx_config;
    std::uint16_t jb_nominal_ms = 0;
    std::uint16_t jb_maximum_ms = 0;
    std::uint16_t jb_abs_max_ms = 0;
    friend bool operator==(const VoipMetricsBlock&, const VoipMetricsBlock&) = default;
};

// What the stream's block takes from the RTCP side: the round trip from the
// last far-end report and the far end's own end-system delay from its last
// VoIP Metrics block.
struct RtcpFigures {
    std::optional<Duration> round_trip;
    std::optional<std::uint16_t> far_end_system_delay_ms;
};

inline constexpr std::uint8_t packet_type = 207;
inline constexpr std::uint8_t voip_metrics_type = 7;
inline constexpr std::size_t empty_length = 8;
inline constexpr std::size_t voip_metrics_length = 44;

// An XR packet from `ssrc`, with the VoIP Metrics block or with no block.
struct XrPacketBuilder {
    std::uint32_t ssrc = 0;
    std::optional<VoipMetricsBlock> voip_metrics;

    std::size_t encoded_len() const noexcept { return voip_metrics ? voip_metrics_length : empty_length; }
    // Nothing is written when the buffer is short (`NoRoom`).
    std::expected<std::size_t, wire::RtpError> write(std::span<std::uint8_t> buffer) const noexcept;
};

// A received XR packet: the sender and its report blocks (the bytes after the
// 8-byte header), as the RTCP reader found them.
struct XrPacket {
    std::uint32_t ssrc = 0;
    std::span<const std::uint8_t> blocks;

    // The first VoIP Metrics block; none when a block's length runs past the
    // packet before one is found, or the first one is too short.
    std::optional<VoipMetricsBlock> voip_metrics() const noexcept;
};

}  // namespace kelvor::rtp::rtcp_xr

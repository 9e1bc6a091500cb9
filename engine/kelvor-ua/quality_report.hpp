#pragma once
// The call-term voice quality report of RFC 6035 (application/vq-rtcpxr) that ends a
// call when its account has a report address: who the call was with, and what the
// media side measured, in the terms of the RFC 3611 VoIP Metrics block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::rtp::rtcp_xr {
struct VoipMetricsBlock;
}

namespace kelvor::ua {
struct CallIdentity;
}

namespace kelvor::ua::quality_report {

// A wall-clock instant: seconds and nanoseconds since 1970-01-01T00:00:00Z.
struct WallClock {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
};

// One direction's metrics. Levels in dBm0, RERL in dB, MOS in tenths, delays and
// durations in ms, rates and densities in 256ths.
struct ReportMetrics {
    std::optional<std::int8_t> signal_level;
    std::optional<std::int8_t> noise_level;
    std::optional<std::uint8_t> rerl;
    std::optional<std::uint8_t> r_factor;
    std::optional<std::uint8_t> ext_r_factor;
    std::optional<std::uint8_t> mos_lq;
    std::optional<std::uint8_t> mos_cq;
    std::uint16_t jb_adaptivity = 0;
    std::uint16_t jb_rate = 0;
    std::uint16_t jb_nominal = 0;
    std::uint16_t jb_maximum = 0;
    std::uint16_t jb_abs_maximum = 0;
    std::uint16_t burst_duration = 0;
    std::uint16_t gap_duration = 0;
    std::uint16_t round_trip_delay = 0;
    std::uint16_t end_system_delay = 0;
    std::uint8_t loss_rate = 0;
    std::uint8_t discard_rate = 0;
    std::uint8_t burst_density = 0;
    std::uint8_t gap_density = 0;
    std::uint8_t gmin = 0;

    // The far end's VoIP Metrics block, its 127s ("unavailable") read as absent.
    static ReportMetrics from_block(const rtp::rtcp_xr::VoipMetricsBlock& block);
};

struct CallQuality {
    WallClock start;
    WallClock stop;
    SocketAddr local;
    SocketAddr remote;
    std::uint32_t local_ssrc = 0;
    std::uint32_t remote_ssrc = 0;
    std::uint8_t payload_type = 0;
    std::string payload_description;
    std::uint32_t sample_rate = 0;
    ReportMetrics local_metrics;                 // this end's receiving side
    std::optional<ReportMetrics> remote_metrics;  // from the far end's block, when one came
};

// The whole report body, every line ended by CRLF.
std::string body(const CallIdentity& call, bool incoming, const CallQuality& measured);
// "name: value" and CRLF.
void write_header(std::string& out, std::string_view name, std::string_view value);
// One metrics block's lines.
void write_metrics(std::string& out, const CallQuality& measured, const ReportMetrics& metrics);
// YYYY-MM-DDTHH:MM:SSZ; an instant before 1970 counts as 1970-01-01T00:00:00Z.
std::string rfc3339(WallClock instant);

}  // namespace kelvor::ua::quality_report

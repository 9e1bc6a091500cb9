// The stream's own VoIP Metrics block, from its jitter buffer (RFC 3611
// Appendix A.2 burst/gap accumulators, loss and discard tallies, delays).
#include <algorithm>
#include <cstdint>

#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/xr/emodel.hpp"
#include "kelvor-rtp/xr/rtcp_xr.hpp"

namespace kelvor::rtp::endpoint {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t field_max = 65535;

std::uint64_t whole_ms(const Duration& d) noexcept {
    return static_cast<std::uint64_t>(std::min<u128>(u128{d.seconds} * 1000 + d.nanos / 1'000'000,
                                                     UINT64_MAX));
}

std::uint16_t field(std::uint64_t v) noexcept { return static_cast<std::uint16_t>(std::min(v, field_max)); }

// part / whole as a fraction of 256, at most 255; 0 when nothing resolved.
std::uint8_t rate(std::uint64_t part, std::uint64_t whole) noexcept {
    if (whole == 0) return 0;
    return static_cast<std::uint8_t>(std::min<u128>(u128{part} * 256 / whole, 255));
}

}  // namespace

std::optional<rtcp_xr::VoipMetricsBlock> RtpSession::voip_metrics(const emodel::EmodelInput& codec,
                                                                  const rtcp_xr::RtcpFigures& rtcp) const {
    if (!inbound_.remote_ssrc) return std::nullopt;
    const playout::JitterBuffer& jb = inbound_.jitter_buffer;
    const playout::BurstGap& g = jb.burst_gap();
    const std::uint32_t step = jb.timestamp_step();
    const std::uint32_t clock = jb.clock_rate();
    const Duration frame = from_ratio(step, clock);
    const std::uint64_t m = std::min<std::uint64_t>(whole_ms(frame), UINT32_MAX);

    rtcp_xr::VoipMetricsBlock b;
    b.ssrc = *inbound_.remote_ssrc;
    b.loss_rate = rate(g.lost_count, g.resolved);
    b.discard_rate = rate(g.discarded_count, g.resolved);
    if (g.c11 + g.c14 > 0) b.gap_density = rate(g.c14, g.c11 + g.c14);

    if (g.c13 > 0) {
        const double c13 = static_cast<double>(g.c13), c22 = static_cast<double>(g.c22);
        const double c23 = static_cast<double>(g.c23), c33 = static_cast<double>(g.c33);
        const double p32 = c13 + c33 + c23 > 0 ? c23 / (c13 + c33 + c23) : 0.0;
        const double p23 = c22 + c23 > 0 ? 1.0 - c22 / (c22 + c23) : 1.0;
        if (p23 + p32 > 0) b.burst_density = static_cast<std::uint8_t>(std::clamp(256.0 * p23 / (p23 + p32), 0.0, 255.0));
        const u128 gap = u128{m} * (u128{g.c11} + g.c14 + g.c13) / g.c13;
        const u128 total = u128{g.c11} + g.c14 + 2 * u128{g.c13} + g.c22 + 2 * u128{g.c23} + g.c33;
        const u128 burst_and_gap = u128{m} * total / g.c13;
        b.gap_duration_ms = field(static_cast<std::uint64_t>(std::min<u128>(gap, field_max)));
        b.burst_duration_ms =
            field(static_cast<std::uint64_t>(std::min<u128>(burst_and_gap > gap ? burst_and_gap - gap : 0, field_max)));
    } else if (g.lost == 1) {
        b.gap_duration_ms = field(static_cast<std::uint64_t>(std::min<u128>(u128{g.resolved} * m, field_max)));
    }

    b.round_trip_delay_ms = rtcp.round_trip ? field(whole_ms(*rtcp.round_trip)) : 0;
    const playout::Quality q = jb.quality();
    const u128 end_system_ns = u128{whole_nanos(q.target_delay)} + whole_nanos(frame);
    b.end_system_delay_ms = field(static_cast<std::uint64_t>(std::min<u128>(end_system_ns / 1'000'000, field_max)));
    b.jb_nominal_ms = field(whole_ms(q.target_delay));
    b.jb_maximum_ms = field(whole_ms(q.delay));
    b.jb_abs_max_ms = field(whole_ms(from_ratio(std::uint64_t{jb.max_frames()} * step, clock)));
    b.gmin = g.gmin;

    emodel::EmodelInput in = codec;
    in.ppl = (b.loss_rate + b.discard_rate) * 100.0 / 256.0;
    in.burst_r = 1.0;
    in.ta_ms = (std::uint32_t{b.end_system_delay_ms} + rtcp.far_end_system_delay_ms.value_or(0) +
                b.round_trip_delay_ms) / 2;
    const emodel::Scores s = emodel::evaluate(in);
    b.r_factor = s.r_factor;
    b.ext_r_factor = s.ext_r_factor;
    b.mos_lq = s.mos_lq;
    b.mos_cq = s.mos_cq;
    return b;
}

}  // namespace kelvor::rtp::endpoint

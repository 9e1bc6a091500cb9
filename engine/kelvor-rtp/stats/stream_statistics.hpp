#pragma once
// What a call's stream has cost and how it is doing now, and one 0..100 score.
// The media session adds what only it knows (the codec, Opus FEC recoveries).
#include <cstdint>
#include <optional>

#include "kelvor-base/time.hpp"
#include "kelvor-rtp/avpf/session.hpp"
#include "kelvor-rtp/playout/jitter_buffer.hpp"
#include "kelvor-rtp/xr/emodel.hpp"
#include "kelvor-rtp/xr/rtcp_xr.hpp"

namespace kelvor::rtp::stats {

struct StreamStatistics {
    std::uint32_t codec = 0;  // the media session's codec number
    playout::Quality quality;
    std::optional<Duration> round_trip;
    std::uint64_t packets_sent = 0;
    std::uint64_t octets_sent = 0;
    std::uint64_t fec_recovered = 0;
    Duration silent_for;
    std::optional<rtcp_xr::VoipMetricsBlock> voip_metrics;
    std::optional<avpf::Negotiated> feedback;
    avpf::FeedbackCounts feedback_counts;

    // 100 for a clean call, 0 when loss (20 %), round trip (800 ms) or playout
    // delay (500 ms) is at its limit. Not a MOS: the codec does not count.
    float score() const noexcept;

    // Field by field; the jitter buffer's counters and delays included.
    friend bool operator==(const StreamStatistics& a, const StreamStatistics& b) noexcept;
};

// ITU-T G.113's E-model figures for G.711 (PCMU and PCMA); other codecs have none.
inline constexpr emodel::EmodelInput g711_figures{true, 0.0, 25.1};

}  // namespace kelvor::rtp::stats

#pragma once
// Two calls joined without a mixer: each hears the other and this end, and this
// end hears both.
#include <span>
#include <vector>

#include "kelvor/conference/member.hpp"

namespace kelvor::join {

using local_conference::MemberMedia;
using local_conference::SentPacket;

struct Transmits {
    std::vector<SentPacket> a;
    std::vector<SentPacket> b;
};

// The three sums of one frame, each source at one half: this end hears both far
// ends, each call hears this end and the other call's far end. Every span is one
// frame of n samples; `capture` may be shorter (silence past its end).
void mix_frames(std::span<const std::int16_t> from_a, std::span<const std::int16_t> from_b,
                std::span<const std::int16_t> capture, std::span<std::int16_t> heard, std::span<std::int16_t> to_a,
                std::span<std::int16_t> to_b);

// One frame of both calls (same rate and frame length n, checked by the
// caller). `capture` is this end's frame, possibly empty; `heard` receives n
// samples of what this end hears. A is encoded before B; the first media
// error is returned.
std::expected<Transmits, error::MediaError> mix_two(MemberMedia& a, MemberMedia& b,
                                                    std::span<const std::int16_t> capture,
                                                    std::span<std::int16_t> heard, Instant now);

}  // namespace kelvor::join

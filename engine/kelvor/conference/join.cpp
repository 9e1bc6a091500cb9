/*
 * Runs one frame of a two-call join. Both calls are played before any sum is made, and the sums
 * are made before either call encodes, because each call's outgoing audio needs the other's
 * samples.
 */
#include "kelvor/conference/join.hpp"

#include <algorithm>

#include "kelvor-media/mixer/mix.hpp"

namespace kelvor::join {

void mix_frames(std::span<const std::int16_t> from_a, std::span<const std::int16_t> from_b,
                std::span<const std::int16_t> capture, std::span<std::int16_t> heard, std::span<std::int16_t> to_a,
                std::span<std::int16_t> to_b) {
    // 16384 is one half in Q15, where 32768 is unity, so two samples at 32767 sum to 32767 and the
    // result still fits in 16 bits.
    const std::uint32_t halves[2] = {16384, 16384};
    const std::span<const std::int16_t> both[2] = {from_a, from_b};
    nway::mix::sum_scaled_into(heard, both, halves);
    const std::span<const std::int16_t> for_a[2] = {capture, from_b};
    nway::mix::sum_scaled_into(to_a, for_a, halves);
    const std::span<const std::int16_t> for_b[2] = {capture, from_a};
    nway::mix::sum_scaled_into(to_b, for_b, halves);
}

std::expected<Transmits, error::MediaError> mix_two(MemberMedia& a, MemberMedia& b,
                                                    std::span<const std::int16_t> capture,
                                                    std::span<std::int16_t> heard, Instant now) {
    // All four buffers take their length from A alone, which is why both calls must share a frame
    // length.
    const std::size_t n = a.frame_samples();
    std::vector<std::int16_t> from_a(n), from_b(n), to_a(n), to_b(n);
    if (auto r = a.playback(from_a); !r) return std::unexpected(r.error());
    if (auto r = b.playback(from_b); !r) return std::unexpected(r.error());

    mix_frames(from_a, from_b, capture, heard.first(std::min(n, heard.size())), to_a, to_b);
    Transmits out;
    if (auto r = a.capture(to_a, now, out.a); !r) return std::unexpected(r.error());
    if (auto r = b.capture(to_b, now, out.b); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace kelvor::join

#include "kelvor-media/vad/block_sums.hpp"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvor::vad {

namespace {

#if defined(__SSE2__)
__m128i load8(const std::int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// Four unsigned 32-bit lanes summed in pairs into two 64-bit lanes.
__m128i widened(__m128i four) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(_mm_unpacklo_epi32(four, zero), _mm_unpackhi_epi32(four, zero));
}

std::uint64_t lanes_sum(__m128i two) {
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), two);
    return lanes[0] + lanes[1];
}
#endif

}  // namespace

std::uint64_t sum_of_squares(std::span<const std::int16_t> samples) noexcept {
    const std::int16_t* s = samples.data();
    const std::size_t n = samples.size();
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Pairs of squares summed in 32 bits (2^31 at most, read unsigned), then widened
    // into two 64-bit lanes.
    __m128i wide = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = load8(s + i);
        wide = _mm_add_epi64(wide, widened(_mm_madd_epi16(v, v)));
    }
    sum = lanes_sum(wide);
#endif
    for (; i < n; ++i) sum += static_cast<std::uint64_t>(std::int32_t{s[i]} * s[i]);
    return sum;
}

std::uint64_t copy_sum_of_squares(std::span<const std::int16_t> samples, float* to) noexcept {
    const std::int16_t* s = samples.data();
    const std::size_t n = samples.size();
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i wide = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = load8(s + i);
        // Each sample into the top half of a 32-bit lane, shifted down with its sign.
        _mm_storeu_ps(to + i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)));
        _mm_storeu_ps(to + i + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)));
        wide = _mm_add_epi64(wide, widened(_mm_madd_epi16(v, v)));
    }
    sum = lanes_sum(wide);
#endif
    for (; i < n; ++i) {
        to[i] = static_cast<float>(s[i]);
        sum += static_cast<std::uint64_t>(std::int32_t{s[i]} * s[i]);
    }
    return sum;
}

std::uint64_t sign_changes(std::span<const std::int16_t> samples) noexcept {
    const std::int16_t* s = samples.data();
    const std::size_t n = samples.size();
    std::uint64_t changes = 0;
    std::size_t i = 1;
#if defined(__SSE2__)
    // Each lane counts its changes in 16 bits (minus one per change), emptied into the total
    // before it could reach 2^15.
    const __m128i zero = _mm_setzero_si128();
    constexpr std::size_t emptied_every = 4096;
    while (i + 8 <= n) {
        __m128i counts = zero;
        for (std::size_t k = 0; k < emptied_every && i + 8 <= n; ++k, i += 8) {
            const __m128i now = load8(s + i);
            const __m128i before = load8(s + i - 1);
            const __m128i up = _mm_and_si128(_mm_cmplt_epi16(before, zero), _mm_cmpgt_epi16(now, zero));
            const __m128i down = _mm_and_si128(_mm_cmpgt_epi16(before, zero), _mm_cmplt_epi16(now, zero));
            counts = _mm_sub_epi16(counts, _mm_or_si128(up, down));
        }
        // Eight counts of at most 4096 each, summed in pairs as 32 bits, then widened.
        changes += lanes_sum(widened(_mm_madd_epi16(counts, _mm_set1_epi16(1))));
    }
#endif
    for (; i < n; ++i) changes += std::int32_t{s[i - 1]} * s[i] < 0 ? 1 : 0;
    return changes;
}

}  // namespace kelvor::vad

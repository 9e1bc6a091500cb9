/*
 * Fills missing stretches of 16-bit audio by repeating the last pitch period of real samples, in
 * fixed-point arithmetic. Real frames pass through received, which keeps the newest ones as
 * history; the first extend after that picks a period by correlation, loads a Gap from the history
 * and draws samples from it. Later extend calls draw on the same Gap until received sets the state
 * back to Idle and fades into the new frame. The pitch outlives the gap, so a history too short
 * for a full search can reuse it.
 */
#include "kelvor-media/plc/concealer.hpp"

#include <algorithm>
#include <cstring>

namespace kelvor::plc {
namespace {

constexpr std::int32_t unity = 32768;  // Q15
constexpr int min_lag = 20;
constexpr int max_lag = 160;

// 3x^2 - 2x^3 for x in [0, 1] in Q15.
std::int64_t smoothstep(std::int64_t x) {
    x = std::clamp<std::int64_t>(x, 0, unity);
    const std::int64_t x2 = (x * x + 16384) >> 15;
    const std::int64_t x3 = (x2 * x + 16384) >> 15;
    return std::clamp<std::int64_t>(3 * x2 - 2 * x3, 0, unity);
}

std::int16_t saturate(std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

using Score = unsigned __int128;

// Normalised cross-correlation of the last n history samples with the n that
// end lag samples earlier: M^2 / E, or none when M <= 0 or E == 0.
std::optional<Score> score_at(std::span<const std::int16_t> h, int n, int lag) {
    const int len = static_cast<int>(h.size());
    const std::int16_t* window = h.data() + (len - n);
    // n + lag must not exceed the history length, or this points before its first sample.
    const std::int16_t* lagged = window - lag;
    std::int64_t m = 0;
    std::int64_t e = 0;
    for (int k = 0; k < n; ++k) {
        m += std::int64_t{window[k]} * lagged[k];
        e += std::int64_t{lagged[k]} * lagged[k];
    }
    if (m <= 0 || e == 0) return std::nullopt;
    // The window's own energy is left out because it is the same for every lag at a given n. With
    // n = 160, m can reach about 2^37, so its square needs 128 bits.
    const Score mm = static_cast<Score>(static_cast<std::uint64_t>(m)) * static_cast<std::uint64_t>(m);
    return mm / static_cast<std::uint64_t>(e);
}

bool nearly(Score score, Score best) { return score * 256 >= best * 231; }

struct Found {
    int lag;
    Score best;
};

// Increasing lags: a better score resets the reference, and any lag within
// 231/256 of the reference is taken, so the longest nearly-best lag wins.
std::optional<Found> search(std::span<const std::int16_t> h, int n, int lo, int hi) {
    std::optional<Found> found;
    for (int lag = lo; lag <= hi; ++lag) {
        const auto s = score_at(h, n, lag);
        if (!s) continue;
        // Taking a nearly-best lag leaves best alone, so a run of slightly weaker lags cannot
        // lower the bar step by step.
        if (!found || *s > found->best) found = Found{lag, *s};
        else if (nearly(*s, found->best)) found->lag = lag;
    }
    return found;
}

int rounded_div(int a, int b) { return (2 * a + b) / (2 * b); }

// Tests whether one k-th of the period correlates nearly as well as the whole, allowing one sample
// of rounding either way: period 160 with k = 3 tries lags 52 to 54.
bool cycles_check(std::span<const std::int16_t> h, int n, int period, int k, Score best) {
    const int c = rounded_div(period, k);
    const int fits = static_cast<int>(h.size()) - n;
    for (int lag = c - 1; lag <= c + 1; ++lag) {
        if (lag < min_lag || lag > fits) continue;
        const auto s = score_at(h, n, lag);
        if (s && nearly(*s, best)) return true;
    }
    return false;
}

int cycle_count(std::span<const std::int16_t> h, int n, int period, Score best) {
    // Half of a period under 40, or a third of one under 60, would fall below min_lag. Otherwise
    // the largest k that passes wins.
    if (period < 40) return 1;
    if (period < 60) return cycles_check(h, n, period, 2, best) ? 2 : 1;
    for (int k = period / 20; k >= 3; --k)
        if (cycles_check(h, n, period, k, best)) return k;
    return cycles_check(h, n, period, 2, best) ? 2 : 1;
}

std::int32_t gain_at(std::int64_t produced, int period) {
    // The gain is taken at the middle of the cycle that starts at produced: at 0 with period 100
    // it is 32768 * 430 / 480 = 29354.
    const std::int64_t left = std::max<std::int64_t>(Gap::length - (produced + period / 2), 0);
    return static_cast<std::int32_t>(unity * left / Gap::length);
}

}  // namespace

std::int16_t Gap::next_sample() {
    if (produced >= length) return 0;
    const std::int64_t s = position < cycle.size() ? cycle[position] : 0;
    std::int64_t v;  // Q30
    // A history of under four samples can give a taper of 0 or 1, and 1 would divide by zero
    // below.
    if (position < taper && taper >= 2) {
        const std::int64_t e = smoothstep(std::int64_t{position} * unity / (taper - 1));
        const std::int64_t g = previous_gain + ((e * (gain - previous_gain)) >> 15);
        // The junction offset fades out while the gain glides to this cycle's.
        v = (s * unity + std::int64_t{drift} * (unity - e)) * g;
    } else {
        v = s * gain * unity;
    }
    // Over the last 32 samples the argument falls from 32768 to 1024, easing out whatever level is
    // left.
    if (produced >= length - 32) v = (v * smoothstep(std::int64_t(length - produced) * 1024)) >> 15;
    const std::int16_t out = saturate(v >> 30);

    ++produced;
    ++position;
    if (position >= period) {
        position = 0;
        previous_gain = gain;
        // produced is already advanced here, so the gain belongs to the cycle about to start.
        gain = gain_at(produced, period);
    }
    return out;
}

void Concealer::received(std::span<std::int16_t> frame) {
    const State previous = state_;
    state_ = Idle;
    // Audio from before a loss does not adjoin this frame, so it is dropped; after stretching it
    // is kept.
    if (previous == Concealing) length_ = 0;

    const std::size_t n = frame.size();
    const std::size_t take = std::min(n, history_capacity);
    const std::size_t keep = std::min(length_, history_capacity - take);
    // An empty frame may come with no storage at all, and copying from a null
    // pointer is undefined even for zero bytes.
    if (keep != 0) std::memmove(history_.data(), history_.data() + (length_ - keep), keep * sizeof(std::int16_t));
    if (take != 0) std::memcpy(history_.data() + keep, frame.data() + (n - take), take * sizeof(std::int16_t));
    length_ = keep + take;

    if (previous == Idle) return;
    // The fade runs on a copy of the gap and only after the history was stored, so blended samples
    // stay out of the history.
    Gap tail = gap_;
    const std::size_t m = std::min<std::size_t>(n, 32);
    for (std::size_t i = 0; i < m; ++i) {
        const std::int64_t x = m == 1 ? 0 : std::int64_t(i) * unity / std::int64_t(m - 1);
        const std::int64_t w = smoothstep(x);
        const std::int64_t invented = tail.next_sample();
        frame[i] = saturate((w * frame[i] + (unity - w) * invented) >> 15);
    }
}

std::uint8_t Concealer::extend(std::span<std::int16_t> out, bool concealing) {
    if (state_ != Idle) {
        // Judged before drawing, so the call that crosses 480 samples still reports concealed and
        // the next one exhausted.
        const std::uint8_t result = gap_.produced >= Gap::length ? exhausted : concealed;
        // Once concealing, a gap stays so even if later calls stretch, and received will then
        // discard the history.
        state_ = (concealing || state_ == Concealing) ? Concealing : Stretching;
        for (auto& s : out) s = gap_.next_sample();
        return result;
    }

    const int len = static_cast<int>(length_);
    if (len == 0 || len > static_cast<int>(history_capacity)) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return silence;
    }
    const std::span<const std::int16_t> h(history_.data(), length_);
    const int n = std::max(len - 160, min_lag);
    const int fits = len - n;  // longest lag the history can hold

    int period = -1;
    // Needs at least 180 samples. Only this full search updates pitch_.
    if (fits >= max_lag) {
        if (const auto found = search(h, n, min_lag, max_lag)) {
            period = found->lag;
            const int k = cycle_count(h, n, period, found->best);
            pitch_ = Pitch{static_cast<std::uint16_t>(period), static_cast<std::uint16_t>(k)};
        }
    } else if (pitch_) {
        const int k = std::max<int>(pitch_->cycles, 1);
        // Drops whole cycles until the period fits: 150 samples in 3 cycles with a history of 120
        // gives 100.
        for (int j = k; j >= 1; --j) {
            const int candidate = rounded_div(pitch_->period * j, k);
            if (candidate >= min_lag && candidate < len) {
                period = candidate;
                break;
            }
        }
    } else if (fits >= min_lag) {
        if (const auto found = search(h, n, min_lag, fits)) period = found->lag;
    }
    if (period < 0) period = std::min(len, max_lag);
    if (period > len || period > max_lag) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return silence;
    }

    gap_ = Gap{};
    std::copy(h.end() - period, h.end(), gap_.cycle.begin());
    gap_.period = static_cast<std::uint16_t>(period);
    gap_.position = 0;
    gap_.produced = 0;
    gap_.taper = static_cast<std::uint16_t>(std::min(period / 2, 32));
    // The step from the sample before the cycle to the cycle's last one; added at each cycle
    // start, it makes the repeat continue from where the audio left off. A cycle spanning the
    // whole history has no sample before it.
    gap_.drift = period >= len ? 0 : std::int32_t{h[len - 1]} - h[len - period - 1];
    gap_.previous_gain = unity;
    gap_.gain = gain_at(0, period);

    state_ = concealing ? Concealing : Stretching;
    for (auto& s : out) s = gap_.next_sample();
    return concealed;
}

}  // namespace kelvor::plc

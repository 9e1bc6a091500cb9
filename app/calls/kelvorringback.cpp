// The local ringback: a far end that rings without early media is heard ringing here, 1 s of
// 425 Hz then 4 s of silence, until it sends media, answers or the call ends. Calls whose sound
// this process carries play it on the chosen output device through our own audio path; the
// engine would ring only a stack that drives the devices itself.
#include "calls/kelvorringback.hpp"

#include "calls/audiooutput.hpp"
#include "settings/log.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <numbers>

namespace {

constexpr std::size_t kToneSamples = 8000;  // 1 s at 8000 Hz
constexpr std::size_t kCycleSamples = 40000;  // 5 s at 8000 Hz

const std::array<std::int16_t, kToneSamples>& ringbackTone() {
    static const auto tone = [] {
        std::array<std::int16_t, kToneSamples> t{};
        for (std::size_t n = 0; n < t.size(); ++n)
            t[n] = static_cast<std::int16_t>(std::lround(5000.0 * std::sin(2 * std::numbers::pi * 425.0 * double(n) / 8000.0)));
        return t;
    }();
    return tone;
}

}  // namespace

struct KelvorRingback::Player {
    std::atomic<std::size_t> at{0};
    std::unique_ptr<AudioOutput> output;

    // On the audio layer's thread: the looped cadence, with no allocation and no lock.
    static bool fill(void* context, std::int16_t* samples, std::uint32_t frames) {
        auto* self = static_cast<Player*>(context);
        const auto& tone = ringbackTone();
        std::size_t at = self->at.load(std::memory_order_relaxed);
        bool sounded = false;
        for (std::uint32_t i = 0; i < frames; ++i, at = (at + 1) % kCycleSamples) {
            samples[i] = at < kToneSamples ? tone[at] : 0;
            sounded = sounded || at < kToneSamples;
        }
        self->at.store(at, std::memory_order_relaxed);
        return sounded;
    }
};

void KelvorRingback::start(const QString& callId) {
    if (this->callId) return;  // one ringback at a time
    if (!face.knowsCall(callId)) return;
    const auto output = face.chosenOutput();
    auto ringback = std::make_shared<Player>();
    auto started = AudioOutput::start(output ? std::optional(output->id) : std::nullopt, 8000, &Player::fill, ringback.get());
    if (!started) {
        tvplog::line(QStringLiteral("[Ringback] ") + callId + QStringLiteral(": could not play the ringback: ") + started.error());
        return;
    }
    ringback->output = std::move(*started);
    player = std::move(ringback);
    this->callId = callId;
    tvplog::line(QStringLiteral("[Ringback] ") + callId + QStringLiteral(": 180 without early media — local ringback on"));
}

void KelvorRingback::stop(const std::optional<QString>& only) {
    if (!callId) return;
    if (only && *only != *callId) return;
    const QString id = *std::exchange(callId, std::nullopt);
    player.reset();  // the output's callback has left once this returns
    tvplog::line(QStringLiteral("[Ringback] ") + id + QStringLiteral(": local ringback off"));
}

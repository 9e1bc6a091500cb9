// The listeners a call runs on the audio it receives: keypad tones, call progress
// tones, the answering-machine decision and the voicemail beep, fed the far end's
// audio as raw samples and as tones the input shapes (so the detectors' later stages
// are reached), with telephone events, answers and codec changes in between. What
// they report must keep its order and its bounds.
//
// Input: one byte of setup, then operations of one byte and their arguments.
//   setup: bits 0-2 the codec rate, bit 3 telephone events, bits 4-5 the keypad
//          detection mode, bits 6-7 the progress region
//   op % 6 == 0: raw audio, a chunk of little-endian samples, in frames of the
//                next byte's size
//   op % 6 == 1: a tone pair: two bytes pick the frequencies (a keypad pair when
//                bit 3 of op is set), one the level, one the length in 10 ms
//   op % 6 == 2: silence, the next byte in 20 ms frames
//   op % 6 == 3: the call is answered
//   op % 6 == 4: a telephone event: key, start and length bytes
//   op % 6 == 5: the codec changes (bits 3-5 pick the rate, bit 6 telephone
//                events), or progress listening starts again (bit 7)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <span>
#include <vector>

#include "../../../kelvor-core/fuzz/common/input.hpp"
#include "kelvor-media/inband/signals.hpp"

namespace {

using namespace kelvor;
using namespace kelvor::inband;

constexpr std::array<std::uint32_t, 8> kRates = {8000, 16000, 24000, 32000, 48000, 8000, 16000, 48000};
constexpr std::array<double, 4> kRows = {697, 770, 852, 941};
constexpr std::array<double, 4> kColumns = {1209, 1336, 1477, 1633};
// Ten seconds of audio at 8 kHz at most (long enough for a machine's greeting), so an
// input runs in milliseconds.
constexpr std::uint64_t kMostSamples = 8000 * 10;

using kelvor::fuzz::Reader;

std::uint64_t ns(Duration d) { return d.seconds * 1'000'000'000 + d.nanos; }

struct Driver {
    Signals signals;
    std::uint32_t rate = 8000;
    std::uint64_t fed = 0;
    std::vector<std::int16_t> frame;

    explicit Driver(std::uint8_t setup) {
        signals.set_dtmf_detection(static_cast<DtmfDetection>(((setup >> 4) & 3) % 3));
        ProgressSettings p;
        p.region = static_cast<progress::Region>(((setup >> 6) & 3) % 3);
        p.machine = true;
        p.beep = true;
        signals.detect_progress(p);
        rate = kRates[setup & 7];
        signals.reformat(rate, setup & 8);
    }

    void listen(std::span<const std::int16_t> samples) {
        if (fed > kMostSamples) return;
        fed += samples.size();
        const Duration before = signals.present();
        signals.listen(samples);
        CHECK(signals.present() >= before);
        drain();
    }

    void drain() {
        while (auto d = signals.poll_digit()) {
            CHECK(d->key.key < 16);
            CHECK(d->start <= d->end && d->end <= d->release);
            CHECK(d->release <= signals.present());
        }
        while (auto p = signals.poll_progress()) {
            if (const auto* b = std::get_if<CallProgress::Beep>(&p->value)) CHECK(std::isfinite(b->frequency_hz));
        }
    }

    void tone(double low, double high, double amplitude, std::size_t samples) {
        const std::size_t per_frame = rate / 50;
        frame.assign(per_frame, 0);
        for (std::size_t done = 0; done < samples && fed <= kMostSamples; done += per_frame) {
            for (std::size_t i = 0; i < per_frame; ++i) {
                const double t = static_cast<double>(done + i) / rate;
                const double v = amplitude * (std::sin(2 * std::numbers::pi * low * t) + std::sin(2 * std::numbers::pi * high * t));
                frame[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
            }
            listen(frame);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    Driver d(in.byte());
    int steps = 0;
    while (!in.empty() && ++steps < 256) {
        const std::uint8_t op = in.byte();
        switch (op % 6) {
            case 0: {
                std::size_t len = static_cast<std::size_t>(in.byte()) << 8;
                len |= in.byte();
                len = std::min(len / 2, in.n / 2);
                std::vector<std::int16_t> samples(len);
                for (auto& s : samples) {
                    const std::uint8_t lo = in.byte();
                    s = static_cast<std::int16_t>(lo | (in.byte() << 8));
                }
                const std::size_t piece = std::max<std::size_t>(1, in.byte() * 4);
                for (std::size_t at = 0; at < samples.size(); at += piece) {
                    d.listen(std::span<const std::int16_t>(samples).subspan(at, std::min(piece, samples.size() - at)));
                }
                break;
            }
            case 1: {
                const std::uint8_t a = in.byte(), b = in.byte();
                double low = 100 + a * 8.0, high = 100 + b * 8.0;
                if (op & 8) {
                    low = kRows[a % 4] * (1 + ((a >> 2) % 8 - 4) * 0.005);
                    high = kColumns[b % 4] * (1 + ((b >> 2) % 8 - 4) * 0.005);
                }
                const double amplitude = 16000.0 * std::pow(10.0, -in.byte() / 80.0);
                d.tone(low, high, amplitude, std::size_t{in.byte()} * d.rate / 100);
                break;
            }
            case 2:
                d.tone(0, 0, 0, std::size_t{in.byte()} * d.rate / 50);
                break;
            case 3:
                d.signals.answered();
                break;
            case 4: {
                const auto key = dtmf::Digit{static_cast<std::uint8_t>(in.byte() % 16)};
                const std::uint64_t now = ns(d.signals.present()) / 1'000'000;
                const std::uint64_t start = now - std::min<std::uint64_t>(now, in.byte() * 10);
                const Duration s = Duration::from_millis(start);
                const Duration e = Duration::from_millis(start + in.byte() * 10);
                d.signals.telephone_event(key, s, e);
                d.drain();
                break;
            }
            default:
                if (op & 128) {
                    ProgressSettings p;
                    p.region = static_cast<progress::Region>(op % 3);
                    p.machine = op & 8;
                    p.beep = op & 16;
                    d.signals.detect_progress(p);
                } else {
                    d.rate = kRates[(op >> 3) & 7];
                    d.signals.reformat(d.rate, op & 64);
                }
                break;
        }
    }
    return 0;
}

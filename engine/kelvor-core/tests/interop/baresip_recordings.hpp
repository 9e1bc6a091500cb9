#pragma once
// What baresip records, read back: a WAV file it wrote, the decoded recordings of a folder,
// and a wait for a second that no recording of the folder is named after.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvor::interop {

// A 16-bit PCM WAV file, its channels mixed down; none when it is not one yet. The data
// chunk runs to the end of the file while its size is still unwritten.
struct Wav {
    std::uint32_t rate = 0;
    std::vector<std::int16_t> mono;
};

inline std::optional<Wav> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
    };
    auto u16 = [&](std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); };
    if (b.size() < 12 || std::string_view(reinterpret_cast<const char*>(b.data()), 4) != "RIFF") return std::nullopt;
    Wav w;
    std::uint16_t channels = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string_view id(reinterpret_cast<const char*>(b.data() + at), 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt " && at + 24 <= b.size()) {
            if (u16(at + 22) != 16) return std::nullopt;
            channels = u16(at + 10);
            w.rate = u32(at + 12);
        } else if (id == "data") {
            if (channels == 0) return std::nullopt;
            const std::size_t end = size == 0 || at + 8 + size > b.size() ? b.size() : at + 8 + size;
            for (std::size_t s = at + 8; s + 2 * channels <= end; s += 2 * channels) {
                int sum = 0;
                for (std::uint16_t c = 0; c < channels; ++c) sum += static_cast<std::int16_t>(u16(s + 2 * c));
                w.mono.push_back(static_cast<std::int16_t>(sum / channels));
            }
            return w;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// A recording as baresip leaves it once the call has ended on its side: read again until it
// holds at least `seconds` of sound and has stopped growing, at most for `limit`. baresip
// writes in its own time, and a loaded machine leaves it behind the call's end here; what
// it has at `limit` is returned as it stands.
inline std::optional<Wav> finished_wav(const std::filesystem::path& path, double seconds,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<Wav> wav = read_wav(path);
    for (;;) {
        if (std::chrono::steady_clock::now() >= end) return wav;
        std::this_thread::sleep_for(200ms);
        std::optional<Wav> again = read_wav(path);
        const bool steady = wav && again && again->mono.size() == wav->mono.size();
        wav = std::move(again);
        if (steady && wav->rate > 0 && static_cast<double>(wav->mono.size()) >= seconds * wav->rate) return wav;
    }
}

// The decoded recordings ("...-dec.wav") baresip wrote into `dir`.
inline std::set<std::filesystem::path> decoded_in(const std::filesystem::path& dir) {
    std::set<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().string().ends_with("-dec.wav")) out.insert(e.path());
    return out;
}

// baresip names its recordings by the second: a call starting in the second of an earlier
// recording would write into that file. Waits (at most 1.1 s) for a second with no file.
inline void wait_for_a_fresh_recording_name(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + 1100ms;
    while (std::chrono::steady_clock::now() < end) {
        const std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "dump-%Y-%m-%d-%H-%M-%S-dec.wav", &local);
        if (!std::filesystem::exists(dir / name)) return;
        std::this_thread::sleep_for(20ms);
    }
}

// How strong one frequency is in `x`, as a share of its power (Goertzel): a mix of two
// tones holds each at about half.
inline double share_of(std::span<const std::int16_t> x, double hz, std::uint32_t rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (std::int16_t v : x) {
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return total == 0 ? 0 : 2 * power / (total * static_cast<double>(x.size()));
}

}  // namespace kelvor::interop

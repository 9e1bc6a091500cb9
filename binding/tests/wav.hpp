#pragma once
// What baresip records, read back: its WAV files and the decoded ones of a folder.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace binding_test {

namespace fs = std::filesystem;

// A 16-bit PCM WAV file, its channels mixed down; none when it is not one yet. The data
// chunk runs to the end of the file while its size is still unwritten.
struct Wav {
    std::uint32_t rate = 0;
    std::vector<std::int16_t> mono;
};
inline std::optional<Wav> readWav(const fs::path& path) {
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

// The decoded recordings baresip wrote into `dir` ("...-dec.wav").
inline std::set<fs::path> decodedIn(const fs::path& dir) {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().string().ends_with("-dec.wav")) out.insert(e.path());
    return out;
}

}  // namespace binding_test

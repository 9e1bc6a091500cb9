#pragma once
// 16-bit PCM WAV files whose 80-byte header turns from RIFF into RF64 in place
// once the data outgrows 32-bit sizes, so the samples never move.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kelvor-media/fileformat/io.hpp"

namespace kelvor::formats::wav {

inline constexpr std::size_t header_size = 80;
// The first data size whose RIFF size (data + 72) no longer fits below 0xFFFFFFFF.
inline constexpr std::uint64_t rf64_threshold = 0xFFFFFFB7;

using Header = std::array<std::uint8_t, header_size>;

// Refused when the rate is 0 or the byte rate does not fit in 32 bits.
std::expected<Header, io::IoError> header(std::uint32_t rate, bool stereo, std::uint64_t data_bytes);

class Writer {
public:
    // Rewinds the sink, remembers where the header begins and writes the
    // empty-file header. The sink comes back with the error when this fails.
    static std::expected<Writer, io::IoError> start(io::Sink& sink, std::uint32_t rate, bool stereo);

    // Appends interleaved samples as little-endian bytes.
    std::expected<void, io::IoError> write(std::span<const std::int16_t> samples);
    // Rewrites the header with the current data size, returns to the end and flushes.
    std::expected<void, io::IoError> update_header();

    std::uint64_t data_bytes() const { return data_bytes_; }
    std::uint32_t rate() const { return rate_; }
    bool stereo() const { return stereo_; }

private:
    Writer(io::Sink& sink, std::uint64_t origin, std::uint32_t rate, bool stereo)
        : sink_(&sink), bytes_(4096), origin_(origin), rate_(rate), stereo_(stereo) {}

    io::Sink* sink_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t origin_;
    std::uint64_t data_bytes_ = 0;
    std::uint32_t rate_;
    bool stereo_;
};

}  // namespace kelvor::formats::wav

#pragma once
// Ogg pages (RFC 3533): packets laced onto pages that are assembled in one
// buffer, checksummed and handed to the sink whole.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-media/fileformat/io.hpp"

namespace kelvor::formats::ogg {

// The Ogg CRC-32: polynomial 0x04C11DB7, initial 0, unreflected, no final inversion.
std::uint32_t crc(std::span<const std::uint8_t> bytes);

// A sink failure, or (without a cause) a write asked for after the last page.
struct WriteError {
    std::optional<io::IoError> cause;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

class PageWriter {
public:
    static constexpr std::size_t max_lacing = 255;
    static constexpr std::size_t max_body = 255 * 255;
    static constexpr std::size_t max_page = 27 + max_lacing + max_body;

    explicit PageWriter(std::uint32_t serial);

    // Laces one packet onto the current page, writing full pages on the way,
    // and gives the page the granule after it.
    std::expected<void, WriteError> append_packet(io::Sink& sink, std::span<const std::uint8_t> packet,
                                                  std::int64_t granule_after);
    // Assembles, checksums and writes the current page, then starts an empty one.
    std::expected<void, WriteError> write_page(io::Sink& sink, bool end_of_stream);

    void set_granule(std::int64_t granule) { granule_ = granule; }
    std::size_t lacing_count() const { return lacing_.size(); }
    std::uint32_t sequence() const { return sequence_; }
    bool ended() const { return ended_; }

private:
    std::vector<std::uint8_t> lacing_;
    std::vector<std::uint8_t> body_;
    std::vector<std::uint8_t> page_;
    std::int64_t granule_ = -1;
    std::uint32_t serial_;
    std::uint32_t sequence_ = 0;
    bool started_ = false;
    bool ended_ = false;
    bool continued_ = false;
};

}  // namespace kelvor::formats::ogg

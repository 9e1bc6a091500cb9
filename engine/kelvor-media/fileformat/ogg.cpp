/*
 * Packs packets into Ogg pages. Packets are cut into segments that gather in a pending page, which
 * is written when a further segment finds it full or when the caller asks. The caller must finish
 * with a write_page that sets end_of_stream; after that succeeds, both calls are refused.
 */
#include "kelvor-media/fileformat/ogg.hpp"

#include <algorithm>
#include <array>

namespace kelvor::formats::ogg {
namespace {

// Each entry is the checksum of one byte value, so crc can take a byte per step.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}
constexpr auto table = make_table();

}  // namespace

std::uint32_t crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0;
    for (std::uint8_t b : bytes) c = (c << 8) ^ table[((c >> 24) ^ b) & 0xFF];
    return c;
}

PageWriter::PageWriter(std::uint32_t serial) : serial_(serial) {
    lacing_.reserve(max_lacing);
    body_.reserve(max_body);
    page_.reserve(max_page);
}

std::expected<void, WriteError> PageWriter::append_packet(io::Sink& sink, std::span<const std::uint8_t> packet,
                                                          std::int64_t granule_after) {
    if (ended_) return std::unexpected(WriteError{});
    for (;;) {
        if (lacing_.size() == max_lacing)
            if (auto r = write_page(sink, false); !r) return r;
        const std::size_t n = std::min<std::size_t>(packet.size(), 255);
        lacing_.push_back(static_cast<std::uint8_t>(n));
        body_.insert(body_.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
        packet = packet.subspan(n);
        // A segment under 255 ends the packet, so 510 bytes lace as 255, 255, 0 and an empty
        // packet as a single 0.
        if (n < 255) break;
    }
    // Set only once the packet is complete: a page filled midway keeps the granule of the last
    // packet that ended on it, or -1 if none did.
    granule_ = granule_after;
    return {};
}

std::expected<void, WriteError> PageWriter::write_page(io::Sink& sink, bool end_of_stream) {
    if (ended_) return std::unexpected(WriteError{});
    // The checksum field must still be zero when crc runs over the page.
    page_.assign(27, 0);
    const std::uint8_t magic[4] = {'O', 'g', 'g', 'S'};
    std::copy(std::begin(magic), std::end(magic), page_.begin());
    page_[5] = static_cast<std::uint8_t>((continued_ ? 0x01 : 0) | (started_ ? 0 : 0x02) | (end_of_stream ? 0x04 : 0));
    const auto g = static_cast<std::uint64_t>(granule_);
    for (int i = 0; i < 8; ++i) page_[6 + i] = static_cast<std::uint8_t>(g >> (8 * i));
    for (int i = 0; i < 4; ++i) page_[14 + i] = static_cast<std::uint8_t>(serial_ >> (8 * i));
    for (int i = 0; i < 4; ++i) page_[18 + i] = static_cast<std::uint8_t>(sequence_ >> (8 * i));
    page_[26] = static_cast<std::uint8_t>(lacing_.size());
    page_.insert(page_.end(), lacing_.begin(), lacing_.end());
    page_.insert(page_.end(), body_.begin(), body_.end());
    const std::uint32_t c = crc(page_);
    for (int i = 0; i < 4; ++i) page_[22 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    // Failure returns before the state moves on, so the page stays pending under the same sequence
    // number.
    if (auto r = sink.write_all(page_); !r) return std::unexpected(WriteError{r.error()});
    // A final 255 means the packet runs on, which the next page's flag must say.
    continued_ = !lacing_.empty() && lacing_.back() == 255;
    lacing_.clear();
    body_.clear();
    started_ = true;
    ended_ = end_of_stream;
    ++sequence_;
    granule_ = -1;
    return {};
}

}  // namespace kelvor::formats::ogg

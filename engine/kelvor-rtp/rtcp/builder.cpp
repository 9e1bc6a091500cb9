/*
 * Turns a set of views into RTCP bytes in the caller's buffer. Both write methods check the limits
 * first, then compare the buffer with encoded_len, and after that move a bare pointer forward with
 * no bounds check of their own. The length functions and the writing code therefore have to agree
 * byte for byte: a field added to one must be added to the other.
 */
#include "kelvor-rtp/rtcp/builder.hpp"

namespace kelvor::rtp::rtcp {

namespace {

using wire::RtpError;
using RtpKind = wire::RtpError::Kind;
// The count has the low five bits of the first header byte; 32 would spill into the padding bit.
constexpr std::size_t max_count = 31;

// The added 1 is the null that ends the item list, so a chunk has at least one. An item of 5 bytes
// gives 4 + 7 = 11, rounded to 12 with one null; an item of 6 gives 12, rounded to 16 with four.
std::size_t chunk_len(const SdesChunk& c) noexcept {
    std::size_t n = 4;
    for (const SdesItem& i : c.items) n += 2 + i.value.size();
    return (n + 1 + 3) / 4 * 4;
}

std::size_t sdes_len(std::span<const SdesChunk> chunks) noexcept {
    if (chunks.empty()) return 0;
    std::size_t n = 4;
    for (const SdesChunk& c : chunks) n += chunk_len(c);
    return n;
}

// `length` is the whole packet in bytes, a multiple of 4 and at least 4. The wire counts 32-bit
// words less one, so 28 bytes become 6.
std::uint8_t* header(std::uint8_t* p, std::size_t count, std::uint8_t type, std::size_t length) noexcept {
    *p++ = static_cast<std::uint8_t>(0x80 | count);
    *p++ = type;
    return put16(p, static_cast<std::uint16_t>(length / 4 - 1));
}

}  // namespace

std::size_t GoodbyeBuilder::encoded_len() const noexcept {
    std::size_t n = 4 + 4 * sources.size();
    // The extra byte is the reason's length. One source and a 5-byte reason make 8 + 6 = 14,
    // padded to 16.
    if (!reason.empty()) n += 1 + reason.size();
    return (n + 3) / 4 * 4;
}

std::expected<std::size_t, RtpError> GoodbyeBuilder::write(std::span<std::uint8_t> buffer) const noexcept {
    if (sources.size() > max_count) return std::unexpected(RtpError::of(RtpKind::TooManyByeSources, sources.size()));
    // The reason's length goes out as one byte, in which 256 would turn into 0.
    if (reason.size() > 255) return std::unexpected(RtpError::of(RtpKind::ByeReasonTooLong, reason.size()));
    const std::size_t len = encoded_len();
    if (buffer.size() < len) return std::unexpected(RtpError::no_room(len, buffer.size()));
    std::uint8_t* p = header(buffer.data(), sources.size(), bye_type, len);
    for (std::uint32_t s : sources) p = put32(p, s);
    std::uint8_t* end = buffer.data() + len;
    if (!reason.empty()) {
        *p++ = static_cast<std::uint8_t>(reason.size());
        for (std::uint8_t b : reason) *p++ = b;
    }
    while (p < end) *p++ = 0;
    return len;
}

std::size_t CompoundBuilder::encoded_len() const noexcept {
    // An SR starts with header, SSRC and 20 bytes of sender info, 28 in all; an RR has just the
    // first two, 8.
    std::size_t n = (sender ? 28 : 8) + report_block_length * report_blocks.size();
    n += sdes_len(sdes);
    if (xr) n += xr->encoded_len();
    if (bye) n += bye->encoded_len();
    return n;
}

std::expected<std::size_t, RtpError> CompoundBuilder::write(std::span<std::uint8_t> buffer) const noexcept {
    bool cname = false;
    for (const SdesChunk& c : sdes) {
        for (const SdesItem& i : c.items) {
            if (i.type == cname_item) cname = true;
            if (i.value.size() > 255) return std::unexpected(RtpError::of(RtpKind::SdesItemTooLong, i.value.size()));
        }
    }
    // An empty `sdes` is refused here too, since no item set the flag.
    if (!cname) return std::unexpected(RtpError::of(RtpKind::NoCname));
    if (report_blocks.size() > max_count) {
        return std::unexpected(RtpError::of(RtpKind::TooManyReportBlocks, report_blocks.size()));
    }
    if (sdes.size() > max_count) return std::unexpected(RtpError::of(RtpKind::TooManySdesChunks, sdes.size()));
    // bye->write checks the same limits, but by then the report and SDES would already be in the
    // buffer.
    if (bye && bye->sources.size() > max_count) {
        return std::unexpected(RtpError::of(RtpKind::TooManyByeSources, bye->sources.size()));
    }
    if (bye && bye->reason.size() > 255) return std::unexpected(RtpError::of(RtpKind::ByeReasonTooLong, bye->reason.size()));
    const std::size_t total = encoded_len();
    if (buffer.size() < total) return std::unexpected(RtpError::no_room(total, buffer.size()));

    std::uint8_t* p = buffer.data();
    const std::size_t report_len = (sender ? 28 : 8) + report_block_length * report_blocks.size();
    p = header(p, report_blocks.size(), sender ? sender_report_type : receiver_report_type, report_len);
    p = put32(p, ssrc);
    if (sender) {
        p = put32(p, static_cast<std::uint32_t>(sender->ntp >> 32));
        p = put32(p, static_cast<std::uint32_t>(sender->ntp));
        p = put32(p, sender->rtp_timestamp);
        p = put32(p, sender->packet_count);
        p = put32(p, sender->octet_count);
    }
    for (const ReportBlock& b : report_blocks) {
        write_report_block(p, b);
        p += report_block_length;
    }
    if (!sdes.empty()) {
        p = header(p, sdes.size(), sdes_type, sdes_len(sdes));
        for (const SdesChunk& c : sdes) {
            // Fixed before `p` moves, so the zero fill below reaches the length announced in the
            // header.
            std::uint8_t* const end = p + chunk_len(c);
            p = put32(p, c.ssrc);
            for (const SdesItem& i : c.items) {
                *p++ = i.type;
                *p++ = static_cast<std::uint8_t>(i.value.size());
                for (std::uint8_t b : i.value) *p++ = b;
            }
            while (p < end) *p++ = 0;
        }
    }
    if (xr) {
        // The span ends at `total`, not at the buffer's end, so XR and BYE get just the room
        // counted for them.
        auto n = xr->write(std::span(p, buffer.data() + total));
        if (!n) return std::unexpected(n.error());
        p += *n;
    }
    if (bye) {
        auto n = bye->write(std::span(p, buffer.data() + total));
        if (!n) return std::unexpected(n.error());
    }
    return total;
}

}  // namespace kelvor::rtp::rtcp

#include "kelvor-rtp/avpf/feedback.hpp"

#include <bit>

#include "kelvor-rtp/rtcp/packet.hpp"

namespace kelvor::rtp::avpf {

unsigned NackEntry::packets() const noexcept { return 1 + static_cast<unsigned>(std::popcount(blp)); }

std::expected<std::size_t, wire::RtpError> GenericNackBuilder::write(std::span<std::uint8_t> buffer) const noexcept {
    using K = wire::RtpError::Kind;
    if (entries.empty()) return std::unexpected(wire::RtpError::of(K::NoNackEntries));
    const std::size_t len = encoded_len();
    if (len > 0x40004) return std::unexpected(wire::RtpError::of(K::TooManyNackEntries, entries.size()));
    if (buffer.size() < len) return std::unexpected(wire::RtpError::no_room(len, buffer.size()));
    std::uint8_t* p = buffer.data();
    *p++ = 0x80 | generic_nack_fmt;
    *p++ = rtcp::rtpfb_type;
    p = rtcp::put16(p, static_cast<std::uint16_t>(len / 4 - 1));
    p = rtcp::put32(p, sender_ssrc);
    p = rtcp::put32(p, media_ssrc);
    for (const NackEntry& e : entries) p = rtcp::put16(rtcp::put16(p, e.pid), e.blp);
    return len;
}

}  // namespace kelvor::rtp::avpf

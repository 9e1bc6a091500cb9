#include "kelvor-rtp/wire/packet.hpp"

#include <cstring>

namespace kelvor::rtp::wire {

namespace {
std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

std::expected<RtpPacket, RtpParseError> RtpPacket::parse(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t length = bytes.size();
    if (length < 12) return std::unexpected(RtpParseError::too_short(length));
    const std::uint8_t* p = bytes.data();
    const unsigned version = p[0] >> 6;
    if (version != 2) return std::unexpected(RtpParseError::bad_version(version));

    RtpPacket packet;
    packet.marker = (p[1] & 0x80) != 0;
    packet.payload_type = p[1] & 0x7F;
    packet.sequence = get16(p + 2);
    packet.timestamp = get32(p + 4);
    packet.ssrc = get32(p + 8);

    std::size_t offset = 12;
    const std::size_t csrc_bytes = 4u * (p[0] & 0x0F);
    if (csrc_bytes > length - offset) {
        return std::unexpected(RtpParseError::csrc_overrun(csrc_bytes, length - offset));
    }
    packet.csrcs = bytes.subspan(offset, csrc_bytes);
    offset += csrc_bytes;

    if (p[0] & 0x10) {
        const std::size_t left = length - offset;
        if (left < 4) return std::unexpected(RtpParseError::extension_overrun(4, left));
        const std::size_t data_len = 4u * get16(p + offset + 2);
        if (data_len > left - 4) return std::unexpected(RtpParseError::extension_overrun(4 + data_len, left));
        packet.extension = HeaderExtension{get16(p + offset), bytes.subspan(offset + 4, data_len)};
        offset += 4 + data_len;
    }

    std::size_t end = length;
    if (p[0] & 0x20) {
        const std::size_t left = length - offset;
        const std::size_t count = p[length - 1];
        if (count == 0 || count >= left) return std::unexpected(RtpParseError::bad_padding(count, left));
        end -= count;
    }
    packet.payload = bytes.subspan(offset, end - offset);
    return packet;
}

std::size_t PacketBuilder::encoded_len() const noexcept {
    return 12 + 4 * csrcs.size() + (extension ? 4 + extension->data.size() : 0) + payload.size();
}

std::expected<std::size_t, RtpError> PacketBuilder::write(std::span<std::uint8_t> buffer) const noexcept {
    if (payload_type >= 128) return std::unexpected(RtpError::payload_type_too_large(payload_type));
    if (csrcs.size() >= 16) return std::unexpected(RtpError::too_many_csrcs(csrcs.size()));
    if (extension && (extension->data.size() % 4 != 0 || extension->data.size() > max_extension_length)) {
        return std::unexpected(RtpError::bad_extension_length(extension->data.size()));
    }
    const std::size_t needed = encoded_len();
    if (buffer.size() < needed) return std::unexpected(RtpError::no_room(needed, buffer.size()));

    std::uint8_t* p = buffer.data();
    p[0] = static_cast<std::uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs.size());
    p[1] = static_cast<std::uint8_t>(payload_type | (marker ? 0x80 : 0));
    put16(p + 2, sequence);
    put32(p + 4, timestamp);
    put32(p + 8, ssrc);
    std::size_t offset = 12;
    for (std::uint32_t csrc : csrcs) {
        put32(p + offset, csrc);
        offset += 4;
    }
    if (extension) {
        put16(p + offset, extension->profile);
        put16(p + offset + 2, static_cast<std::uint16_t>(extension->data.size() / 4));
        offset += 4;
        if (!extension->data.empty()) std::memcpy(p + offset, extension->data.data(), extension->data.size());
        offset += extension->data.size();
    }
    if (!payload.empty()) std::memcpy(p + offset, payload.data(), payload.size());
    return offset + payload.size();
}

}  // namespace kelvor::rtp::wire

#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kelvor-rtp/wire/errors.hpp"

namespace kelvor::rtp::wire {

// A header extension as it stands in the packet: profile and data (a multiple
// of 4 bytes).
struct HeaderExtension {
    std::uint16_t profile = 0;
    std::span<const std::uint8_t> data;
};

// A parsed RTP packet: views into the caller's datagram, valid while it lives.
struct RtpPacket {
    std::span<const std::uint8_t> csrcs;  // 4 bytes per CSRC
    std::span<const std::uint8_t> payload;
    std::optional<HeaderExtension> extension;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;  // 7 bits
    bool marker = false;

    // Every length in the header (CSRC count, extension words, padding count)
    // is checked against the bytes actually present.
    static std::expected<RtpPacket, RtpParseError> parse(std::span<const std::uint8_t> bytes) noexcept;
};

// A packet to write. Never writes padding.
struct PacketBuilder {
    std::span<const std::uint32_t> csrcs;
    std::span<const std::uint8_t> payload;
    std::optional<HeaderExtension> extension;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;

    static constexpr std::size_t max_extension_length = 0x3FFFC;

    std::size_t encoded_len() const noexcept;
    // Writes into the front of `buffer`; the result is the packet length.
    std::expected<std::size_t, RtpError> write(std::span<std::uint8_t> buffer) const noexcept;
};

}  // namespace kelvor::rtp::wire

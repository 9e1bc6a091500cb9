#pragma once
// RFC 4585 §6.2.1 Generic NACK: the entries and the packet that carries them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kelvor-rtp/wire/errors.hpp"

namespace kelvor::rtp::avpf {

// PID is the first lost sequence number; bit i of BLP says PID + i + 1 is lost too.
struct NackEntry {
    std::uint16_t pid = 0;
    std::uint16_t blp = 0;

    // The sequence numbers the entry asks for.
    unsigned packets() const noexcept;
    friend bool operator==(const NackEntry&, const NackEntry&) = default;
};

inline constexpr std::uint8_t generic_nack_fmt = 1;

struct GenericNackBuilder {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    std::span<const NackEntry> entries;

    std::size_t encoded_len() const noexcept { return 12 + 4 * entries.size(); }
    // Nothing is written on failure.
    std::expected<std::size_t, wire::RtpError> write(std::span<std::uint8_t> buffer) const noexcept;
};

}  // namespace kelvor::rtp::avpf

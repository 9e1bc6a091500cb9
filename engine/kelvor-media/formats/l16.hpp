#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::formats::l16 {

// Linear 16-bit PCM as RFC 3551 carries it: big-endian, channels interleaved.
struct Format {
    std::uint8_t channels = 1;  // never zero; a zero count converts nothing

    // Whole sample frames only; returns the number of samples written.
    std::size_t encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) const;
    // A trailing partial frame or odd byte is ignored; returns samples read.
    std::size_t decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) const;
};

}  // namespace kelvor::formats::l16

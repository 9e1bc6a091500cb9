#include "kelvor-media/formats/l16.hpp"

#include <algorithm>

namespace kelvor::formats::l16 {

std::size_t Format::encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) const {
    if (channels == 0) return 0;
    const std::size_t c = channels;
    const std::size_t n = c * std::min(out.size() / (2 * c), samples.size() / c);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<std::uint8_t>(v >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
    }
    return n;
}

std::size_t Format::decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) const {
    if (channels == 0) return 0;
    const std::size_t c = channels;
    const std::size_t n = c * std::min(out.size() / c, payload.size() / (2 * c));
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[2 * i] << 8 | payload[2 * i + 1]));
    return n;
}

}  // namespace kelvor::formats::l16

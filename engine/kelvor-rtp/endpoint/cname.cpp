#include "kelvor-rtp/endpoint/cname.hpp"

namespace kelvor::rtp::endpoint {

std::vector<std::uint8_t> random_cname(std::span<const std::uint8_t, cname_random_bytes> random) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    out.reserve(cname_random_bytes / 3 * 4);
    for (std::size_t i = 0; i < cname_random_bytes; i += 3) {
        const std::uint32_t v = std::uint32_t{random[i]} << 16 | std::uint32_t{random[i + 1]} << 8 | random[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(static_cast<std::uint8_t>(alphabet[v >> shift & 63]));
    }
    return out;
}

}  // namespace kelvor::rtp::endpoint

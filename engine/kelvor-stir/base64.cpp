#include "kelvor-stir/base64.hpp"

namespace kelvor::base64 {

std::optional<std::uint8_t> url_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '-') return 62;
    if (c == '_') return 63;
    return std::nullopt;
}

std::optional<std::uint8_t> standard_value(char c) {
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '-' || c == '_') return std::nullopt;
    return url_value(c);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(bytes.size() / 3 * 4 + 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (left == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<crypto::SecureBuffer> decode(std::string_view text, ValueOf value) {
    if (text.size() % 4 == 1) return std::nullopt;
    crypto::SecureBuffer out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i < text.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, text.size() - i);
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < n; ++k) {
            auto v = value(text[i + k]);
            if (!v) return std::nullopt;
            acc = acc << 6 | *v;
        }
        if (n == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
        } else if (n == 3) {
            if ((acc & 3) != 0) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(acc >> 10));
            out.push_back(static_cast<std::uint8_t>(acc >> 2));
        } else {
            if ((acc & 15) != 0) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(acc >> 4));
        }
        acc = 0;
    }
    return out;
}

std::optional<crypto::SecureBuffer> decode_standard(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.ends_with("==")) text.remove_suffix(2);
    else if (text.ends_with('=')) text.remove_suffix(1);
    return decode(text, standard_value);
}

}  // namespace kelvor::base64

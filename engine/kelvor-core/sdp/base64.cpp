#include "kelvor-core/sdp/base64.hpp"

#include "kelvor-core/crypto/base64.hpp"

#include <utility>

namespace kelvor::sdp::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void encode_into(std::span<const std::uint8_t> bytes, plan::SecretText& out) {
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::uint32_t acc = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        acc = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(acc >> 18) & 63]);
        out.push_back(alphabet[(acc >> 12) & 63]);
        out.push_back(alphabet[(acc >> 6) & 63]);
        out.push_back(alphabet[acc & 63]);
    }
    const std::size_t left = bytes.size() - i;
    if (left == 1) {
        acc = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(acc >> 18) & 63]);
        out.push_back(alphabet[(acc >> 12) & 63]);
        out.append("==");
    } else if (left == 2) {
        acc = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(acc >> 18) & 63]);
        out.push_back(alphabet[(acc >> 12) & 63]);
        out.push_back(alphabet[(acc >> 6) & 63]);
        out.push_back('=');
    }
    crypto::secure_wipe(&acc, sizeof acc);
}

bool decode_into(std::string_view text, crypto::SecureBuffer& out) {
    out.clear();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto decoded = ::kelvor::base64::decode(text, ::kelvor::base64::standard_alphabet);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
}

}  // namespace kelvor::sdp::base64

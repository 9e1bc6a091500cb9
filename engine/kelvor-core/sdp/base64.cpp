#include "kelvor-core/sdp/base64.hpp"

namespace kelvor::sdp::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a character, or 64 for one outside the alphabet. Computed
// without a table look-up indexed by the secret character.
std::uint32_t sextet(char ch) noexcept {
    const auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
    auto in = [c](std::uint32_t lo, std::uint32_t hi) -> std::uint32_t {
        // All ones when lo <= c <= hi, else zero.
        return 0u - (((c - lo) <= (hi - lo)) ? 1u : 0u);
    };
    std::uint32_t v = 64;
    v ^= (in('A', 'Z') & ((c - 'A') ^ 64));
    v ^= (in('a', 'z') & ((c - 'a' + 26) ^ 64));
    v ^= (in('0', '9') & ((c - '0' + 52) ^ 64));
    v ^= (in('+', '+') & (62 ^ 64));
    v ^= (in('/', '/') & (63 ^ 64));
    return v;
}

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
    if (text.size() % 4 == 1) return false;
    out.reserve(text.size() / 4 * 3 + 2);

    std::uint32_t acc = 0;
    std::uint32_t bad = 0;
    std::size_t count = 0;
    for (char ch : text) {
        const std::uint32_t v = sextet(ch);
        bad |= v >> 6;
        acc = (acc << 6) | (v & 63);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            count = 0;
        }
    }
    // Two characters carry one byte and four spare bits; three carry two bytes and two.
    if (count == 2) {
        bad |= acc & 0xF;
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (count == 3) {
        bad |= acc & 0x3;
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    crypto::secure_wipe(&acc, sizeof acc);
    if (bad != 0) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace kelvor::sdp::base64

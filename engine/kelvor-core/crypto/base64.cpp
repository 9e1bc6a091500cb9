/*
 * Converts between bytes and base64 text, with lookup tables built at compile time. Decoding is
 * strict: decode sizes its output once from the text length, fills it group by group and gives up
 * at the first bad group, while decode_standard checks and strips the padding before handing over
 * to it. A failed decode drops its partial output in a buffer that wipes itself.
 */
#include "kelvor-core/crypto/base64.hpp"

namespace kelvor::base64 {

namespace {

// Every entry starts as outside, then the alphabet is filled in: B becomes 1, b 27 and 9 becomes
// 61.
constexpr Alphabet alphabet_of(char c62, char c63) {
    Alphabet a{};
    a.value.fill(Alphabet::kOutside);
    for (int i = 0; i < 26; ++i) {
        a.value['A' + i] = static_cast<std::uint8_t>(i);
        a.value['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) a.value['0' + i] = static_cast<std::uint8_t>(52 + i);
    a.value[static_cast<unsigned char>(c62)] = 62;
    a.value[static_cast<unsigned char>(c63)] = 63;
    return a;
}

}  // namespace

// The extern declarations in the header give these constants external linkage; constexpr alone
// would keep them local to this file.
constexpr Alphabet url_alphabet = alphabet_of('-', '_');
constexpr Alphabet standard_alphabet = alphabet_of('+', '/');

std::string encode_url(std::span<const std::uint8_t> bytes) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The 3 covers the longest unpadded tail: 4 bytes reserve 7 characters and use 6.
    out.reserve(bytes.size() / 3 * 4 + 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    const std::size_t left = bytes.size() - i;
    // One leftover byte gives two characters and two give three, with the spare low bits zero:
    // 0xFF alone becomes "_w".
    if (left > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (left == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<crypto::SecureBuffer> decode(std::string_view text, const Alphabet& alphabet) {
    const std::size_t tail = text.size() % 4;
    // A single character carries six bits, too few for a byte.
    if (tail == 1) return std::nullopt;
    const auto six = [&](std::size_t i) -> std::uint32_t { return alphabet.value[static_cast<unsigned char>(text[i])]; };
    crypto::SecureBuffer out;
    // Seven characters give 3 + 2 = 5 bytes. Empty text gives an empty buffer, not a failure.
    std::uint8_t* at = out.extend(text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
    // A character outside the alphabet reads as all ones, which sets bit 7 of the
    // group's OR: one test per group instead of one per character.
    const std::size_t whole = text.size() - tail;
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::uint32_t a = six(i), b = six(i + 1), c = six(i + 2), d = six(i + 3);
        if (((a | b | c | d) & 0x80) != 0) return std::nullopt;
        const std::uint32_t acc = a << 18 | b << 12 | c << 6 | d;
        *at++ = static_cast<std::uint8_t>(acc >> 16);
        *at++ = static_cast<std::uint8_t>(acc >> 8);
        *at++ = static_cast<std::uint8_t>(acc);
    }
    if (tail == 3) {
        const std::uint32_t a = six(whole), b = six(whole + 1), c = six(whole + 2);
        // Three characters hold 18 bits for 16 bits of data. Requiring the two spare bits to be
        // zero leaves one accepted spelling for the same bytes.
        if (((a | b | c) & 0x80) != 0 || (c & 3) != 0) return std::nullopt;
        const std::uint32_t acc = a << 12 | b << 6 | c;
        *at++ = static_cast<std::uint8_t>(acc >> 10);
        *at++ = static_cast<std::uint8_t>(acc >> 2);
    } else if (tail == 2) {
        const std::uint32_t a = six(whole), b = six(whole + 1);
        // Four spare bits here: "QQ" is 16, 16 and decodes to 0x41, while "QR" is refused because
        // 17 & 15 is 1.
        if (((a | b) & 0x80) != 0 || (b & 15) != 0) return std::nullopt;
        *at++ = static_cast<std::uint8_t>((a << 6 | b) >> 4);
    }
    return out;
}

std::optional<crypto::SecureBuffer> decode_standard(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two signs are removed, so a third one stays in the text and decode rejects it as
    // outside the alphabet.
    if (text.ends_with("==")) text.remove_suffix(2);
    else if (text.ends_with('=')) text.remove_suffix(1);
    return decode(text, standard_alphabet);
}

}  // namespace kelvor::base64

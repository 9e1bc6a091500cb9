#include "binding/utf8_text.hpp"

#include <cstdint>

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";

// How many bytes a sequence that starts with `lead` takes, with the range its second byte
// must fall in; 0 for a byte that cannot start one.
struct Lead {
    int length;
    std::uint8_t low;
    std::uint8_t high;
};

Lead lead_of(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

std::string kelvor_repaired_utf8(const char* data, std::size_t size) {
    std::string out;
    if (data == nullptr || size == 0) return out;
    out.reserve(size);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        if (lead.length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // The longest prefix of a well-formed sequence: on a bad byte, that prefix is one
        // replacement and the bad byte starts afresh.
        std::size_t taken = 1;
        bool whole = true;
        for (int k = 1; k < lead.length; ++k) {
            if (i + taken >= size) {
                whole = false;
                break;
            }
            const std::uint8_t c = p[i + taken];
            const std::uint8_t low = k == 1 ? lead.low : 0x80;
            const std::uint8_t high = k == 1 ? lead.high : 0xBF;
            if (c < low || c > high) {
                whole = false;
                break;
            }
            ++taken;
        }
        if (whole) {
            out.append(reinterpret_cast<const char*>(p + i), taken);
        } else {
            out += replacement;
        }
        i += taken;
    }
    return out;
}

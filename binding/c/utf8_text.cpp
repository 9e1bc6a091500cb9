#include "binding/c/utf8_text.hpp"


#include <string_view>

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// How many continuation bytes a lead byte announces and the range the first of them must
// fall in (which rules out overlong forms, surrogates and numbers above U+10FFFF); 0
// continuation bytes for a byte that cannot start a sequence.
struct Lead {
    int continuations;
    unsigned char low;
    unsigned char high;
};
Lead leadOf(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

std::string repaired(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            text.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = leadOf(b);
        if (lead.continuations == 0) {
            text += replacement;
            ++i;
            continue;
        }
        // The longest prefix that could still begin a well-formed sequence becomes one
        // replacement character; the byte that broke it is read again on its own.
        std::size_t n = 1;
        bool whole = true;
        for (int k = 0; k < lead.continuations; ++k, ++n) {
            if (i + n >= bytes.size()) {
                whole = false;
                break;
            }
            const auto c = static_cast<unsigned char>(bytes[i + n]);
            const unsigned char low = k == 0 ? lead.low : 0x80;
            const unsigned char high = k == 0 ? lead.high : 0xBF;
            if (c < low || c > high) {
                whole = false;
                break;
            }
        }
        if (whole) {
            text.append(bytes.substr(i, n));
        } else {
            text += replacement;
        }
        i += n;
    }
    return text;
}
}  // namespace

std::string kelvor_repaired_utf8(const char* data, std::size_t size) {
    if (data == nullptr || size == 0) return {};
    return repaired(std::string_view(data, size));
}

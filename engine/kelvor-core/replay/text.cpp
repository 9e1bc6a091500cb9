#include "kelvor-core/replay/text.hpp"

namespace kelvor::replay::text {
namespace {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;   // 0: no valid sequence starts here
    std::size_t maximal = 1;  // bytes one U+FFFD stands for when invalid
};

// One UTF-8 sequence at s[i] (i < s.size()): shortest form only, no surrogates,
// nothing above U+10FFFF.
Decoded decode(std::string_view s, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    Decoded d;
    if (c < 0x80) {
        d.code = c;
        d.length = 1;
        return d;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t code;
    if (c >= 0xC2 && c <= 0xDF) { need = 1; code = c & 0x1F; }
    else if (c == 0xE0) { need = 2; lo = 0xA0; code = c & 0x0F; }
    else if (c >= 0xE1 && c <= 0xEC) { need = 2; code = c & 0x0F; }
    else if (c == 0xED) { need = 2; hi = 0x9F; code = c & 0x0F; }
    else if (c >= 0xEE && c <= 0xEF) { need = 2; code = c & 0x0F; }
    else if (c == 0xF0) { need = 3; lo = 0x90; code = c & 0x07; }
    else if (c >= 0xF1 && c <= 0xF3) { need = 3; code = c & 0x07; }
    else if (c == 0xF4) { need = 3; hi = 0x8F; code = c & 0x07; }
    else return d;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return d;
        const unsigned char t = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) return d;
        code = (code << 6) | (t & 0x3F);
        d.maximal = k + 1;
    }
    d.code = code;
    d.length = need + 1;
    return d;
}

constexpr bool is_c1_or_delete(char32_t c) noexcept { return c >= 0x7F && c <= 0x9F; }

}  // namespace

bool is_text(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode(bytes, i);
        if (d.length == 0) return false;
        const char32_t c = d.code;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (is_c1_or_delete(c)) return false;
        i += d.length;
    }
    return true;
}

bool is_one_line(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        if (d.length == 0) return false;
        if (d.code < 0x20 || is_c1_or_delete(d.code)) return false;
        i += d.length;
    }
    return true;
}

void write_payload(std::string& out, std::string_view bytes) {
    bool line_open = false;
    for (std::size_t i = 0; i < bytes.size();) {
        if (!line_open) {
            out += "| ";
            line_open = true;
        }
        const Decoded d = decode(bytes, i);
        if (d.length == 0) {
            out += "\xEF\xBF\xBD";
            i += d.maximal;
            continue;
        }
        switch (d.code) {
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\n':
                out += "\\n\n";
                line_open = false;
                break;
            default: out.append(bytes.substr(i, d.length)); break;
        }
        i += d.length;
    }
    if (line_open) out += '\n';
}

}  // namespace kelvor::replay::text

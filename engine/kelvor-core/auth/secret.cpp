#include "kelvor-core/auth/secret.hpp"

namespace kelvor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <class Out>
void quoted_into(Out& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(std::string_view("=\""));
    std::size_t run = 0;  // start of the current stretch without escapes
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"' || value[i] == '\\') {
            out.append(value.substr(run, i - run));
            out.append(std::string_view("\\"));
            run = i;  // the quote or backslash itself starts the next stretch
        }
    }
    out.append(value.substr(run));
    out.append(std::string_view("\""));
}

}  // namespace

Secret Secret::joined(std::initializer_list<crypto::Bytes> pieces) {
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size() + 1;
    Secret out;
    out.reserve(total);  // one allocation: no partial copy is left behind by regrowth
    bool first = true;
    for (const auto& p : pieces) {
        if (!first) out.append(std::string_view(":"));
        first = false;
        out.append(p);
    }
    return out;
}

std::string hex(crypto::Bytes bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return out;
}

void hex_into(Secret& out, crypto::Bytes bytes) {
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        const char pair[2] = {kHexDigits[b >> 4], kHexDigits[b & 0x0f]};
        out.append(std::string_view(pair, 2));
    }
}

bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;  // overlong
            if (c == 0xed) hi = 0x9f;  // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;  // overlong
            if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::optional<SharedText> text(std::string_view bytes) {
    if (!is_utf8(bytes)) return std::nullopt;
    return make_shared_text(bytes);
}

void quoted(std::string& out, std::string_view name, std::string_view value) { quoted_into(out, name, value); }
void quoted(Secret& out, std::string_view name, std::string_view value) { quoted_into(out, name, value); }

}  // namespace kelvor

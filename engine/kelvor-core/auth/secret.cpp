/*
 * Builds the text forms authorization works with: colon-joined secrets, lower-case hex,
 * UTF-8-checked shared text and quoted name="value" fields. Results written to a Secret sit in
 * memory that is wiped on release; the std::string forms get no such wipe. Both quoted overloads
 * run through one template, so their escaping stays identical.
 */
#include "kelvor-core/auth/secret.hpp"
#include "kelvor-base/text.hpp"

#include "kelvor-core/msg/uri.hpp"

namespace kelvor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Copies whole stretches between escapes. For the value a"b, i = 1 appends a and then a backslash,
// run becomes 1, and the final append writes "b with its quote.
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
    // One extra byte per piece covers the separators with one to spare: pieces of 5 and 3 bytes
    // reserve 10 and use 9.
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
    // The exact final size, so the loop below does not regrow the buffer.
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        const char pair[2] = {kHexDigits[b >> 4], kHexDigits[b & 0x0f]};
        out.append(std::string_view(pair, 2));
    }
}

std::optional<SharedText> text(std::string_view bytes) {
    if (!kelvor::is_utf8(bytes)) return std::nullopt;
    return make_shared_text(bytes);
}

void quoted(std::string& out, std::string_view name, std::string_view value) { quoted_into(out, name, value); }
void quoted(Secret& out, std::string_view name, std::string_view value) { quoted_into(out, name, value); }

}  // namespace kelvor

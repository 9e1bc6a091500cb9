/*
 * Turns an Identity header field into a token plus its info, alg and ppt parameters, and writes
 * such a value back as text. Parsing is one forward pass: a single offset starts where the token
 * scan stopped and moves through the parameters, and the first fault ends the pass with a failure.
 * Two character classes, held in one table built at compile time, decide where the token, the
 * names and the unquoted values end. The writer relies on the same classes to choose between bare
 * and quoted values.
 */
#include "kelvor-stir/identity.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kelvor::identity {
namespace {

using verdict::Failure;
using M = verdict::Malformed;
using I = verdict::InfoProblem;

constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::unexpected<Failure> refuse(M::Kind kind) { return std::unexpected(Failure::of(kind)); }
std::unexpected<Failure> refuse_info(I::Kind kind) { return std::unexpected(Failure::of(kind)); }

}  // namespace

bool is_lws(char c) { return c == ' ' || c == '\t'; }

namespace {

// Character classes by table: the token is read once, a byte at a time, on every
// verification.
enum : std::uint8_t { kBase64url = 1, kTokenChar = 2 };

constexpr std::array<std::uint8_t, 256> classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        if (ascii_alpha(ch) || ascii_digit(ch)) t[c] = kBase64url | kTokenChar;
    }
    // Hyphen and underscore end up in both classes, while the dot is only a token character; that
    // is what makes the digest scan stop at each dot.
    t['-'] |= kBase64url;
    t['_'] |= kBase64url;
    for (char c : std::string_view("-.!%*_+`'~")) t[static_cast<unsigned char>(c)] |= kTokenChar;
    return t;
}
constexpr auto kClass = classes();

bool has(char c, std::uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }

}  // namespace

bool is_token_char(char c) { return has(c, kTokenChar); }

bool is_absolute_uri(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    if (!ascii_alpha(text[0])) return false;
    for (char c : text.substr(1, colon - 1)) {
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // Banning '>' here also matters to to_string, which puts the URI between angle brackets
    // without escaping. Space, control and non-ASCII bytes fail the range test below.
    constexpr std::string_view banned = "<>\"{}|\\^`";
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return c >= 0x21 && c <= 0x7E && banned.find(c) == std::string_view::npos;
    });
}

namespace {

// Reads a token from the start of `text` up to the first byte that is neither
// base64url nor a dot; `end` is where it stopped.
std::expected<Token, Failure> read_digest(std::string_view text, std::size_t& end) {
    // Offsets of the two dots that separate header, payload and signature; a third dot is refused
    // as soon as it is met.
    std::size_t dots[2] = {};
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (has(text[i], kBase64url)) continue;
        if (text[i] != '.') break;
        if (count == 2) return refuse(M::Syntax);
        dots[count++] = i;
    }
    end = i;
    if (count != 2) return refuse(M::Syntax);
    const auto dot1 = dots[0], dot2 = dots[1];
    // The signature may not be empty, and header and payload must be both present or both empty.
    // "..sig" has dots at 0 and 1 and passes as compact; "h..sig" and ".p.sig" each leave one part
    // empty and are refused.
    if (dot2 + 1 == end || (dot1 == 0) != (dot2 == dot1 + 1)) return refuse(M::Syntax);
    Token out;
    out.header = std::string(text.substr(0, dot1));
    out.payload = std::string(text.substr(dot1 + 1, dot2 - dot1 - 1));
    out.signature = std::string(text.substr(dot2 + 1, end - dot2 - 1));
    out.compact = out.header.empty();
    return out;
}

}  // namespace

std::expected<Token, Failure> parse_digest(std::string_view token) {
    std::size_t end = 0;
    auto out = read_digest(token, end);
    // Unlike a header field, a bare token may have nothing after it, so the scan must have
    // consumed the whole input.
    if (out && end != token.size()) return refuse(M::Syntax);
    return out;
}

std::expected<Identity, Failure> Identity::parse(std::string_view value) {
    // Measured before trimming, so surrounding white space counts towards the limit.
    if (value.size() > kMaxField) return refuse(M::TooLong);
    while (!value.empty() && is_lws(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_lws(value.back())) value.remove_suffix(1);

    std::size_t pos = 0;
    auto token = read_digest(value, pos);
    // The token ends at white space, a parameter or the end; any other byte is
    // one a token cannot hold.
    if (token && pos < value.size() && !is_lws(value[pos]) && value[pos] != ';') return refuse(M::Syntax);
    if (!token) return std::unexpected(token.error());
    Identity out;
    out.token = std::move(*token);

    auto skip_lws = [&] {
        while (pos < value.size() && is_lws(value[pos])) ++pos;
    };
    // Holds lowercased names, so "Info" after "info" is a duplicate. Unrecognised names are
    // recorded too and may not repeat either.
    std::vector<std::string> seen;
    std::optional<std::string> info;
    skip_lws();
    while (pos < value.size()) {
        if (value[pos] != ';') return refuse(M::Syntax);
        ++pos;
        skip_lws();
        const std::size_t name_start = pos;
        while (pos < value.size() && is_token_char(value[pos])) ++pos;
        if (pos == name_start) return refuse(M::Syntax);
        std::string name;
        for (char c : value.substr(name_start, pos - name_start)) name += lower_ascii(c);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return refuse(M::DuplicateParameter);
        seen.push_back(name);
        skip_lws();
        // Stays unset when no '=' follows the name, which is distinct from an empty quoted value.
        std::optional<std::string> param;
        if (pos < value.size() && value[pos] == '=') {
            ++pos;
            skip_lws();
            if (name == "info") {
                if (pos >= value.size() || value[pos] != '<') return refuse_info(I::NotAbsoluteUri);
                // The value runs to the next '>', so a ';' or '=' inside the URI does not end the
                // parameter.
                const auto close = value.find('>', pos + 1);
                if (close == std::string_view::npos) return refuse_info(I::NotAbsoluteUri);
                param = std::string(value.substr(pos + 1, close - pos - 1));
                pos = close + 1;
            } else if (pos < value.size() && value[pos] == '"') {
                ++pos;
                std::string text;
                bool closed = false;
                while (pos < value.size()) {
                    char c = value[pos++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c == '\\') {
                        if (pos >= value.size()) return refuse(M::Syntax);
                        // The escaped byte is taken literally, so \" does not close the string,
                        // but it must still pass the control character test below.
                        c = value[pos++];
                    }
                    const auto u = static_cast<unsigned char>(c);
                    if ((u < 0x20 && c != '\t') || u == 0x7F) return refuse(M::Syntax);
                    text += c;
                }
                if (!closed) return refuse(M::Syntax);
                param = std::move(text);
            } else {
                const std::size_t start = pos;
                while (pos < value.size() && is_token_char(value[pos])) ++pos;
                if (pos == start) return refuse(M::Syntax);
                param = std::string(value.substr(start, pos - start));
            }
        }
        if (name == "alg" || name == "ppt") {
            // A bare alg or ppt is an error, whereas a bare info falls through and is reported as
            // missing after the loop. Other parameters are checked for syntax, then dropped.
            if (!param) return refuse(M::Syntax);
            (name == "alg" ? out.alg : out.ppt) = std::move(param);
        } else if (name == "info") {
            info = std::move(param);
        }
        skip_lws();
    }
    if (!info) return refuse_info(I::Missing);
    if (!is_absolute_uri(*info)) return refuse_info(I::NotAbsoluteUri);
    out.info = std::move(*info);
    return out;
}

namespace {

// A parameter value read from a quoted string may hold what a token cannot: it goes
// back quoted, so the field reads back as it was.
void append_value(std::string& out, const std::string& value) {
    // The empty string counts as no token, since the parser refuses an empty unquoted value; it is
    // written as "".
    const bool token = !value.empty() && std::all_of(value.begin(), value.end(), is_token_char);
    if (token) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        // Adds the backslash that the quoted-string branch of parse removes: a"b is written as
        // "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

}  // namespace

// Parameters come out in a fixed order with lowercase names, whatever the order and case of the
// field that was read. A compact token gets its two leading dots back, as in
// "..sig;info=<https:x>".
std::string Identity::to_string() const {
    std::string out;
    if (!token.compact) out += token.header + "." + token.payload + ".";
    else out += "..";
    out += token.signature;
    out += ";info=<" + info + ">";
    if (alg) {
        out += ";alg=";
        append_value(out, *alg);
    }
    if (ppt) {
        out += ";ppt=";
        append_value(out, *ppt);
    }
    return out;
}

}  // namespace kelvor::identity

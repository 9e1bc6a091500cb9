/*
 * Cuts an XML body into tokens without copying it, and resolves attribute values and references
 * only when they are asked for. Reader::next moves one view forward over the body, so tokens come
 * in document order and point into the caller's buffer. The raw attribute bytes of a start tag are
 * meant for Attributes, which walks them afresh on every look-up and hands the matching value to
 * unescape, the step that makes an owned copy. Failures travel as PresenceError values whose
 * phrases are string literals, so returning one needs no allocation.
 */
#include "kelvor-core/xml/reader.hpp"

#include "kelvor-base/text.hpp"

namespace kelvor {

std::string PresenceError::message() const {
    switch (kind) {
        case Kind::Malformed: return "malformed presence document: " + std::string(phrase);
        case Kind::Refused: return "refused: " + std::string(phrase);
        case Kind::TooLarge: return "too large: " + std::string(phrase);
        case Kind::NotUtf8: return "not UTF-8";
        case Kind::NotPresence: return "not a presence document";
        case Kind::Unwritable: return "cannot be written: " + std::string(phrase);
    }
    // Reached only if kind holds a value outside the enumeration, since every enumerator returns
    // above.
    return "malformed presence document";
}

namespace dialoginfo {

namespace {

// Space, tab, line feed, carriage return: the white space a skipped text run is made of
// (a form feed is character data).
constexpr bool is_xml_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::unexpected<PresenceError> xml_fail(PresenceError e) { return std::unexpected(e); }

// The index of the first ">" at or after `from` that stands outside a quoted run, or npos.
std::size_t tag_end(std::string_view s, std::size_t from) noexcept {
    // Holds the quote character that opened the current run, or 0 outside one. In <a b="x>y"> the
    // first ">" is passed over because the run is still open; a quote of the other sort inside a
    // run is plain data.
    char quote = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

bool xml_char(std::uint32_t cp) noexcept {
    // The character range of XML 1.0: it leaves out NUL and most other control characters, the
    // surrogates, and U+FFFE and U+FFFF.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}


// The code point a character reference's name ("#60", "#x3C") names, if it is one an XML
// document may carry.
std::optional<std::uint32_t> character_reference(std::string_view name) noexcept {
    name.remove_prefix(1);  // "#"
    // Only a lower-case "x" marks a hexadecimal reference, as XML requires; "#X3C" fails below
    // because "X" is no digit.
    const bool hex = !name.empty() && name.front() == 'x';
    if (hex) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : name) {
        const int d = hex_value(c);
        // hex_value also accepts the letters a to f, so a decimal reference has to turn them away
        // itself.
        if (d < 0 || (!hex && d > 9)) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
        // Checked after each digit, so the value before the next multiplication fits in 32 bits
        // and the 64-bit arithmetic cannot wrap, however many digits come.
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    const auto cp = static_cast<std::uint32_t>(value);
    if (!xml_char(cp)) return std::nullopt;
    return cp;
}

}  // namespace

std::expected<std::optional<XmlToken>, PresenceError> Reader::next() noexcept {
    // Counts what this one call passes over; each call starts again from zero.
    std::size_t skipped = 0;
    for (;;) {
        if (rest_.empty()) return std::nullopt;
        if (rest_.front() == '<') {
            if (rest_.size() == 1) return xml_fail(PresenceError::malformed("a tag that never opens"));
            const char second = rest_[1];
            if (second == '!') {
                if (!rest_.starts_with("<!--")) return xml_fail(PresenceError::refused("a declaration or CDATA section"));
                // The closing dashes may be the opener's own: "<!-->" is a whole comment.
                const auto end = rest_.find("-->", 2);
                if (end == std::string_view::npos) return xml_fail(PresenceError::malformed("a comment"));
                rest_.remove_prefix(end + 3);
            } else if (second == '?') {
                // The search starts at the "?" of the opener, so "<?>" counts as a whole
                // processing instruction, much like the short comment above.
                const auto end = rest_.find("?>", 1);
                if (end == std::string_view::npos) return xml_fail(PresenceError::malformed("a processing instruction"));
                rest_.remove_prefix(end + 2);
            } else {
                const bool closing = second == '/';
                const std::size_t from = closing ? 2 : 1;
                const auto end = tag_end(rest_, from);
                if (end == std::string_view::npos) return xml_fail(PresenceError::malformed("a tag that never ends"));
                std::string_view inner = rest_.substr(from, end - from);
                if (closing) {
                    rest_.remove_prefix(end + 1);
                    // Everything between "</" and ">" becomes the name, trimmed, so "</a >" closes
                    // "a". Whether it matches an open tag is for the caller to check.
                    return XmlToken{XmlToken::Kind::Close, trim_ascii(inner), {}, {}};
                }
                // For "<a/>" the inner text is "a/". The slash has to go before the name is cut,
                // or it would end up in the name or in the attribute bytes.
                const bool self_closing = !inner.empty() && inner.back() == '/';
                if (self_closing) inner.remove_suffix(1);
                // Rejects "<>", "</ >"-like spacing in a start tag such as "< a>", and a bare
                // slash, before any name is taken.
                if (inner.empty() || is_ascii_space(inner.front()))
                    return xml_fail(PresenceError::malformed("a tag with no name"));
                std::size_t name_end = 0;
                while (name_end < inner.size() && !is_ascii_space(inner[name_end])) ++name_end;
                rest_.remove_prefix(end + 1);
                return XmlToken{self_closing ? XmlToken::Kind::Empty : XmlToken::Kind::Open, inner.substr(0, name_end),
                                inner.substr(name_end), {}};
            }
        } else {
            // Without a further "<", find gives npos and the run reaches to the end of the body.
            const auto run = rest_.substr(0, rest_.find('<'));
            bool blank = true;
            for (const char c : run) {
                if (!is_xml_space(c)) {
                    blank = false;
                    break;
                }
            }
            if (!blank) {
                // The size limit applies only to runs that become tokens; a blank run is skipped
                // whatever its length.
                if (run.size() > XmlLimits::text_run) return xml_fail(PresenceError::too_large("element content"));
                rest_.remove_prefix(run.size());
                return XmlToken{XmlToken::Kind::Text, {}, {}, run};
            }
            rest_.remove_prefix(run.size());
        }
        // Comments, processing instructions and blank runs all land here. The bound keeps a body
        // made of nothing else from holding a single call for its full length.
        if (++skipped == XmlLimits::skipped) return xml_fail(PresenceError::too_large("element count"));
    }
}

std::expected<std::optional<std::string>, PresenceError> Attributes::value(std::string_view name) const {
    std::string_view rest = text_;
    std::size_t examined = 0;
    for (;;) {
        while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        // Counted before the comparison, so the 24th attribute can still match; if it does not,
        // the look-up fails even when nothing follows it.
        ++examined;
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) return xml_fail(PresenceError::malformed("attribute without a value"));
        const auto attribute = trim_ascii(rest.substr(0, eq));
        rest.remove_prefix(eq + 1);
        while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\''))
            return xml_fail(PresenceError::malformed("attribute value is not quoted"));
        const auto close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos) return xml_fail(PresenceError::malformed("attribute value never closes"));
        const auto raw = rest.substr(1, close - 1);
        if (raw.size() > XmlLimits::attribute_value) return xml_fail(PresenceError::too_large("attribute value"));
        // A prefix is ignored, so "x:id" answers to "id". The walk stops at the first match, and
        // whatever follows it in the tag is not checked.
        if (ascii_iequals(local_name(attribute), name)) {
            auto v = unescape(raw);
            if (!v) return std::unexpected(v.error());
            return std::optional<std::string>(std::move(*v));
        }
        rest.remove_prefix(close + 1);
        if (examined == XmlLimits::attributes) return xml_fail(PresenceError::too_large("attribute count"));
    }
}

std::expected<std::optional<std::string>, PresenceError> Attributes::text(std::string_view name) const {
    auto v = value(name);
    // The check runs on the unescaped value, so it covers the text the caller will really use.
    if (v && *v && !is_utf8(**v)) return xml_fail(PresenceError::not_utf8());
    return v;
}

std::expected<std::string, PresenceError> unescape(std::string_view bytes) {
    if (bytes.size() > XmlLimits::unescape_input) return xml_fail(PresenceError::too_large("value"));
    auto amp = bytes.find('&');
    if (amp == std::string_view::npos) return std::string(bytes);
    std::string out;
    // No accepted reference is shorter than the UTF-8 it stands for ("&lt;" is four bytes for
    // one), so the result never outgrows the input.
    out.reserve(bytes.size());
    while (amp != std::string_view::npos) {
        out.append(bytes.substr(0, amp));
        bytes.remove_prefix(amp + 1);
        // The window is one byte longer than the longest name, leaving room for the ";" itself. A
        // stray "&" therefore fails after 16 bytes instead of searching the whole value.
        const auto semi = bytes.substr(0, XmlLimits::reference_name + 1).find(';');
        if (semi == std::string_view::npos) return xml_fail(PresenceError::malformed("a reference that never ends"));
        const auto name = bytes.substr(0, semi);
        bytes.remove_prefix(semi + 1);
        if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "amp") {
            out.push_back('&');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (name == "quot") {
            out.push_back('"');
        } else if (name.starts_with('#')) {
            const auto cp = character_reference(name);
            if (!cp) return xml_fail(PresenceError::refused("a character reference"));
            append_utf8(out, *cp);
        } else {
            return xml_fail(PresenceError::refused("an entity reference"));
        }
        // The search goes on in the unread input, not in the output, so each reference is resolved
        // once: "&amp;lt;" becomes "&lt;" and stays so.
        amp = bytes.find('&');
    }
    out.append(bytes);
    return out;
}

}  // namespace dialoginfo
}  // namespace kelvor

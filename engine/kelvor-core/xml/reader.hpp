#pragma once
// The small XML pull reader the event-package bodies (dialog-info, conference-info,
// presence) are read with. It is zero-copy and non-validating: tokens are views into
// the caller's buffer, one at a time, and nothing is checked across tokens (nesting,
// matching end tags, the root and the document's own limits belong to each document
// reader). It refuses document type declarations and CDATA sections outright, so no
// entity a peer declares can make a document grow, and every scan is bounded by the
// fixed limits below.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor {

// The failure of every XML reader of the subscription documents and of the presence
// writer. The phrase is always a literal of the reader that failed.
struct PresenceError {
    enum class Kind : std::uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotPresence, Unwritable };
    Kind kind = Kind::Malformed;
    std::string_view phrase;

    static PresenceError malformed(std::string_view p) { return {Kind::Malformed, p}; }
    static PresenceError refused(std::string_view p) { return {Kind::Refused, p}; }
    static PresenceError too_large(std::string_view p) { return {Kind::TooLarge, p}; }
    static PresenceError not_utf8() { return {Kind::NotUtf8, {}}; }
    static PresenceError not_presence() { return {Kind::NotPresence, {}}; }
    static PresenceError unwritable(std::string_view p) { return {Kind::Unwritable, p}; }

    // "malformed presence document: ...", "refused: ...", "too large: ...", "not UTF-8",
    // "not a presence document", "cannot be written: ...".
    std::string message() const;
    friend bool operator==(const PresenceError&, const PresenceError&) = default;
};

// One token of the reader: a start tag (staying open or closing itself), an end tag, or
// a run of raw character data (references unresolved, white space kept).
struct XmlToken {
    enum class Kind : std::uint8_t { Open, Empty, Close, Text };
    Kind kind = Kind::Text;
    std::string_view name;        // Open, Empty, Close: may carry a prefix ("rpid:busy")
    std::string_view attributes;  // Open, Empty: the raw bytes after the name
    std::string_view text;        // Text
};

namespace dialoginfo {

// The reader's fixed limits.
struct XmlLimits {
    static constexpr std::size_t text_run = 1'024;        // bytes of one text token
    static constexpr std::size_t skipped = 8'192;         // skipped items in a row that fail a call
    static constexpr std::size_t attribute_value = 1'024; // bytes of one raw attribute value
    static constexpr std::size_t attributes = 24;         // attributes examined that fail a look-up
    static constexpr std::size_t unescape_input = 1'024;  // bytes handed to `unescape`
    static constexpr std::size_t reference_name = 15;     // bytes between "&" and ";"
};

// A cursor over a body; owns nothing. After a failure the caller stops using it.
class Reader {
public:
    explicit Reader(std::string_view body) noexcept : rest_(body) {}

    // The next token, nothing at the end of the input, or the failure. Comments,
    // processing instructions and runs of XML white space are skipped.
    std::expected<std::optional<XmlToken>, PresenceError> next() noexcept;

private:
    std::string_view rest_;
};

// The attributes of one start tag, walked only when one is asked for.
class Attributes {
public:
    explicit Attributes(std::string_view text) noexcept : text_(text) {}

    // The unescaped value of the first attribute whose local name equals `name`
    // ignoring ASCII case; nothing when the tag has none.
    std::expected<std::optional<std::string>, PresenceError> value(std::string_view name) const;
    // `value`, checked to be UTF-8.
    std::expected<std::optional<std::string>, PresenceError> text(std::string_view name) const;

private:
    std::string_view text_;
};

// An owned copy of `bytes` with the five predefined entities and character references
// resolved; any other entity is refused. The result is not checked for UTF-8.
std::expected<std::string, PresenceError> unescape(std::string_view bytes);

// The name after its last ":" (the whole name when it has none).
constexpr std::string_view local_name(std::string_view name) noexcept {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Space, tab, line feed, form feed, carriage return.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// `s` without ASCII white space at either end.
constexpr std::string_view trim_ascii(std::string_view s) noexcept {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace dialoginfo
}  // namespace kelvor

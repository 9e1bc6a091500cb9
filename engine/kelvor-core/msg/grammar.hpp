#pragma once
// The lexical layer under every typed header view: parameters, comma lists, quoting,
// folding, media types, CSeq, RAck, Date and plain decimal numbers. Everything works on
// the caller's text; a copy is made only where unfolding or unescaping changes it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

inline constexpr std::string_view kCrlf = "\r\n";
// The largest value a 32-bit length, count or sequence number may take.
inline constexpr std::uint32_t kU32Max = 0xFFFF'FFFFu;

// Linear whitespace: SP, HT, CR and LF.
constexpr bool is_lws(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Whether any byte of `text` is linear whitespace.
constexpr bool has_lws(std::string_view text) noexcept {
    for (char c : text)
        if (is_lws(c)) return true;
    return false;
}
// What may stand between a field name and its colon: linear whitespace or a form feed.
constexpr bool is_name_trail(char c) noexcept { return is_lws(c) || c == '\f'; }

// The text with linear whitespace removed at both ends. Inline: nearly every call finds
// a plain byte at each end at once.
inline std::string_view trim_lws(std::string_view t) noexcept {
    while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ' && is_lws(t.front())) t.remove_prefix(1);
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ' && is_lws(t.back())) t.remove_suffix(1);
    return t;
}

// Text that either borrows the input or, when a change was needed, owns a copy.
class CowText {
public:
    CowText() = default;
    CowText(std::string_view borrowed) : data_(borrowed) {}  // NOLINT: implicit by design
    explicit CowText(std::string owned) : data_(std::move(owned)) {}

    std::string_view view() const noexcept {
        if (auto* b = std::get_if<std::string_view>(&data_)) return *b;
        return std::get<std::string>(data_);
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
    bool is_borrowed() const noexcept { return data_.index() == 0; }
    std::string to_string() const { return std::string(view()); }

    friend bool operator==(const CowText& a, const CowText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const CowText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::variant<std::string_view, std::string> data_;
};

std::ostream& operator<<(std::ostream& os, const CowText& t);

// Unfolds line breaks: each CR or LF and the linear whitespace after it becomes one space.
CowText unfold(std::string_view text);
// Strips one level of quoting and backslash escapes; unquoted text comes back trimmed.
CowText unquote(std::string_view text);
// Whether the trimmed text is exactly one quoted string.
bool is_quoted(std::string_view text) noexcept;

// One parameter: its name and its raw value (quotes kept), none when written without "=".
struct Param {
    std::string_view name;
    std::optional<std::string_view> value;
    friend bool operator==(const Param&, const Param&) = default;
};

// A parameter text (what follows the first counted ";" of a value). Iterating yields the
// parameters in order; each step rescans the text, nothing is collected.
class Params {
public:
    Params() = default;
    explicit Params(std::string_view text) noexcept : text_(text) {}

    // Divides a header value at its first ";" outside quotes and angle brackets into the
    // main part and the parameter text, each trimmed.
    static std::pair<std::string_view, Params> split(std::string_view value) noexcept;

    std::string_view text() const noexcept { return text_; }
    // The first parameter of that name (ASCII case-insensitive), unquoted; empty text for a
    // parameter without a value; none when absent.
    std::optional<CowText> get(std::string_view name) const;
    // The first parameter of that name, raw.
    std::optional<Param> find(std::string_view name) const noexcept;
    bool has(std::string_view name) const noexcept { return find(name).has_value(); }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Param;
        using difference_type = std::ptrdiff_t;
        using pointer = const Param*;
        using reference = const Param&;

        iterator() = default;
        const Param& operator*() const noexcept { return cur_; }
        const Param* operator->() const noexcept { return &cur_; }
        iterator& operator++() noexcept {
            advance();
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator t = *this;
            advance();
            return t;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.done_ == b.done_ && (a.done_ || a.pos_ == b.pos_);
        }

    private:
        friend class Params;
        explicit iterator(std::string_view text) noexcept : text_(text), done_(false) { advance(); }
        void advance() noexcept;
        std::string_view text_;
        std::size_t pos_ = 0;
        bool done_ = true;
        Param cur_;
    };

    iterator begin() const noexcept { return iterator(text_); }
    iterator end() const noexcept { return iterator(); }

private:
    std::string_view text_;
};

// The comma-separated items of a header value, trimmed; empty items are yielded too.
class CommaList {
public:
    explicit CommaList(std::string_view value) noexcept : value_(value) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = const std::string_view&;

        iterator() = default;
        const std::string_view& operator*() const noexcept { return cur_; }
        const std::string_view* operator->() const noexcept { return &cur_; }
        iterator& operator++() noexcept {
            advance();
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator t = *this;
            advance();
            return t;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.done_ == b.done_ && (a.done_ || a.pos_ == b.pos_);
        }

    private:
        friend class CommaList;
        explicit iterator(std::string_view text) noexcept : text_(text), done_(false) { advance(); }
        void advance() noexcept;
        std::string_view text_;
        std::size_t pos_ = 0;
        bool last_ = false;  // the previous item ended at the end of the text
        bool done_ = true;
        std::string_view cur_;
    };

    iterator begin() const noexcept { return iterator(value_); }
    iterator end() const noexcept { return iterator(); }

private:
    std::string_view value_;
};

// Position of the first `delim` in text[from, end) that stands outside quoted strings
// and angle brackets, or npos. The scan starts outside both.
std::size_t find_counted(std::string_view text, char delim, std::size_t from = 0) noexcept;

// type/subtype with parameters.
struct MediaTypeRef {
    std::string_view type;
    std::string_view subtype;
    std::string_view value;

    static std::expected<MediaTypeRef, HeaderError> parse(std::string_view value);
    bool is(std::string_view t, std::string_view s) const noexcept;
    Params params() const noexcept { return Params::split(value).second; }
};

struct CSeq {
    std::uint32_t number = 0;
    Method method = Method::Known::Invite;

    static std::expected<CSeq, HeaderError> parse(std::string_view value);
    friend bool operator==(const CSeq&, const CSeq&) = default;
};

struct RAck {
    std::uint32_t response_number = 0;
    std::uint32_t cseq_number = 0;
    Method method = Method::Known::Invite;

    static std::expected<RAck, HeaderError> parse(std::string_view value);
    friend bool operator==(const RAck&, const RAck&) = default;
};

// An RFC 1123 date as the SIP Date header carries it.
struct SipDate {
    std::uint16_t year = 0;
    std::uint8_t weekday = 0;  // 0 Monday .. 6 Sunday
    std::uint8_t day = 0;
    std::uint8_t month = 0;    // 1 .. 12
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;

    static std::expected<SipDate, HeaderError> parse(std::string_view value);
    friend bool operator==(const SipDate&, const SipDate&) = default;
};

// A decimal number that never fails on size: `value` is none above 4,294,967,295.
struct Decimal {
    std::optional<std::uint32_t> value;
    std::uint32_t digit_count = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

// One or more decimal digits after trimming.
std::expected<Decimal, HeaderError> digits(std::string_view text);
// Exactly two decimal digits within [min, max].
std::expected<std::uint8_t, HeaderError> small(std::string_view text, std::uint8_t min, std::uint8_t max);
// Index of the first entry equal to `text` byte for byte.
std::optional<std::size_t> index_of(std::span<const std::string_view> table, std::string_view text) noexcept;

}  // namespace kelvor

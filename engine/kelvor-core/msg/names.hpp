#pragma once
// The three small vocabularies every SIP layer speaks: header field names,
// request methods and response status codes, plus RFC 3261's token test.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kelvor-base/text.hpp"

namespace kelvor {

namespace detail {
constexpr bool token_byte_slow(unsigned char b) noexcept {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    switch (b) {
        case '-': case '.': case '!': case '%': case '*':
        case '_': case '+': case '`': case '\'': case '~':
            return true;
        default:
            return false;
    }
}
struct TokenTable {
    bool t[256];
    constexpr TokenTable() : t() {
        for (int i = 0; i < 256; ++i) t[i] = token_byte_slow(static_cast<unsigned char>(i));
    }
};
inline constexpr TokenTable kTokenTable{};
}  // namespace detail

// RFC 3261 section 25.1 token: letters, digits and - . ! % * _ + ` ' ~
constexpr bool is_token_byte(unsigned char b) noexcept { return detail::kTokenTable.t[b]; }

// Whether every byte of a non-empty text is a token character.
bool is_token(std::string_view text) noexcept;
// "Content-Length" or its compact form "l", in any case.
bool is_content_length(std::string_view name) noexcept;


// A header field name. Known names compare by identity; extension names compare
// ASCII case-insensitively. An extension name borrows the bytes it was read from,
// so it lives no longer than those bytes.
class HeaderName {
public:
    enum class Known : std::uint8_t {
        Accept, AcceptContact, Allow, AllowEvents, Authorization, CallId, Contact,
        ContentEncoding, ContentLength, ContentType, CSeq, Date, Event, Expires, From,
        Identity, MaxForwards, MinExpires, MinSE, ProxyAuthenticate, ProxyAuthorization,
        ProxyRequire, RAck, RecordRoute, ReferTo, ReferredBy, RejectContact, Replaces,
        RequestDisposition, Require, RetryAfter, Route, RSeq, SessionExpires, Subject,
        SubscriptionState, Supported, To, Unsupported, UserAgent, Via, Warning,
        WWWAuthenticate,
    };
    static constexpr std::size_t known_count = 43;

    constexpr HeaderName(Known k) noexcept : known_(k), is_known_(true) {}  // NOLINT: implicit by design

    // An extension name as written; from_bytes never yields one spelled like a known name.
    static HeaderName extension(std::string_view text) noexcept { return HeaderName(text); }

    static std::optional<HeaderName> from_bytes(std::string_view name) noexcept;

    bool is_known() const noexcept { return is_known_; }
    // Meaningful only when is_known().
    Known known() const noexcept { return known_; }
    // The long form of a known name, or the extension text as written.
    std::string_view as_str() const noexcept;
    // The compact letter of a known name, or '\0' when it has none.
    char compact() const noexcept;
    std::string to_string() const { return std::string(as_str()); }

    friend bool operator==(const HeaderName& a, const HeaderName& b) noexcept;

private:
    explicit HeaderName(std::string_view ext) noexcept : ext_(ext), is_known_(false) {}
    Known known_ = Known::Accept;
    std::string_view ext_;
    bool is_known_;
};

std::ostream& operator<<(std::ostream& os, const HeaderName& n);

// A field name as classified once, when its message is parsed, and kept with the
// field's slot, so that lookups compare small numbers instead of reading names
// again. A known name's id is its Known value + 1.
enum class HeaderId : std::uint8_t { Unclassified = 0, Extension = 0xFE, NotAName = 0xFF };

constexpr HeaderId header_id(HeaderName::Known k) noexcept {
    return static_cast<HeaderId>(static_cast<std::uint8_t>(k) + 1);
}

// The id of a field name (long or compact form, any case); NotAName for text that
// is not a token.
HeaderId classify_header_name(std::string_view name) noexcept;
// The same for a name already known to be a token.
HeaderId classify_header_token(std::string_view token) noexcept;

// A request method. Known methods match case-sensitively; an extension method keeps
// its token as written (owned, so a Method can outlive the message it came from).
class Method {
public:
    enum class Known : std::uint8_t {
        Invite, Ack, Bye, Cancel, Options, Register, Prack, Subscribe, Notify, Refer,
        Info, Update, Message, Publish,
    };
    static constexpr std::size_t known_count = 14;

    constexpr Method(Known k) noexcept : known_(k), is_known_(true) {}  // NOLINT: implicit by design

    static std::optional<Method> from_bytes(std::string_view token);
    // An extension method as written; from_bytes never yields one spelled like a known method.
    static Method extension(std::string_view token) { return Method(token); }

    bool is_known() const noexcept { return is_known_; }
    bool is(Known k) const noexcept { return is_known_ && known_ == k; }
    Known known() const noexcept { return known_; }
    // The upper-case name of a known method, or the extension token as written.
    std::string_view as_str() const noexcept;
    std::string to_string() const { return std::string(as_str()); }
    // Debug form: the variant name (Invite, Ack, ...) or Extension("TOKEN").
    std::string debug() const;

    friend bool operator==(const Method& a, const Method& b) noexcept;

private:
    explicit Method(std::string_view ext) : ext_(ext), is_known_(false) {}
    Known known_ = Known::Invite;
    std::string ext_;
    bool is_known_;
};

std::ostream& operator<<(std::ostream& os, const Method& m);

// A response status code. Codes the parser produces lie from 100 to 699.
struct StatusCode {
    std::uint16_t code = 0;

    constexpr StatusCode() noexcept = default;
    constexpr explicit StatusCode(std::uint16_t c) noexcept : code(c) {}

    // The default reason phrase, or none.
    std::optional<std::string_view> reason() const noexcept;
    // Display: the decimal number.
    std::string to_string() const { return std::to_string(code); }
    // Debug: StatusCode(200).
    std::string debug() const { return "StatusCode(" + std::to_string(code) + ")"; }

    friend constexpr bool operator==(StatusCode a, StatusCode b) noexcept { return a.code == b.code; }
};

std::ostream& operator<<(std::ostream& os, StatusCode c);

}  // namespace kelvor

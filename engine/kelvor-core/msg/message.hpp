#pragma once
// The SIP message model: a parsed message is a view over the caller's bytes and the
// caller's list of header slots. Parsing checks framing and size limits only; header
// values are read by the typed views when someone asks for them.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/uri.hpp"

namespace kelvor {

// Two 32-bit byte offsets into a message's bytes. A span whose end lies before its
// start, or beyond the bytes, reads as empty text.
struct Span {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    constexpr bool empty() const noexcept { return end <= start; }
    constexpr std::uint32_t len() const noexcept { return end > start ? end - start : 0; }
    // The text of this span within `bytes`, or empty text when it does not fit.
    std::string_view read(std::string_view bytes) const noexcept {
        if (end < start || end > bytes.size()) return {};
        return bytes.substr(start, end - start);
    }
    friend constexpr bool operator==(Span, Span) noexcept = default;
};

// One header field, in message order. The value span keeps folds inside it.
struct HeaderSlot {
    Span name;
    Span value;
    // What the parser classified the name as; a slot made any other way stays
    // Unclassified and is looked up by its name's text.
    HeaderId id = HeaderId::Unclassified;
    // The id follows from the name, so slots compare by their spans.
    friend constexpr bool operator==(const HeaderSlot& a, const HeaderSlot& b) noexcept {
        return a.name == b.name && a.value == b.value;
    }
};

struct RequestLine {
    Span method;
    Span uri;
    friend constexpr bool operator==(const RequestLine&, const RequestLine&) noexcept = default;
};

struct StatusLine {
    std::uint16_t code = 0;
    Span reason;  // empty when the status line ends right after the code
    friend constexpr bool operator==(const StatusLine&, const StatusLine&) noexcept = default;
};

using StartLine = std::variant<RequestLine, StatusLine>;

struct ParseLimits {
    std::uint32_t max_message_bytes = 65535;
    std::uint32_t max_header_value_bytes = 16384;
    std::uint16_t max_headers = 128;
};

// The limits `parse` applies.
inline constexpr ParseLimits DEFAULT_PARSE_LIMITS{};

// Why a parse failed. Only the fields of the given kind are meaningful.
struct ParseError {
    enum class Kind : std::uint8_t {
        Empty,
        BadStartLine,
        BadHeaderLine,
        UnterminatedHeaders,
        BodyTruncated,
        ConflictingContentLength,
        HeaderValueTooLong,
        TooManyHeaders,
        MessageTooLarge,
        MissingContentLength,
    };
    Kind kind = Kind::Empty;
    std::uint32_t at = 0;         // BadStartLine, BadHeaderLine
    std::uint32_t declared = 0;   // BodyTruncated
    std::uint32_t available = 0;  // BodyTruncated
    std::uint32_t first = 0;      // ConflictingContentLength
    std::uint32_t second = 0;     // ConflictingContentLength
    std::uint32_t name_at = 0;    // HeaderValueTooLong
    std::uint32_t limit = 0;      // HeaderValueTooLong, TooManyHeaders (u16), MessageTooLarge

    static constexpr ParseError empty() noexcept { return {}; }
    static constexpr ParseError bad_start_line(std::uint32_t at) noexcept {
        ParseError e; e.kind = Kind::BadStartLine; e.at = at; return e;
    }
    static constexpr ParseError bad_header_line(std::uint32_t at) noexcept {
        ParseError e; e.kind = Kind::BadHeaderLine; e.at = at; return e;
    }
    static constexpr ParseError unterminated_headers() noexcept {
        ParseError e; e.kind = Kind::UnterminatedHeaders; return e;
    }
    static constexpr ParseError body_truncated(std::uint32_t declared, std::uint32_t available) noexcept {
        ParseError e; e.kind = Kind::BodyTruncated; e.declared = declared; e.available = available; return e;
    }
    static constexpr ParseError conflicting_content_length(std::uint32_t first, std::uint32_t second) noexcept {
        ParseError e; e.kind = Kind::ConflictingContentLength; e.first = first; e.second = second; return e;
    }
    static constexpr ParseError header_value_too_long(std::uint32_t name_at, std::uint32_t limit) noexcept {
        ParseError e; e.kind = Kind::HeaderValueTooLong; e.name_at = name_at; e.limit = limit; return e;
    }
    static constexpr ParseError too_many_headers(std::uint16_t limit) noexcept {
        ParseError e; e.kind = Kind::TooManyHeaders; e.limit = limit; return e;
    }
    static constexpr ParseError message_too_large(std::uint32_t limit) noexcept {
        ParseError e; e.kind = Kind::MessageTooLarge; e.limit = limit; return e;
    }
    static constexpr ParseError missing_content_length() noexcept {
        ParseError e; e.kind = Kind::MissingContentLength; return e;
    }

    std::string message() const;
    friend constexpr bool operator==(const ParseError&, const ParseError&) noexcept = default;
};

std::ostream& operator<<(std::ostream& os, const ParseError& e);

// Why a typed view of a header value failed. `text` names what is wrong for Malformed.
struct HeaderError {
    enum class Kind : std::uint8_t { Missing, Malformed, UnexpectedRepeat, OutOfRange, NotUtf8 };
    Kind kind = Kind::Missing;
    std::string_view text;  // Malformed only; always a fixed literal

    static constexpr HeaderError missing() noexcept { return {Kind::Missing, {}}; }
    static constexpr HeaderError malformed(std::string_view text) noexcept { return {Kind::Malformed, text}; }
    static constexpr HeaderError unexpected_repeat() noexcept { return {Kind::UnexpectedRepeat, {}}; }
    static constexpr HeaderError out_of_range() noexcept { return {Kind::OutOfRange, {}}; }
    static constexpr HeaderError not_utf8() noexcept { return {Kind::NotUtf8, {}}; }

    std::string message() const;
    friend constexpr bool operator==(const HeaderError&, const HeaderError&) noexcept = default;
};

std::ostream& operator<<(std::ostream& os, const HeaderError& e);

// Request with its method, or response with its status code.
struct MessageKind {
    std::variant<Method, StatusCode> value;

    bool is_request() const noexcept { return value.index() == 0; }
    const Method* method() const noexcept { return std::get_if<Method>(&value); }
    std::optional<StatusCode> status() const noexcept {
        if (auto* s = std::get_if<StatusCode>(&value)) return *s;
        return std::nullopt;
    }
    // Request(Invite) or Response(StatusCode(200)).
    std::string debug() const;
    friend bool operator==(const MessageKind&, const MessageKind&) = default;
};

class OwnedMessage;

// One parsed message as a view over memory it does not own. The caller keeps the
// bytes and the slot list alive and unchanged while the view is in use.
struct RawMessage {
    std::string_view bytes;            // the caller's whole buffer
    std::span<const HeaderSlot> slots; // the caller's slot list, in field order
    std::uint32_t body_start = 0;
    std::uint32_t message_end = 0;
    StartLine start_line;

    std::string_view text(Span s) const noexcept { return s.read(bytes); }
    std::string_view name(const HeaderSlot& h) const noexcept { return h.name.read(bytes); }
    std::string_view value(const HeaderSlot& h) const noexcept { return h.value.read(bytes); }
    std::string_view body() const noexcept { return text(Span{body_start, message_end}); }

    bool is_request() const noexcept { return start_line.index() == 0; }
    MessageKind kind() const;
    std::optional<Method> method() const;
    // None for a response; for a request, the Request-URI read in place.
    std::optional<std::expected<UriRef, UriError>> request_uri() const;

    OwnedMessage to_owned() const;
    // The same, for a message that carries a credential: its bytes are wiped when the
    // last copy releases them.
    OwnedMessage to_owned_wiping() const;
    // RawMessage { kind: ..., headers: N, body: N }
    std::string debug() const;
};

std::ostream& operator<<(std::ostream& os, const RawMessage& m);

// A message that owns its bytes (only bytes[0, message_end)) and its slot list, both
// shared and immutable: copies share them.
class OwnedMessage {
public:
    OwnedMessage() = default;

    RawMessage raw() const noexcept;
    std::string_view bytes() const noexcept { return {bytes_.get(), len_}; }
    std::span<const HeaderSlot> slots() const noexcept { return {slots_.get(), slot_count_}; }
    std::uint32_t body_start() const noexcept { return body_start_; }
    std::uint32_t message_end() const noexcept { return message_end_; }
    const StartLine& start_line() const noexcept { return start_line_; }
    std::string debug() const { return raw().debug(); }
    // A copy whose bytes are overwritten with zeros when its last sharer lets go:
    // for a request that carries credentials and is kept to be sent again.
    OwnedMessage wiping_copy() const;
    // Whether the bytes are in storage that wipes itself: a message made again from
    // this one (sent elsewhere, answered with credentials) goes into such storage too.
    bool wipes() const noexcept { return wipes_; }

private:
    friend struct RawMessage;
    std::shared_ptr<const char[]> bytes_;
    std::size_t len_ = 0;
    std::shared_ptr<const HeaderSlot[]> slots_;
    std::size_t slot_count_ = 0;
    std::uint32_t body_start_ = 0;
    std::uint32_t message_end_ = 0;
    StartLine start_line_;
    bool wipes_ = false;
};

std::ostream& operator<<(std::ostream& os, const OwnedMessage& m);

// Told about every release of a wiping copy's bytes, after they were overwritten and
// before their memory goes back. Only tests set one.
using WipeObserver = void (*)(std::string_view wiped);
void set_wipe_observer(WipeObserver observer) noexcept;

// Parses one message from `bytes` into `slots` (cleared first). With `strict`, every
// line must end in CRLF. Allocates nothing but growth of `slots`.
std::expected<RawMessage, ParseError> parse_with_limits(std::string_view bytes,
                                                        std::vector<HeaderSlot>& slots, bool strict,
                                                        const ParseLimits& limits);

// parse_with_limits with DEFAULT_PARSE_LIMITS.
std::expected<RawMessage, ParseError> parse(std::string_view bytes, std::vector<HeaderSlot>& slots,
                                            bool strict);

// Reads the start line bytes[0, line_end). Every failure is BadStartLine at 0.
std::expected<StartLine, ParseError> parse_start_line(std::string_view bytes, std::size_t line_end);

// A forgiving reader for a request the parser refused: keeps only the start line and the
// Via, From, To, Call-ID and CSeq fields, so that the request can still be answered.
std::optional<RawMessage> salvage_request(std::string_view bytes, std::vector<HeaderSlot>& slots,
                                          std::uint16_t cap);

}  // namespace kelvor

#pragma once
// sip, sips, tel and other URIs: borrowed views over the caller's text, the owned
// `Uri` the endpoint keeps, RFC 3261 section 19.1.4 comparison and the
// request-URI form of section 19.1.1.
//
// The views never copy: every string_view they hand out points into the text
// given to the parse, so that text must outlive them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelvor {

// Why a text is not a URI we can use. A plain enumeration with one fixed
// sentence per value.
struct UriError {
    enum Kind : std::uint8_t {
        BadScheme,
        NoHost,
        BadHost,
        BadPort,
        UnclosedIpv6,
        NotUtf8,
        NotSip,
        TooLong,
        IllegalByte,
    };
    Kind kind = BadScheme;

    constexpr UriError() = default;
    constexpr UriError(Kind k) : kind(k) {}  // NOLINT: implicit so `err == UriError::NoHost` reads naturally

    // The fixed sentence of this error.
    std::string_view sentence() const noexcept;
    std::string message() const { return std::string(sentence()); }

    friend constexpr bool operator==(UriError a, UriError b) noexcept { return a.kind == b.kind; }
};

// sip, sips, tel, or any other scheme with its name as written. Scheme names
// are recognised without regard to ASCII case.
struct UriScheme {
    enum Kind : std::uint8_t { Sip, Sips, Tel, Other };
    Kind kind = Other;
    std::string_view other;  // the name as written, for `Other` only

    static constexpr UriScheme sip() { return UriScheme{Sip, {}}; }
    static constexpr UriScheme sips() { return UriScheme{Sips, {}}; }
    static constexpr UriScheme tel() { return UriScheme{Tel, {}}; }
    static constexpr UriScheme other_named(std::string_view name) { return UriScheme{Other, name}; }

    bool is_sip_family() const noexcept { return kind == Sip || kind == Sips; }
    // "sip", "sips", "tel", or the other scheme's text as written.
    std::string_view text() const noexcept;
    std::string to_string() const { return std::string(text()); }

    // Same kind; two other schemes when their names agree without regard to case.
    friend bool operator==(const UriScheme& a, const UriScheme& b) noexcept;
};

// The host of a sip URI or of a Via sent-by: a name as written (trailing dot
// included), an IPv4 address or an IPv6 address.
struct UriHost {
    enum Kind : std::uint8_t { Name, Ipv4, Ipv6 };
    Kind kind = Name;
    std::string_view name;                // `Name` only
    std::array<std::uint8_t, 16> addr{};  // `Ipv4`: the first 4 bytes; `Ipv6`: all 16

    static UriHost named(std::string_view text);
    static UriHost ipv4(std::array<std::uint8_t, 4> a);
    static UriHost ipv6(const std::array<std::uint8_t, 16>& a);

    std::array<std::uint8_t, 4> ipv4_bytes() const noexcept { return {addr[0], addr[1], addr[2], addr[3]}; }

    // The name as written, an IPv4 address in dotted decimal, or an IPv6
    // address in its RFC 5952 text form inside "[" and "]".
    std::string to_string() const;

    // Same kind; names byte for byte, addresses by value.
    friend bool operator==(const UriHost& a, const UriHost& b) noexcept;
};

// What `parse_hostport` gives: a host and an optional port.
struct HostPort {
    UriHost host;
    std::optional<std::uint16_t> port;
};

// One URI parameter: a name and an optional value ("lr" has none, "x=" has an
// empty one).
struct UriParam {
    std::string_view name;
    std::optional<std::string_view> value;
};

// Iterates a params text: pieces split at every ";", each split at its first
// "=". An empty text yields nothing; a trailing ";" yields nothing more; an
// empty piece between two ";" yields an empty name.
class UriParamIter {
public:
    explicit UriParamIter(std::string_view params) noexcept : rest_(params), done_(params.empty()) {}
    std::optional<UriParam> next() noexcept;

private:
    std::string_view rest_;
    bool done_;
};

// One URI header: a name and a value (no "=" means the empty value).
struct UriHeader {
    std::string_view name;
    std::string_view value;
};

// Iterates a headers text: pieces split at every "&", each split at its first "=".
class UriHeaderIter {
public:
    explicit UriHeaderIter(std::string_view headers) noexcept : rest_(headers), done_(headers.empty()) {}
    std::optional<UriHeader> next() noexcept;

private:
    std::string_view rest_;
    bool done_;
};

// A sip or sips URI read in place.
struct SipUriRef {
    UriScheme scheme = UriScheme::sip();
    std::optional<std::string_view> user;      // userinfo before its first ":"
    std::optional<std::string_view> password;  // userinfo after its first ":" (empty when the colon ends it)
    UriHost host;
    std::optional<std::uint16_t> port;
    std::string_view params;   // after the first ";" of the host part, without it
    std::string_view headers;  // after the first "?", without it

    // Parses the text after "sip:" or "sips:". `scheme` must be sip or sips,
    // else `NotSip`.
    static std::expected<SipUriRef, UriError> parse_after_scheme(UriScheme scheme, std::string_view text);

    bool is_sips() const noexcept { return scheme.kind == UriScheme::Sips; }
    // A parameter named "lr" (any case, any value) is present.
    bool is_loose_route() const noexcept;
    // The value of the first "maddr" parameter; empty for a bare "maddr".
    std::optional<std::string_view> maddr() const noexcept;
    // Some parameter's name equals `name` without regard to ASCII case.
    bool has_param(std::string_view name) const noexcept;

    UriParamIter param_iter() const noexcept { return UriParamIter(params); }
    UriHeaderIter header_iter() const noexcept { return UriHeaderIter(headers); }

    // scheme ":" [user [":" password] "@"] host [":" port] [";" params] ["?" headers]
    std::string to_string() const;
};

// A tel URI or one of a scheme we do not read: the scheme and the text after
// the first colon, unparsed.
struct OpaqueUriRef {
    UriScheme scheme;
    std::string_view rest;
};

// Any URI read in place: the SIP form for sip and sips, the opaque form else.
struct UriRef {
    std::variant<SipUriRef, OpaqueUriRef> form;

    // Refuses bytes that are not UTF-8, then as `parse_str`.
    static std::expected<UriRef, UriError> parse(std::span<const std::uint8_t> bytes);
    static std::expected<UriRef, UriError> parse(std::string_view bytes);
    // `text` is taken as UTF-8 as it stands.
    static std::expected<UriRef, UriError> parse_str(std::string_view text);

    UriScheme scheme() const noexcept;
    // The SIP form, or nullptr for the opaque form.
    const SipUriRef* sip() const noexcept { return std::get_if<SipUriRef>(&form); }
    const OpaqueUriRef* opaque() const noexcept { return std::get_if<OpaqueUriRef>(&form); }

    // The SIP form as `SipUriRef::to_string`; the opaque form as scheme ":" rest.
    std::string to_string() const;
};

namespace uri {

// A pair of offsets (start, end) into a kept URI text.
struct Span {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::string_view of(std::string_view text) const noexcept { return text.substr(start, end - start); }
    friend bool operator==(const Span&, const Span&) = default;
};

// Where the parts of a URI lie in its text.
struct Parts {
    struct Sip {
        bool sips = false;
        std::optional<Span> user;
        std::optional<Span> password;
        UriHost::Kind host_kind = UriHost::Name;
        Span host_name;                        // `Name` hosts
        std::array<std::uint8_t, 16> addr{};  // address hosts, as in `UriHost`
        std::optional<std::uint16_t> port;
        Span params;
        Span headers;
    };
    struct Other {
        Span scheme;
        Span rest;
    };
    std::variant<Sip, Other> form;

    // The spans of `uri`, which must have been read from `text`. Nothing when a
    // part of `uri` lies outside `text` or `text` is 2^32 bytes or longer.
    static std::optional<Parts> of(const UriRef& uri, std::string_view text);
};

// The byte check every URI passes first: a control byte, a space, DEL, a double
// quote, "<" or ">" anywhere gives `IllegalByte`. Bytes from 0x80 pass.
std::expected<void, UriError> check_bytes(std::string_view text) noexcept;

// The text before the first ":" and the rest after it; `BadScheme` when there is
// no colon or the scheme is empty or holds a byte other than ASCII letters,
// digits, "+", "-" and ".".
std::expected<std::pair<std::string_view, std::string_view>, UriError> split_scheme(std::string_view text);
// sip, sips, tel (any case), else other with the name as written.
UriScheme classify_scheme(std::string_view name) noexcept;

// A host with an optional port, as in a sip URI or a Via sent-by.
std::expected<HostPort, UriError> parse_hostport(std::string_view text);
// "" gives no port; ":" then optional whitespace then 1+ digits up to 65535.
std::expected<std::optional<std::uint16_t>, UriError> parse_port(std::string_view text);

// Percent-decoded text: either the input itself (no "%" in it) or a decoded copy.
class Unescaped {
public:
    explicit Unescaped(std::string_view borrowed) : v_(borrowed) {}
    explicit Unescaped(std::string owned) : v_(std::move(owned)) {}
    std::string_view text() const noexcept {
        if (auto* s = std::get_if<std::string>(&v_)) return *s;
        return std::get<std::string_view>(v_);
    }
    bool borrowed() const noexcept { return std::holds_alternative<std::string_view>(v_); }

private:
    std::variant<std::string_view, std::string> v_;
};

// Plain percent-decoding: "%" and two hex digits (either case) become that byte;
// every other byte, a malformed escape included, stays.
Unescaped unescape(std::string_view text);

// The comparison form: escaped unreserved characters decoded, other escapes in
// upper case, a "%" that starts no escape written %25.
std::string decode_unreserved(std::string_view text);
// Both texts normalised by `decode_unreserved`, then compared byte for byte or,
// with `ignore_case`, without regard to ASCII case.
bool text_matches(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace uri

// An owned URI: its text copied once into shared immutable bytes, with the
// spans of its parts. Copies share the text.
class Uri {
public:
    // Refuses bytes that are not UTF-8, then as `parse_str`.
    static std::expected<Uri, UriError> parse(std::span<const std::uint8_t> bytes);
    static std::expected<Uri, UriError> parse(std::string_view bytes);
    // `TooLong` for 2^32 bytes or more, then the parse of `UriRef::parse_str`.
    static std::expected<Uri, UriError> parse_str(std::string_view text);
    // Keeps a text the engine rendered itself; a text that does not parse is
    // kept as an opaque URI with an empty scheme and the whole text as its rest.
    static Uri from_rendered(std::string_view text);
    // sip:anonymous@anonymous.invalid (RFC 3323 section 4.1.1.3).
    static Uri anonymous();

    UriRef as_uri_ref() const;
    std::optional<SipUriRef> sip() const;
    UriScheme scheme() const;

    // This URI as it may stand in a request line: without headers and without
    // a "method" parameter. Shares the text when nothing has to go.
    Uri as_request_uri() const;
    // RFC 3261 section 19.1.4.
    bool equivalent(const Uri& other) const;

    // The kept text, byte for byte.
    std::string_view text() const noexcept { return *text_; }
    std::string to_string() const { return *text_; }
    // Uri("...") with the text quoted and escaped.
    std::string debug() const;
    // Whether two values share one text (cloning does not copy).
    bool shares_text_with(const Uri& other) const noexcept { return text_ == other.text_; }

    // Byte-for-byte equality of the texts; equivalence is `equivalent`.
    friend bool operator==(const Uri& a, const Uri& b) noexcept { return a.text() == b.text(); }

private:
    Uri(std::shared_ptr<const std::string> text, uri::Parts parts) : text_(std::move(text)), parts_(parts) {}

    std::shared_ptr<const std::string> text_;
    uri::Parts parts_;
};

}  // namespace kelvor

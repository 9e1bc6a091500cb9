#pragma once
// Writers for every SIP message the engine sends. A builder holds typed field values,
// writes them in one fixed order with Content-Length last, and parses its own output
// strictly before handing it out, so nothing that leaves here can break framing.
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

// The fixed texts an IllegalValue carries.
inline constexpr std::string_view ILLEGAL_CR_LF = "a header value cannot hold CR or LF";
inline constexpr std::string_view ILLEGAL_URI_WHITESPACE = "the Request-URI holds whitespace";
inline constexpr std::string_view ILLEGAL_TAG = "a tag is a token";
inline constexpr std::string_view ILLEGAL_BODY_SIZE = "body does not fit in 32 bits";

struct BuildError {
    enum class Kind : std::uint8_t { MissingField, IllegalValue, OwnedField, NotWellFormed };
    Kind kind = Kind::MissingField;
    std::string text;    // MissingField, OwnedField: the name; IllegalValue: the fixed text
    ParseError error{};  // NotWellFormed only

    static BuildError missing_field(std::string_view name) { return {Kind::MissingField, std::string(name), {}}; }
    static BuildError illegal_value(std::string_view text) { return {Kind::IllegalValue, std::string(text), {}}; }
    static BuildError owned_field(std::string_view name) { return {Kind::OwnedField, std::string(name), {}}; }
    static BuildError not_well_formed(ParseError e) { return {Kind::NotWellFormed, {}, e}; }

    std::string message() const;
    friend bool operator==(const BuildError&, const BuildError&) = default;
};

std::ostream& operator<<(std::ostream& os, const BuildError& e);

// Text in storage that is overwritten with zeros when released.
using WipingText = std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>>;

// The value of one field.
struct Value {
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Number {
        std::uint32_t value = 0;
        friend bool operator==(const Number&, const Number&) = default;
    };
    // A CSeq: number, one space, method name.
    struct Sequence {
        std::uint32_t number = 0;
        Method method = Method::Known::Invite;
        friend bool operator==(const Sequence&, const Sequence&) = default;
    };
    // A name-addr followed by ";tag=" and the tag.
    struct Tagged {
        std::string text;
        std::string tag;
        friend bool operator==(const Tagged&, const Tagged&) = default;
    };

    // Text that carries a credential (a digest answer, a Bearer token): kept in
    // wiping storage, and a message built with it is wiped when released.
    struct Secret {
        crypto::SecureBuffer text;
        friend bool operator==(const Secret&, const Secret&) = default;
    };

    std::variant<Text, Number, Sequence, Tagged, Secret> v;

    static Value text(std::string_view t) { return {Text{std::string(t)}}; }
    static Value secret(std::string_view t) { return {Secret{crypto::SecureBuffer(t)}}; }
    bool is_secret() const noexcept { return std::holds_alternative<Secret>(v); }
    static Value number(std::uint32_t n) { return {Number{n}}; }
    static Value sequence(std::uint32_t n, Method m) { return {Sequence{n, std::move(m)}}; }
    static Value tagged(std::string_view t, std::string_view tag) {
        return {Tagged{std::string(t), std::string(tag)}};
    }
    friend bool operator==(const Value&, const Value&) = default;
};

// One (name, value) entry. An extension name is kept as owned text, so the entry
// outlives whatever the name was read from.
class FieldEntry {
public:
    FieldEntry(HeaderName name, Value value);

    HeaderName name() const noexcept {
        return known_ ? HeaderName(k_) : HeaderName::extension(ext_);
    }
    bool is(HeaderName::Known k) const noexcept { return known_ && k_ == k; }
    bool is_known() const noexcept { return known_; }

    Value value;

private:
    HeaderName::Known k_ = HeaderName::Known::Accept;
    bool known_ = true;
    std::string ext_;
};

// Header entries in the order they were added, the body and its content type.
// Content-Length is never an entry: it is always written from the body's length.
struct Fields {
    std::vector<FieldEntry> entries;
    // In wiping storage: a body may carry keys (SDES in a description).
    WipingText body;
    // The body carries key material: the message is written into wiping storage.
    bool body_is_secret = false;
    std::optional<std::string> content_type;

    Fields& add(HeaderName name, Value value) {
        entries.emplace_back(name, std::move(value));
        return *this;
    }
    bool contains(HeaderName name) const noexcept;
    // Whether an entry holds a Value::secret or the body is secret.
    bool carries_secret() const noexcept;
    // MissingField with `name_text` when no entry has the name.
    std::expected<void, BuildError> require(HeaderName name, std::string_view name_text) const;
    // Appends the header fields in their fixed order, Content-Type, Content-Length, the
    // blank line and the body. On failure the buffer holds a partial message.
    std::expected<void, BuildError> write_into(std::string& buffer) const;
};

class RequestBuilder {
public:
    RequestBuilder(Method method, std::string_view request_uri)
        : method(std::move(method)), request_uri(request_uri) {}

    Method method;
    std::string request_uri;
    Fields fields;

    RequestBuilder& add(HeaderName name, Value value) {
        fields.add(name, std::move(value));
        return *this;
    }
    // Appends a Max-Forwards entry; the builder never adds one by itself.
    RequestBuilder& max_forwards(std::uint32_t n) { return add(HeaderName::Known::MaxForwards, Value::number(n)); }

    std::expected<OwnedMessage, BuildError> build() const;
};

class ResponseBuilder {
public:
    explicit ResponseBuilder(StatusCode status) : status(status) {}

    // Copies the request's Via fields (each whole), then its first From, To, Call-ID and
    // CSeq fields, each as text; a missing one is simply not copied.
    static ResponseBuilder for_request(const RawMessage& request, StatusCode status);

    StatusCode status;
    std::optional<std::string> reason;
    Fields fields;

    ResponseBuilder& add(HeaderName name, Value value) {
        fields.add(name, std::move(value));
        return *this;
    }
    // Puts the tag on To unless a To entry already carries one, so a response inside a
    // dialog keeps the request's tag.
    ResponseBuilder& to_tag(std::string_view tag);

    // Whether Via, From, To, Call-ID and CSeq are there, as build() needs.
    bool has_mandatory_fields() const noexcept;
    // Needs Via, From, To, Call-ID and CSeq.
    std::expected<OwnedMessage, BuildError> build() const;
    // Needs only Via: answers requests that could only be partly read.
    std::expected<OwnedMessage, BuildError> build_refusal() const;
};

// One field: the name's long form (an extension name as given), ": ", the value, CRLF.
std::expected<void, BuildError> write_header(std::string& buffer, HeaderName name, const Value& value);

// Copies a value text, unfolding folds into one space; any other CR or LF is refused.
std::expected<void, BuildError> write_value(std::string& buffer, std::string_view text);

// Parses the written bytes strictly (65,535 bytes per message and per header value, 128
// fields) and keeps them as an OwnedMessage.
std::expected<OwnedMessage, BuildError> finish(std::string&& buffer);

// A compacted copy of a request, to fit it into a datagram: compact names, tight lists,
// and the fields named in `leave_out` dropped. The body is copied unchanged.
// `secret`: the message carries key material beyond its credentials (a secret body), so
// the compacted copy is kept in wiping storage whatever its fields.
std::expected<OwnedMessage, BuildError> compact_request(const RawMessage& message,
                                                        std::span<const HeaderName> leave_out, bool secret = false);

// Content-Length of a body of `size` bytes, refused at 2^32 bytes or more.
std::expected<std::uint32_t, BuildError> body_length(std::size_t size);

}  // namespace kelvor

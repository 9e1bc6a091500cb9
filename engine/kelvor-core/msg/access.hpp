#pragma once
// Typed access to a parsed message: field lookups by name (compact forms match their
// long forms), the single-valued headers the transaction and dialog layers read, the
// session description inside a body, and `validate`, the syntax check every accepted
// request passes. Nothing is cached; each field name was classified once, when the
// message was parsed, so lookups compare the ids kept in the slots.
//
// These are free functions over `RawMessage` (and `OwnedMessage`, through its raw view),
// so the message model stays a plain view; call them as `call_id(m)`, `validate(m)`.
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {

// Range-for over a Rust-style iterator that yields through `next()`. Iterating consumes
// the object it is called on.
template <class Derived, class T>
class NextRange {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        explicit iterator(Derived* src) : src_(src), cur_(src->next()) {}
        const T& operator*() const { return *cur_; }
        const T* operator->() const { return &*cur_; }
        iterator& operator++() {
            cur_ = src_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return !it.cur_; }

    private:
        Derived* src_ = nullptr;
        std::optional<T> cur_;
    };

    iterator begin() { return iterator(static_cast<Derived*>(this)); }
    std::default_sentinel_t end() const noexcept { return {}; }
};

// Every field in order as (name, value), both as written.
class RawHeaders : public NextRange<RawHeaders, std::pair<std::string_view, std::string_view>> {
public:
    explicit RawHeaders(const RawMessage& m) noexcept : bytes_(m.bytes), slots_(m.slots) {}
    std::optional<std::pair<std::string_view, std::string_view>> next() noexcept;

private:
    std::string_view bytes_;
    std::span<const HeaderSlot> slots_;
    std::size_t at_ = 0;
};

// The whole value texts of every field of one name, in order (not split at commas).
class HeaderValues : public NextRange<HeaderValues, std::string_view> {
public:
    HeaderValues(const RawMessage& m, HeaderName name) noexcept : bytes_(m.bytes), slots_(m.slots), name_(name) {}
    std::optional<std::string_view> next() noexcept;

private:
    std::string_view bytes_;
    std::span<const HeaderSlot> slots_;
    HeaderName name_;
    std::size_t at_ = 0;
};

// The values of one name: for each field of that name in order, the items of its value
// split at top-level commas, trimmed, empty items included.
class FieldValues : public NextRange<FieldValues, std::string_view> {
public:
    FieldValues(const RawMessage& m, HeaderName name) noexcept : fields_(m, name) {}
    std::optional<std::string_view> next() noexcept;

private:
    HeaderValues fields_;
    CommaList::iterator item_;
};

// The non-empty items of a FieldValues, for token-list headers (Supported, Require, Allow).
class TokenIter : public NextRange<TokenIter, std::string_view> {
public:
    explicit TokenIter(FieldValues values) noexcept : values_(values) {}
    std::optional<std::string_view> next() noexcept;
    // Whether any item equals `token` without regard to ASCII case. Leaves this iterator as it was.
    bool has(std::string_view token) const noexcept;

private:
    FieldValues values_;
};

// The Contact items, each read as a name-addr.
class ContactIter : public NextRange<ContactIter, std::expected<NameAddrRef, HeaderError>> {
public:
    explicit ContactIter(FieldValues values) noexcept : values_(values) {}
    std::optional<std::expected<NameAddrRef, HeaderError>> next();

private:
    FieldValues values_;
};

// What `contact` gives: the wildcard "*" or the entries.
struct Contacts {
    enum class Kind : std::uint8_t { Wildcard, Entries };
    Kind kind = Kind::Entries;
    ContactIter entries;  // yields nothing for Wildcard

    bool is_wildcard() const noexcept { return kind == Kind::Wildcard; }
};

// Why `validate` refused a message: the header error and the name of the field.
struct InvalidField {
    HeaderError error;
    std::string_view field;  // a fixed literal: "Request-URI", "Via", "Call-ID", ...

    // The field name, a colon and the header error's sentence.
    std::string message() const;
    friend bool operator==(const InvalidField&, const InvalidField&) = default;
};

std::ostream& operator<<(std::ostream& os, const InvalidField& e);

// ---------------------------------------------------------------------------------------
// Lookups by name

RawHeaders raw_headers(const RawMessage& m) noexcept;
std::optional<std::string_view> header(const RawMessage& m, HeaderName name) noexcept;
HeaderValues header_values(const RawMessage& m, HeaderName name) noexcept;
std::size_t header_count(const RawMessage& m, HeaderName name) noexcept;
FieldValues field_values(const RawMessage& m, HeaderName name) noexcept;
TokenIter tokens(const RawMessage& m, HeaderName name) noexcept;

// ---------------------------------------------------------------------------------------
// Single-valued headers: Missing when absent, UnexpectedRepeat when there are two fields.

std::expected<std::string_view, HeaderError> call_id(const RawMessage& m);
std::expected<CSeq, HeaderError> cseq(const RawMessage& m);
std::expected<NameAddrRef, HeaderError> from(const RawMessage& m);
std::expected<NameAddrRef, HeaderError> to(const RawMessage& m);
std::expected<Decimal, HeaderError> max_forwards(const RawMessage& m);
std::expected<Decimal, HeaderError> expires(const RawMessage& m);
std::expected<Decimal, HeaderError> content_length(const RawMessage& m);
std::expected<MediaTypeRef, HeaderError> content_type(const RawMessage& m);
std::expected<EventRef, HeaderError> event(const RawMessage& m);
std::expected<SubscriptionStateRef, HeaderError> subscription_state(const RawMessage& m);
std::expected<SipDate, HeaderError> date(const RawMessage& m);
// RFC 3262 section 7.1: 1 to 4,294,967,295.
std::expected<std::uint32_t, HeaderError> rseq(const RawMessage& m);

// Wildcard when "*" is the only Contact value; "*" beside other values is malformed.
std::expected<Contacts, HeaderError> contact(const RawMessage& m);

// The method under which the message's transaction is found: a response's CSeq method;
// a request's own method, with ACK found as INVITE.
std::expected<Method, HeaderError> transaction_lookup_method(const RawMessage& m);

// The session description the body carries: the whole body, or the first application/sdp
// part of a multipart body; empty when there is none.
std::string_view session_body(const RawMessage& m);

// The syntax check run on every request the endpoint accepts; responses pass through
// the same checks except the Request-URI and the CSeq method.
std::expected<void, InvalidField> validate(const RawMessage& m);

// The fields a received message is keyed by, as `validate` read them: the layers
// after it (transaction, merge and dialog keys) take them from here instead of
// reading From and To again. Views into the message.
struct KeyFields {
    std::string_view call_id;
    CSeq cseq;
    NameAddrRef from;
    NameAddrRef to;
};
// `validate`, giving what it read.
std::expected<KeyFields, InvalidField> validate_keyed(const RawMessage& m);

// Refuses a name-addr whose tag parameter is empty or not a token.
std::expected<NameAddrRef, HeaderError> tagged_by_a_token(std::expected<NameAddrRef, HeaderError> addr);

// Whether the slot's name classifies as `name`.
bool is_named(const RawMessage& m, const HeaderSlot& slot, HeaderName name) noexcept;
// The value of the only field of that name: Missing when none, UnexpectedRepeat when two or more.
std::expected<std::string_view, HeaderError> single_header(const RawMessage& m, HeaderName name);
// Calls f(value) for each comma-separated item of every field of that name, in order;
// f returns false to stop.
template <class F>
void each_value(const RawMessage& m, HeaderName name, F&& f) {
    for (const HeaderSlot& s : m.slots) {
        if (!is_named(m, s, name)) continue;
        for (std::string_view item : CommaList(m.value(s)))
            if (!f(item)) return;
    }
}
// The first comma-separated entry of the first Via field.
std::optional<std::string_view> top_via(const RawMessage& m) noexcept;
// The start-line method of a request; an unreadable one reads as an extension method
// with empty text.
Method method_or_empty(const RawMessage& m);

// ---------------------------------------------------------------------------------------
// The owned form: lookups by name text, and every accessor through the raw view. The
// views handed out borrow the owned message's bytes.

// The whole values of the fields of that name; empty when the name is not a field name.
std::vector<std::string_view> header_values(const OwnedMessage& m, std::string_view name);
std::optional<std::string_view> header(const OwnedMessage& m, std::string_view name);

inline RawHeaders raw_headers(const OwnedMessage& m) noexcept { return raw_headers(m.raw()); }
inline std::optional<std::string_view> header(const OwnedMessage& m, HeaderName n) noexcept { return header(m.raw(), n); }
inline HeaderValues header_values(const OwnedMessage& m, HeaderName n) noexcept { return header_values(m.raw(), n); }
inline std::size_t header_count(const OwnedMessage& m, HeaderName n) noexcept { return header_count(m.raw(), n); }
inline FieldValues field_values(const OwnedMessage& m, HeaderName n) noexcept { return field_values(m.raw(), n); }
inline TokenIter tokens(const OwnedMessage& m, HeaderName n) noexcept { return tokens(m.raw(), n); }
inline auto call_id(const OwnedMessage& m) { return call_id(m.raw()); }
inline auto cseq(const OwnedMessage& m) { return cseq(m.raw()); }
inline auto from(const OwnedMessage& m) { return from(m.raw()); }
inline auto to(const OwnedMessage& m) { return to(m.raw()); }
inline auto max_forwards(const OwnedMessage& m) { return max_forwards(m.raw()); }
inline auto expires(const OwnedMessage& m) { return expires(m.raw()); }
inline auto content_length(const OwnedMessage& m) { return content_length(m.raw()); }
inline auto content_type(const OwnedMessage& m) { return content_type(m.raw()); }
inline auto event(const OwnedMessage& m) { return event(m.raw()); }
inline auto subscription_state(const OwnedMessage& m) { return subscription_state(m.raw()); }
inline auto date(const OwnedMessage& m) { return date(m.raw()); }
inline auto rseq(const OwnedMessage& m) { return rseq(m.raw()); }
inline auto contact(const OwnedMessage& m) { return contact(m.raw()); }
inline auto transaction_lookup_method(const OwnedMessage& m) { return transaction_lookup_method(m.raw()); }
inline std::string_view session_body(const OwnedMessage& m) { return session_body(m.raw()); }
inline std::expected<void, InvalidField> validate(const OwnedMessage& m) { return validate(m.raw()); }

}  // namespace kelvor

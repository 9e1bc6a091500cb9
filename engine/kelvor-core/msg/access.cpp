/*
 * Turns the header slots of a parsed message into typed values. Matching a slot to a name feeds
 * two routes: a single-value look-up that refuses a second field before anything is parsed, and a
 * chain of pull iterators that goes from slots to whole values, then to comma items, then to
 * tokens or contacts. Validation draws on both in a fixed order, stops at the first failure and
 * hands back the fields it has already read. Slots left unclassified are matched by their name
 * text on either route, so the matching rules in `slot_is`, `single`, `HeaderValues` and `Present`
 * have to stay in step.
 */
#include "kelvor-core/msg/access.hpp"

#include <array>

#include "kelvor-core/msg/multipart.hpp"

namespace kelvor {

namespace {

using K = HeaderName::Known;

// Called for every slot on every lookup: the id comparison settles all but slots the
// parser did not classify and extension names.
inline bool slot_is(std::string_view bytes, const HeaderSlot& slot, const HeaderName& wanted) noexcept {
    const HeaderId want = wanted.is_known() ? header_id(wanted.known()) : HeaderId::Extension;
    // All extension names share one id, so equal ids settle the match only for a known name; two
    // extension names still need their texts compared, without regard to ASCII case.
    if (slot.id == want) return want != HeaderId::Extension || ascii_iequals(slot.name.read(bytes), wanted.as_str());
    if (slot.id != HeaderId::Unclassified) return false;
    // Only an unclassified slot gets this far. Its name is classified now, and bytes that form no
    // header name match nothing.
    const auto name = HeaderName::from_bytes(slot.name.read(bytes));
    return name && *name == wanted;
}

// The value of the one field of that name. A known name is looked for by the id the
// parser kept, with a slot it did not classify read by its name.
std::expected<std::string_view, HeaderError> single(const RawMessage& m, HeaderName name) noexcept {
    const HeaderSlot* found = nullptr;
    if (name.is_known()) {
        const HeaderId want = header_id(name.known());
        for (const HeaderSlot& slot : m.slots) {
            // For a known name the id decides. `slot_is` runs only on an unclassified slot, so the
            // usual walk reads no name text.
            if (slot.id != want && (slot.id != HeaderId::Unclassified || !slot_is(m.bytes, slot, name))) continue;
            // The walk goes on after the first match just to find this case: two fields are an
            // error even when their values are the same.
            if (found) return std::unexpected(HeaderError::unexpected_repeat());
            found = &slot;
        }
    } else {
        for (const HeaderSlot& slot : m.slots) {
            if (!slot_is(m.bytes, slot, name)) continue;
            if (found) return std::unexpected(HeaderError::unexpected_repeat());
            found = &slot;
        }
    }
    if (!found) return std::unexpected(HeaderError::missing());
    return m.value(*found);
}

// Errors of the look-up pass through unchanged, so a caller can tell a missing or repeated field
// from one whose value does not parse.
template <class T>
std::expected<T, HeaderError> single_parsed(const RawMessage& m, HeaderName name) {
    auto v = single(m, name);
    if (!v) return std::unexpected(v.error());
    return T::parse(*v);
}

std::expected<Decimal, HeaderError> single_decimal(const RawMessage& m, HeaderName name) {
    auto v = single(m, name);
    if (!v) return std::unexpected(v.error());
    return digits(*v);
}

// The field name is kept as a view, not copied, so callers pass a string literal.
std::unexpected<InvalidField> invalid(HeaderError e, std::string_view field) {
    return std::unexpected(InvalidField{e, field});
}

// A sip or sips Request-URI written with a "?" after its host part carries headers,
// even an empty set of them.
bool has_header_part(const SipUriRef& uri, std::string_view text) noexcept {
    // The parsed header list cannot show a bare "?", hence the search of the text. It starts after
    // the first "@" because a user part may itself hold a "?": "sip:a?b@h" leaves "h" and gives
    // false, "sip:a@h?" leaves "h?" and gives true. Without an "@" the whole text is searched.
    if (!uri.headers.empty()) return true;
    const std::size_t at = text.find('@');
    const std::string_view host_part = at == std::string_view::npos ? text : text.substr(at + 1);
    return host_part.find('?') != std::string_view::npos;
}

// Which known fields a message has, and where the first of each stands, read in one
// pass, so validation skips the look-ups of fields it lacks and finds a single-valued
// field without reading the slots again. A slot the parser did not classify may hold any
// name: then each name is looked up.
class Present {
public:
    explicit Present(const RawMessage& m) noexcept : m_(m) {
        for (std::size_t i = 0; i < m.slots.size(); ++i) {
            const HeaderSlot& slot = m.slots[i];
            if (slot.id == HeaderId::Unclassified) {
                unclassified_ = true;
                // Stopping here leaves the tables half filled, which is why `has` and
                // `single_value` test `unclassified_` before they read them.
                return;
            }
            const auto id = static_cast<std::uint8_t>(slot.id);
            // One bit for each id over four 64-bit words, enough for any 8-bit id: id 70 goes to
            // word 1, bit 6.
            bits_[id >> 6] |= std::uint64_t{1} << (id & 63);
            if (id < kKnownIds) {
                if (count_[id] == 0) first_[id] = static_cast<std::uint32_t>(i);
                // The count stops at 2, which is all that "repeated" needs. Left to run, 256
                // fields of one name would wrap the byte to 0 and read as missing.
                if (count_[id] < 2) ++count_[id];
            }
        }
    }
    bool has(K name) const noexcept {
        if (unclassified_) return header(m_, name).has_value();
        const auto id = static_cast<std::uint8_t>(header_id(name));
        return (bits_[id >> 6] >> (id & 63)) & 1;
    }
    // What `single` gives for that name.
    std::expected<std::string_view, HeaderError> single_value(K name) const noexcept {
        if (unclassified_) return single(m_, name);
        const auto id = static_cast<std::uint8_t>(header_id(name));
        if (count_[id] == 0) return std::unexpected(HeaderError::missing());
        if (count_[id] > 1) return std::unexpected(HeaderError::unexpected_repeat());
        // `first_` starts as zeros, so an entry means something only once the count is known to be
        // 1; slot 0 would otherwise pass for a find.
        return m_.value(m_.slots[first_[id]]);
    }

private:
    // `single_value` indexes the arrays by id without a bounds check, so the id of any known name
    // must be below this.
    static constexpr std::size_t kKnownIds = HeaderName::known_count + 1;
    // Held by reference: the message has to outlive this object.
    const RawMessage& m_;
    std::array<std::uint64_t, 4> bits_{};
    std::array<std::uint8_t, kKnownIds> count_{};
    std::array<std::uint32_t, kKnownIds> first_{};
    bool unclassified_ = false;
};

// The second half of `single_parsed`, for a value already looked up. Validation passes it what
// `Present` found, and hands it to `check` as the reader.
template <class T>
std::expected<T, HeaderError> parsed_value(std::expected<std::string_view, HeaderError> v) {
    if (!v) return std::unexpected(v.error());
    return T::parse(*v);
}

std::expected<Decimal, HeaderError> decimal_value(std::expected<std::string_view, HeaderError> v) {
    if (!v) return std::unexpected(v.error());
    return digits(*v);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Iterators

std::optional<std::pair<std::string_view, std::string_view>> RawHeaders::next() noexcept {
    if (at_ >= slots_.size()) return std::nullopt;
    const HeaderSlot& s = slots_[at_++];
    return std::pair{s.name.read(bytes_), s.value.read(bytes_)};
}

std::optional<std::string_view> HeaderValues::next() noexcept {
    const HeaderId want = name_.is_known() ? header_id(name_.known()) : HeaderId::Extension;
    while (at_ < slots_.size()) {
        // The position moves past the slot before the match is tested, so the next call resumes
        // after a hit instead of returning it again.
        const HeaderSlot& s = slots_[at_++];
        // A known name's slots are found by id alone, but for those the parser left unread.
        if (s.id == want ? want != HeaderId::Extension || slot_is(bytes_, s, name_)
                         : s.id == HeaderId::Unclassified && slot_is(bytes_, s, name_))
            return s.value.read(bytes_);
    }
    return std::nullopt;
}

std::optional<std::string_view> FieldValues::next() noexcept {
    // A default iterator marks the end of a list and is also how `item_` starts, so the first call
    // and a finished field take the same path: load the next field. It is a loop because a field
    // may yield no item. Fields "a, b" and "c" give a, b, c.
    while (item_ == CommaList::iterator()) {
        auto value = fields_.next();
        if (!value) return std::nullopt;
        item_ = CommaList(*value).begin();
    }
    const std::string_view item = *item_;
    ++item_;
    return item;
}

// Empty items are passed over here, so "a,,b" gives a and b, while `FieldValues` gives three
// items.
std::optional<std::string_view> TokenIter::next() noexcept {
    while (auto item = values_.next())
        if (!item->empty()) return item;
    return std::nullopt;
}

bool TokenIter::has(std::string_view token) const noexcept {
    // The search runs on a copy taken at the current position: tokens already drawn from this
    // iterator are not seen.
    TokenIter copy = *this;
    while (auto item = copy.next())
        if (ascii_iequals(*item, token)) return true;
    return false;
}

// Two layers of result: the outer one empty means the end, an error inside means this one entry is
// malformed. The walk can go on after an error.
std::optional<std::expected<NameAddrRef, HeaderError>> ContactIter::next() {
    auto item = values_.next();
    if (!item) return std::nullopt;
    return NameAddrRef::parse(*item);
}

std::string InvalidField::message() const { return std::string(field) + ": " + error.message(); }

std::ostream& operator<<(std::ostream& os, const InvalidField& e) { return os << e.message(); }

// ---------------------------------------------------------------------------------------
// Lookups by name

RawHeaders raw_headers(const RawMessage& m) noexcept { return RawHeaders(m); }

// Takes the first field of that name and ignores repeats, unlike `single`. The value is whole, not
// split at commas.
std::optional<std::string_view> header(const RawMessage& m, HeaderName name) noexcept {
    return HeaderValues(m, name).next();
}

HeaderValues header_values(const RawMessage& m, HeaderName name) noexcept { return HeaderValues(m, name); }

// Counts fields, not items: one Via field holding two entries counts as 1.
std::size_t header_count(const RawMessage& m, HeaderName name) noexcept {
    std::size_t n = 0;
    for (const HeaderSlot& slot : m.slots)
        if (slot_is(m.bytes, slot, name)) ++n;
    return n;
}

FieldValues field_values(const RawMessage& m, HeaderName name) noexcept { return FieldValues(m, name); }

TokenIter tokens(const RawMessage& m, HeaderName name) noexcept { return TokenIter(FieldValues(m, name)); }

std::vector<std::string_view> header_values(const OwnedMessage& m, std::string_view name) {
    std::vector<std::string_view> out;
    // Text that cannot be a field name gives the same empty result as a field that is absent.
    const auto wanted = HeaderName::from_bytes(name);
    if (!wanted) return out;
    for (std::string_view v : HeaderValues(m.raw(), *wanted)) out.push_back(v);
    return out;
}

std::optional<std::string_view> header(const OwnedMessage& m, std::string_view name) {
    const auto wanted = HeaderName::from_bytes(name);
    if (!wanted) return std::nullopt;
    return header(m.raw(), *wanted);
}

// ---------------------------------------------------------------------------------------
// Single-valued headers

std::expected<std::string_view, HeaderError> call_id(const RawMessage& m) {
    auto v = single(m, K::CallId);
    if (!v) return v;
    // `validate_keyed` trims in the same way, so the Call-ID it hands on as a key equals the one
    // read here.
    return trim_lws(*v);
}

std::expected<CSeq, HeaderError> cseq(const RawMessage& m) { return single_parsed<CSeq>(m, K::CSeq); }

std::expected<NameAddrRef, HeaderError> tagged_by_a_token(std::expected<NameAddrRef, HeaderError> addr) {
    if (!addr) return addr;
    // A name-addr without a tag passes. A caller that needs one must look for it.
    if (auto tag = addr->params().find("tag")) {
        if (!tag->value || !is_token(*tag->value)) return std::unexpected(HeaderError::malformed("a tag is a token"));
    }
    return addr;
}

std::expected<NameAddrRef, HeaderError> from(const RawMessage& m) {
    return tagged_by_a_token(single_parsed<NameAddrRef>(m, K::From));
}

std::expected<NameAddrRef, HeaderError> to(const RawMessage& m) {
    return tagged_by_a_token(single_parsed<NameAddrRef>(m, K::To));
}

// Success means the text was read as digits; the `value` inside may still be empty and has to be
// tested before use, as `rseq` does.
std::expected<Decimal, HeaderError> max_forwards(const RawMessage& m) { return single_decimal(m, K::MaxForwards); }
std::expected<Decimal, HeaderError> expires(const RawMessage& m) { return single_decimal(m, K::Expires); }
// Reads the number only; it is not compared with the length of the body.
std::expected<Decimal, HeaderError> content_length(const RawMessage& m) {
    return single_decimal(m, K::ContentLength);
}

std::expected<MediaTypeRef, HeaderError> content_type(const RawMessage& m) {
    return single_parsed<MediaTypeRef>(m, K::ContentType);
}

std::expected<EventRef, HeaderError> event(const RawMessage& m) { return single_parsed<EventRef>(m, K::Event); }

std::expected<SubscriptionStateRef, HeaderError> subscription_state(const RawMessage& m) {
    return single_parsed<SubscriptionStateRef>(m, K::SubscriptionState);
}

std::expected<SipDate, HeaderError> date(const RawMessage& m) { return single_parsed<SipDate>(m, K::Date); }

std::expected<std::uint32_t, HeaderError> rseq(const RawMessage& m) {
    auto d = single_decimal(m, K::RSeq);
    if (!d) return std::unexpected(d.error());
    // Digits without a usable value and the value 0 are both refused, so the dereference below
    // always has a number from 1 up.
    if (!d->value || *d->value == 0) return std::unexpected(HeaderError::out_of_range());
    return *d->value;
}

std::expected<Contacts, HeaderError> contact(const RawMessage& m) {
    // A wildcard needs a '*' byte; without one the values need not be split here as
    // well as by the caller's walk.
    bool any_star = false;
    for (HeaderValues fields(m, K::Contact); auto v = fields.next();)
        if (v->find('*') != std::string_view::npos) any_star = true;
    // A message with no Contact also leaves here, with entries that yield nothing and no error.
    // Malformed entries are not noticed in this function; they show up when the caller walks them.
    if (!any_star) return Contacts{Contacts::Kind::Entries, ContactIter(FieldValues(m, K::Contact))};

    // A "*" byte may be part of a URI, as in "<sip:*21@h>", so the items are now compared whole.
    // That one gives count 1 and no star, and ends as entries.
    std::size_t count = 0;
    bool star = false;
    FieldValues values(m, K::Contact);
    while (auto v = values.next()) {
        ++count;
        if (trim_lws(*v) == "*") star = true;
    }
    if (star) {
        // The count runs over every Contact field and includes empty items, so two fields of "*"
        // each are refused just as "*" beside an address is.
        if (count != 1) return std::unexpected(HeaderError::malformed("Contact: * is the whole field or nothing"));
        // Built over an empty message, so a caller that walks the entries without asking for the
        // kind gets none.
        return Contacts{Contacts::Kind::Wildcard, ContactIter(FieldValues(RawMessage{}, K::Contact))};
    }
    return Contacts{Contacts::Kind::Entries, ContactIter(FieldValues(m, K::Contact))};
}

std::expected<Method, HeaderError> transaction_lookup_method(const RawMessage& m) {
    if (!m.is_request()) {
        // A response's start line has no method, so a CSeq that cannot be read makes the look-up
        // fail.
        auto c = cseq(m);
        if (!c) return std::unexpected(c.error());
        return std::move(c->method);
    }
    // A request always has a method (an unreadable token reads as an extension).
    Method method = *m.method();
    // The ACK to a failed INVITE belongs to the INVITE's transaction and must find it. Other
    // methods, CANCEL among them, keep their own.
    if (method.is(Method::Known::Ack)) return Method(Method::Known::Invite);
    return method;
}

std::string_view session_body(const RawMessage& m) {
    const std::string_view body = m.body();
    auto ct = content_type(m);
    // Any failure to read Content-Type, be it absent, repeated or malformed, gives the whole body.
    if (!ct) return body;
    if (ct->is("application", "sdp")) return body;
    if (!ascii_iequals(ct->type, "multipart")) return {};
    msg::multipart::Limits limits = msg::multipart::DEFAULT_LIMITS;
    // Tested before the parts are read, so an oversized body costs no parsing. It gives an empty
    // result, which callers cannot tell from a body without a session description.
    if (body.size() > limits.max_body_bytes) return {};
    auto level = msg::multipart::Reader::level(limits, *ct, body, 1);
    if (!level) return {};
    const BodyPart* sdp = level->find("application", "sdp");
    return sdp ? sdp->body : std::string_view();
}

// ---------------------------------------------------------------------------------------
// Validation

std::expected<void, InvalidField> validate(const RawMessage& m) {
    auto keyed = validate_keyed(m);
    if (!keyed) return std::unexpected(keyed.error());
    return {};
}

// The order of the checks decides which field is named when several are bad: the first failure
// returns at once. The optional headers come last.
std::expected<KeyFields, InvalidField> validate_keyed(const RawMessage& m) {
    const Present present(m);
    // 1. Request-URI
    if (auto* line = std::get_if<RequestLine>(&m.start_line)) {
        const std::string_view text = m.text(line->uri);
        auto uri = UriRef::parse(text);
        if (!uri) return invalid(HeaderError::malformed("URI"), "Request-URI");
        // Only sip and sips URIs get this test; for another scheme `sip()` gives null and parsing
        // is enough.
        if (const SipUriRef* sip = uri->sip(); sip && has_header_part(*sip, text))
            return invalid(HeaderError::malformed("a Request-URI carries no headers"), "Request-URI");
    }

    // 2. Via
    {
        // Via may repeat and hold lists, so every entry of every field is parsed. A missing Via
        // shows only as a loop that never ran.
        bool any = false;
        FieldValues vias(m, K::Via);
        while (auto v = vias.next()) {
            any = true;
            if (auto via = ViaRef::parse(*v); !via) return invalid(via.error(), "Via");
        }
        if (!any) return invalid(HeaderError::missing(), "Via");
    }

    // 3. Call-ID, as `call_id` reads it
    auto id_value = present.single_value(K::CallId);
    if (!id_value) return invalid(id_value.error(), "Call-ID");
    const std::string_view id = trim_lws(*id_value);

    // 4. CSeq. A start-line method reads as the Method of its text, and two Methods are
    // equal exactly when their texts are: the texts are compared.
    auto c = parsed_value<CSeq>(present.single_value(K::CSeq));
    if (!c) return invalid(c.error(), "CSeq");
    if (const auto* line = std::get_if<RequestLine>(&m.start_line)) {
        // The comparison is byte for byte, so case counts: a start line with INVITE and a CSeq of
        // "1 invite" do not agree.
        if (c->method.as_str() != m.text(line->method))
            return invalid(HeaderError::malformed("CSeq names a different method than the start line"), "CSeq");
    }

    // 5, 6. From, To, as `from` and `to` read them
    auto f = tagged_by_a_token(parsed_value<NameAddrRef>(present.single_value(K::From)));
    if (!f) return invalid(f.error(), "From");
    auto t = tagged_by_a_token(parsed_value<NameAddrRef>(present.single_value(K::To)));
    if (!t) return invalid(t.error(), "To");

    // 7. Contact
    {
        auto contacts = contact(m);
        if (!contacts) return invalid(contacts.error(), "Contact");
        // `contact` splits but does not parse, so the entries are walked here to bring out errors.
        // A wildcard yields none and passes, as does a message without Contact.
        while (auto entry = contacts->entries.next())
            if (!*entry) return invalid(entry->error(), "Contact");
    }

    // 8. Route, then Record-Route
    for (auto [name, field] : {std::pair{K::Route, std::string_view("Route")},
                               std::pair{K::RecordRoute, std::string_view("Record-Route")}}) {
        if (!present.has(name)) continue;
        FieldValues routes(m, name);
        while (auto v = routes.next())
            if (auto r = RouteRef::parse(*v); !r) return invalid(r.error(), field);
    }

    // 9. Authorization headers, whole values
    for (auto [name, field] : {std::pair{K::WWWAuthenticate, std::string_view("WWW-Authenticate")},
                               std::pair{K::ProxyAuthenticate, std::string_view("Proxy-Authenticate")},
                               std::pair{K::Authorization, std::string_view("Authorization")},
                               std::pair{K::ProxyAuthorization, std::string_view("Proxy-Authorization")}}) {
        if (!present.has(name)) continue;
        // Whole values, because commas also separate the parameters inside one: splitting `Digest
        // realm="a", nonce="b"` would leave `nonce="b"` to be parsed as a value of its own.
        HeaderValues values(m, name);
        while (auto v = values.next())
            if (auto a = Auth::parse(*v); !a) return invalid(a.error(), field);
    }

    // 10. Optional single-valued headers: checked only when present, as their accessors
    // read them.
    const auto check = [&](K name, std::string_view field, auto read) -> std::expected<void, InvalidField> {
        // Absence passes, but a repeat does not: with two Expires fields `has` is true and
        // `single_value` then gives the repeat error.
        if (!present.has(name)) return {};
        if (auto r = read(present.single_value(name)); !r) return invalid(r.error(), field);
        return {};
    };
    if (auto r = check(K::MaxForwards, "Max-Forwards", decimal_value); !r) return std::unexpected(r.error());
    if (auto r = check(K::Expires, "Expires", decimal_value); !r) return std::unexpected(r.error());
    if (auto r = check(K::ContentLength, "Content-Length", decimal_value); !r) return std::unexpected(r.error());
    if (auto r = check(K::ContentType, "Content-Type", parsed_value<MediaTypeRef>); !r) return std::unexpected(r.error());
    if (auto r = check(K::Date, "Date", parsed_value<SipDate>); !r) return std::unexpected(r.error());
    // The parsed values are moved out, so a check that needs them has to stand above this line.
    // Event, Subscription-State and RSeq are not read in this function; a fault in them appears
    // when their accessor is called.
    return KeyFields{id, std::move(*c), std::move(*f), std::move(*t)};
}

// Gives code outside this file, such as the `each_value` template in the header, the matching rule
// that `slot_is` keeps private here.
bool is_named(const RawMessage& m, const HeaderSlot& slot, HeaderName name) noexcept {
    return slot_is(m.bytes, slot, name);
}

// Same outcomes as `single`, reached by putting each slot through `is_named`.
std::expected<std::string_view, HeaderError> single_header(const RawMessage& m, HeaderName name) {
    std::optional<std::string_view> found;
    for (const HeaderSlot& s : m.slots) {
        if (!is_named(m, s, name)) continue;
        if (found) return std::unexpected(HeaderError::unexpected_repeat());
        found = m.value(s);
    }
    if (!found) return std::unexpected(HeaderError::missing());
    return *found;
}

std::optional<std::string_view> top_via(const RawMessage& m) noexcept {
    auto v = header(m, HeaderName::Known::Via);
    if (!v) return std::nullopt;
    // Returns on the first pass: only the top entry is wanted, and it is handed back as text, not
    // parsed. Later Via fields are not looked at, even when the first yields no item.
    for (std::string_view item : CommaList(*v)) return item;
    return std::nullopt;
}

Method method_or_empty(const RawMessage& m) {
    if (auto method = m.method()) return *method;
    // Methods are equal only when their texts are, so the empty one matches no named method and
    // callers can compare it without testing for absence.
    return Method::extension("");
}

}  // namespace kelvor

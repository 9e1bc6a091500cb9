/*
 * Turns typed header values into SIP requests and responses, and makes shorter copies of existing
 * requests. Each build() checks that its needed fields are present, composes the start line and
 * passes it with the fields to write_message, which picks plain or wiping storage. put_fields then
 * writes the fields through put_header and put_value, where line breaks are unfolded or refused.
 * Every finished message, compacted ones included, ends in finish_as, which parses the written
 * bytes again and returns an owned copy. Errors come back as BuildError values, and a buffer that
 * was being filled may then hold partial output.
 */
#include "kelvor-core/msg/builder.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {

namespace {

using K = HeaderName::Known;

// Names written first, in this order; everything else follows in the order added.
constexpr std::array<K, 9> kLeadingOrder{K::Via,  K::Route,  K::RecordRoute, K::MaxForwards, K::From,
                                         K::To,   K::CallId, K::CSeq,        K::Contact};

// put_fields relies on this in its second pass to skip what the first pass wrote. Both passes read
// kLeadingOrder, so a name added there moves to the front without being written twice.
constexpr bool is_leading(K k) noexcept {
    for (K l : kLeadingOrder)
        if (l == k) return true;
    return false;
}

// The limits a built message must meet: a value may use the whole message size.
constexpr ParseLimits kFinishLimits{65535, 65535, 128};

// string_view::find_first_of calls memchr over the set once per byte of the text; a
// plain scan is several times faster on header-sized values.
std::size_t find_break(std::string_view t, std::size_t from = 0) noexcept {
    // A `from` at or past the end gives npos, so put_value can resume right after a fold that ends
    // the text.
    for (std::size_t i = from; i < t.size(); ++i)
        if (t[i] == '\r' || t[i] == '\n') return i;
    return std::string_view::npos;
}

bool has_cr_or_lf(std::string_view t) noexcept { return find_break(t) != std::string_view::npos; }

// A field name that is not a token would be read back as some other field (a ":" in
// it) or, with a line break in it, as a field of its own; refuse both.
std::expected<void, BuildError> check_name(std::string_view name, std::size_t at) {
    // The order of the two tests only picks the error: a name with CR or LF also fails is_token,
    // but is reported as an illegal value rather than as a bad header line.
    if (is_token(name)) return {};
    if (has_cr_or_lf(name)) return std::unexpected(BuildError::illegal_value(ILLEGAL_CR_LF));
    // `at` is the offset in the output where the field would have started, not a position in any
    // source message. It is clamped, not wrapped, to 32 bits: 5,000,000,000 is reported as
    // 4,294,967,295.
    return std::unexpected(BuildError::not_well_formed(
        ParseError::bad_header_line(static_cast<std::uint32_t>(std::min<std::size_t>(at, UINT32_MAX)))));
}

// The letter a compacted request uses for a name, or '\0' to keep the name as it stood.
char compact_letter(const std::optional<HeaderName>& name) noexcept {
    // An empty optional is a name that from_bytes refused; it gets no letter, like an extension
    // name or a known name outside the switch.
    if (!name || !name->is_known()) return '\0';
    switch (name->known()) {
        case K::CallId: return 'i';
        case K::Contact: return 'm';
        case K::ContentEncoding: return 'e';
        case K::ContentLength: return 'l';
        case K::ContentType: return 'c';
        case K::From: return 'f';
        case K::Subject: return 's';
        case K::Supported: return 'k';
        case K::To: return 't';
        case K::Via: return 'v';
        default: return '\0';
    }
}

// Option-tag and method lists whose items hold no commas of their own.
bool is_tight_list(const std::optional<HeaderName>& name) noexcept {
    if (!name || !name->is_known()) return false;
    switch (name->known()) {
        case K::Allow: case K::ProxyRequire: case K::Require: case K::Supported: case K::Unsupported:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

std::string BuildError::message() const {
    // Only NotWellFormed reads `error`; the other kinds build their message from `text`.
    switch (kind) {
        case Kind::MissingField: return text + " is required";
        case Kind::IllegalValue: return "illegal value: " + text;
        case Kind::OwnedField: return text + " is written here and is not taken by name";
        case Kind::NotWellFormed: return "the built message does not parse: " + error.message();
    }
    return {};
}

std::ostream& operator<<(std::ostream& os, const BuildError& e) { return os << e.message(); }

std::expected<std::uint32_t, BuildError> body_length(std::size_t size) {
    // The widening keeps the comparison meaningful where size_t is itself 32 bits. A size of
    // 4,294,967,295 is accepted and 4,294,967,296 is refused.
    if (static_cast<std::uint64_t>(size) > UINT32_MAX)
        return std::unexpected(BuildError::illegal_value(ILLEGAL_BODY_SIZE));
    return static_cast<std::uint32_t>(size);
}

// ---------------------------------------------------------------------------------------
// Writing values and fields

FieldEntry::FieldEntry(HeaderName name, Value v) : value(std::move(v)), known_(name.is_known()) {
    // Only one of k_ and ext_ carries the name. For an extension k_ stays at its default, Accept,
    // which is why is() tests known_ first: without that an extension entry would match Accept.
    if (known_)
        k_ = name.known();
    else
        ext_ = std::string(name.as_str());
}

// ---------------------------------------------------------------------------------------
// Writing values and fields, into a plain string or into wiping storage

namespace {

// A message that carries a credential or a secret body is written into WipingText,
// wiped whenever it is released, growth included.

template <class Buffer>
std::expected<void, BuildError> put_value(Buffer& buffer, std::string_view text) {
    // Copies the text piece by piece, from one fold to the next. "a\r\n \tb" becomes "a b": the
    // break and the whole run of blanks after it turn into one space. Blanks before the break are
    // kept, so "a \r\n b" comes out with two spaces.
    std::size_t i = 0;
    for (;;) {
        const std::size_t brk = find_break(text, i);
        if (brk == std::string_view::npos) {
            buffer.append(text.substr(i));
            return {};
        }
        buffer.append(text.substr(i, brk - i));
        std::size_t after = brk + 1;
        // CR counts only as the first half of CRLF, so a lone CR is refused even before a blank. A
        // lone LF skips this test and is accepted as a fold if a blank follows it.
        if (text[brk] == '\r') {
            if (after >= text.size() || text[after] != '\n')
                return std::unexpected(BuildError::illegal_value(ILLEGAL_CR_LF));
            ++after;
        }
        // A break with no blank after it would end the field and let the rest be read as a new
        // one. A break at the very end of the text is refused for the same reason. The text before
        // it is already in the buffer by then.
        if (after >= text.size() || (text[after] != ' ' && text[after] != '\t'))
            return std::unexpected(BuildError::illegal_value(ILLEGAL_CR_LF));
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
        buffer.push_back(' ');
        i = after;
    }
}

// Writes one whole field, or fails partway with the name and perhaps part of the value already
// appended. Callers give up on the buffer at the first error and do not roll it back. Only
// extension names need check_name, since a known name's text does not come from the caller.
template <class Buffer>
std::expected<void, BuildError> put_header(Buffer& buffer, HeaderName name, const Value& value) {
    const std::string_view n = name.as_str();
    if (!name.is_known())
        if (auto ok = check_name(n, buffer.size()); !ok) return ok;
    buffer.append(n);
    buffer.append(": ");
    if (auto* t = std::get_if<Value::Text>(&value.v)) {
        if (auto ok = put_value(buffer, t->text); !ok) return ok;
    } else if (auto* num = std::get_if<Value::Number>(&value.v)) {
        append_decimal(buffer, num->value);
    } else if (auto* s = std::get_if<Value::Sequence>(&value.v)) {
        append_decimal(buffer, s->number);
        buffer.push_back(' ');
        // An extension method is free text; a line break in it would start a new field.
        if (auto ok = put_value(buffer, s->method.as_str()); !ok) return ok;
    } else if (auto* secret = std::get_if<Value::Secret>(&value.v)) {
        if (auto ok = put_value(buffer, secret->text.view()); !ok) return ok;
    } else {
        const auto& tg = std::get<Value::Tagged>(value.v);
        // A tag such as "a;b" would add a second parameter to the field, so it must be a token. It
        // is tested before the text is written and appended without put_value, because a token
        // holds no line break.
        if (!is_token(tg.tag)) return std::unexpected(BuildError::illegal_value(ILLEGAL_TAG));
        if (auto ok = put_value(buffer, tg.text); !ok) return ok;
        buffer.append(";tag=");
        buffer.append(tg.tag);
    }
    buffer.append(kCrlf);
    return {};
}

// Makes one pass over the entries per leading name, then one for the rest, so repeated fields keep
// their relative order. Entries added as Subject, To, Via 1, Via 2 are written as Via 1, Via 2,
// To, Subject. The order of Via fields matters, since it is the path a response takes back.
template <class Buffer>
std::expected<void, BuildError> put_fields(const Fields& fields, Buffer& buffer) {
    for (K k : kLeadingOrder)
        for (const auto& e : fields.entries)
            if (e.is(k))
                if (auto ok = put_header(buffer, k, e.value); !ok) return ok;
    for (const auto& e : fields.entries)
        if (!e.is_known() || !is_leading(e.name().known()))
            if (auto ok = put_header(buffer, e.name(), e.value); !ok) return ok;
    if (fields.content_type)
        if (auto ok = put_header(buffer, K::ContentType, Value::text(*fields.content_type)); !ok) return ok;
    // The length is taken from the body about to be appended, so the two cannot disagree. The
    // second CRLF below is the blank line that ends the header, and the body follows it byte for
    // byte, without the line break rules of values.
    auto len = body_length(fields.body.size());
    if (!len) return std::unexpected(len.error());
    buffer.append("Content-Length: ");
    append_decimal(buffer, *len);
    buffer.append(kCrlf);
    buffer.append(kCrlf);
    buffer.append(fields.body);
    return {};
}

}  // namespace

std::expected<void, BuildError> write_value(std::string& buffer, std::string_view text) {
    return put_value(buffer, text);
}

std::expected<void, BuildError> write_header(std::string& buffer, HeaderName name, const Value& value) {
    return put_header(buffer, name, value);
}

// ---------------------------------------------------------------------------------------
// Fields

bool Fields::contains(HeaderName name) const noexcept {
    // Known names are matched by their enum value and extensions by comparing names, so an
    // extension entry never counts as a known field. Only presence is tested: an entry with an
    // empty value is enough.
    if (name.is_known()) {
        for (const auto& e : entries)
            if (e.is(name.known())) return true;
        return false;
    }
    for (const auto& e : entries)
        if (!e.is_known() && e.name() == name) return true;
    return false;
}

std::expected<void, BuildError> Fields::require(HeaderName name, std::string_view name_text) const {
    if (contains(name)) return {};
    return std::unexpected(BuildError::missing_field(name_text));
}

bool Fields::carries_secret() const noexcept {
    for (const auto& e : entries)
        if (e.value.is_secret()) return true;
    return body_is_secret;
}

std::expected<void, BuildError> Fields::write_into(std::string& buffer) const { return put_fields(*this, buffer); }

// ---------------------------------------------------------------------------------------
// Finishing

namespace {

std::expected<OwnedMessage, BuildError> finish_as(std::string_view bytes, bool secret) {
    // The parsed message refers to `bytes` and `slots`, and both are gone soon after this returns,
    // so the result must be an owned copy. `secret` decides whether that copy is wiped on release,
    // as the working buffer's type alone would not protect it.
    std::vector<HeaderSlot> slots;
    slots.reserve(32);
    auto parsed = parse_with_limits(bytes, slots, true, kFinishLimits);
    // A message over the size or field limits also ends here, as NotWellFormed, even when each of
    // its fields was written without error.
    if (!parsed) return std::unexpected(BuildError::not_well_formed(parsed.error()));
    return secret ? parsed->to_owned_wiping() : parsed->to_owned();
}

// Writes the start line and the fields into `buffer` and finishes the message.
template <class Buffer>
std::expected<OwnedMessage, BuildError> write_and_finish(Buffer& buffer, std::string_view start_line,
                                                         const Fields& fields, bool secret) {
    buffer.reserve(512);
    buffer.append(start_line);
    if (auto ok = put_fields(fields, buffer); !ok) return std::unexpected(ok.error());
    return finish_as(std::string_view(buffer.data(), buffer.size()), secret);
}

std::expected<OwnedMessage, BuildError> write_message(std::string_view start_line, const Fields& fields) {
    // The choice is made before the first byte is written, because text that had once been in a
    // plain string would stay in freed memory. Both branches run the same template, so the bytes
    // are the same either way.
    if (fields.carries_secret()) {
        WipingText buffer;
        return write_and_finish(buffer, start_line, fields, true);
    }
    std::string buffer;
    return write_and_finish(buffer, start_line, fields, false);
}

}  // namespace

// Takes the plain path: the result is not kept in wiping storage, whatever the text holds.
std::expected<OwnedMessage, BuildError> finish(std::string&& buffer) { return finish_as(buffer, false); }

// ---------------------------------------------------------------------------------------
// Requests

std::expected<OwnedMessage, BuildError> RequestBuilder::build() const {
    static constexpr std::array<std::pair<K, std::string_view>, 5> kRequired{{
        {K::Via, "Via"}, {K::MaxForwards, "Max-Forwards"}, {K::From, "From"}, {K::To, "To"}, {K::CallId, "Call-ID"},
    }};
    // The first missing name in table order is the one reported: without both Via and To, the
    // error names Via. Values are not looked at here; bad ones surface while writing or in the
    // final parse.
    for (const auto& [k, text] : kRequired)
        if (!fields.contains(k)) return std::unexpected(BuildError::missing_field(text));
    if (auto ok = fields.require(K::CSeq, "CSeq"); !ok) return std::unexpected(ok.error());
    if (request_uri.empty()) return std::unexpected(BuildError::missing_field("Request-URI"));
    // The final parse cannot stand in for this test. A line break in the URI could split the
    // request line into a valid one plus extra header fields, and the result would still parse.
    if (has_cr_or_lf(request_uri)) return std::unexpected(BuildError::illegal_value(ILLEGAL_CR_LF));
    // Spaces separate the three parts of the request line, so "sip:a b" would give it four.
    if (request_uri.find_first_of(" \t") != std::string::npos)
        return std::unexpected(BuildError::illegal_value(ILLEGAL_URI_WHITESPACE));
    // An extension method is free text: a line break in it would end the request line early.
    const std::string_view m = method.as_str();
    if (has_cr_or_lf(m)) return std::unexpected(BuildError::illegal_value(ILLEGAL_CR_LF));

    std::string start_line;
    start_line.reserve(m.size() + request_uri.size() + 10);
    start_line.append(m);
    start_line.push_back(' ');
    start_line.append(request_uri);
    start_line.append(" SIP/2.0\r\n");
    return write_message(start_line, fields);
}

// ---------------------------------------------------------------------------------------
// Responses

ResponseBuilder ResponseBuilder::for_request(const RawMessage& request, StatusCode status) {
    ResponseBuilder b(status);
    std::array<std::optional<std::string_view>, 4> firsts;  // From, To, Call-ID, CSeq
    constexpr std::array<K, 4> kFirsts{K::From, K::To, K::CallId, K::CSeq};
    // The parser classified each name once; only a slot made another way is read again.
    auto known_of = [&](const HeaderSlot& slot) -> std::optional<K> {
        // Via is tested first, then the four single fields. Any other classified id gives nullopt
        // without reading the name, and only Unclassified slots pay for from_bytes. That path may
        // return some other known name, which matches nothing in the loops below.
        if (slot.id == header_id(K::Via)) return K::Via;
        for (K k : kFirsts)
            if (slot.id == header_id(k)) return k;
        if (slot.id != HeaderId::Unclassified) return std::nullopt;
        const auto name = HeaderName::from_bytes(request.name(slot));
        if (!name || !name->is_known()) return std::nullopt;
        return name->known();
    };
    std::size_t vias = 0;
    for (const auto& slot : request.slots) {
        const auto known = known_of(slot);
        if (!known) continue;
        if (*known == K::Via) {
            ++vias;
            continue;
        }
        // The test on firsts[i] keeps the first of repeated fields; a second From is ignored.
        // These are views into the request, copied only when Value::text is called further down.
        for (std::size_t i = 0; i < kFirsts.size(); ++i)
            if (*known == kFirsts[i] && !firsts[i]) firsts[i] = request.value(slot);
    }
    // Two Via fields reserve 2 + 4 + 4 = 10 entries, which leaves room for four more before the
    // vector has to grow.
    b.fields.entries.reserve(vias + firsts.size() + 4);
    // Counting `vias` down ends the scan at the last Via instead of at the last slot. A folded
    // value is copied as it stands and unfolded by put_value when the response is written.
    for (std::size_t i = 0; i < request.slots.size() && vias > 0; ++i) {
        if (known_of(request.slots[i]) == K::Via) {
            b.fields.add(K::Via, Value::text(request.value(request.slots[i])));
            --vias;
        }
    }
    for (std::size_t i = 0; i < kFirsts.size(); ++i)
        if (firsts[i]) b.fields.add(kFirsts[i], Value::text(*firsts[i]));
    return b;
}

namespace {
bool has_tag_letters(std::string_view text) noexcept {
    // Written as i + 3 <= size because size - 3 would wrap around for text shorter than three
    // bytes.
    for (std::size_t i = 0; i + 3 <= text.size(); ++i)
        if (ascii_iequals(text.substr(i, 3), "tag")) return true;
    return false;
}
}  // namespace

ResponseBuilder& ResponseBuilder::to_tag(std::string_view tag) {
    // This pass only decides; nothing is changed until every To entry has been seen without a tag.
    // The letters are just a filter: "<sip:tagore@host>" passes it, is parsed, turns out to have
    // no tag parameter and is tagged below. Text that does not parse as an address counts as
    // untagged.
    for (const auto& e : fields.entries) {
        if (!e.is(K::To)) continue;
        if (std::holds_alternative<Value::Tagged>(e.value.v)) return *this;
        if (auto* t = std::get_if<Value::Text>(&e.value.v)) {
            // Text without the letters of "tag" has no tag parameter: the To of a new
            // request, the common case, is not read again.
            if (!has_tag_letters(t->text)) continue;
            auto addr = NameAddrRef::parse(t->text);
            if (addr && addr->params().has("tag")) return *this;
        }
    }
    // Turns "<sip:a@b>" with tag "x1" into a value written as "<sip:a@b>;tag=x1". The new Value is
    // complete before it replaces the old one, so moving the text out of the entry being
    // overwritten is sound. The tag is not checked here: put_header refuses a non-token at build
    // time. Without a To entry the call does nothing.
    for (auto& e : fields.entries) {
        if (!e.is(K::To)) continue;
        if (auto* t = std::get_if<Value::Text>(&e.value.v))
            e.value = Value{Value::Tagged{std::move(t->text), std::string(tag)}};
    }
    return *this;
}

namespace {
constexpr std::array<std::pair<K, std::string_view>, 5> kRequiredInResponse{{
    {K::Via, "Via"}, {K::From, "From"}, {K::To, "To"}, {K::CallId, "Call-ID"}, {K::CSeq, "CSeq"},
}};
}  // namespace

bool ResponseBuilder::has_mandatory_fields() const noexcept {
    // Covers presence only, so build() can still fail after this returns true, for example on a
    // value with a stray line break.
    for (const auto& [k, text] : kRequiredInResponse)
        if (!fields.contains(k)) return false;
    return true;
}

std::expected<OwnedMessage, BuildError> ResponseBuilder::build() const {
    // Adds the stricter field check and leaves the writing to build_refusal, so both produce the
    // same form of message.
    for (const auto& [k, text] : kRequiredInResponse)
        if (!fields.contains(k)) return std::unexpected(BuildError::missing_field(text));
    return build_refusal();
}

std::expected<OwnedMessage, BuildError> ResponseBuilder::build_refusal() const {
    if (!fields.contains(K::Via)) return std::unexpected(BuildError::missing_field("Via"));
    std::optional<std::string_view> phrase;
    // A `reason` that is set but empty still wins over the status code's own phrase.
    if (reason)
        phrase = *reason;
    else
        phrase = status.reason();
    if (phrase && has_cr_or_lf(*phrase)) return std::unexpected(BuildError::illegal_value(ILLEGAL_CR_LF));

    std::string start_line = "SIP/2.0 ";
    append_decimal(start_line, status.code);
    // Written even when there is no phrase, since the status line needs the space after the code:
    // the line then ends in a space before CRLF.
    start_line.push_back(' ');
    if (phrase) start_line.append(*phrase);
    start_line.append(kCrlf);
    return write_message(start_line, fields);
}

// ---------------------------------------------------------------------------------------
// Compaction

std::expected<OwnedMessage, BuildError> compact_request(const RawMessage& message,
                                                        std::span<const HeaderName> leave_out, bool secret_body) {
    // Bytes past message_end are not part of this message, so the start line is looked for only
    // within the clipped range.
    const std::size_t end = std::min<std::size_t>(message.bytes.size(), message.message_end);
    const std::string_view bytes = message.bytes.substr(0, end);
    const std::size_t crlf = bytes.find(kCrlf);
    if (crlf == std::string_view::npos) return std::unexpected(BuildError::missing_field("start line"));

    // The request may carry credentials; compaction only shrinks it, so the
    // reserved storage is the only copy, and it is wiped when released.
    bool secret = secret_body;
    WipingText buffer;
    buffer.reserve(end);
    // The start line is copied unchanged, its CRLF included; only the fields are shortened.
    buffer.append(bytes.substr(0, crlf + 2));
    for (const auto& slot : message.slots) {
        const std::string_view raw_name = message.name(slot);
        const auto name = HeaderName::from_bytes(raw_name);
        if (!name) {
            // from_bytes only refuses names that are not tokens.
            if (auto ok = check_name(raw_name, buffer.size()); !ok) return std::unexpected(ok.error());
        } else {
            bool drop = false;
            for (const auto& l : leave_out)
                if (*name == l) drop = true;
            // Skipping comes before the credential test, so an Authorization field that is left
            // out does not by itself make the result secret.
            if (drop) continue;
            if (*name == HeaderName(K::Authorization) || *name == HeaderName(K::ProxyAuthorization)) secret = true;
        }
        if (const char c = compact_letter(name))
            buffer.push_back(c);
        else
            buffer.append(raw_name);
        // No space follows the colon here, unlike in put_header: "From: <sip:a@b>" becomes
        // "f:<sip:a@b>".
        buffer.push_back(':');

        const std::string_view value = message.value(slot);
        if (is_tight_list(name)) {
            // Rewrites the list item by item: "INVITE, ACK,, BYE" becomes "INVITE,ACK,BYE".
            // `first` is cleared only by an item that was written, so empty items leave no stray
            // comma at the front or in the middle.
            bool first = true;
            std::size_t i = 0;
            for (;;) {
                const std::size_t comma = value.find(',', i);
                const std::string_view item =
                    trim_lws(value.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
                if (!item.empty()) {
                    if (!first) buffer.push_back(',');
                    first = false;
                    if (auto ok = put_value(buffer, item); !ok) return std::unexpected(ok.error());
                }
                if (comma == std::string_view::npos) break;
                // After a trailing comma i equals the value's size, where substr is still valid
                // and yields an empty item, so the loop ends cleanly.
                i = comma + 1;
            }
        } else if (auto ok = put_value(buffer, value); !ok) {
            return std::unexpected(ok.error());
        }
        buffer.append(kCrlf);
    }
    buffer.append(kCrlf);
    // Content-Length was copied as an ordinary field, under its short name, so it stays right only
    // because the body is appended unaltered.
    buffer.append(message.body());
    return finish_as(std::string_view(buffer.data(), buffer.size()), secret);
}

}  // namespace kelvor

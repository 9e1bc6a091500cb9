/*
 * Splits a multipart body into a tree of parts and, the other way round, writes a list of parts as
 * one body. Multipart::parse checks the size and hands a fresh copy of the limits to
 * Reader::level, which finds the delimiters, has read_fields read the header block of a part, and
 * calls itself for a part that is multipart too. The limits go down by reference, so parts_left is
 * one budget for the whole tree, and an error at any depth ends the read. MultipartBuilder::build
 * validates first, then derives a boundary from the content, and formats last.
 */
#include "kelvor-core/msg/multipart.hpp"

#include <array>
#include <cstdio>

namespace kelvor {

namespace {

using Kind = MultipartError::Kind;
using msg::multipart::Limits;


std::unexpected<MultipartError> fail(Kind k) { return std::unexpected(MultipartError::of(k)); }
// The texts passed here are literals, so the error does not depend on how long the parsed body
// lives.
std::unexpected<MultipartError> fail_text(Kind k, std::string_view t) {
    return std::unexpected(MultipartError::with_text(k, t));
}
std::unexpected<MultipartError> fail_limit(Kind k, std::uint32_t l) {
    return std::unexpected(MultipartError::with_limit(k, l));
}

bool is_sp_ht(char c) noexcept { return c == ' ' || c == '\t'; }

// A lone CR or a lone LF counts too, not just the pair.
bool has_cr_lf(std::string_view t) noexcept { return t.find_first_of("\r\n") != std::string_view::npos; }

// RFC 2046 bchars, space included; the caller checks that a space does not end it.
bool is_bchar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case ' ': case '\'': case '(': case ')': case '+': case '_': case ',':
        case '-': case '.': case '/': case ':': case '=': case '?':
            return true;
        default:
            return false;
    }
}

// Accepts 1 to 70 characters. Reader::level sizes its delimiter buffer by this upper bound, so the
// two must change together.
bool is_boundary(std::string_view b) noexcept {
    if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
    for (char c : b)
        if (!is_bchar(c)) return false;
    return true;
}

// What follows a boundary occurrence: an optional "--", optional spaces and tabs, then
// CR LF; a close delimiter may instead end exactly at the end of the body.
struct DelimiterLine {
    bool close = false;
    std::size_t end = 0;  // the first byte after the line
};

// Needs after_boundary <= body.size(), which holds because callers have just matched the boundary
// in full. Returning nullopt means the match was no delimiter: with boundary "b", the line "--bc"
// leaves "c" where the line end should be, so a longer boundary that starts with this one is not
// mistaken for it.
std::optional<DelimiterLine> delimiter_tail(std::string_view body, std::size_t after_boundary) noexcept {
    std::size_t i = after_boundary;
    DelimiterLine line;
    if (body.substr(i, 2) == "--") {
        line.close = true;
        i += 2;
        // A nested body reaches this case: the CR LF after its close delimiter belongs to the
        // enclosing delimiter and was cut off with it. Blanks after the "--" rule this ending out,
        // and then a CR LF is required.
        if (i == body.size()) {
            line.end = i;
            return line;
        }
    }
    while (i < body.size() && is_sp_ht(body[i])) ++i;
    if (body.substr(i, 2) != kCrlf) return std::nullopt;
    line.end = i + 2;
    return line;
}

struct Delimiter {
    // The content before the delimiter stops here, so this CR LF is not part of it.
    std::size_t start = 0;  // where its leading CR LF begins
    DelimiterLine line;
};

// The next delimiter (CR LF "--" boundary plus a valid tail) at or after `from`.
std::optional<Delimiter> next_delimiter(std::string_view body, std::string_view dash_boundary,
                                        std::size_t from) noexcept {
    while (from < body.size()) {
        // Each delimiter needs a CR LF of its own at or after `from`. The one that ended the
        // previous delimiter line lies before `from` and cannot serve twice.
        const std::size_t at = body.find(kCrlf, from);
        if (at == std::string_view::npos) return std::nullopt;
        if (body.substr(at + 2, dash_boundary.size()) == dash_boundary) {
            if (auto line = delimiter_tail(body, at + 2 + dash_boundary.size())) return Delimiter{at, *line};
        }
        // The text looked like a delimiter start but was not one, so it stays content and the
        // search moves on. Stepping past the CR is enough, as the LF after it cannot begin another
        // CR LF.
        from = at + 1;
    }
    return std::nullopt;
}

// Reads the header block of one part into `part`.
std::expected<void, MultipartError> read_fields(std::string_view block, const Limits& limits, BodyPart& part) {
    // Counts all fields, including those whose names are not read below, so unknown fields use up
    // the limit as well.
    std::uint32_t count = 0;
    bool seen_type = false;
    bool seen_disposition = false;
    bool seen_id = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        // A field ends at a CR LF that does not start a folded line.
        std::size_t end = pos;
        for (;;) {
            const std::size_t crlf = block.find(kCrlf, end);
            if (crlf == std::string_view::npos) {
                end = block.size();
                break;
            }
            // A space or tab after the CR LF continues the field, so the search resumes behind the
            // fold. "A: x", CR LF, " y" is one field whose value keeps the fold inside it.
            if (crlf + 2 < block.size() && is_sp_ht(block[crlf + 2])) {
                end = crlf + 2;
                continue;
            }
            end = crlf;
            break;
        }
        const std::string_view field = block.substr(pos, end - pos);
        // Skips the CR LF. After the last field this lands beyond the block's size, which ends the
        // loop.
        pos = end + 2;

        // Exactly max_headers fields pass; the next one fails before it is looked at.
        if (++count > limits.max_headers) return fail_limit(Kind::TooManyHeaders, limits.max_headers);
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) return fail_text(Kind::BadPartHeader, "a field without a colon");
        const std::string_view name = field.substr(0, colon);
        if (name.empty()) return fail_text(Kind::BadPartHeader, "a field name");
        for (char c : name) {
            const auto b = static_cast<unsigned char>(c);
            // Printable ASCII without the space. This refuses a blank before the colon, as in
            // "Content-Type : text/plain", and also a first line that starts with a blank.
            if (b < 0x21 || b > 0x7E) return fail_text(Kind::BadPartHeader, "a field name");
        }
        const std::string_view value = trim_lws(field.substr(colon + 1));

        if (ascii_iequals(name, "Content-Type")) {
            // A repeat is an error even when both values agree, so there is no question of which
            // one counts.
            if (seen_type) return fail_text(Kind::DuplicateHeader, "Content-Type");
            seen_type = true;
            auto mt = MediaTypeRef::parse(value);
            if (!mt) return fail_text(Kind::BadPartHeader, "Content-Type");
            part.content_type = *mt;
        } else if (ascii_iequals(name, "Content-Disposition")) {
            if (seen_disposition) return fail_text(Kind::DuplicateHeader, "Content-Disposition");
            seen_disposition = true;
            auto d = DispositionRef::parse(value);
            if (!d) return fail_text(Kind::BadPartHeader, "Content-Disposition");
            part.disposition = *d;
        } else if (ascii_iequals(name, "Content-ID")) {
            if (seen_id) return fail_text(Kind::DuplicateHeader, "Content-ID");
            seen_id = true;
            std::string_view id = value;
            if (id.empty()) return fail_text(Kind::BadPartHeader, "Content-ID");
            // Brackets come off only as a pair: "<a@b>" gives "a@b", while "a@b" is kept as
            // written. "<>" is refused because nothing remains.
            if (id.size() >= 2 && id.front() == '<' && id.back() == '>') {
                id = id.substr(1, id.size() - 2);
                if (id.empty()) return fail_text(Kind::BadPartHeader, "Content-ID");
            }
            part.content_id = id;
        }
    }
    return {};
}

constexpr std::uint64_t kFnvBasis = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

// FNV-1a: xor the byte in, then multiply. The cast keeps bytes from 0x80 up from being
// sign-extended, which would make the hash depend on whether char is signed.
void fnv(std::uint64_t& h, std::string_view bytes) noexcept {
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= kFnvPrime;
    }
}

// Marks the end of a field, so that "ab" then "c" does not feed the same bytes as "a" then "bc".
void fnv_separator(std::uint64_t& h) noexcept {
    h ^= 0xFFu;
    h *= kFnvPrime;
}

// The SplitMix64 finalizer. Each step can be undone, so different inputs give different outputs.
std::uint64_t splitmix_final(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

// The view points into the vector and is valid only until the vector changes or goes away.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string MultipartError::message() const {
    switch (kind) {
        case Kind::NotMultipart: return "not a multipart media type";
        case Kind::NoBoundary: return "multipart media type without a boundary";
        case Kind::BadBoundary: return "boundary is not one RFC 2046 allows";
        case Kind::NoFirstBoundary: return "no delimiter opens the first part";
        case Kind::Unterminated: return "multipart body has no close delimiter";
        case Kind::NoParts: return "multipart body has no part";
        case Kind::BadPartHeader: return "malformed part header: " + std::string(text);
        case Kind::DuplicateHeader: return std::string(text) + " appears twice in one part";
        case Kind::TooManyHeaders: return "more than " + std::to_string(limit) + " fields in one part";
        case Kind::TooManyParts: return "more than " + std::to_string(limit) + " parts";
        case Kind::TooDeep: return "multipart nested deeper than " + std::to_string(limit);
        case Kind::TooLarge: return "multipart body larger than " + std::to_string(limit) + " bytes";
        case Kind::IllegalValue: return "illegal value: " + std::string(text);
        case Kind::NoBoundaryAvailable: return "no boundary the parts do not contain";
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return {};
}

std::ostream& operator<<(std::ostream& os, const MultipartError& e) { return os << e.message(); }

// The type must be present and free of white space; the parameters are kept as text and not
// checked here.
std::optional<DispositionRef> DispositionRef::parse(std::string_view value) noexcept {
    auto [main, params] = Params::split(value);
    if (main.empty() || has_lws(main)) return std::nullopt;
    return DispositionRef{main, params.text()};
}

bool DispositionRef::is(std::string_view text) const noexcept { return ascii_iequals(type, text); }

// Optional needs an explicit handling=optional, in any letter case, quoted or not. An absent
// parameter, one without a value or an unknown word all mean Required.
Handling DispositionRef::handling() const {
    auto p = Params(params).find("handling");
    if (p && p->value && ascii_iequals(unquote(*p->value).view(), "optional")) return Handling::Optional;
    return Handling::Required;
}

// A part without a Content-Type takes its default from the container: message/rfc822 inside
// multipart/digest, text/plain elsewhere.
MediaTypeRef BodyPart::effective_type() const noexcept {
    if (content_type) return *content_type;
    if (in_digest) return MediaTypeRef{"message", "rfc822", "message/rfc822"};
    return MediaTypeRef{"text", "plain", "text/plain"};
}

bool BodyPart::is(std::string_view type, std::string_view subtype) const noexcept {
    return effective_type().is(type, subtype);
}

Handling BodyPart::handling() const { return disposition ? disposition->handling() : Handling::Required; }

std::expected<Multipart, MultipartError> Multipart::parse(const MediaTypeRef& content_type, std::string_view body) {
    // A copy, because the reader counts parts_left down; each call therefore starts with the full
    // budget.
    Limits limits = msg::multipart::DEFAULT_LIMITS;
    if (body.size() > limits.max_body_bytes) return fail_limit(Kind::TooLarge, limits.max_body_bytes);
    return msg::multipart::Reader::level(limits, content_type, body, 1);
}

// Searches depth first in message order and tests a container before its children, so asking for
// multipart/mixed can return the container itself. The pointer refers into this object's parts.
// Returns null when nothing matches.
const BodyPart* Multipart::find(std::string_view type, std::string_view subtype) const noexcept {
    for (const BodyPart& part : parts) {
        if (part.is(type, subtype)) return &part;
        if (const Multipart* inner = part.nested())
            if (const BodyPart* hit = inner->find(type, subtype)) return hit;
    }
    return nullptr;
}

namespace msg::multipart {

// Equal part lists give equal hashes, which makes the boundary reproducible. A collision does no
// harm, since pick_boundary checks each candidate against the real content.
std::uint64_t content_hash(std::span<const MultipartPart> parts) noexcept {
    std::uint64_t hash = kFnvBasis;
    for (const MultipartPart& p : parts) {
        fnv(hash, p.content_type);
        fnv_separator(hash);
        // An absent value hashes like an empty one. The builder refuses an empty content ID before
        // it gets here.
        if (p.disposition) fnv(hash, *p.disposition);
        fnv_separator(hash);
        if (p.content_id) fnv(hash, *p.content_id);
        fnv_separator(hash);
        fnv(hash, as_text(p.body));
        fnv_separator(hash);
    }
    return hash;
}

std::string boundary_candidate(std::uint64_t hash, std::uint32_t attempt) {
    // The multiplier is odd, so for one hash each attempt gives a different value; attempt 0 uses
    // the hash unchanged.
    const std::uint64_t value = splitmix_final(hash ^ (attempt * 0x9E3779B97F4A7C15ULL));
    // Sixteen zero-padded digits and the terminating NUL. With the 7-character prefix a boundary
    // has 23 characters, well below the 70 allowed.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    std::string out = "kelvor-";
    out.append(hex, 16);
    return out;
}

// Rejects a candidate that occurs anywhere in a part, not just at a line start. That also covers a
// part whose body is itself a built multipart with its own boundary. Gives nullopt after 16 failed
// candidates.
std::optional<std::string> pick_boundary(std::uint64_t hash, std::span<const MultipartPart> parts) {
    const auto occurs = [parts](std::string_view candidate) {
        for (const MultipartPart& p : parts) {
            if (std::string_view(p.content_type).find(candidate) != std::string_view::npos) return true;
            if (p.disposition && p.disposition->find(candidate) != std::string::npos) return true;
            if (p.content_id && p.content_id->find(candidate) != std::string::npos) return true;
            if (as_text(p.body).find(candidate) != std::string_view::npos) return true;
        }
        return false;
    };
    for (std::uint32_t n = 0; n < 16; ++n) {
        std::string candidate = boundary_candidate(hash, n);
        if (!occurs(candidate)) return candidate;
    }
    return std::nullopt;
}

// Reads one nesting level. The outermost has depth 1, so a depth equal to max_depth is still read.
std::expected<Multipart, MultipartError> Reader::level(Limits& limits, const MediaTypeRef& content_type,
                                                       std::string_view body, std::uint32_t depth) {
    if (depth > limits.max_depth) return fail_limit(Kind::TooDeep, limits.max_depth);
    if (!ascii_iequals(content_type.type, "multipart")) return fail(Kind::NotMultipart);

    Multipart out;
    out.subtype = content_type.subtype;
    if (ascii_iequals(out.subtype, "mixed"))
        out.subtype_class = Multipart::Subtype::Mixed;
    else if (ascii_iequals(out.subtype, "alternative"))
        out.subtype_class = Multipart::Subtype::Alternative;
    const bool digest = ascii_iequals(out.subtype, "digest");

    auto param = content_type.params().find("boundary");
    if (!param || !param->value) return fail(Kind::NoBoundary);
    const std::string_view raw = trim_lws(*param->value);
    // A value that opens a quote without closing it properly counts as no boundary, rather than
    // being used with the quote in it.
    if (!raw.empty() && raw.front() == '"' && !is_quoted(raw)) return fail(Kind::NoBoundary);
    out.boundary = unquote(raw);
    const std::string_view boundary = out.boundary.view();
    if (!is_boundary(boundary)) return fail(Kind::BadBoundary);

    // "--" and the boundary; the delimiter is that text after a CR LF.
    std::array<char, 72> dash_storage{};
    // The longest boundary fills the buffer exactly: 2 + 70 = 72.
    dash_storage[0] = '-';
    dash_storage[1] = '-';
    boundary.copy(dash_storage.data() + 2, boundary.size());
    const std::string_view dash_boundary(dash_storage.data(), boundary.size() + 2);

    // The first delimiter may open the body without its CR LF; otherwise a preamble
    // runs up to the first full delimiter.
    DelimiterLine line;
    std::optional<DelimiterLine> opening;
    // If the text matches but the tail does not, `opening` stays empty and the line is treated as
    // preamble.
    if (body.starts_with(dash_boundary)) opening = delimiter_tail(body, dash_boundary.size());
    if (opening) {
        line = *opening;
    } else {
        auto first = next_delimiter(body, dash_boundary, 0);
        if (!first) return fail(Kind::NoFirstBoundary);
        line = first->line;
    }
    // A close delimiter that comes first leaves no part to read.
    if (line.close) return fail(Kind::NoParts);

    // On each pass `line` is the open delimiter in front of the part about to be read.
    for (;;) {
        const std::size_t part_start = line.end;
        auto next = next_delimiter(body, dash_boundary, part_start);
        if (!next) return fail(Kind::Unterminated);
        // A container is charged before its children: one multipart part holding two plain parts
        // costs three. The check comes before the decrement, so the counter cannot wrap below
        // zero.
        if (limits.parts_left == 0) return fail_limit(Kind::TooManyParts, limits.max_parts);
        --limits.parts_left;

        // The search started at part_start, so the next delimiter never lies before it.
        const std::string_view text = body.substr(part_start, next->start - part_start);

        BodyPart part;
        part.in_digest = digest;
        std::string_view block;
        // A leading CR LF means there are no fields. This has to be tested before the search for a
        // blank line, which could otherwise find one inside the body and read the text before it
        // as headers.
        if (text.starts_with(kCrlf)) {
            part.body = text.substr(2);
        } else if (const std::size_t blank = text.find("\r\n\r\n"); blank != std::string_view::npos) {
            block = text.substr(0, blank);
            part.body = text.substr(blank + 4);
        } else {
            // Without a blank line everything is header and the body is empty. An empty text gives
            // an empty block, which read_fields accepts as no fields.
            block = text;
            part.body = text.substr(text.size());
        }
        part.headers = block;
        if (auto r = read_fields(block, limits, part); !r) return std::unexpected(r.error());

        // Tests the declared type, not the effective one; neither default is multipart, so nothing
        // is missed. A broken inner level fails the whole message.
        if (part.content_type && ascii_iequals(part.content_type->type, "multipart")) {
            auto inner = level(limits, *part.content_type, part.body, depth + 1);
            if (!inner) return std::unexpected(inner.error());
            part.nested_level.push_back(std::move(*inner));
        }
        out.parts.push_back(std::move(part));

        // Whatever follows the close delimiter is ignored.
        if (next->line.close) break;
        line = next->line;
    }
    return out;
}

}  // namespace msg::multipart

// Turns the parts into a body and the matching Content-Type value. Bodies are copied as they are;
// everything that ends up in a header is checked first.
std::expected<BuiltMultipart, MultipartError> MultipartBuilder::build() const {
    if (parts_.empty()) return fail(Kind::NoParts);
    if (subtype_.empty()) return fail_text(Kind::IllegalValue, "subtype");
    // These characters need no quoting, so the subtype can be pasted straight into the content
    // type below.
    for (char c : subtype_) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return fail_text(Kind::IllegalValue, "subtype");
    }
    for (const MultipartPart& p : parts_) {
        // A line break here would end the field early and let the rest be read as another field,
        // so even a folded value is refused.
        if (has_cr_lf(p.content_type) || !MediaTypeRef::parse(p.content_type))
            return fail_text(Kind::IllegalValue, "content type");
        // A present disposition needs a type: the reader refuses one without.
        if (p.disposition && (has_cr_lf(*p.disposition) || !DispositionRef::parse(*p.disposition)))
            return fail_text(Kind::IllegalValue, "disposition");
        if (p.content_id) {
            if (p.content_id->empty()) return fail_text(Kind::IllegalValue, "content ID");
            for (char c : *p.content_id) {
                const auto b = static_cast<unsigned char>(c);
                // The angle brackets are added when the field is written, so an ID that brings its
                // own is refused.
                if (b < 0x21 || b > 0x7E || b == '<' || b == '>') return fail_text(Kind::IllegalValue, "content ID");
            }
        }
    }

    auto picked = msg::multipart::pick_boundary(msg::multipart::content_hash(parts_), parts_);
    if (!picked) return fail(Kind::NoBoundaryAvailable);
    std::string boundary = std::move(*picked);

    BuiltMultipart built;
    // An upper bound, so the body is allocated once. The fixed text of a part with all three
    // fields is 63 bytes, within the 64 counted, and the closing line adds 6 to the boundary,
    // within the 8.
    std::size_t size = boundary.size() + 8;
    for (const MultipartPart& p : parts_)
        size += boundary.size() + p.content_type.size() + p.body.size() + 64 +
                (p.disposition ? p.disposition->size() : 0) + (p.content_id ? p.content_id->size() : 0);
    built.body.reserve(size);
    for (const MultipartPart& p : parts_) {
        append(built.body, "--");
        append(built.body, boundary);
        append(built.body, "\r\nContent-Type: ");
        append(built.body, p.content_type);
        append(built.body, kCrlf);
        if (p.disposition) {
            append(built.body, "Content-Disposition: ");
            append(built.body, *p.disposition);
            append(built.body, kCrlf);
        }
        if (p.content_id) {
            append(built.body, "Content-ID: <");
            append(built.body, *p.content_id);
            append(built.body, ">\r\n");
        }
        // The blank line that separates the fields from the body.
        append(built.body, kCrlf);
        built.body.insert(built.body.end(), p.body.begin(), p.body.end());
        // Belongs to the next delimiter, not to the body. A body that ends in its own CR LF
        // therefore reads back with it intact.
        append(built.body, kCrlf);
    }
    append(built.body, "--");
    append(built.body, boundary);
    append(built.body, "--\r\n");
    built.content_type = "multipart/" + subtype_ + ";boundary=" + boundary;
    // Moved last, because the closing line and the content type above still read it.
    built.boundary = std::move(boundary);
    return built;
}

}  // namespace kelvor

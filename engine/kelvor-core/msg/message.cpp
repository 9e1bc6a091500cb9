#include "kelvor-core/msg/message.hpp"

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/msg/grammar.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvor {

namespace {

// memchr scans a machine word (or a vector) at a time, which keeps long lines cheap.
inline std::uint32_t find(const char* b, std::uint32_t from, std::uint32_t to, char c) noexcept {
    if (from >= to) return to;
    const void* p = std::memchr(b + from, c, to - from);
    return p ? static_cast<std::uint32_t>(static_cast<const char*>(p) - b) : to;
}

inline bool has(const char* b, std::uint32_t from, std::uint32_t to, char c) noexcept {
    return from < to && std::memchr(b + from, c, to - from) != nullptr;
}

// The first CR or LF in b[from, to), or `to`: one pass where a search for the LF and
// another for a stray CR would each read the line. Sixteen bytes at a time where SSE2 is
// there, as header lines are mostly a few dozen plain bytes.
[[gnu::always_inline]] inline std::uint32_t find_cr_or_lf(const char* b, std::uint32_t from, std::uint32_t to) noexcept {
    std::uint32_t i = from;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= to; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const auto mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
        if (mask != 0) return i + static_cast<std::uint32_t>(__builtin_ctz(mask));
    }
#endif
    while (i < to && b[i] != '\r' && b[i] != '\n') ++i;
    return i;
}

// Eight bytes at a time, where the machine reads words low byte first: the high bit of
// each byte of the result is set where that byte is a letter or "-", what header names
// are mostly made of, and where it is SP or HT, for the Request-URI scan.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KELVOR_WORD_SCAN 1
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load_word8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// High bit set in each byte of x that equals `c`.
inline std::uint64_t bytes_equal(std::uint64_t x, char c) noexcept {
    const std::uint64_t d = x ^ (static_cast<unsigned char>(c) * kOnes);
    return ~(((d & ~kHighs) + ~kHighs) | d) & kHighs;
}

inline std::uint64_t letters_or_dashes(std::uint64_t x) noexcept {
    // Folded with 0x20, a letter lies in 'a'..'z' and no other byte does.
    const std::uint64_t low7 = (x | (0x20 * kOnes)) & ~kHighs;
    const std::uint64_t from_a = low7 + (0x80 - 'a') * kOnes;  // high bit set from 'a'
    const std::uint64_t above_z = low7 + (0x7f - 'z') * kOnes;  // high bit set above 'z'
    return ((from_a & ~above_z & ~x) & kHighs) | bytes_equal(x, '-');
}
#endif

// The end of the token run from `i`, before `end`.
inline std::uint32_t token_run_end(const char* b, std::uint32_t i, std::uint32_t end) noexcept {
#if defined(KELVOR_WORD_SCAN)
    while (i + 8 <= end) {
        const std::uint64_t plain = letters_or_dashes(load_word8(b + i));
        if (plain != kHighs) {
            i += static_cast<std::uint32_t>(__builtin_ctzll(~plain & kHighs) / 8);
            break;
        }
        i += 8;
    }
#endif
    while (i < end && is_token_byte(static_cast<unsigned char>(b[i]))) ++i;
    return i;
}

// Where one line from `from` ends: its LF, the end of its content (the CR before the LF
// when there is one) and whether a CR stands anywhere else in it. `lf` is `len` when no
// LF follows.
struct LineEnd {
    std::uint32_t lf;
    std::uint32_t content_end;
    bool cr;        // the line ends in CRLF
    bool stray_cr;  // a CR before content_end
};

[[gnu::always_inline]] inline LineEnd line_end(const char* b, std::uint32_t from, std::uint32_t len) noexcept {
    const std::uint32_t i = find_cr_or_lf(b, from, len);
    if (i == len) return {len, len, false, false};
    if (b[i] == '\n') return {i, i, false, false};
    if (i + 1 < len && b[i + 1] == '\n') return {i + 1, i, true, false};
    // A CR inside the line: the line still ends at the next LF.
    const std::uint32_t lf = find(b, i + 1, len, '\n');
    if (lf == len) return {len, len, false, true};
    const bool cr = b[lf - 1] == '\r';
    return {lf, cr ? lf - 1 : lf, cr, true};
}

std::string u32s(std::uint32_t v) { return std::to_string(v); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

std::string ParseError::message() const {
    switch (kind) {
        case Kind::Empty: return "empty message";
        case Kind::BadStartLine: return "malformed start line at " + u32s(at);
        case Kind::BadHeaderLine: return "malformed header line at " + u32s(at);
        case Kind::UnterminatedHeaders: return "headers are not terminated by an empty line";
        case Kind::BodyTruncated:
            return "Content-Length says " + u32s(declared) + ", " + u32s(available) + " available";
        case Kind::ConflictingContentLength:
            return "Content-Length given as both " + u32s(first) + " and " + u32s(second);
        case Kind::HeaderValueTooLong:
            return "header value at " + u32s(name_at) + " exceeds " + u32s(limit) + " bytes";
        case Kind::TooManyHeaders: return "more than " + u32s(limit) + " headers";
        case Kind::MessageTooLarge: return "message exceeds " + u32s(limit) + " bytes";
        case Kind::MissingContentLength: return "no Content-Length on a stream transport";
    }
    return {};
}

std::ostream& operator<<(std::ostream& os, const ParseError& e) { return os << e.message(); }

std::string HeaderError::message() const {
    switch (kind) {
        case Kind::Missing: return "header field is absent";
        case Kind::Malformed: return "malformed header field: " + std::string(text);
        case Kind::UnexpectedRepeat: return "header field appears more than once";
        case Kind::OutOfRange: return "numeric value out of range";
        case Kind::NotUtf8: return "not UTF-8";
    }
    return {};
}

std::ostream& operator<<(std::ostream& os, const HeaderError& e) { return os << e.message(); }

// ---------------------------------------------------------------------------------------
// Message views

std::string MessageKind::debug() const {
    if (auto* m = method()) return "Request(" + m->debug() + ")";
    return "Response(" + std::get<StatusCode>(value).debug() + ")";
}

MessageKind RawMessage::kind() const {
    if (auto* r = std::get_if<RequestLine>(&start_line)) {
        const std::string_view m = text(r->method);
        if (auto method = Method::from_bytes(m)) return MessageKind{std::move(*method)};
        // Unreachable after a successful parse; a hand-made view still gets an answer.
        return MessageKind{Method::extension(m)};
    }
    return MessageKind{StatusCode(std::get<StatusLine>(start_line).code)};
}

std::optional<Method> RawMessage::method() const {
    if (!is_request()) return std::nullopt;
    MessageKind k = kind();
    return std::move(std::get<Method>(k.value));
}

std::optional<std::expected<UriRef, UriError>> RawMessage::request_uri() const {
    auto* r = std::get_if<RequestLine>(&start_line);
    if (!r) return std::nullopt;
    return UriRef::parse(text(r->uri));
}

std::string RawMessage::debug() const {
    return "RawMessage { kind: " + kind().debug() + ", headers: " + std::to_string(slots.size()) +
           ", body: " + std::to_string(body().size()) + " }";
}

std::ostream& operator<<(std::ostream& os, const RawMessage& m) { return os << m.debug(); }
std::ostream& operator<<(std::ostream& os, const OwnedMessage& m) { return os << m.debug(); }

OwnedMessage RawMessage::to_owned() const {
    OwnedMessage o;
    const std::size_t n = std::min<std::size_t>(bytes.size(), message_end);
    // One block holds the slot list and, after it, the bytes: a kept message costs
    // one allocation, and both parts go together.
    const std::size_t byte_units = (n + sizeof(HeaderSlot) - 1) / sizeof(HeaderSlot);
    auto block = std::make_shared_for_overwrite<HeaderSlot[]>(slots.size() + byte_units);
    std::copy(slots.begin(), slots.end(), block.get());
    char* b = reinterpret_cast<char*>(block.get() + slots.size());
    if (n) std::memcpy(b, bytes.data(), n);
    o.bytes_ = std::shared_ptr<const char[]>(block, b);
    o.len_ = n;
    o.slots_ = std::move(block);
    o.slot_count_ = slots.size();
    o.body_start_ = body_start;
    o.message_end_ = message_end;
    o.start_line_ = start_line;
    return o;
}

namespace {
std::atomic<WipeObserver> wipe_observer{nullptr};
}  // namespace

void set_wipe_observer(WipeObserver observer) noexcept { wipe_observer.store(observer); }

OwnedMessage OwnedMessage::wiping_copy() const {
    OwnedMessage o = *this;
    // The slot list gets a block of its own: the one it shares holds the bytes unwiped.
    auto s = std::make_shared_for_overwrite<HeaderSlot[]>(slot_count_);
    std::copy(slots_.get(), slots_.get() + slot_count_, s.get());
    o.slots_ = std::move(s);
    const std::size_t n = len_;
    char* bytes = new char[n == 0 ? 1 : n];
    if (n) std::memcpy(bytes, bytes_.get(), n);
    o.bytes_ = std::shared_ptr<const char[]>(bytes, [n](const char* p) {
        char* w = const_cast<char*>(p);
        crypto::secure_wipe(w, n);
        if (auto observer = wipe_observer.load()) observer({p, n});
        delete[] p;
    });
    o.wipes_ = true;
    return o;
}

OwnedMessage RawMessage::to_owned_wiping() const {
    // The slot list and the fields come from a copy of no bytes; the bytes go into
    // storage that wipes itself when the last copy lets go of it.
    RawMessage shape = *this;
    shape.bytes = {};
    OwnedMessage o = shape.to_owned();
    const std::size_t n = std::min<std::size_t>(bytes.size(), message_end);
    auto b = std::allocate_shared_for_overwrite<char[]>(crypto::WipingAllocator<char>{}, n);
    if (n) std::memcpy(b.get(), bytes.data(), n);
    o.bytes_ = std::move(b);
    o.len_ = n;
    o.wipes_ = true;
    return o;
}

RawMessage OwnedMessage::raw() const noexcept {
    RawMessage m;
    m.bytes = bytes();
    m.slots = slots();
    m.body_start = body_start_;
    m.message_end = message_end_;
    m.start_line = start_line_;
    return m;
}

// ---------------------------------------------------------------------------------------
// Parsing

std::expected<StartLine, ParseError> parse_start_line(std::string_view bytes, std::size_t line_end) {
    const auto bad = std::unexpected(ParseError::bad_start_line(0));
    if (line_end == 0 || line_end > bytes.size()) return bad;
    const std::string_view line = bytes.substr(0, line_end);
    const auto n = static_cast<std::uint32_t>(line.size());

    if (n >= 4 && line.starts_with("SIP/")) {
        if (n < 11 || !line.starts_with("SIP/2.0 ")) return bad;
        std::uint16_t code = 0;
        for (std::size_t i = 8; i < 11; ++i) {
            const char c = line[i];
            if (c < '0' || c > '9') return bad;
            code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
        }
        if (code < 100 || code > 699) return bad;
        if (n == 11) return StartLine{StatusLine{code, Span{11, 11}}};
        if (line[11] != ' ') return bad;
        return StartLine{StatusLine{code, Span{12, n}}};
    }

    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return bad;
    if (n < 8) return bad;
    const std::uint32_t last = n - 8;
    if (line[last] != ' ' || line.substr(last + 1) != "SIP/2.0" || last <= sp) return bad;
    // A token is exactly what Method::from_bytes accepts; checking it here keeps the
    // parse free of the allocation an extension method would make.
    if (!is_token(line.substr(0, sp))) return bad;
    const std::string_view uri = line.substr(sp + 1, last - sp - 1);
    if (uri.empty() || uri.front() == '<') return bad;
    // A plain scan, eight bytes at a time where it can: find_first_of calls memchr over
    // its set once per byte of the URI.
    std::size_t at = 0;
#if defined(KELVOR_WORD_SCAN)
    for (; at + 8 <= uri.size(); at += 8) {
        const std::uint64_t w = load_word8(uri.data() + at);
        if ((bytes_equal(w, ' ') | bytes_equal(w, '\t')) != 0) return bad;
    }
#endif
    for (; at < uri.size(); ++at)
        if (uri[at] == ' ' || uri[at] == '\t') return bad;
    return StartLine{RequestLine{Span{0, static_cast<std::uint32_t>(sp)},
                                 Span{static_cast<std::uint32_t>(sp + 1), last}}};
}

std::expected<RawMessage, ParseError> parse_with_limits(std::string_view bytes,
                                                        std::vector<HeaderSlot>& slots, bool strict,
                                                        const ParseLimits& limits) {
    using std::unexpected;
    if (bytes.empty()) return unexpected(ParseError::empty());
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), kU32Max));
    if (len > limits.max_message_bytes) return unexpected(ParseError::message_too_large(limits.max_message_bytes));
    slots.clear();
    // Slots are written in place: the list grows sixteen at a time (within its capacity
    // while there is room) and is cut back to the slots written on every way out.
    std::uint32_t count = 0;
    struct CutBack {
        std::vector<HeaderSlot>& slots;
        const std::uint32_t& count;
        ~CutBack() { slots.resize(count); }
    } cut_back{slots, count};
    const char* b = bytes.data();

    // Start line.
    const std::uint32_t lf0 = find(b, 0, len, '\n');
    if (lf0 == len) return unexpected(ParseError::bad_start_line(0));
    const bool cr0 = lf0 > 0 && b[lf0 - 1] == '\r';
    if (strict && !cr0) return unexpected(ParseError::bad_start_line(0));
    const std::uint32_t sl_end = cr0 ? lf0 - 1 : lf0;
    if (has(b, 0, sl_end, '\r')) return unexpected(ParseError::bad_start_line(0));
    auto start = parse_start_line(bytes.substr(0, len), sl_end);
    if (!start) return unexpected(start.error());

    // Header fields.
    std::uint32_t pos = lf0 + 1;
    std::uint32_t body_start = 0;
    bool have_length = false;
    std::uint32_t content_length = 0;
    for (;;) {
        if (pos >= len) return unexpected(ParseError::unterminated_headers());
        const LineEnd line = line_end(b, pos, len);
        if (line.lf == len) return unexpected(ParseError::unterminated_headers());
        if (strict && !line.cr) return unexpected(ParseError::unterminated_headers());
        const std::uint32_t content_end = line.content_end;
        if (content_end == pos) {
            body_start = line.lf + 1;
            break;
        }
        const std::uint32_t field_at = pos;
        if (line.stray_cr) return unexpected(ParseError::bad_header_line(field_at));
        // The name is the run of token bytes the line opens with; only white space or a
        // form feed may stand between it and the colon.
        const std::uint32_t name_end = token_run_end(b, pos, content_end);
        std::uint32_t colon = name_end;
        while (colon < content_end && is_name_trail(b[colon])) ++colon;
        if (name_end == pos || colon == content_end || b[colon] != ':')
            return unexpected(ParseError::bad_header_line(field_at));

        std::uint32_t value_end = content_end;
        std::uint32_t next = line.lf + 1;
        while (next < len && (b[next] == ' ' || b[next] == '\t')) {
            const LineEnd more = line_end(b, next, len);
            if (more.lf == len) return unexpected(ParseError::unterminated_headers());
            if (strict && !more.cr) return unexpected(ParseError::unterminated_headers());
            if (more.stray_cr) return unexpected(ParseError::bad_header_line(field_at));
            value_end = more.content_end;
            next = more.lf + 1;
        }

        std::uint32_t vs = colon + 1;
        while (vs < value_end && is_lws(b[vs])) ++vs;
        std::uint32_t ve = value_end;
        while (ve > vs && is_lws(b[ve - 1])) --ve;
        if (ve - vs > limits.max_header_value_bytes)
            return unexpected(ParseError::header_value_too_long(field_at, limits.max_header_value_bytes));
        if (count >= limits.max_headers) return unexpected(ParseError::too_many_headers(limits.max_headers));

        const HeaderId id = classify_header_token(std::string_view(b + pos, name_end - pos));
        if (id == header_id(HeaderName::Known::ContentLength)) {
            const auto read = read_u32(std::string_view(b + vs, ve - vs));
            if (!read) return unexpected(ParseError::bad_header_line(field_at));
            const std::uint32_t v = *read;
            if (have_length && v != content_length)
                return unexpected(ParseError::conflicting_content_length(content_length, v));
            have_length = true;
            content_length = v;
        }
        if (count == slots.size()) {
            const std::size_t room = slots.capacity();
            slots.resize(room > count ? std::min<std::size_t>(room, count + 16) : count + 16);
        }
        slots[count++] = HeaderSlot{Span{pos, name_end}, Span{vs, ve}, id};
        pos = next;
    }

    std::uint32_t message_end = len;
    if (have_length) {
        const std::uint32_t available = len > body_start ? len - body_start : 0;
        if (available < content_length)
            return unexpected(ParseError::body_truncated(content_length, available));
        message_end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{body_start} + content_length, kU32Max));
    }

    RawMessage m;
    m.bytes = bytes;
    m.slots = std::span<const HeaderSlot>(slots.data(), count);
    m.body_start = body_start;
    m.message_end = message_end;
    m.start_line = *start;
    return m;
}

std::expected<RawMessage, ParseError> parse(std::string_view bytes, std::vector<HeaderSlot>& slots,
                                            bool strict) {
    return parse_with_limits(bytes, slots, strict, DEFAULT_PARSE_LIMITS);
}

std::optional<RawMessage> salvage_request(std::string_view bytes, std::vector<HeaderSlot>& slots,
                                          std::uint16_t cap) {
    slots.clear();
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), kU32Max));
    const char* b = bytes.data();
    const std::uint32_t lf0 = find(b, 0, len, '\n');
    if (lf0 == len) return std::nullopt;
    const std::uint32_t sl_end = (lf0 > 0 && b[lf0 - 1] == '\r') ? lf0 - 1 : lf0;
    if (has(b, 0, sl_end, '\r')) return std::nullopt;
    auto start = parse_start_line(bytes.substr(0, len), sl_end);
    if (!start || !std::holds_alternative<RequestLine>(*start)) return std::nullopt;

    std::uint32_t pos = lf0 + 1;
    std::uint32_t stop = len;
    while (pos < len) {
        const std::uint32_t lf = find(b, pos, len, '\n');
        if (lf == len) {
            stop = pos;
            break;
        }
        const std::uint32_t content_end = (lf > pos && b[lf - 1] == '\r') ? lf - 1 : lf;
        if (content_end == pos) {
            stop = lf + 1;
            break;
        }
        const std::uint32_t field_at = pos;
        bool damaged = has(b, pos, content_end, '\r');
        std::uint32_t value_end = content_end;
        std::uint32_t next = lf + 1;
        bool ended = false;
        while (next < len && (b[next] == ' ' || b[next] == '\t')) {
            const std::uint32_t lf2 = find(b, next, len, '\n');
            if (lf2 == len) {
                ended = true;  // the unterminated line ends the reading
                break;
            }
            const std::uint32_t end2 = (lf2 > next && b[lf2 - 1] == '\r') ? lf2 - 1 : lf2;
            damaged = damaged || has(b, next, end2, '\r');
            value_end = end2;
            next = lf2 + 1;
        }
        pos = next;
        if (ended) stop = next;

        const std::uint32_t colon = find(b, field_at, content_end, ':');
        if (colon != content_end) {
            std::uint32_t name_end = colon;
            while (name_end > field_at && is_name_trail(b[name_end - 1])) --name_end;
            const auto name = HeaderName::from_bytes(std::string_view(b + field_at, name_end - field_at));
            if (name && name->is_known()) {
                using K = HeaderName::Known;
                const K k = name->known();
                if (k == K::Via || k == K::From || k == K::To || k == K::CallId || k == K::CSeq) {
                    if (damaged) {
                        if (k == K::Via) return std::nullopt;
                    } else {
                        if (slots.size() >= cap) return std::nullopt;
                        std::uint32_t vs = colon + 1;
                        while (vs < value_end && is_lws(b[vs])) ++vs;
                        std::uint32_t ve = value_end;
                        while (ve > vs && is_lws(b[ve - 1])) --ve;
                        slots.push_back(HeaderSlot{Span{field_at, name_end}, Span{vs, ve}, header_id(k)});
                    }
                }
            }
        }
        if (ended) break;
    }

    RawMessage m;
    m.bytes = bytes;
    m.slots = std::span<const HeaderSlot>(slots.data(), slots.size());
    m.body_start = stop;
    m.message_end = stop;
    m.start_line = *start;
    return m;
}

}  // namespace kelvor

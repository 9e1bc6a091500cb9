#include "kelvor-core/msg/grammar.hpp"

#include <array>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvor {

namespace {

// Splits trimmed text into words at runs of linear whitespace. Fills up to N words and
// returns how many there are in all (which may exceed N).
template <std::size_t N>
std::size_t words(std::string_view text, std::array<std::string_view, N>& out) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_lws(text[i])) ++i;
        if (i >= text.size()) break;
        const std::size_t start = i;
        while (i < text.size() && !is_lws(text[i])) ++i;
        if (count < N) out[count] = text.substr(start, i - start);
        ++count;
    }
    return count;
}

bool all_digits(std::string_view t) noexcept {
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

// A number of digits only, checked against 32 bits.
std::expected<std::uint32_t, HeaderError> u32_word(std::string_view t) {
    if (!all_digits(t)) return std::unexpected(HeaderError::malformed("expected digits"));
    std::uint64_t v = 0;
    for (char c : t) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > kU32Max) return std::unexpected(HeaderError::out_of_range());
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const CowText& t) { return os << t.view(); }

namespace {

// Bytes that matter to the delimiter scan outside a quoted string: DQUOTE, the angle
// brackets and the delimiter itself. Everything else is skipped in a tight loop.
struct ScanTable {
    bool t[256];
    constexpr explicit ScanTable(char delim) : t() {
        t[static_cast<unsigned char>('"')] = true;
        t[static_cast<unsigned char>('<')] = true;
        t[static_cast<unsigned char>('>')] = true;
        t[static_cast<unsigned char>(delim)] = true;
    }
};
constexpr ScanTable kScanSemi(';');
constexpr ScanTable kScanComma(',');
constexpr ScanTable kScanEquals('=');

// The first position from `i` holding one of the bytes a, b, c, d, or n. Sixteen bytes
// at a time where SSE2 is there: header values are mostly long runs of plain bytes.
template <class Plain>
std::size_t skip_plain(const char* p, std::size_t i, std::size_t n, [[maybe_unused]] char a,
                       [[maybe_unused]] char b, [[maybe_unused]] char c, [[maybe_unused]] char d,
                       Plain plain) noexcept {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    while (i < n && plain(p[i])) ++i;
    return i;
}

std::size_t find_counted_with(const ScanTable& table, std::string_view text, char delim, std::size_t from) noexcept {
    const std::size_t n = text.size();
    const char* p = text.data();
    const auto plain = [&table](char c) { return !table.t[static_cast<unsigned char>(c)]; };
    const auto unquoted = [](char c) { return c != '"' && c != '\\'; };
    bool angle = false;
    std::size_t i = from;
    while (i < n) {
        i = skip_plain(p, i, n, '"', '<', '>', delim, plain);
        if (i >= n) break;
        const char c = p[i];
        if (c == '"') {
            // Inside a quoted string only the backslash and the closing DQUOTE mean anything.
            ++i;
            for (;;) {
                i = skip_plain(p, i, n, '"', '\\', '"', '\\', unquoted);
                if (i >= n || p[i] == '"') break;
                i += 2;  // the backslash and the byte it escapes
            }
            if (i >= n) break;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (c == delim && !angle) {
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

}  // namespace

std::size_t find_counted(std::string_view text, char delim, std::size_t from) noexcept {
    switch (delim) {
        case ';': return find_counted_with(kScanSemi, text, delim, from);
        case ',': return find_counted_with(kScanComma, text, delim, from);
        case '=': return find_counted_with(kScanEquals, text, delim, from);
        default: break;
    }
    bool quoted = false;
    bool escaped = false;
    bool angle = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '<')
            angle = true;
        else if (c == '>')
            angle = false;
        else if (c == delim && !angle)
            return i;
    }
    return std::string_view::npos;
}

CowText unfold(std::string_view text) {
    if (text.find('\n') == std::string_view::npos) return CowText(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            out += ' ';
            while (i + 1 < text.size() && is_lws(text[i + 1])) ++i;
        } else {
            out += c;
        }
    }
    return CowText(std::move(out));
}

CowText unquote(std::string_view text) {
    const std::string_view t = trim_lws(text);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return CowText(t);
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return CowText(inner);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            out += inner[i + 1];
            ++i;
        } else {
            out += inner[i];
        }
    }
    return CowText(std::move(out));
}

bool is_quoted(std::string_view text) noexcept {
    const std::string_view t = trim_lws(text);
    if (t.empty() || t.front() != '"') return false;
    // Only a backslash, which escapes the byte after it, and DQUOTE mean anything here.
    const std::size_t n = t.size();
    std::size_t i = 1;
    for (;;) {
        while (i < n && t[i] != '"' && t[i] != '\\') ++i;
        if (i >= n) return false;
        if (t[i] == '"') return i == n - 1;
        i += 2;
    }
}

std::pair<std::string_view, Params> Params::split(std::string_view value) noexcept {
    const std::size_t semi = find_counted(value, ';');
    if (semi == std::string_view::npos) return {trim_lws(value), Params()};
    return {trim_lws(value.substr(0, semi)), Params(trim_lws(value.substr(semi + 1)))};
}

void Params::iterator::advance() noexcept {
    while (!done_) {
        if (pos_ > text_.size()) {
            done_ = true;
            return;
        }
        const std::size_t semi = find_counted(text_, ';', pos_);
        const std::size_t end = semi == std::string_view::npos ? text_.size() : semi;
        const std::string_view piece = trim_lws(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = find_counted(piece, '=');
        if (eq == std::string_view::npos)
            cur_ = Param{piece, std::nullopt};
        else
            cur_ = Param{trim_lws(piece.substr(0, eq)), trim_lws(piece.substr(eq + 1))};
        return;
    }
}

std::optional<Param> Params::find(std::string_view name) const noexcept {
    if (!is_token(name)) {
        for (const Param& p : *this)
            if (ascii_iequals(p.name, name)) return p;
        return std::nullopt;
    }
    // The parameters as the iterator reads them, but a piece that opens with the token
    // wanted, then white space and "=", ";" or the end, is taken at once: nothing before
    // that mark can be a quote, a bracket, a ";" or a "=", so it is what the iterator
    // would find there, and only the value's end is searched for.
    const std::string_view t = text_;
    const std::size_t n = t.size();
    std::size_t pos = 0;
    while (pos <= n) {
        std::size_t s = pos;
        while (s < n && is_lws(t[s])) ++s;
        if (n - s >= name.size() && ascii_iequals(t.substr(s, name.size()), name)) {
            std::size_t k = s + name.size();
            while (k < n && is_lws(t[k])) ++k;
            if (k == n || t[k] == ';') return Param{t.substr(s, name.size()), std::nullopt};
            if (t[k] == '=') {
                const std::size_t semi = find_counted(t, ';', k + 1);
                std::string_view value = trim_lws(t.substr(k + 1, (semi == std::string_view::npos ? n : semi) - k - 1));
                if (value.empty()) value = t.substr(k + 1, 0);
                return Param{t.substr(s, name.size()), value};
            }
        }
        const std::size_t semi = find_counted(t, ';', pos);
        const std::size_t end = semi == std::string_view::npos ? n : semi;
        const std::string_view piece = trim_lws(t.substr(pos, end - pos));
        pos = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = find_counted(piece, '=');
        if (eq == std::string_view::npos) {
            if (ascii_iequals(piece, name)) return Param{piece, std::nullopt};
        } else if (const std::string_view pname = trim_lws(piece.substr(0, eq)); ascii_iequals(pname, name)) {
            return Param{pname, trim_lws(piece.substr(eq + 1))};
        }
    }
    return std::nullopt;
}

std::optional<CowText> Params::get(std::string_view name) const {
    auto p = find(name);
    if (!p) return std::nullopt;
    if (!p->value) return CowText(std::string_view());
    return unquote(*p->value);
}

void CommaList::iterator::advance() noexcept {
    if (last_) {
        done_ = true;
        return;
    }
    const std::size_t comma = find_counted(text_, ',', pos_);
    if (comma == std::string_view::npos) {
        cur_ = trim_lws(text_.substr(pos_));
        pos_ = text_.size() + 1;
        last_ = true;
    } else {
        cur_ = trim_lws(text_.substr(pos_, comma - pos_));
        pos_ = comma + 1;
    }
}

std::expected<MediaTypeRef, HeaderError> MediaTypeRef::parse(std::string_view value) {
    const std::string_view main = Params::split(value).first;
    const std::size_t slash = main.find('/');
    if (slash == std::string_view::npos) return std::unexpected(HeaderError::malformed("media type has no subtype"));
    const std::string_view type = trim_lws(main.substr(0, slash));
    const std::string_view subtype = trim_lws(main.substr(slash + 1));
    if (type.empty() || subtype.empty())
        return std::unexpected(HeaderError::malformed("media type is type/subtype"));
    if (has_lws(type) || has_lws(subtype))
        return std::unexpected(HeaderError::malformed("whitespace inside a media type"));
    return MediaTypeRef{type, subtype, value};
}

bool MediaTypeRef::is(std::string_view t, std::string_view s) const noexcept {
    return ascii_iequals(type, t) && ascii_iequals(subtype, s);
}

std::expected<CSeq, HeaderError> CSeq::parse(std::string_view value) {
    // Mostly digits, white space and a token that ends the value: read in one pass. A
    // value of any other shape, or a number past 32 bits, is read word by word below,
    // for the verdict and its words.
    {
        const std::string_view t = trim_lws(value);
        std::size_t i = 0;
        std::uint64_t number = 0;
        while (i < t.size() && i < 10 && t[i] >= '0' && t[i] <= '9') number = number * 10 + static_cast<unsigned>(t[i++] - '0');
        if (i > 0 && i < t.size() && is_lws(t[i]) && number <= kU32Max) {
            while (is_lws(t[i])) ++i;  // the trimmed value ends in a non-blank byte
            std::size_t end = i;
            while (end < t.size() && !is_lws(t[end])) ++end;
            if (end == t.size()) {
                if (auto method = Method::from_bytes(t.substr(i)))
                    return CSeq{static_cast<std::uint32_t>(number), std::move(*method)};
            }
        }
    }
    std::array<std::string_view, 2> w;
    if (words(trim_lws(value), w) != 2) return std::unexpected(HeaderError::malformed("CSeq is a number and a method"));
    auto number = u32_word(w[0]);
    if (!number) return std::unexpected(number.error());
    auto method = Method::from_bytes(w[1]);
    if (!method) return std::unexpected(HeaderError::malformed("CSeq method is not a token"));
    return CSeq{*number, std::move(*method)};
}

std::expected<RAck, HeaderError> RAck::parse(std::string_view value) {
    std::array<std::string_view, 3> w;
    if (words(trim_lws(value), w) != 3)
        return std::unexpected(HeaderError::malformed("RAck is two numbers and a method"));
    auto response = u32_word(w[0]);
    if (!response) return std::unexpected(response.error());
    auto cseq = u32_word(w[1]);
    if (!cseq) return std::unexpected(cseq.error());
    auto method = Method::from_bytes(w[2]);
    if (!method) return std::unexpected(HeaderError::malformed("RAck method is not a token"));
    return RAck{*response, *cseq, std::move(*method)};
}

std::expected<SipDate, HeaderError> SipDate::parse(std::string_view value) {
    static constexpr std::array<std::string_view, 7> kWeekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto bad = [](std::string_view text) { return std::unexpected(HeaderError::malformed(text)); };
    std::array<std::string_view, 6> w;
    const std::size_t n = words(trim_lws(value), w);
    if (n < 6) return bad("Date is too short");
    if (w[5] != "GMT") return bad("Date is GMT or nothing");
    if (n > 6) return bad("Date has trailing text");
    if (w[0].empty() || w[0].back() != ',') return bad("Date has no comma after the day");
    const auto weekday = index_of(kWeekdays, w[0].substr(0, w[0].size() - 1));
    if (!weekday) return bad("Date has an unknown weekday");
    const auto month = index_of(kMonths, w[2]);
    if (!month) return bad("Date has an unknown month");
    const std::string_view time = w[4];
    const std::size_t c1 = time.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : time.find(':', c1 + 1);
    if (c2 == std::string_view::npos || time.find(':', c2 + 1) != std::string_view::npos) return bad("Date has no time");

    SipDate d;
    auto day = small(w[1], 1, 31);
    if (!day) return std::unexpected(day.error());
    if (w[3].size() != 4 || !all_digits(w[3])) return bad("Date has a malformed number");
    auto hour = small(time.substr(0, c1), 0, 23);
    if (!hour) return std::unexpected(hour.error());
    auto minute = small(time.substr(c1 + 1, c2 - c1 - 1), 0, 59);
    if (!minute) return std::unexpected(minute.error());
    auto second = small(time.substr(c2 + 1), 0, 60);
    if (!second) return std::unexpected(second.error());
    d.year = static_cast<std::uint16_t>((w[3][0] - '0') * 1000 + (w[3][1] - '0') * 100 + (w[3][2] - '0') * 10 +
                                        (w[3][3] - '0'));
    d.weekday = static_cast<std::uint8_t>(*weekday);
    d.day = *day;
    d.month = static_cast<std::uint8_t>(*month + 1);
    d.hour = *hour;
    d.minute = *minute;
    d.second = *second;
    return d;
}

std::expected<Decimal, HeaderError> digits(std::string_view text) {
    const std::string_view t = trim_lws(text);
    if (!all_digits(t)) return std::unexpected(HeaderError::malformed("expected digits"));
    Decimal d;
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : t) {
        ++d.digit_count;
        if (overflow) continue;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > kU32Max) overflow = true;
    }
    if (!overflow) d.value = static_cast<std::uint32_t>(v);
    return d;
}

std::expected<std::uint8_t, HeaderError> small(std::string_view text, std::uint8_t min, std::uint8_t max) {
    if (text.size() != 2 || !all_digits(text)) return std::unexpected(HeaderError::malformed("Date has a malformed number"));
    const auto v = static_cast<std::uint8_t>((text[0] - '0') * 10 + (text[1] - '0'));
    if (v < min || v > max) return std::unexpected(HeaderError::malformed("Date is out of range"));
    return v;
}

std::optional<std::size_t> index_of(std::span<const std::string_view> table, std::string_view text) noexcept {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] == text) return i;
    return std::nullopt;
}

}  // namespace kelvor

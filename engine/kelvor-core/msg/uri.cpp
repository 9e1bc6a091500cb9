#include "kelvor-core/msg/uri.hpp"

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvor {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_unreserved(unsigned char c) noexcept {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) return true;
    switch (c) {
        case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
            return true;
        default:
            return false;
    }
}

// Dotted quad, each part 1 to 3 digits without a leading zero, at most 255.
bool parse_ipv4(std::string_view s, std::uint8_t* out) noexcept {
    int part = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && is_digit(s[i]) && i - start < 4) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        std::size_t len = i - start;
        if (len == 0 || len > 3 || value > 255) return false;
        if (len > 1 && s[start] == '0') return false;
        out[part] = static_cast<std::uint8_t>(value);
        ++part;
        if (part == 4) return i == s.size();
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
    }
}

// 1 to 4 hex digits.
bool parse_group(std::string_view s, std::uint16_t& out) noexcept {
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char c : s) {
        int h = hex_value(c);
        if (h < 0) return false;
        v = v * 16 + static_cast<unsigned>(h);
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

void put_groups(const std::uint16_t* groups, std::size_t n, std::uint8_t* out) noexcept {
    for (std::size_t g = 0; g < n; ++g) {
        out[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(groups[g] & 0xff);
    }
}

// The standard text forms of RFC 4291 section 2.2, a dotted IPv4 tail included.
// A "::" stands for at least one zero group; zone identifiers are not read.
bool parse_ipv6_standard(std::string_view s, std::array<std::uint8_t, 16>& out) noexcept {
    std::uint16_t groups[8] = {};
    std::size_t n = 0;
    int gap = -1;
    std::size_t i = 0;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
    } else if (!s.empty() && s[0] == ':') {
        return false;
    } else if (s.empty()) {
        return false;
    }
    while (i < s.size()) {
        std::size_t j = i;
        while (j < s.size() && s[j] != ':') ++j;
        std::string_view token = s.substr(i, j - i);
        if (token.find('.') != std::string_view::npos) {
            if (j != s.size() || n + 2 > 8) return false;
            std::uint8_t v4[4];
            if (!parse_ipv4(token, v4)) return false;
            groups[n++] = static_cast<std::uint16_t>((v4[0] << 8) | v4[1]);
            groups[n++] = static_cast<std::uint16_t>((v4[2] << 8) | v4[3]);
            i = j;
            break;
        }
        if (n >= 8 || !parse_group(token, groups[n])) return false;
        ++n;
        i = j;
        if (i == s.size()) break;
        if (i + 1 < s.size() && s[i + 1] == ':') {
            if (gap >= 0) return false;
            gap = static_cast<int>(n);
            i += 2;
        } else {
            i += 1;
            if (i == s.size()) return false;
        }
    }
    out.fill(0);
    if (gap < 0) {
        if (n != 8) return false;
        put_groups(groups, 8, out.data());
        return true;
    }
    if (n > 7) return false;
    std::size_t head = static_cast<std::size_t>(gap);
    put_groups(groups, head, out.data());
    std::size_t tail = n - head;
    put_groups(groups + head, tail, out.data() + 2 * (8 - tail));
    return true;
}

// The three-colon form RFC 3261's grammar admits (RFC 5118 section 4.5): up to
// five groups, ":::", and a dotted-quad IPv4 address as the last 32 bits.
bool parse_ipv6_three_colon(std::string_view s, std::array<std::uint8_t, 16>& out) noexcept {
    std::size_t pos = s.find(":::");
    if (pos == std::string_view::npos) return false;
    std::string_view head = s.substr(0, pos);
    std::string_view tail = s.substr(pos + 3);
    std::uint8_t v4[4];
    if (!parse_ipv4(tail, v4)) return false;
    std::uint16_t groups[5] = {};
    std::size_t n = 0;
    if (!head.empty()) {
        while (true) {
            std::size_t c = head.find(':');
            std::string_view g = head.substr(0, c);
            if (n >= 5 || !parse_group(g, groups[n])) return false;
            ++n;
            if (c == std::string_view::npos) break;
            head.remove_prefix(c + 1);
        }
    }
    out.fill(0);
    put_groups(groups, n, out.data());
    std::copy(v4, v4 + 4, out.data() + 12);
    return true;
}

// A host name: labels of letters, digits and "-" that neither begin nor end
// with "-", one trailing "." allowed. One pass: each byte is checked against the one
// before it.
bool valid_host_name(std::string_view host) noexcept {
    // 1 a letter or digit, 2 "-", 3 ".", 0 any other byte.
    static constexpr std::array<std::uint8_t, 256> kHostByte = [] {
        std::array<std::uint8_t, 256> t{};
        for (int c = 0; c < 256; ++c)
            if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) t[static_cast<std::size_t>(c)] = 1;
        t['-'] = 2;
        t['.'] = 3;
        return t;
    }();
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::size_t n = host.size();
    const auto kind = [&](std::size_t i) { return kHostByte[static_cast<unsigned char>(host[i])]; };
    std::size_t i = 0;
    for (;;) {
        // A label opens with a letter or digit, runs on over those and "-", and does not
        // end in "-"; then the name ends or a "." opens the next label.
        if (i == n || kind(i) != 1) return false;
        ++i;
        while (i < n && static_cast<std::uint8_t>(kind(i) - 1) <= 1) ++i;
        if (host[i - 1] == '-') return false;
        if (i == n) return true;
        if (kind(i) != 3) return false;
        ++i;
    }
}

// What trims a host and port: SP, HT, CR and LF at the ends, a form feed too before
// the port's colon.
constexpr bool is_edge_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_port_space(char c) noexcept { return is_edge_space(c) || c == '\f'; }

// What `uri::parse_port` reads, as plain values: the host-and-port read takes it without
// passing an expected optional through memory.
struct PortRead {
    bool ok = false;
    bool present = false;
    std::uint16_t value = 0;
};

inline PortRead read_port(std::string_view text) noexcept {
    if (text.empty()) return {true, false, 0};
    if (text.front() != ':') return {};
    text.remove_prefix(1);
    while (!text.empty() && is_port_space(text.front())) text.remove_prefix(1);
    if (text.empty()) return {};
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return {};
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return {};
    }
    return {true, true, static_cast<std::uint16_t>(value)};
}

void append_host(std::string& out, const UriHost& h) {
    switch (h.kind) {
        case UriHost::Name:
            out += h.name;
            break;
        case UriHost::Ipv4:
            for (int i = 0; i < 4; ++i) {
                if (i > 0) out += '.';
                append_decimal(out, h.addr[static_cast<std::size_t>(i)]);
            }
            break;
        case UriHost::Ipv6:
            out += '[';
            IpAddr::v6(h.addr).append_to(out);
            out += ']';
            break;
    }
}

// scheme ":" [user [":" password] "@"] host [":" port]
void append_sip_head(std::string& out, const SipUriRef& u) {
    out += u.scheme.text();
    out += ':';
    if (u.user) {
        out += *u.user;
        if (u.password) {
            out += ':';
            out += *u.password;
        }
        out += '@';
    }
    append_host(out, u.host);
    if (u.port) {
        out += ':';
        append_decimal(out, *u.port);
    }
}

bool optional_text_matches(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || uri::text_matches(*a, *b, false);
}

// Two address hosts of one kind; an IPv4 host is its first four bytes.
bool same_address(const UriHost& a, const UriHost& b) noexcept {
    std::size_t n = a.kind == UriHost::Ipv4 ? 4 : 16;
    return std::equal(a.addr.begin(), a.addr.begin() + static_cast<std::ptrdiff_t>(n), b.addr.begin());
}

bool hosts_match(const UriHost& a, const UriHost& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == UriHost::Name) return ascii_iequals(a.name, b.name);
    return same_address(a, b);
}

// The comparison form of a text, produced a byte at a time so that comparing
// two texts needs no copies: the same bytes `uri::decode_unreserved` writes.
class NormalisedBytes {
public:
    explicit NormalisedBytes(std::string_view s) noexcept : s_(s) {}

    bool next(char& out) noexcept {
        static constexpr char kHex[] = "0123456789ABCDEF";
        if (pend_i_ < pend_n_) {
            out = pending_[pend_i_++];
            return true;
        }
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c != '%') {
            out = c;
            ++i_;
            return true;
        }
        int h1 = i_ + 1 < s_.size() ? hex_value(s_[i_ + 1]) : -1;
        int h2 = i_ + 2 < s_.size() ? hex_value(s_[i_ + 2]) : -1;
        if (h1 < 0 || h2 < 0) {
            // A "%" that starts no escape stands for itself: %25.
            pending_[0] = '%', pending_[1] = '2', pending_[2] = '5';
            ++i_;
        } else {
            auto byte = static_cast<unsigned char>(h1 * 16 + h2);
            i_ += 3;
            if (is_unreserved(byte)) {
                out = static_cast<char>(byte);
                return true;
            }
            pending_[0] = '%', pending_[1] = kHex[h1], pending_[2] = kHex[h2];
        }
        out = pending_[0];
        pend_i_ = 1;
        pend_n_ = 3;
        return true;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    char pending_[3] = {};
    int pend_i_ = 0;
    int pend_n_ = 0;
};

bool normalised_equal(std::string_view a, std::string_view b, bool ignore_case) noexcept {
    NormalisedBytes na(a), nb(b);
    while (true) {
        char ca = 0, cb = 0;
        bool more_a = na.next(ca);
        bool more_b = nb.next(cb);
        if (more_a != more_b) return false;
        if (!more_a) return true;
        if (ignore_case ? ascii_lower(ca) != ascii_lower(cb) : ca != cb) return false;
    }
}

// The parameters that must be on both sides when they are on one.
bool is_significant_param(std::string_view name) noexcept {
    for (std::string_view p : {"user", "ttl", "method", "maddr", "transport"}) {
        if (normalised_equal(name, p, true)) return true;
    }
    return false;
}

bool params_match(std::string_view x, std::string_view y) noexcept {
    UriParamIter xi(x);
    while (auto p = xi.next()) {
        // A repeated name pairs its k-th occurrence with the k-th of y, so a URI
        // always matches itself.
        std::size_t k = 0;
        UriParamIter before(x);
        for (auto e = before.next(); e && e->name.data() != p->name.data(); e = before.next()) {
            if (normalised_equal(e->name, p->name, true)) ++k;
        }
        std::optional<UriParam> partner;
        UriParamIter yi(y);
        while (auto q = yi.next()) {
            if (!normalised_equal(p->name, q->name, true)) continue;
            if (k == 0) {
                partner = q;
                break;
            }
            --k;
        }
        if (partner) {
            if (!normalised_equal(p->value.value_or(std::string_view{}), partner->value.value_or(std::string_view{}),
                                  true)) {
                return false;
            }
        } else if (is_significant_param(p->name)) {
            return false;
        }
    }
    return true;
}

bool headers_match(std::string_view x, std::string_view y) noexcept {
    UriHeaderIter xi(x);
    while (auto h = xi.next()) {
        // This is the k-th header of its name in x; it pairs with the k-th of y.
        std::size_t k = 0;
        UriHeaderIter before(x);
        for (auto e = before.next(); e && e->name.data() != h->name.data(); e = before.next()) {
            if (normalised_equal(e->name, h->name, true)) ++k;
        }
        std::optional<UriHeader> partner;
        UriHeaderIter yi(y);
        while (auto e = yi.next()) {
            if (!normalised_equal(e->name, h->name, true)) continue;
            if (k == 0) {
                partner = e;
                break;
            }
            --k;
        }
        if (!partner) return false;
        if (!normalised_equal(h->value, partner->value, false)) return false;
    }
    return true;
}

bool sip_equivalent(const SipUriRef& a, const SipUriRef& b) {
    if (a.scheme.kind != b.scheme.kind) return false;
    if (!optional_text_matches(a.user, b.user)) return false;
    if (!optional_text_matches(a.password, b.password)) return false;
    if (!hosts_match(a.host, b.host)) return false;
    if (a.port != b.port) return false;
    if (!params_match(a.params, b.params) || !params_match(b.params, a.params)) return false;
    if (!headers_match(a.headers, b.headers) || !headers_match(b.headers, a.headers)) return false;
    return true;
}

// The offsets of `view` inside `text`, when it lies there. An empty view that
// points elsewhere (a part that is absent) maps to an empty span at 0.
std::optional<uri::Span> span_in(std::string_view view, std::string_view text) noexcept {
    auto base = reinterpret_cast<std::uintptr_t>(text.data());
    auto at = reinterpret_cast<std::uintptr_t>(view.data());
    if (at < base || at - base > text.size() || view.size() > text.size() - (at - base)) {
        if (view.empty()) return uri::Span{0, 0};
        return std::nullopt;
    }
    auto start = static_cast<std::uint32_t>(at - base);
    return uri::Span{start, static_cast<std::uint32_t>(start + view.size())};
}

}  // namespace

// ---- UriError ----

std::string_view UriError::sentence() const noexcept {
    switch (kind) {
        case BadScheme: return "missing or malformed scheme";
        case NoHost: return "no host";
        case BadHost: return "malformed host";
        case BadPort: return "malformed port";
        case UnclosedIpv6: return "unclosed IPv6 reference";
        case NotUtf8: return "not UTF-8";
        case NotSip: return "not a sip: or sips: URI";
        case TooLong: return "URI too long to keep";
        case IllegalByte: return "a space, a control byte, or a quote or angle bracket, unescaped";
    }
    return "missing or malformed scheme";
}

// ---- UriScheme ----

std::string_view UriScheme::text() const noexcept {
    switch (kind) {
        case Sip: return "sip";
        case Sips: return "sips";
        case Tel: return "tel";
        case Other: return other;
    }
    return other;
}

bool operator==(const UriScheme& a, const UriScheme& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.kind != UriScheme::Other || ascii_iequals(a.other, b.other);
}

// ---- UriHost ----

UriHost UriHost::named(std::string_view text) {
    UriHost h;
    h.kind = Name;
    h.name = text;
    return h;
}

UriHost UriHost::ipv4(std::array<std::uint8_t, 4> a) {
    UriHost h;
    h.kind = Ipv4;
    std::copy(a.begin(), a.end(), h.addr.begin());
    return h;
}

UriHost UriHost::ipv6(const std::array<std::uint8_t, 16>& a) {
    UriHost h;
    h.kind = Ipv6;
    h.addr = a;
    return h;
}

std::string UriHost::to_string() const {
    std::string out;
    append_host(out, *this);
    return out;
}

bool operator==(const UriHost& a, const UriHost& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == UriHost::Name) return a.name == b.name;
    return same_address(a, b);
}

// ---- iterators ----

std::optional<UriParam> UriParamIter::next() noexcept {
    if (done_) return std::nullopt;
    std::string_view piece;
    std::size_t semi = rest_.find(';');
    if (semi == std::string_view::npos) {
        piece = rest_;
        done_ = true;
    } else {
        piece = rest_.substr(0, semi);
        rest_.remove_prefix(semi + 1);
        if (rest_.empty()) done_ = true;
    }
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return UriParam{piece, std::nullopt};
    return UriParam{piece.substr(0, eq), piece.substr(eq + 1)};
}

std::optional<UriHeader> UriHeaderIter::next() noexcept {
    if (done_) return std::nullopt;
    std::string_view piece;
    std::size_t amp = rest_.find('&');
    if (amp == std::string_view::npos) {
        piece = rest_;
        done_ = true;
    } else {
        piece = rest_.substr(0, amp);
        rest_.remove_prefix(amp + 1);
    }
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return UriHeader{piece, std::string_view{}};
    return UriHeader{piece.substr(0, eq), piece.substr(eq + 1)};
}

// ---- SipUriRef ----

std::expected<SipUriRef, UriError> SipUriRef::parse_after_scheme(UriScheme scheme, std::string_view text) {
    if (!scheme.is_sip_family()) return std::unexpected(UriError::NotSip);
    SipUriRef out;
    out.scheme = scheme.kind == UriScheme::Sips ? UriScheme::sips() : UriScheme::sip();
    // One pass finds the first "@" of the whole text, which ends the userinfo wherever it
    // stands, the first ":" before it, and after it the first "?" and the first ";".
    const std::size_t n = text.size();
    const char* p = text.data();
    std::size_t at = n, colon = n, q = n, semi = n;
    const auto visit = [&](std::size_t i) {
        switch (p[i]) {
            case '@':
                if (at == n) {
                    at = i;
                    q = semi = n;  // those were in the userinfo
                }
                break;
            case ':':
                if (at == n && colon == n) colon = i;
                break;
            case '?':
                if (q == n) q = i;
                break;
            case ';':
                if (semi == n) semi = i;
                break;
            default:
                break;
        }
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, visiting only the few that are one of the four.
    if (n >= 16) {
        const __m128i va = _mm_set1_epi8('@'), vc = _mm_set1_epi8(':'), vq = _mm_set1_epi8('?'),
                      vs = _mm_set1_epi8(';');
        const auto specials = [&](std::size_t from) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
            return static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vc)),
                                               _mm_or_si128(_mm_cmpeq_epi8(v, vq), _mm_cmpeq_epi8(v, vs)))));
        };
        for (; i + 16 <= n; i += 16)
            for (unsigned m = specials(i); m != 0; m &= m - 1) visit(i + static_cast<std::size_t>(__builtin_ctz(m)));
        if (i < n) {
            // The last sixteen bytes, less those already seen.
            const std::size_t from = n - 16;
            for (unsigned m = specials(from) & (~0u << (i - from)); m != 0; m &= m - 1)
                visit(from + static_cast<std::size_t>(__builtin_ctz(m)));
            i = n;
        }
    }
#endif
    for (; i < n; ++i) visit(i);
    std::size_t host_at = 0;
    if (at != n) {
        if (colon < at) {
            out.user = text.substr(0, colon);
            out.password = text.substr(colon + 1, at - colon - 1);
        } else {
            out.user = text.substr(0, at);
        }
        host_at = at + 1;
    }
    if (semi > q) semi = q;  // a ";" among the headers is theirs
    out.headers = q < n ? text.substr(q + 1) : text.substr(n);
    out.params = semi < q ? text.substr(semi + 1, q - semi - 1) : text.substr(q, 0);
    auto hp = uri::parse_hostport(text.substr(host_at, semi - host_at));
    if (!hp) return std::unexpected(hp.error());
    out.host = hp->host;
    out.port = hp->port;
    return out;
}

bool SipUriRef::is_loose_route() const noexcept { return has_param("lr"); }

std::optional<std::string_view> SipUriRef::maddr() const noexcept {
    UriParamIter it(params);
    while (auto p = it.next()) {
        if (ascii_iequals(p->name, "maddr")) return p->value.value_or(std::string_view{});
    }
    return std::nullopt;
}

bool SipUriRef::has_param(std::string_view name) const noexcept {
    UriParamIter it(params);
    while (auto p = it.next()) {
        if (ascii_iequals(p->name, name)) return true;
    }
    return false;
}

std::string SipUriRef::to_string() const {
    std::string out;
    append_sip_head(out, *this);
    if (!params.empty()) {
        out += ';';
        out += params;
    }
    if (!headers.empty()) {
        out += '?';
        out += headers;
    }
    return out;
}

// ---- UriRef ----

std::expected<UriRef, UriError> UriRef::parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// Bytes no URI holds as written: controls, space, DEL, '"', '<' and '>'.
constexpr std::array<bool, 256> kRefusedInUri = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c <= 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t[0x7f] = t['"'] = t['<'] = t['>'] = true;
    return t;
}();

// The URI of bytes already checked by `uri::check_bytes`.
std::expected<UriRef, UriError> parse_checked(std::string_view text) {
    // sip: and sips:, in any case, without the general scheme split.
    if (text.size() >= 4 && (text[0] | 0x20) == 's' && (text[1] | 0x20) == 'i' && (text[2] | 0x20) == 'p') {
        if (text[3] == ':') {
            auto sip = SipUriRef::parse_after_scheme(UriScheme::sip(), text.substr(4));
            if (!sip) return std::unexpected(sip.error());
            return UriRef{*sip};
        }
        if (text.size() >= 5 && (text[3] | 0x20) == 's' && text[4] == ':') {
            auto sip = SipUriRef::parse_after_scheme(UriScheme::sips(), text.substr(5));
            if (!sip) return std::unexpected(sip.error());
            return UriRef{*sip};
        }
    }
    auto split = uri::split_scheme(text);
    if (!split) return std::unexpected(split.error());
    UriScheme scheme = uri::classify_scheme(split->first);
    if (!scheme.is_sip_family()) return UriRef{OpaqueUriRef{scheme, split->second}};
    auto sip = SipUriRef::parse_after_scheme(scheme, split->second);
    if (!sip) return std::unexpected(sip.error());
    return UriRef{*sip};
}

}  // namespace

std::expected<UriRef, UriError> UriRef::parse(std::string_view bytes) {
    // Nearly every URI is ASCII, which is UTF-8: then one pass checks the bytes for both,
    // sixteen at a time where SSE2 is there.
    bool ascii = true;
    bool refused = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (bytes.size() >= 16) {
        const __m128i space = _mm_set1_epi8(0x21), del = _mm_set1_epi8(0x7f), quote = _mm_set1_epi8('"'),
                      lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
        unsigned high = 0, bad = 0;
        const auto chunk = [&](std::size_t from) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + from));
            high |= static_cast<unsigned>(_mm_movemask_epi8(v));
            // Signed: bytes from 0x80 read as negative and count here too, but they
            // matter only when every byte is ASCII.
            const __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))));
            bad |= static_cast<unsigned>(_mm_movemask_epi8(hit));
        };
        // Whole chunks, then the last sixteen bytes, overlapping what was read.
        for (; i + 16 <= bytes.size(); i += 16) chunk(i);
        if (i < bytes.size()) chunk(bytes.size() - 16);
        i = bytes.size();
        ascii = high == 0;
        refused = bad != 0;
    }
#endif
    for (; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        ascii &= c < 0x80;
        refused |= kRefusedInUri[c];
    }
    if (!ascii) {
        if (!kelvor::is_utf8(bytes)) return std::unexpected(UriError::NotUtf8);
        return parse_str(bytes);
    }
    if (refused) return std::unexpected(UriError::IllegalByte);
    return parse_checked(bytes);
}

std::expected<UriRef, UriError> UriRef::parse_str(std::string_view text) {
    if (auto ok = uri::check_bytes(text); !ok) return std::unexpected(ok.error());
    return parse_checked(text);
}

UriScheme UriRef::scheme() const noexcept {
    if (auto* s = sip()) return s->scheme;
    return std::get<OpaqueUriRef>(form).scheme;
}

std::string UriRef::to_string() const {
    if (auto* s = sip()) return s->to_string();
    const auto& o = std::get<OpaqueUriRef>(form);
    std::string out(o.scheme.text());
    out += ':';
    out += o.rest;
    return out;
}

// ---- free functions ----

namespace uri {

std::expected<void, UriError> check_bytes(std::string_view text) noexcept {
    for (char ch : text)
        if (kRefusedInUri[static_cast<unsigned char>(ch)]) return std::unexpected(UriError::IllegalByte);
    return {};
}

std::expected<std::pair<std::string_view, std::string_view>, UriError> split_scheme(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(UriError::BadScheme);
    std::string_view scheme = text.substr(0, colon);
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::unexpected(UriError::BadScheme);
    }
    return std::pair{scheme, text.substr(colon + 1)};
}

UriScheme classify_scheme(std::string_view name) noexcept {
    if (ascii_iequals(name, "sip")) return UriScheme::sip();
    if (ascii_iequals(name, "sips")) return UriScheme::sips();
    if (ascii_iequals(name, "tel")) return UriScheme::tel();
    return UriScheme::other_named(name);
}

std::expected<HostPort, UriError> parse_hostport(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && is_edge_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_edge_space(t.back())) t.remove_suffix(1);
    if (t.empty()) return std::unexpected(UriError::NoHost);
    HostPort out;
    std::string_view port_text;
    if (t.front() == '[') {
        std::size_t close = t.find(']');
        if (close == std::string_view::npos) return std::unexpected(UriError::UnclosedIpv6);
        std::string_view inner = t.substr(1, close - 1);
        std::array<std::uint8_t, 16> a{};
        if (!parse_ipv6_standard(inner, a) && !parse_ipv6_three_colon(inner, a)) {
            return std::unexpected(UriError::BadHost);
        }
        out.host = UriHost::ipv6(a);
        port_text = t.substr(close + 1);
    } else {
        std::string_view host = t;
        if (const void* c = memrchr(t.data(), ':', t.size())) {
            const auto colon = static_cast<std::size_t>(static_cast<const char*>(c) - t.data());
            host = t.substr(0, colon);
            while (!host.empty() && is_port_space(host.back())) host.remove_suffix(1);
            port_text = t.substr(colon);
        }
        if (host.empty()) return std::unexpected(UriError::NoHost);
        std::uint8_t v4[4];
        // A dotted quad starts with a digit; a name that does is still tried as one.
        if (host.size() < 16 && is_digit(host.front()) && parse_ipv4(host, v4)) {
            out.host = UriHost::ipv4({v4[0], v4[1], v4[2], v4[3]});
        } else if (valid_host_name(host)) {
            out.host = UriHost::named(host);
        } else {
            return std::unexpected(UriError::BadHost);
        }
    }
    const PortRead port = read_port(port_text);
    if (!port.ok) return std::unexpected(UriError::BadPort);
    if (port.present) out.port = port.value;
    return out;
}

std::expected<std::optional<std::uint16_t>, UriError> parse_port(std::string_view text) {
    using Result = std::expected<std::optional<std::uint16_t>, UriError>;
    const PortRead port = read_port(text);
    if (!port.ok) return std::unexpected(UriError::BadPort);
    if (!port.present) return Result(std::in_place, std::nullopt);
    return Result(std::in_place, port.value);
}

Unescaped unescape(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return Unescaped(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return Unescaped(std::move(out));
}

std::string decode_unreserved(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int h1 = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        int h2 = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (h1 < 0 || h2 < 0) {
            out += "%25";
            continue;
        }
        auto c = static_cast<unsigned char>(h1 * 16 + h2);
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[h1];
            out += kHex[h2];
        }
        i += 2;
    }
    return out;
}

bool text_matches(std::string_view a, std::string_view b, bool ignore_case) {
    return normalised_equal(a, b, ignore_case);
}

std::optional<Parts> Parts::of(const UriRef& u, std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (const SipUriRef* s = u.sip()) {
        Parts::Sip p;
        p.sips = s->is_sips();
        if (s->user) {
            auto sp = span_in(*s->user, text);
            if (!sp) return std::nullopt;
            p.user = *sp;
        }
        if (s->password) {
            auto sp = span_in(*s->password, text);
            if (!sp) return std::nullopt;
            p.password = *sp;
        }
        p.host_kind = s->host.kind;
        if (s->host.kind == UriHost::Name) {
            auto sp = span_in(s->host.name, text);
            if (!sp) return std::nullopt;
            p.host_name = *sp;
        } else {
            p.addr = s->host.addr;
        }
        p.port = s->port;
        auto params = span_in(s->params, text);
        auto headers = span_in(s->headers, text);
        if (!params || !headers) return std::nullopt;
        p.params = *params;
        p.headers = *headers;
        return Parts{p};
    }
    const auto& o = std::get<OpaqueUriRef>(u.form);
    auto rest = span_in(o.rest, text);
    if (!rest) return std::nullopt;
    Parts::Other p;
    p.rest = *rest;
    if (o.scheme.kind == UriScheme::Other && !o.scheme.other.empty()) {
        auto sp = span_in(o.scheme.other, text);
        if (!sp) return std::nullopt;
        p.scheme = *sp;
    } else if (rest->start >= 1 && text[rest->start - 1] == ':' &&
               classify_scheme(text.substr(0, rest->start - 1)) == o.scheme) {
        // The scheme of a tel URI is not a view; it is what stands before the colon.
        p.scheme = Span{0, rest->start - 1};
    } else if (o.scheme.kind == UriScheme::Other) {
        p.scheme = Span{0, 0};
    } else {
        return std::nullopt;
    }
    return Parts{p};
}

}  // namespace uri

// ---- Uri ----

std::expected<Uri, UriError> Uri::parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<Uri, UriError> Uri::parse(std::string_view bytes) {
    if (!kelvor::is_utf8(bytes)) return std::unexpected(UriError::NotUtf8);
    return parse_str(bytes);
}

std::expected<Uri, UriError> Uri::parse_str(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(UriError::TooLong);
    auto kept = std::make_shared<const std::string>(text);
    auto parsed = UriRef::parse_str(*kept);
    if (!parsed) return std::unexpected(parsed.error());
    auto parts = uri::Parts::of(*parsed, *kept);
    if (!parts) return std::unexpected(UriError::TooLong);  // cannot happen: the views lie in `kept`
    return Uri(std::move(kept), *parts);
}

Uri Uri::from_rendered(std::string_view text) {
    if (auto u = parse_str(text)) return std::move(*u);
    auto kept = std::make_shared<const std::string>(text);
    uri::Parts::Other p;
    // A text too long for 32-bit spans keeps its whole text; only its rest span is cut.
    p.rest = uri::Span{0, static_cast<std::uint32_t>(std::min<std::size_t>(kept->size(), std::numeric_limits<std::uint32_t>::max()))};
    return Uri(std::move(kept), uri::Parts{p});
}

Uri Uri::anonymous() { return from_rendered("sip:anonymous@anonymous.invalid"); }

UriRef Uri::as_uri_ref() const {
    std::string_view t = *text_;
    if (const auto* p = std::get_if<uri::Parts::Sip>(&parts_.form)) {
        SipUriRef s;
        s.scheme = p->sips ? UriScheme::sips() : UriScheme::sip();
        if (p->user) s.user = p->user->of(t);
        if (p->password) s.password = p->password->of(t);
        if (p->host_kind == UriHost::Name) {
            s.host = UriHost::named(p->host_name.of(t));
        } else {
            s.host.kind = p->host_kind;
            s.host.addr = p->addr;
        }
        s.port = p->port;
        s.params = p->params.of(t);
        s.headers = p->headers.of(t);
        return UriRef{s};
    }
    const auto& o = std::get<uri::Parts::Other>(parts_.form);
    return UriRef{OpaqueUriRef{uri::classify_scheme(o.scheme.of(t)), o.rest.of(t)}};
}

std::optional<SipUriRef> Uri::sip() const {
    if (!std::holds_alternative<uri::Parts::Sip>(parts_.form)) return std::nullopt;
    return *as_uri_ref().sip();
}

UriScheme Uri::scheme() const {
    if (const auto* p = std::get_if<uri::Parts::Sip>(&parts_.form)) return p->sips ? UriScheme::sips() : UriScheme::sip();
    return uri::classify_scheme(std::get<uri::Parts::Other>(parts_.form).scheme.of(*text_));
}

Uri Uri::as_request_uri() const {
    auto s = sip();
    if (!s || (s->headers.empty() && !s->has_param("method"))) return *this;
    std::string out;
    append_sip_head(out, *s);
    UriParamIter it(s->params);
    while (auto p = it.next()) {
        if (ascii_iequals(p->name, "method")) continue;
        out += ';';
        out += p->name;
        if (p->value) {
            out += '=';
            out += *p->value;
        }
    }
    return from_rendered(out);
}

bool Uri::equivalent(const Uri& other) const {
    UriRef a = as_uri_ref();
    UriRef b = other.as_uri_ref();
    const SipUriRef* sa = a.sip();
    const SipUriRef* sb = b.sip();
    if (sa == nullptr && sb == nullptr) {
        const auto& oa = std::get<OpaqueUriRef>(a.form);
        const auto& ob = std::get<OpaqueUriRef>(b.form);
        return ascii_iequals(oa.scheme.text(), ob.scheme.text()) && oa.rest == ob.rest;
    }
    if (sa == nullptr || sb == nullptr) return false;
    return sip_equivalent(*sa, *sb);
}

std::string Uri::debug() const {
    std::string out = "Uri(\"";
    for (char ch : *text_) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out.append(buf, static_cast<std::size_t>(n));
                } else {
                    out += ch;
                }
        }
    }
    out += "\")";
    return out;
}

}  // namespace kelvor

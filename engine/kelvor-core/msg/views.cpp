/*
 * Turns the raw text of one SIP header value into a view made of spans over that text, so the text
 * has to outlive the view. The parse functions check the overall form and return either a filled
 * view or a HeaderError. Most of them first cut the value with Params::split into a main part and
 * its parameters, while the authorization headers go through Auth::parse, which reads a scheme and
 * a comma list. Accessors such as q, expires, rport and stale interpret a parameter when they are
 * called, so a value that parsed can still yield an error there.
 */
#include "kelvor-core/msg/views.hpp"
#include "kelvor-base/text.hpp"

#include <array>
#include <cstring>

namespace kelvor {

namespace {

// Syntax errors raised in this code go through here as malformed; only ViaRef::parse also reports
// not_utf8.
std::unexpected<HeaderError> bad(std::string_view text) { return std::unexpected(HeaderError::malformed(text)); }

// Tokens separated by linear whitespace.
bool is_token_run(std::string_view t) noexcept {
    // Stays false for text that is empty or all white space, so such text is no token run.
    bool any = false;
    for (char c : t) {
        if (is_lws(c)) continue;
        if (!is_token_byte(static_cast<unsigned char>(c))) return false;
        any = true;
    }
    return any;
}

// Holds for empty text, unlike is_token_run. A caller that needs at least one byte has to test for
// that itself, as EventRef::parse does.
bool all_token(std::string_view t) noexcept {
    for (char c : t)
        if (!is_token_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

// Whether no byte of `t` is above 0x7f: eight bytes at a time, the last eight
// overlapping those before them.
bool all_ascii(std::string_view t) noexcept {
    // The top bit of each of the eight bytes, which is set exactly when that byte is 0x80 or
    // above.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::size_t n = t.size();
    // The word read after the loop starts at n - 8, which would wrap around for shorter text, so
    // that text is checked byte by byte.
    if (n < 8) {
        for (char c : t)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    }
    // Words are only OR-ed together and tested once at the end: a high bit seen anywhere stays
    // set.
    std::uint64_t any = 0;
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        // memcpy because the text may start at any alignment.
        std::memcpy(&w, t.data() + i, sizeof w);
        any |= w;
    }
    // Covers the tail the loop left. With n = 11 the loop reads bytes 0 to 7 and this reads 3 to
    // 10; reading bytes 3 to 7 twice does no harm to an OR.
    std::memcpy(&w, t.data() + n - 8, sizeof w);
    return ((any | w) & kHigh) == 0;
}

// Reads the RFC 3261 quoted string that opens `main` (main[0] is DQUOTE) and returns the
// offset of its closing DQUOTE.
std::expected<std::size_t, HeaderError> quoted_string_end(std::string_view main) {
    // Bytes that stand for themselves inside the quotes: all but DQUOTE, the backslash,
    // CR, LF and the control bytes other than HT.
    static constexpr std::array<bool, 256> kPlain = [] {
        // Built at compile time. Bytes from 0x80 up count as plain, so UTF-8 text passes through
        // here without being decoded.
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[static_cast<std::size_t>(c)] = !(c == '"' || c == '\\' || c == '\r' || c == '\n' || c <= 8 || c == 11 ||
                                               c == 12 || (c >= 14 && c <= 31) || c == 127);
        return t;
    }();
    const std::size_t n = main.size();
    // Starts behind the opening DQUOTE, which would otherwise be taken for the closing one.
    std::size_t i = 1;
    for (;;) {
        while (i < n && kPlain[static_cast<unsigned char>(main[i])]) ++i;
        // Running out of text at any point is an error, so a returned offset is that of a real
        // DQUOTE inside `main`.
        if (i >= n) return bad("unterminated quoted string");
        const auto c = static_cast<unsigned char>(main[i]);
        if (c == '"') return i;
        if (c == '\\') {
            if (i + 1 >= n) return bad("quoted string ends in a backslash");
            const auto e = static_cast<unsigned char>(main[i + 1]);
            // An escape covers one byte up to 127 other than CR and LF. A line break is accepted
            // only in the folded form below.
            if (e == '\r' || e == '\n' || e > 127) return bad("CR and LF cannot be escaped");
            // Steps over the escaped byte too, so that in `"a\"b"` the inner DQUOTE does not end
            // the string.
            i += 2;
            continue;
        }
        // A line break is allowed only as folding: CRLF or a lone LF, then at least one space or
        // tab. For `"ab`, CR, LF, space, `cd"` the CR is at 3, j moves to 5 behind the LF, and
        // reading goes on at 6 with the c.
        if (c == '\r' || c == '\n') {
            std::size_t j = i;
            if (c == '\r') {
                if (j + 1 >= n) return bad("unterminated quoted string");
                if (main[j + 1] != '\n') return bad("bare CR or LF in a quoted string");
                ++j;
            }
            ++j;  // past the LF
            if (j >= n) return bad("unterminated quoted string");
            if (main[j] != ' ' && main[j] != '\t') return bad("bare CR or LF in a quoted string");
            while (j < n && (main[j] == ' ' || main[j] == '\t')) ++j;
            if (j >= n) return bad("unterminated quoted string");
            i = j;
            continue;
        }
        if (c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 127)
            return bad("control byte in a quoted string");
        ++i;
    }
}

// Folds every failure into "none", where NameAddrRef::expires reports a valueless or non-digit
// parameter as an error.
std::optional<Decimal> lenient_decimal(const Params& p, std::string_view name) {
    auto v = p.get(name);
    if (!v) return std::nullopt;
    auto d = digits(v->view());
    if (!d) return std::nullopt;
    return *d;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// name-addr

std::expected<NameAddrRef, HeaderError> NameAddrRef::parse(std::string_view value) {
    const auto [main, params] = Params::split(value);
    if (main.empty()) return bad("empty address");

    NameAddrRef r;
    r.value = value;
    r.params_ = params;
    std::string_view addr;
    // npos stands for the bare form without angle brackets until the branches below find a `<`.
    std::size_t open = std::string_view::npos;
    // A quoted display name is measured first because it may itself contain `<` or `>`, as in `"a
    // <b>" <sip:c>`. Searching for the first `<` would cut inside the name.
    if (main.front() == '"') {
        auto close = quoted_string_end(main);
        if (!close) return std::unexpected(close.error());
        std::size_t k = *close + 1;
        while (k < main.size() && is_lws(main[k])) ++k;
        if (k >= main.size() || main[k] != '<') return bad("a display name needs angle brackets");
        r.display = main.substr(0, *close + 1);
        open = k;
    } else {
        open = main.find('<');
        // With `<` at offset 0 there is no display name, and `display` stays unset instead of
        // becoming empty.
        if (open != std::string_view::npos && open > 0) {
            const std::string_view display = trim_lws(main.substr(0, open));
            if (!is_token_run(display)) return bad("display name is neither a token run nor a quoted string");
            r.display = display;
        }
    }
    if (open != std::string_view::npos) {
        const std::size_t close = main.find('>', open + 1);
        if (close == std::string_view::npos) return bad("name-addr has no closing >");
        // The first `>` behind the `<` has to be the last byte of `main`.
        if (close + 1 != main.size()) return bad("trailing bytes after the address");
        // For `Bob <sip:b>` open is 4 and close is 10, which gives the five bytes from offset 5.
        addr = main.substr(open + 1, close - open - 1);
        r.bracketed = true;
    } else {
        // Without brackets a comma could also separate two header entries, so neither it nor a
        // question mark is accepted in the bare form.
        addr = main;
        for (char c : addr)
            if (c == ',' || c == '?') return bad("an address with a comma or a question mark needs angle brackets");
        r.bracketed = false;
    }
    if (addr.empty()) return bad("no address");
    // White space is no URI byte: the URI read refuses it, so only a refused address is
    // searched for it, to say why.
    auto uri = UriRef::parse(addr);
    if (!uri) return bad(has_lws(addr) ? "whitespace inside the address" : "the address is not a URI");
    r.uri = *uri;
    r.uri_text = addr;
    return r;
}

std::optional<CowText> NameAddrRef::display_name() const {
    if (!display) return std::nullopt;
    CowText unfolded = unfold(*display);
    // While `unfolded` is borrowed it points into the header text, so a view made from it may be
    // returned.
    if (unfolded.is_borrowed()) return unquote(unfolded.view());
    // Here the unfolded text is owned by a local, and unquote may return a view into it. The copy
    // keeps the result valid after the return.
    return CowText(unquote(unfolded.view()).to_string());
}

// Works in integers, so no rounding occurs. A missing parameter is a success with an empty
// optional, while a q without a value is an error.
std::expected<std::optional<std::uint16_t>, HeaderError> NameAddrRef::q() const {
    auto p = params().find("q");
    if (!p) return std::optional<std::uint16_t>();
    if (!p->value) return bad("qvalue is 0 or 1");
    // Held in a local because `v`, `whole` and `frac` may point into it.
    const CowText unq = unquote(*p->value);
    const std::string_view v = trim_lws(unq.view());
    const std::size_t dot = v.find('.');
    // Without a dot, substr(0, npos) yields the whole text. `1.` is accepted too, with an empty
    // fraction.
    const std::string_view whole = v.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    if (whole != "0" && whole != "1") return bad("qvalue is 0 or 1");
    // The limit also keeps the scale below at 1 or more for every digit used.
    if (frac.size() > 3) return bad("qvalue takes at most three decimals");
    for (char c : frac)
        if (c < '0' || c > '9') return bad("qvalue takes at most three decimals");
    // With a whole part of 1, only zeros may follow: `1.00` gives 1000 and `1.01` is refused.
    if (whole == "1") {
        for (char c : frac)
            if (c != '0') return bad("qvalue is at most 1.000");
        return std::optional<std::uint16_t>(1000);
    }
    // For `0.25` the digits add 2 * 100 and 5 * 10, giving 250. Decimals left out count as zero.
    std::uint16_t thousandths = 0;
    std::uint16_t scale = 100;
    for (char c : frac) {
        thousandths = static_cast<std::uint16_t>(thousandths + (c - '0') * scale);
        scale = static_cast<std::uint16_t>(scale / 10);
    }
    return std::optional<std::uint16_t>(thousandths);
}

std::expected<std::optional<Decimal>, HeaderError> NameAddrRef::expires() const {
    auto p = params().find("expires");
    if (!p) return std::optional<Decimal>();
    if (!p->value) return bad("expected digits");
    // Unquoted first, so a number written in quotes is read like a bare one.
    auto d = digits(unquote(*p->value).view());
    if (!d) return bad("expected digits");
    return std::optional<Decimal>(*d);
}

std::expected<RouteRef, HeaderError> RouteRef::parse(std::string_view value) {
    auto na = NameAddrRef::parse(value);
    if (!na) return std::unexpected(na.error());
    // Brackets are optional for NameAddrRef::parse, so the stricter rule for routes is checked on
    // its result.
    if (!na->bracketed) return bad("a route entry has to be in angle brackets");
    RouteRef r;
    // Assigns the whole base part, including the private parameters that RouteRef cannot name
    // itself.
    static_cast<NameAddrRef&>(r) = *na;
    return r;
}

// ---------------------------------------------------------------------------------------
// Via

std::expected<ViaRef, HeaderError> ViaRef::parse(std::string_view value) {
    const auto [main, params] = Params::split(value);
    // The two slashes are found first because white space may surround them. In `SIP/2.0/UDP host`
    // they are at 3 and 7, and the transport is read from 8 up to the next white space.
    const std::size_t s1 = main.find('/');
    if (s1 == std::string_view::npos) return bad("Via has no sent-protocol");
    const std::size_t s2 = main.find('/', s1 + 1);
    if (s2 == std::string_view::npos) return bad("Via has no transport");
    ViaRef v;
    v.value = value;
    v.params_ = params;
    v.protocol = trim_lws(main.substr(0, s1));
    v.version = trim_lws(main.substr(s1 + 1, s2 - s1 - 1));
    std::size_t i = s2 + 1;
    while (i < main.size() && is_lws(main[i])) ++i;
    const std::size_t t0 = i;
    while (i < main.size() && !is_lws(main[i])) ++i;
    v.transport = main.substr(t0, i - t0);
    if (v.transport.empty()) return bad("Via has no transport");
    // All that follows the transport is the sent-by. If no white space ended the transport, this
    // is empty and refused below.
    const std::string_view sent_by = trim_lws(main.substr(i));
    if (v.protocol.empty() || v.version.empty()) return bad("Via sent-protocol is incomplete");
    if (sent_by.empty()) return bad("Via has no sent-by");
    auto hp = uri::parse_hostport(sent_by);
    if (!hp) return bad("Via sent-by");
    // Parts that are ASCII throughout are UTF-8: one pass over the sent-protocol and the
    // sent-by settles the common case.
    if (!all_ascii(main) && (!kelvor::is_utf8(v.protocol) || !kelvor::is_utf8(v.version) || !kelvor::is_utf8(v.transport) ||
                   !kelvor::is_utf8(sent_by)))
        return std::unexpected(HeaderError::not_utf8());
    v.host = hp->host;
    v.port = hp->port;
    return v;
}

std::expected<Rport, HeaderError> ViaRef::rport() const {
    // The last rport wins when several are present, whereas Auth::param_raw takes the first match.
    std::optional<Param> last;
    for (const Param& p : params())
        if (ascii_iequals(p.name, "rport")) last = p;
    if (!last) return Rport::absent();
    // A bare `rport` without a value is a state of its own, distinct from `rport=`, which is an
    // error.
    if (!last->value) return Rport::flag();
    const std::string_view v = trim_lws(*last->value);
    if (v.empty()) return bad("rport is not a port");
    std::uint32_t port = 0;
    // All bytes are checked before any arithmetic, so `99999x` is reported as no port, not as one
    // that is too large.
    for (char c : v) {
        if (c < '0' || c > '9') return bad("rport is not a port");
    }
    for (char c : v) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so port never exceeds 65535 * 10 + 9 and cannot overflow 32
        // bits, however long the text is. Leading zeros are harmless.
        if (port > 65535) return bad("rport does not fit");
    }
    return Rport::of(static_cast<std::uint16_t>(port));
}

// ---------------------------------------------------------------------------------------
// Event, Subscription-State

std::expected<EventRef, HeaderError> EventRef::parse(std::string_view value) {
    const std::string_view type = Params::split(value).first;
    if (type.empty()) return bad("Event names no package");
    if (!all_token(type)) return bad("Event is not an event-type");
    return EventRef{type, value};
}

bool EventRef::matches(const EventRef& other) const {
    // The event type is compared byte for byte, so case matters here.
    if (event_type != other.event_type) return false;
    const auto a = id();
    const auto b = other.id();
    // An id on only one side is a mismatch. If both lack it, equal event types are enough.
    if (a.has_value() != b.has_value()) return false;
    return !a || a->view() == b->view();
}

std::expected<SubscriptionStateRef, HeaderError> SubscriptionStateRef::parse(std::string_view value) {
    const std::string_view state = Params::split(value).first;
    if (state.empty()) return bad("Subscription-State names no state");
    // An unknown state is kept as Other with its text and is not an error. The three known names
    // are matched in any case.
    StateValue s{StateValue::Kind::Other, state};
    if (ascii_iequals(state, "active"))
        s.kind = StateValue::Kind::Active;
    else if (ascii_iequals(state, "pending"))
        s.kind = StateValue::Kind::Pending;
    else if (ascii_iequals(state, "terminated"))
        s.kind = StateValue::Kind::Terminated;
    return SubscriptionStateRef{s, value};
}

std::optional<Decimal> SubscriptionStateRef::expires() const { return lenient_decimal(params(), "expires"); }
std::optional<Decimal> SubscriptionStateRef::retry_after() const { return lenient_decimal(params(), "retry-after"); }

// ---------------------------------------------------------------------------------------
// Authorization headers

// RFC 7235 section 2.1: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
static bool is_token68(std::string_view t) noexcept {
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    std::size_t i = 0;
    while (i < t.size() && (alnum(t[i]) || t[i] == '-' || t[i] == '.' || t[i] == '_' || t[i] == '~' ||
                            t[i] == '+' || t[i] == '/'))
        ++i;
    // At least one byte has to precede the padding, so `=` alone fails while `ab==` passes.
    if (i == 0) return false;
    while (i < t.size() && t[i] == '=') ++i;
    return i == t.size();
}

// Whether `t` is name "=" value items, each value a token or a quoted string, apart
// at commas, with white space around the marks: the common form, read in one pass. Such
// a list is split at the commas where the comma list splits it, and each item passes
// the checks below; any other text is left to them, for their verdict and its words.
static bool plain_auth_params(std::string_view t) noexcept {
    const std::size_t n = t.size();
    const char* p = t.data();
    const auto token_run = [&](std::size_t i) {
        while (i < n && is_token_byte(static_cast<unsigned char>(p[i]))) ++i;
        return i;
    };
    const auto spaces = [&](std::size_t i) {
        while (i < n && is_lws(p[i])) ++i;
        return i;
    };
    std::size_t i = 0;
    for (;;) {
        const std::size_t name_end = token_run(i);
        // Also ends the read at an empty item or a trailing comma, since no name starts there. A
        // false result is not an error: Auth::parse then checks item by item.
        if (name_end == i) return false;
        i = spaces(name_end);
        if (i == n || p[i] != '=') return false;
        i = spaces(i + 1);
        if (i < n && p[i] == '"') {
            // Up to the closing DQUOTE; a backslash takes the byte after it along. Most
            // quoted values hold none: the DQUOTE is searched for, and only a stretch with
            // a backslash is walked.
            ++i;
            // The length check keeps memchr from searching when the text ends right behind the
            // opening DQUOTE.
            const void* q = i < n ? std::memchr(p + i, '"', n - i) : nullptr;
            if (q == nullptr) return false;
            const auto close = static_cast<std::size_t>(static_cast<const char*>(q) - p);
            if (std::memchr(p + i, '\\', close - i) == nullptr) {
                i = close;
            } else {
                // The DQUOTE found above may be an escaped one, so the walk begins again at the
                // start of the value.
                for (;;) {
                    while (i < n && p[i] != '"' && p[i] != '\\') ++i;
                    if (i >= n) return false;
                    if (p[i] == '"') break;
                    // May step past the end when the backslash is the last byte; the test against
                    // n then returns false before p[i] is read.
                    i += 2;
                }
            }
            ++i;
        } else {
            const std::size_t value_end = token_run(i);
            if (value_end == i) return false;
            i = value_end;
        }
        i = spaces(i);
        if (i == n) return true;
        if (p[i] != ',') return false;
        i = spaces(i + 1);
    }
}

std::expected<Auth, HeaderError> Auth::parse(std::string_view value) {
    const std::string_view t = trim_lws(value);
    std::size_t ws = 0;
    while (ws < t.size() && !is_lws(t[ws])) ++ws;
    if (t.empty() || ws >= t.size()) return bad("auth scheme is not followed by a parameter");
    Auth a;
    // The scheme ends at the first white space, and the rest, trimmed, becomes the parameters.
    a.scheme = t.substr(0, ws);
    if (!all_token(a.scheme)) return bad("auth-scheme is a token");
    a.params = trim_lws(t.substr(ws));
    if (a.params.empty()) return bad("auth scheme with no parameters");
    // RFC 6750 section 2.1: a Bearer credential is one token68, such as a JWT.
    if (ascii_iequals(a.scheme, "Bearer") && is_token68(a.params)) return a;
    if (plain_auth_params(a.params)) return a;
    for (std::string_view item : CommaList(a.params)) {
        // Mostly a token, perhaps white space, then "=": that "=" is the item's first.
        std::size_t k = 0;
        while (k < item.size() && is_token_byte(static_cast<unsigned char>(item[k]))) ++k;
        std::size_t eq = k;
        while (eq < item.size() && is_lws(item[eq])) ++eq;
        if (k == 0 || eq == item.size() || item[eq] != '=') {
            // The quick scan did not fit, so the name is taken as all that precedes the first `=`
            // and is checked after trimming.
            eq = item.find('=');
            if (eq == std::string_view::npos) return bad("auth parameter needs a value");
            if (!is_token(trim_lws(item.substr(0, eq)))) return bad("auth parameter name is a token");
        }
        const std::string_view v = trim_lws(item.substr(eq + 1));
        if (!is_quoted(v) && !all_token(v)) return bad("auth parameter value is a token or a quoted string");
    }
    return a;
}

std::optional<std::string_view> Auth::param_raw(std::string_view params, std::string_view name) noexcept {
    for (std::string_view item : CommaList(params)) {
        // Splitting at the first `=` leaves any later one, such as inside a quoted value, in the
        // value.
        const std::size_t eq = item.find('=');
        // An item without `=` ends the search. A Bearer credential with no padding takes this path
        // and yields none.
        if (eq == std::string_view::npos) return std::nullopt;
        if (ascii_iequals(trim_lws(item.substr(0, eq)), name)) return trim_lws(item.substr(eq + 1));
    }
    return std::nullopt;
}

std::expected<ChallengeRef, HeaderError> ChallengeRef::parse(std::string_view value) {
    auto a = Auth::parse(value);
    if (!a) return std::unexpected(a.error());
    ChallengeRef c;
    // ChallengeRef adds accessors but no data of its own, so copying the base part fills it
    // completely.
    static_cast<Auth&>(c) = *a;
    return c;
}

// Has three outcomes: empty when the parameter is absent, true or false in any case with or
// without quotes, and an error for other text.
std::expected<std::optional<bool>, HeaderError> ChallengeRef::stale() const {
    auto raw = param_raw("stale");
    if (!raw) return std::optional<bool>();
    const CowText v = unquote(*raw);
    if (ascii_iequals(v.view(), "true")) return std::optional<bool>(true);
    if (ascii_iequals(v.view(), "false")) return std::optional<bool>(false);
    return bad("stale is true or false");
}

std::optional<CowText> ChallengeRef::opaque() const {
    auto raw = param_raw("opaque");
    if (!raw) return std::nullopt;
    // The result may still point into the header text, so it should not be kept longer than that
    // text.
    return unquote(*raw);
}

// Accepts the same grammar as ChallengeRef::parse; the separate type keeps credentials and
// challenges apart.
std::expected<CredentialsRef, HeaderError> CredentialsRef::parse(std::string_view value) {
    auto a = Auth::parse(value);
    if (!a) return std::unexpected(a.error());
    CredentialsRef c;
    static_cast<Auth&>(c) = *a;
    return c;
}

}  // namespace kelvor

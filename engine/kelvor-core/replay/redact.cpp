#include "kelvor-core/replay/redact.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kelvor-base/text.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor::replay::redact {
namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [first, last)

constexpr std::array<std::string_view, 2> kCredentialHeaders = {"Authorization", "Proxy-Authorization"};
constexpr std::array<std::string_view, 4> kChallengeHeaders = {
    "WWW-Authenticate", "Proxy-Authenticate", "Authentication-Info", "Proxy-Authentication-Info"};
// The fields that say how long a body is and what it holds, compact forms too.
constexpr std::array<std::string_view, 4> kFramingHeaders = {"Content-Type", "Content-Length", "c", "l"};

// 0: `line` does not start `pattern` nor start with it; 1: `line` is a proper
// prefix of `pattern`; 2: `line` starts with `pattern`. Without regard to case.
int prefix_ci(std::string_view line, std::string_view pattern) noexcept {
    const std::size_t n = std::min(line.size(), pattern.size());
    if (!ascii_iequals(line.substr(0, n), pattern.substr(0, n))) return 0;
    return line.size() >= pattern.size() ? 2 : 1;
}

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) noexcept {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

constexpr bool is_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool is_tchar(char c) noexcept {
    return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
constexpr bool is_token68(char c) noexcept { return is_alnum(c) || std::string_view("-._~+/").find(c) != std::string_view::npos; }

std::size_t skip_lws(std::string_view s, std::size_t p) noexcept {
    while (p < s.size() && is_lws(s[p])) ++p;
    return p;
}

// Past a quoted string starting at s[p] == '"' (or the end of a cut one).
std::size_t quoted_end(std::string_view s, std::size_t p) noexcept {
    ++p;
    while (p < s.size() && s[p] != '"') p += (s[p] == '\\' && p + 1 < s.size()) ? 2 : 1;
    return p;
}

bool names_secret(std::string_view param) noexcept { return ascii_iequals(param, "response") || ascii_iequals(param, "rspauth"); }

// Whether what starts at `p`, just after a token, makes the token a parameter
// name: "=" and then a value (or nothing yet, when the line is cut there).
bool parameter_follows(std::string_view s, std::size_t p) noexcept {
    p = skip_lws(s, p);
    if (p >= s.size() || s[p] != '=') return false;
    p = skip_lws(s, p + 1);
    return p >= s.size() || (s[p] != '=' && s[p] != ',');
}

// The value of an authentication header, from just after its colon: a list of
// schemes, each followed by a token68 or by parameters, or (Authentication-Info)
// parameters alone. `credentials`: the token68 after a scheme is a secret.
void auth_masks(std::string_view s, std::size_t p, bool credentials, std::vector<Range>& out) {
    while (p < s.size()) {
        while (p < s.size() && (is_lws(s[p]) || s[p] == ',')) ++p;
        if (p >= s.size()) break;
        if (s[p] == '"') {
            p = std::min(s.size(), quoted_end(s, p) + 1);
            continue;
        }
        const std::size_t name_start = p;
        while (p < s.size() && is_tchar(s[p])) ++p;
        if (p == name_start) {
            ++p;
            continue;
        }
        const std::string_view name = s.substr(name_start, p - name_start);
        if (parameter_follows(s, p)) {
            std::size_t v = skip_lws(s, skip_lws(s, p) + 1);
            std::size_t first = v, last;
            if (v < s.size() && s[v] == '"') {
                first = v + 1;
                last = quoted_end(s, v);
                p = std::min(s.size(), last + 1);
            } else {
                last = v;
                while (last < s.size() && !is_lws(s[last]) && s[last] != ',') ++last;
                p = last;
            }
            if (names_secret(name) && first < last) out.emplace_back(first, last);
            continue;
        }
        // A scheme. Digest always has parameters; after any other scheme what
        // follows is its token68 unless it is the first of its parameters (or a
        // stream cut leaves that undecided, when it is masked to be safe).
        if (ascii_iequals(name, "Digest")) continue;
        if (p >= s.size() || (s[p] != ' ' && s[p] != '\t')) continue;
        const std::size_t t = skip_lws(s, p);
        std::size_t core = t;
        while (core < s.size() && is_token68(s[core])) ++core;
        if (core == t) continue;
        const bool all_tchar = std::all_of(s.begin() + static_cast<std::ptrdiff_t>(t),
                                           s.begin() + static_cast<std::ptrdiff_t>(core), is_tchar);
        if (all_tchar && parameter_follows(s, core)) {
            p = t;
            continue;
        }
        std::size_t end = core;
        while (end < s.size() && s[end] == '=') ++end;
        if (credentials) out.emplace_back(t, end);
        p = end;
    }
}

std::vector<Range> masks_of(std::string_view line, bool crypto, bool key, bool credentials) {
    std::vector<Range> out;
    if (crypto) {
        constexpr std::string_view kInline = "inline:";
        for (std::size_t at = find_ci(line, kInline, 0); at != std::string_view::npos;
             at = find_ci(line, kInline, at + kInline.size())) {
            const std::size_t first = at + kInline.size();
            std::size_t last = line.find_first_of("| \t;\r\n", first);
            if (last == std::string_view::npos) last = line.size();
            if (first < last) out.emplace_back(first, last);
        }
    } else if (key) {
        const std::size_t colon = line.find(':', 2);
        if (colon != std::string_view::npos) {
            std::size_t last = line.find_first_of("\r\n", colon + 1);
            if (last == std::string_view::npos) last = line.size();
            if (colon + 1 < last) out.emplace_back(colon + 1, last);
        }
    } else {
        auth_masks(line, line.find(':') + 1, credentials, out);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

LineRedactor::Kind LineRedactor::classify(std::string_view line, bool head) noexcept {
    bool undecided = false;
    switch (prefix_ci(line, "a=crypto:")) {
        case 2: return Kind::Crypto;
        case 1: undecided = true; break;
        default: break;
    }
    switch (prefix_ci(line, "k=")) {
        case 2: return Kind::Key;
        case 1: undecided = true; break;
        default: break;
    }
    std::size_t p = 0;
    while (p < line.size() && is_tchar(line[p])) ++p;
    const std::string_view name = line.substr(0, p);
    if (!name.empty()) {
        const bool spaced = p < line.size() && (line[p] == ' ' || line[p] == '\t');
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        const auto known = [&](auto& list, bool whole) {
            return std::any_of(list.begin(), list.end(), [&](std::string_view h) {
                return whole ? ascii_iequals(name, h) : prefix_ci(name, h) != 0;
            });
        };
        if (p == line.size()) {
            // The name, perhaps with white space, and no colon yet.
            if (known(kCredentialHeaders, spaced) || known(kChallengeHeaders, spaced)) return Kind::Undecided;
            if (head && known(kFramingHeaders, spaced)) return Kind::Undecided;
        } else if (line[p] == ':') {
            if (known(kCredentialHeaders, true)) return Kind::Credentials;
            if (known(kChallengeHeaders, true)) return Kind::Challenge;
            if (head) {
                const HeaderId id = classify_header_token(name);
                if (id == header_id(HeaderName::Known::ContentType)) return Kind::ContentType;
                if (id == header_id(HeaderName::Known::ContentLength)) return Kind::ContentLength;
            }
        }
    }
    return undecided ? Kind::Undecided : Kind::Plain;
}

void LineRedactor::start_line(char first) {
    // A header field folded onto a line that starts with white space goes on.
    const bool field = kind_ == Kind::Credentials || kind_ == Kind::Challenge || kind_ == Kind::ContentType ||
                       kind_ == Kind::ContentLength;
    if ((first == ' ' || first == '\t') && field) return;
    end_field();
    line_.clear();
    kind_ = Kind::Undecided;
    last_masked_ = false;
    overflow_ = false;
}

// Takes in what a Content-Type or Content-Length field just ended says. Only a
// field read whole counts: one cut at kLineCap, like one that does not parse,
// leaves the body withheld or the stream unframed.
void LineRedactor::end_field() {
    if (kind_ != Kind::ContentType && kind_ != Kind::ContentLength) return;
    const std::string_view field = line_.view();
    const CowText value = unfold(field.substr(field.find(':') + 1));
    if (kind_ == Kind::ContentType) {
        const auto type = MediaTypeRef::parse(value);
        sdp_ = sdp_.value_or(true) && !overflow_ && type && type->is("application", "sdp");
        return;
    }
    const auto length = digits(value);
    if (overflow_ || !length || !length->value || (length_ && *length_ != *length->value)) {
        length_unreadable_ = true;
    } else {
        length_ = *length->value;
    }
}

void LineRedactor::begin_message() noexcept {
    phase_ = Phase::Head;
    // Nothing of the message before carries over, not even a field to fold onto.
    kind_ = Kind::Plain;
    at_line_start_ = true;
    sdp_.reset();
    length_.reset();
    length_unreadable_ = false;
}

// Just past the blank line: what the header section said decides the body.
// `rest`: the bytes of this piece after it, the whole body of a datagram.
void LineRedactor::end_head(std::size_t rest) {
    std::uint64_t length = rest;
    if (!datagram_) {
        if (length_unreadable_ || length_.value_or(0) > kBodyCap) {
            phase_ = Phase::Unframed;
            return;
        }
        // Content-Length is required on a stream (RFC 3261 18.3); without it
        // there is no body to frame.
        length = length_.value_or(0);
    }
    if (length == 0) {
        end_message();
        return;
    }
    body_length_ = remaining_ = length;
    phase_ = sdp_.value_or(false) ? Phase::KeptBody : Phase::Withheld;
}

void LineRedactor::end_message() noexcept {
    phase_ = Phase::Between;
    kind_ = Kind::Plain;
    at_line_start_ = true;
}

void LineRedactor::emit_segment(std::string_view seg, std::string& out) {
    const auto put = [&](char c, bool masked) {
        if (masked && c != '\r' && c != '\n') {
            if (!last_masked_) out += kMarker;
            last_masked_ = true;
        } else {
            out += c;
            last_masked_ = false;
        }
    };
    std::string_view rest = seg;
    if (kind_ != Kind::Plain && !overflow_) {
        const std::size_t base = line_.size();
        std::size_t fit = std::min(seg.size(), kLineCap - line_.size());
        // The limit never splits a character, so what is written stays text.
        while (fit > 0 && fit < seg.size() && (static_cast<unsigned char>(seg[fit]) & 0xC0) == 0x80) --fit;
        line_.append(seg.substr(0, fit));
        if (kind_ == Kind::Undecided) kind_ = classify(line_.view(), phase_ == Phase::Head);
        if (sensitive()) {
            const std::vector<Range> ranges =
                masks_of(line_.view(), kind_ == Kind::Crypto, kind_ == Kind::Key, kind_ == Kind::Credentials);
            std::size_t r = 0;
            for (std::size_t k = 0; k < fit; ++k) {
                const std::size_t pos = base + k;
                while (r < ranges.size() && ranges[r].second <= pos) ++r;
                put(seg[k], r < ranges.size() && ranges[r].first <= pos);
            }
        } else {
            out.append(seg.substr(0, fit));
            if (fit > 0) last_masked_ = false;
        }
        rest = seg.substr(fit);
        if (!rest.empty()) {
            overflow_ = true;
            // Too long to be read: a line that would carry a secret is masked to
            // its end; one not yet recognised is taken as plain.
            if (kind_ == Kind::Undecided) kind_ = Kind::Plain;
        }
    }
    if (sensitive()) {
        for (char c : rest) put(c, true);
    } else {
        out.append(rest);
        if (!rest.empty()) last_masked_ = false;
    }
}

// Writes the lines of `bytes` and says how many bytes it took: all of them, or
// in a header section up to the end of its blank line.
std::size_t LineRedactor::lines(std::string_view bytes, std::string& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (at_line_start_) {
            start_line(bytes[i]);
            at_line_start_ = false;
            line_length_ = 0;
            line_first_ = bytes[i];
        }
        const std::size_t lf = bytes.find('\n', i);
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        line_length_ += end - i;
        emit_segment(bytes.substr(i, end - i), out);
        i = end;
        if (lf == std::string_view::npos) break;
        at_line_start_ = true;
        const bool blank = line_length_ == 1 || (line_length_ == 2 && line_first_ == '\r');
        if (phase_ == Phase::Head && blank) {
            end_head(bytes.size() - i);
            break;
        }
    }
    return i;
}

void LineRedactor::redact(std::string_view bytes, std::string& out) {
    std::uint64_t unframed = 0;
    while (!bytes.empty()) {
        std::size_t took = 0;
        const auto body_here = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        switch (phase_) {
            case Phase::Between:
                // Keep-alives pass as they came.
                while (took < bytes.size() && (bytes[took] == '\r' || bytes[took] == '\n')) ++took;
                out.append(bytes.substr(0, took));
                if (took < bytes.size()) begin_message();
                break;
            case Phase::Head: took = lines(bytes, out); break;
            case Phase::KeptBody:
                took = lines(bytes.substr(0, body_here), out);
                remaining_ -= took;
                if (remaining_ == 0) end_message();
                break;
            case Phase::Withheld:
                took = body_here;
                remaining_ -= took;
                if (remaining_ == 0) {
                    out += withheld(body_length_);
                    end_message();
                }
                break;
            case Phase::Unframed:
                took = bytes.size();
                unframed += took;
                break;
        }
        bytes.remove_prefix(took);
    }
    if (unframed > 0) out += withheld(unframed);
}

std::string withheld(std::uint64_t length) { return decimal_text(length) + " bytes withheld"; }

std::string wire_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    LineRedactor redactor;
    redactor.datagram_ = true;
    redactor.redact(bytes, out);
    return out;
}

}  // namespace kelvor::replay::redact

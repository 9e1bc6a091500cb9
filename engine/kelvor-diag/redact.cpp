/*
 * Takes credentials out of SIP messages, session descriptions and loose text, and in the stronger
 * form hides people and addresses too. The strip functions cut passwords, keys and credential
 * values and keep the rest; the Redactor also swaps users, display names and IP addresses for
 * pseudonyms derived from its key. Both rest on split_credentials and strip_key_line to find where
 * a secret starts, and both carry a flag from line to line so that folded remainders of a secret
 * go with it. A message that parses is handled field by field, and its body is kept only if it is
 * a session description.
 */
#include "kelvor-diag/redact.hpp"

#include <algorithm>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-core/msg/views.hpp"
#include "kelvor-core/replay/redact.hpp"

namespace kelvor::diag::redact {
namespace {

using replay::redact::withheld;

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
constexpr bool is_hex(char c) noexcept { return hex_value(c) >= 0; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_control(char c) noexcept {
    // Through unsigned char, because where plain char is signed a byte from 0x80 up would be
    // negative and pass for a control character.
    const auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}
bool ends_with_ci(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Lines with their ends: LF, CRLF or a lone CR; a last line without one.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views cover the text without gaps, so joining them gives it back unchanged. "a\r\nb\rc"
    // yields "a\r\n", "b\r" and "c": a CRLF counts as one end, and a lone CR ends a line too, so
    // what follows it is examined as a line of its own.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

std::string_view line_end_of(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
    if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(line.size() - 1);
    return {};
}

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Whether a line starts like a header field: a token, blanks, a colon.
bool looks_like_field(std::string_view line) noexcept {
    std::size_t i = 0;
    while (i < line.size() && is_token_byte(static_cast<unsigned char>(line[i]))) ++i;
    // A line that opens with a colon has no name and is not a field.
    if (i == 0) return false;
    while (i < line.size() && is_blank(line[i])) ++i;
    return i < line.size() && line[i] == ':';
}

// A line that continues the line before it (folding).
bool continues(std::string_view line) noexcept { return !line.empty() && is_blank(line.front()); }

// In a message's header section, a line after a credential that is no field of its own
// goes with the credential too: a lenient reader may take it for part of the value.
bool continues_field(std::string_view line) noexcept {
    // An empty line closes the header section. If it counted as a continuation, a credential in
    // the last field would swallow the separator and then the body.
    if (line.empty() || line == "\r\n" || line == "\n" || line == "\r") return false;
    return continues(line) || !looks_like_field(line);
}

// The fields whose values name people, each value a list of name-addrs.
bool names_identities(std::string_view name) noexcept {
    for (std::string_view n : {"P-Asserted-Identity", "P-Preferred-Identity", "Remote-Party-ID", "Diversion",
                               "History-Info", "P-Called-Party-ID"}) {
        if (ascii_iequals(name, n)) return true;
    }
    return false;
}

// The fields whose values are derived from a password.
// Any field whose name ends like a credential field ("X-Proxy-Authorization") is taken
// for one, as the text redactor takes any "...authorization:" it meets: the two forms of
// redaction must not disagree on what is a secret.
bool carries_credentials(std::string_view name) noexcept {
    for (std::string_view n : {"Authorization", "Authentication-Info"}) {
        if (name.size() >= n.size() && ascii_iequals(name.substr(name.size() - n.size()), n)) return true;
    }
    return false;
}

bool is_session_description(const RawMessage& m) {
    auto type = content_type(m);
    // A missing or unreadable content type gives false, and the callers then withhold the body
    // instead of trying to read it.
    return type && type->is("application", "sdp");
}

}  // namespace

crypto::Sha256Digest hmac(crypto::Bytes key, crypto::Bytes data) { return crypto::hmac_sha256(key, data); }

// Gives a separate key for each label from one master key: HMAC-SHA-256 is keyed with the master
// and run over the label, so one derived key does not reveal another. The digest on the stack is
// wiped once the buffer has been built from it.
crypto::SecureBuffer derive_key(crypto::Bytes key, std::string_view label) {
    crypto::Sha256Digest derived = hmac(key, crypto::as_bytes(label));
    crypto::SecureBuffer out{crypto::Bytes(derived)};
    crypto::secure_wipe(derived);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte announces the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
        // 0xE, so three; 0xF0 >> 3 is 0x1E, so four. A continuation byte or any other value gives
        // 0 and is replaced.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len != 0 && i + len <= bytes.size() && is_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // U+FFFD in UTF-8. Only one input byte is consumed, so reading resumes at the very
            // next byte: the cut-off pair E2 82 becomes two replacement characters, and a valid
            // character after a bad byte is kept.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// ---- credential lines ---------------------------------------------------------------

std::optional<CredentialSplit> split_credentials(std::string_view line) {
    // Matching runs on a lower-case copy, but the returned views are cut from the line itself;
    // this works because lowering ASCII keeps every byte at its index.
    const std::string lower = ascii_lowered(line);
    std::size_t best = std::string::npos;
    for (std::size_t at = lower.find("authorization"); at != std::string::npos;
         at = lower.find("authorization", at + 1)) {
        std::size_t p = at + 13;
        // Blanks and control characters between the name and its colon are tolerated, but not a
        // line end. In "Authorization: Digest x" the name ends at 13, the colon stands there, and
        // the head becomes the first 14 bytes.
        while (p < lower.size() && (is_blank(lower[p]) || is_control(lower[p])) && lower[p] != '\n' &&
               lower[p] != '\r')
            ++p;
        if (p < lower.size() && lower[p] == ':') {
            best = p + 1;
            break;
        }
    }
    for (std::string_view marker :
         {"digest ", "inline:", "k=clear:", "k=base64:", "k=uri:", "a=key-mgmt:", "a=ice-pwd:"}) {
        const std::size_t at = lower.find(marker);
        // The smallest end over all markers wins, so nothing after the first credential stays in
        // the head. In "Authorization: Digest x" the "digest " marker would end at 22, but 14 is
        // kept.
        if (at != std::string::npos) best = std::min(best, at + marker.size());
    }
    if (best == std::string::npos) return std::nullopt;
    return CredentialSplit{line.substr(0, best), line_end_of(line)};
}

// Rewrites one session-description line that carries a key and keeps the parts around the key.
// Nothing is returned for a line of any other sort, and callers then go on to their remaining
// rules. Leading blanks and the line end are copied through, so an indented key line is recognised
// as well.
std::optional<std::string> strip_key_line(std::string_view line) {
    std::size_t lead = 0;
    while (lead < line.size() && is_blank(line[lead])) ++lead;
    const std::string_view end = line_end_of(line);
    if (lead > line.size() - end.size()) return std::nullopt;
    const std::string_view core = line.substr(lead, line.size() - end.size() - lead);
    if (core.size() < 2) return std::nullopt;
    const std::string lower = ascii_lowered(core);
    std::string out(line.substr(0, lead));
    if (lower.starts_with("a=crypto:")) {
        // What stays of the line around the keys must carry no other credential; a line
        // that does loses everything from its first credential marker on.
        auto other_credential = [](std::string_view kept, bool ends_in_inline) {
            auto split = split_credentials(kept);
            // The piece under test ends in the "inline:" just found, which is itself a marker. If
            // the first marker ends exactly where the piece ends, it is that "inline:" and no
            // other; a shorter head means another credential comes before it.
            return split && !(ends_in_inline && split->head.size() == kept.size());
        };
        // A credential marker may straddle a key token and what follows it ("inline:x-
        // Authorization: ..."), so each check starts where the last key started.
        std::size_t i = 0;
        std::size_t key = 0;
        while (true) {
            const std::size_t at = lower.find("inline:", i);
            if (at == std::string::npos) {
                if (other_credential(core.substr(key), false)) {
                    // The split cannot be empty here, since the piece that held a marker is part
                    // of this line. It is taken over the whole line so that the leading blanks and
                    // the line end are kept.
                    const auto split = split_credentials(line);
                    return std::string(split->head) + std::string(kRedacted) + std::string(split->line_end);
                }
                out.append(core.substr(i));
                break;
            }
            if (other_credential(core.substr(key, at + 7 - key), true)) {
                const auto split = split_credentials(line);
                return std::string(split->head) + std::string(kRedacted) + std::string(split->line_end);
            }
            // For "a=crypto:1 X inline:KEY|2^20|1:32" this copies up to and including "inline:",
            // writes the mark, and moves j past KEY to the "|". The next search finds no further
            // "inline:", so "|2^20|1:32" is copied as it stands. A second "inline:" on the line
            // takes another turn of the loop.
            out.append(core.substr(i, at + 7 - i));
            out.append(kRedacted);
            std::size_t j = at + 7;
            key = j;
            while (j < core.size() && !is_lws(core[j]) && core[j] != ';' && core[j] != '|') ++j;
            i = j;
        }
    } else if (lower.starts_with("k=")) {
        const std::string_view rest = core.substr(2);
        const std::size_t colon = rest.find(':');
        const std::string_view method = colon == std::string_view::npos ? rest : rest.substr(0, colon);
        // The prompt method tells the user to enter a key and carries none, so the line is left to
        // the other rules.
        if (ascii_iequals(method, "prompt")) return std::nullopt;
        out += "k=";
        // The method name is worth keeping and holds no key: "k=clear:abc" keeps "k=clear:".
        // Without a colon the text after "k=" cannot be told from a key, so all of it is replaced.
        if (colon != std::string_view::npos) {
            out.append(method);
            out += ':';
        }
        out.append(kRedacted);
    } else if (lower.starts_with("a=key-mgmt:")) {
        std::string_view rest = core.substr(11);
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        // The protocol is a token ("mikey"); whatever follows it is key data.
        std::size_t word = 0;
        while (word < rest.size() && is_token_byte(static_cast<unsigned char>(rest[word]))) ++word;
        out += "a=key-mgmt:";
        out.append(rest.substr(0, word));
        out += ' ';
        out.append(kRedacted);
    } else if (lower.starts_with("a=ice-pwd:")) {
        out += "a=ice-pwd:";
        out.append(kRedacted);
    } else {
        return std::nullopt;
    }
    out.append(end);
    return out;
}

// Appends to out and never clears it, so callers can build one result from several pieces. The
// user name stays readable; only what stands between its colon and the "@" is replaced.
void strip_uri_passwords(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t scheme = 0;
        if (starts_with_ci(in.substr(i), "sips:")) {
            scheme = 5;
        } else if (starts_with_ci(in.substr(i), "sip:")) {
            scheme = 4;
        } else {
            out += in[i++];
            continue;
        }
        const std::size_t start = i + scheme;
        std::size_t j = start;
        while (j < in.size() && std::string_view("\t\n\f\r \"<>@").find(in[j]) == std::string_view::npos) ++j;
        if (j < in.size() && in[j] == '@') {
            // For "sip:bob:pw@h", start is 4 and j stops at the "@" at 10. The colon is at 3
            // within "bob:pw", so 4 + 3 + 1 = 8 bytes, "sip:bob:", are copied before the mark, and
            // reading resumes at "h". Without an "@" before a delimiter, as in "sip:h:5060", the
            // colon precedes a port and nothing is cut.
            const std::size_t colon = in.substr(start, j - start).find(':');
            if (colon != std::string_view::npos) {
                out.append(in.substr(i, scheme + colon + 1));
                out.append(kRedacted);
                out += '@';
                i = j + 1;
                continue;
            }
        }
        // Copy the scheme only: another URI may start inside what follows it.
        out.append(in.substr(i, scheme));
        i = start;
    }
}

namespace {

// The line rules both free-text forms share; `head` writes the part before any credential.
template <class Head>
std::string by_lines(std::string_view text, Head&& head) {
    std::string out;
    out.reserve(text.size());
    bool credential = false;
    for (std::string_view line : lines_of(text)) {
        // Only an indented line goes with the credential here. In loose text the next unindented
        // line is a new statement, whereas strip_lines, which works on messages, also drops lines
        // that do not look like a field.
        if (credential && continues(line)) continue;
        credential = false;
        if (auto split = split_credentials(line)) {
            head(split->head, out);
            // The head ends right at the colon in this case; the other markers are followed
            // directly by their value, or already end in a blank.
            if (ends_with_ci(split->head, "authorization:")) out += ' ';
            out.append(kRedacted);
            out.append(split->line_end);
            credential = true;
        } else {
            head(line, out);
        }
    }
    return out;
}

// The order of the tests matters: first a credential field by name, then key lines, which can keep
// harmless parts, then any marker that cuts the rest of the line, and last URI passwords in what
// remains. Each of the first three sets the flag that drops the lines continuing it.
std::string strip_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool credential = false;
    for (std::string_view line : lines_of(text)) {
        if (credential && continues_field(line)) continue;
        credential = false;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            // The name is compared with blanks and control characters taken out, so such a byte
            // inside or after the name does not keep the field from being recognised. The name is
            // then written as it stood, trimmed at its ends.
            std::string squeezed;
            for (char c : line.substr(0, colon))
                if (!is_blank(c) && !is_control(c)) squeezed += c;
            if (carries_credentials(squeezed)) {
                out.append(trim_blanks(line.substr(0, colon)));
                out += ": ";
                out.append(kRedacted);
                out.append(line_end_of(line));
                credential = true;
                continue;
            }
        }
        // Key lines are read as bytes: a line that is not UTF-8 still loses its key. What
        // continues a key line is part of it.
        if (auto key = strip_key_line(line)) {
            // The kept parts of a key line may still contain a URI with a password, so they take
            // the same pass as ordinary text.
            strip_uri_passwords(*key, out);
            credential = true;
            continue;
        }
        if (auto split = split_credentials(line)) {
            strip_uri_passwords(split->head, out);
            out.append(kRedacted);
            out.append(split->line_end);
            credential = true;
            continue;
        }
        strip_uri_passwords(line, out);
    }
    return out;
}

}  // namespace

std::string strip_secrets_text(std::string_view text) {
    return by_lines(text, [](std::string_view head, std::string& out) { strip_uri_passwords(head, out); });
}

std::string strip_secrets(std::string_view message) {
    std::vector<HeaderSlot> slots;
    auto parsed = parse_with_limits(message, slots, false, DEFAULT_PARSE_LIMITS);
    if (parsed) {
        // A credential field is cut where the parser ends its value, which may run over
        // lines the line rules alone would not take for a continuation.
        const std::string_view head = message.substr(0, parsed->body_start);
        std::string out;
        std::size_t at = 0;
        for (const HeaderSlot& slot : parsed->slots) {
            const std::string_view name = parsed->name(slot);
            // A field that starts before `at` lies in text already replaced, and copying it would
            // bring part of a credential back. Fields passed over here are not lost: their bytes
            // belong to the next stretch given to strip_lines.
            if (!carries_credentials(name) || slot.name.start < at || slot.value.end > head.size()) continue;
            out += strip_lines(head.substr(at, slot.name.start - at));
            out.append(name);
            out += ": ";
            out.append(kRedacted);
            // Copying resumes at the end of the value, so whatever separates it from the next
            // field comes from the original bytes. The larger of the two ends keeps `at` from
            // falling back into the name.
            at = std::max<std::size_t>(slot.value.end, slot.name.end);
        }
        out += strip_lines(head.substr(at));
        const std::string_view body = parsed->body();
        // Only session descriptions have line rules to work with. Any other body, including one of
        // unknown type, is replaced by a note made from its size.
        if (!body.empty() && !is_session_description(*parsed)) return out + withheld(body.size());
        return out + strip_lines(message.substr(parsed->body_start));
    }
    // Unreadable: whatever follows the first empty line may be a body of any kind.
    std::size_t blank = std::string_view::npos;
    for (std::string_view sep : {"\r\n\r\n", "\n\n", "\r\r"}) {
        const std::size_t at = message.find(sep);
        // Positions are compared by where the separator ends, because that is where the body would
        // start; the earliest one wins, whichever line-end style it uses.
        if (at != std::string_view::npos && (blank == std::string_view::npos || at + sep.size() < blank)) {
            blank = at + sep.size();
        }
    }
    // When the empty line is the last thing in the message there is no body to withhold, and the
    // line rules cover the whole text.
    if (blank != std::string_view::npos && blank < message.size()) {
        return strip_lines(message.substr(0, blank)) + withheld(message.size() - blank);
    }
    return strip_lines(message);
}

// ---- the redactor -------------------------------------------------------------------

Redactor::Redactor(crypto::Bytes key) : key_(key) {}

// The same identity under the same key gives the same 16 hex digits, from the first 8 bytes of the
// MAC, so a reader can follow one party through a trace. The input is used byte for byte: "Bob"
// and "bob" get different pseudonyms.
std::string Redactor::identifier(std::string_view identity) {
    if (auto found = identities_.find(std::string(identity)); found != identities_.end()) return found->second;
    crypto::Sha256Digest mac = hmac(key_.bytes(), crypto::as_bytes(identity));
    std::string pseudonym = hex_of(std::span<const std::uint8_t>(mac.data(), 8));
    crypto::secure_wipe(mac);
    // The cache is emptied whole when full, which bounds memory. No pseudonym changes by this,
    // because a dropped entry is computed again from the key.
    if (identities_.size() >= kCacheEntries) identities_.clear();
    identities_.emplace(std::string(identity), pseudonym);
    return pseudonym;
}

std::array<std::uint8_t, 4> Redactor::ipv4(const std::array<std::uint8_t, 4>& address) {
    if (auto found = v4_.find(address); found != v4_.end()) return found->second;
    const crypto::Sha256Digest mac = hmac(key_.bytes(), address);
    std::array<std::uint8_t, 4> out{mac[0], mac[1], mac[2], mac[3]};
    if (v4_.size() >= kCacheEntries) v4_.clear();
    v4_.emplace(address, out);
    return out;
}

std::array<std::uint8_t, 16> Redactor::ipv6(const std::array<std::uint8_t, 16>& address) {
    if (auto found = v6_.find(address); found != v6_.end()) return found->second;
    const crypto::Sha256Digest mac = hmac(key_.bytes(), address);
    std::array<std::uint8_t, 16> out{};
    std::copy_n(mac.begin(), 16, out.begin());
    if (v6_.size() >= kCacheEntries) v6_.clear();
    v6_.emplace(address, out);
    return out;
}

std::string Redactor::scan_ip_literals(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The end of the run of each kind the scan is inside: every position of a run has
    // the same end, so each run is measured once.
    std::size_t hex_end = 0;
    std::size_t dec_end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ':' || is_hex(c)) {
            // Once a run has been measured, later positions inside it reuse the end, which keeps a
            // long run of digits or colons from being measured again for each of its bytes.
            if (i >= hex_end) {
                hex_end = i;
                while (hex_end < s.size() && (s[hex_end] == ':' || is_hex(s[hex_end]))) ++hex_end;
            }
            const std::string_view run = s.substr(i, hex_end - i);
            // No IPv6 text form is longer than 39 characters without an IPv4 tail.
            if (run.size() <= 39 && run.find(':') != std::string_view::npos) {
                // A colon alone proves little: "12:30" gets this far, and the parser decides. On
                // success the scan jumps past the whole run.
                if (auto ip = IpAddr::parse(run); ip && !ip->is_v4()) {
                    out += IpAddr::v6(ipv6(ip->bytes)).to_string();
                    i = hex_end;
                    continue;
                }
            }
        }
        if (is_digit(c)) {
            if (i >= dec_end) {
                dec_end = i;
                while (dec_end < s.size() && (is_digit(s[dec_end]) || s[dec_end] == '.')) ++dec_end;
            }
            const std::string_view run = s.substr(i, dec_end - i);
            // The longest dotted form has four groups of three digits and three dots, 15
            // characters. Longer runs are retried from later positions, once the remainder is
            // short enough.
            if (run.size() <= 15 && run.find('.') != std::string_view::npos) {
                if (auto ip = IpAddr::parse(run); ip && ip->is_v4()) {
                    const auto p = ipv4({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]});
                    out += IpAddr::v4(p[0], p[1], p[2], p[3]).to_string();
                    i = dec_end;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// Handles text that has no credential in it; by_lines has already cut the line before any marker.
// Users in sip, sips and tel URIs become pseudonyms as they are met, while the text between them
// waits behind `plain` until flush sends it through the address scan.
void Redactor::redact_head(std::string_view head, std::string& out) {
    std::size_t plain = 0;  // start of the text not yet written
    std::size_t i = 0;
    auto flush = [&](std::size_t to) {
        out += scan_ip_literals(head.substr(plain, to - plain));
        plain = to;
    };
    while (i < head.size()) {
        // A scheme counts only at the start of a word, so the "sip:" inside "xsip:" is not taken
        // for a URI.
        if (i > 0 && is_alnum(head[i - 1])) {
            ++i;
            continue;
        }
        const std::string_view at = head.substr(i);
        std::size_t scheme = 0;
        bool tel = false;
        if (starts_with_ci(at, "sips:")) {
            scheme = 5;
        } else if (starts_with_ci(at, "sip:")) {
            scheme = 4;
        } else if (starts_with_ci(at, "tel:")) {
            scheme = 4;
            tel = true;
        } else {
            ++i;
            continue;
        }
        std::size_t end = i + scheme;
        while (end < head.size() && !is_lws(head[end]) && head[end] != '\f' && head[end] != '\v' &&
               std::string_view("\"')>,<").find(head[end]) == std::string_view::npos)
            ++end;
        const std::string_view uri = head.substr(i + scheme, end - i - scheme);
        const std::size_t cut = tel ? std::min(uri.find(';'), uri.size()) : uri.find('@');
        if (cut == std::string_view::npos || cut == 0) {
            i += scheme;
            continue;
        }
        flush(i);
        out.append(head.substr(i, scheme));
        out += identifier(uri.substr(0, cut));
        // Pending text restarts at the "@" or the tel parameters, so the host part still goes
        // through the address scan at the next flush.
        plain = i + scheme + cut;
        i = plain;
    }
    flush(head.size());
}

std::string Redactor::redact_text(std::string_view text) {
    return by_lines(text, [this](std::string_view head, std::string& out) { redact_head(head, out); });
}

std::string Redactor::redact_uri(const UriRef& uri) {
    std::string out;
    if (const SipUriRef* sip = uri.sip()) {
        out.append(sip->scheme.text());
        out += ':';
        // A password is never written.
        if (sip->user) {
            // Only the user part is read here, so a password leaves no trace, not even as input to
            // the pseudonym.
            out += identifier(*sip->user);
            out += '@';
        }
        switch (sip->host.kind) {
            // Host names are kept as written; only numeric addresses get a pseudonym.
            case UriHost::Name: out.append(sip->host.name); break;
            case UriHost::Ipv4: {
                const auto p = ipv4(sip->host.ipv4_bytes());
                out += IpAddr::v4(p[0], p[1], p[2], p[3]).to_string();
                break;
            }
            case UriHost::Ipv6:
                out += '[';
                out += IpAddr::v6(ipv6(sip->host.addr)).to_string();
                out += ']';
                break;
        }
        if (sip->port) {
            out += ':';
            out += decimal_text(*sip->port);
        }
        // Parameters and headers may carry further URIs: they go through the free-text rules.
        if (!sip->params.empty()) {
            out += ';';
            out += redact_text(sip->params);
        }
        if (!sip->headers.empty()) {
            out += '?';
            out += redact_text(sip->headers);
        }
        return out;
    }
    const OpaqueUriRef* other = uri.opaque();
    out.append(other->scheme.text());
    out += ':';
    if (other->scheme.kind == UriScheme::Tel) {
        // The number ends at the first ";". The parameters after it, with the semicolon, go
        // through the text rules, which also catch a URI among them.
        const std::size_t semi = std::min(other->rest.find(';'), other->rest.size());
        out += identifier(other->rest.substr(0, semi));
        out += redact_text(other->rest.substr(semi));
    } else {
        out += redact_text(other->rest);
    }
    return out;
}

std::string Redactor::redact_name_addr(const NameAddrRef& value) {
    std::string out;
    if (value.display) {
        auto name = value.display_name();
        // A display name that cannot be read is replaced by the pseudonym of the empty string, so
        // the output still shows that a name was present.
        out += identifier(name ? name->view() : std::string_view{});
        out += ' ';
    }
    if (value.bracketed) out += '<';
    out += redact_uri(value.uri);
    if (value.bracketed) out += '>';
    // Names too: a parameter the reader could not close runs to the end of the value.
    for (const Param& p : value.params()) {
        // Name and value are joined before the text rules see them, because a marker such as
        // "k=clear:" spans the equals sign and would be missed in either half.
        std::string param(p.name);
        if (p.value) {
            param += '=';
            param.append(*p.value);
        }
        out += ';';
        out += redact_text(param);
    }
    return out;
}

std::string Redactor::redact_unparsed_address(std::string_view value) {
    // What cannot be read as an address may still hold a credential, and a quote out of
    // step can hide it between two quoted strings: nothing from its first marker on is kept.
    std::string tail;
    if (const auto split = split_credentials(value)) {
        value = split->head;
        tail = std::string(kRedacted) + std::string(split->line_end);
    }
    std::string out;
    std::string_view rest = value;
    // Display text: before '<', else before the first URI scheme.
    std::size_t display_end = value.find('<');
    if (display_end == std::string_view::npos) {
        const std::string lower = ascii_lowered(value);
        // A scheme that does not occur gives npos, which std::min ignores. If none occurs,
        // display_end stays npos and the whole value is treated as the remainder.
        for (std::string_view scheme : {"sip:", "sips:", "tel:"}) display_end = std::min(display_end, lower.find(scheme));
    }
    if (display_end != std::string_view::npos) {
        const std::string_view display = trim_lws(value.substr(0, display_end));
        if (!display.empty()) {
            // The quotes come off before hashing, so a quoted and an unquoted spelling of one
            // display name share a pseudonym.
            out += identifier(unquote(display).view());
            out += ' ';
        }
        rest = value.substr(display_end);
    }
    std::size_t plain = 0;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] != '"') {
            ++i;
            continue;
        }
        out += redact_text(rest.substr(plain, i - plain));
        // Looks for the closing quote, with a backslash taking the next character along so that an
        // escaped quote does not end the string. If none comes, the string runs to the end of the
        // value, and the std::min below keeps the position within it.
        std::size_t end = i + 1;
        while (end < rest.size() && rest[end] != '"') end += (rest[end] == '\\' && end + 1 < rest.size()) ? 2 : 1;
        end = std::min(end + 1, rest.size());
        out += identifier(unquote(rest.substr(i, end - i)).view());
        i = plain = end;
    }
    out += redact_text(rest.substr(plain));
    return out + tail;
}

std::string Redactor::redact_single_addr(std::string_view value) {
    auto parsed = NameAddrRef::parse(value);
    // A value the parser rejects is still written, but under the rougher rules that assume nothing
    // about its structure.
    if (!parsed) return redact_unparsed_address(value);
    return redact_name_addr(*parsed);
}

// Works through a session description line by line. Key lines come first, then the owner, e-mail
// and telephone lines, then the general text rules. The special cases apply only when the line
// holds no credential marker; otherwise redact_text must cut it.
std::string Redactor::redact_body(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    bool credential = false;
    for (std::string_view line : lines_of(body)) {
        if (credential && continues(line)) continue;
        credential = false;
        if (auto key = strip_key_line(line)) {
            // What a key line keeps besides its keys is text like any other.
            redact_head(*key, out);
            credential = true;
            continue;
        }
        // Blanks before the type letter are skipped but never a line end, so an indented "o=" line
        // is still recognised.
        std::size_t lead = 0;
        while (lead < line.size() && is_lws(line[lead]) && line[lead] != '\n' && line[lead] != '\r') ++lead;
        const std::string_view core = line.substr(lead);
        if (core.starts_with("o=") && !split_credentials(line)) {
            const std::size_t blank = core.find(' ');
            const std::string_view user = core.substr(2, blank == std::string_view::npos ? std::string_view::npos : blank - 2);
            out.append(line.substr(0, lead + 2));
            if (user.empty() || user == "-" || user.find_first_of("\r\n") != std::string_view::npos) {
                redact_head(core.substr(2), out);
            } else {
                out += identifier(user);
                redact_head(core.substr(2 + user.size()), out);
            }
            continue;
        }
        // An e-mail address or a telephone number of the session's owner.
        if ((core.starts_with("e=") || core.starts_with("p=")) && !split_credentials(line)) {
            const std::string_view end = line_end_of(core);
            out.append(line.substr(0, lead + 2));
            // The whole content is hashed as one identity, without the line end, so the same
            // address gets the same pseudonym whichever line-end style the body uses.
            out += identifier(core.substr(2, core.size() - 2 - end.size()));
            out.append(end);
            continue;
        }
        // redact_text sees this one line only, and its own flag ends with the call. The flag has
        // to be kept here for the folded lines that follow.
        if (split_credentials(line)) credential = true;
        out += redact_text(line);
    }
    return out;
}

// Chooses the rule for one field by its name; the first match wins, and credentials are tested
// first so that no later rule can write part of one. body_length must be the size of the body as
// it will be written, not as it was received.
std::string Redactor::redact_field(std::string_view name, std::string_view value, std::size_t body_length) {
    const HeaderId id = classify_header_name(name);
    auto is = [id](HeaderName::Known k) { return id == header_id(k); };
    auto each = [&](auto&& one) {
        std::string out;
        bool first = true;
        // Items are handled one by one and joined with ", ", whatever spacing the original had. An
        // address that fails to parse affects only its own item.
        for (std::string_view item : CommaList(value)) {
            if (!first) out += ", ";
            first = false;
            out += one(item);
        }
        return out;
    };
    if (carries_credentials(name) || is(HeaderName::Known::Authorization) ||
        is(HeaderName::Known::ProxyAuthorization)) {
        return std::string(kRedacted);
    }
    if (is(HeaderName::Known::ContentLength)) return decimal_text(body_length);
    if (is(HeaderName::Known::Contact)) {
        // The "*" form stands for all bindings in a REGISTER and names nobody. It is not an
        // address, so it must not reach the address parser.
        if (trim_lws(value) == "*") return "*";
        return each([this](std::string_view item) { return redact_single_addr(item); });
    }
    if (is(HeaderName::Known::From) || is(HeaderName::Known::To) || is(HeaderName::Known::ReferTo) ||
        is(HeaderName::Known::ReferredBy) || names_identities(name)) {
        return each([this](std::string_view item) { return redact_single_addr(item); });
    }
    if (is(HeaderName::Known::Route) || is(HeaderName::Known::RecordRoute)) {
        return each([this](std::string_view item) {
            auto route = RouteRef::parse(item);
            // A route entry that does not parse as one falls back to the rougher address rules,
            // just as an unreadable Contact does.
            return route ? redact_name_addr(*route) : redact_unparsed_address(item);
        });
    }
    if (is(HeaderName::Known::Identity)) {
        // The token is a signed claim that carries both numbers: one pseudonym for all of it.
        const std::size_t semi = std::min(value.find(';'), value.size());
        return identifier(trim_lws(value.substr(0, semi))) + redact_text(value.substr(semi));
    }
    // Everything else is treated as free text, so credentials, URI users and numeric addresses are
    // caught in fields that have no rule of their own.
    return redact_text(value);
}

// Rebuilds the message from its parsed parts instead of editing the original bytes. Nothing is
// returned when the input does not parse; redact_text accepts text of any form and can serve
// there.
std::optional<std::string> Redactor::redact_message(std::string_view bytes) {
    std::vector<HeaderSlot> slots;
    auto parsed = parse_with_limits(bytes, slots, false, DEFAULT_PARSE_LIMITS);
    if (!parsed) return std::nullopt;
    const RawMessage& m = *parsed;

    const std::string_view raw_body = m.body();
    std::string body;
    // The body is finished before any header is written, because Content-Length is set from its
    // new size: pseudonyms and marks change the length.
    if (!raw_body.empty()) body = is_session_description(m) ? redact_body(raw_body) : withheld(raw_body.size());

    std::string out;
    out.reserve(bytes.size() + 64);
    if (const auto* request = std::get_if<RequestLine>(&m.start_line)) {
        out.append(m.text(request->method));
        out += ' ';
        auto uri = m.request_uri();
        // A request URI that cannot be read still goes out, but through the free-text rules.
        out += uri && *uri ? redact_uri(**uri) : redact_text(m.text(request->uri));
        out += " SIP/2.0\r\n";
    } else {
        const auto& status = std::get<StatusLine>(m.start_line);
        out += "SIP/2.0 ";
        out += decimal_text(status.code);
        out += ' ';
        out += redact_text(m.text(status.reason));
        out += "\r\n";
    }
    for (const HeaderSlot& slot : m.slots) {
        const std::string_view name = m.name(slot);
        // A field whose name is not a token is left out altogether, since its name would otherwise
        // be copied to the output unredacted.
        if (!is_token(name)) continue;
        out.append(name);
        out += ": ";
        out += redact_field(name, m.value(slot), body.size());
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace kelvor::diag::redact

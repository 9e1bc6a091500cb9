#include "kelvor-core/msg/names.hpp"

#include <array>
#include <cstring>

namespace kelvor {

namespace {

constexpr unsigned char fold(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

struct KnownHeader {
    std::string_view long_form;
    char compact;
};

// In the order of HeaderName::Known.
constexpr std::array<KnownHeader, HeaderName::known_count> kHeaders{{
    {"Accept", 0},
    {"Accept-Contact", 'a'},
    {"Allow", 0},
    {"Allow-Events", 'u'},
    {"Authorization", 0},
    {"Call-ID", 'i'},
    {"Contact", 'm'},
    {"Content-Encoding", 'e'},
    {"Content-Length", 'l'},
    {"Content-Type", 'c'},
    {"CSeq", 0},
    {"Date", 0},
    {"Event", 'o'},
    {"Expires", 0},
    {"From", 'f'},
    {"Identity", 'y'},
    {"Max-Forwards", 0},
    {"Min-Expires", 0},
    {"Min-SE", 0},
    {"Proxy-Authenticate", 0},
    {"Proxy-Authorization", 0},
    {"Proxy-Require", 0},
    {"RAck", 0},
    {"Record-Route", 0},
    {"Refer-To", 'r'},
    {"Referred-By", 'b'},
    {"Reject-Contact", 'j'},
    {"Replaces", 0},
    {"Request-Disposition", 'd'},
    {"Require", 0},
    {"Retry-After", 0},
    {"Route", 0},
    {"RSeq", 0},
    {"Session-Expires", 'x'},
    {"Subject", 's'},
    {"Subscription-State", 0},
    {"Supported", 'k'},
    {"To", 't'},
    {"Unsupported", 0},
    {"User-Agent", 0},
    {"Via", 'v'},
    {"Warning", 0},
    {"WWW-Authenticate", 0},
}};

// Known names by their length and their first and last letters, folded: no two known
// names share all three, so a lookup compares a name with one known name at most.
constexpr std::size_t kMaxLongForm = 20;
constexpr std::size_t kNameSlots = 128;
constexpr std::size_t name_slot(std::size_t len, unsigned char first, unsigned char last) noexcept {
    return (len * 2 + first * 17 + last * 29) & (kNameSlots - 1);
}
struct NameTable {
    std::int8_t index[kNameSlots]{};
    // The long forms folded to lower case, for the compare, and for each the bits that
    // fold its letters: 0x20 where it has a letter, 0 where it has "-".
    char lower[HeaderName::known_count][kMaxLongForm]{};
    char case_bits[HeaderName::known_count][kMaxLongForm]{};
    bool unique = true;
    constexpr NameTable() {
        for (auto& v : index) v = -1;
        for (std::size_t i = 0; i < kHeaders.size(); ++i) {
            const std::string_view n = kHeaders[i].long_form;
            for (std::size_t j = 0; j < n.size(); ++j) {
                lower[i][j] = static_cast<char>(fold(static_cast<unsigned char>(n[j])));
                case_bits[i][j] = n[j] == '-' ? 0 : 0x20;
            }
            const std::size_t slot = name_slot(n.size(), fold(static_cast<unsigned char>(n.front())),
                                               fold(static_cast<unsigned char>(n.back())));
            if (index[slot] >= 0) unique = false;
            index[slot] = static_cast<std::int8_t>(i);
        }
    }
};
constexpr NameTable kNames{};
static_assert(kNames.unique, "two known header names share a slot: change name_slot");
static_assert([] {
    for (const auto& h : kHeaders) {
        if (h.long_form.size() > kMaxLongForm || h.long_form.size() < 2) return false;
        // The compare below folds by setting 0x20, which is exact for letters and for
        // a "-" left as it is only.
        for (char c : h.long_form)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    return true;
}());

template <class Word>
inline Word load_word(const char* p) noexcept {
    Word v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether `name` equals known name `i` of the same length (2 or more) without regard
// to case: each word of the name with the known name's letters' case bits set must be
// that word of its lower-case form (whole words, the last overlapping the one before).
inline bool folded_equal(std::string_view name, std::size_t i) noexcept {
    const std::size_t n = name.size();
    const char* p = name.data();
    const char* lower = kNames.lower[i];
    const char* bits = kNames.case_bits[i];
    if (n < 4) {
        for (std::size_t j = 0; j < n; ++j)
            if ((p[j] | bits[j]) != lower[j]) return false;
        return true;
    }
    if (n < 8) {
        using W = std::uint32_t;
        return ((load_word<W>(p) | load_word<W>(bits)) == load_word<W>(lower)) &
               ((load_word<W>(p + n - 4) | load_word<W>(bits + n - 4)) == load_word<W>(lower + n - 4));
    }
    using W = std::uint64_t;
    for (std::size_t j = 0; j + 8 < n; j += 8)
        if ((load_word<W>(p + j) | load_word<W>(bits + j)) != load_word<W>(lower + j)) return false;
    return (load_word<W>(p + n - 8) | load_word<W>(bits + n - 8)) == load_word<W>(lower + n - 8);
}

// Compact letter (folded) to known name, or -1.
struct CompactTable {
    std::int8_t t[256];
    constexpr CompactTable() : t() {
        for (auto& v : t) v = -1;
        for (std::size_t i = 0; i < kHeaders.size(); ++i)
            if (kHeaders[i].compact) t[static_cast<unsigned char>(kHeaders[i].compact)] = static_cast<std::int8_t>(i);
    }
};
constexpr CompactTable kCompact{};

constexpr std::array<std::string_view, Method::known_count> kMethods{
    "INVITE", "ACK", "BYE", "CANCEL", "OPTIONS", "REGISTER", "PRACK",
    "SUBSCRIBE", "NOTIFY", "REFER", "INFO", "UPDATE", "MESSAGE", "PUBLISH",
};

constexpr std::array<std::string_view, Method::known_count> kMethodDebug{
    "Invite", "Ack", "Bye", "Cancel", "Options", "Register", "Prack",
    "Subscribe", "Notify", "Refer", "Info", "Update", "Message", "Publish",
};

// Indexed by code - 100 over 100..606.
constexpr std::size_t kReasonCount = 507;

constexpr std::array<std::string_view, kReasonCount> make_reasons() {
    std::array<std::string_view, kReasonCount> t{};
    struct Entry {
        std::uint16_t code;
        std::string_view text;
    };
    constexpr Entry entries[] = {
        {100, "Trying"}, {180, "Ringing"}, {181, "Call Is Being Forwarded"}, {182, "Queued"},
        {183, "Session Progress"}, {200, "OK"}, {202, "Accepted"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {305, "Use Proxy"},
        {380, "Alternative Service"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {410, "Gone"},
        {413, "Request Entity Too Large"}, {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Unsupported URI Scheme"}, {420, "Bad Extension"},
        {421, "Extension Required"}, {422, "Session Interval Too Small"},
        {423, "Interval Too Brief"}, {480, "Temporarily Unavailable"},
        {481, "Call/Transaction Does Not Exist"}, {482, "Loop Detected"}, {483, "Too Many Hops"},
        {484, "Address Incomplete"}, {485, "Ambiguous"}, {486, "Busy Here"},
        {487, "Request Terminated"}, {488, "Not Acceptable Here"}, {491, "Request Pending"},
        {493, "Undecipherable"}, {500, "Server Internal Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Server Time-out"},
        {505, "Version Not Supported"}, {513, "Message Too Large"}, {600, "Busy Everywhere"},
        {603, "Decline"}, {604, "Does Not Exist Anywhere"}, {606, "Not Acceptable"},
    };
    for (const auto& e : entries) t[e.code - 100] = e.text;
    return t;
}

constexpr auto kReasons = make_reasons();

}  // namespace

bool is_content_length(std::string_view name) noexcept {
    return ascii_iequals(name, "Content-Length") || ascii_iequals(name, "l");
}

bool is_token(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!is_token_byte(c)) return false;
    return true;
}

HeaderId classify_header_token(std::string_view name) noexcept {
    const std::size_t len = name.size();
    if (len >= 2 && len <= kMaxLongForm) {
        const int i = kNames.index[name_slot(len, fold(static_cast<unsigned char>(name.front())),
                                             fold(static_cast<unsigned char>(name.back())))];
        if (i >= 0 && kHeaders[static_cast<std::size_t>(i)].long_form.size() == len &&
            folded_equal(name, static_cast<std::size_t>(i)))
            return header_id(static_cast<HeaderName::Known>(i));
        return HeaderId::Extension;
    }
    if (len == 1) {
        const int i = kCompact.t[fold(static_cast<unsigned char>(name[0]))];
        if (i >= 0) return header_id(static_cast<HeaderName::Known>(i));
    }
    return HeaderId::Extension;
}

HeaderId classify_header_name(std::string_view name) noexcept {
    return is_token(name) ? classify_header_token(name) : HeaderId::NotAName;
}

std::optional<HeaderName> HeaderName::from_bytes(std::string_view name) noexcept {
    switch (const HeaderId id = classify_header_name(name)) {
        case HeaderId::NotAName: return std::nullopt;
        case HeaderId::Extension: return HeaderName(name);
        case HeaderId::Unclassified: break;  // never returned
        default: return HeaderName(static_cast<Known>(static_cast<std::uint8_t>(id) - 1));
    }
    return std::nullopt;
}

std::string_view HeaderName::as_str() const noexcept {
    return is_known_ ? kHeaders[static_cast<std::size_t>(known_)].long_form : ext_;
}

char HeaderName::compact() const noexcept {
    return is_known_ ? kHeaders[static_cast<std::size_t>(known_)].compact : '\0';
}

bool operator==(const HeaderName& a, const HeaderName& b) noexcept {
    if (a.is_known_ != b.is_known_) return false;
    if (a.is_known_) return a.known_ == b.known_;
    return ascii_iequals(a.ext_, b.ext_);
}

std::ostream& operator<<(std::ostream& os, const HeaderName& n) { return os << n.as_str(); }

std::optional<Method> Method::from_bytes(std::string_view token) {
    // A known method is a token: the known ones are looked for first, by length and
    // first letter before the whole text.
    if (!token.empty())
        for (std::size_t i = 0; i < kMethods.size(); ++i)
            if (kMethods[i].size() == token.size() && kMethods[i][0] == token[0] && kMethods[i] == token)
                return Method(static_cast<Known>(i));
    if (!is_token(token)) return std::nullopt;
    return Method(token);
}

std::string_view Method::as_str() const noexcept {
    return is_known_ ? kMethods[static_cast<std::size_t>(known_)] : std::string_view(ext_);
}

std::string Method::debug() const {
    if (is_known_) return std::string(kMethodDebug[static_cast<std::size_t>(known_)]);
    return "Extension(\"" + ext_ + "\")";
}

bool operator==(const Method& a, const Method& b) noexcept {
    if (a.is_known_ != b.is_known_) return false;
    if (a.is_known_) return a.known_ == b.known_;
    return a.ext_ == b.ext_;
}

std::ostream& operator<<(std::ostream& os, const Method& m) { return os << m.as_str(); }

std::optional<std::string_view> StatusCode::reason() const noexcept {
    if (code < 100 || code > 606) return std::nullopt;
    const std::string_view r = kReasons[code - 100];
    if (r.empty()) return std::nullopt;
    return r;
}

std::ostream& operator<<(std::ostream& os, StatusCode c) { return os << c.code; }

}  // namespace kelvor

#include "kelvor-stir/passport.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>
#include <cstdint>

namespace kelvor::passport {
namespace {

bool keeps(char c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }
bool visual_separator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

std::optional<Tn> Tn::create(std::string_view text) {
    if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), keeps)) return std::nullopt;
    return Tn(std::string(text));
}

std::optional<Tn> Tn::canonical(std::string_view text) { return canonical_with(text, visual_separator); }

std::optional<Tn> Tn::canonical_with(std::string_view text, bool (*is_separator)(char)) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::string kept;
    for (char c : text) {
        if (keeps(c)) {
            if (kept.size() == 15) return std::nullopt;  // too long whatever follows
            kept += c;
        } else if (!is_separator(c)) {
            return std::nullopt;
        }
    }
    if (std::none_of(kept.begin(), kept.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return create(kept);
}

Dest Dest::tn(Tn number) { return Dest{{std::move(number)}, {}}; }
Dest Dest::uri(std::string_view uri_text) { return Dest{{}, {canonical_uri(uri_text)}}; }

std::optional<OrigId> OrigId::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    OrigId id;
    std::size_t n = 0;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            id.bytes[n++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    return id;
}

std::string OrigId::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexLower[bytes[i] >> 4];
        out += kHexLower[bytes[i] & 15];
    }
    return out;
}

std::optional<Attest> attest_from(char letter) {
    switch (letter) {
        case 'A': return Attest::A;
        case 'B': return Attest::B;
        case 'C': return Attest::C;
        default: return std::nullopt;
    }
}

std::string normalised(std::string_view part) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 &&
            hex_value(part[i + 2]) >= 0) {
            auto byte = static_cast<unsigned char>(hex_value(part[i + 1]) << 4 | hex_value(part[i + 2]));
            bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                              (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
            if (unreserved) {
                out += ascii_lower(static_cast<char>(byte));
            } else {
                out += '%';
                out += kHexUpper[byte >> 4];
                out += kHexUpper[byte & 15];
            }
            i += 2;
        } else {
            out += ascii_lower(c);
        }
    }
    return out;
}

std::string canonical_uri(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(ws) - first + 1);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::string(text);
    std::string scheme;
    for (char c : text.substr(0, colon)) scheme += ascii_lower(c);
    std::string_view rest = text.substr(colon + 1);
    if (scheme != "sip" && scheme != "sips") return scheme + ":" + std::string(rest);
    rest = rest.substr(0, rest.find('?'));
    std::optional<std::string_view> user;
    std::string_view host_part = rest;
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view info = rest.substr(0, at);
        user = info.substr(0, info.find(':'));
        host_part = rest.substr(at + 1);
    }
    host_part = host_part.substr(0, host_part.find(';'));
    std::string_view host;
    if (host_part.starts_with('[')) {
        auto close = host_part.find(']');
        host = close == std::string_view::npos ? host_part : host_part.substr(0, close + 1);
    } else {
        host = host_part.substr(0, host_part.find(':'));
    }
    std::string out = scheme + ":";
    if (user) out += normalised(*user) + "@";
    out += normalised(host);
    return out;
}

bool Dest::names_number(const Tn& number) const {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

bool Dest::names_uri(std::string_view uri_text) const {
    const std::string wanted = canonical_uri(uri_text);
    return std::any_of(uris.begin(), uris.end(), [&](const std::string& u) { return canonical_uri(u) == wanted; });
}

json::Value header_value(std::string_view x5u, bool shaken) {
    json::Value::Object o;
    o.emplace_back("alg", "ES256");
    o.emplace_back("typ", "passport");
    o.emplace_back("x5u", std::string(x5u));
    if (shaken) o.emplace_back("ppt", "shaken");
    return json::Value(std::move(o));
}

json::Value Claims::value(bool shaken) const {
    json::Value::Object d;
    if (!dest.numbers.empty()) {
        std::vector<std::string> items;
        for (const auto& n : dest.numbers) items.emplace_back(n.as_str());
        std::sort(items.begin(), items.end());
        d.emplace_back("tn", json::Value::Array(items.begin(), items.end()));
    }
    if (!dest.uris.empty()) {
        std::vector<std::string> items;
        for (const auto& u : dest.uris) items.push_back(canonical_uri(u));
        std::sort(items.begin(), items.end());
        d.emplace_back("uri", json::Value::Array(items.begin(), items.end()));
    }
    json::Value::Object o;
    o.emplace_back("dest", json::Value(std::move(d)));
    o.emplace_back("iat", json::Value::Number{std::to_string(iat)});
    o.emplace_back("orig", json::Value::Object{{"tn", std::string(orig.as_str())}});
    if (shaken && attest) {
        o.emplace_back("attest", std::string(1, static_cast<char>('A' + static_cast<int>(*attest))));
        o.emplace_back("origid", origid.to_string());
    }
    return json::Value(std::move(o));
}

std::expected<Claims, verdict::Failure> Claims::from_json(std::string_view bytes, bool shaken) {
    using verdict::Failure;
    using M = verdict::Malformed;
    const auto bad = std::unexpected(Failure::of(M::BadClaims));
    auto parsed = json::Value::parse(bytes);
    if (!parsed || !parsed->as_object()) return std::unexpected(Failure::of(M::NotJsonObject));

    const json::Value* iat_v = parsed->get("iat");
    const json::Value::Number* iat_n = iat_v ? iat_v->as_number() : nullptr;
    if (!iat_n || iat_n->text.empty()) return bad;
    std::uint64_t iat = 0;
    for (char c : iat_n->text) {
        if (c < '0' || c > '9') return bad;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (iat > (UINT64_MAX - digit) / 10) return bad;
        iat = iat * 10 + digit;
    }

    const json::Value* orig_v = parsed->get("orig");
    const json::Value* orig_tn = orig_v ? orig_v->get("tn") : nullptr;
    const std::string* orig_s = orig_tn ? orig_tn->as_string() : nullptr;
    auto orig = orig_s ? Tn::create(*orig_s) : std::nullopt;
    if (!orig) return bad;

    const json::Value* dest_v = parsed->get("dest");
    if (!dest_v || !dest_v->as_object()) return bad;
    Dest dest;
    if (const json::Value* tn = dest_v->get("tn")) {
        if (!tn->as_array()) return bad;
        for (const auto& item : *tn->as_array()) {
            auto n = item.as_string() ? Tn::create(*item.as_string()) : std::nullopt;
            if (!n) return bad;
            dest.numbers.push_back(std::move(*n));
        }
    }
    if (const json::Value* uri = dest_v->get("uri")) {
        if (!uri->as_array()) return bad;
        for (const auto& item : *uri->as_array()) {
            if (!item.as_string()) return bad;
            dest.uris.push_back(*item.as_string());
        }
    }
    if (dest.empty()) return bad;

    Claims claims{std::move(*orig), std::move(dest), iat, std::nullopt, {}};
    if (shaken) {
        const json::Value* attest_v = parsed->get("attest");
        const std::string* letter = attest_v ? attest_v->as_string() : nullptr;
        if (!letter || letter->size() != 1) return bad;
        claims.attest = attest_from((*letter)[0]);
        const json::Value* origid_v = parsed->get("origid");
        auto id = origid_v && origid_v->as_string() ? OrigId::parse(*origid_v->as_string()) : std::nullopt;
        if (!claims.attest || !id) return bad;
        claims.origid = *id;
    }
    return claims;
}

}  // namespace kelvor::passport

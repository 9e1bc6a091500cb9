#include "kelvor-stir/passport.hpp"

#include "kelvor-base/text.hpp"
#include "kelvor-core/diag/record.hpp"

#include <algorithm>

namespace kelvor::passport {
namespace {

bool keeps(char c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }
bool visual_separator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_sorted_array(std::string& out, std::vector<std::string_view> items) {
    std::sort(items.begin(), items.end());  // byte order: string_view compares as unsigned chars
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        write_json_string(out, items[i]);
    }
    out += ']';
}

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

// The canonical form escapes exactly what the diagnostics' JSON writer escapes.
void write_json_string(std::string& out, std::string_view text) { diag::json::string(out, text); }

std::string header_canonical(std::string_view x5u, bool shaken) {
    std::string out = R"({"alg":"ES256",)";
    if (shaken) out += R"("ppt":"shaken",)";
    out += R"("typ":"passport","x5u":)";
    write_json_string(out, x5u);
    out += '}';
    return out;
}

std::string Claims::canonical(bool shaken) const {
    std::string out = "{";
    const bool with_shaken = shaken && attest.has_value();
    if (with_shaken) {
        out += R"("attest":")";
        out += static_cast<char>('A' + static_cast<int>(*attest));
        out += "\",";
    }
    out += R"("dest":{)";
    if (!dest.numbers.empty()) {
        std::vector<std::string_view> items;
        for (const auto& n : dest.numbers) items.push_back(n.as_str());
        out += R"("tn":)";
        append_sorted_array(out, std::move(items));
    }
    if (!dest.uris.empty()) {
        if (!dest.numbers.empty()) out += ',';
        std::vector<std::string> canon;
        for (const auto& u : dest.uris) canon.push_back(canonical_uri(u));
        out += R"("uri":)";
        append_sorted_array(out, {canon.begin(), canon.end()});
    }
    out += R"(},"iat":)";
    out += std::to_string(iat);
    out += R"(,"orig":{"tn":)";
    write_json_string(out, orig.as_str());
    out += '}';
    if (with_shaken) {
        out += R"(,"origid":)";
        write_json_string(out, origid.to_string());
    }
    out += '}';
    return out;
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    std::size_t left = bytes.size() - i;
    if (left == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (left == 2) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace kelvor::passport

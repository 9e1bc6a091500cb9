/*
 * Reads the values a referral carries out of a received message, and writes a Refer-To with an
 * embedded Replaces that refer_to can read back. refer_to does the main work: it takes the single
 * Refer-To value, splits the URI from its header part, decodes the Replaces, and adds Referred-By
 * and Refer-Sub. Fields that must be unique go through only_value, while the Event readers look at
 * the first field alone. The functions keep no state and report unusable input as an absent result
 * or false.
 */
#include "kelvor-ua/refer_values.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-ua/calls.hpp"

namespace kelvor::ua::transfer {

namespace {

bool has_control(std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// The only value of that field, counted over every comma-separated item.
std::optional<std::string_view> only_value(const RawMessage& m, HeaderName name) {
    std::optional<std::string_view> first;
    std::size_t n = 0;
    for (auto v : field_values(m, name)) {
        if (n++ == 0) first = v;
        // Stops at the second item, so a repeated field gives the same answer as a missing one and
        // no reader has to choose between two values.
        if (n > 1) return std::nullopt;
    }
    return first;
}

}  // namespace

bool ReferTo::attended() const { return replaces && calls::replaces_of(*replaces).has_value(); }

std::optional<ReferTo> refer_to(const RawMessage& message) {
    auto value = only_value(message, HeaderName::Known::ReferTo);
    if (!value) return std::nullopt;
    // The first field's value: with one value counted, it is that value's field.
    std::string_view text = *value;
    // With angle brackets, only the text between the first "<" and the last ">" is the URI;
    // without a proper pair the whole value is tried.
    if (auto lt = text.find('<'); lt != std::string_view::npos) {
        auto gt = text.rfind('>');
        if (gt != std::string_view::npos && gt > lt) text = text.substr(lt + 1, gt - lt - 1);
    }
    ReferTo out{Uri::anonymous(), std::nullopt, std::nullopt, false};
    std::string_view uri_text = text;
    if (auto q = text.find('?'); q != std::string_view::npos) {
        uri_text = text.substr(0, q);
        std::string_view rest = text.substr(q + 1);
        while (!rest.empty()) {
            auto amp = rest.find('&');
            std::string_view entry = rest.substr(0, amp);
            // The last entry has no "&" after it, so the rest becomes empty and ends the loop.
            // Empty entries, as in "a&&b", are skipped.
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
            if (entry.empty()) continue;
            auto eq = entry.find('=');
            // Only one Replaces rides along; any other header would be placed on the
            // INVITE this end sends, in the far end's words.
            if (eq == std::string_view::npos || !ascii_iequals(entry.substr(0, eq), "Replaces") || out.replaces)
                return std::nullopt;
            auto decoded = uri::unescape(entry.substr(eq + 1));
            // Checked after decoding, because an escaped line break such as %0D%0A holds no
            // control byte until then.
            if (has_control(decoded.text())) return std::nullopt;
            out.replaces = std::string(decoded.text());
        }
    }
    auto target = Uri::parse(uri_text);
    if (!target) return std::nullopt;
    out.target = std::move(*target);
    // Referred-By is optional: if it is missing or repeated, the referral stands without it.
    if (auto by = only_value(message, HeaderName::Known::ReferredBy)) out.referred_by = unfold(*by).to_string();
    out.no_subscription = no_subscription(message);
    return out;
}

bool no_subscription(const RawMessage& message) {
    auto sub = only_value(message, HeaderName::extension("Refer-Sub"));
    return sub && ascii_iequals(Params::split(*sub).first, "false");
}

std::string refer_to_uri(std::string_view target, std::string_view replaces) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "<";
    out.append(target);
    out.append("?Replaces=");
    for (char ch : replaces) {
        const auto c = static_cast<unsigned char>(ch);
        // Letters, digits and "-._~" stay; every other byte is escaped, so no reader of the
        // URI can take a ";", "=", ":" or "?" of the Replaces for its own.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-_.~").find(ch) != std::string_view::npos;
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // The high four bits give the first digit and the low four the second: ";" is 0x3B and
            // becomes %3B.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.push_back('>');
    return out;
}

bool package_is(const RawMessage& message) {
    auto first = header(message, HeaderName::Known::Event);
    return first && ascii_iequals(Params::split(*first).first, "refer");
}

std::optional<std::uint32_t> event_id(const RawMessage& message) {
    auto first = header(message, HeaderName::Known::Event);
    if (!first) return std::nullopt;
    auto id = Params::split(*first).second.get("id");
    if (!id) return std::nullopt;
    std::string_view v = id->view();
    // One leading plus sign is accepted, so "+7" reads as 7, but "+" alone has no digits and gives
    // nothing.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the text is;
        // 4294967295 passes and 4294967296 does not.
        if (n > 0xFFFF'FFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace kelvor::ua::transfer

/*
 * Converts Reason header values between text and the Reason type and merges them into a list of
 * extra header fields. Reading runs from all_in through parse for each field value, and writing
 * runs from with_reason through field to to_value. Both directions classify the protocol with
 * kind_of and hold to one reason per protocol, the first one winning. No state is shared between
 * calls.
 */
#include "kelvor-ua/reason.hpp"

#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"

namespace kelvor::ua {

namespace {

enum class Kind : std::uint8_t { Sip, Q850, Other };

// SIP and Q.850 match in any letter case; everything else is Other and keeps its spelling, which
// same_protocol then compares exactly.
Kind kind_of(std::string_view protocol) noexcept {
    if (ascii_iequals(protocol, "SIP")) return Kind::Sip;
    if (ascii_iequals(protocol, "Q.850")) return Kind::Q850;
    return Kind::Other;
}

Reason make(std::string_view protocol, std::uint16_t cause, std::string_view text) {
    Reason r{std::string(protocol), cause, std::nullopt};
    if (!text.empty()) r.text = std::string(text);
    return r;
}

}  // namespace

Reason reason::sip(std::uint16_t cause, std::string_view text) { return make("SIP", cause, text); }
Reason reason::q850(std::uint16_t cause, std::string_view text) { return make("Q.850", cause, text); }

bool reason::same_protocol(const Reason& a, const Reason& b) noexcept {
    const Kind ka = kind_of(a.protocol);
    if (ka != kind_of(b.protocol)) return false;
    return ka != Kind::Other || a.protocol == b.protocol;
}

std::optional<Reason> reason::parse(std::string_view value) {
    auto [main, params] = Params::split(value);
    const std::string_view token = trim_lws(main);
    Reason r;
    // Known protocols are stored in their canonical spelling whatever case arrived; another name
    // must be a valid token, or the whole value is rejected.
    switch (kind_of(token)) {
        case Kind::Sip: r.protocol = "SIP"; break;
        case Kind::Q850: r.protocol = "Q.850"; break;
        case Kind::Other:
            if (!is_utf8(token) || !is_token(token)) return std::nullopt;
            r.protocol = std::string(token);
            break;
    }
    // A leading plus sign is tolerated, so "+16" reads as 16. A number that cannot be read within
    // 16 bits leaves the cause unset without losing the protocol or the text.
    if (auto cause = params.get("cause")) {
        std::string_view c = cause->view();
        if (is_utf8(c)) {
            if (!c.empty() && c.front() == '+') c.remove_prefix(1);
            if (auto n = read_decimal(c, 0xFFFF)) r.cause = static_cast<std::uint16_t>(*n);
        }
    }
    if (auto text = params.get("text")) {
        // A text that is present but blank stays as an empty string here, whereas make turns an
        // empty text into none.
        if (is_utf8(text->view())) r.text = std::string(trim_lws(text->view()));
    }
    return r;
}

std::vector<Reason> reason::all_in(const RawMessage& message) {
    std::vector<Reason> out;
    for (std::string_view v : field_values(message, HeaderName::extension("Reason"))) {
        auto r = parse(v);
        if (!r) continue;
        // Given SIP, then Q.850, then "sip" again, the third is skipped because its kind is
        // already in the list.
        if (std::any_of(out.begin(), out.end(), [&](const Reason& seen) { return same_protocol(seen, *r); })) continue;
        out.push_back(std::move(*r));
    }
    return out;
}

std::string reason::to_value(const Reason& reason) {
    std::string out;
    switch (kind_of(reason.protocol)) {
        case Kind::Sip: out = "SIP"; break;
        case Kind::Q850: out = "Q.850"; break;
        case Kind::Other: out = reason.protocol; break;
    }
    if (reason.cause) {
        out += ";cause=";
        append_decimal(out, *reason.cause);
    }
    if (reason.text) {
        out += ";text=\"";
        // Quotes and backslashes are escaped so they cannot end the quoted string early, and bytes
        // from 0x80 up pass unchanged so UTF-8 text survives.
        for (char ch : *reason.text) {
            const auto b = static_cast<unsigned char>(ch);
            if (ch == '"' || ch == '\\') {
                out += '\\';
                out += ch;
            } else if (ch == '\t') {
                out += ' ';
            } else if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) {
                out += ch;
            }
            // Other controls would break the header line; they are dropped.
        }
        out += '"';
    }
    return out;
}

std::optional<std::string> reason::field(const std::vector<Reason>& reasons) {
    if (reasons.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        // Only earlier entries are compared, so the first reason of a protocol is written and
        // later ones are not.
        const bool repeated = std::any_of(reasons.begin(), reasons.begin() + static_cast<std::ptrdiff_t>(i),
                                          [&](const Reason& r) { return same_protocol(r, reasons[i]); });
        if (repeated) continue;
        if (!out.empty()) out += ", ";
        out += to_value(reasons[i]);
    }
    return out;
}

std::vector<Extra> reason::with_reason(const std::vector<Extra>& headers, const std::vector<Reason>& reasons) {
    std::vector<Extra> out = headers;
    // Built before anything is erased: with no reasons to add, the application's own Reason field
    // has to stay.
    auto value = field(reasons);
    if (!value) return out;
    std::erase_if(out, [](const Extra& e) { return ascii_iequals(e.name, "Reason"); });
    out.push_back(Extra{"Reason", std::move(*value)});
    return out;
}

}  // namespace kelvor::ua

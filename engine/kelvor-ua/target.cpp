/*
 * Turns the text of a call target into a Uri, or into the reason it is refused, by checks that run
 * in a fixed order and stop at the first failure. The raw bytes are scanned before parsing, then
 * the scheme decides which of two parameter walks follows. The refusal carries its kind, and only
 * the control byte check fills in an offset.
 */
#include "kelvor-ua/target.hpp"

#include "kelvor-base/text.hpp"

namespace kelvor::ua::call {

std::string TargetRefused::message() const {
    switch (kind) {
        case Kind::ControlByte: return "The call target holds a control byte at offset " + std::to_string(offset) + ".";
        case Kind::Unreadable: return "The call target is not a readable URI.";
        case Kind::Scheme: return "The call target must be a sip, sips or tel URI.";
        case Kind::UriHeaders: return "The call target must not carry header fields.";
        case Kind::Method: return "The call target must not carry a method parameter.";
        case Kind::Maddr: return "The call target must not carry a maddr parameter.";
    }
    // Reached only if kind holds a value outside the enumerators, as each case returns.
    return "The call target was refused.";
}

std::ostream& operator<<(std::ostream& os, const TargetRefused& e) { return os << e.message(); }

std::expected<Uri, TargetRefused> checked_target(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // below 0x20.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return std::unexpected(TargetRefused{TargetRefused::Kind::ControlByte, i});
    }
    auto uri = Uri::parse(text);
    if (!uri) return std::unexpected(TargetRefused{TargetRefused::Kind::Unreadable, 0});
    const UriScheme scheme = uri->scheme();
    if (scheme.kind == UriScheme::Other) return std::unexpected(TargetRefused{TargetRefused::Kind::Scheme, 0});
    if (auto sip = uri->sip()) {
        // Searching the text as well refuses a bare "?" with no field after it, as in "sip:a@h?".
        if (!sip->headers.empty() || text.find('?') != std::string_view::npos)
            return std::unexpected(TargetRefused{TargetRefused::Kind::UriHeaders, 0});
        auto params = sip->param_iter();
        while (auto p = params.next()) {
            if (ascii_iequals(p->name, "method")) return std::unexpected(TargetRefused{TargetRefused::Kind::Method, 0});
            if (ascii_iequals(p->name, "maddr")) return std::unexpected(TargetRefused{TargetRefused::Kind::Maddr, 0});
        }
    } else {
        // A tel URI has no header part; a "?" is a smuggling attempt all the same.
        if (text.find('?') != std::string_view::npos)
            return std::unexpected(TargetRefused{TargetRefused::Kind::UriHeaders, 0});
        std::string_view rest = text.substr(text.find(':') + 1);
        std::size_t at = 0;
        while ((at = rest.find(';', at)) != std::string_view::npos) {
            ++at;
            // For "+1555;method=x", at is 6 and the "=" is at 12, giving "method"; with no
            // delimiter left, substr stops at the end.
            const std::string_view name = rest.substr(at, rest.find_first_of(";=", at) - at);
            if (ascii_iequals(name, "method")) return std::unexpected(TargetRefused{TargetRefused::Kind::Method, 0});
            if (ascii_iequals(name, "maddr")) return std::unexpected(TargetRefused{TargetRefused::Kind::Maddr, 0});
        }
    }
    return *uri;
}

}  // namespace kelvor::ua::call

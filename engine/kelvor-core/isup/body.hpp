#pragma once
// Finding the application/isup body (RFC 3204) of a SIP message, alone or as a
// part of a multipart body, and telling its ISUP variant from its media type.

#include <optional>
#include <span>
#include <string_view>

#include "kelvor-core/isup/isup.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/multipart.hpp"

namespace kelvor::isup {

// The ISUP variant a media type names in its "version" or "base" parameter.
struct Variant {
    enum Kind : std::uint8_t {
        Itu,   // ITU-T and ETSI versions
        Ansi,  // ANSI and GR-317
        Ttc,   // the Japanese TTC variant
        Unknown,
    };
    Kind kind = Unknown;

    constexpr Variant() = default;
    constexpr Variant(Kind k) : kind(k) {}  // NOLINT: implicit so `v == Variant::Itu` reads naturally

    static Variant of_media(const MediaTypeRef& media_type);

    friend constexpr bool operator==(Variant a, Variant b) noexcept { return a.kind == b.kind; }
};

// An application/isup body or part, borrowed from the message bytes.
struct IsupBody {
    std::string_view bytes;
    MediaTypeRef media_type;
    Handling handling = Handling::Required;

    // The body of a message whose one Content-Type is application/isup, or the
    // first application/isup part of its multipart body; nothing otherwise.
    static std::optional<IsupBody> find(const RawMessage& message);

    Variant variant() const { return Variant::of_media(media_type); }
    // The unquoted value of the "version" parameter.
    std::optional<CowText> version() const { return media_type.params().get("version"); }
    std::expected<Isup, IsupError> parse() const noexcept {
        return isup::parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
};

}  // namespace kelvor::isup

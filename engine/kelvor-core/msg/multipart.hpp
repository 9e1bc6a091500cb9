#pragma once
// MIME multipart bodies (RFC 2046 section 5.1): a zero-copy reader bounded by fixed
// limits, and a writer whose boundary is derived from the content so that the same
// parts always give the same bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/msg/grammar.hpp"

namespace kelvor {

struct MultipartError {
    enum class Kind : std::uint8_t {
        NotMultipart,
        NoBoundary,
        BadBoundary,
        NoFirstBoundary,
        Unterminated,
        NoParts,
        BadPartHeader,
        DuplicateHeader,
        TooManyHeaders,
        TooManyParts,
        TooDeep,
        TooLarge,
        IllegalValue,
        NoBoundaryAvailable,
    };
    Kind kind = Kind::NotMultipart;
    std::string_view text;    // BadPartHeader, DuplicateHeader, IllegalValue; always a fixed literal
    std::uint32_t limit = 0;  // TooManyHeaders, TooManyParts, TooDeep, TooLarge

    static constexpr MultipartError of(Kind k) noexcept { return {k, {}, 0}; }
    static constexpr MultipartError with_text(Kind k, std::string_view t) noexcept { return {k, t, 0}; }
    static constexpr MultipartError with_limit(Kind k, std::uint32_t l) noexcept { return {k, {}, l}; }

    std::string message() const;
    friend constexpr bool operator==(const MultipartError&, const MultipartError&) noexcept = default;
};

std::ostream& operator<<(std::ostream& os, const MultipartError& e);

// RFC 3204: whether a body part may be ignored by a receiver that does not understand it.
enum class Handling : std::uint8_t { Required, Optional };

// A Content-Disposition value: its type and the parameter text after it.
struct DispositionRef {
    std::string_view type;
    std::string_view params;

    // Splits a value; none when it has no type or the type holds a space, tab, CR or LF.
    static std::optional<DispositionRef> parse(std::string_view value) noexcept;
    bool is(std::string_view text) const noexcept;
    Handling handling() const;
};

struct Multipart;

// One part of a multipart body, borrowed from the body bytes.
struct BodyPart {
    std::string_view headers;  // the header block, without the empty line that ends it
    std::string_view body;
    std::optional<MediaTypeRef> content_type;
    std::optional<DispositionRef> disposition;
    std::optional<std::string_view> content_id;  // without the angle brackets
    bool in_digest = false;                      // part of a multipart/digest

    // The part's content type, or its default when it has no Content-Type field.
    MediaTypeRef effective_type() const noexcept;
    bool is(std::string_view type, std::string_view subtype) const noexcept;
    Handling handling() const;
    // The nested level when this part's content type is multipart.
    const Multipart* nested() const noexcept;

    std::vector<Multipart> nested_level;  // zero or one level
};

// One level of a multipart body.
struct Multipart {
    enum class Subtype : std::uint8_t { Mixed, Alternative, Other };
    Subtype subtype_class = Subtype::Other;
    std::string_view subtype;
    CowText boundary;  // borrowed from the content type unless unquoting copied it
    std::vector<BodyPart> parts;

    // Reads a whole body under the engine's limits.
    static std::expected<Multipart, MultipartError> parse(const MediaTypeRef& content_type, std::string_view body);

    // The first part in depth-first order whose content type matches; a part holding a
    // nested level is tested before its children.
    const BodyPart* find(std::string_view type, std::string_view subtype) const noexcept;

    // Judges this level with `understood`, which tells whether a leaf part can be handled.
    // Gives the innermost content type that cannot be accepted, or none.
    template <class Pred>
    std::optional<MediaTypeRef> check_level(Pred&& understood) const;

private:
    template <class Pred>
    static std::optional<MediaTypeRef> refusal_of(const BodyPart& part, Pred& understood);
};

namespace msg::multipart {

// The limits of one read, with the parts budget every level of that read shares.
struct Limits {
    std::uint32_t max_parts = 32;
    std::uint32_t max_depth = 4;  // the top level counts as 1
    std::uint32_t max_body_bytes = 65535;
    std::uint32_t max_headers = 16;  // fields in one part
    std::uint32_t parts_left = 32;
};

inline constexpr Limits DEFAULT_LIMITS{};

struct Reader {
    // Reads one level (and, recursively, the levels inside it) at `depth`, spending
    // `limits.parts_left`. Does not check the body size: callers do that first.
    static std::expected<Multipart, MultipartError> level(Limits& limits, const MediaTypeRef& content_type,
                                                          std::string_view body, std::uint32_t depth);
};

}  // namespace msg::multipart

// One part to write.
struct MultipartPart {
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::optional<std::string> disposition;
    std::optional<std::string> content_id;  // without angle brackets
};

struct BuiltMultipart {
    std::string content_type;  // the Content-Type value to send with the body
    std::string boundary;
    std::vector<std::uint8_t> body;

    std::vector<std::uint8_t> into_body() && { return std::move(body); }
};

class MultipartBuilder {
public:
    explicit MultipartBuilder(std::string subtype) : subtype_(std::move(subtype)) {}

    MultipartBuilder& part(MultipartPart p) {
        parts_.push_back(std::move(p));
        return *this;
    }
    std::expected<BuiltMultipart, MultipartError> build() const;

    const std::string& subtype() const noexcept { return subtype_; }
    const std::vector<MultipartPart>& parts() const noexcept { return parts_; }

private:
    std::string subtype_;
    std::vector<MultipartPart> parts_;
};

namespace msg::multipart {

// How the builder derives its boundary, apart so that the choice can be checked: the
// FNV-1a hash of every part, the candidate of one attempt, and the first candidate
// that none of the parts contains.
std::uint64_t content_hash(std::span<const MultipartPart> parts) noexcept;
std::string boundary_candidate(std::uint64_t hash, std::uint32_t attempt);
std::optional<std::string> pick_boundary(std::uint64_t hash, std::span<const MultipartPart> parts);

}  // namespace msg::multipart

// ---------------------------------------------------------------------------------------

inline const Multipart* BodyPart::nested() const noexcept {
    return nested_level.empty() ? nullptr : &nested_level.front();
}

template <class Pred>
std::optional<MediaTypeRef> Multipart::refusal_of(const BodyPart& part, Pred& understood) {
    if (const Multipart* inner = part.nested()) return inner->check_level(understood);
    if (understood(part)) return std::nullopt;
    return part.effective_type();
}

template <class Pred>
std::optional<MediaTypeRef> Multipart::check_level(Pred&& understood) const {
    if (subtype_class == Subtype::Alternative) {
        std::optional<MediaTypeRef> last;
        for (const BodyPart& part : parts) {
            last = refusal_of(part, understood);
            if (!last) return std::nullopt;
        }
        return last;
    }
    for (const BodyPart& part : parts) {
        auto refused = refusal_of(part, understood);
        if (refused && part.handling() != Handling::Optional) return refused;
    }
    return std::nullopt;
}

}  // namespace kelvor

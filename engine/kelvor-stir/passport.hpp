#pragma once
// The content of a PASSporT (RFC 8225) with the SHAKEN extension (RFC 8588), the
// canonical forms its identities are compared in, and its canonical JSON objects.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-stir/json.hpp"
#include "kelvor-stir/verdict.hpp"

namespace kelvor::passport {

// A telephone number in canonical form: 1 to 15 characters, each a digit, "#" or "*".
class Tn {
public:
    static std::optional<Tn> create(std::string_view text);
    // Free-form number text: one leading "+" dropped, the visual separators
    // space ( ) - . dropped, anything else refuses.
    static std::optional<Tn> canonical(std::string_view text);
    // As `canonical`, with the caller's test of which characters are separators.
    static std::optional<Tn> canonical_with(std::string_view text, bool (*is_separator)(char));

    std::string_view as_str() const noexcept { return text_; }
    friend bool operator==(const Tn&, const Tn&) = default;

private:
    explicit Tn(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The destination claim: numbers (`tn`) and URIs (`uri`).
struct Dest {
    std::vector<Tn> numbers;        // the `tn` claim
    std::vector<std::string> uris;  // the `uri` claim

    static Dest tn(Tn number);
    // Stored in canonical form.
    static Dest uri(std::string_view uri_text);
    bool empty() const noexcept { return numbers.empty() && uris.empty(); }
    bool names_number(const Tn& number) const;
    // Whether a stored URI has the canonical form of `uri_text`.
    bool names_uri(std::string_view uri_text) const;
    friend bool operator==(const Dest&, const Dest&) = default;
};

// The SHAKEN origination identifier (a UUID).
struct OrigId {
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<OrigId> parse(std::string_view text);
    // Lower-case 8-4-4-4-12 form.
    std::string to_string() const;
    friend bool operator==(const OrigId&, const OrigId&) = default;
};

enum class Attest : std::uint8_t { A, B, C };
// 'A', 'B' or 'C'; none for any other character.
std::optional<Attest> attest_from(char letter);

struct Claims {
    Tn orig;
    Dest dest;
    std::uint64_t iat = 0;
    std::optional<Attest> attest;  // present exactly for a SHAKEN PASSporT
    OrigId origid{};

    // The claims object; attest and origid only for a SHAKEN PASSporT.
    json::Value value(bool shaken) const;
    // Its canonical JSON (keys attest, dest, iat, orig, origid).
    std::string canonical(bool shaken) const { return value(shaken).canonical(); }
    // Received claims; every refusal is `Malformed` (NotJsonObject or BadClaims).
    static std::expected<Claims, verdict::Failure> from_json(std::string_view bytes, bool shaken);
};

// Percent-encoding and case normalisation of a URI part (ASCII case only).
std::string normalised(std::string_view part);
// The canonical URI form a PASSporT destination is compared in.
std::string canonical_uri(std::string_view uri_text);
// The PASSporT header object (alg, typ, x5u, and ppt for SHAKEN).
json::Value header_value(std::string_view x5u, bool shaken);

}  // namespace kelvor::passport

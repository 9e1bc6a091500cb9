#pragma once
// The TNAuthList certificate extension (RFC 8226): which telephone numbers a
// signing certificate may vouch for.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-stir/passport.hpp"

namespace kelvor::tnauthlist {

struct TnEntry {
    enum Kind : std::uint8_t { Spc, Range, One };
    Kind kind = One;
    std::string text;         // Spc: the code; Range: the start; One: the number
    std::uint64_t count = 0;  // Range only
    friend bool operator==(const TnEntry&, const TnEntry&) = default;
};

struct Authority {
    enum Kind : std::uint8_t { OneNumber, InRange, ProviderCode };
    Kind kind = OneNumber;
    std::string code;  // ProviderCode
    friend bool operator==(const Authority&, const Authority&) = default;
};

class TnAuthList {
public:
    // The extension value (DER).
    static std::optional<TnAuthList> from_der(std::span<const std::uint8_t> value);
    // A non-empty list of well-formed entries.
    static std::optional<TnAuthList> create(std::vector<TnEntry> entries);

    std::optional<Authority> covers(const passport::Tn& number, bool accept_codes) const;
    const std::vector<TnEntry>& entries() const { return entries_; }

private:
    explicit TnAuthList(std::vector<TnEntry> entries) : entries_(std::move(entries)) {}
    std::vector<TnEntry> entries_;
};

// One IA5String element holding only 7-bit bytes.
std::optional<std::string> ia5(std::span<const std::uint8_t> bytes);
// The value of 1 to 15 decimal digits.
std::optional<std::uint64_t> digits(std::string_view text);

}  // namespace kelvor::tnauthlist

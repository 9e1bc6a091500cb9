#pragma once
// A minimal walk of definite-length DER: just enough of an X.509 certificate
// to reach its validity and its extensions. Anything this walk does not know
// (indefinite lengths, lengths of five or more octets) is unreadable rather
// than guessed at.

#include <cstdint>
#include <optional>
#include <span>

namespace kelvor::pin {

using DerBytes = std::span<const std::uint8_t>;

// One DER element: its tag octet, its value and the bytes that follow it.
struct DerElement {
    std::uint8_t tag = 0;
    DerBytes value;
    DerBytes rest;
};

// The first element of `bytes`: a tag octet, a length in short form or in long
// form with 1 to 4 length octets, and that many value bytes. Nothing when the
// length form is another or the value does not fit in `bytes`.
std::optional<DerElement> element(DerBytes bytes) noexcept;

// Days from 1970-01-01 to the given civil date; nothing before 1970-01-01.
// The day is not checked against the month.
std::optional<std::uint64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// Seconds since 1970-01-01 of a UTCTime (tag 0x17, YYMMDDHHMMSSZ, years 50 to
// 99 in the 1900s) or a GeneralizedTime (tag 0x18, YYYYMMDDHHMMSSZ). Nothing
// for another tag, another length or shape, a field out of range, or a time
// before 1970. Seconds above 60 count as 60.
std::optional<std::uint64_t> time(std::uint8_t tag, DerBytes value) noexcept;

}  // namespace kelvor::pin

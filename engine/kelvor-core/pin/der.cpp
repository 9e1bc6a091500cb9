#include "kelvor-core/pin/der.hpp"

namespace kelvor::pin {

std::optional<DerElement> element(DerBytes bytes) noexcept {
    if (bytes.size() < 2) return std::nullopt;
    const std::uint8_t tag = bytes[0];
    const std::uint8_t first = bytes[1];
    std::size_t header = 2;
    std::uint64_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        const std::size_t count = first & 0x7F;
        // 0x80 is the indefinite form, which DER forbids; more than four octets
        // would describe a value no certificate has.
        if (count == 0 || count > 4) return std::nullopt;
        if (bytes.size() < 2 + count) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
        header += count;
    }
    if (length > bytes.size() - header) return std::nullopt;
    const auto size = static_cast<std::size_t>(length);
    return DerElement{tag, bytes.subspan(header, size), bytes.subspan(header + size)};
}

std::optional<std::uint64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    if (month < 1 || month > 12) return std::nullopt;
    // Years counted from March, so the leap day ends the year.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (static_cast<std::int64_t>(month) + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    if (days < 0) return std::nullopt;
    return static_cast<std::uint64_t>(days);
}

namespace {

// Reads `count` decimal digits at `at`; nothing when one is not a digit.
std::optional<unsigned> digits(DerBytes value, std::size_t at, std::size_t count) noexcept {
    unsigned n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = value[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::optional<std::uint64_t> time(std::uint8_t tag, DerBytes value) noexcept {
    std::size_t year_digits = 0;
    if (tag == 0x17 && value.size() == 13) {
        year_digits = 2;
    } else if (tag == 0x18 && value.size() == 15) {
        year_digits = 4;
    } else {
        return std::nullopt;
    }
    if (value[value.size() - 1] != 'Z') return std::nullopt;
    auto year = digits(value, 0, year_digits);
    std::size_t at = year_digits;
    auto month = digits(value, at, 2);
    auto day = digits(value, at + 2, 2);
    auto hour = digits(value, at + 4, 2);
    auto minute = digits(value, at + 6, 2);
    auto second = digits(value, at + 8, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::int64_t full_year = *year;
    if (year_digits == 2) full_year += *year >= 50 ? 1900 : 2000;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) return std::nullopt;
    auto days = days_from_civil(full_year, *month, *day);
    if (!days) return std::nullopt;
    const unsigned secs = *second > 60 ? 60 : *second;
    return *days * 86400 + *hour * 3600ULL + *minute * 60ULL + secs;
}

}  // namespace kelvor::pin

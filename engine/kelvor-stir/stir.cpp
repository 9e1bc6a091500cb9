#include "kelvor-stir/stir.hpp"

#include <cstdio>
#include <limits>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-stir/sign.hpp"

namespace kelvor::stir {

namespace {

std::optional<std::string_view> number_text_of(const Uri& uri) {
    std::string_view text;
    UriRef ref = uri.as_uri_ref();
    if (const SipUriRef* sip = ref.sip()) {
        if (!sip->user) return std::nullopt;
        text = *sip->user;
    } else if (ref.scheme().kind == UriScheme::Tel) {
        text = ref.opaque()->rest;
    } else {
        return std::nullopt;
    }
    return text.substr(0, text.find(';'));
}

}  // namespace

std::optional<passport::Tn> number_of(const Uri& uri) { return number_of(uri, nullptr); }

std::optional<passport::Tn> number_of(const Uri& uri, const NumberPlan* plan) {
    auto text = number_text_of(uri);
    if (!text) return std::nullopt;
    if (plan == nullptr) return passport::Tn::canonical(*text);
    return plan->canonical(*text);
}

std::optional<passport::Tn> NumberPlan::canonical(std::string_view text) const {
    const bool international = text.starts_with('+');
    if (international) text.remove_prefix(1);
    std::string kept;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || c == '#' || c == '*') kept += c;
        else if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') continue;
        else return std::nullopt;
    }
    if (kept.find_first_of("0123456789") == std::string::npos) return std::nullopt;
    if (!international && rule) {
        if (auto full = rule(kept)) return passport::Tn::canonical(*full);
    }
    if (kept.size() > 15) return std::nullopt;
    return passport::Tn::create(kept);
}

std::optional<std::uint64_t> digits_of(std::string_view text, std::size_t count) {
    if (text.size() != count || count == 0) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::optional<std::uint64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    if (day == 0 || (year == 0 && month <= 2) || month == 0) return std::nullopt;
    // Eras of 400 years, the computing year starting in March.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    if (days < 0) return std::nullopt;
    return static_cast<std::uint64_t>(days);
}

std::optional<std::uint64_t> date_of(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(ws) - first + 1);
    const auto comma = text.find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(comma + 2);
    // "DD Mon YYYY HH:MM:SS GMT"
    if (rest.size() != 24 || rest[2] != ' ' || rest[6] != ' ' || rest[11] != ' ' || rest[14] != ':' ||
        rest[17] != ':' || rest.substr(20) != " GMT")
        return std::nullopt;
    static constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m) {
        if (rest.substr(3, 3) == kMonthNames[m]) month = m + 1;
    }
    auto day = digits_of(rest.substr(0, 2), 2), year = digits_of(rest.substr(7, 4), 4),
         hour = digits_of(rest.substr(12, 2), 2), minute = digits_of(rest.substr(15, 2), 2),
         second = digits_of(rest.substr(18, 2), 2);
    if (month == 0 || !day || !year || !hour || !minute || !second) return std::nullopt;
    if (*day < 1 || *day > 31 || *hour >= 24 || *minute >= 60 || *second >= 61) return std::nullopt;
    auto days = days_from_civil(static_cast<std::int64_t>(*year), month, static_cast<unsigned>(*day));
    if (!days) return std::nullopt;
    return *days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

passport::Dest destination_of(const Uri& target) {
    if (auto number = number_of(target)) return passport::Dest::tn(std::move(*number));
    return passport::Dest::uri(target.text());
}

std::optional<std::string> identity_for_call(const sign::Signer& signer, std::string_view origination_number,
                                             const Uri& target, std::uint64_t iat, char attestation,
                                             const std::array<std::uint8_t, 16>& origid) {
    auto orig = passport::Tn::canonical(origination_number);
    auto attest = passport::attest_from(attestation);
    if (!orig || !attest) return std::nullopt;
    passport::Claims claims{std::move(*orig), destination_of(target), iat, attest, passport::OrigId{origid}};
    auto field = signer.identity(claims);
    if (!field) return std::nullopt;
    return std::move(*field);
}

std::uint64_t WallClock::now(Instant at) const noexcept {
    const std::uint64_t elapsed = at.since(read_at).seconds;
    if (elapsed > std::numeric_limits<std::uint64_t>::max() - unix_seconds) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return unix_seconds + elapsed;
}

std::string imf_fixdate(std::uint64_t unix_seconds) {
    static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::uint64_t days = unix_seconds / 86400;
    const std::uint64_t rem = unix_seconds % 86400;
    // Civil date from a day count (eras of 400 years, March first).
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t year = yoe + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    if (month <= 2) ++year;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04llu %02u:%02u:%02u GMT", kDays[days % 7], day, kMonths[month - 1],
                  static_cast<unsigned long long>(year), static_cast<unsigned>(rem / 3600),
                  static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60));
    return buf;
}

}  // namespace kelvor::stir

#include "kelvor-stir/stir.hpp"

#include <cstdio>
#include <limits>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-stir/sign.hpp"

namespace kelvor::stir {

std::optional<passport::Tn> number_of(const Uri& uri) {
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
    return passport::Tn::canonical(text.substr(0, text.find(';')));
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

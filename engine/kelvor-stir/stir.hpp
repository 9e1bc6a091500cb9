#pragma once
// What the user agent needs to sign a call it places: the telephone number a
// target names, the wall clock a PASSporT's iat and the Date field are read from,
// and the IMF-fixdate form of that second.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/time.hpp"
#include "kelvor-stir/passport.hpp"

namespace kelvor {
class Uri;
}
namespace kelvor::sign {
class Signer;
}

namespace kelvor::stir {

// A rule that turns a national number (digits without a leading "+") into its
// international digits, or refuses it.
struct NumberPlan {
    std::function<std::optional<std::string>(std::string_view national)> rule;
    // The canonical number of `text` under the plan.
    std::optional<passport::Tn> canonical(std::string_view text) const;
};

// The canonical number of a tel URI, or of a sip/sips URI whose user part is a
// number (URI parameters of the number cut off); none otherwise.
std::optional<passport::Tn> number_of(const Uri& uri);
// The same read through a number plan when one is given.
std::optional<passport::Tn> number_of(const Uri& uri, const NumberPlan* plan);

// The decimal value of `text` when it is exactly `count` ASCII digits.
std::optional<std::uint64_t> digits_of(std::string_view text, std::size_t count);
// Days from 1970-01-01 to a proleptic Gregorian date; none before it, for day 0,
// and for January or February of year 0.
std::optional<std::uint64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The second an RFC 7231 IMF-fixdate names ("Sun, 06 Nov 1994 08:49:37 GMT");
// none for any other form.
std::optional<std::uint64_t> date_of(std::string_view text);

// The destination claim of a call to `target`: its number (`Dest::tn`) when it
// names one, else the target URI (`Dest::uri`).
passport::Dest destination_of(const Uri& target);

// The Identity header value of a call placed to `target`, signed as
// `origination_number` (free-form, made canonical) with attestation 'A', 'B' or
// 'C' and `origid`, issued at the wall-clock second `iat`. None when the number or
// the attestation is unusable or signing fails; the user agent then refuses the call.
std::optional<std::string> identity_for_call(const sign::Signer& signer, std::string_view origination_number,
                                             const Uri& target, std::uint64_t iat, char attestation,
                                             const std::array<std::uint8_t, 16>& origid);

// A Unix second paired with the monotonic instant it was read at.
struct WallClock {
    std::uint64_t unix_seconds = 0;
    Instant read_at{};

    // The second given plus the whole seconds elapsed since (saturating; an
    // instant before `read_at` counts as no time elapsed).
    std::uint64_t now(Instant at) const noexcept;
};

// RFC 7231 section 7.1.1.1: "Thu, 01 Jan 1970 00:00:00 GMT" for second 0.
std::string imf_fixdate(std::uint64_t unix_seconds);

}  // namespace kelvor::stir

/*
 * Checks the helpers that need neither keys nor certificates: numbers read from URIs or dialled
 * text, HTTP-style dates, the wall clock, and the canonical forms of URIs and identifiers. Most
 * checks pair an input with its exact result, and an empty optional stands for a refusal. Dates
 * are tested in both directions, once as written from seconds and once as read back from text. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-stir/passport.hpp"
#include "kelvor-stir/stir.hpp"

namespace kelvor {
namespace {

// Separators and one leading plus are dropped, and what remains may hold digits, '*' and '#', with
// at least one digit and at most 15. Parameters inside the user part are cut off, so
// "2025550100;isub=12" gives 2025550100. The mailto row has a good number and fails on its scheme.
TEST(StirNumberOf, CanonicalNumberOfATarget) {
    struct Case {
        const char* uri;
        std::optional<std::string_view> number;
    };
    const Case cases[] = {
        {"tel:+1-202-555-0100", "12025550100"},
        {"tel:+44(20)7946.0018;phone-context=example.com", "442079460018"},
        {"sip:+12025550100@example.com;user=phone", "12025550100"},
        {"sip:+1%20202@example.com", std::nullopt},  // an escape is not a separator
        {"sips:2025550100;isub=12@example.com", "2025550100"},
        {"sip:*69#@example.com", "*69#"},
        {"sip:alice@example.com", std::nullopt},
        {"sip:example.com", std::nullopt},
        {"tel:++12025550100", std::nullopt},
        {"tel:+", std::nullopt},
        {"tel:--", std::nullopt},
        {"tel:*#", std::nullopt},
        {"tel:1234567890123456", std::nullopt},  // 16 digits
        {"tel:123456789012345", "123456789012345"},
        {"mailto:12025550100@example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto uri = Uri::parse(std::string_view(c.uri));
        // Each input has to parse, so that an empty result below is the answer of number_of and
        // not of the URI parser.
        ASSERT_TRUE(uri.has_value());
        auto got = stir::number_of(*uri);
        // Must stop the test on a mismatch, since the expected number is dereferenced below
        // whenever a number was found.
        ASSERT_EQ(got.has_value(), c.number.has_value());
        if (got) {
            EXPECT_EQ(got->as_str(), *c.number);
        }
    }
}

TEST(StirDate, ImfFixdate) {
    // The rows sit on calendar edges: 2000 is a leap year although it is a century, 2100 is not,
    // so 28 February is followed one second later by 1 March. The 2038 pair steps over the largest
    // signed 32-bit value, and the last row is the final second with a four-digit year.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& [second, text] : cases) EXPECT_EQ(stir::imf_fixdate(second), text) << second;
}

TEST(StirWallClock, AddsWholeElapsedSecondsAndSaturates) {
    // The reading is taken at half a second, so the nanoseconds must take part in the subtraction:
    // from 100.5 to 101.499999999 is less than one second, although the seconds fields differ by
    // one.
    const stir::WallClock clock{1'700'000'000, Instant{100, 500'000'000}};
    EXPECT_EQ(clock.now(Instant{100, 500'000'000}), 1'700'000'000u);
    EXPECT_EQ(clock.now(Instant{101, 499'999'999}), 1'700'000'000u);  // not yet a whole second
    EXPECT_EQ(clock.now(Instant{101, 500'000'000}), 1'700'000'001u);
    EXPECT_EQ(clock.now(Instant{50, 0}), 1'700'000'000u);  // before the reading: no time elapsed
    // Adding ten seconds to this start would wrap round to 8; the result has to stay at the
    // maximum instead.
    const stir::WallClock late{std::numeric_limits<std::uint64_t>::max() - 1, Instant{}};
    EXPECT_EQ(late.now(Instant{10, 0}), std::numeric_limits<std::uint64_t>::max());
}

TEST(StirPassport, CanonicalUriAndTn) {
    // Drops the outer spaces, the password, the port, the parameters and the headers, and puts the
    // rest in lower case.
    EXPECT_EQ(passport::canonical_uri("  SIPS:Alice:secret@Example.COM:5061;transport=tls?subject=x "),
              "sips:alice@example.com");
    // %41 is an unreserved 'A', so it is decoded and then lowered, while %2f stays escaped with
    // its hex in capitals. The colons inside the brackets belong to the address and do not start a
    // port.
    EXPECT_EQ(passport::canonical_uri("sip:%41b%2f@[2001:DB8::1]:5060"), "sip:ab%2F@[2001:db8::1]");
    // For tel the scheme alone changes; the plus and the hyphens stay.
    EXPECT_EQ(passport::canonical_uri("TEL:+1-202-555-0100"), "tel:+1-202-555-0100");
    EXPECT_EQ(passport::canonical_uri(" no-colon "), "no-colon");
    // A percent sign without two hex digits after it is kept as it stands, not refused.
    EXPECT_EQ(passport::normalised("50%zz"), "50%zz");
    // create expects a number that is already canonical, so even a leading plus is refused here.
    EXPECT_FALSE(passport::Tn::create("+1202"));
    EXPECT_FALSE(passport::Tn::create(""));
    EXPECT_TRUE(passport::Tn::create("*12#"));
    auto id = passport::OrigId::parse("123E4567-E89B-12D3-A456-426614174000");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "123e4567-e89b-12d3-a456-426614174000");
    // Has the right length and the right number of hex digits, but the first hyphen is one place
    // too late. The next one is a digit short.
    EXPECT_FALSE(passport::OrigId::parse("123e4567e-89b-12d3-a456-426614174000"));
    EXPECT_FALSE(passport::OrigId::parse("123e4567-e89b-12d3-a456-42661417400"));
}

TEST(StirDate, OnlyTheExactImfFixdateIsRead) {
    EXPECT_EQ(stir::date_of("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777u);
    // Spaces round the date are dropped, whereas a doubled space inside it is among the refusals
    // below.
    EXPECT_EQ(stir::date_of("  Thu, 01 Jan 1970 00:00:00 GMT "), 0u);
    // The day is not checked against its month: the 31st of February is the 3rd of March.
    EXPECT_EQ(stir::date_of("Mon, 31 Feb 2025 00:00:00 GMT"), stir::date_of("Mon, 03 Mar 2025 00:00:00 GMT"));
    // Second 60 is accepted for leap seconds and counts on into the next minute, here midnight of
    // 1 January 2017.
    EXPECT_EQ(stir::date_of("Sat, 31 Dec 2016 23:59:60 GMT"), 1483228800u);
    for (const char* bad : {"Sun, 06 NOV 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                            "Sun 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 00 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT x", "Sun, 06 Nov 1969 08:49:37 GMT", "Sun,  06 Nov 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(stir::date_of(bad)) << bad;
    }
    // 29 February 2000 is second 951782400, which is day 11016, so 1 March is day 11017.
    EXPECT_EQ(stir::days_from_civil(2000, 3, 1), 11017u);
    EXPECT_FALSE(stir::days_from_civil(1969, 12, 31));
    EXPECT_FALSE(stir::days_from_civil(2000, 1, 0));
    // The text must have exactly the given number of digits; leading zeros count towards it.
    EXPECT_EQ(stir::digits_of("0042", 4), 42u);
    EXPECT_FALSE(stir::digits_of("042", 4));
    EXPECT_FALSE(stir::digits_of("4a", 2));
}

TEST(StirNumberOf, APlanReadsNationalNumbersOnly) {
    // Swaps a leading 0 for 44. An empty result means that the plan has nothing to change, not
    // that the number is refused: 2025550100 comes back as it was.
    const stir::NumberPlan plan{[](std::string_view national) -> std::optional<std::string> {
        if (national.starts_with('0')) return "44" + std::string(national.substr(1));
        return std::nullopt;
    }};
    EXPECT_EQ(plan.canonical("+1 (202) 555-0100")->as_str(), "12025550100");
    EXPECT_EQ(plan.canonical("020.7946.0018")->as_str(), "442079460018");
    EXPECT_EQ(plan.canonical("2025550100")->as_str(), "2025550100");
    // The plan does not loosen the general rules: a letter, a plus inside the number, 16 digits or
    // no digit at all are still refused.
    EXPECT_FALSE(plan.canonical("020 7946 00a8"));
    EXPECT_FALSE(plan.canonical("1+2"));
    EXPECT_FALSE(plan.canonical("+1234567890123456"));
    EXPECT_FALSE(plan.canonical("#*"));
}

}  // namespace
}  // namespace kelvor

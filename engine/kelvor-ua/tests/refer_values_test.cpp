// The refer readers: Refer-To with its embedded Replaces, Referred-By, Refer-Sub and
// the Event package and id.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-ua/refer_values.hpp"

namespace kelvor::ua {
namespace {

using testing::Parsed;
using testing::SipRequest;

// The headers stay a vector of pairs, so their order is kept and one name may stand twice. The
// rows with two Refer-To or two Referred-By fields depend on that.
std::string refer_text(std::vector<std::pair<std::string, std::string>> headers) {
    SipRequest r;
    r.method = "REFER";
    r.headers = std::move(headers);
    return r.text();
}

// The value is judged after decoding: %3B becomes a semicolon and %3D an equals sign, while %0A,
// %0d, %00 and %7F turn into control characters and refuse the whole Refer-To. A tab passes, and
// %zz, not being hex, stays as written. Two targets, two fields or a second embedded header give
// nothing at all, not the first one found.
TEST(ReferTo, ReadsTargetAndReplacesOrRefusesTheWholeValue) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> target;  // none: no ReferTo
        // A row that leaves this out expects no Replaces, which is a different result from the
        // empty string that "?Replaces=" gives.
        std::optional<std::string> replaces = std::nullopt;
    } const cases[] = {
        {"escaped Replaces", {{"Refer-To", "<sip:x?Replaces=c1%3Bto-tag%3Dt%3Bfrom-tag%3Df>"}}, "sip:x",
         "c1;to-tag=t;from-tag=f"},
        {"bare URI", {{"Refer-To", "sip:x"}}, "sip:x"},
        {"display name and parameters", {{"Refer-To", "\"Carol\" <sip:carol@example.org;transport=tcp>;x=1"}},
         "sip:carol@example.org;transport=tcp"},
        {"name of any case", {{"Refer-To", "<sip:x?rEpLaCeS=a%3Bto-tag%3D1%3Bfrom-tag%3D2>"}}, "sip:x",
         "a;to-tag=1;from-tag=2"},
        {"a malformed escape stays", {{"Refer-To", "<sip:x?Replaces=a%zzb>"}}, "sip:x", "a%zzb"},
        {"a tab is allowed", {{"Refer-To", "<sip:x?Replaces=a%09b>"}}, "sip:x", "a\tb"},
        {"empty Replaces is present", {{"Refer-To", "<sip:x?Replaces=>"}}, "sip:x", ""},
        {"a line feed after decoding", {{"Refer-To", "<sip:x?Replaces=a%0Ab>"}}, std::nullopt},
        {"a carriage return", {{"Refer-To", "<sip:x?Replaces=a%0db>"}}, std::nullopt},
        {"a NUL", {{"Refer-To", "<sip:x?Replaces=a%00>"}}, std::nullopt},
        {"DEL", {{"Refer-To", "<sip:x?Replaces=a%7F>"}}, std::nullopt},
        {"another embedded header", {{"Refer-To", "<sip:x?Subject=hi>"}}, std::nullopt},
        {"another header after Replaces",
         {{"Refer-To", "<sip:x?Replaces=a%3Bto-tag%3D1%3Bfrom-tag%3D2&Require=replaces>"}}, std::nullopt},
        {"an entry without a value", {{"Refer-To", "<sip:x?Replaces>"}}, std::nullopt},
        {"two Replaces", {{"Refer-To", "<sip:x?Replaces=a&Replaces=b>"}}, std::nullopt},
        {"no Refer-To", {}, std::nullopt},
        {"two fields", {{"Refer-To", "<sip:a@x>"}, {"Refer-To", "<sip:b@x>"}}, std::nullopt},
        {"two values in one field", {{"Refer-To", "<sip:a@x>, <sip:b@x>"}}, std::nullopt},
        {"not a URI", {{"Refer-To", "<not a uri>"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        Parsed p(refer_text(c.headers));
        auto got = transfer::refer_to(p.raw);
        // A disagreement about presence ends the test here, so past the next line both optionals
        // are known to hold a value and may be dereferenced.
        ASSERT_EQ(got.has_value(), c.target.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->target.text(), *c.target) << c.name;
        EXPECT_EQ(got->replaces, c.replaces) << c.name;
    }
}

TEST(ReferTo, ReplacesIsEscapedAndReadBack) {
    // The blank, the percent sign and the ampersand are the hard parts. A raw "&" would start a
    // second embedded header, which the reader refuses, and a raw "%" could be taken for an
    // escape, so "%2&x" has to leave as "%252%26x" and come back unchanged.
    const std::string replaces = "c1@host.example;to-tag=t 1;from-tag=f%2&x";
    const std::string written = transfer::refer_to_uri("sip:carol@example.org", replaces);
    EXPECT_EQ(written, "<sip:carol@example.org?Replaces=c1%40host.example%3Bto-tag%3Dt%201%3Bfrom-tag%3Df%252%26x>");
    Parsed p(refer_text({{"Refer-To", written}}));
    auto got = transfer::refer_to(p.raw);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->target.text(), "sip:carol@example.org");
    EXPECT_EQ(got->replaces, replaces);
    EXPECT_TRUE(got->attended());
    // A copy shares the URI text.
    EXPECT_TRUE(got->clone().target.shares_text_with(got->target));
}

// Unlike a doubled Refer-To, a doubled Referred-By costs just that field: the ReferTo is still
// returned, without it. Refer-Sub turns the subscription off when one field says false, in either
// case and with parameters after it; two such fields leave it on.
TEST(ReferTo, ReferredByAndReferSub) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> referred_by;
        bool no_subscription;
    } const cases[] = {
        {{{"Refer-To", "<sip:x>"}, {"Referred-By", "<sip:pbx@example.org>"}}, "<sip:pbx@example.org>", false},
        {{{"Refer-To", "<sip:x>"}, {"Referred-By", "<sip:a@x>"}, {"Referred-By", "<sip:b@x>"}}, std::nullopt, false},
        {{{"Refer-To", "<sip:x>"}, {"Refer-Sub", "false"}}, std::nullopt, true},
        {{{"Refer-To", "<sip:x>"}, {"Refer-Sub", "FALSE;x=1"}}, std::nullopt, true},
        {{{"Refer-To", "<sip:x>"}, {"Refer-Sub", "true"}}, std::nullopt, false},
        {{{"Refer-To", "<sip:x>"}, {"Refer-Sub", "false"}, {"Refer-Sub", "false"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Parsed p(refer_text(c.headers));
        auto got = transfer::refer_to(p.raw);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->referred_by, c.referred_by);
        EXPECT_EQ(got->no_subscription, c.no_subscription);
    }
}

// The package and the id are read independently, so "referx;id=3" is not refer yet still has id 3.
// The id must fit 32 bits: 4294967295 is the largest that is read, and one more gives no id
// instead of wrapping to 0.
TEST(ReferEvent, PackageAndId) {
    struct Case {
        std::optional<std::string> event;
        bool refer;
        std::optional<std::uint32_t> id;
    } const cases[] = {
        {"Refer;id=12", true, 12u},
        {"refer", true, std::nullopt},
        {"refer;id=+7", true, 7u},
        {"refer;id=4294967295", true, 4294967295u},
        {"refer;id=4294967296", true, std::nullopt},
        {"refer;id=-1", true, std::nullopt},
        {"refer;id=", true, std::nullopt},
        {"refer;id=1x", true, std::nullopt},
        {"referx;id=3", false, 3u},
        {"dialog", false, std::nullopt},
        {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SipRequest r;
        r.method = "NOTIFY";
        // For the last row no Event field is written at all, so both readers also meet a request
        // that lacks it.
        if (c.event) r.header("Event", *c.event);
        Parsed p(r.text());
        EXPECT_EQ(transfer::package_is(p.raw), c.refer) << c.event.value_or("-");
        EXPECT_EQ(transfer::event_id(p.raw), c.id) << c.event.value_or("-");
    }
}

}  // namespace
}  // namespace kelvor::ua

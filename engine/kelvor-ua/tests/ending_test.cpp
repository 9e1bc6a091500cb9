// The causes an ended call reports.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-ua/ending.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua {
namespace {

using testing::Parsed;
using testing::SipRequest;

// A BYE with an optional Reason and an ISUP REL body of cause 17 (user busy).
std::string bye(std::optional<std::string> reason, std::string isup_type) {
    SipRequest r;
    r.method = "BYE";
    if (reason) r.header("Reason", *reason);
    if (!isup_type.empty()) {
        // REL: type 12, pointers to the cause indicators and the (absent) optional part.
        const std::string rel{'\x0C', '\x02', '\x00', '\x02', '\x80', '\x91'};
        r.content_type = isup_type;
        r.body = rel;
    }
    return r.text();
}

TEST(EndingCauses, ReasonBeatsTheIsupCause) {
    const std::string busy = "Q.850;cause=17;text=\"User busy\"";
    const struct {
        std::optional<std::string> reason;
        std::string isup;
        std::vector<std::string> causes;  // as written back
    } cases[] = {
        {"Q.850;cause=16", "application/isup;version=itu-t92+", {"Q.850;cause=16"}},
        {"SIP;cause=200", "application/isup;version=itu-t92+", {"SIP;cause=200", busy}},
        {std::nullopt, "application/isup;version=itu-t92+", {busy}},
        {std::nullopt, "application/isup", {busy}},
        {std::nullopt, "application/isup;version=ansi00", {}},
        {std::nullopt, "application/isup;version=ttc87", {}},
        {std::nullopt, "", {}},
    };
    for (const auto& c : cases) {
        Parsed m(bye(c.reason, c.isup));
        auto got = ending::causes(reason::all_in(m.raw), &m.raw, nullptr);
        std::vector<std::string> written;
        for (const auto& r : got) written.push_back(reason::to_value(r));
        EXPECT_EQ(written, c.causes) << c.isup;
    }
}

TEST(EndingCauses, TheResponseSpeaksWhenTheRequestDoesNot) {
    Parsed response(testing::crlf(
        "SIP/2.0 486 Busy Here\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>;tag=2\n"
        "Call-ID: c\nCSeq: 1 INVITE\nReason: Q.850;cause=17\nContent-Length: 0\n\n"));
    auto got = ending::causes({}, nullptr, &response.raw);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cause, 17);
    // Causes the ending request gave are kept over the response's.
    got = ending::causes({reason::sip(487)}, nullptr, &response.raw);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cause, 487);
}

}  // namespace
}  // namespace kelvor::ua

// Requests outside dialogs: the OPTIONS answer, REFERs held for the application, NOTIFY
// matching and the last answers.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-ua/outside.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ua {
namespace {

using testing::header_of;
using testing::Parsed;
using testing::SipRequest;
using testing::status_of;
using testing::UaHarness;
using testing::v4;

// Compared as one whole string, so the order of the methods and the spacing count as well as the
// set. Both the 200 to OPTIONS and the 405 answers must carry exactly this value.
constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";

// Admits every INVITE whatever its source. Only on_invite is overridden, yet installing this
// screen is enough for a REFER from an address that is not the registrar's to be held instead of
// answered 403.
class Allow : public screening::Screen {
public:
    screening::Verdict on_invite(const std::optional<SocketAddr>&, const RawMessage&) override {
        return screening::Verdict::allow();
    }
};

TEST(OutsideOptions, AnswersWithAllowAcceptAndSupportedInOrder) {
    struct Case {
        // Passed to set_trickle_ice. It must change one thing in the answer: a trickle-ice token
        // at the end of Supported.
        bool trickle;
        std::string to;
        std::string_view supported;
    } const cases[] = {
        {false, "<sip:alice@example.org>", "100rel, timer, replaces, norefersub, answermode"},
        {true, "<sip:alice@example.org>", "100rel, timer, replaces, norefersub, answermode, trickle-ice"},
        // The OPTIONS step comes before the To-tag rule.
        {false, "<sip:alice@example.org>;tag=x", "100rel, timer, replaces, norefersub, answermode"},
    };
    for (const auto& c : cases) {
        UaHarness h;
        h.add_account("alice");
        h.ua.set_trickle_ice(c.trickle);
        SipRequest r;
        r.method = "OPTIONS";
        r.to = c.to;
        ASSERT_TRUE(h.from_peer(r).has_value());
        auto sent = h.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(status_of(sent[0]), 200);
        EXPECT_EQ(header_of(sent[0], "Supported"), std::string(c.supported));
        const std::string_view b = sent[0].payload.bytes();
        // Each needle starts with the line break before the header and ends with its colon, so it
        // finds the name only at the start of a line and never inside another value or a longer
        // name.
        const auto allow = b.find("\r\nAllow: "), accept = b.find("\r\nAccept: "), supported = b.find("\r\nSupported: ");
        // npos is the largest size value, so a missing Accept would fail the second comparison
        // below. A missing Supported would slip through it, but the comparison of its value above
        // already catches that.
        ASSERT_NE(allow, std::string_view::npos);
        EXPECT_LT(allow, accept);
        EXPECT_LT(accept, supported);
        EXPECT_EQ(header_of(sent[0], "Allow"), std::string(kAllow));
        EXPECT_EQ(header_of(sent[0], "Accept"), "application/sdp, application/isup, multipart/mixed");
    }
}

// The harness starts with referrals switched off, which is why the plain REFER expects 403 here,
// while the refer tests below call set_referrals(true) first.
TEST(OutsideFinalAnswers, EachMethodGetsItsStatus) {
    struct Case {
        std::string method;
        std::string to = "<sip:alice@example.org>";
        std::vector<std::pair<std::string, std::string>> headers = {};
        // The To tag can change the answer for the same method and Event: SUBSCRIBE with Event
        // refer gets 403 without a tag and 481 with one, and PUBLISH goes from 405 to 481 in the
        // same way.
        std::uint16_t status;
        bool allow = false;
    } const cases[] = {
        {"BYE", "<sip:alice@example.org>", {}, 481},
        {"INFO", "<sip:alice@example.org>", {}, 481},
        {"UPDATE", "<sip:alice@example.org>", {}, 481},
        {"FROB", "<sip:alice@example.org>", {}, 501},
        {"PUBLISH", "<sip:alice@example.org>", {{"Event", "presence"}}, 405, true},
        {"SUBSCRIBE", "<sip:alice@example.org>", {{"Event", "presence"}}, 405, true},
        {"SUBSCRIBE", "<sip:alice@example.org>", {{"Event", "refer"}}, 403},
        {"SUBSCRIBE", "<sip:alice@example.org>;tag=t", {{"Event", "refer"}}, 481},
        {"PUBLISH", "<sip:alice@example.org>;tag=t", {{"Event", "presence"}}, 481},
        // REFER with the referrals setting off.
        {"REFER", "<sip:alice@example.org>", {{"Refer-To", "<sip:carol@example.org>"}}, 403},
        // Nobody asked for these NOTIFYs.
        {"NOTIFY", "<sip:alice@example.org>", {{"Event", "message-summary"}}, 481},
        {"NOTIFY", "<sip:alice@example.org>;tag=sub", {{"Event", "dialog"}}, 481},
    };
    for (const auto& c : cases) {
        UaHarness h;
        h.add_account("alice");
        SipRequest r;
        r.method = c.method;
        r.to = c.to;
        r.headers = c.headers;
        // A value here means only that the message was taken in. Requests that end in 481 or 501
        // pass this check too; the verdict is read from the one message sent in reply.
        ASSERT_TRUE(h.from_peer(r).has_value());
        auto sent = h.sent();
        ASSERT_EQ(sent.size(), 1u) << c.method;
        EXPECT_EQ(status_of(sent[0]), c.status) << c.method << " " << c.to;
        // Comparing presence with the flag works in both directions: a 405 without Allow fails,
        // and so does a 481, 403 or 501 that carries one.
        EXPECT_EQ(header_of(sent[0], "Allow").has_value(), c.allow) << c.method;
        if (c.allow) {
            EXPECT_EQ(header_of(sent[0], "Allow"), std::string(kAllow));
        }
    }
}

// Builds a REFER to alice. An empty argument leaves the Refer-To header out altogether instead of
// writing an empty one, which is what the "no Refer-To" case needs. The Call-ID and branch stay at
// their defaults, so a test that sends several to one harness has to set its own.
SipRequest refer(std::string refer_to) {
    SipRequest r;
    r.method = "REFER";
    r.to = "<sip:alice@example.org>";
    r.header("Contact", "<sip:pbx@198.51.100.7>");
    if (!refer_to.empty()) r.header("Refer-To", std::move(refer_to));
    return r;
}

// The order of the checks shows where two faults meet. A REFER for an unknown account gets 404
// from the registrar's address but 403 from a stranger, so the source is judged before the account
// is looked up.
TEST(OutsideRefer, RefusalsAndTakingFollowTheOrderOfTheChecks) {
    struct Case {
        std::string_view name;
        SipRequest request;
        SocketAddr from = UaHarness::peer();
        bool trusted_screen = false;
        std::optional<std::uint16_t> status;  // none: held for the application
        bool attended = false;
    };
    // Takes the request by value, edits that copy and returns it, so a changed request can be
    // written in place as one expression inside the const table.
    auto with = [](SipRequest r, auto f) {
        f(r);
        return r;
    };
    const SocketAddr stranger = v4(203, 0, 113, 5, 5060);
    // Refer-To values are percent-encoded. In the attended case Replaces unescapes to
    // c1@h;to-tag=t;from-tag=f, and the REFER is held with attended set. In the line feed case it
    // unescapes to c1, a line break and "Via: x", which must be answered 400 and not reach the
    // application.
    const Case cases[] = {
        {"from the registrar", refer("<sip:carol@example.org>"), UaHarness::peer(), false, std::nullopt},
        {"tel target", refer("<tel:+15551234>"), UaHarness::peer(), false, std::nullopt},
        {"attended", refer("<sip:carol@example.org?Replaces=c1%40h%3Bto-tag%3Dt%3Bfrom-tag%3Df>"), UaHarness::peer(),
         false, std::nullopt, true},
        {"no Refer-To", refer(""), UaHarness::peer(), false, 400},
        {"two Refer-To values", with(refer("<sip:a@x>"), [](SipRequest& r) { r.header("Refer-To", "<sip:b@x>"); }),
         UaHarness::peer(), false, 400},
        {"an embedded header other than Replaces", refer("<sip:carol@example.org?Subject=pay%20now>"),
         UaHarness::peer(), false, 400},
        {"a line feed in Replaces", refer("<sip:carol@example.org?Replaces=c1%0D%0AVia%3A%20x>"), UaHarness::peer(),
         false, 400},
        {"mailto target", refer("<mailto:carol@example.org>"), UaHarness::peer(), false, 403},
        {"no account", with(refer("<sip:carol@example.org>"),
                            [](SipRequest& r) {
                                // The request URI and To both change, because leaving alice in
                                // either one could still lead to her account and hide the 404.
                                r.request_uri = "sip:nobody@192.0.2.99";
                                r.to = "<sip:nobody@example.org>";
                            }),
         UaHarness::peer(), false, 404},
        {"from a stranger", refer("<sip:carol@example.org>"), stranger, false, 403},
        {"a stranger learns nothing about the Refer-To", refer("<mailto:x@y>"), stranger, false, 403},
        {"a stranger learns nothing about the accounts", with(refer("<sip:carol@example.org>"),
                                                             [](SipRequest& r) {
                                                                 r.request_uri = "sip:nobody@192.0.2.99";
                                                                 r.to = "<sip:nobody@example.org>";
                                                             }),
         stranger, false, 403},
        {"another account's server", with(refer("<sip:carol@example.org>"),
                                          [](SipRequest& r) {
                                              // The account zed exists, but its registrar is
                                              // 198.51.100.99. The sender is alice's registrar and
                                              // counts for nothing here, so the answer is 403 and
                                              // not 404.
                                              r.request_uri = "sip:zed@192.0.2.10";
                                              r.to = "<sip:zed@example.org>";
                                          }),
         UaHarness::peer(), false, 403},
        {"from a peer the screen trusts", refer("<sip:carol@example.org>"), stranger, true, std::nullopt},
        {"with a To tag", with(refer("<sip:carol@example.org>"), [](SipRequest& r) { r.to += ";tag=x"; }),
         UaHarness::peer(), false, 481},
    };
    for (const auto& c : cases) {
        UaHarness h;
        const AccountId alice = h.add_account("alice");
        // An account whose server is elsewhere.
        auto zed = UaHarness::account("zed");
        // Must differ from UaHarness::peer(), or the case for another account's server would be
        // held like a REFER for alice.
        zed.registrar_address = v4(198, 51, 100, 99, 5060);
        h.ua.add_account(std::move(zed));
        // With referrals off, a REFER is answered 403 anyway, which would hide the reason each
        // case is meant to test.
        h.ua.set_referrals(true);
        if (c.trusted_screen) h.ua.screen_with(std::make_unique<Allow>());
        ASSERT_TRUE(h.from_peer(c.request, c.from).has_value()) << c.name;
        std::vector<std::uint16_t> statuses;
        for (const auto& t : h.sent()) statuses.push_back(status_of(t));
        const event::ReferralRequested* asked = nullptr;
        // The events stay in a named variable because `asked` points into one of them and is read
        // until the end of the loop body.
        auto events = h.events();
        for (const auto& e : events)
            if (auto* r = e.get_if<event::ReferralRequested>()) asked = r;
        if (c.status) {
            // Comparing the whole list also proves that the refusal is the only message sent.
            EXPECT_EQ(statuses, std::vector<std::uint16_t>{*c.status}) << c.name;
            EXPECT_EQ(asked, nullptr) << c.name;
            continue;
        }
        // Held: nothing is answered and nothing is placed until the application decides.
        EXPECT_TRUE(statuses.empty()) << c.name;
        ASSERT_NE(asked, nullptr) << c.name;
        EXPECT_EQ(asked->account, alice);
        EXPECT_EQ(asked->attended, c.attended) << c.name;
        // The target handed to the application has its embedded headers cut off. In the attended
        // case the Replaces part must show only through the attended flag, not inside the URI.
        EXPECT_FALSE(asked->target.text().contains('?')) << c.name;
        EXPECT_TRUE(h.ua.calls().empty()) << c.name;
        EXPECT_EQ(h.ua.referral_contact(asked->account, h.now), h.ua.referral_contact(alice, h.now));
        EXPECT_NE(h.ua.referral_contact(alice, h.now).find("alice"), std::string::npos) << c.name;
    }
    UaHarness h;
    // An account that was never added gives an empty contact, not a failure, so callers have to
    // check for the empty string.
    EXPECT_EQ(h.ua.referral_contact(AccountId{42}, h.now), "");
}

TEST(OutsideRefer, AFloodIsHeldToSixteenAndLapsesWith408) {
    UaHarness h;
    h.add_account("alice");
    h.ua.set_referrals(true);
    // The screen's rate limit would refuse the flood first (480); it is lifted to reach the table's bound.
    h.ua.set_screening_rate(screening::Rate::unlimited(1000));
    // Kept in order of arrival, because the list is later compared element by element with the
    // referrals that lapse.
    std::vector<CallHandle> held;
    for (int i = 0; i < 40; ++i) {
        auto r = refer("<sip:carol@example.org>");
        // Each REFER needs its own Call-ID and branch. With a repeated branch, SIP would treat it
        // as a retransmission of the earlier request, and it would never reach the table as a new
        // referral.
        r.call_id = "flood-" + std::to_string(i);
        r.branch = "z9hG4bKflood" + std::to_string(i);
        ASSERT_TRUE(h.from_peer(r).has_value());
        for (const auto& e : h.events())
            if (auto* q = e.get_if<event::ReferralRequested>()) held.push_back(q->referral);
        // Read on every round, so each check sees just the answers to the latest REFER: at i = 17
        // exactly one 486 is expected, although i = 16 has already produced one.
        auto statuses = h.statuses();
        // i = 15 is the sixteenth REFER and still gets a place; i = 16 is the first to be turned
        // away, and the remaining 23 after it fare the same.
        if (i < 16) {
            EXPECT_TRUE(statuses.empty()) << i;
        } else {
            EXPECT_EQ(statuses, std::vector<std::uint16_t>{486}) << i;
        }
    }
    ASSERT_EQ(held.size(), 16u);
    // Undecided referrals lapse after the transaction time-out, each answered 408.
    h.run_until(h.now.plus(Duration{40, 0}));
    std::vector<CallHandle> lapsed;
    for (const auto& e : h.events())
        if (auto* l = e.get_if<event::ReferralLapsed>()) {
            EXPECT_EQ(l->status.code, 408);
            lapsed.push_back(l->referral);
        }
    // Equality of the two lists means that each held referral lapses exactly once, in the order in
    // which they arrived.
    EXPECT_EQ(lapsed, held);
    auto statuses = h.statuses();
    // The events tell the application about the lapse; this checks that the senders were told as
    // well, with one 408 for each.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 408), 16);
    // Room again.
    auto again = refer("<sip:carol@example.org>");
    again.call_id = "after";
    again.branch = "z9hG4bKafter";
    ASSERT_TRUE(h.from_peer(again).has_value());
    // No immediate answer means the referral was held. Were the lapsed ones still counted, this
    // would be a 486.
    EXPECT_TRUE(h.statuses().empty());
}

// ---- NOTIFY matching ------------------------------------------------------------------

TEST(OutsideNotify, MatchesBySubscriptionTagEventAndState) {
    // match_notify takes the time as an argument, so expiry is tested without a running clock: a
    // subscription expiring at 6000 is live at 5000, one expiring at 4000 is over.
    const Instant now{5000, 0};
    const Instant later{6000, 0};
    const Instant earlier{4000, 0};
    using K = outside::NotifyMatch::Kind;
    const SubscriptionHandle one{1}, two{2};
    struct Case {
        std::string_view name;
        std::vector<outside::SubscriptionView> subs;
        std::string to = "<sip:alice@example.org>;tag=local";
        std::string from = "<sip:pbx@example.org>;tag=n1";
        std::string call_id = "sub-1";
        std::optional<std::string> event = "dialog";
        // The default value `{}` is expected where no subscription shares both the Call-ID and the
        // exact To tag. Once those two fit, a wrong or missing Event gives Refuse with 489.
        outside::NotifyMatch want;
    };
    // All views share the Call-ID "sub-1" and the local tag "local". What varies is the event,
    // whether the request is still under way, the notifier's tag and the expiry.
    auto sub = [](SubscriptionHandle h, std::string_view event, bool requesting,
                  std::optional<std::string_view> remote = std::nullopt, std::optional<Instant> exp = std::nullopt) {
        return outside::SubscriptionView{h, "sub-1", "local", remote, event, requesting, exp};
    };
    // The From tag n1 is weighed against the stored remote tag. While requesting with no remote
    // tag, the first notifier is Known. Afterwards a stored n1 is Known, and a stored n0 makes a
    // Fork if the subscription is live at `now`, or Refuse with 481 if it has expired. With n0 and
    // n1 both stored, the second handle must win, so an exact match beats a fork.
    const Case cases[] = {
        {"first NOTIFY makes the dialog", {sub(one, "dialog", true)}, "<sip:alice@example.org>;tag=local",
         "<sip:pbx@example.org>;tag=n1", "sub-1", "dialog", {K::Known, one, 0}},
        {"a known notifier", {sub(one, "dialog", false, "n0", later), sub(two, "dialog", false, "n1", later)},
         "<sip:alice@example.org>;tag=local", "<sip:pbx@example.org>;tag=n1", "sub-1", "dialog", {K::Known, two, 0}},
        {"a second notifier forks a live one", {sub(one, "dialog", false, "n0", later)},
         "<sip:alice@example.org>;tag=local", "<sip:pbx@example.org>;tag=n1", "sub-1", "dialog", {K::Fork, one, 0}},
        {"an expired one is not forked", {sub(one, "dialog", false, "n0", earlier)},
         "<sip:alice@example.org>;tag=local", "<sip:pbx@example.org>;tag=n1", "sub-1", "dialog",
         {K::Refuse, {}, 481}},
        {"another package", {sub(one, "dialog", true)}, "<sip:alice@example.org>;tag=local",
         "<sip:pbx@example.org>;tag=n1", "sub-1", "presence", {K::Refuse, {}, 489}},
        {"the id must match too", {sub(one, "refer;id=7", true)}, "<sip:alice@example.org>;tag=local",
         "<sip:pbx@example.org>;tag=n1", "sub-1", "refer;id=8", {K::Refuse, {}, 489}},
        {"no Event", {sub(one, "dialog", true)}, "<sip:alice@example.org>;tag=local", "<sip:pbx@example.org>;tag=n1",
         "sub-1", std::nullopt, {K::Refuse, {}, 489}},
        {"another Call-ID", {sub(one, "dialog", true)}, "<sip:alice@example.org>;tag=local",
         "<sip:pbx@example.org>;tag=n1", "sub-2", "dialog", {}},
        {"tags compare exactly", {sub(one, "dialog", true)}, "<sip:alice@example.org>;tag=LOCAL",
         "<sip:pbx@example.org>;tag=n1", "sub-1", "dialog", {}},
        {"no To tag", {sub(one, "dialog", true)}, "<sip:alice@example.org>", "<sip:pbx@example.org>;tag=n1", "sub-1",
         "dialog", {}},
    };
    for (const auto& c : cases) {
        SipRequest r;
        r.method = "NOTIFY";
        r.to = c.to;
        r.from = c.from;
        r.call_id = c.call_id;
        // Without a value the header is left out entirely, which must be refused like a wrong
        // package.
        if (c.event) r.header("Event", *c.event);
        // The same in every case, so no difference between the results can come from the state the
        // notifier reports.
        r.header("Subscription-State", "active");
        Parsed p(r.text());
        EXPECT_EQ(outside::match_notify(c.subs, p.raw, now), c.want) << c.name;
    }
}

}  // namespace
}  // namespace kelvor::ua

// Session timers of a call: values, deadlines, the choice when answering, 422, refresh and expiry.
#include <gtest/gtest.h>

#include "incall_messages.hpp"
#include "kelvor-ua/incall/session_timer.hpp"

namespace kelvor::ua::timers {
namespace {

using incall_test::request;
using incall_test::response;

// The end that refreshes acts at half the interval. The other end waits for the interval less a
// third of it, and that third is held to 32 s, so 1800 s gives 900 and 1800 - 32 = 1768. The cap
// is reached at 96 s, whose third is exactly 32, which is why the cases sit just below, on and
// above it.
TEST(SessionTimerDeadline, RefresherAtHalfOtherEndAtIntervalLessCappedThird) {
    struct Case {
        Duration interval;
        bool far;
        Duration after;
    };
    // Thirds are cut to whole nanoseconds before the subtraction: 91 s loses 30.333333333 and
    // leaves 60.666666667, and 95.999999999 s loses 31.999999999 and leaves exactly 64.
    const Case cases[] = {
        {{1800, 0}, false, {900, 0}},          {{1800, 0}, true, {1768, 0}},
        {{90, 0}, false, {45, 0}},             {{90, 0}, true, {60, 0}},
        {{91, 0}, true, {60, 666'666'667}},    {{91, 0}, false, {45, 500'000'000}},
        {{95, 999'999'999}, true, {64, 0}},  // a third of 31.999999999 s
        {{96, 0}, true, {64, 0}},              {{97, 0}, true, {65, 0}},  // a third above 32 s counts as 32 s
    };
    const Instant now{1000, 250'000'000};
    for (const auto& c : cases) {
        // The deadline starts empty, so the value compared below can only come from rearm, counted
        // from the instant it is given.
        SessionTimer t{c.interval, {}, kFloor, c.far, false};
        t.rearm(now);
        EXPECT_EQ(t.deadline, now.plus(c.after)) << c.interval.seconds << "." << c.interval.nanos << " far " << c.far;
    }
}

// The refresher is named by role, so the same text reads differently at each end: "uac" is this
// end when uac is true and the far end when it is false. An unknown role such as "both" loses only
// the refresher and keeps the number, while a missing, malformed or too large number makes the
// whole field unreadable.
TEST(SessionExpiresValue, ReadsNumberAndRefresherByRole) {
    struct Case {
        const char* field;
        bool uac;
        std::optional<SessionExpires> read;
    };
    // The number must fit 32 bits: 4294967295 is read, and 4294967296 gives nullopt instead of
    // wrapping to 0.
    const Case cases[] = {
        {"Session-Expires: 1800;refresher=UAC", false, SessionExpires{1800, Refresher::FarEnd}},
        {"Session-Expires: 1800;refresher=UAC", true, SessionExpires{1800, Refresher::ThisEnd}},
        {"Session-Expires: 1800;refresher=uas", false, SessionExpires{1800, Refresher::ThisEnd}},
        {"Session-Expires: 1800;refresher=uas", true, SessionExpires{1800, Refresher::FarEnd}},
        {"Session-Expires: 1800;refresher=both", true, SessionExpires{1800, Refresher::NotStated}},
        {"Session-Expires: 1800 ;refresher=uas", true, SessionExpires{1800, Refresher::FarEnd}},
        {"Subject: 1", true, std::nullopt},
        {"x: 75;refresher=uac", true, SessionExpires{75, Refresher::ThisEnd}},  // the compact name
        {"Session-Expires: 18a0", true, std::nullopt},
        {"Session-Expires: 4294967296", true, std::nullopt},
        {"Session-Expires: 4294967295", true, SessionExpires{4294967295u, Refresher::NotStated}},
        {"Session-Expires: ;refresher=uac", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = request("UPDATE", {c.field});
        EXPECT_EQ(session_expires(m.raw(), c.uac), c.read) << c.field << " uac " << c.uac;
    }
}

// NotStated leaves the parameter out altogether. The number is written as given, so 0 stays "0"
// and is not lifted to the floor here.
TEST(SessionExpiresValue, WritesRefresherAsTheRoleOfThatEnd) {
    EXPECT_EQ(write_value(1800, Refresher::ThisEnd, true), "1800;refresher=uac");
    EXPECT_EQ(write_value(1800, Refresher::FarEnd, true), "1800;refresher=uas");
    EXPECT_EQ(write_value(1800, Refresher::ThisEnd, false), "1800;refresher=uas");
    EXPECT_EQ(write_value(1800, Refresher::FarEnd, false), "1800;refresher=uac");
    EXPECT_EQ(write_value(1800, Refresher::NotStated, true), "1800");
    EXPECT_EQ(write_value(0, Refresher::NotStated, false), "0");
    // What one end writes the other reads as the same refresher.
    for (auto who : {Refresher::ThisEnd, Refresher::FarEnd})
        for (bool uac : {true, false}) {
            // Writing and reading get the same uac flag, so the two mappings must undo each other.
            // A swap in just one of them would turn ThisEnd into FarEnd.
            const auto m = request("UPDATE", {"Session-Expires: " + write_value(120, who, uac)});
            EXPECT_EQ(session_expires(m.raw(), uac)->refresher, who);
        }
}

// A tag may stand in any field line of the given name and anywhere in its comma list, with spaces
// or tabs around it. Only a whole tag counts, so "timers" does not pass for "timer".
TEST(SessionExpiresValue, TimerTagListedAnywhereInAnyCase) {
    EXPECT_TRUE(lists(request("INVITE", {"Supported: 100rel, TIMER"}).raw(), HeaderName::Known::Supported));
    EXPECT_TRUE(lists(request("INVITE", {"Supported: x", "Supported: \ttimer "}).raw(), HeaderName::Known::Supported));
    EXPECT_FALSE(lists(request("INVITE", {"Supported: timers, 100rel"}).raw(), HeaderName::Known::Supported));
    EXPECT_FALSE(lists(request("INVITE", {"Require: timer"}).raw(), HeaderName::Known::Supported));
    EXPECT_TRUE(lists(request("INVITE", {"Require: timer"}).raw(), HeaderName::Known::Require));
}

// A timer needs the "timer" tag in Supported or Require. With an account interval, the asked value
// is kept between the 90 s floor and that interval: 60 becomes 90, 1200 stays and 3600 becomes
// 1800. This end refreshes unless the INVITE names "uac".
TEST(AnsweringWithTimer, IntervalAndRefresherChosen) {
    struct Case {
        std::vector<std::string> fields;
        std::optional<Duration> account;
        // When false, the account interval has no effect even if set: an asked 60 stays 60, and an
        // INVITE that asks for nothing gets no timer.
        bool has_account;
        std::optional<std::string> value;  // in the 2xx
        bool far_refreshes;
    };
    const std::optional<Duration> m30 = Duration{1800, 0};
    // An unreadable Session-Expires counts as absent, so "x" ends up with the account's 1800.
    const Case cases[] = {
        {{"Supported: timer", "Session-Expires: 60"}, m30, true, "90;refresher=uas", false},
        {{"Supported: timer", "Session-Expires: 1200;refresher=uac"}, m30, true, "1200;refresher=uac", true},
        {{"Supported: timer", "Session-Expires: 3600"}, m30, true, "1800;refresher=uas", false},
        {{"Supported: timer"}, m30, true, "1800;refresher=uas", false},
        {{"Supported: timer"}, std::nullopt, true, std::nullopt, false},
        {{"Supported: timer", "Session-Expires: 60"}, std::nullopt, true, "60;refresher=uas", false},
        {{"Supported: timer", "Session-Expires: 60;refresher=uac"}, m30, false, "60;refresher=uac", true},
        {{"Supported: timer"}, m30, false, std::nullopt, false},
        {{"Require: timer", "Session-Expires: 600"}, m30, true, "600;refresher=uas", false},
        {{"Session-Expires: 600"}, m30, true, std::nullopt, false},  // no "timer": no timer
        {{"Supported: timer", "Session-Expires: x"}, m30, true, "1800;refresher=uas", false},
    };
    const Instant now{50, 0};
    for (const auto& c : cases) {
        CallTimer t(c.account, c.has_account);
        const auto invite = request("INVITE", c.fields);
        EXPECT_EQ(t.answer_invite(invite.raw(), now), c.value) << ::testing::PrintToString(c.fields);
        // The timer and the value in the 2xx must come together. If only one existed, the two ends
        // would disagree on whether the session can expire.
        ASSERT_EQ(t.timer().has_value(), c.value.has_value());
        if (!t.timer()) continue;
        EXPECT_EQ(t.timer()->far_end_refreshes, c.far_refreshes);
        // This holds for the 60 s cases too, so an interval taken without an account limit may lie
        // below min_se.
        EXPECT_EQ(t.timer()->min_se, kFloor);
        EXPECT_FALSE(t.timer()->interval_raised);
        // Rearming a copy at the same instant applies the deadline rule tested above: 1200 s
        // refreshed by the far end falls due at 50 + 1168 = 1218.
        SessionTimer expected = *t.timer();
        expected.rearm(now);
        EXPECT_EQ(t.timer()->deadline, expected.deadline);
    }
}

TEST(PlacingWithTimer, FieldsTwoXxAnd422) {
    CallTimer t(Duration{1800, 0});
    // The first INVITE names no refresher, and it carries no Min-SE while that value is still the
    // floor.
    EXPECT_EQ(t.invite_fields(), (std::vector<Extra>{{"Supported", "timer, replaces"}, {"Session-Expires", "1800"}}));

    // A 422 raises the interval once; the INVITE carries it with Min-SE.
    const Instant now{10, 0};
    // These three refusals must not use up the single raise, or the valid 422 after them would
    // fail.
    EXPECT_FALSE(t.on_422(response(422, {}).raw(), true, now));
    EXPECT_FALSE(t.on_422(response(422, {"Min-SE: 2000"}).raw(), false, now));
    EXPECT_FALSE(t.on_422(response(422, {"Min-SE: lots"}).raw(), true, now));
    ASSERT_TRUE(t.on_422(response(422, {"Min-SE: 2000"}).raw(), true, now));
    // Until a 2xx decides, this end counts as the refresher: 10 + 2000 / 2 = 1010.
    EXPECT_EQ(t.timer(), (SessionTimer{{2000, 0}, {1010, 0}, Duration{2000, 0}, false, true}));
    EXPECT_EQ(t.invite_fields(), (std::vector<Extra>{{"Supported", "timer, replaces"},
                                                     {"Session-Expires", "2000"},
                                                     {"Min-SE", "2000"}}));
    // interval_raised blocks a second raise although 3000 exceeds 2000, so repeated 422 answers
    // cannot keep the INVITE being resent.
    EXPECT_FALSE(t.on_422(response(422, {"Min-SE: 3000"}).raw(), true, now));

    // A Min-SE below the floor asks for the floor, and no Min-SE field is written.
    CallTimer low(Duration{1800, 0});
    // The value from the 422 replaces the asked interval and is not compared with it: 30 is lifted
    // to 90, and 90 takes the place of 1800.
    ASSERT_TRUE(low.on_422(response(422, {"Min-SE: 30"}).raw(), true, now));
    EXPECT_EQ(low.invite_fields(), (std::vector<Extra>{{"Supported", "timer, replaces"}, {"Session-Expires", "90"}}));

    // The 2xx: its own value and refresher, else what was asked with this end refreshing.
    const Instant at{100, 0};
    // The answer overrules the raised 2000. "uas" is the far end for the caller, so the deadline
    // is 100 + 1768 = 1868, and min_se and interval_raised return to their starting values.
    t.on_2xx(response(200, {"Session-Expires: 1800;refresher=uas"}).raw(), at);
    EXPECT_EQ(t.timer(), (SessionTimer{{1800, 0}, {1868, 0}, kFloor, true, false}));
    CallTimer plain(Duration{600, 0});
    plain.on_2xx(response(200, {}).raw(), at);
    EXPECT_EQ(plain.timer(), (SessionTimer{{600, 0}, {400, 0}, kFloor, false, false}));
    CallTimer none(std::nullopt);
    none.on_2xx(response(200, {}).raw(), at);
    EXPECT_FALSE(none.timer().has_value());
    // Support is still announced when no interval is set; only Session-Expires goes away.
    EXPECT_EQ(none.invite_fields(), (std::vector<Extra>{{"Supported", "timer, replaces"}}));
}

TEST(RefreshingTimer, RefreshPostponedThenSentAndExpiryEndsTheTimer) {
    CallTimer t(Duration{1800, 0});
    ASSERT_TRUE(t.answer_invite(request("INVITE", {"Supported: timer"}).raw(), Instant{0, 0}));
    // With this gate a refresh may go out, by INVITE because update_allowed is false.
    const RefreshGate ready{true, false, true, false};
    EXPECT_EQ(t.earliest(), (Instant{900, 0}));
    // One nanosecond early is still too early; the deadline itself counts as due.
    EXPECT_EQ(t.poll(Instant{899, 999'999'999}, ready), Due::Nothing);

    // A re-offer runs: postponed a quarter interval, then sent.
    RefreshGate busy = ready;
    busy.change_running = true;
    EXPECT_EQ(t.poll(Instant{900, 0}, busy), Due::Nothing);
    // A quarter of 1800 is 450, added to the time of the poll: 900 + 450 = 1350.
    EXPECT_EQ(t.earliest(), (Instant{1350, 0}));
    EXPECT_EQ(t.poll(Instant{1350, 0}, ready), Due::RefreshByInvite);
    // The call came in, but this end sends the refresh request: it names itself "uac".
    EXPECT_EQ(t.refresh_fields(), (std::vector<Extra>{{"Supported", "timer, replaces"},
                                                      {"Session-Expires", "1800;refresher=uac"}}));
    // A refused refresh waits the same quarter, 1350 + 450 = 1800, and keeps the timer alive.
    t.refresh_refused(Instant{1350, 0});
    EXPECT_EQ(t.earliest(), (Instant{1800, 0}));
    RefreshGate update = ready;
    update.update_allowed = true;
    EXPECT_EQ(t.poll(Instant{1800, 0}, update), Due::RefreshByUpdate);
    // Sending rearms for a full half interval, 1800 + 900 = 2700.
    t.refresh_sent(Instant{1800, 0});
    EXPECT_EQ(t.earliest(), (Instant{2700, 0}));
    // The first and third gate members must both be true. Each gate gets its own copy of the
    // timer, because a postponement moves the deadline to 2700 + 450 = 3150.
    for (RefreshGate g : {RefreshGate{false, false, true, false}, RefreshGate{true, false, false, false}}) {
        CallTimer u = t;
        EXPECT_EQ(u.poll(Instant{2700, 0}, g), Due::Nothing);
        EXPECT_EQ(u.earliest(), (Instant{3150, 0}));
    }

    // The far end takes over refreshing; its silence expires the session.
    const auto refresh = request("UPDATE", {"Session-Expires: 1800;refresher=uac"});
    // "uac" is the sender of this UPDATE, so this end now only watches: 2000 + 1768 = 3768.
    EXPECT_EQ(t.on_far_refresh(refresh.raw(), Instant{2000, 0}), "1800;refresher=uac");
    EXPECT_EQ(t.earliest(), (Instant{3768, 0}));
    EXPECT_EQ(t.poll(Instant{3767, 0}, ready), Due::Nothing);
    // Expiry removes the timer, so it is reported once and later polls find nothing due.
    EXPECT_EQ(t.poll(Instant{3768, 0}, ready), Due::Expired);
    EXPECT_FALSE(t.timer().has_value());
    EXPECT_EQ(t.poll(Instant{9999, 0}, ready), Due::Nothing);
}

// A refresh from the far end takes over its interval, lifted to the floor if needed, and its
// refresher if one is named. Without Session-Expires the present values stay.
TEST(RefreshingTimer, FarEndRefreshesSetIntervalRefresherAndEcho) {
    struct Case {
        bool uac;  // this end placed the call
        std::string field;
        std::string echo;
        Duration interval;
    };
    const Case cases[] = {
        // The far end sent the request: "uas" names this end whichever end placed the call.
        // Read by the roles of the call's first INVITE, each end would wait for the other
        // to refresh and this end would end a live call at expiry.
        {true, "Session-Expires: 600;refresher=uas", "600;refresher=uas", {600, 0}},
        {false, "Session-Expires: 600;refresher=uas", "600;refresher=uas", {600, 0}},
        {true, "Session-Expires: 30", "90;refresher=uas", {90, 0}},   // raised, refresher kept
        {false, "Subject: 1", "1800;refresher=uas", {1800, 0}},       // nothing: rearmed only
    };
    for (const auto& c : cases) {
        CallTimer t(Duration{1800, 0});
        // Both branches give the same start, 1800 s with this end refreshing, so the cases differ
        // only in who placed the call.
        if (c.uac)
            t.on_2xx(response(200, {}).raw(), Instant{0, 0});
        else
            ASSERT_TRUE(t.answer_invite(request("INVITE", {"Supported: timer"}).raw(), Instant{0, 0}));
        EXPECT_EQ(t.on_far_refresh(request("INVITE", {c.field}).raw(), Instant{100, 0}), c.echo) << c.field;
        EXPECT_EQ(t.timer()->interval, c.interval);
        EXPECT_FALSE(t.timer()->far_end_refreshes);
        // The deadline restarts from the refresh at 100: 600 s gives 400, the raised 90 s gives
        // 145 and 1800 s gives 1000.
        EXPECT_EQ(t.earliest(), (Instant{100, 0}.plus(divided(c.interval, 2))));
    }
    // A refresh does not start a timer on a call that has none, even when it carries
    // Session-Expires.
    CallTimer none(std::nullopt);
    EXPECT_FALSE(none.on_far_refresh(request("UPDATE", {"Session-Expires: 600"}).raw(), Instant{}).has_value());
}

}  // namespace
}  // namespace kelvor::ua::timers

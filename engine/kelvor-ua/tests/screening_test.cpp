// The INVITE screen: a token bucket per source, crowding, and the policy's answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "call_harness.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ua::screening {
namespace {

using testing::Parsed;
using testing::SipRequest;
using testing::v4;

class Answers : public Screen {
public:
    explicit Answers(std::uint16_t application_answer) : answer_(application_answer) {}
    Verdict on_invite(const std::optional<SocketAddr>&, const RawMessage&) override {
        return Verdict::of_application(answer_);
    }

private:
    std::uint16_t answer_;
};

struct Fixture {
    Parsed invite{SipRequest{}.text()};
    Guard guard;
    Instant t0{100, 0};

    Verdict from(const SocketAddr& a, Instant at) {
        guard.set_source(Source{std::nullopt, a});
        return guard.decide(invite.raw, at);
    }
};

TEST(ScreeningGuard, BucketTimelineOfOneSource) {
    Fixture f;
    const SocketAddr a = v4(198, 51, 100, 7, 5060);
    const SocketAddr same_host = v4(198, 51, 100, 7, 6000);
    const struct {
        Duration at;
        int count;
        bool refused_last;
    } steps[] = {
        {{0, 0}, 10, false},               // the burst
        {{0, 0}, 1, true},                 // the eleventh
        {{1, 999'999'999}, 1, true},       // not yet a whole interval
        {{2, 0}, 1, false},                // one token back
        {{2, 0}, 1, true},
        {{23, 0}, 10, false},              // twenty quiet seconds refill the burst
        {{23, 0}, 1, true},
    };
    for (const auto& s : steps) {
        for (int i = 0; i < s.count; ++i) {
            const Verdict v = f.from(i % 2 ? same_host : a, f.t0.plus(s.at));
            const bool last = i + 1 == s.count;
            EXPECT_EQ(v.refuse, last && s.refused_last) << s.at.seconds << " #" << i;
            if (v.refuse) {
                EXPECT_EQ(v.status, 480);
            }
        }
    }
    EXPECT_EQ(f.guard.watched().size(), 1u);  // ports are never part of the key
    EXPECT_EQ(f.guard.screened_refused_by_rate(), 4u);
    EXPECT_EQ(f.guard.screened_refused_by_crowding(), 0u);
}

TEST(ScreeningGuard, CrowdingAtTheSourceLimit) {
    Fixture f;
    for (std::uint8_t i = 0; i < 64; ++i) EXPECT_FALSE(f.from(v4(10, 0, 1, i, 5060), f.t0).refuse);
    const Verdict crowded = f.from(v4(10, 0, 2, 1, 5060), f.t0);
    EXPECT_EQ(crowded, Verdict::refused(480));
    EXPECT_EQ(f.guard.screened_refused_by_crowding(), 1u);
    EXPECT_EQ(f.guard.screened_refused_by_rate(), 0u);
    EXPECT_EQ(f.guard.watched().size(), 64u);
    // Two seconds later every bucket is full again: the first entry is recycled.
    EXPECT_FALSE(f.from(v4(10, 0, 2, 1, 5060), f.t0.plus(Duration{2, 0})).refuse);
    EXPECT_EQ(f.guard.watched().size(), 64u);
    EXPECT_EQ(f.guard.watched()[0].key[2], 2);
}

// A source whose call completed keeps its place in a full table: newcomers take the
// full buckets of the others, in table order, or are refused as crowding when there is
// none; it is still rated by its own bucket. At most half the table is kept so: past
// that, the caller seen completing a call the longest ago gives its place up.
TEST(ScreeningGuard, ACallerWhoseCallCompletedKeepsItsPlace) {
    Fixture f;
    const SocketAddr caller = v4(10, 0, 1, 0, 5060);
    for (std::uint8_t i = 0; i < 64; ++i) EXPECT_FALSE(f.from(v4(10, 0, 1, i, 5060), f.t0).refuse);
    f.guard.completed_call_from(Source{std::nullopt, caller});
    // Two seconds on every bucket is full: the newcomer takes the second entry, not the caller's.
    EXPECT_FALSE(f.from(v4(10, 0, 2, 1, 5060), f.t0.plus(Duration{2, 0})).refuse);
    EXPECT_EQ(f.guard.watched()[0].key[2], 1);
    EXPECT_EQ(f.guard.watched()[1].key[2], 2);
    // With only the caller's bucket full, a newcomer is crowded out and the caller is still known.
    for (std::uint8_t i = 2; i < 64; ++i) EXPECT_FALSE(f.from(v4(10, 0, 1, i, 5060), f.t0.plus(Duration{2, 0})).refuse);
    EXPECT_EQ(f.from(v4(10, 0, 2, 2, 5060), f.t0.plus(Duration{3, 0})), Verdict::refused(480));
    EXPECT_EQ(f.guard.screened_refused_by_crowding(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(f.from(caller, f.t0.plus(Duration{3, 0})).refuse) << i;
    EXPECT_EQ(f.from(caller, f.t0.plus(Duration{3, 0})), Verdict::refused(480));
    EXPECT_EQ(f.guard.screened_refused_by_rate(), 1u);

    // Thirty-two more callers complete calls after the first: it alone gives way.
    for (std::uint8_t i = 2; i <= 33; ++i) f.guard.completed_call_from(Source{std::nullopt, v4(10, 0, 1, i, 5060)});
    const auto kept = [&] {
        return std::count_if(f.guard.watched().begin(), f.guard.watched().end(),
                             [](const Watched& w) { return w.kept_since != 0; });
    };
    EXPECT_EQ(kept(), 32);
    EXPECT_EQ(f.guard.watched()[0].kept_since, 0u);
    // A source not in the table, or without address and flow, changes nothing.
    f.guard.completed_call_from(Source{std::nullopt, v4(10, 0, 9, 9, 5060)});
    f.guard.completed_call_from(Source{});
    EXPECT_EQ(kept(), 32);
    // Twenty quiet seconds later every bucket is full: newcomers get the 32 places not kept, no more.
    int taken = 0;
    for (std::uint8_t i = 0; i < 40; ++i) taken += !f.from(v4(10, 0, 3, i, 5060), f.t0.plus(Duration{30, 0})).refuse;
    EXPECT_EQ(taken, 32);
    EXPECT_EQ(kept(), 32);
}

// Through the agent: a stranger whose call was answered and acknowledged keeps its
// place, though the only full bucket when a newcomer comes is its own, and its next
// call rings; a newcomer is refused as crowding instead.
TEST(ScreeningGuard, AnAcknowledgedCallKeepsItsCallersPlaceThroughTheAgent) {
    const SocketAddr caller = v4(203, 0, 113, 66, 5060);
    testing::UaHarness h;
    h.add_account("alice", false);
    SipRequest invite;
    invite.with_body("application/sdp", testing::lf(testing::offer_sdp()));
    ASSERT_TRUE(h.from_peer(invite, caller).has_value());
    std::optional<CallHandle> call;
    for (const auto& e : h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) call = c->call;
    ASSERT_TRUE(call);
    h.sent();
    ASSERT_TRUE(h.ua.answer(*call, testing::our_sdp(), h.now).has_value());
    auto answers = testing::responses_in(h.sent());
    ASSERT_EQ(answers.size(), 1u);
    SipRequest ack = invite;
    ack.method = "ACK";
    ack.branch = "z9hG4bKack1";
    ack.to += ";tag=" + testing::tag_of(testing::field_of(answers[0], "To").value_or(""));
    ack.content_type.clear();
    ack.body.clear();
    ASSERT_TRUE(h.from_peer(ack, caller).has_value());
    ASSERT_EQ(testing::events_of<event::CallConfirmed>(h.events()).size(), 1u);

    // Sixty-three others fill the table; when the caller's bucket is full again theirs
    // are not yet.
    h.advance(Duration{2, 500'000'000});
    for (std::uint8_t i = 0; i < 63; ++i) {
        SipRequest seat;
        seat.call_id = "seat-" + std::to_string(i);
        seat.branch = "z9hG4bKseat" + std::to_string(i);
        ASSERT_TRUE(h.from_peer(seat, v4(10, 0, 1, i, 5060)).has_value());
    }
    h.advance(Duration{0, 500'000'000});
    (void)h.statuses();
    (void)h.events();
    SipRequest newcomer;
    newcomer.call_id = "new-1";
    newcomer.branch = "z9hG4bKnew1";
    ASSERT_TRUE(h.from_peer(newcomer, v4(10, 0, 2, 1, 5060)).has_value());
    const auto statuses = h.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 480), 1);
    EXPECT_EQ(h.ua.guard().screened_refused_by_crowding(), 1u);
    EXPECT_TRUE(testing::events_of<event::IncomingCall>(h.events()).empty());
    SipRequest again;
    again.call_id = "call-2@198.51.100.7";
    again.branch = "z9hG4bKfar2";
    again.with_body("application/sdp", testing::lf(testing::offer_sdp()));
    ASSERT_TRUE(h.from_peer(again, caller).has_value());
    EXPECT_EQ(testing::events_of<event::IncomingCall>(h.events()).size(), 1u);
    EXPECT_EQ(h.ua.guard().screened_refused_by_crowding(), 1u);
}

TEST(ScreeningGuard, UnlimitedRateAndSourcelessRequests) {
    Fixture f;
    f.guard.set_rate(Rate::unlimited());
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(f.from(v4(10, 0, 0, 1, 5060), f.t0).refuse);
    for (std::uint8_t i = 0; i < 64; ++i) EXPECT_FALSE(f.from(v4(10, 0, 1, i, 5060), f.t0).refuse);
    EXPECT_FALSE(f.from(v4(10, 0, 3, 3, 5060), f.t0).refuse);
    EXPECT_EQ(f.guard.watched().size(), 64u);
    EXPECT_EQ(f.guard.watched()[0].key[2], 3);  // the 65th took the first entry
    // No address and no flow: only the policy is asked.
    f.guard.set_policy(std::make_unique<Answers>(486));
    f.guard.set_source(Source{});
    EXPECT_EQ(f.guard.decide(f.invite.raw, f.t0), Verdict::refused(486));
    EXPECT_EQ(f.guard.watched().size(), 64u);
    EXPECT_EQ(f.guard.screened_refused_by_policy(), 1u);
}

TEST(ScreeningGuard, PolicyAnswers) {
    const struct {
        std::uint16_t answer;
        Verdict verdict;
    } cases[] = {{200, Verdict::allow()},        {486, Verdict::refused(486)}, {603, Verdict::refused(603)},
                 {302, Verdict::refused(500)},   {180, Verdict::refused(500)}, {700, Verdict::refused(500)},
                 {400, Verdict::refused(400)},   {699, Verdict::refused(699)}};
    for (const auto& c : cases) {
        Fixture f;
        f.guard.set_policy(std::make_unique<Answers>(c.answer));
        EXPECT_EQ(f.from(v4(10, 0, 0, 1, 5060), f.t0), c.verdict) << c.answer;
    }
    Fixture f;
    f.guard.set_policy(std::make_unique<Answers>(486));
    f.guard.unscreen();
    EXPECT_FALSE(f.from(v4(10, 0, 0, 1, 5060), f.t0).refuse);
}

TEST(ScreeningGuard, RateSettings) {
    EXPECT_EQ(Rate::create(Duration{1, 0}, 0).error().message(), "a burst of zero would refuse every call");
    EXPECT_EQ(Rate::create(Duration{}, 3).error().message(), "an interval of zero is no limit; say Rate::unlimited");
    EXPECT_TRUE(Rate::create(Duration{0, 1}, 1).has_value());
    // A rate written by hand past the checks neither divides by zero nor wraps its tokens.
    Fixture f;
    f.guard.set_rate(Rate{Duration{}, 3});
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(f.from(v4(10, 0, 0, 1, 5060), f.t0).refuse);
    Fixture empty;
    empty.guard.set_rate(Rate{Duration{2, 0}, 0});
    int taken = 0;
    for (int i = 0; i < 20; ++i) taken += !empty.from(v4(10, 0, 0, 1, 5060), empty.t0).refuse;
    EXPECT_LE(taken, 1);
}

// Inside the agent: a flood from one address is refused before any call exists, unless
// the address is the account's own server or a peer it trusts. Every caller reaches this
// end through the server, so its INVITEs are never rated, and a flood from strangers that
// holds every seat of the table of sources leaves it none to need.
TEST(ScreeningGuard, FloodThroughTheAgent) {
    const SocketAddr stranger = v4(203, 0, 113, 66, 5060);
    const SocketAddr trusted = v4(198, 51, 100, 9, 5062);
    const struct {
        const char* name;
        SocketAddr from;
        bool seats_taken;  // 64 other sources came first, none of them with a full bucket since
        int calls;
        std::uint64_t by_rate;
        std::uint64_t by_crowding;
    } rows[] = {
        {"a stranger", stranger, false, 10, 5, 0},
        {"a stranger, the seats taken", stranger, true, 0, 0, 15},
        {"the account's server", testing::UaHarness::peer(), false, 15, 0, 0},
        {"the account's server, the seats taken", testing::UaHarness::peer(), true, 15, 0, 0},
        {"a trusted peer, the seats taken", trusted, true, 15, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::UaHarness h;
        h.ua.add_account(testing::UaHarness::account("alice").with_trust(trusted.ip));
        for (std::uint8_t i = 0; row.seats_taken && i < 64; ++i) {
            SipRequest seat;
            seat.call_id = "seat-" + std::to_string(i);
            seat.branch = "z9hG4bKseat" + std::to_string(i);
            ASSERT_TRUE(h.from_peer(seat, v4(10, 0, 1, i, 5060)).has_value());
        }
        (void)h.statuses();
        (void)h.events();
        int calls = 0, refused = 0;
        for (int i = 0; i < 15; ++i) {
            SipRequest invite;
            invite.call_id = "flood-" + std::to_string(i);
            invite.branch = "z9hG4bKflood" + std::to_string(i);
            ASSERT_TRUE(h.from_peer(invite, row.from).has_value());
            for (auto s : h.statuses()) refused += s == 480;
            for (const auto& e : h.events()) calls += e.is<event::IncomingCall>();
        }
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(refused, 15 - row.calls);
        EXPECT_EQ(h.ua.guard().screened_refused_by_rate(), row.by_rate);
        EXPECT_EQ(h.ua.guard().screened_refused_by_crowding(), row.by_crowding);
        EXPECT_EQ(h.ua.guard().watched().size(), row.seats_taken ? 64u : row.by_rate ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kelvor::ua::screening

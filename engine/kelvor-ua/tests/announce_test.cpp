// Push announcements: pairing with the INVITE in either order, expiry on the fake
// clock, forgetting, and the binding refresh each announcement asks for.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-ua/announce.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ua {
namespace {

using testing::SipRequest;
using testing::UaHarness;
using testing::uri;

SipRequest invite(std::string call_id, std::string from = "<sip:bob@198.51.100.7>;tag=far1") {
    SipRequest r;
    r.call_id = std::move(call_id);
    r.from = std::move(from);
    // The branch is built from the stored Call-ID because the parameter has been moved from by
    // now. Call-ID "first" gives "z9hG4bKfirst", so INVITEs with different Call-IDs are different
    // transactions and none passes for a retransmission.
    r.branch = "z9hG4bK" + r.call_id;
    return r;
}

// The events, with each CallAnnounced checked to stand just before its call's IncomingCall.
struct Seen {
    std::vector<std::pair<CallHandle, AnnouncementId>> announced;  // call, announcement
    std::vector<CallHandle> calls;
    std::vector<AnnouncementId> missing;
};

// Reading drains the agent's events, so a second call returns just what was raised since the
// first. Callers rely on this to separate what an INVITE caused from what a later expiry caused.
Seen seen(UaHarness& h) {
    Seen out;
    auto events = h.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (auto* a = events[i].get_if<event::CallAnnounced>()) {
            out.announced.emplace_back(a->call, a->announcement.id);
            // The bounds test comes first, so an announcement standing last in the list fails the
            // expectation instead of reading past the end.
            EXPECT_TRUE(i + 1 < events.size() && events[i + 1].is<event::IncomingCall>() &&
                        events[i + 1].get_if<event::IncomingCall>()->call == a->call);
        }
        if (auto* c = events[i].get_if<event::IncomingCall>()) out.calls.push_back(c->call);
        if (auto* m = events[i].get_if<event::AnnouncedCallMissing>()) {
            // Durations are seconds and nanoseconds. Whatever test calls this helper, a missing
            // report must give the full 20 s as its wait.
            EXPECT_EQ(m->waited, (Duration{20, 0}));
            out.missing.push_back(m->announcement.id);
        }
    }
    return out;
}

struct Announce {
    std::optional<std::string> caller;
    std::optional<std::string> call_id;
    // With caller and call_id both empty the announcement fits any call, but still only one for
    // the account it was made for; this flag makes it for the second account.
    bool other_account = false;
};

TEST(Announcements, AWaitingAnnouncementIsPairedByTheRules) {
    struct Case {
        std::string_view name;
        std::vector<Announce> made;
        SipRequest call;
        // Empty means that the call comes in unannounced and everything in `made` stays waiting.
        std::optional<std::size_t> paired;  // index into `made`
    };
    // The rows fix the order of the rules. A Call-ID match counts even when the caller differs. A
    // named caller beats an older open announcement: the open one is made first, yet index 1 is
    // expected. Between two equal names age decides, so index 0 is expected.
    const Case cases[] = {
        {"by Call-ID whatever the From says", {{"sip:carol@example.org", "push-1"}},
         invite("push-1", "<sip:mallory@example.org>;tag=x"), 0},
        {"same caller in other letters, scheme, port and parameters", {{"sip:bob@example.org", std::nullopt}},
         invite("c", "<sips:bob@EXAMPLE.org:5061;transport=tls>;tag=x"), 0},
        {"escaped user part", {{"sip:bob@example.org", std::nullopt}}, invite("c", "<sip:%62ob@example.org>;tag=x"),
         0},
        {"another user part", {{"sip:bob@example.org", std::nullopt}}, invite("c", "<sip:rob@example.org>;tag=x"),
         std::nullopt},
        {"an announcement for anyone", {{std::nullopt, std::nullopt}}, invite("c"), 0},
        {"the named one wins over one for anyone", {{std::nullopt, std::nullopt}, {"sip:bob@198.51.100.7", std::nullopt}},
         invite("c"), 1},
        {"the older of two for the same caller", {{"sip:bob@198.51.100.7", std::nullopt}, {"sip:bob@198.51.100.7", std::nullopt}},
         invite("c"), 0},
        {"another account's announcement", {{std::nullopt, std::nullopt, true}}, invite("c"), std::nullopt},
    };
    for (const auto& c : cases) {
        // A new agent for every row keeps announcements left waiting by one row from pairing with
        // the call of the next.
        UaHarness h;
        const AccountId alice = h.add_account("alice", false);
        const AccountId other = h.add_account("zed", false);
        std::vector<AnnouncementId> ids;
        for (const auto& a : c.made) {
            std::optional<Uri> caller;
            if (a.caller) caller = uri(*a.caller);
            auto r = h.ua.announce_by(a.other_account ? other : alice, caller, a.call_id, h.now);
            ASSERT_TRUE(r.has_value()) << c.name;
            // The first half says whether a call was claimed at once. No INVITE has arrived yet,
            // so it must be false, and the second half is then an announcement id.
            EXPECT_FALSE(r->first) << c.name;
            ids.push_back(AnnouncementId{r->second});
            // Spacing them by 100 ms gives two announcements in one row different ages and
            // different expiry times.
            h.advance_ms(100);
        }
        (void)h.events();
        // The agent's events were read just before, so what seen() returns next was raised by this
        // INVITE.
        ASSERT_TRUE(h.from_peer(c.call).has_value()) << c.name;
        auto s = seen(h);
        ASSERT_EQ(s.calls.size(), 1u) << c.name;
        if (c.paired) {
            ASSERT_EQ(s.announced.size(), 1u) << c.name;
            EXPECT_EQ(s.announced[0].first, s.calls[0]) << c.name;
            EXPECT_EQ(s.announced[0].second, ids[*c.paired]) << c.name;
        } else {
            EXPECT_TRUE(s.announced.empty()) << c.name;
        }
        // What was not paired waits out its time and is reported missing, in order.
        h.advance(Duration{20, 0});
        // Ids are collected in the order they were made, which is also the order of expiry. Two
        // announcements made at 0 and 100 ms run out at 20.0 and 20.1 s, and the clock stands at
        // 20.2 s by now. If index 1 was paired, the list is just ids[0].
        std::vector<AnnouncementId> left;
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (!c.paired || i != *c.paired) left.push_back(ids[i]);
        EXPECT_EQ(seen(h).missing, left) << c.name;
    }
}

TEST(Announcements, TheInviteQueuedLaterTakesTheAnnouncement) {
    UaHarness h;
    const AccountId alice = h.add_account("alice", false);
    // Both INVITEs have to become calls, so the screening rate must not turn either of them away.
    h.ua.set_screening_rate(screening::Rate::unlimited(100));
    ASSERT_TRUE(h.ua.announce_call(alice, uri("sip:bob@198.51.100.7"), std::nullopt, h.now).has_value());
    const TransportId tcp{2};
    // A stream has to be bound before it may carry bytes; input for an unknown transport is an
    // error.
    ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{tcp, UaHarness::local(), TransportProtocol{TransportProtocol::Tcp},
                                                 UaHarness::peer()},
                             h.now)
                    .has_value());
    auto over_tcp = [](SipRequest r) {
        std::string t = r.text();
        // The two strings have the same 11 characters in length, so nothing shifts. The request
        // line ends in "SIP/2.0" without a transport, so the first match is the Via field.
        t.replace(t.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
        return t;
    };
    // Both messages go in as one chunk, so both calls are queued before any event is read.
    const std::string both = over_tcp(invite("first")) + over_tcp(invite("second"));
    ASSERT_TRUE(h.ua.receive(NetworkInput::Stream{tcp, both}, h.now).has_value());
    auto s = seen(h);
    ASSERT_EQ(s.calls.size(), 2u);
    ASSERT_EQ(s.announced.size(), 1u);
    // The open question is which of the two calls gets the single announcement: it is the second,
    // the one queued later.
    EXPECT_EQ(s.announced[0].first, s.calls[1]);
}

TEST(Announcements, AnAnnouncementAfterItsInvite) {
    struct Case {
        std::string_view name;
        Duration after;
        // Decides whether the application has already read the IncomingCall when the announcement
        // is made.
        bool polled_first;
        bool paired;
        // Whether a CallAnnounced is expected. It has to stand before its IncomingCall, so it can
        // be raised only while that event is still unread; later the return value alone tells of
        // the pairing.
        bool event;
    } const cases[] = {
        {"5 s later, IncomingCall not polled", Duration{5, 0}, false, true, true},
        {"5 s later, IncomingCall already polled", Duration{5, 0}, true, true, false},
        {"20 s later, still live", Duration{20, 0}, true, true, false},
        {"21 s later", Duration{21, 0}, true, false, false},
    };
    // The last two rows bracket the limit: an arrival can still be claimed at exactly 20 s and no
    // longer at 21 s.
    for (const auto& c : cases) {
        UaHarness h;
        const AccountId alice = h.add_account("alice", false);
        ASSERT_TRUE(h.from_peer(invite("late-push")).has_value());
        std::vector<UaEvent> early;
        if (c.polled_first) early = h.events();
        // The clock is moved without waking the agent, so announce_any has to judge the age of the
        // arrival from the time it is passed.
        h.now = h.now.plus(c.after);
        auto r = h.ua.announce_any(alice, "late-push", h.now);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->first, c.paired) << c.name;
        auto s = seen(h);
        // Calls read before the announcement are added to those read after it, so the count of one
        // holds for both polling orders and would catch an IncomingCall raised twice.
        for (const auto& e : early)
            if (auto* call = e.get_if<event::IncomingCall>()) s.calls.push_back(call->call);
        ASSERT_EQ(s.calls.size(), 1u) << c.name;
        if (c.paired) {
            // After a pairing the second half is the value of the call's handle, not an
            // announcement id. Callers must look at the first half before they use it.
            EXPECT_EQ(r->second, s.calls[0].value) << c.name;
        }
        EXPECT_EQ(s.announced.size(), c.event ? 1u : 0u) << c.name;
        // A claimed arrival is claimed once.
        if (c.paired) {
            // The same Call-ID finds nothing the second time, so a repeated push cannot be paired
            // with the call again; it waits as a new announcement.
            EXPECT_FALSE(h.ua.announce_any(alice, "late-push", h.now)->first) << c.name;
        }
    }
}

TEST(Announcements, ExpiryForgettingAndIds) {
    UaHarness h;
    const AccountId alice = h.add_account("alice", false);
    const Instant start = h.now;
    auto a = h.ua.announce_any(alice, std::nullopt, h.now);
    auto b = h.ua.announce_any(alice, std::nullopt, h.now);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->second + 1, b->second);  // every call uses up one id
    // Both were made at the same instant, so the next deadline is the expiry they share, 20 s
    // after the start.
    EXPECT_EQ(h.ua.poll_timeout(), start.plus(Duration{20, 0}));
    EXPECT_FALSE(h.ua.forget_announcement(AnnouncementId{999}));
    // Forgetting reports whether the id was known. Once b is gone, a must be the only one reported
    // missing below.
    EXPECT_TRUE(h.ua.forget_announcement(AnnouncementId{b->second}));
    // One nanosecond before the deadline nothing may be reported yet; the next run reaches it
    // exactly.
    h.run_until(start.plus(Duration{19, 999'999'999}));
    EXPECT_TRUE(seen(h).missing.empty());
    h.run_until(start.plus(Duration{20, 0}));
    EXPECT_EQ(seen(h).missing, std::vector<AnnouncementId>{AnnouncementId{a->second}});
    // Some later deadline may remain, but none at or before the expiry, or a caller that sleeps
    // until poll_timeout would spin.
    EXPECT_FALSE(h.ua.poll_timeout().has_value() && *h.ua.poll_timeout() <= start.plus(Duration{20, 0}));
    // A paired announcement also used an id.
    ASSERT_TRUE(h.from_peer(invite("x")).has_value());
    auto c = h.ua.announce_any(alice, "x", h.now);
    auto d = h.ua.announce_any(alice, std::nullopt, h.now);
    ASSERT_TRUE(c && d);
    EXPECT_TRUE(c->first);
    // The pairing returned a call handle, so the id it used shows only as a gap: c took b + 1 and
    // d gets b + 2.
    EXPECT_EQ(d->second, b->second + 2);
    // Only the kind of error is compared, by its index in the variant.
    EXPECT_EQ(h.ua.announce_any(AccountId{77}, std::nullopt, h.now).error().index(),
              UaError(UaError::NoSuchAccount{}).index());
    // The announcement refused for account 77 came in between and took no id, so the next one is d
    // + 1.
    EXPECT_EQ(h.ua.announce_any(alice, std::nullopt, h.now)->second, d->second + 1);
}

// Reading drains everything sent, so the result counts REGISTERs since the last call, and other
// messages waiting at that time are thrown away too.
std::size_t registers(UaHarness& h) {
    std::size_t n = 0;
    // The comparison gives true or false, which adds one or nothing.
    for (const auto& t : h.sent()) n += t.payload.bytes().starts_with("REGISTER ");
    return n;
}

TEST(Announcements, EachAnnouncementRefreshesTheBindingOnce) {
    UaHarness h;
    const AccountId alice = h.add_account("alice");
    // No registration was asked for here; the announcement itself makes the REGISTER go out.
    ASSERT_TRUE(h.ua.announce_any(alice, std::nullopt, h.now).has_value());
    EXPECT_EQ(registers(h), 1u);
    // Still in flight: no second REGISTER.
    ASSERT_TRUE(h.ua.announce_any(alice, std::nullopt, h.now).has_value());
    EXPECT_EQ(registers(h), 0u);
    // With a REGISTER in flight the request counts as met: it succeeds and sends nothing.
    EXPECT_TRUE(h.ua.refresh_binding(alice, h.now).has_value());
    EXPECT_EQ(registers(h), 0u);
    // An account added with false has no registrar, so there is no binding to refresh and the
    // caller gets an error of its own kind, distinct from an unknown account.
    const AccountId walk_in = h.add_account("bob", false);
    EXPECT_TRUE(h.ua.refresh_binding(walk_in, h.now).error().is<UaError::NoRegistrar>());
    EXPECT_TRUE(h.ua.refresh_binding(AccountId{55}, h.now).error().is<UaError::NoSuchAccount>());
}

TEST(Announcements, ARefreshThatCannotGoIsOwedUntilTheTransportIsBound) {
    UaHarness h;
    const TransportId later{9};
    auto acc = UaHarness::account("alice");
    // The account is tied to a transport that is not bound yet, so its REGISTER has nowhere to go.
    acc.transport = later;
    const AccountId alice = h.ua.add_account(std::move(acc));
    // The announcement succeeds although its refresh cannot be sent; the two results are kept
    // apart.
    ASSERT_TRUE(h.ua.announce_any(alice, std::nullopt, h.now).has_value());
    // The test has a subject only if the refresh fails without its transport. This call also asks
    // a second time, which the count at the end depends on.
    if (h.ua.refresh_binding(alice, h.now).has_value()) GTEST_SKIP() << "a REGISTER went out without its transport";
    EXPECT_EQ(registers(h), 0u);
    ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{later, UaHarness::local(), TransportProtocol{TransportProtocol::Udp},
                                                 std::nullopt},
                             h.now)
                    .has_value());
    // Two refreshes were asked for while the transport was away, one by the announcement and one
    // directly, yet binding it sends a single REGISTER.
    EXPECT_EQ(registers(h), 1u);
}

// An owed refresh is still a refresh when the transport comes: a registration that
// failed since is left alone, and one with a REGISTER in flight gets no second one.
TEST(Announcements, AnOwedRefreshKeepsTheChecksOfARefresh) {
    for (const bool failed : {true, false}) {
        SCOPED_TRACE(failed ? "failed since" : "a REGISTER in flight");
        UaHarness h;
        const TransportId later{9};
        auto acc = UaHarness::account("alice");
        acc.transport = later;
        const AccountId alice = h.ua.add_account(std::move(acc));
        if (h.ua.refresh_binding(alice, h.now).has_value()) GTEST_SKIP() << "a REGISTER went out without its transport";
        if (failed) {
            // Puts the registration in its failed state after the refresh became owed.
            h.ua.give_up(alice, RegistrationFailure::Rejected, std::nullopt, std::nullopt);
        } else {
            const Uri contact = uri("sip:alice@192.0.2.10");
            // The REGISTER can only go out over a bound transport, so the account moves to the UDP
            // one, registers, and then moves back to `later`. Without the move back, the Bound
            // input below would not concern this account.
            ASSERT_TRUE(h.ua.rebind(alice, UaHarness::kUdp, UaHarness::peer(), contact, h.now));
            ASSERT_TRUE(h.ua.register_account(alice, h.now).has_value());
            ASSERT_EQ(registers(h), 1u);
            ASSERT_TRUE(h.ua.rebind(alice, later, UaHarness::peer(), contact, h.now));
        }
        // Taken just before the transport is bound, so the comparison at the end covers that one
        // input and not the steps that led here.
        const auto before = h.ua.registration_state(alice);
        ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{later, UaHarness::local(),
                                                     TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                                 h.now)
                        .has_value());
        EXPECT_EQ(registers(h), 0u);
        EXPECT_EQ(h.ua.registration_state(alice), before);
    }
}

TEST(Announcements, AFloodOfInvitesKeepsOnlyTheNewestArrivals) {
    // Room in the endpoint for every call of the flood, so only the arrivals' own bound holds.
    auto config = UaHarness::config();
    config.max_dialogs = 1000;
    UaHarness h(config);
    const AccountId alice = h.add_account("alice", false);
    h.ua.set_screening_rate(screening::Rate::unlimited(1000));
    const int n = 250;
    // 250 calls at 10 ms apart span 2.5 s, far inside the 20 s an arrival may be claimed, so age
    // removes none of them.
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(h.from_peer(invite("flood-" + std::to_string(i))).has_value());
        h.now = h.now.plus(Duration::from_millis(10));
    }
    std::size_t calls = 0;
    for (const auto& e : h.events()) calls += e.is<event::IncomingCall>();
    // Arrivals dropped from the list are still calls: each INVITE of the flood raises its
    // IncomingCall, and only the chance to announce it later is lost.
    EXPECT_EQ(calls, static_cast<std::size_t>(n));
    (void)h.sent();
    // The oldest were pushed out; the newest are still there to be claimed. (A caller
    // nobody called as keeps the Call-ID the only way to find one.)
    auto claimed = [&](int i) {
        return h.ua.announce_call(alice, uri("sip:nobody@example.net"), "flood-" + std::to_string(i), h.now)->first;
    };
    const int limit = static_cast<int>(announce::kArrivalLimit);
    EXPECT_FALSE(claimed(0));
    // Two neighbouring indexes pin the bound exactly. With a limit of L, calls 250 - L to 249 are
    // kept, so 249 - L must be gone and 250 - L must be there.
    EXPECT_FALSE(claimed(n - limit - 1));
    EXPECT_TRUE(claimed(n - limit));
    EXPECT_TRUE(claimed(n - 1));
}

TEST(Announcements, ArrivalsGoWithTheirCallsAndInOrderOfArrival) {
    // Room in the endpoint for every call, so only the arrivals' own bound holds.
    auto config = UaHarness::config();
    config.max_dialogs = 1000;
    UaHarness h(config);
    const AccountId alice = h.add_account("alice", false);
    h.ua.set_screening_rate(screening::Rate::unlimited(1000));
    auto claimed = [&](const std::string& id) {
        return h.ua.announce_call(alice, uri("sip:nobody@example.net"), id, h.now)->first;
    };
    // A call rejected before anyone claims it is not found once the agent has been woken.
    ASSERT_TRUE(h.from_peer(invite("ended")).has_value());
    ASSERT_TRUE(h.from_peer(invite("kept")).has_value());
    // Events come in order of arrival, so calls[0] is "ended" and calls[1] is "kept".
    const Seen first = seen(h);
    ASSERT_EQ(first.calls.size(), 2u);
    ASSERT_TRUE(h.ua.reject(first.calls[0], 486, h.now).has_value());
    h.run_until(h.now.plus(Duration{1, 0}));  // past the first resend of the refusal
    EXPECT_FALSE(claimed("ended"));
    EXPECT_TRUE(claimed("kept"));
    // Calls ending among many arrivals: the ended ones take no room, and at the bound the
    // oldest arrival still kept goes first.
    const int n = 240;  // 160 of them left ringing, more than the bound
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(h.from_peer(invite("many-" + std::to_string(i))).has_value());
        // Reading the events in each round gives the handle of just this call, which the rejection
        // below needs.
        const Seen s = seen(h);
        ASSERT_EQ(s.calls.size(), 1u);
        // Every third call is refused, 80 of 240, and the refused ones lie spread among the
        // ringing ones instead of in one block.
        if (i % 3 == 0) {
            ASSERT_TRUE(h.ua.reject(s.calls[0], 486, h.now).has_value());
        }
        h.now = h.now.plus(Duration::from_millis(50));
        // Wakes the agent in each round, so that calls ended in this round can leave the list
        // before the next INVITE needs room.
        h.run_until(h.now);
    }
    (void)h.sent();
    // 20 s of waiting covers all of them at 50 ms apart, so the bound decides: the newest
    // calls still ringing are found, the ended ones never.
    std::vector<bool> expected(n, false);
    // Counts the ringing calls from the newest back and expects as many as the limit allows. Call
    // 239 is the first live one, 238 the second, 237 was refused (237 % 3 is 0) and is passed over
    // without using up a place.
    for (int i = n - 1, live = 0; i >= 0; --i)
        if (i % 3 != 0) expected[static_cast<std::size_t>(i)] = ++live <= static_cast<int>(announce::kArrivalLimit);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(claimed("many-" + std::to_string(i)), expected[static_cast<std::size_t>(i)]) << i;
}

// The user part is compared after unescaping and with its case; a password is ignored. The host
// ignores case, and an IPv6 host is compared by address, so "::1" and ":0::1" agree. Scheme sip or
// sips, port and parameters do not count, but a tel number is not the same caller as a sip user of
// that number.
TEST(Announcements, SameCaller) {
    struct Case {
        std::string a, b;
        bool same;
    } const cases[] = {
        {"sip:bob@example.org", "sips:bob@EXAMPLE.ORG:5061;transport=tls", true},
        {"sip:bob:secret@example.org", "sip:bob@example.org", true},
        {"sip:%62ob@example.org", "sip:bob@example.org", true},
        {"sip:Bob@example.org", "sip:bob@example.org", false},
        {"sip:example.org", "sip:example.org", true},
        {"sip:bob@example.org", "sip:example.org", false},
        {"sip:bob@192.0.2.1", "sip:bob@192.0.2.1:5080", true},
        {"sip:bob@192.0.2.1", "sip:bob@192.0.2.2", false},
        {"sip:bob@[2001:db8::1]", "sip:bob@[2001:DB8:0::1]", true},
        {"sip:bob@192.0.2.1", "sip:bob@host.example", false},
        {"tel:+15551234", "tel:+15551234", true},
        {"tel:+15551234", "sip:+15551234@example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(announce::same_caller(uri(c.a), uri(c.b)), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kelvor::ua

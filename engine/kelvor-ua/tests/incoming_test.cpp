// Incoming INVITEs: the admission refusals, the identity and hints a call carries, how
// a cancelled call ends, and the records behind calls.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-ua/calls.hpp"

namespace kelvor::ua {
namespace {

using testing::SipRequest;
using testing::status_of;
using testing::UaHarness;
using testing::v4;

// A refused INVITE gets exactly one final response and raises no IncomingCall event; one that is
// taken raises the event and has no final response yet. Replaces is checked for form before the
// lookup: two fields or a missing tag give 400, while a well-formed one that matches no call gives
// 481.
TEST(IncomingRefusals, EachCheckAnswersWithItsStatus) {
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        std::uint16_t status;  // 0: the call is taken
    } cases[] = {
        {{}, 0},
        {{{"Require", "foo"}}, 420},
        {{{"Accept", "text/plain"}}, 406},
        {{{"Accept", "application/sdp;q=0"}}, 406},
        {{{"Accept", "application/sdp;q=0.000, */*"}}, 406},  // the most specific range decides
        {{{"Accept", "application/*;q=0, application/sdp"}}, 0},
        {{{"Accept", "*/*;q=0.5"}}, 0},
        {{{"Replaces", "abc;to-tag=1;from-tag=2"}, {"Replaces", "def;to-tag=1;from-tag=2"}}, 400},
        {{{"Replaces", "abc;to-tag=1"}}, 400},
        {{{"Replaces", "no-such-call;to-tag=1;from-tag=2"}}, 481},
        {{{"Session-Expires", "89;refresher=uac"}}, 422},
        {{{"Session-Expires", "90"}}, 0},
    };
    for (const auto& c : cases) {
        // A new harness for each case keeps calls and queued messages of one case out of the next.
        UaHarness h;
        h.add_account("alice", false);
        SipRequest invite;
        invite.headers = c.headers;
        // This holds for refused INVITEs too, so the outcome has to be read from the responses and
        // events below.
        ASSERT_TRUE(h.from_peer(invite).has_value());
        std::vector<std::uint16_t> finals;
        std::optional<std::string> min_se;
        for (const auto& t : h.sent()) {
            const auto s = status_of(t);
            // Provisional responses are left out, since they do not settle whether the call is
            // taken.
            if (s >= 200) finals.push_back(s);
            if (s == 422) min_se = testing::header_of(t, "Min-SE");
        }
        bool announced = false;
        for (const auto& e : h.events()) announced = announced || e.is<event::IncomingCall>();
        if (c.status == 0) {
            EXPECT_TRUE(finals.empty()) << c.headers.front().second;
            EXPECT_TRUE(announced) << c.headers.front().second;
        } else {
            EXPECT_EQ(finals, std::vector<std::uint16_t>{c.status}) << c.headers.front().second;
            EXPECT_FALSE(announced) << c.headers.front().second;
        }
        if (c.status == 422) {
            // The 422 must tell the caller the smallest interval it may ask for. The table shows
            // the same bound: 89 is refused and 90 is taken.
            EXPECT_EQ(min_se, "90");
        }
    }
}

// The same INVITE is sent to an account without and with trust in the peer. P-Asserted-Identity is
// kept only with trust, whereas the From URI, the privacy request and the answer hint are there
// both times.
TEST(IncomingCalls, IdentityIsTakenOnlyFromATrustedPeer) {
    SipRequest invite;
    invite.header("P-Asserted-Identity", "\"Reception\" <sip:100@pbx>");
    invite.header("Answer-Mode", "Auto");
    invite.header("Privacy", "id");
    for (bool trust : {false, true}) {
        UaHarness h;
        Account a = UaHarness::account("alice", false);
        if (trust) a = std::move(a).with_trust(UaHarness::peer().ip);
        h.ua.add_account(std::move(a));
        ASSERT_TRUE(h.from_peer(invite).has_value());
        // Shared ownership keeps the identity usable after the events that carried it are gone.
        std::shared_ptr<const CallIdentity> id;
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) id = c->identity;
        ASSERT_TRUE(id);
        EXPECT_EQ(id->from_uri, "sip:bob@198.51.100.7");
        EXPECT_EQ(id->caller.trusted, trust);
        EXPECT_EQ(id->caller.asserted.size(), trust ? 1u : 0u);
        EXPECT_EQ(id->answering.trusted, trust);
        // "Auto" reads as a delay of zero, with or without trust. Code that acts on the hint has
        // to look at answering.trusted as well.
        EXPECT_EQ(id->answering.answer_after, std::optional<Duration>(Duration{0, 0}));
        EXPECT_TRUE(id->caller.privacy.id);
    }
    // A trusted address on another port is still the trusted peer; another address is not.
    UaHarness h;
    h.ua.add_account(UaHarness::account("alice", false).with_trust(UaHarness::peer().ip));
    ASSERT_TRUE(h.from_peer(invite, v4(203, 0, 113, 5, 5060)).has_value());
    for (const auto& e : h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) {
            EXPECT_FALSE(c->identity->caller.trusted);
        }
}

// Cancelling produces two responses, 200 for the CANCEL and then 487 for the INVITE, followed by a
// single CallEnded event.
TEST(IncomingCalls, CancelAnswers487BeforeTheCallEndsWithItsReasons) {
    UaHarness h;
    h.add_account("alice", false);
    SipRequest invite;
    ASSERT_TRUE(h.from_peer(invite).has_value());
    CallHandle call{};
    for (const auto& e : h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) call = c->call;
    // Taken while the call is live, because the lookup by handle stops working once the call has
    // ended.
    auto copy = h.ua.call_identity(call);
    ASSERT_TRUE(copy);
    EXPECT_EQ(h.ua.call_direction(call), true);
    // Empties the queue of responses to the INVITE, so that the list below holds only what the
    // CANCEL causes.
    h.sent();
    // A CANCEL is matched to its INVITE by the same branch and call identifiers, so it starts as a
    // copy.
    SipRequest cancel = invite;
    cancel.method = "CANCEL";
    cancel.header("Reason", "SIP;cause=200;text=\"Call completed elsewhere\", SIP;cause=1, Q.850;cause=16");
    ASSERT_TRUE(h.from_peer(cancel).has_value());
    // The 487 is queued before the event is raised: the poll order hands transmits out first.
    std::vector<std::uint16_t> statuses;
    for (const auto& t : h.sent()) statuses.push_back(status_of(t));
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{200, 487}));
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    auto* ended = events[0].get_if<event::CallEnded>();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->reason, CallEndReason::Cancelled);
    // Three reasons arrive and two remain: the first one for each protocol is kept, so
    // "SIP;cause=1" is dropped after the SIP 200.
    ASSERT_EQ(ended->causes.size(), 2u);
    EXPECT_EQ(ended->causes[0], (Reason{"SIP", 200, "Call completed elsewhere"}));
    EXPECT_EQ(ended->causes[1], (Reason{"Q.850", 16, std::nullopt}));
    // The handle is stale; the copy handed out earlier stays whole.
    EXPECT_FALSE(h.ua.call_identity(call));
    EXPECT_EQ(copy->call_id, "call-1@198.51.100.7");
    EXPECT_EQ(copy->from_uri, "sip:bob@198.51.100.7");
}

// mint takes the counter's value, skips handles that are still live and leaves the counter one
// past the result. From 0xFFFFFFFF it passes that live handle, wraps to 0, passes that too and
// returns 1; the next call passes 2 and returns 3. Without the skip, a new call could share a
// handle with a live one.
TEST(CallRecords, HandlesSkipLiveCallsAfterTheCounterWraps) {
    std::map<CallHandle, int> live{{CallHandle{0xFFFF'FFFF}, 1}, {CallHandle{0}, 1}, {CallHandle{2}, 1}};
    std::uint32_t counter = 0xFFFF'FFFF;
    EXPECT_EQ(calls::mint(counter, live), CallHandle{1});
    EXPECT_EQ(calls::mint(counter, live), CallHandle{3});
    std::uint32_t fresh = 7;
    EXPECT_EQ(calls::mint(fresh, std::map<CallHandle, int>{}), CallHandle{7});
    EXPECT_EQ(calls::mint(fresh, std::map<CallHandle, int>{}), CallHandle{8});

    // Two calls one after the other get consecutive handles.
    UaHarness h;
    h.add_account("alice", false);
    SipRequest first, second;
    // Call-ID and branch must both differ from the defaults, so that this is a new call and not a
    // repeat of the first INVITE.
    second.call_id = "call-2@198.51.100.7";
    second.branch = "z9hG4bKfar2";
    ASSERT_TRUE(h.from_peer(first).has_value());
    ASSERT_TRUE(h.from_peer(second).has_value());
    std::vector<CallHandle> handles;
    for (const auto& e : h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) handles.push_back(c->call);
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[1].value, handles[0].value + 1);
}

// The table holds at most 32 ended calls, which bounds its memory however many calls end. Adding a
// known handle overwrites its entry and uses no new place, so handle 1 survives the second add of
// 5 and leaves only when 33 arrives.
TEST(CallRecords, TheThirtyThirdEndedCallEvictsTheFirst) {
    calls::EndedCalls table;
    for (std::uint32_t i = 1; i <= 32; ++i) table.add(CallHandle{i}, {nullptr, AccountId{1}, true});
    EXPECT_EQ(table.size(), 32u);
    table.add(CallHandle{5}, {nullptr, AccountId{2}, false});  // replaced in place, nothing pushed out
    ASSERT_NE(table.find(CallHandle{1}), nullptr);
    EXPECT_EQ(table.find(CallHandle{5})->account, AccountId{2});
    table.add(CallHandle{33}, {nullptr, AccountId{1}, true});
    EXPECT_EQ(table.size(), 32u);
    EXPECT_EQ(table.find(CallHandle{1}), nullptr);
    EXPECT_NE(table.find(CallHandle{2}), nullptr);
    EXPECT_NE(table.find(CallHandle{33}), nullptr);
    // A flood keeps the bound.
    for (std::uint32_t i = 100; i < 10'100; ++i) table.add(CallHandle{i}, {nullptr, AccountId{1}, true});
    EXPECT_EQ(table.size(), 32u);
    EXPECT_NE(table.find(CallHandle{10'099}), nullptr);
}

// Sender and far address must both be known and equal, port included, so 5062 does not match 5060.
// The last case matters because two empty optionals compare equal: a plain == would allow the
// takeover.
TEST(CallRecords, ReplacesNeedsAKnownSenderAtTheCallsAddress) {
    const SocketAddr far = v4(198, 51, 100, 7, 5060);
    const struct {
        std::optional<SocketAddr> sender, far_address;
        bool ok;
    } cases[] = {
        {far, far, true},
        {v4(198, 51, 100, 7, 5062), far, false},
        {v4(203, 0, 113, 1, 5060), far, false},
        {std::nullopt, far, false},
        {far, std::nullopt, false},
        {std::nullopt, std::nullopt, false},  // an unknown source never takes over a call
    };
    for (const auto& c : cases) EXPECT_EQ(calls::replaces_authorised(c.sender, c.far_address), c.ok);
    // Spaces around parameters are dropped, and early-only is a flag without a value. A tag
    // without a value, as in the last check, makes the whole field invalid.
    auto r = calls::replaces_of("abc@h; to-tag=t1 ;from-tag=f1;early-only");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->call_id, "abc@h");
    EXPECT_EQ(r->to_tag, "t1");
    EXPECT_EQ(r->from_tag, "f1");
    EXPECT_TRUE(r->early_only);
    EXPECT_FALSE(calls::replaces_of("abc;to-tag;from-tag=1"));
}

}  // namespace
}  // namespace kelvor::ua

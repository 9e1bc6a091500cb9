// Outgoing calls and the far end's answers: progress, the 2xx and its ACK, CANCEL and
// its race with a 2xx, 422 and 3xx retries, challenges, forks and late offers.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "call_harness.hpp"
#include "kelvor-core/auth/credentials.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

struct Outgoing {
    UaHarness h;
    AccountId account{};
    CallHandle call{};
    std::string invite;  // the last INVITE sent
    std::optional<TransportId> stream;  // answers come on it when set

    explicit Outgoing(bool with_offer = true, std::string_view target = "sip:bob@example.org",
                      bool follow = true, bool keep_all = false, bool credentials = false) {
        Account a = UaHarness::account("alice", false);
        if (credentials) a = std::move(a).with_credentials(Credentials("alice", "secret"));
        account = h.ua.add_account(std::move(a));
        auto c = OutgoingCall::to(target);
        EXPECT_TRUE(c.has_value());
        OutgoingCall out = std::move(*c);
        if (with_offer) out = std::move(out).with_offer(our_sdp());
        if (target.starts_with("sips:")) {
            // A sips call goes over TLS only.
            const TransportId tls{2};
            EXPECT_TRUE(h.ua.receive(NetworkInput::Bound{tls, UaHarness::local(), TransportProtocol{TransportProtocol::Tls},
                                                         UaHarness::peer()},
                                     h.now)
                            .has_value());
            out.destination = NextHop{tls, UaHarness::peer()};
            stream = tls;
        }
        out.follow_redirects = follow;
        out.keep_all_forks = keep_all;
        auto placed = h.ua.call(account, out, h.now);
        EXPECT_TRUE(placed.has_value()) << placed.error().message();
        call = *placed;
        take_invite();
        h.events();
    }
    // The INVITE among what was sent since, if one went.
    bool take_invite() {
        auto invites = requests_in(h.sent(), "INVITE");
        if (invites.empty()) return false;
        invite = invites.back();
        return true;
    }
    void answer(std::uint16_t status, std::string_view tag = "bob1",
                const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view sdp = {}) {
        const std::string bytes = answer_to(invite, status, tag, headers, sdp);
        if (stream) EXPECT_TRUE(h.ua.receive(NetworkInput::Stream{*stream, bytes}, h.now).has_value());
        else EXPECT_TRUE(h.from_peer(bytes).has_value());
    }
};

TEST(OutgoingCalls, ProvisionalAnswersMoveTheCallAndTheTwoHundredIsAcknowledged) {
    const struct {
        std::uint16_t status;
        bool sdp;
        CallState state;
    } progress[] = {
        {180, false, CallState::Ringing},
        {183, true, CallState::EarlyMedia},
        {181, false, CallState::Ringing},
        {182, false, CallState::Ringing},
    };
    Outgoing o;
    for (const auto& p : progress) {
        o.answer(p.status, "bob1", {}, p.sdp ? offer_sdp() : std::string_view{});
        auto events = events_of<event::CallProgress>(o.h.events());
        ASSERT_EQ(events.size(), 1u) << p.status;
        EXPECT_EQ(events[0].state, p.state) << p.status;
        EXPECT_EQ(events[0].status.code, p.status);
        EXPECT_FALSE(events[0].answer_wanted);
        EXPECT_EQ(o.h.ua.call_state(o.call), p.state);
    }
    ASSERT_TRUE(o.h.ua.call_dialog(o.call).has_value());

    o.answer(200, "bob1", {}, offer_sdp());
    auto acks = requests_in(o.h.sent(), "ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(body_of(acks[0]).empty());
    auto confirmed = events_of<event::CallConfirmed>(o.h.events());
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_FALSE(confirmed[0].answer_wanted);  // the INVITE carried the offer
    EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Confirmed);
    // A repeated 2xx is answered with the same ACK and raises nothing.
    o.answer(200, "bob1", {}, offer_sdp());
    EXPECT_EQ(requests_in(o.h.sent(), "ACK").size(), 1u);
    EXPECT_TRUE(o.h.events().empty());

    ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value());
    auto byes = requests_in(o.h.sent(), "BYE");
    ASSERT_EQ(byes.size(), 1u);
    auto ended = events_of<event::CallEnded>(o.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
    // The BYE's answer and the end of every transaction of the call stay with the call:
    // nothing reaches the application as unclaimed.
    ASSERT_TRUE(o.h.from_peer(answer_to(byes[0], 200, "")).has_value());
    o.h.run_until(o.h.now.plus(Duration{64, 0}));
    for (const auto& e : o.h.events()) ADD_FAILURE() << debug_name(e);
}

// Some far ends (softphones among them) send their 180 with a To tag and no Contact: no
// early dialog can be made from it, yet the caller must still hear that it rings.
TEST(OutgoingCalls, AProvisionalWithoutContactStillReportsItsProgress) {
    const struct {
        std::uint16_t status;
        CallState state;
    } cases[] = {
        {180, CallState::Ringing},
        {183, CallState::EarlyMedia},
    };
    for (const auto& c : cases) {
        Outgoing o;
        std::string bytes = answer_to(o.invite, c.status, "bob1", {},
                                      c.status == 183 ? offer_sdp() : std::string_view{});
        const auto contact = bytes.find("Contact: ");
        ASSERT_NE(contact, std::string::npos);
        bytes.erase(contact, bytes.find("\r\n", contact) + 2 - contact);
        ASSERT_TRUE(o.h.from_peer(bytes).has_value());
        auto events = events_of<event::CallProgress>(o.h.events());
        ASSERT_EQ(events.size(), 1u) << c.status;
        EXPECT_EQ(events[0].state, c.state) << c.status;
        EXPECT_EQ(events[0].status.code, c.status);
        EXPECT_EQ(o.h.ua.call_state(o.call), c.state) << c.status;

        // The 200 that follows, with its Contact, makes the call as usual.
        o.answer(200, "bob1", {}, offer_sdp());
        EXPECT_EQ(requests_in(o.h.sent(), "ACK").size(), 1u) << c.status;
        EXPECT_EQ(events_of<event::CallConfirmed>(o.h.events()).size(), 1u) << c.status;
        EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Confirmed) << c.status;
    }
}

TEST(OutgoingCalls, AnInviteWithoutOfferIsAcknowledgedOnlyWithTheAnswer) {
    Outgoing o(false);
    o.answer(200, "bob1", {}, offer_sdp());
    EXPECT_TRUE(requests_in(o.h.sent(), "ACK").empty());
    auto confirmed = events_of<event::CallConfirmed>(o.h.events());
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_TRUE(confirmed[0].answer_wanted);
    ASSERT_TRUE(o.h.ua.answer_late_offer(o.call, our_sdp(), o.h.now).has_value());
    auto acks = requests_in(o.h.sent(), "ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(body_of(acks[0]), our_sdp());
    EXPECT_TRUE(o.h.ua.has_described(o.call));
    // Answered once; a second answer has nothing to go with.
    EXPECT_TRUE(o.h.ua.answer_late_offer(o.call, our_sdp(), o.h.now).error().is<UaError::WrongState>());
}

TEST(OutgoingCalls, AReliableProvisionalWithTheOfferWaitsForTheAnswerInItsPrack) {
    for (bool offered : {true, false}) {
        Outgoing o(offered);
        o.answer(183, "bob1", {{"Require", "100rel"}, {"RSeq", "1"}}, offer_sdp());
        auto progress = events_of<event::CallProgress>(o.h.events());
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0].answer_wanted, !offered);
        auto pracks = requests_in(o.h.sent(), "PRACK");
        if (offered) {
            ASSERT_EQ(pracks.size(), 1u);
            EXPECT_TRUE(body_of(pracks[0]).empty());
            EXPECT_EQ(field_of(pracks[0], "RAck"), "1 1 INVITE");
            EXPECT_TRUE(o.h.ua.answer_late_offer(o.call, our_sdp(), o.h.now).error().is<UaError::WrongState>());
            continue;
        }
        EXPECT_TRUE(pracks.empty());
        ASSERT_TRUE(o.h.ua.answer_late_offer(o.call, our_sdp(), o.h.now).has_value());
        pracks = requests_in(o.h.sent(), "PRACK");
        ASSERT_EQ(pracks.size(), 1u);
        EXPECT_EQ(body_of(pracks[0]), our_sdp());
        EXPECT_TRUE(o.h.ua.has_described(o.call));
    }
}

// Hanging up while the far end's offer in its 2xx waits for our answer: the ACK answers
// it by refusing every stream, so the BYE ends a dialog whose handshake is complete.
TEST(OutgoingCalls, HangingUpWithAnUnansweredOfferInTheTwoHundredAcksThenByes) {
    Outgoing o(false);
    o.answer(200, "bob1", {}, offer_sdp());
    o.h.sent();
    ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value());
    const auto sent = o.h.sent();
    std::vector<std::string> order;
    for (const auto& r : requests_in(sent)) order.push_back(r.substr(0, r.find(' ')));
    EXPECT_EQ(order, (std::vector<std::string>{"ACK", "BYE"}));
    auto acks = requests_in(sent, "ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(body_of(acks[0]).find("m=audio 0 RTP/AVP 0"), std::string::npos);
}

TEST(OutgoingCalls, HangingUpBeforeAnAnswerCancelsOnceAndTheCallEndsCancelled) {
    Outgoing o;
    o.answer(180);
    o.h.events();
    ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value());
    EXPECT_EQ(requests_in(o.h.sent(), "CANCEL").size(), 1u);
    EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Terminating);
    // Hanging up again is no error and sends nothing.
    ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value());
    EXPECT_TRUE(requests_in(o.h.sent(), "CANCEL").empty());
    // A provisional after the CANCEL leaves the call ending.
    o.answer(183, "bob1", {}, offer_sdp());
    EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Terminating);
    o.answer(487);
    auto ended = events_of<event::CallEnded>(o.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::Cancelled);
    // The end carries the 487 as its final response.
    ASSERT_TRUE(ended[0].status.has_value());
    EXPECT_EQ(ended[0].status->code, 487);
    EXPECT_TRUE(ended[0].response.has_value());
    EXPECT_FALSE(o.h.ua.call_state(o.call).has_value());
}

// A CANCEL the far end never answers, with no final answer to the INVITE either, does
// not keep the call for ever: 64*T1 after the CANCEL went the INVITE is given up and the
// call ends, once, as unreachable. A final answer before then ends it as it says, and a
// provisional after the CANCEL does not put the give-up off.
TEST(OutgoingCalls, ACancelWithoutAnyAnswerEndsTheCallAfterSixtyFourT1) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> provisional_ms;  // a 183 this long after the CANCEL
        std::optional<std::uint64_t> final_ms;  // a 487 this long after the CANCEL
        std::uint64_t ended_ms;  // when the call's end is seen
        CallEndReason reason;
    } cases[] = {
        {"nothing more", std::nullopt, std::nullopt, 32'000, CallEndReason::Unreachable},
        {"a 183 at 10 s", 10'000, std::nullopt, 32'000, CallEndReason::Unreachable},
        {"a 487 at 31 s", std::nullopt, 31'000, 31'000, CallEndReason::Cancelled},
    };
    for (const auto& c : cases) {
        Outgoing o;
        o.answer(100, "");
        o.h.events();
        ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value()) << c.name;
        ASSERT_EQ(requests_in(o.h.sent(), "CANCEL").size(), 1u) << c.name;
        const Instant cancelled = o.h.now;
        std::vector<event::CallEnded> ended;
        auto run_to = [&](std::uint64_t ms) {
            o.h.run_until(cancelled.plus(Duration::from_millis(ms)));
            auto more = events_of<event::CallEnded>(o.h.events());
            ended.insert(ended.end(), more.begin(), more.end());
        };
        if (c.provisional_ms) {
            run_to(*c.provisional_ms);
            o.answer(183, "bob1", {}, offer_sdp());
        }
        run_to(c.ended_ms - 1);
        if (c.final_ms) {
            EXPECT_TRUE(ended.empty()) << c.name;
            o.answer(487);
        }
        run_to(c.ended_ms - 1);
        if (!c.final_ms) {
            EXPECT_TRUE(ended.empty()) << c.name;
        }
        run_to(c.ended_ms);
        run_to(120'000);
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(ended[0].reason, c.reason) << c.name;
        EXPECT_FALSE(o.h.ua.call_state(o.call).has_value()) << c.name;
    }
}

// A 2xx no call can be made of (From, To or Call-ID that do not read, a new branch with no
// Contact) is not the INVITE's answer: nothing acknowledges it and the call stays
// unanswered, so hanging up cancels the INVITE, and with no final answer the call ends
// 64*T1 after the CANCEL, as any unanswered CANCEL's does.
TEST(OutgoingCalls, AnAnswerThatMakesNoDialogLeavesTheCallToBeCancelled) {
    const auto twice = [](std::string_view name) {
        return [name](std::string m) {
            const std::string line = "\r\n" + std::string(name) + ": ";
            const auto at = m.find(line);
            if (at != std::string::npos) m.insert(at + line.size(), std::string(name) + ": ");
            return m;
        };
    };
    const struct {
        const char* name;
        const char* tag;
        std::function<std::string(std::string)> spoil;
    } cases[] = {
        {"From named twice", "bob1", twice("From")},
        {"To named twice", "bob1", twice("To")},
        {"Call-ID named twice", "bob1", twice("Call-ID")},
        {"a new branch without Contact", "bob2",
         [](std::string m) {
             const auto at = m.find("\r\nContact: ");
             if (at != std::string::npos) m.erase(at, m.find("\r\n", at + 2) - at);
             return m;
         }},
    };
    for (const auto& c : cases) {
        Outgoing o;
        o.answer(183, "bob1", {}, offer_sdp());
        o.h.events();
        o.h.sent();
        const std::string answer = c.spoil(answer_to(o.invite, 200, c.tag, {}, offer_sdp()));
        ASSERT_NE(answer, answer_to(o.invite, 200, c.tag, {}, offer_sdp())) << c.name;
        for (int copy = 0; copy < 2; ++copy) (void)o.h.from_peer(answer);
        EXPECT_TRUE(requests_in(o.h.sent(), "ACK").empty()) << c.name;
        EXPECT_TRUE(events_of<event::CallConfirmed>(o.h.events()).empty()) << c.name;
        EXPECT_EQ(o.h.ua.call_state(o.call), CallState::EarlyMedia) << c.name;

        ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value()) << c.name;
        EXPECT_EQ(requests_in(o.h.sent(), "CANCEL").size(), 1u) << c.name;
        const Instant cancelled = o.h.now;
        o.h.run_until(cancelled.plus(Duration::from_millis(32'000)));
        auto ended = events_of<event::CallEnded>(o.h.events());
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(ended[0].reason, CallEndReason::Unreachable) << c.name;
        EXPECT_FALSE(o.h.ua.call_state(o.call).has_value()) << c.name;
    }
}

// A 2xx that crosses this end's CANCEL makes a call nobody wants: it is acknowledged and
// ended with a BYE at once, with or without an offer in the INVITE.
TEST(OutgoingCalls, ATwoHundredCrossingTheCancelIsAcknowledgedThenEndedWithBye) {
    for (bool offered : {true, false}) {
        Outgoing o(offered);
        o.answer(180);
        ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value());
        o.h.sent();
        o.h.events();
        o.answer(200, "bob1", {}, offer_sdp());
        const auto sent = o.h.sent();
        std::vector<std::string> order;
        for (const auto& r : requests_in(sent)) order.push_back(r.substr(0, r.find(' ')));
        EXPECT_EQ(order, (std::vector<std::string>{"ACK", "BYE"})) << offered;
        auto acks = requests_in(sent, "ACK");
        ASSERT_EQ(acks.size(), 1u);
        // Without an offer of ours the ACK answers theirs, refusing every stream.
        if (!offered) {
            EXPECT_NE(body_of(acks[0]).find("m=audio 0 RTP/AVP 0"), std::string::npos) << acks[0];
        }
        auto events = o.h.events();
        EXPECT_EQ(events_of<event::CallConfirmed>(events).size(), 1u);
        auto ended = events_of<event::CallEnded>(events);
        ASSERT_EQ(ended.size(), 1u) << offered;
        EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
        EXPECT_FALSE(o.h.ua.call_state(o.call).has_value());
    }
}

TEST(OutgoingCalls, A422IsRetriedOnceWithTheLargerSessionInterval) {
    const struct {
        std::string min_se;
        std::string resent;  // Session-Expires of the second INVITE; empty: not resent
        std::optional<std::string> resent_min_se;  // its Min-SE: only above the floor
    } cases[] = {
        {"120", "120", "120"},
        {"60", "90", std::nullopt},  // never below the floor
        {"1800;foo=bar", "1800", "1800"},
        {"3600", "3600", "3600"},  // above the account's own interval
        {"soon", "", std::nullopt},
    };
    for (const auto& c : cases) {
        Outgoing o;
        EXPECT_EQ(field_of(o.invite, "Session-Expires"), "1800");
        EXPECT_EQ(field_of(o.invite, "CSeq"), "1 INVITE");
        const std::string call_id = field_of(o.invite, "Call-ID").value_or("");
        o.answer(422, "", {{"Min-SE", c.min_se}});
        if (c.resent.empty()) {
            EXPECT_FALSE(o.take_invite()) << c.min_se;
            auto ended = events_of<event::CallEnded>(o.h.events());
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(422)));
            continue;
        }
        ASSERT_TRUE(o.take_invite()) << c.min_se;
        EXPECT_EQ(field_of(o.invite, "Session-Expires"), c.resent) << c.min_se;
        EXPECT_EQ(field_of(o.invite, "Min-SE"), c.resent_min_se) << c.min_se;
        EXPECT_EQ(field_of(o.invite, "CSeq"), "2 INVITE");
        EXPECT_EQ(field_of(o.invite, "Call-ID"), call_id);
        EXPECT_TRUE(o.h.events().empty());
        // A second 422 is not chased.
        o.answer(422, "", {{"Min-SE", "3600"}});
        EXPECT_FALSE(o.take_invite());
        auto ended = events_of<event::CallEnded>(o.h.events());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(422)));
    }
}

TEST(OutgoingCalls, AfterA422ATwoHundredWithoutSessionExpiresKeepsTheRaisedInterval) {
    // The far end takes nothing below 3600 s, more than the account's 1800 s: the timer
    // runs on what the resent INVITE asked, refreshing at its half.
    for (const char* given : {"", "3600;refresher=uac"}) {
        SCOPED_TRACE(given);
        Outgoing o;
        o.answer(422, "", {{"Min-SE", "3600"}});
        ASSERT_TRUE(o.take_invite());
        std::vector<std::pair<std::string, std::string>> fields{{"Allow", "INVITE, ACK, BYE, UPDATE"}};
        if (*given) fields.insert(fields.end(), {{"Session-Expires", given}, {"Require", "timer"}});
        o.answer(200, "bob1", fields, offer_sdp());
        EXPECT_EQ(events_of<event::CallConfirmed>(o.h.events()).size(), 1u);
        o.h.sent();
        const Instant start = o.h.now;
        o.h.run_until(start.plus(Duration{1799, 0}));
        EXPECT_TRUE(requests_in(o.h.sent(), "UPDATE").empty());
        o.h.run_until(start.plus(Duration{1800, 0}));
        auto refreshes = requests_in(o.h.sent(), "UPDATE");
        ASSERT_EQ(refreshes.size(), 1u);
        EXPECT_EQ(field_of(refreshes[0], "Session-Expires"), "3600;refresher=uac");
    }
}

TEST(OutgoingCalls, RedirectionsAreFollowedInPreferenceOrderWithoutHeadersOrMethod) {
    Outgoing o;
    o.answer(302, "", {{"Contact", "<sip:slow@example.org;method=INVITE?Subject=hi>;q=0.5, <sip:fast@example.org>;q=0.9"},
                       {"Contact", "<mailto:bob@example.org>, <tel:+15551234>;q=0.7"}});
    ASSERT_TRUE(o.take_invite());
    EXPECT_EQ(request_line(o.invite), "INVITE sip:fast@example.org SIP/2.0");
    EXPECT_EQ(field_of(o.invite, "To"), "<sip:bob@example.org>");  // whom the user called
    EXPECT_EQ(field_of(o.invite, "CSeq"), "2 INVITE");
    EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Calling);
    // Nothing new in the next 3xx: the next learned target goes.
    o.answer(302, "", {{"Contact", "<sip:fast@example.org>"}});
    ASSERT_TRUE(o.take_invite());
    EXPECT_EQ(request_line(o.invite), "INVITE tel:+15551234 SIP/2.0");
    o.answer(301, "", {{"Contact", "<sip:bob@example.org>"}});  // the placed target, already tried
    ASSERT_TRUE(o.take_invite());
    EXPECT_EQ(request_line(o.invite), "INVITE sip:slow@example.org SIP/2.0");
    o.answer(486);
    auto ended = events_of<event::CallEnded>(o.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
    EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(486)));
}

TEST(OutgoingCalls, RedirectionsThatMayNotBeFollowedEndTheCall) {
    const struct {
        const char* what;
        std::string_view target;
        bool follow;
        std::uint16_t status;
        std::string contact;
    } cases[] = {
        {"following is off", "sip:bob@example.org", false, 302, "<sip:carol@example.org>"},
        {"sips never goes down to sip", "sips:bob@example.org", true, 302, "<sip:carol@example.org>, <tel:+1555>"},
        {"380 is never followed", "sip:bob@example.org", true, 380, "<sip:carol@example.org>"},
        {"nothing callable", "sip:bob@example.org", true, 302, "<mailto:carol@example.org>, <http://x.example>"},
    };
    for (const auto& c : cases) {
        Outgoing o(true, c.target, c.follow);
        o.answer(c.status, "", {{"Contact", c.contact}});
        EXPECT_FALSE(o.take_invite()) << c.what;
        auto ended = events_of<event::CallEnded>(o.h.events());
        ASSERT_EQ(ended.size(), 1u) << c.what;
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(c.status))) << c.what;
    }
    // A sips call follows a sips target.
    Outgoing secure(true, "sips:bob@example.org");
    secure.answer(302, "", {{"Contact", "<sip:carol@example.org>, <sips:dave@example.org>"}});
    ASSERT_TRUE(secure.take_invite());
    EXPECT_EQ(request_line(secure.invite), "INVITE sips:dave@example.org SIP/2.0");
}

TEST(OutgoingCalls, AtMostEightRedirectedInvitesAreSent) {
    Outgoing o;
    int redirected = 0;
    for (int i = 0; i < 12; ++i) {
        o.answer(302, "", {{"Contact", "<sip:hop" + std::to_string(i) + "@example.org>"}});
        if (!o.take_invite()) break;
        ++redirected;
    }
    EXPECT_EQ(redirected, 8);
    EXPECT_EQ(events_of<event::CallEnded>(o.h.events()).size(), 1u);
}

// Replaces against this end's own early dialog: taken while the call rings, refused 603
// once it is being hung up.
TEST(OutgoingCalls, ReplacesOfAnEarlyOutgoingCallDependsOnItsState) {
    for (bool hung_up : {false, true}) {
        Outgoing o;
        o.answer(180, "bob1");
        o.h.events();
        if (hung_up) {
            ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value());
        }
        o.h.sent();
        SipRequest replacing;
        replacing.call_id = "call-9@198.51.100.7";
        replacing.branch = "z9hG4bKrep9";
        replacing.header("Replaces", field_of(o.invite, "Call-ID").value_or("") +
                                         ";to-tag=" + tag_of(field_of(o.invite, "From").value_or("")) +
                                         ";from-tag=bob1");
        ASSERT_TRUE(o.h.from_peer(replacing).has_value());
        std::vector<std::uint16_t> finals;
        for (auto s : o.h.statuses())
            if (s >= 200) finals.push_back(s);
        if (hung_up) {
            EXPECT_EQ(finals, std::vector<std::uint16_t>{603});
        } else {
            EXPECT_TRUE(finals.empty());
            EXPECT_EQ(events_of<event::IncomingCall>(o.h.events()).size(), 1u);
        }
    }
}

TEST(OutgoingCalls, AFloodOfContactsOrForksStaysBounded) {
    Outgoing o;
    std::vector<std::pair<std::string, std::string>> contacts;
    for (int f = 0; f < 10; ++f) {
        std::string value;
        for (int i = 0; i < 100; ++i)
            value += (i ? ", " : "") + std::string("<sip:t") + std::to_string(f * 100 + i) + "@example.org>";
        contacts.emplace_back("Contact", value);
    }
    o.answer(302, "", contacts);
    ASSERT_TRUE(o.take_invite());
    EXPECT_EQ(request_line(o.invite), "INVITE sip:t0@example.org SIP/2.0");
    int redirected = 1;
    for (int i = 0; i < 20; ++i) {
        o.answer(302, "", contacts);
        if (!o.take_invite()) break;
        ++redirected;
    }
    EXPECT_EQ(redirected, 8);

    // A proxy forking into hundreds of early dialogs: the calls stay within the dialog limit.
    Outgoing forks;
    for (int i = 0; i < 400; ++i) forks.answer(180, "branch" + std::to_string(i));
    const std::size_t calls = forks.h.ua.calls().size();
    EXPECT_GT(calls, 1u);
    EXPECT_LE(calls, EndpointConfig{}.max_dialogs);
}

TEST(OutgoingCalls, AChallengeIsAnsweredWithTheAccountsCredentialsElseEndsTheCall) {
    for (bool credentials : {true, false}) {
        Outgoing o(true, "sip:bob@example.org", true, false, credentials);
        o.answer(407, "", {{"Proxy-Authenticate", "Digest realm=\"example.org\", nonce=\"n1\", algorithm=MD5"}});
        if (!credentials) {
            EXPECT_FALSE(o.take_invite());
            auto ended = events_of<event::CallEnded>(o.h.events());
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
            EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(407)));
            continue;
        }
        ASSERT_TRUE(o.take_invite());
        EXPECT_TRUE(field_of(o.invite, "Proxy-Authorization").has_value()) << o.invite;
        EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Calling);
        auto events = o.h.events();
        EXPECT_TRUE(events_of<event::CallEnded>(events).empty());
        o.answer(200, "bob1", {}, offer_sdp());
        EXPECT_EQ(requests_in(o.h.sent(), "ACK").size(), 1u);
        EXPECT_EQ(events_of<event::CallConfirmed>(o.h.events()).size(), 1u);
    }
}

TEST(OutgoingForks, TheFirstTwoHundredKeepsItsBranchAndTheOthersLose) {
    Outgoing o;
    o.answer(180, "branchA");
    o.answer(183, "branchB", {}, offer_sdp());
    auto events = o.h.events();
    auto forked = events_of<event::CallForked>(events);
    ASSERT_EQ(forked.size(), 1u);
    EXPECT_EQ(forked[0].call, o.call);
    const CallHandle b = forked[0].sibling;
    EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Ringing);
    EXPECT_EQ(o.h.ua.call_state(b), CallState::EarlyMedia);
    // A further answer on B reaches the sibling without a new fork.
    o.answer(180, "branchB");
    EXPECT_TRUE(events_of<event::CallForked>(o.h.events()).empty());
    EXPECT_EQ(o.h.ua.call_state(b), CallState::Ringing);

    o.answer(200, "branchB", {}, offer_sdp());
    events = o.h.events();
    auto confirmed = events_of<event::CallConfirmed>(events);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].call, b);
    auto ended = events_of<event::CallEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, o.call);
    EXPECT_EQ(ended[0].reason, CallEndReason::ForkLost);
    EXPECT_EQ(requests_in(o.h.sent(), "ACK").size(), 1u);
    // A late provisional of A reaches nobody; a late 2xx of A is acknowledged and ended.
    o.answer(180, "branchA");
    EXPECT_TRUE(o.h.events().empty());
    o.answer(200, "branchA", {}, offer_sdp());
    const auto sent = o.h.sent();
    EXPECT_EQ(requests_in(sent, "ACK").size(), 1u);
    auto byes = requests_in(sent, "BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(field_of(byes[0], "Reason"), "SIP;cause=200;text=\"Call completed elsewhere\"");
    EXPECT_TRUE(o.h.events().empty());
    EXPECT_EQ(o.h.ua.calls(), std::vector<CallHandle>{b});
}

TEST(OutgoingForks, WithKeepAllBothBranchesBecomeCalls) {
    Outgoing o(true, "sip:bob@example.org", true, true);
    o.answer(200, "branchA", {}, offer_sdp());
    o.answer(200, "branchB", {}, offer_sdp());
    auto events = o.h.events();
    auto forked = events_of<event::CallForked>(events);
    ASSERT_EQ(forked.size(), 1u);
    EXPECT_EQ(events_of<event::CallConfirmed>(events).size(), 2u);
    EXPECT_TRUE(events_of<event::CallEnded>(events).empty());
    EXPECT_EQ(requests_in(o.h.sent(), "ACK").size(), 2u);
    EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Confirmed);
    EXPECT_EQ(o.h.ua.call_state(forked[0].sibling), CallState::Confirmed);
    EXPECT_NE(o.h.ua.call_dialog(o.call), o.h.ua.call_dialog(forked[0].sibling));
}

// A losing branch's 2xx to an INVITE without offer carries an offer that must be answered
// before the BYE can end it: the ACK answers by refusing every stream.
TEST(OutgoingForks, ALosingBranchOfAnInviteWithoutOfferIsAnsweredRefusedThenEnded) {
    Outgoing o(false);
    o.answer(200, "branchA", {}, offer_sdp());
    ASSERT_TRUE(o.h.ua.answer_late_offer(o.call, our_sdp(), o.h.now).has_value());
    o.h.sent();
    o.h.events();
    o.answer(200, "branchB", {}, offer_sdp());
    const auto sent = o.h.sent();
    auto acks = requests_in(sent, "ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(body_of(acks[0]), crlf("v=0\no=- 0 0 IN IP4 0.0.0.0\ns=-\nc=IN IP4 0.0.0.0\nt=0 0\nm=audio 0 RTP/AVP 0\n"));
    EXPECT_EQ(requests_in(sent, "BYE").size(), 1u);
    EXPECT_EQ(o.h.ua.calls(), std::vector<CallHandle>{o.call});
}

}  // namespace
}  // namespace kelvor::ua

// Incoming calls with their dialogs: ringing, answering and the ACK, the far end's BYE,
// Replaces against a live call, refusals and redirections, and hanging up in each state.
#include <gtest/gtest.h>

#include <set>

#include "call_harness.hpp"
#include "kelvor-ua/reason.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// An incoming call from the far end, announced and with nothing left to read.
struct Incoming {
    UaHarness h;
    SipRequest invite;
    CallHandle call{};
    // Empty until answer() reads it from the 200. in_dialog() puts it in the To field, so requests
    // built before the answer would name no dialog.
    std::string our_tag;

    // Without an offer the INVITE has no body, and our 200 then has to bring the offer.
    explicit Incoming(bool with_offer = true) {
        h.add_account("alice", false);
        if (with_offer) invite.with_body("application/sdp", lf(offer_sdp()));
        EXPECT_TRUE(h.from_peer(invite).has_value());
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) call = c->call;
        // Throws away what the INVITE itself caused to be sent, so tests count only the responses
        // they provoke.
        h.sent();
    }
    // Answers and returns the 200 it sent.
    std::string answer(std::optional<std::string_view> sdp = our_sdp()) {
        EXPECT_TRUE(h.ua.answer(call, sdp, h.now).has_value());
        auto responses = responses_in(h.sent());
        EXPECT_EQ(responses.size(), 1u);
        // EXPECT does not stop the function, so an empty list has to be caught before it is
        // indexed.
        if (responses.empty()) return {};
        our_tag = tag_of(field_of(responses[0], "To").value_or(""));
        return responses[0];
    }
    // Starts from the INVITE so that Call-ID and From, with the far end's tag, stay the same;
    // these and our tag are what identify the dialog. The copied offer is removed, or an ACK or
    // BYE would seem to carry a session.
    SipRequest in_dialog(std::string method, std::uint32_t cseq, std::string branch) const {
        SipRequest r = invite;
        r.method = std::move(method);
        r.cseq = cseq;
        r.branch = std::move(branch);
        r.to = "<sip:alice@192.0.2.10>;tag=" + our_tag;
        r.content_type.clear();
        r.body.clear();
        return r;
    }
    // SIP ties an ACK to its INVITE by the CSeq number, hence 1 again. The ACK for a 2xx is a
    // transaction of its own and so has its own branch.
    SipRequest ack() const { return in_dialog("ACK", 1, "z9hG4bKack1"); }
    // Takes the call to Confirmed and reads away all events and messages, so a test can go on from
    // a quiet agent.
    void confirm() {
        answer();
        EXPECT_TRUE(h.from_peer(ack()).has_value());
        h.events();
        h.sent();
    }
};

TEST(IncomingDialogs, TheFirstAckConfirmsOnceAndAByeEndsTheCallAsRemoteHangup) {
    Incoming in;
    ASSERT_TRUE(in.h.ua.ring(in.call, std::nullopt, in.h.now).has_value());
    EXPECT_EQ(in.h.ua.call_state(in.call), CallState::Ringing);
    EXPECT_EQ(in.h.statuses(), std::vector<std::uint16_t>{180});
    const std::string ok = in.answer();
    EXPECT_EQ(field_of(ok, "Supported"), "timer");
    EXPECT_EQ(field_of(ok, "Contact"), "<sip:alice@192.0.2.10>");
    EXPECT_EQ(body_of(ok), our_sdp());
    // Answered, but only the ACK makes the call.
    EXPECT_EQ(in.h.ua.call_state(in.call), CallState::Ringing);
    EXPECT_TRUE(events_of<event::CallConfirmed>(in.h.events()).empty());
    // The 200 has gone out but the state still says ringing, and a second answer is refused with
    // that state in its sentence.
    EXPECT_EQ(in.h.ua.answer(in.call, our_sdp(), in.h.now).error().message(), "the call is ringing");

    ASSERT_TRUE(in.h.from_peer(in.ack()).has_value());
    auto confirmed = events_of<event::CallConfirmed>(in.h.events());
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].call, in.call);
    // The offer came in the INVITE and the answer went out in the 200, so the ACK leaves no
    // session to be answered.
    EXPECT_FALSE(confirmed[0].answer_wanted);
    EXPECT_EQ(in.h.ua.call_state(in.call), CallState::Confirmed);
    ASSERT_TRUE(in.h.ua.call_dialog(in.call).has_value());
    // A repeated ACK confirms nothing more.
    ASSERT_TRUE(in.h.from_peer(in.ack()).has_value());
    EXPECT_TRUE(events_of<event::CallConfirmed>(in.h.events()).empty());

    // CSeq 2 follows the INVITE's 1; within a dialog the far end's numbers have to rise.
    SipRequest bye = in.in_dialog("BYE", 2, "z9hG4bKbye1");
    bye.header("Reason", "Q.850;cause=16;text=\"Normal call clearing\"");
    ASSERT_TRUE(in.h.from_peer(bye).has_value());
    EXPECT_EQ(in.h.statuses(), std::vector<std::uint16_t>{200});
    auto ended = events_of<event::CallEnded>(in.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
    ASSERT_TRUE(ended[0].request.has_value());
    ASSERT_EQ(ended[0].causes.size(), 1u);
    EXPECT_EQ(ended[0].causes[0], (Reason{"Q.850", 16, "Normal call clearing"}));
    // The handle is dead as soon as the call has ended: both its state and its dialog are gone, so
    // the event is the last place to learn anything about the call.
    EXPECT_FALSE(in.h.ua.call_state(in.call).has_value());
    EXPECT_FALSE(in.h.ua.call_dialog(in.call).has_value());
    // The end of the INVITE's transaction stays with the calls; only the BYE's server
    // transaction is handed on, as every ended server transaction of a request is.
    in.h.run_until(in.h.now.plus(Duration{64, 0}));
    for (const auto& e : in.h.events()) {
        auto* u = e.get_if<event::Unclaimed>();
        // The pointer is null for anything but an Unclaimed event holding an ended transaction,
        // and the test below then fails on the event and prints it.
        auto* t = u ? u->event.get_if<Event::TransactionTerminated>() : nullptr;
        if (!t || !t->transaction.as<NonInviteServer>()) ADD_FAILURE() << debug_name(e);
    }
}

TEST(IncomingDialogs, ACallNoAccountOwnsAnswersWithTheAddressItCameIn) {
    UaHarness h;
    SipRequest invite;
    invite.with_body("application/sdp", lf(offer_sdp()));
    ASSERT_TRUE(h.from_peer(invite).has_value());
    auto incoming = events_of<event::IncomingCall>(h.events());
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_FALSE(incoming[0].account.has_value());
    h.sent();
    // No account means no contact address of its own to offer, so the Contact falls back to the
    // local address and port that took the INVITE.
    ASSERT_TRUE(h.ua.answer(incoming[0].call, our_sdp(), h.now).has_value());
    auto responses = responses_in(h.sent());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(field_of(responses[0], "Contact"), "<sip:192.0.2.10:5060>");
}

TEST(IncomingDialogs, RingingSends180OrWith183TheEarlySession) {
    const struct {
        std::optional<std::string> sdp;
        std::uint16_t status;
        CallState state;
    } cases[] = {
        {std::nullopt, 180, CallState::Ringing},
        {our_sdp(), 183, CallState::EarlyMedia},
    };
    // Session text is what decides: without it the call rings with 180, with it the response is a
    // 183 and the state moves to EarlyMedia.
    for (const auto& c : cases) {
        Incoming in;
        ASSERT_TRUE(in.h.ua.ring(in.call, c.sdp, in.h.now).has_value());
        auto responses = responses_in(in.h.sent());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_TRUE(responses[0].starts_with("SIP/2.0 " + std::to_string(c.status))) << responses[0];
        EXPECT_EQ(field_of(responses[0], "Content-Type").has_value(), c.sdp.has_value());
        EXPECT_EQ(field_of(responses[0], "Allow"), std::string(
            "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO"));
        EXPECT_FALSE(field_of(responses[0], "Supported").has_value());  // neither gruu nor trickle
        EXPECT_EQ(in.h.ua.call_state(in.call), c.state);
        // Follows the same split: after a plain 180 no session has been described to the far end
        // yet.
        EXPECT_EQ(in.h.ua.has_described(in.call), c.sdp.has_value());
    }
}

TEST(IncomingDialogs, AnInviteWithoutOfferIsAnsweredWithOursAndTheAckBringsTheAnswer) {
    Incoming in(false);
    // The INVITE brought no session, so the same text that would otherwise be an answer goes out
    // as our offer.
    in.answer(our_sdp());
    SipRequest ack = in.ack();
    // The far end's answer can only travel in the ACK here. An ACK without a body would leave the
    // offer open.
    ack.with_body("application/sdp", lf(offer_sdp()));
    ASSERT_TRUE(in.h.from_peer(ack).has_value());
    auto events = in.h.events();
    EXPECT_EQ(events_of<event::CallConfirmed>(events).size(), 1u);
    // The remote session becomes known with the ACK, so the change is reported together with the
    // confirmation.
    auto changed = events_of<event::SessionChanged>(events);
    ASSERT_EQ(changed.size(), 1u);
    ASSERT_TRUE(changed[0].remote.has_value());
    EXPECT_EQ(std::string_view(**changed[0].remote), offer_sdp());
}

// A rejected call ends as refused; a redirection, a hang-up or the bare refusal the stack
// uses for its own ends stays a local hang-up.
TEST(IncomingDialogs, RefusalsAnswerWithTheirStatusAndEndTheCallWithTheirReason) {
    const struct {
        const char* what;
        std::uint16_t status;
        CallEndReason reason;
    } cases[] = {{"reject", 486, CallEndReason::Refused},
                 {"refuse", 603, CallEndReason::LocalHangup},
                 {"redirect", 302, CallEndReason::LocalHangup},
                 {"hangup", 486, CallEndReason::LocalHangup},
                 {"hangup_for", 486, CallEndReason::LocalHangup}};
    for (const auto& c : cases) {
        Incoming in;
        // Set before the refusal, because the response takes the fields the call holds at that
        // moment.
        ASSERT_TRUE(in.h.ua.respond_with_headers(in.call, {{HeaderName::extension("X-Desk"), "7"}}).has_value());
        const std::string what = c.what;
        // An expected of void starts out as success. A name in the table that no branch handles
        // would pass the check on r and be caught by the response count instead.
        std::expected<void, UaError> r;
        if (what == "reject") r = in.h.ua.reject(in.call, 486, in.h.now);
        if (what == "refuse") r = in.h.ua.refuse(in.call, 603, {Extra{"X-Why", "dnd"}}, in.h.now);
        if (what == "redirect") {
            auto to = redirect::Redirect::with_status(302);
            ASSERT_TRUE(to.has_value());
            r = in.h.ua.redirect(in.call, std::move(*to).to(uri("sip:carol@example.org")), in.h.now);
        }
        if (what == "hangup") r = in.h.ua.hangup(in.call, in.h.now);
        // The call is unanswered, so the hang-up becomes a refusal with 486. The SIP reason of 480
        // does not change that status.
        if (what == "hangup_for")
            r = in.h.ua.hangup_for(in.call, {reason::sip(480, "Gone"), reason::q850(17, "User busy")}, in.h.now);
        ASSERT_TRUE(r.has_value()) << what << ": " << r.error().message();
        auto responses = responses_in(in.h.sent());
        ASSERT_EQ(responses.size(), 1u) << what;
        EXPECT_TRUE(responses[0].starts_with("SIP/2.0 " + std::to_string(c.status))) << what;
        // The refuse call names its own fields; every other carries the call's.
        EXPECT_EQ(field_of(responses[0], "X-Desk").has_value(), what != "refuse") << what;
        if (what == "refuse") {
            EXPECT_EQ(field_of(responses[0], "X-Why"), "dnd");
        }
        if (what == "redirect") {
            EXPECT_EQ(field_of(responses[0], "Contact"), "<sip:carol@example.org>");
        }
        // Only the Q.850 reason goes with a refusal.
        if (what == "hangup_for") {
            EXPECT_EQ(field_of(responses[0], "Reason"), "Q.850;cause=17;text=\"User busy\"");
        }
        auto ended = events_of<event::CallEnded>(in.h.events());
        ASSERT_EQ(ended.size(), 1u) << what;
        EXPECT_EQ(ended[0].reason, c.reason) << what;
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(c.status))) << what;
        EXPECT_FALSE(in.h.ua.call_state(in.call).has_value());
        // A second hang-up finds no call, so an application that races with the end of a call gets
        // NoSuchCall.
        EXPECT_TRUE(in.h.ua.hangup(in.call, in.h.now).error().is<UaError::NoSuchCall>());
    }
}

TEST(IncomingDialogs, ApplicationFieldsAreCheckedAndARefusedListKeepsTheOldOne) {
    Incoming in;
    using H = std::pair<HeaderName, std::string>;
    // This first list is the one that must survive both refusals below.
    ASSERT_TRUE(in.h.ua.respond_with_headers(in.call, {H{HeaderName::extension("X-Desk"), "7"}}).has_value());
    // The first row puts a good field before a bad one. If fields were stored one by one as they
    // were checked, X-Ok would remain after the refusal; the list is taken whole or not at all.
    const struct {
        std::vector<H> fields;
        HeaderRefused::Kind kind;
    } refused[] = {
        {{H{HeaderName::extension("X-Ok"), "1"}, H{HeaderName::extension("X-Bad"), "a\r\nVia: x"}},
         HeaderRefused::Kind::ControlByte},
        {{H{HeaderName(HeaderName::Known::Via), "SIP/2.0/UDP evil"}}, HeaderRefused::Kind::WrittenByTheStack},
    };
    for (const auto& r : refused) {
        auto result = in.h.ua.respond_with_headers(in.call, r.fields);
        ASSERT_FALSE(result.has_value());
        auto* header = result.error().get_if<UaError::Header>();
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->refused.kind, r.kind);
        // One field named X-Desk means that the old list is untouched, neither cleared nor
        // extended.
        ASSERT_EQ(in.h.ua.application_headers(in.call).size(), 1u);
        EXPECT_EQ(in.h.ua.application_headers(in.call)[0].name, "X-Desk");
    }
    // The list is empty and so has nothing wrong with it, which leaves the unknown handle as the
    // cause of the error.
    EXPECT_TRUE(in.h.ua.respond_with_headers(CallHandle{999}, {}).error().is<UaError::NoSuchCall>());
    // An empty list clears them.
    ASSERT_TRUE(in.h.ua.respond_with_headers(in.call, {}).has_value());
    EXPECT_TRUE(in.h.ua.application_headers(in.call).empty());
}

TEST(IncomingDialogs, RedirectionsWriteContactsAndQuoteTheDiversionReason) {
    // A reason that is a plain token is written bare. One with a space or other special character
    // is quoted, with a backslash before each quote and backslash inside, and a control byte is
    // dropped. An empty reason becomes an empty quoted string, so the parameter still has a value.
    const struct {
        std::string_view reason;
        std::string_view written;
    } quoting[] = {
        {"no-answer", "no-answer"},
        {"user-busy", "user-busy"},
        {"out of office", "\"out of office\""},
        {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
        {std::string_view("bell\x07here", 9), "\"bellhere\""},
        {"", "\"\""},
    };
    for (const auto& q : quoting) EXPECT_EQ(redirect::reason_text(q.reason), q.written) << q.reason;
    // 299 and 400 lie just outside the redirection range of 300 to 399 on either side.
    for (std::uint16_t status : {200, 299, 400, 700}) {
        auto r = redirect::Redirect::with_status(status);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<UaError::NotARedirection>());
    }

    Incoming in;
    // The call in `in` has already arrived, so this changes only copies made from now on: the
    // second call has an earlier diversion, the first has none.
    in.invite.header("Diversion", "<sip:old@example.org>;reason=unconditional;counter=1");
    {
        // The INVITE with an earlier diversion, as a second call.
        SipRequest second = in.invite;
        // A new Call-ID and branch make this a call of its own; with the old ones it would look
        // like the first INVITE sent again.
        second.call_id = "call-2@198.51.100.7";
        second.branch = "z9hG4bKfar2";
        ASSERT_TRUE(in.h.from_peer(second).has_value());
    }
    CallHandle diverted{};
    for (const auto& e : in.h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) diverted = c->call;
    in.h.sent();
    auto to = redirect::Redirect::with_status(302);
    ASSERT_TRUE(to.has_value());
    // Targets keep the order they were added in, and both go into one Contact field, separated by
    // a comma.
    auto r = std::move(*to).to(uri("sip:a@example.org")).to(uri("sip:b@example.org")).diverted("no-answer");
    ASSERT_TRUE(in.h.ua.redirect(diverted, r, in.h.now).has_value());
    auto responses = responses_in(in.h.sent());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(field_of(responses[0], "Contact"), "<sip:a@example.org>, <sip:b@example.org>");
    const std::string head(head_of(responses[0]));
    // Our entry names the address that diverted the call, alice's, and counts one diversion. The
    // earlier entry must be passed on unchanged, counter included.
    const auto ours = head.find("Diversion: <sip:alice@192.0.2.10>;reason=no-answer;counter=1");
    const auto theirs = head.find("Diversion: <sip:old@example.org>;reason=unconditional;counter=1");
    ASSERT_NE(ours, std::string::npos) << head;
    ASSERT_NE(theirs, std::string::npos) << head;
    EXPECT_LT(ours, theirs);  // the newest diversion first

    // 380 may go without a Contact; any other 3xx may not.
    auto bare = redirect::Redirect::with_status(301);
    // The refused redirection leaves the call alive, which is why the same handle can be
    // redirected with 380 next.
    EXPECT_TRUE(in.h.ua.redirect(in.call, *bare, in.h.now).error().is<UaError::NotARedirection>());
    ASSERT_TRUE(in.h.ua.redirect(in.call, *redirect::Redirect::with_status(380), in.h.now).has_value());
    responses = responses_in(in.h.sent());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_FALSE(field_of(responses[0], "Contact").has_value());
}

TEST(IncomingDialogs, HangingUpAConfirmedCallSendsOneByeWithAllItsReasons) {
    Incoming in;
    in.confirm();
    // The field is accepted when it is set, although its name in lower case is that of the Reason
    // field the hang-up writes. The conflict is settled when the BYE is built.
    ASSERT_TRUE(in.h.ua.respond_with_headers(in.call, {{HeaderName::extension("reason"), "app"}}).has_value());
    ASSERT_TRUE(in.h.ua.hangup_for(in.call, {reason::sip(200, "Bye"), reason::q850(16)}, in.h.now).has_value());
    auto byes = requests_in(in.h.sent(), "BYE");
    ASSERT_EQ(byes.size(), 1u);
    // A BYE carries both reasons, in the order given, while a refusal response leaves the SIP one
    // out. The Q.850 reason was given no text and so has no text parameter.
    EXPECT_EQ(field_of(byes[0], "Reason"), "SIP;cause=200;text=\"Bye\", Q.850;cause=16");
    EXPECT_EQ(field_of(byes[0], "Max-Forwards"), "70");
    EXPECT_FALSE(field_of(byes[0], "reason").has_value());  // the application's own went
    auto ended = events_of<event::CallEnded>(in.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
}

// Hanging up between this end's 2xx and its ACK: the 2xx cannot be taken back, so the
// BYE waits for the ACK; when no ACK comes the call still ends as this end's hang-up.
TEST(IncomingDialogs, HangingUpBeforeTheAckByesOnceTheAckArrivesOrTheAnswerTimesOut) {
    for (bool ack_comes : {true, false}) {
        Incoming in;
        in.answer();
        ASSERT_TRUE(in.h.ua.hangup_for(in.call, {reason::q850(16)}, in.h.now).has_value()) << ack_comes;
        // The hang-up succeeds without sending anything; the Terminating state is the sign that it
        // is remembered.
        EXPECT_TRUE(in.h.sent().empty());
        EXPECT_EQ(in.h.ua.call_state(in.call), CallState::Terminating);
        // The second hang-up gives no reasons. It succeeds too, and it must not replace those of
        // the first, as the BYE after the ACK is checked to have cause 16.
        ASSERT_TRUE(in.h.ua.hangup(in.call, in.h.now).has_value());  // once is enough
        if (ack_comes) {
            ASSERT_TRUE(in.h.from_peer(in.ack()).has_value());
        } else {
            // 40 s without an ACK is long enough for the answer to time out, and the call has to
            // end without help from the far end.
            in.h.run_until(in.h.now.plus(Duration{40, 0}));
        }
        // One BYE, however often it is retransmitted.
        std::set<std::string> byes;
        for (const auto& b : requests_in(in.h.sent(), "BYE")) {
            // A retransmitted BYE repeats its CSeq, so the set keeps one entry for it; a second,
            // separate BYE would add another.
            byes.insert(field_of(b, "CSeq").value_or(""));
            // The endpoint's own BYE for a 2xx never acknowledged carries no reason of ours.
            if (ack_comes) {
                EXPECT_EQ(field_of(b, "Reason"), "Q.850;cause=16");
            }
        }
        EXPECT_EQ(byes.size(), 1u) << ack_comes;
        auto ended = events_of<event::CallEnded>(in.h.events());
        ASSERT_EQ(ended.size(), 1u) << ack_comes;
        // The reason stays LocalHangup on both paths, so the application need not know whether the
        // ACK arrived.
        EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup) << ack_comes;
    }
}

TEST(IncomingDialogs, ReplacesTakesOverOnlyAKnownCallFromItsOwnAddress) {
    class AcceptAll : public screening::Screen {
    public:
        // A default verdict accepts. Both hooks return it, so this screen lets in any INVITE and
        // any Replaces.
        screening::Verdict on_invite(const std::optional<SocketAddr>&, const RawMessage&) override { return {}; }
        screening::Verdict on_replaces(const std::optional<SocketAddr>&, bool) override { return {}; }
    };
    const SocketAddr stranger = v4(203, 0, 113, 9, 5060);
    const struct {
        const char* what;
        SocketAddr from;
        bool early_only;
        bool policy;
        std::uint16_t status;  // 0: taken
    } cases[] = {
        {"from the call's address", UaHarness::peer(), false, false, 0},
        {"from another address", stranger, false, false, 403},
        {"another address, the policy accepts", stranger, false, true, 0},
        {"early-only against a confirmed call", UaHarness::peer(), true, false, 486},
    };
    for (const auto& c : cases) {
        Incoming in;
        // Must come before the Replaces is built: it fills in our_tag, and the early-only row
        // needs a call that is already confirmed.
        in.confirm();
        // Replaces the screen the agent starts with, which is the one that refuses a takeover from
        // another address.
        if (c.policy) in.h.ua.screen_with(std::make_unique<AcceptAll>());
        SipRequest replacing;
        replacing.call_id = "call-2@198.51.100.7";
        replacing.branch = "z9hG4bKrep1";
        replacing.from = "<sip:carol@198.51.100.7>;tag=far2";
        // The tags are given as this end sees them: to-tag is ours, from-tag the far end's. Both
        // have to fit together with the Call-ID, or no dialog is found.
        replacing.header("Replaces", "call-1@198.51.100.7;to-tag=" + in.our_tag + ";from-tag=far1" +
                                         (c.early_only ? ";early-only" : ""));
        ASSERT_TRUE(in.h.from_peer(replacing, c.from).has_value());
        // Provisional responses are left out, so the list holds the final outcome; a taken call
        // has none until it is answered.
        std::vector<std::uint16_t> finals;
        for (auto s : in.h.statuses())
            if (s >= 200) finals.push_back(s);
        auto incoming = events_of<event::IncomingCall>(in.h.events());
        // Counts takeovers refused for their address, the 403 row alone. The 486 for early-only is
        // an ordinary SIP outcome and does not count.
        EXPECT_EQ(in.h.ua.guard().replaces_refused(), c.status == 403 ? 1u : 0u) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(finals, std::vector<std::uint16_t>{c.status}) << c.what;
            EXPECT_TRUE(incoming.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(incoming.size(), 1u) << c.what;
        // Answering the new call ends the one it replaces.
        ASSERT_TRUE(in.h.ua.answer(incoming[0].call, our_sdp(), in.h.now).has_value());
        // The BYE belongs to the replaced call. It goes out as part of answering the new one, with
        // no hang-up by the application.
        EXPECT_EQ(requests_in(in.h.sent(), "BYE").size(), 1u) << c.what;
        auto events = in.h.events();
        auto replaced = events_of<event::CallReplaced>(events);
        ASSERT_EQ(replaced.size(), 1u);
        EXPECT_EQ(replaced[0].replaced, in.call);
        auto ended = events_of<event::CallEnded>(events);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].call, in.call);
    }
    // A tag that names no dialog is 481 whatever the address.
    Incoming in;
    in.confirm();
    SipRequest wrong;
    wrong.call_id = "call-3@198.51.100.7";
    wrong.branch = "z9hG4bKrep3";
    // Call-ID and from-tag are right and the request comes from the call's own address, so the
    // wrong to-tag is the sole cause of the 481.
    wrong.header("Replaces", "call-1@198.51.100.7;to-tag=not-ours;from-tag=far1");
    ASSERT_TRUE(in.h.from_peer(wrong).has_value());
    // The last status is the final one; a provisional response may stand before it.
    EXPECT_EQ(in.h.statuses().back(), 481);
}

// One source floods INVITEs (eight a second) and never acknowledges the 200s it is
// given, while another places a real call every four seconds (acknowledged, ended
// two seconds later). The screening bucket takes the flood down to its rate, and
// what gets through holds only its source's share of the call table: every real
// call is answered.
TEST(IncomingFlood, UnacknowledgedCallsFromOneSourceLeaveRoomForRealCallers) {
    UaHarness h;
    h.add_account("alice", false);
    // A different address from the real caller's, since screening and the share of the call table
    // both go by source.
    const SocketAddr flooder = v4(203, 0, 113, 66, 5060);
    struct Real {
        SipRequest invite;
        // Empty until the 200 to the INVITE has been seen, so it also marks a call as unanswered.
        std::string tag;
        Instant answered;
        bool acked = false, ended = false;
    };
    std::vector<Real> real;
    std::size_t flood_480 = 0, flood_503 = 0, real_refused = 0, real_answered = 0;
    // 321 steps of 125 ms make about 40 s. One flood INVITE goes in at each step, and a real call
    // at steps 0, 32, 64 up to 320, which makes 11 of them.
    for (int step = 0; step <= 320; ++step) {
        h.advance_ms(125);
        const std::string n = std::to_string(step);
        SipRequest f;
        // Call-ID, branch and From tag all change with the step, so every flood INVITE is a new
        // call and not a repeat of an earlier one.
        f.call_id = "flood-" + n + "@203.0.113.66";
        f.branch = "z9hG4bKflood" + n;
        f.via_host = "203.0.113.66:5060";
        f.from = "<sip:x@203.0.113.66>;tag=f" + n;
        f.with_body("application/sdp", lf(offer_sdp()));
        // Receiving succeeds even when the call is turned away: a refusal is a SIP response to the
        // far end, not an error to the caller.
        ASSERT_TRUE(h.from_peer(f, flooder).has_value());
        if (step % 32 == 0) {
            Real r;
            r.invite.call_id = "real-" + n + "@198.51.100.7";
            r.invite.branch = "z9hG4bKreal" + n;
            r.invite.with_body("application/sdp", lf(offer_sdp()));
            ASSERT_TRUE(h.from_peer(r.invite).has_value());
            real.push_back(std::move(r));
        }
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) {
                // Flood calls that get past the screening are answered as well. They are never
                // acknowledged and so go on holding their place in the call table.
                EXPECT_TRUE(h.ua.answer(c->call, our_sdp(), h.now));
            }
        for (const auto& t : h.sent()) {
            const std::uint16_t status = status_of(t);
            const std::string call = header_of(t, "Call-ID").value_or("");
            const bool flood = call.starts_with("flood-");
            if (flood && status == 480) ++flood_480;
            if (flood && status == 503) ++flood_503;
            if (!flood && status >= 300) ++real_refused;
            // From here on only a 200 to the real caller matters. It may still belong to a BYE,
            // which the CSeq check below sorts out.
            if (flood || status != 200) continue;
            // An empty tag means this call's answer was not seen before, so a retransmitted 200 is
            // not counted twice. The CSeq must name INVITE, or the 200 to the BYE would count as
            // an answer.
            for (Real& r : real)
                if (r.invite.call_id == call && r.tag.empty() && header_of(t, "CSeq").value_or("").ends_with("INVITE")) {
                    r.tag = tag_of(header_of(t, "To").value_or(""));
                    r.answered = h.now;
                    ++real_answered;
                }
        }
        // Runs after the responses are read, so a real call is acknowledged in the step that
        // answered it. The BYE is in the other branch and follows in a later step, 16 steps or 2 s
        // after the answer.
        for (Real& r : real) {
            if (r.tag.empty()) continue;
            if (!r.acked) {
                ASSERT_TRUE(h.from_peer(in_dialog_of(r.invite, "ACK", 1, r.tag)).has_value());
                r.acked = true;
            } else if (!r.ended && h.now >= r.answered.plus(Duration{2, 0})) {
                ASSERT_TRUE(h.from_peer(in_dialog_of(r.invite, "BYE", 2, r.tag)).has_value());
                r.ended = true;
            }
        }
    }
    EXPECT_EQ(real_refused, 0u);
    // Compares with the calls placed, not a fixed number, so it still holds if the length of the
    // run changes.
    EXPECT_EQ(real_answered, real.size());
    // Both refusals must occur. If either count were zero, the flood would have tested just one of
    // the two limits, and the real calls could have got through without the other.
    EXPECT_GT(flood_480, 0u);  // the bucket
    EXPECT_GT(flood_503, 0u);  // the source's share
}

}  // namespace
}  // namespace kelvor::ua

// The timers of one call among many that linger: a session refresh, a silent far end's
// session end, a BYE owed while the connection is down and an implicit refer subscription
// each fall due at their own instant, however many other calls wait, and a deadline moved
// earlier by the far end is kept. A PRACK, a forked INVITE's final answer and an answered
// offer find their own calls among the many.
#include <gtest/gtest.h>

#include <set>

#include "call_harness.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kLingering = 300;
constexpr TransportProtocol kTcpProtocol{TransportProtocol::Tcp};

// An incoming call answered and acknowledged, with the far end's requests inside it.
struct Answered {
    SipRequest invite;
    CallHandle call{};
    std::string our_tag;
    std::uint32_t cseq = 1;

    SipRequest in_dialog(std::string method) { return in_dialog_of(invite, std::move(method), ++cseq, our_tag); }
};

// One agent carrying many confirmed calls whose far ends answer every session refresh,
// so their timers keep falling due all along, before and after the cases' own.
struct Crowd {
    UaHarness h{config()};
    std::uint32_t next = 0;
    std::set<std::string> lingering;  // their Call-IDs
    std::vector<std::string> kept;    // what went out for other calls, not yet looked at

    static EndpointConfig config() {
        EndpointConfig c = UaHarness::config();
        c.max_dialogs = 2 * kLingering;
        return c;
    }
    Crowd() {
        h.ua.add_account(UaHarness::account("alice", false));
        for (std::size_t i = 0; i < kLingering; ++i) {
            // Intervals a second apart: this end refreshes each call at half of its own.
            const auto interval = std::to_string(90 + i);
            auto a = answered({{"Supported", "timer"}, {"Session-Expires", interval + ";refresher=uas"}});
            lingering.insert(a.invite.call_id);
            h.now = h.now.plus(Duration{0, 1'000'000});
        }
    }

    // Answers the lingering calls' refreshes and every NOTIFY; keeps the rest.
    void pump() {
        for (bool more = true; more;) {
            more = false;
            for (const auto& t : h.sent()) {
                std::string_view b = t.payload.bytes();
                const auto id = field_of(b, "Call-ID").value_or(field_of(b, "i").value_or(""));
                if (!lingering.contains(id)) {
                    kept.emplace_back(b);
                    if (b.starts_with("NOTIFY ")) {
                        EXPECT_TRUE(h.from_peer(answer_to(b, 200, "")).has_value());
                    }
                } else if (b.starts_with("INVITE ") || b.starts_with("UPDATE ")) {
                    auto se = field_of(b, "Session-Expires").value_or(field_of(b, "x").value_or(""));
                    EXPECT_TRUE(h.from_peer(answer_to(b, 200, "", {{"Session-Expires", se}, {"Require", "timer"}},
                                                      b.starts_with("INVITE ") ? offer_sdp() : ""))
                                    .has_value());
                    more = true;
                }
            }
        }
    }
    void run_until(Instant until) {
        for (int i = 0; i < 100'000; ++i) {
            auto next = h.ua.poll_timeout();
            if (!next || *next > until) break;
            h.now = std::max(h.now, *next);
            h.ua.handle_timeout(h.now);
            pump();
        }
        h.now = std::max(h.now, until);
    }

    Answered answered(const Fields& fields) {
        Answered a;
        const std::string n = std::to_string(++next);
        a.invite.call_id = "call-" + n + "@198.51.100.7";
        a.invite.from = "<sip:bob@198.51.100.7>;tag=far" + n;
        a.invite.branch = "z9hG4bKcrowd" + n;
        for (const auto& [k, v] : fields) a.invite.header(k, v);
        a.invite.with_body("application/sdp", lf(offer_sdp()));
        EXPECT_TRUE(h.from_peer(a.invite).has_value());
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) a.call = c->call;
        h.sent();
        EXPECT_TRUE(h.ua.answer(a.call, our_sdp(), h.now).has_value()) << n;
        for (const auto& r : responses_in(h.sent()))
            if (r.starts_with("SIP/2.0 200")) a.our_tag = tag_of(field_of(r, "To").value_or(""));
        EXPECT_TRUE(h.from_peer(in_dialog_of(a.invite, "ACK", 1, a.our_tag)).has_value());
        h.events();
        h.sent();
        return a;
    }

    // What went out for the call with this Call-ID, as "<method or status>" each.
    std::vector<std::string> sent_for(const std::string& call_id) {
        pump();
        std::vector<std::string> out;
        std::vector<std::string> rest;
        for (auto& b : kept) {
            if (field_of(b, "Call-ID").value_or(field_of(b, "i").value_or("")) != call_id) {
                rest.push_back(std::move(b));
                continue;
            }
            std::string line = b.substr(0, b.find("\r\n"));
            if (line.starts_with("SIP/2.0 ")) out.push_back(line.substr(8, 3));
            else out.push_back(line.substr(0, line.find(' ')));
        }
        kept = std::move(rest);
        return out;
    }
    // Every lingering call is still up.
    void all_up() {
        for (std::uint32_t i = 0; i < kLingering; ++i) EXPECT_EQ(h.ua.call_state(CallHandle{i}), CallState::Confirmed) << i;
    }
    // Accepts the far end's REFER; the referred call rings and every NOTIFY is answered.
    // What went out.
    std::vector<Transmit> accept_transfer(const Answered& a) {
        EXPECT_TRUE(h.ua.accept_transfer(a.call, our_sdp(), {}, h.now).has_value());
        std::vector<Transmit> sent = h.sent();
        for (const auto& invite : requests_in(sent, "INVITE"))
            EXPECT_TRUE(h.from_peer(answer_to(invite, 183, "carol1")).has_value());
        for (auto& t : h.sent()) sent.push_back(std::move(t));
        for (const auto& n : requests_in(sent, "NOTIFY")) EXPECT_TRUE(h.from_peer(answer_to(n, 200, "")).has_value());
        h.events();
        return sent;
    }
    std::vector<event::CallEnded> ended() { return events_of<event::CallEnded>(h.events()); }
};

// A millisecond before `t`.
Instant just_before(Instant t) {
    if (t.nanos >= 1'000'000) return Instant{t.seconds, t.nanos - 1'000'000};
    return Instant{t.seconds - 1, t.nanos + 999'000'000};
}

// The NOTIFYs among what went out, as their Subscription-State.
std::vector<std::string> subscription_states(const std::vector<Transmit>& sent) {
    std::vector<std::string> out;
    for (const auto& n : requests_in(sent, "NOTIFY")) out.push_back(field_of(n, "Subscription-State").value_or(""));
    return out;
}

TEST(LingeringCalls, EachTimerOfOneCallFallsDueAtItsInstantAmongManyCalls) {
    enum class Kind { Refresh, FarEndSilent, OwedBye, ReferExpiry };
    const struct {
        const char* name;
        Kind kind;
        Duration due;  // after the subject is set up
    } cases[] = {
        {"this end refreshes at half the interval", Kind::Refresh, {45, 0}},
        {"a silent far end is hung up", Kind::FarEndSilent, {60, 0}},
        {"a BYE owed while the connection is down gives up", Kind::OwedBye, {32, 0}},
        {"an accepted REFER's subscription times out", Kind::ReferExpiry, {3600, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Crowd crowd;
        UaHarness& h = crowd.h;
        std::optional<CallHandle> subject;
        std::string call_id;
        switch (c.kind) {
            case Kind::Refresh:
            case Kind::FarEndSilent: {
                auto a = crowd.answered({{"Supported", "timer"},
                                         {"Session-Expires", c.kind == Kind::Refresh ? "90;refresher=uas"
                                                                                     : "90;refresher=uac"}});
                subject = a.call, call_id = a.invite.call_id;
                break;
            }
            case Kind::ReferExpiry: {
                auto a = crowd.answered({});
                subject = a.call, call_id = a.invite.call_id;
                SipRequest refer = a.in_dialog("REFER");
                refer.header("Refer-To", "<sip:carol@example.org>");
                ASSERT_TRUE(h.from_peer(refer).has_value());
                const auto sent = crowd.accept_transfer(a);
                EXPECT_EQ(subscription_states(sent), (std::vector<std::string>{"active;expires=3600", "active;expires=3600"}));
                break;
            }
            case Kind::OwedBye: {
                const TransportId tcp{9};
                ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{tcp, v4(192, 0, 2, 10, 40009), kTcpProtocol,
                                                             UaHarness::peer()},
                                         h.now)
                                .has_value());
                Account a = UaHarness::account("carol", false);
                a.transport = tcp;
                const AccountId id = h.ua.add_account(std::move(a));
                auto out = OutgoingCall::to("sip:bob@example.org");
                ASSERT_TRUE(out.has_value());
                auto placed = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now);
                ASSERT_TRUE(placed.has_value());
                const auto invites = requests_in(h.sent(), "INVITE");
                ASSERT_EQ(invites.size(), 1u);
                call_id = field_of(invites[0], "Call-ID").value_or(field_of(invites[0], "i").value_or(""));
                ASSERT_TRUE(h.ua.receive(NetworkInput::Stream{tcp, answer_to(invites[0], 200, "bob1", {}, offer_sdp())},
                                         h.now)
                                .has_value());
                subject = *placed;
                h.sent();
                h.events();
                ASSERT_TRUE(h.ua.receive(NetworkInput::Closed{tcp}, h.now).has_value());
                ASSERT_TRUE(h.ua.hangup(*placed, h.now).has_value());
                EXPECT_TRUE(requests_in(h.sent(), "BYE").empty());
                break;
            }
        }
        ASSERT_TRUE(subject.has_value());
        const Instant start = h.now;
        crowd.run_until(just_before(start.plus(c.due)));
        EXPECT_TRUE(crowd.sent_for(call_id).empty());
        EXPECT_TRUE(crowd.ended().empty());
        crowd.run_until(start.plus(c.due));
        const auto sent = crowd.sent_for(call_id);
        const auto ended = crowd.ended();
        switch (c.kind) {
            case Kind::Refresh:
                EXPECT_EQ(sent, std::vector<std::string>{"INVITE"});
                EXPECT_TRUE(ended.empty());
                break;
            case Kind::FarEndSilent:
                EXPECT_EQ(sent, std::vector<std::string>{"BYE"});
                ASSERT_EQ(ended.size(), 1u);
                EXPECT_EQ(ended[0].call, *subject);
                EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
                break;
            case Kind::OwedBye:
                EXPECT_TRUE(sent.empty());
                ASSERT_EQ(ended.size(), 1u);
                EXPECT_EQ(ended[0].call, *subject);
                EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
                break;
            case Kind::ReferExpiry:
                EXPECT_EQ(sent, std::vector<std::string>{"NOTIFY"});
                EXPECT_TRUE(ended.empty());
                break;
        }
        crowd.all_up();
    }
}

// The far end shortens a running timer: the call falls due at the new, earlier instant.
TEST(LingeringCalls, ADeadlineTheFarEndBringsForwardIsKept) {
    enum class Kind { SessionInterval, ReferSubscription };
    const struct {
        const char* name;
        Kind kind;
        Duration due;  // after the far end's request, sent 10 s after the subject was set up
        std::string what;
    } cases[] = {
        {"an UPDATE shortens the session interval", Kind::SessionInterval, {45, 0}, "INVITE"},
        {"a SUBSCRIBE shortens the refer subscription", Kind::ReferSubscription, {60, 0}, "NOTIFY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Crowd crowd;
        UaHarness& h = crowd.h;
        auto a = c.kind == Kind::SessionInterval
                     ? crowd.answered({{"Supported", "timer"}, {"Session-Expires", "1800;refresher=uas"}})
                     : crowd.answered({});
        if (c.kind == Kind::ReferSubscription) {
            SipRequest refer = a.in_dialog("REFER");
            refer.header("Refer-To", "<sip:carol@example.org>");
            ASSERT_TRUE(h.from_peer(refer).has_value());
            (void)crowd.accept_transfer(a);
        }
        h.events();
        crowd.run_until(h.now.plus(Duration{10, 0}));
        EXPECT_TRUE(crowd.sent_for(a.invite.call_id).empty());
        SipRequest shorten = a.in_dialog(c.kind == Kind::SessionInterval ? "UPDATE" : "SUBSCRIBE");
        if (c.kind == Kind::SessionInterval) {
            shorten.header("Supported", "timer");
            shorten.header("Session-Expires", "90;refresher=uas");
        } else {
            shorten.header("Contact", "<sip:bob@198.51.100.7>");
            shorten.header("Event", "refer");
            shorten.header("Expires", "60");
        }
        ASSERT_TRUE(h.from_peer(shorten).has_value());
        auto answers = crowd.sent_for(a.invite.call_id);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers[0], "200");
        const Instant asked = h.now;
        crowd.run_until(just_before(asked.plus(c.due)));
        EXPECT_TRUE(crowd.sent_for(a.invite.call_id).empty());
        crowd.run_until(asked.plus(c.due));
        EXPECT_EQ(crowd.sent_for(a.invite.call_id), std::vector<std::string>{c.what});
        EXPECT_TRUE(crowd.ended().empty());
        crowd.all_up();
    }
}


// What went out for the call with this Call-ID among `sent`, first lines cut to the method
// or status code.
std::vector<std::string> lines_for(const std::vector<Transmit>& sent, const std::string& call_id) {
    std::vector<std::string> out;
    for (const auto& t : sent) {
        const std::string b(t.payload.bytes());
        if (field_of(b, "Call-ID").value_or(field_of(b, "i").value_or("")) != call_id) continue;
        const std::string line = b.substr(0, b.find("\r\n"));
        out.push_back(line.starts_with("SIP/2.0 ") ? line.substr(8, 3) + " " + field_of(b, "CSeq").value_or("")
                                                   : line.substr(0, line.find(' ')));
    }
    return out;
}

// Calls rung with reliable provisionals, each answered before its PRACK: a PRACK lets out
// the answer of the one call whose provisional it acknowledges, and no other.
TEST(LingeringCalls, APrackReleasesTheAnswerOfItsOwnCallOnly) {
    Crowd crowd;
    UaHarness& h = crowd.h;
    struct Rung {
        Answered a;
        std::string rseq;
    };
    std::vector<Rung> rung;
    for (int i = 0; i < 12; ++i) {
        Rung r;
        const std::string n = "rel" + std::to_string(i);
        r.a.invite.call_id = n + "@198.51.100.7";
        r.a.invite.from = "<sip:bob@198.51.100.7>;tag=far" + n;
        r.a.invite.branch = "z9hG4bK" + n;
        r.a.invite.header("Supported", "100rel");
        r.a.invite.with_body("application/sdp", lf(offer_sdp()));
        ASSERT_TRUE(h.from_peer(r.a.invite).has_value());
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) r.a.call = c->call;
        h.sent();
        ASSERT_TRUE(h.ua.ring(r.a.call, our_sdp(), h.now).has_value());
        auto provisional = responses_in(h.sent());
        ASSERT_EQ(provisional.size(), 1u);
        r.a.our_tag = tag_of(field_of(provisional[0], "To").value_or(""));
        r.rseq = field_of(provisional[0], "RSeq").value_or("");
        ASSERT_TRUE(h.ua.answer(r.a.call, our_sdp(), h.now).has_value());
        EXPECT_TRUE(responses_in(h.sent()).empty()) << n;  // the answer waits for the PRACK
        rung.push_back(std::move(r));
    }
    for (std::size_t k : {7u, 2u, 11u}) {
        SCOPED_TRACE(k);
        SipRequest prack = rung[k].a.in_dialog("PRACK");
        prack.branch = "z9hG4bKprack" + std::to_string(k);
        prack.header("RAck", rung[k].rseq + " 1 INVITE");
        ASSERT_TRUE(h.from_peer(prack).has_value());
        const auto sent = h.sent();
        EXPECT_EQ(lines_for(sent, rung[k].a.invite.call_id),
                  (std::vector<std::string>{"200 2 PRACK", "200 1 INVITE"}));
        EXPECT_EQ(responses_in(sent).size(), 2u);  // nothing for any other call
    }
    crowd.all_up();
}

// Two placed calls fork three ways each: a refusal ends every branch of its own INVITE,
// and the other call's 2xx ends that call's other branches as lost, the rest untouched.
// The later INVITE is refused first, so neither answer reaches the branches by order.
TEST(LingeringCalls, AForkedInvitesAnswersEndItsOwnBranchesOnly) {
    Crowd crowd;
    UaHarness& h = crowd.h;
    const AccountId carol = h.ua.add_account(UaHarness::account("carol", false));
    struct Placed {
        CallHandle call{};
        std::string invite;
        std::set<CallHandle> branches;
    };
    std::vector<Placed> placed(2);
    for (auto& p : placed) {
        auto out = OutgoingCall::to("sip:bob@example.org");
        ASSERT_TRUE(out.has_value());
        auto call = h.ua.call(carol, std::move(*out).with_offer(our_sdp()), h.now);
        ASSERT_TRUE(call.has_value());
        p.call = *call;
        const auto invites = requests_in(h.sent(), "INVITE");
        ASSERT_EQ(invites.size(), 1u);
        p.invite = invites[0];
        p.branches.insert(p.call);
    }
    for (auto& p : placed) {
        for (const char* tag : {"branchA", "branchB", "branchC"})
            ASSERT_TRUE(h.from_peer(answer_to(p.invite, 180, tag)).has_value());
        for (const auto& f : events_of<event::CallForked>(h.events())) p.branches.insert(f.sibling);
        ASSERT_EQ(p.branches.size(), 3u);
    }
    // The second call is refused: its three branches end, the first's ring on.
    ASSERT_TRUE(h.from_peer(answer_to(placed[1].invite, 486, "branchB")).has_value());
    std::set<CallHandle> refused;
    for (const auto& e : crowd.ended()) {
        EXPECT_EQ(e.reason, CallEndReason::Refused);
        refused.insert(e.call);
    }
    EXPECT_EQ(refused, placed[1].branches);
    for (CallHandle b : placed[0].branches) EXPECT_EQ(h.ua.call_state(b), CallState::Ringing);
    // The first is answered on one branch: the other two are lost.
    ASSERT_TRUE(h.from_peer(answer_to(placed[0].invite, 200, "branchC", {}, offer_sdp())).has_value());
    const auto events = h.events();
    const auto confirmed = events_of<event::CallConfirmed>(events);
    ASSERT_EQ(confirmed.size(), 1u);
    std::set<CallHandle> lost;
    for (const auto& e : events_of<event::CallEnded>(events)) {
        EXPECT_EQ(e.reason, CallEndReason::ForkLost);
        lost.insert(e.call);
    }
    std::set<CallHandle> others = placed[0].branches;
    others.erase(confirmed[0].call);
    EXPECT_EQ(lost, others);
    EXPECT_EQ(h.ua.call_state(confirmed[0].call), CallState::Confirmed);
    crowd.all_up();
}

// Two calls each with a hold under way and a resume asked behind it: the answer to one
// call's hold lets that call's resume go, and only that one.
TEST(LingeringCalls, AnAnsweredOfferLetsOutTheWaitingChangeOfItsOwnCallOnly) {
    Crowd crowd;
    UaHarness& h = crowd.h;
    std::vector<Answered> held;
    std::vector<std::string> reinvites;
    for (int i = 0; i < 2; ++i) {
        held.push_back(crowd.answered({}));
        ASSERT_TRUE(h.ua.hold(held.back().call, h.now).has_value());
        auto sent = requests_in(h.sent(), "INVITE");
        ASSERT_EQ(sent.size(), 1u);
        reinvites.push_back(sent[0]);
        ASSERT_TRUE(h.ua.resume(held.back().call, h.now).has_value());
        EXPECT_TRUE(requests_in(h.sent(), "INVITE").empty());  // it waits for the hold's answer
    }
    for (std::size_t k : {1u, 0u}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(h.from_peer(answer_to(reinvites[k], 200, "", {}, offer_sdp())).has_value());
        const auto sent = h.sent();
        EXPECT_EQ(lines_for(sent, held[k].invite.call_id), (std::vector<std::string>{"ACK", "INVITE"}));
        const auto invites = requests_in(sent, "INVITE");
        ASSERT_EQ(invites.size(), 1u);  // the other call's resume still waits
        EXPECT_NE(body_of(invites[0]).find("a=sendrecv"), std::string::npos);
        h.events();
    }
    crowd.all_up();
}

// Two of three calls over one connection are hung up while it is down: when it is back,
// each of the two sends its owed BYE, and the third call stays up.
TEST(LingeringCalls, TheByesOwedWhileAConnectionWasDownGoWhenItIsBack) {
    Crowd crowd;
    UaHarness& h = crowd.h;
    const TransportId tcp{9};
    const NetworkInput::Bound bound{tcp, v4(192, 0, 2, 10, 40009), kTcpProtocol, UaHarness::peer()};
    ASSERT_TRUE(h.ua.receive(bound, h.now).has_value());
    Account carol = UaHarness::account("carol", false);
    carol.transport = tcp;
    const AccountId id = h.ua.add_account(std::move(carol));
    std::vector<CallHandle> placed;
    std::vector<std::string> call_ids;
    for (int i = 0; i < 3; ++i) {
        auto out = OutgoingCall::to("sip:bob@example.org");
        ASSERT_TRUE(out.has_value());
        auto call = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now);
        ASSERT_TRUE(call.has_value());
        const auto invites = requests_in(h.sent(), "INVITE");
        ASSERT_EQ(invites.size(), 1u);
        call_ids.push_back(field_of(invites[0], "Call-ID").value_or(field_of(invites[0], "i").value_or("")));
        ASSERT_TRUE(h.ua.receive(NetworkInput::Stream{tcp, answer_to(invites[0], 200, "bob" + std::to_string(i), {},
                                                                     offer_sdp())},
                                 h.now)
                        .has_value());
        placed.push_back(*call);
    }
    h.sent();
    h.events();
    ASSERT_TRUE(h.ua.receive(NetworkInput::Closed{tcp}, h.now).has_value());
    for (int i : {2, 0}) ASSERT_TRUE(h.ua.hangup(placed[static_cast<std::size_t>(i)], h.now).has_value());
    EXPECT_TRUE(requests_in(h.sent(), "BYE").empty());
    h.now = h.now.plus(Duration{5, 0});
    ASSERT_TRUE(h.ua.receive(bound, h.now).has_value());
    std::set<std::string> byes;
    for (const auto& b : requests_in(h.sent(), "BYE")) byes.insert(field_of(b, "Call-ID").value_or(""));
    EXPECT_EQ(byes, (std::set<std::string>{call_ids[0], call_ids[2]}));
    EXPECT_EQ(h.ua.call_state(placed[1]), CallState::Confirmed);
    crowd.all_up();
}

}  // namespace
}  // namespace kelvor::ua

// Trickle-ICE fragments sent by INFO: the queue on its own (newest wins, one INFO in
// flight, 469 ends it) and through the agent, and the Recv-Info of this end's answers.
#include <gtest/gtest.h>

#include "call_harness.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// Turns a small number into a distinct non-INVITE client transaction id, so the bare queue can be
// told which INFO was sent or answered without a real transaction behind it.
AnyTransactionId tx(std::uint32_t n) { return AnyTransactionId(NonInviteClientId(Raw{n, 0})); }

// Replays scripted steps against a bare queue, one queue per case. The table covers the three
// conditions a fragment waits for: a far end that takes trickle INFO, a ready dialog, and no
// earlier INFO still unanswered.
TEST(TrickleQueue, StepsAndWhatEachSends) {
    // Each step: an operation and the fragment that may go right after it ("" for none).
    enum class Op { Offer, Hear, NoHear, Ready, Send, Fail, Answer200, Answer469 };
    struct Step {
        Op op;
        // For the steps that neither offer nor take, this stays empty and is not read.
        std::string fragment;  // Offer: the fragment; Send/Fail: what take() gives
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"waits for the far end and the dialog; the newest wins",
         {{Op::Offer, "a"}, {Op::Send, ""}, {Op::Hear, ""}, {Op::Send, ""}, {Op::Offer, "b"}, {Op::Ready, ""},
          {Op::Send, "b"}, {Op::Send, ""}}},
        {"one in flight; the next goes after its answer",
         {{Op::Hear, ""}, {Op::Ready, ""}, {Op::Offer, "a"}, {Op::Send, "a"}, {Op::Offer, "b"}, {Op::Offer, "c"},
          {Op::Send, ""}, {Op::Answer200, ""}, {Op::Send, "c"}}},
        {"469 stops it for good",
         {{Op::Hear, ""}, {Op::Ready, ""}, {Op::Offer, "a"}, {Op::Send, "a"}, {Op::Offer, "b"}, {Op::Answer469, ""},
          {Op::Send, ""}, {Op::Offer, "c"}, {Op::Send, ""}}},
        {"a failed send waits again unless a newer came",
         {{Op::Hear, ""}, {Op::Ready, ""}, {Op::Offer, "a"}, {Op::Fail, "a"}, {Op::Send, "a"}, {Op::Answer200, ""},
          {Op::Offer, "b"}, {Op::Fail, "b"}, {Op::Offer, "c"}, {Op::Send, "c"}}},
        {"a far end that stops taking INFO",
         {{Op::Hear, ""}, {Op::Ready, ""}, {Op::NoHear, ""}, {Op::Offer, "a"}, {Op::Send, ""}, {Op::Hear, ""},
          {Op::Send, "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trickle::Queue q;
        // Counts up after each send, so tx(next - 1) names the latest INFO. An answer step
        // therefore needs a successful Send before it: the first send uses tx(1) and leaves next
        // at 2.
        std::uint32_t next = 1;
        std::optional<std::string> failing;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            switch (s.op) {
                case Op::Offer: q.offer(s.fragment); break;
                case Op::Hear: q.heard(true); break;
                case Op::NoHear: q.heard(false); break;
                case Op::Ready: q.ready(); break;
                case Op::Send: {
                    auto got = q.take(true);
                    // An empty optional and an empty fragment look alike after value_or, so the
                    // tables use "" for "nothing may go" and offer no empty fragment.
                    EXPECT_EQ(got.value_or(""), s.fragment);
                    // Reporting the transaction is what puts the INFO in flight. Without it the
                    // later answer would have no id to match.
                    if (got) q.sent(tx(next++));
                    break;
                }
                // Takes a fragment but reports a failed send in place of sent(), so next does not
                // move and nothing counts as in flight.
                case Op::Fail: {
                    auto got = q.take(true);
                    ASSERT_EQ(got.value_or(""), s.fragment);
                    failing = got;
                    // A newer fragment may come before the failure is known.
                    if (i + 1 < c.steps.size() && c.steps[i + 1].op == Op::Offer) {
                        // Plays the following Offer step early, between take() and send_failed(),
                        // and the increment below keeps the main loop from offering it twice. With
                        // "b" taken and "c" offered here, the returned "b" must not displace "c",
                        // which the next Send checks.
                        q.offer(c.steps[i + 1].fragment);
                        ++i;
                    }
                    // Dereferencing needs a fragment to have been taken, so a Fail step must name
                    // a non-empty one.
                    q.send_failed(*failing);
                    break;
                }
                // The result tells the two answers apart: true after a 200, false after the 469
                // that ends trickling for this queue.
                case Op::Answer200: EXPECT_TRUE(q.answered(tx(next - 1), 200)); break;
                case Op::Answer469: EXPECT_FALSE(q.answered(tx(next - 1), 469)); break;
            }
        }
    }
    trickle::Queue q;
    q.heard(true);
    q.ready();
    EXPECT_FALSE(q.take(false).has_value());  // no dialog yet
}

// A call this end places with trickle ICE, and the far end's early dialog.
struct Trickling {
    UaHarness h;
    CallHandle call{};
    // Kept as text because early() builds each response from it.
    std::string invite;
    std::uint32_t infos = 0;

    // Places the call and picks the INVITE out of what was sent. That first h.sent() also empties
    // the record, so later checks see just what follows.
    Trickling() {
        const AccountId alice = h.add_account("alice", false);
        auto out = std::move(*OutgoingCall::to("sip:carol@example.org")).with_offer(our_sdp());
        out.require_trickle = true;
        auto placed = h.ua.call(alice, out, h.now);
        EXPECT_TRUE(placed.has_value());
        call = *placed;
        invite = requests_in(h.sent(), "INVITE").at(0);
    }
    // Gives the bodies of the INFOs sent since the last h.sent(). Reading consumes them, so a
    // second call right after the first returns nothing, and a test that needs the header fields
    // must read h.sent() itself.
    std::vector<std::string> infos_sent() {
        std::vector<std::string> out;
        for (auto& i : requests_in(h.sent(), "INFO")) out.push_back(body_of(i));
        return out;
    }
    // Repeated calls pass the same "carol1" and differ just in their fields, which lets a test add
    // Recv-Info in a later response.
    void early(std::vector<std::pair<std::string, std::string>> fields) {
        EXPECT_TRUE(h.from_peer(answer_to(invite, 183, "carol1", fields)).has_value());
    }
};

TEST(TrickleThroughTheAgent, NewestFragmentWinsAndOneInfoIsInFlight) {
    Trickling t;
    ASSERT_TRUE(t.h.ua.trickle_ice(t.call, "a=candidate:1", t.h.now).has_value());
    // Both calls succeed although nothing can go yet: a value means the fragment was accepted, not
    // that it was sent.
    ASSERT_TRUE(t.h.ua.trickle_ice(t.call, "a=candidate:2", t.h.now).has_value());
    EXPECT_TRUE(t.infos_sent().empty());
    // One 183 meets both conditions, as it opens the early dialog and lists the package. The
    // waiting fragment goes at once, and it is number 2 because that replaced number 1.
    t.early({{"Recv-Info", "trickle-ice"}});
    // Read in full rather than through infos_sent(), since the header checks and answer_to() below
    // need the whole request.
    auto sent = requests_in(t.h.sent(), "INFO");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body_of(sent[0]), "a=candidate:2");
    EXPECT_EQ(field_of(sent[0], "Info-Package"), "trickle-ice");
    EXPECT_EQ(field_of(sent[0], "Content-Disposition"), "Info-Package");
    EXPECT_EQ(field_of(sent[0], "Content-Type"), "application/trickle-ice-sdpfrag");
    // A flood while the INFO is in flight keeps only the newest.
    for (int i = 3; i < 1000; ++i)
        ASSERT_TRUE(t.h.ua.trickle_ice(t.call, "a=candidate:" + std::to_string(i), t.h.now).has_value());
    EXPECT_TRUE(t.infos_sent().empty());
    // The answer frees the queue, which sends the last of fragments 3 to 999 without a further
    // trickle_ice call.
    ASSERT_TRUE(t.h.from_peer(answer_to(sent[0], 200, "")).has_value());
    auto next = requests_in(t.h.sent(), "INFO");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(body_of(next[0]), "a=candidate:999");
    // 469: the far end takes no trickle INFO; none goes again.
    ASSERT_TRUE(t.h.from_peer(answer_to(next[0], 469, "")).has_value());
    // Still accepted after the 469; the refusal shows in nothing being sent, not in an error to
    // the application.
    ASSERT_TRUE(t.h.ua.trickle_ice(t.call, "a=candidate:1000", t.h.now).has_value());
    // Ten seconds of timers run, so a delayed send or a retry would show up in the check below.
    t.h.run_until(t.h.now.plus(Duration{10, 0}));
    EXPECT_TRUE(t.infos_sent().empty());
    // The agent takes the answers to its own INFOs, so the application must not see them as
    // unclaimed.
    EXPECT_TRUE(events_of<event::Unclaimed>(t.h.events()).empty());
    EXPECT_FALSE(t.h.ua.trickle_ice(CallHandle{999}, "x", t.h.now).has_value());
}

TEST(TrickleThroughTheAgent, NothingGoesWithoutTheFarEndsRecvInfo) {
    // Three ways of not taking the package: no Recv-Info at all, an empty one, and one that lists
    // another package.
    for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"Recv-Info", ""}}, {{"Recv-Info", "foo"}}}) {
        Trickling t;
        ASSERT_TRUE(t.h.ua.trickle_ice(t.call, "a=candidate:1", t.h.now).has_value());
        t.early(fields);
        EXPECT_TRUE(t.infos_sent().empty());
        // A later response that lists it lets the waiting fragment go.
        t.early({{"Recv-Info", "trickle-ice"}});
        // Comparing whole vectors also checks the count: the fragment that waited goes exactly
        // once.
        EXPECT_EQ(t.infos_sent(), std::vector<std::string>{"a=candidate:1"});
    }
}

// The expected optionals keep two outcomes apart: nullopt means the response has no Recv-Info,
// while "" means the field is there but empty.
TEST(TrickleThroughTheAgent, RecvInfoOfThisEndsResponses) {
    const std::string trickle_sdp = our_sdp() + "a=ice-options:trickle\r\n";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> invite_fields;
        bool switch_on;
        std::string answer_sdp;
        std::optional<std::string> ringing, answered;
    } cases[] = {
        {"listed, answered with trickle", {{"Supported", "trickle-ice"}}, false, trickle_sdp, std::nullopt,
         "trickle-ice"},
        {"Recv-Info without trickle", {{"Recv-Info", ""}}, false, our_sdp(), std::nullopt, ""},
        {"nothing said", {}, true, our_sdp(), std::nullopt, std::nullopt},
        {"listed, switch on, rung without SDP", {{"Supported", "trickle-ice"}}, true, our_sdp(), "trickle-ice",
         "trickle-ice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UaHarness h;
        h.add_account("alice", false);
        // Set before the INVITE arrives. With the switch on, a caller that lists trickle-ice
        // already gets the field while ringing; with it off, the first case gets it from the
        // answer, whose SDP has the trickle option.
        h.ua.set_trickle_ice(c.switch_on);
        SipRequest invite;
        for (const auto& [n, v] : c.invite_fields) invite.header(n, v);
        invite.with_body("application/sdp", lf(offer_sdp()));
        ASSERT_TRUE(h.from_peer(invite).has_value());
        CallHandle call{};
        for (const auto& e : h.events())
            if (auto* i = e.get_if<event::IncomingCall>()) call = i->call;
        // Discards whatever the INVITE itself triggered, so the count of one below covers ring()
        // alone.
        h.sent();
        ASSERT_TRUE(h.ua.ring(call, std::nullopt, h.now).has_value());
        auto rung = responses_in(h.sent());
        ASSERT_EQ(rung.size(), 1u);
        EXPECT_EQ(field_of(rung[0], "Recv-Info"), c.ringing);
        ASSERT_TRUE(h.ua.answer(call, c.answer_sdp, h.now).has_value());
        auto answered = responses_in(h.sent());
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(field_of(answered[0], "Recv-Info"), c.answered);
    }
}

// On the called side the wait is for the ACK: the INVITE already lists the package and the call is
// answered, yet the fragment is held until then.
TEST(TrickleThroughTheAgent, AnIncomingCallSendsOnceTheAckConfirmsIt) {
    UaHarness h;
    h.add_account("alice", false);
    SipRequest invite;
    invite.header("Supported", "trickle-ice");
    invite.header("Recv-Info", "trickle-ice");
    invite.with_body("application/sdp", lf(offer_sdp()));
    ASSERT_TRUE(h.from_peer(invite).has_value());
    CallHandle call{};
    for (const auto& e : h.events())
        if (auto* i = e.get_if<event::IncomingCall>()) call = i->call;
    ASSERT_TRUE(h.ua.answer(call, our_sdp() + "a=ice-options:trickle\r\n", h.now).has_value());
    std::string our_tag;
    // Several responses may have gone out, so the 200 is picked by its status line. Its To tag is
    // needed to place the ACK in the dialog.
    for (const auto& r : responses_in(h.sent()))
        if (r.starts_with("SIP/2.0 200")) our_tag = tag_of(field_of(r, "To").value_or(""));
    ASSERT_TRUE(h.ua.trickle_ice(call, "a=candidate:1", h.now).has_value());
    EXPECT_TRUE(requests_in(h.sent(), "INFO").empty());
    // Copying the INVITE keeps the values that identify the call. The method, a new branch and the
    // To tag change, because the ACK to a 200 is a transaction of its own, and the copied fields
    // and SDP are cleared.
    SipRequest ack = invite;
    ack.method = "ACK";
    ack.branch = "z9hG4bKack";
    ack.to += ";tag=" + our_tag;
    ack.headers.clear();
    ack.content_type.clear();
    ack.body.clear();
    ASSERT_TRUE(h.from_peer(ack).has_value());
    auto infos = requests_in(h.sent(), "INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(body_of(infos[0]), "a=candidate:1");
}

}  // namespace
}  // namespace kelvor::ua

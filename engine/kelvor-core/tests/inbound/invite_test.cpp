// An incoming call through the endpoint alone, and the rest of inbound request
// handling: CANCEL, ACKs, merged requests, Contact checks, limits and dialogs.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "peer.hpp"

namespace kelvor::inbound_test {
namespace {

using K = HeaderName::Known;

TEST(IncomingInvite, TryingRingingAnswerAckAndRetransmissionsOverUdp) {
    Peer p;
    ASSERT_TRUE(p.udp(invite(), 0));
    auto sent = p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{100});  // at once, before the user agent acts
    EXPECT_EQ(sent[0]->destination, Peer::far());               // rport: back to the source port
    EXPECT_EQ(sent[0]->to_tag(), "");
    auto inv = p.only_event<Event::IncomingInvite>();
    ASSERT_TRUE(inv);
    EXPECT_EQ(kelvor::call_id(inv->request.raw()).value(), "call-1");
    EXPECT_TRUE(p.ep.invite_pending(inv->transaction));

    // A retransmitted INVITE before any answer of the user gets the 100 again.
    ASSERT_TRUE(p.udp(invite(), 200));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{100});
    EXPECT_TRUE(p.events().empty());
    EXPECT_EQ(p.ep.counters().responses_retransmitted, 1u);

    auto early = p.respond(inv->transaction, 180, 300);
    ASSERT_TRUE(early);
    EXPECT_EQ(p.ep.dialog(*early)->state, DialogState::Early);
    sent = p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{180});
    const std::string tag = sent[0]->to_tag();
    EXPECT_FALSE(tag.empty());
    // Now the retransmission gets the 180.
    ASSERT_TRUE(p.udp(invite(), 400));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{180});

    auto confirmed = p.respond(inv->transaction, 200, 1000);
    EXPECT_EQ(confirmed, early);
    EXPECT_EQ(p.ep.dialog(*confirmed)->state, DialogState::Confirmed);
    sent = p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{200});
    EXPECT_EQ(sent[0]->to_tag(), tag);
    EXPECT_FALSE(p.ep.invite_pending(inv->transaction));

    // Accepted: a retransmitted INVITE is absorbed, the 2xx is resent on timer G.
    ASSERT_TRUE(p.udp(invite(), 1100));
    EXPECT_TRUE(p.sent().empty());
    p.advance(1500);
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{200});

    // The ACK for the 2xx carries a new branch and the dialog's tags.
    const std::string ack = request("ACK", "z9hG4bK-ack1", "call-1", 1, tag);
    ASSERT_TRUE(p.udp(ack, 1600));
    auto got = p.only_event<Event::IncomingAck>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dialog, *confirmed);
    EXPECT_TRUE(p.sent().empty());
    // Timer G stopped; a repeated ACK is nothing.
    p.advance(4000);
    EXPECT_TRUE(p.sent().empty());
    ASSERT_TRUE(p.udp(ack, 4100));
    EXPECT_TRUE(p.events().empty());
}

// A re-INVITE for a dialog this end does not hold is not taken as a new call: it is
// answered 481 with its own To tag, a copy of it gets the same answer, and its ACK ends it.
TEST(IncomingInvite, ReinviteOfAnUnknownDialogIsAnswered481) {
    Peer p;
    const std::string reinvite = invite("z9hG4bK-re1", "call-gone", 2, "Contact: <sip:alice@198.51.100.7:5070>\n", "gone1");
    ASSERT_TRUE(p.udp(reinvite, 0));
    auto sent = p.sent();
    ASSERT_EQ(statuses(sent), (std::vector<std::uint16_t>{100, 481}));
    EXPECT_EQ(sent.back()->to_tag(), "gone1");
    EXPECT_TRUE(p.events().empty()) << "no IncomingInvite";
    ASSERT_TRUE(p.udp(reinvite, 100));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{481});
    ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-re1", "call-gone", 2, "gone1"), 200));
    EXPECT_TRUE(p.sent().empty());
    EXPECT_TRUE(p.events().empty());
    EXPECT_EQ(p.ep.calls(), 0u);
}

TEST(IncomingInvite, AckToAFailureConfirmsTheTransaction) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        Peer p;
        const std::string text = invite("z9hG4bK-f1", "call-f", 1, "Contact: <sip:a@198.51.100.7>\n", "",
                                        tcp ? "TCP" : "UDP");
        ASSERT_TRUE(tcp ? p.tcp(crlf(text)) : p.udp(text));
        auto inv = p.only_event<Event::IncomingInvite>();
        p.respond(inv->transaction, 486, 100);
        auto sent = p.sent();
        ASSERT_EQ(statuses(sent).back(), 486);
        const std::string tag = sent.back()->to_tag();
        // The ACK to a failure keeps the INVITE's branch.
        std::string ack = request("ACK", "z9hG4bK-f1", "call-f", 1, tag, "", tcp ? "TCP" : "UDP");
        ASSERT_TRUE(tcp ? p.tcp(crlf(ack), 200) : p.udp(ack, 200));
        const AnyTransactionId id(inv->transaction);
        if (tcp) {
            EXPECT_FALSE(p.ep.transactions().is_live(id));  // at once on a reliable transport
            auto end = p.only_event<Event::TransactionTerminated>();
            EXPECT_EQ(end->reason, TerminationReason::Completed);
        } else {
            EXPECT_EQ(p.ep.transactions().state_of(id),
                      static_cast<std::uint8_t>(InviteServerMachine::State::Confirmed));
            p.advance(200 + 4999);
            EXPECT_TRUE(p.ep.transactions().is_live(id));
            p.advance(200 + 5000);  // T4
            EXPECT_FALSE(p.ep.transactions().is_live(id));
        }
        EXPECT_TRUE(p.sent().empty());  // timer G stopped: no 486 again
    }
}

TEST(IncomingInvite, StrayAckIsDroppedEvenAtEveryLimit) {
    EndpointConfig c = Peer::quiet();
    c.max_server_transactions = 0;
    c.max_dialogs = 0;
    Peer p(c);
    ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-stray", "nowhere", 1, "t1")));
    EXPECT_TRUE(p.sent().empty());
    EXPECT_TRUE(p.events().empty());
    EXPECT_EQ(p.ep.counters().requests_refused_at_limit, 0u);
}

TEST(IncomingInvite, CancelWhileRingingAfterAnswerAndOfNothing) {
    Peer p;
    ASSERT_TRUE(p.udp(invite()));
    auto inv = p.only_event<Event::IncomingInvite>();
    auto early = p.respond(inv->transaction, 180, 10);
    p.sent();

    ASSERT_TRUE(p.udp(request("CANCEL", "z9hG4bK-inv1", "call-1", 1), 20));
    auto sent = p.sent();
    ASSERT_EQ(statuses(sent), (std::vector<std::uint16_t>{200, 487}));
    EXPECT_EQ(kelvor::cseq(sent[0]->msg)->method, Method(Method::Known::Cancel));
    EXPECT_EQ(kelvor::cseq(sent[1]->msg)->method, Method(Method::Known::Invite));
    EXPECT_EQ(sent[0]->to_tag(), sent[1]->to_tag());
    EXPECT_FALSE(sent[0]->to_tag().empty());
    const std::string tag = sent[0]->to_tag();
    bool cancelled = false, ended = false;
    for (const Event& e : p.events()) {
        if (auto* c = e.get_if<Event::IncomingCancel>()) cancelled = c->invite == inv->transaction;
        if (auto* d = e.get_if<Event::DialogTerminated>())
            ended = d->dialog == *early && d->reason == DialogEndReason::Refused;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(p.ep.invite_pending(inv->transaction));
    // The CANCEL's retransmission is answered by its transaction.
    ASSERT_TRUE(p.udp(request("CANCEL", "z9hG4bK-inv1", "call-1", 1), 30));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{200});
    // A CANCEL of the same INVITE keyed anew gets the same 200, statelessly.
    const std::size_t live = p.ep.transactions().server_count();
    ASSERT_TRUE(p.udp(request("CANCEL", "z9hG4bK-inv1", "call-1", 2), 35));
    sent = p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{200});
    EXPECT_EQ(sent[0]->to_tag(), tag);
    EXPECT_EQ(p.ep.transactions().server_count(), live);
    for (const Event& e : p.events()) EXPECT_FALSE(e.is<Event::IncomingCancel>());

    // A CANCEL after the final response gets its 200 only.
    ASSERT_TRUE(p.udp(invite("z9hG4bK-inv2", "call-2"), 100));
    auto inv2 = p.only_event<Event::IncomingInvite>();
    p.respond(inv2->transaction, 200, 110);
    p.sent();
    ASSERT_TRUE(p.udp(request("CANCEL", "z9hG4bK-inv2", "call-2", 1), 120));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{200});
    for (const Event& e : p.events()) EXPECT_FALSE(e.is<Event::IncomingCancel>());

    // A CANCEL naming nothing.
    ASSERT_TRUE(p.udp(request("CANCEL", "z9hG4bK-none", "call-x", 1), 130));
    sent = p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{481});
    EXPECT_FALSE(sent[0]->to_tag().empty());
}

TEST(IncomingInvite, SecondCopyByAnotherPathIsMerged) {
    Peer p;
    ASSERT_TRUE(p.udp(invite("z9hG4bK-one")));
    p.sent();
    p.events();
    ASSERT_TRUE(p.udp(invite("z9hG4bK-two"), 10));
    auto sent = p.sent();
    ASSERT_EQ(statuses(sent), (std::vector<std::uint16_t>{100, 482}));
    EXPECT_FALSE(sent[1]->to_tag().empty());
    EXPECT_TRUE(p.events().empty());

    // The same holds for a non-INVITE request.
    ASSERT_TRUE(p.udp(request("OPTIONS", "z9hG4bK-o1", "call-o", 5), 20));
    p.sent();
    EXPECT_TRUE(p.only_event<Event::IncomingOutOfDialog>());
    ASSERT_TRUE(p.udp(request("OPTIONS", "z9hG4bK-o2", "call-o", 5), 30));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{482});
    // Its transaction ends with the answer, which stays for its copies; nothing is raised.
    for (const Event& e : p.events()) EXPECT_TRUE(e.is<Event::TransactionTerminated>());
    ASSERT_TRUE(p.udp(request("OPTIONS", "z9hG4bK-o2", "call-o", 5), 40));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{482});
}

TEST(IncomingInvite, UnusableContactIsRefusedThroughTheTransaction) {
    struct Case {
        const char* name;
        const char* contact;
    } cases[] = {
        {"star", "Contact: *\n"},
        {"none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        ASSERT_TRUE(p.udp(invite("z9hG4bK-c", "call-c", 1, c.contact)));
        auto sent = p.sent();
        ASSERT_EQ(statuses(sent), (std::vector<std::uint16_t>{100, 400}));
        EXPECT_EQ(sent[1]->reason(), "Missing Contact");
        EXPECT_FALSE(sent[1]->to_tag().empty());
        for (const Event& e : p.events()) EXPECT_FALSE(e.is<Event::IncomingInvite>());
        // Refused through the transaction: a retransmission gets the same 400.
        ASSERT_TRUE(p.udp(invite("z9hG4bK-c", "call-c", 1, c.contact), 10));
        sent = p.sent();
        ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{400});
    }
}

TEST(InboundLimits, ServerTransactionsAndCalls) {
    EndpointConfig c = Peer::quiet();
    c.max_server_transactions = 2;
    c.max_dialogs = 1;
    Peer p(c);
    ASSERT_TRUE(p.udp(invite("z9hG4bK-1", "call-1")));
    p.sent();
    p.events();

    // At the call limit: an INVITE gets 503 with Retry-After 2 ...
    ASSERT_TRUE(p.udp(invite("z9hG4bK-2", "call-2"), 10));
    auto sent = p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{503});
    EXPECT_EQ(sent[0]->header(K::RetryAfter), "2");
    EXPECT_FALSE(sent[0]->to_tag().empty());
    auto over = p.only_event<Event::Overloaded>();
    EXPECT_EQ(over->refused, 1u);
    // ... while an OPTIONS proceeds.
    ASSERT_TRUE(p.udp(request("OPTIONS", "z9hG4bK-3", "call-3", 1), 20));
    EXPECT_TRUE(p.only_event<Event::IncomingOutOfDialog>());

    // At the server-transaction limit: a BYE outside any dialog is refused, without Retry-After.
    ASSERT_TRUE(p.udp(request("BYE", "z9hG4bK-4", "call-4", 1), 30));
    sent = p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{503});
    EXPECT_EQ(sent[0]->header(K::RetryAfter), "");
    EXPECT_EQ(p.only_event<Event::Overloaded>()->refused, 2u);
    EXPECT_EQ(p.ep.counters().requests_refused_at_limit, 2u);
}

// Answers the request alone decides keep nothing: a flood of CANCELs naming nothing,
// each answered 481, leaves no transaction and no kept answer, refuses no one, and a
// copy of one is answered 481 afresh.
TEST(InboundLimits, AFloodAnsweredStatelesslyKeepsNothing) {
    EndpointConfig c = Peer::quiet();
    c.max_server_transactions = 4;
    Peer p(c);
    for (int i = 0; i < 5'000; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(p.udp(request("CANCEL", "z9hG4bK-x" + n, "gone-" + n, 1), i));
        ASSERT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{481}) << "CANCEL " << i;
    }
    EXPECT_EQ(p.ep.transactions().server_count(), 0u);
    EXPECT_EQ(p.ep.transactions().kept_answers(), 0u);
    EXPECT_EQ(p.ep.counters().requests_refused_at_limit, 0u);
    ASSERT_TRUE(p.udp(request("CANCEL", "z9hG4bK-x0", "gone-0", 1), 5'000));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{481});
    ASSERT_TRUE(p.udp(invite("z9hG4bK-call", "call-after"), 5'000));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{100});
}

// Answers kept for copies leave the ceiling to live work and stay for the whole of
// timer J: requests from one address answered 200 fill only its share of their budget,
// past which that address is refused at the door while another's INVITE is taken; the
// first answer kept still answers its copy just before J, and once J has passed the
// address is taken again.
TEST(InboundLimits, KeptAnswersLastTheirTimerAndAFloodingSourceMeetsTheDoor) {
    EndpointConfig c = Peer::quiet();
    c.max_server_transactions = 4;
    Peer p(c);
    const std::size_t share = 4 * Transactions::kAbsorbingPerLimit / Endpoint::kAbsorbingSourceShare;
    constexpr std::size_t kPast = 20;
    auto options = [](std::size_t i) { return request("OPTIONS", "z9hG4bK-o" + std::to_string(i), "ping", 1); };
    for (std::size_t i = 0; i < share + kPast; ++i) {
        const std::uint64_t at = i / 8;
        ASSERT_TRUE(p.udp(options(i), at));
        for (Event& e : p.events())
            if (auto* o = e.get_if<Event::IncomingOutOfDialog>()) {
                ASSERT_TRUE(p.ep.respond(o->transaction, OutgoingResponse{StatusCode(200)}, p.now()));
            }
        EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{i < share ? std::uint16_t{200} : std::uint16_t{503}})
            << "OPTIONS " << i;
    }
    EXPECT_EQ(p.ep.transactions().kept_answers(), share);
    EXPECT_EQ(p.ep.transactions().server_count(), 0u);
    EXPECT_EQ(p.ep.counters().requests_refused_at_limit, kPast);
    p.events();
    // Just before timer J, the first one still answers its copy, though time has been
    // handled on the way.
    p.advance(31'990);
    ASSERT_TRUE(p.udp(options(0), 31'990));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{200});
    EXPECT_TRUE(p.events().empty());
    // Another address is not held to the first one's share.
    ASSERT_TRUE(p.udp(invite("z9hG4bK-call", "call-after"), 31'990, v4(203, 0, 113, 9, 5060)));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{100});
    EXPECT_TRUE(p.only_event<Event::IncomingInvite>());
    // Timer J ends them; the flooding address is taken again.
    p.advance(32'000 + share / 8);
    EXPECT_EQ(p.ep.transactions().kept_answers(), 0u);
    ASSERT_TRUE(p.udp(options(share + kPast), 32'000 + share / 8));
    EXPECT_TRUE(p.only_event<Event::IncomingOutOfDialog>());
    EXPECT_EQ(p.ep.counters().requests_refused_at_limit, kPast);
}

// A flood of large requests the user refuses (OPTIONS answered 405, 200 a second):
// each answer is kept 64*T1 for copies, and only the answer: the request, its body
// and its extra fields go with the transaction; fields echoed into the response (a
// peer's long Vias) count against a byte budget, past which the source's further
// requests are refused at the door. A kept one still answers its copy.
TEST(InboundLimits, AnsweredRequestsLingerWithoutTheirBulk) {
    struct Kind {
        const char* name;
        std::size_t via_padding;  // bytes of padding in each of three Via fields
        std::size_t body;
        bool refused;  // whether the source reaches its share of the byte budget
    };
    const Kind kinds[] = {
        {"large body", 0, 64'000, false},
        {"long Vias", 15'000, 18'000, true},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        Peer p;
        auto options = [&](int i) {
            std::string t = "OPTIONS sip:bob@192.0.2.10 SIP/2.0\r\n";
            for (int v = 0; v < 3; ++v) {
                t += "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-" + std::to_string(i) + "-" +
                     std::to_string(v) + ";rport";
                if (k.via_padding) t += ";pad=" + std::string(k.via_padding, 'v');
                t += "\r\n";
            }
            t += "Max-Forwards: 70\r\nFrom: <sip:alice@example.net>;tag=a1\r\nTo: <sip:bob@example.com>\r\n";
            t += "Call-ID: flood-" + std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\n";
            t += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(k.body) + "\r\n\r\n";
            t += std::string(k.body, 'b');
            return t;
        };
        std::size_t most = 0;
        std::optional<NonInviteServerId> last;
        int last_i = -1;
        const int n = 3000;
        for (int i = 0; i < n; ++i) {
            const std::string bytes = options(i);
            ASSERT_GT(bytes.size(), 60'000u);
            p.at(static_cast<std::uint64_t>(i) * 5);
            ASSERT_TRUE(p.ep.receive(TransportInput::Datagram{Peer::far(), Peer::local(), bytes, Peer::kUdp}, p.now()));
            most = std::max(most, p.ep.transactions().absorbing_total().bytes);
            for (Event& e : p.events())
                if (auto* o = e.get_if<Event::IncomingOutOfDialog>()) {
                    ASSERT_TRUE(p.ep.respond(o->transaction, OutgoingResponse{StatusCode(405)}, p.now()));
                    last = o->transaction;
                    last_i = i;
                }
            p.transmits();
            if (i % 200 == 0) p.ep.handle_timeout(p.now());
        }
        // Within the source's share, give or take the one that reached it.
        EXPECT_LE(most, p.ep.transactions().absorbing_byte_limit() / Endpoint::kAbsorbingSourceShare + 100'000);
        EXPECT_EQ(p.ep.counters().requests_refused_at_limit > 0, k.refused);
        ASSERT_TRUE(last);
        // The newest one taken answers its copy with the 405 again ...
        const std::string copy = options(last_i);
        ASSERT_TRUE(p.ep.receive(TransportInput::Datagram{Peer::far(), Peer::local(), copy, Peer::kUdp}, p.now()));
        auto again = p.sent();
        ASSERT_EQ(statuses(again), std::vector<std::uint16_t>{405});
        EXPECT_EQ(kelvor::call_id(again[0]->msg).value_or(""), "flood-" + std::to_string(last_i));
        // ... from what it kept: the answer alone, not the request's bulk.
        EXPECT_FALSE(p.ep.transactions().is_live(AnyTransactionId(*last)));
        EXPECT_EQ(p.ep.transactions().server_count(), 0u);
        ASSERT_GT(p.ep.transactions().kept_answers(), 0u);
        EXPECT_LT(p.ep.transactions().kept_bytes() / p.ep.transactions().kept_answers(), 3 * k.via_padding + 1'000);
        if (k.refused) {
            // ... and so does the first, which nothing ended early.
            const std::string first = options(0);
            ASSERT_TRUE(p.ep.receive(TransportInput::Datagram{Peer::far(), Peer::local(), first, Peer::kUdp}, p.now()));
            EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{405});
        } else {
            EXPECT_EQ(last_i, n - 1);
        }
        for (const Event& e : p.events()) EXPECT_FALSE(e.is<Event::IncomingOutOfDialog>());
    }
}

// One source sends eight INVITEs a second, lets them be answered 200 and never
// acknowledges one, while another source places real calls (answered, ACKed, ended
// two seconds later). Each 2xx is still repeated as RFC 3261 asks, but the flood
// holds only its share of the call table: every real call gets through.
TEST(InboundLimits, UnacknowledgedCallsFromOneSourceLeaveRoomForOthers) {
    Peer p;  // the default table of 128 calls
    const SocketAddr flooder = Peer::far();
    const SocketAddr caller = v4(203, 0, 113, 9, 5060);
    struct Real {
        std::string call;
        std::string tag = {};
        std::uint64_t answered = 0;
        bool acked = false;
    };
    std::vector<Real> real;
    std::size_t flood_taken = 0, flood_refused = 0, real_taken = 0, real_refused = 0, flood_2xx_repeats = 0;
    std::map<std::string, int> flood_2xx;  // by Call-ID
    for (std::uint64_t ms = 0; ms <= 40'000; ms += 125) {
        p.advance(ms);
        const std::string n = std::to_string(ms);
        ASSERT_TRUE(p.udp(invite("z9hG4bK-f" + n, "flood-" + n), ms, flooder));
        if (ms % 500 == 0) {
            ASSERT_TRUE(p.udp(invite("z9hG4bK-r" + n, "real-" + n), ms, caller));
            real.push_back(Real{"real-" + n});
        }
        for (Event& e : p.events()) {
            auto* inv = e.get_if<Event::IncomingInvite>();
            if (!inv) continue;
            const std::string call(*kelvor::call_id(inv->request.raw()));
            (call.starts_with("flood-") ? flood_taken : real_taken)++;
            p.respond(inv->transaction, 200, ms);
        }
        for (const auto& s : p.sent()) {
            const auto id = kelvor::call_id(s->msg);
            if (!id) continue;
            const std::string call(*id);
            const bool flood = call.starts_with("flood-");
            if (s->status() == 503) (flood ? flood_refused : real_refused)++;
            if (s->status() != 200) continue;
            if (flood && ++flood_2xx[call] == 2) ++flood_2xx_repeats;
            for (Real& r : real)
                if (r.call == call && r.tag.empty()) {
                    r.tag = s->to_tag();
                    r.answered = ms;
                }
        }
        // The real caller acknowledges at once and hangs up two seconds later.
        for (Real& r : real) {
            if (r.tag.empty()) continue;
            if (!r.acked) {
                ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-a" + r.call, r.call, 1, r.tag), ms, caller));
                r.acked = true;
            } else if (ms == r.answered + 2'000) {
                ASSERT_TRUE(p.udp(request("BYE", "z9hG4bK-b" + r.call, r.call, 2, r.tag), ms, caller));
            }
        }
    }
    EXPECT_EQ(real_refused, 0u);
    EXPECT_EQ(real_taken, real.size());
    EXPECT_GT(flood_refused, 0u);
    // The share is held, not more: what was taken is what the share and the
    // dialogs ended after 64*T1 let through.
    EXPECT_LE(flood_taken, 3 * p.ep.unacknowledged_share());
    EXPECT_GE(flood_taken, p.ep.unacknowledged_share());
    EXPECT_GE(flood_2xx_repeats, p.ep.unacknowledged_share());
}

// One source sends fifty INVITEs a second that the user agent refuses (480, as a
// host's rate limit does) and never acknowledges a refusal, while another source
// places a call every half second and acknowledges its refusals at once. Each
// unacknowledged refusal keeps its transaction, repeating, for 64*T1: counted
// against the flooder's share once repeated, they no longer fill the table for
// everyone. The caller's ACKs in flight count against nothing.
TEST(InboundLimits, UnacknowledgedRefusalsFromOneSourceLeaveRoomForOthers) {
    Peer p;  // the default table: 256 server transactions, 128 calls
    const SocketAddr flooder = Peer::far();
    const SocketAddr caller = v4(203, 0, 113, 9, 5060);
    std::size_t flood_taken = 0, flood_refused = 0, real_placed = 0, real_taken = 0, real_refused = 0;
    std::size_t most_live = 0;
    for (std::uint64_t ms = 0; ms <= 40'000; ms += 20) {
        p.advance(ms);
        const std::string n = std::to_string(ms);
        ASSERT_TRUE(p.udp(invite("z9hG4bK-f" + n, "flood-" + n), ms, flooder));
        if (ms % 500 == 0) {
            ASSERT_TRUE(p.udp(invite("z9hG4bK-r" + n, "real-" + n), ms, caller));
            ++real_placed;
        }
        for (Event& e : p.events()) {
            auto* inv = e.get_if<Event::IncomingInvite>();
            if (!inv) continue;
            const std::string call(*kelvor::call_id(inv->request.raw()));
            (call.starts_with("flood-") ? flood_taken : real_taken)++;
            p.respond(inv->transaction, 480, ms);
        }
        for (const auto& s : p.sent()) {
            const auto id = kelvor::call_id(s->msg);
            if (!id) continue;
            const std::string call(*id);
            const bool flood = call.starts_with("flood-");
            if (s->status() == 503) (flood ? flood_refused : real_refused)++;
            // The caller's ACK for its refusal, on the INVITE's branch.
            if (!flood && s->status() == 480) {
                ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-r" + call.substr(5), call, 1, s->to_tag()), ms, caller));
            }
        }
        most_live = std::max(most_live, p.ep.transactions().live_server_count());
    }
    EXPECT_EQ(real_refused, 0u);
    EXPECT_EQ(real_taken, real_placed);
    EXPECT_GT(flood_refused, 0u);
    EXPECT_GE(flood_taken, p.ep.unacknowledged_share());
    // The flood holds its share and the refusals not yet repeated (half a second's worth).
    EXPECT_LE(most_live, p.ep.unacknowledged_share() + 2 * 25);
}

// A source that places twenty calls a second, acknowledges each answer and hangs up at
// once, while this end reads it late: one ACK in four is lost, and the caller
// acknowledges that call when its 200 comes again. Each such 2xx is sent again after T1 as RFC 3261 asks, and no call
// is given up or hung up: the few it leaves for a moment never bring it to its share, so
// none of its calls is refused either. A second run leaves those calls unacknowledged for
// good: their 2xx keep repeating and they end with this end's BYE only at 64*T1, while
// the door refuses the source's new INVITEs once it holds its share.
TEST(InboundLimits, ASourceThatAcknowledgesKeepsEveryAnsweredCallsRepetitionsAndMeetsOnlyTheDoor) {
    for (const bool acksAgain : {true, false}) {
        SCOPED_TRACE(acksAgain ? "the lost ACKs come again" : "the lost ACKs never come");
        Peer p;
        const SocketAddr caller = v4(203, 0, 113, 9, 5060);
        std::map<std::string, std::string> tags;             // call: tag, once answered
        std::map<std::string, std::vector<std::uint64_t>> oks;  // call: when each 200 left
        std::map<std::string, std::uint64_t> byes;            // call: when this end's BYE left
        std::set<std::string> acked;
        std::size_t placed = 0, refused = 0, most_held = 0;
        for (std::uint64_t ms = 0; ms <= 40'000; ms += 50) {
            p.advance(ms);
            if (ms <= 8'000) {
                const std::string call = "c-" + std::to_string(ms);
                ASSERT_TRUE(p.udp(invite("z9hG4bK-" + call, call), ms, caller));
                ++placed;
            }
            for (Event& e : p.events()) {
                if (auto* inv = e.get_if<Event::IncomingInvite>()) p.respond(inv->transaction, 200, ms);
                if (auto* bye = e.get_if<Event::IncomingBye>()) p.respond(bye->transaction, 200, ms);
            }
            for (const auto& s : p.sent()) {
                const auto id = kelvor::call_id(s->msg);
                if (!id) continue;
                const std::string call(*id);
                if (s->status() == 503) ++refused;
                if (s->status() == 200 && s->header(HeaderName::Known::CSeq).ends_with("INVITE")) {
                    tags.try_emplace(call, s->to_tag());
                    oks[call].push_back(ms);
                }
                if (s->msg.method() && s->msg.method()->is(Method::Known::Bye)) byes.try_emplace(call, ms);
            }
            for (const auto& [call, tag] : tags) {
                if (acked.contains(call)) continue;
                const std::uint64_t at = std::stoull(call.substr(2));
                // Every fourth call's first ACK is lost; it comes with the next copy, or never.
                const bool lost = at % 200 == 150;
                if (lost && (!acksAgain || oks[call].size() < 2)) continue;
                // Acknowledged, and ended by the caller at once.
                ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-a" + call, call, 1, tag), ms, caller));
                ASSERT_TRUE(p.udp(request("BYE", "z9hG4bK-b" + call, call, 2, tag), ms, caller));
                acked.insert(call);
            }
            for (Event& e : p.events())
                if (auto* bye = e.get_if<Event::IncomingBye>()) p.respond(bye->transaction, 200, ms);
            p.sent();
            most_held = std::max(most_held, p.ep.transactions().unacknowledged_from(caller.ip));
        }
        ASSERT_FALSE(tags.empty());
        for (const auto& [call, sent] : oks) {
            SCOPED_TRACE(call);
            const std::uint64_t answered = sent.front();
            if (!acked.contains(call)) {
                // Unacknowledged to the end: sent again at T1, 2*T1, ... up to T2, for 64*T1;
                // only then the BYE.
                EXPECT_GE(sent.size(), 10u);
                ASSERT_TRUE(byes.contains(call));
                EXPECT_GE(byes[call], answered + 32'000);
                continue;
            }
            EXPECT_FALSE(byes.contains(call));
            if (std::stoull(call.substr(2)) % 200 == 150) {
                ASSERT_GE(sent.size(), 2u);
                EXPECT_GE(sent[1], answered + 500);
            }
        }
        if (acksAgain) {
            EXPECT_EQ(refused, 0u) << "of " << placed;
            EXPECT_LT(most_held, p.ep.unacknowledged_share());
        } else {
            // Past its share the door refuses it; what it holds is its share and the
            // answers not yet sent again.
            EXPECT_GT(refused, 0u);
            EXPECT_LE(most_held, p.ep.unacknowledged_share() + 4);
        }
    }
}

// Fifty INVITEs a second spread over many addresses, each answered (200 or 480, as a
// host that answers some and screens others out) and never acknowledged, while a
// caller from another address places a call every half second, acknowledges it and
// hangs up two seconds later. No address reaches its own share, so the strangers'
// share bounds them together: past it, an answer that goes unacknowledged is given up
// at its first repetition and an address already holding one is refused at once.
class ManyAddressFlood : public ::testing::TestWithParam<int> {};

TEST_P(ManyAddressFlood, LeavesRoomForACallerFromAnotherAddress) {
    const int addresses = GetParam();
    Peer p;  // the default table: 256 server transactions, 128 calls
    const SocketAddr caller = v4(203, 0, 113, 9, 5060);
    struct Real {
        std::string call;
        std::string tag = {};
        std::uint64_t answered = 0;
        bool acked = false;
    };
    std::vector<Real> real;
    std::size_t flood_taken = 0, flood_refused = 0, real_taken = 0, real_refused = 0;
    std::size_t most_live = 0, most_calls = 0;
    for (std::uint64_t ms = 0, n = 0; ms <= 40'000; ms += 20, ++n) {
        p.advance(ms);
        const std::string id = std::to_string(ms);
        const auto from = v4(10, 1, static_cast<std::uint8_t>(n % addresses / 250),
                             static_cast<std::uint8_t>(1 + n % addresses % 250), 5060);
        ASSERT_TRUE(p.udp(invite("z9hG4bK-f" + id, "flood-" + id), ms, from));
        if (ms % 500 == 0) {
            ASSERT_TRUE(p.udp(invite("z9hG4bK-r" + id, "real-" + id), ms, caller));
            real.push_back(Real{"real-" + id});
        }
        for (Event& e : p.events()) {
            if (auto* bye = e.get_if<Event::IncomingBye>()) p.respond(bye->transaction, 200, ms);
            auto* inv = e.get_if<Event::IncomingInvite>();
            if (!inv) continue;
            const std::string call(*kelvor::call_id(inv->request.raw()));
            const bool flood = call.starts_with("flood-");
            (flood ? flood_taken : real_taken)++;
            p.respond(inv->transaction, flood && flood_taken % 2 == 0 ? 480 : 200, ms);
        }
        for (const auto& s : p.sent()) {
            const auto cid = kelvor::call_id(s->msg);
            if (!cid) continue;
            const std::string call(*cid);
            if (s->status() == 503) (call.starts_with("flood-") ? flood_refused : real_refused)++;
            if (s->status() != 200) continue;
            for (Real& r : real)
                if (r.call == call && r.tag.empty()) {
                    r.tag = s->to_tag();
                    r.answered = ms;
                }
        }
        for (Real& r : real) {
            if (r.tag.empty()) continue;
            if (!r.acked) {
                ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-a" + r.call, r.call, 1, r.tag), ms, caller));
                r.acked = true;
            } else if (ms == r.answered + 2'000) {
                ASSERT_TRUE(p.udp(request("BYE", "z9hG4bK-b" + r.call, r.call, 2, r.tag), ms, caller));
            }
        }
        p.sent();
        most_live = std::max(most_live, p.ep.transactions().live_server_count());
        most_calls = std::max(most_calls, p.ep.calls());
    }
    EXPECT_EQ(real_refused, 0u);
    EXPECT_EQ(real_taken, real.size());
    EXPECT_GT(flood_taken, p.ep.strangers_share());
    EXPECT_GT(flood_refused, 0u);
    // The strangers' share, the half second of answers not yet repeated (25), the
    // real calls up and the BYEs that end them.
    EXPECT_LE(most_live, p.ep.strangers_share() + 25 + 12) << "flood taken " << flood_taken;
    EXPECT_LE(most_calls, p.ep.strangers_share() + 25 + 6);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ManyAddressFlood, ::testing::Values(64, 200),
                         [](const auto& info) { return std::to_string(info.param); });

// The registrar: an address this end registered at and got 200 from. Its answer is
// built from the REGISTER this end sent.
struct Registered {
    Peer p;
    SocketAddr registrar = v4(192, 0, 2, 80, 5060);

    Registered() {
        OutgoingRequest r(Method::Known::Register, *Uri::parse("sip:example.com"), Peer::kUdp, registrar);
        r.with_to("<sip:bob@example.com>").with_from("<sip:bob@example.com>").with_contact("<sip:bob@192.0.2.10:5060>");
        EXPECT_TRUE(p.ep.request(r, p.now()));
        auto sent = p.sent();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty()) return;
        const Sent& reg = *sent[0];
        using K = HeaderName::Known;
        const std::string ok = "SIP/2.0 200 OK\nVia: " + reg.header(K::Via) + "\nFrom: " + reg.header(K::From) +
                               "\nTo: " + reg.header(K::To) + ";tag=r1\nCall-ID: " + reg.header(K::CallId) +
                               "\nCSeq: " + reg.header(K::CSeq) + "\nContact: " + reg.header(K::Contact) +
                               ";expires=3600\nContent-Length: 0\n\n";
        EXPECT_TRUE(p.udp(ok, 10, registrar));
        p.events();
    }
};

// Every call reaches this end through its registrar. At 200 calls a second, each
// acknowledged 300 ms after its 2xx, the ACKs in flight never count against it; after
// a 2-second burst of 1,000 calls a second left unacknowledged, the calls that follow
// at one a second are all taken, not locked out while the burst's answers linger.
TEST(InboundLimits, ARegistrarIsNeitherRefusedForAcksInFlightNorLockedOutAfterABurst) {
    Registered r;
    Peer& p = r.p;
    ASSERT_EQ(p.ep.registrars(), std::vector<IpAddr>{r.registrar.ip});
    std::map<std::string, std::pair<std::string, std::uint64_t>> to_ack;  // call: tag, when
    std::size_t placed = 0, refused = 0, answered = 0;
    auto place = [&](const std::string& call, std::uint64_t ms) {
        ASSERT_TRUE(p.udp(invite("z9hG4bK-" + call, call), ms, r.registrar));
        ++placed;
    };
    auto turn = [&](std::uint64_t ms, bool acks) {
        for (Event& e : p.events()) {
            if (auto* inv = e.get_if<Event::IncomingInvite>()) p.respond(inv->transaction, 200, ms);
            if (auto* bye = e.get_if<Event::IncomingBye>()) p.respond(bye->transaction, 200, ms);
        }
        for (const auto& s : p.sent()) {
            if (s->status() == 503) ++refused;
            if (s->status() != 200 || !kelvor::call_id(s->msg)) continue;
            const std::string call(*kelvor::call_id(s->msg));
            if (acks && !to_ack.contains(call)) to_ack[call] = {s->to_tag(), ms + 300};
            ++answered;
        }
        for (auto it = to_ack.begin(); it != to_ack.end();) {
            if (it->second.second > ms) {
                ++it;
                continue;
            }
            ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-a" + it->first, it->first, 1, it->second.first), ms,
                              r.registrar));
            ASSERT_TRUE(p.udp(request("BYE", "z9hG4bK-b" + it->first, it->first, 2, it->second.first), ms,
                              r.registrar));
            it = to_ack.erase(it);
        }
    };
    // Five seconds at 200 calls a second, every call acknowledged.
    for (std::uint64_t ms = 100; ms < 5'100; ms += 5) {
        p.advance(ms);
        place("steady-" + std::to_string(ms), ms);
        turn(ms, true);
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(placed, 1'000u);
    // Two seconds at 1,000 calls a second, none acknowledged.
    for (std::uint64_t ms = 6'000; ms < 8'000; ++ms) {
        p.advance(ms);
        place("burst-" + std::to_string(ms), ms);
        turn(ms, false);
    }
    EXPECT_LE(p.ep.transactions().unacknowledged_from(r.registrar.ip), p.ep.registrar_share());
    // From a second later, one call a second, acknowledged: none refused, though the
    // burst's own answers would linger for 64*T1.
    refused = 0;
    placed = 0;
    for (std::uint64_t ms = 8'000; ms <= 40'000; ms += 5) {
        p.advance(ms);
        if (ms % 1'000 == 0 && ms >= 9'000) place("after-" + std::to_string(ms), ms);
        turn(ms, true);
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(placed, 32u);
    EXPECT_LE(p.ep.transactions().unacknowledged_from(r.registrar.ip), p.ep.registrar_share());
}

// A confirmed dialog the peer opened with an INVITE.
struct InDialog {
    Peer p;
    DialogId dialog;
    std::string tag;

    explicit InDialog(EndpointConfig c = Peer::quiet()) : p(c) {
        EXPECT_TRUE(p.udp(invite("z9hG4bK-d", "dlg", 10)));
        auto inv = p.only_event<Event::IncomingInvite>();
        dialog = *p.respond(inv->transaction, 200, 10);
        auto sent = p.sent();
        tag = sent.back()->to_tag();
        EXPECT_TRUE(p.udp(request("ACK", "z9hG4bK-da", "dlg", 10, tag), 20));
        p.events();
    }
};

TEST(InboundDialog, ByeInOrderEndsTheDialogAndOutOfOrderGets500) {
    InDialog d;
    // A re-INVITE below the dialog's remote CSeq: 500 through its transaction.
    ASSERT_TRUE(d.p.udp(invite("z9hG4bK-re", "dlg", 5, "Contact: <sip:a@198.51.100.7>\n", d.tag), 30));
    auto sent = d.p.sent();
    ASSERT_EQ(statuses(sent), (std::vector<std::uint16_t>{100, 500}));
    EXPECT_EQ(sent[1]->to_tag(), d.tag);
    for (const Event& e : d.p.events()) EXPECT_FALSE(e.is<Event::IncomingReinvite>());

    // An in-order re-INVITE is delivered.
    ASSERT_TRUE(d.p.udp(invite("z9hG4bK-re2", "dlg", 11, "Contact: <sip:a@198.51.100.7>\n", d.tag), 40));
    auto re = d.p.only_event<Event::IncomingReinvite>();
    ASSERT_TRUE(re);
    EXPECT_EQ(re->dialog, d.dialog);
    d.p.respond(re->transaction, 200, 41);
    d.p.sent();

    ASSERT_TRUE(d.p.udp(request("BYE", "z9hG4bK-bye", "dlg", 12, d.tag), 50));
    bool bye = false, ended = false;
    for (const Event& e : d.p.events()) {
        if (auto* b = e.get_if<Event::IncomingBye>()) bye = b->dialog == d.dialog;
        if (auto* t = e.get_if<Event::DialogTerminated>())
            ended = t->dialog == d.dialog && t->reason == DialogEndReason::RemoteBye;
    }
    EXPECT_TRUE(bye);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(d.p.ep.dialog(d.dialog));
}

bool is_bye(const Sent& s) {
    auto m = s.msg.method();
    return m && m->is(Method::Known::Bye);
}

// RFC 3261 section 13.3.1.4: a 2xx never acknowledged ends its call with a BYE,
// and the dialog leaves the table, so calls whose ACK is lost cannot fill it.
TEST(InboundDialog, UnacknowledgedTwoHundredEndsTheDialogWithABye) {
    EndpointConfig c = Peer::quiet();
    c.max_dialogs = 2;
    Peer p(c);
    std::vector<DialogId> dialogs;
    for (std::uint64_t i : {1u, 2u}) {
        ASSERT_TRUE(p.udp(invite("z9hG4bK-u" + std::to_string(i), "unacked-" + std::to_string(i)), i));
        auto inv = p.only_event<Event::IncomingInvite>();
        dialogs.push_back(*p.respond(inv->transaction, 200, i));
    }
    p.sent();
    ASSERT_TRUE(p.udp(invite("z9hG4bK-u3", "unacked-3"), 100));
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{503});
    p.events();

    p.advance(32'500);
    std::size_t byes = 0;
    for (const auto& s : p.sent())
        if (is_bye(*s)) ++byes;
    EXPECT_EQ(byes, 2u);
    std::vector<DialogId> failed;
    for (const Event& e : p.events())
        if (auto* t = e.get_if<Event::DialogTerminated>(); t && t->reason == DialogEndReason::Failed)
            failed.push_back(t->dialog);
    EXPECT_EQ(failed, dialogs);
    for (DialogId d : dialogs) EXPECT_FALSE(p.ep.dialog(d));

    ASSERT_TRUE(p.udp(invite("z9hG4bK-u4", "unacked-4"), 33'000));
    EXPECT_TRUE(p.only_event<Event::IncomingInvite>());
}

// A proxy with two workers may pass the BYE on before the ACK: the 2xx stops at
// the BYE and the late ACK is taken in silence.
TEST(InboundDialog, ByeBeforeTheAckStopsTheTwoHundred) {
    Peer p;
    ASSERT_TRUE(p.udp(invite("z9hG4bK-r", "reorder", 1)));
    auto inv = p.only_event<Event::IncomingInvite>();
    ASSERT_TRUE(p.respond(inv->transaction, 200, 0));
    const std::string tag = p.sent().back()->to_tag();
    ASSERT_TRUE(p.udp(request("BYE", "z9hG4bK-rb", "reorder", 2, tag), 100));
    auto bye = p.only_event<Event::IncomingBye>();
    ASSERT_TRUE(bye);
    p.respond(bye->transaction, 200, 110);
    EXPECT_EQ(statuses(p.sent()), std::vector<std::uint16_t>{200});
    p.events();  // the BYE's transaction, ended with its answer kept
    ASSERT_TRUE(p.udp(request("ACK", "z9hG4bK-ra", "reorder", 1, tag), 150));
    EXPECT_TRUE(p.events().empty());
    p.advance(40'000);
    EXPECT_TRUE(p.sent().empty());
    EXPECT_EQ(p.ep.counters().responses_retransmitted, 0u);
    EXPECT_EQ(p.ep.counters().transactions_timed_out, 0u);
}

// A request of a dialog is known to belong to it while its transaction lives, and
// only then: answered over UDP, it ends at once, its answer kept for copies.
TEST(InboundDialog, TransactionsRememberTheirDialogUntilTheyEnd) {
    InDialog d;
    ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-info", "dlg", 11, d.tag), 30));
    auto info = d.p.only_event<Event::IncomingInDialog>();
    ASSERT_TRUE(info);
    const AnyTransactionId t(info->transaction);
    EXPECT_EQ(d.p.ep.dialog_of(t), d.dialog);
    EXPECT_FALSE(d.p.ep.dialog_of(AnyTransactionId(TransactionKind::NonInviteClient, t.raw)));
    d.p.respond(info->transaction, 200, 40);
    EXPECT_FALSE(d.p.ep.dialog_of(t));
    d.p.sent();
    ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-info", "dlg", 11, d.tag), 50));
    EXPECT_EQ(statuses(d.p.sent()), std::vector<std::uint16_t>{200});
}

TEST(InboundDialog, SeventeenthOpenRequestGets503RetryAfterOneButByeNever) {
    InDialog d;
    for (std::uint32_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-i" + std::to_string(i), "dlg", 11 + i, d.tag), 30));
        EXPECT_TRUE(d.p.only_event<Event::IncomingInDialog>());
    }
    EXPECT_TRUE(d.p.sent().empty());
    ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-i16", "dlg", 40, d.tag), 40));
    auto sent = d.p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{503});
    EXPECT_EQ(sent[0]->header(K::RetryAfter), "1");
    for (const Event& e : d.p.events()) EXPECT_FALSE(e.is<Event::Overloaded>());
    EXPECT_EQ(d.p.ep.counters().requests_refused_at_limit, 0u);

    // An in-order BYE still ends the call.
    ASSERT_TRUE(d.p.udp(request("BYE", "z9hG4bK-bye", "dlg", 41, d.tag), 50));
    bool bye = false;
    for (const Event& e : d.p.events()) bye = bye || e.is<Event::IncomingBye>();
    EXPECT_TRUE(bye);
}

TEST(InboundDialog, AnsweredRequestsFreeTheirPlaceInTheDialog) {
    InDialog d;
    for (std::uint32_t i = 0; i < 16; ++i)
        ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-i" + std::to_string(i), "dlg", 11 + i, d.tag), 30));
    std::vector<NonInviteServerId> open;
    for (const Event& e : d.p.events())
        if (auto* r = e.get_if<Event::IncomingInDialog>()) open.push_back(r->transaction);
    ASSERT_EQ(open.size(), 16u);
    d.p.respond(open[0], 200, 31);
    d.p.sent();
    d.p.advance(31 + 32000);  // timer J ends the answered transaction; the others get their 408
    d.p.events();
    d.p.sent();
    ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-more", "dlg", 60, d.tag), 32100));
    EXPECT_TRUE(d.p.sent().empty());
    EXPECT_TRUE(d.p.only_event<Event::IncomingInDialog>());
}

// A subscription's NOTIFYs come as fast as its state changes. Each one answered
// stops counting at once, though its transaction lives on 32 s to repeat the
// answer: 40 NOTIFYs in 20 s, each answered within 5 ms, are all taken.
TEST(InboundDialog, RequestsAnsweredAtOnceNeverFillTheDialog) {
    InDialog d;
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::uint64_t at = 30 + std::uint64_t{i} * 500;
        ASSERT_TRUE(d.p.udp(request("NOTIFY", "z9hG4bK-n" + std::to_string(i), "dlg", 11 + i, d.tag), at));
        auto notify = d.p.only_event<Event::IncomingInDialog>();
        ASSERT_TRUE(notify) << "NOTIFY " << i;
        d.p.respond(notify->transaction, 200, at + 5);
        ASSERT_EQ(statuses(d.p.sent()), std::vector<std::uint16_t>{200}) << "NOTIFY " << i;
    }
}

// Requests left unanswered hold their place: past 16 the peer is told to come
// back in a second, and answering one lets the next in there and then. A request
// answered earlier holds none, not even when its transaction ends later.
TEST(InboundDialog, UnansweredRequestsBeyondTheBoundGet503UntilOneIsAnswered) {
    InDialog d;
    ASSERT_TRUE(d.p.udp(request("NOTIFY", "z9hG4bK-a", "dlg", 11, d.tag), 30));
    auto answered = d.p.only_event<Event::IncomingInDialog>();
    ASSERT_TRUE(answered);
    d.p.respond(answered->transaction, 200, 31);  // its transaction ends at 32,031 ms
    d.p.sent();

    auto notify = [&](std::uint32_t n, std::uint64_t at) {
        return d.p.udp(request("NOTIFY", "z9hG4bK-n" + std::to_string(n), "dlg", 12 + n, d.tag), at);
    };
    std::vector<NonInviteServerId> open;
    for (std::uint32_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(notify(i, 20'000 + i));
        auto taken = d.p.only_event<Event::IncomingInDialog>();
        ASSERT_TRUE(taken) << i;
        open.push_back(taken->transaction);
    }
    EXPECT_TRUE(d.p.sent().empty());
    ASSERT_TRUE(notify(16, 20'100));
    auto sent = d.p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{503});
    EXPECT_EQ(sent[0]->header(K::RetryAfter), "1");
    EXPECT_TRUE(d.p.events().empty());

    d.p.advance(33'000);  // the first NOTIFY's transaction has ended
    d.p.events();
    d.p.sent();
    ASSERT_TRUE(notify(17, 33'000));
    EXPECT_EQ(statuses(d.p.sent()), std::vector<std::uint16_t>{503});
    EXPECT_TRUE(d.p.events().empty());

    d.p.respond(open[0], 200, 33'010);
    EXPECT_EQ(statuses(d.p.sent()), std::vector<std::uint16_t>{200});
    ASSERT_TRUE(notify(18, 33'011));
    EXPECT_TRUE(d.p.sent().empty());
    EXPECT_TRUE(d.p.only_event<Event::IncomingInDialog>());
    ASSERT_TRUE(notify(19, 33'012));
    EXPECT_EQ(statuses(d.p.sent()), std::vector<std::uint16_t>{503});
}

TEST(InboundDialog, InDialogRequestsAreHeldToTheServerTransactionCeiling) {
    EndpointConfig c = Peer::quiet();
    c.max_server_transactions = 2;
    InDialog d(c);  // its INVITE transaction, answered and acknowledged, holds none of the two
    ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-a", "dlg", 11, d.tag), 30));
    ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-b", "dlg", 12, d.tag), 31));
    EXPECT_EQ(d.p.events().size(), 2u);
    ASSERT_TRUE(d.p.udp(request("INFO", "z9hG4bK-c", "dlg", 13, d.tag), 32));
    auto sent = d.p.sent();
    ASSERT_EQ(statuses(sent), std::vector<std::uint16_t>{503});  // answered, not silently dropped
    EXPECT_TRUE(d.p.only_event<Event::Overloaded>());
    // A re-INVITE too.
    ASSERT_TRUE(d.p.udp(invite("z9hG4bK-r", "dlg", 14, "Contact: <sip:a@198.51.100.7>\n", d.tag), 33));
    EXPECT_EQ(statuses(d.p.sent()), std::vector<std::uint16_t>{503});
    // The in-order BYE is not.
    ASSERT_TRUE(d.p.udp(request("BYE", "z9hG4bK-bye", "dlg", 15, d.tag), 34));
    bool bye = false;
    for (const Event& e : d.p.events()) bye = bye || e.is<Event::IncomingBye>();
    EXPECT_TRUE(bye);
}

}  // namespace
}  // namespace kelvor::inbound_test

// The four transaction state machines driven by a fake clock, as tables of
// (input, time) -> (state, transmits, events).
#include <gtest/gtest.h>

#include <algorithm>

#include "../endpoint/harness.hpp"
#include "kelvor-base/deadline_queue.hpp"
#include "kelvor-core/transaction/kept_arena.hpp"
#include "kelvor-core/transaction/store.hpp"

namespace kelvor {
namespace {

using testing::at_ms;
using testing::EndpointHarness;
using testing::Sip;

const char* kInvite =
    "INVITE sip:bob@198.51.100.7 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1;rport\n"
    "Max-Forwards: 70\n"
    "To: <sip:bob@example.com>\n"
    "From: <sip:alice@example.org>;tag=a1\n"
    "Call-ID: call-1@192.0.2.10\n"
    "CSeq: 1 INVITE\n"
    "Contact: <sip:alice@192.0.2.10>\n"
    "Content-Length: 0\n\n";

const char* kOptions =
    "OPTIONS sip:bob@198.51.100.7 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKopt1;rport\n"
    "Max-Forwards: 70\n"
    "To: <sip:bob@example.com>\n"
    "From: <sip:alice@example.org>;tag=a1\n"
    "Call-ID: call-2@192.0.2.10\n"
    "CSeq: 7 OPTIONS\n"
    "Content-Length: 0\n\n";

enum class In { Tick, Response, Respond, Ack, Request };  // Request: the request again

struct Step {
    std::uint64_t ms;
    In input;
    std::uint16_t code;  // Response, Respond
    int state;           // after the step; 255 once retired
    std::vector<std::string> transmits;
    std::vector<std::string> events;
};

struct Run {
    TransactionKind kind;
    TransportId transport;
    const char* request;
    std::vector<std::string> first;  // sent when the transaction starts
};

// The store and its machines alone, with what they ask to send and how they end
// written down as the endpoint would report them.
struct Rig {
    Transactions tx;
    TimerConfig timers{};
    std::vector<std::string> sent;
    std::vector<std::string> ended;

    void apply(AnyTransactionId id, const Output& out, std::optional<Timer> timer = std::nullopt) {
        if (out.message) sent.push_back(testing::summary(out.message->bytes()));
        if (!out.ended) return;
        // The endpoint's report of a client transaction that timed out comes first.
        if (timer == Timer::B) ended.push_back("Failed:Timeout");
        if (timer == Timer::F) ended.push_back("RequestFailed:Timeout");
        Event e{Event::TransactionTerminated{id, *out.ended}};
        ended.push_back(testing::summary(e));
        tx.remove(id);
    }
    void tick(Instant now) {
        std::vector<AnyTransactionId> due;
        tx.collect_due(now, due);
        for (AnyTransactionId id : due)
            while (auto fired = tx.fire(id, now)) apply(id, fired->output, fired->timer);
    }
    std::vector<std::string> take_sent() { return std::exchange(sent, {}); }
    std::vector<std::string> take_ended() { return std::exchange(ended, {}); }
};

// Starts the transaction at time 0 and plays the steps.
void play(const Run& run, const std::vector<Step>& steps) {
    Rig rig;
    Sip request(run.request);
    const Flow flow = EndpointHarness::flow(run.transport);
    Transactions& tx = rig.tx;
    const TimerConfig timers = rig.timers;
    AnyTransactionId id;
    switch (run.kind) {
        case TransactionKind::InviteClient: {
            auto s = tx.start_invite_client(request.owned(), flow, timers, at_ms(0));
            ASSERT_TRUE(s);
            id = s->first;
            rig.apply(id, s->second);
            break;
        }
        case TransactionKind::NonInviteClient: {
            auto s = tx.start_non_invite_client(request.owned(), flow, timers, at_ms(0));
            ASSERT_TRUE(s);
            id = s->first;
            rig.apply(id, s->second);
            break;
        }
        case TransactionKind::InviteServer: {
            auto s = tx.start_invite_server(request, flow, timers);
            ASSERT_TRUE(s);
            id = s->first;
            rig.apply(id, s->second);
            break;
        }
        case TransactionKind::NonInviteServer: {
            auto s = tx.start_non_invite_server(request, flow, timers);
            ASSERT_TRUE(s);
            id = *s;
            break;
        }
    }
    EXPECT_EQ(rig.take_sent(), run.first);
    EXPECT_EQ(tx.state_of(id), 0);

    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.ms) + " ms, input " + std::to_string(static_cast<int>(step.input)) +
                     " " + std::to_string(step.code));
        const Instant now = at_ms(step.ms);
        std::optional<Output> out;
        switch (step.input) {
            case In::Tick:
                rig.tick(now);
                break;
            case In::Response: {
                OwnedMessage response = testing::response_to(request, step.code);
                if (auto* e = tx.invite_client(InviteClientId(id.raw))) {
                    out = e->machine.on_response(response.raw(), e->request, now).output;
                } else if (auto* n = tx.non_invite_client(NonInviteClientId(id.raw))) {
                    out = n->machine.on_response(response.raw(), now).output;
                }
                break;
            }
            case In::Respond: {
                OwnedMessage response = testing::response_to(request, step.code);
                if (auto* e = tx.invite_server(InviteServerId(id.raw))) out = e->machine.respond(response, now);
                else if (auto* n = tx.non_invite_server(NonInviteServerId(id.raw))) out = n->machine.respond(response, now);
                break;
            }
            case In::Ack:
                if (auto* e = tx.invite_server(InviteServerId(id.raw))) out = e->machine.on_request(true, now).output;
                break;
            case In::Request:
                if (auto* e = tx.invite_server(InviteServerId(id.raw))) out = e->machine.on_request(false, now).output;
                else if (auto* n = tx.non_invite_server(NonInviteServerId(id.raw))) out = n->machine.on_request();
                break;
        }
        if (out) rig.apply(id, *out);
        EXPECT_EQ(tx.state_of(id), step.state);
        EXPECT_EQ(rig.take_sent(), step.transmits);
        EXPECT_EQ(rig.take_ended(), step.events);
    }
}

using V = std::vector<std::string>;
const V kNone{};

// ---- INVITE client ----------------------------------------------------------------------

TEST(InviteClientMachine, TimerADoublesWithoutCapUntilTimerB) {
    // Sent at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s; timer B ends it at 32 s.
    play({TransactionKind::InviteClient, EndpointHarness::kUdp, kInvite, {"INVITE"}},
         {
             {499, In::Tick, 0, 0, kNone, kNone},
             {500, In::Tick, 0, 0, {"INVITE"}, kNone},
             {1499, In::Tick, 0, 0, kNone, kNone},
             {1500, In::Tick, 0, 0, {"INVITE"}, kNone},
             {3500, In::Tick, 0, 0, {"INVITE"}, kNone},
             {7500, In::Tick, 0, 0, {"INVITE"}, kNone},
             {15500, In::Tick, 0, 0, {"INVITE"}, kNone},
             {31500, In::Tick, 0, 0, {"INVITE"}, kNone},
             {31999, In::Tick, 0, 0, kNone, kNone},
             {32000, In::Tick, 0, 255, kNone, {"Failed:Timeout", "Terminated:TimedOut"}},
         });
}

TEST(InviteClientMachine, ProvisionalStopsTimersFailureIsAcknowledgedUntilD) {
    play({TransactionKind::InviteClient, EndpointHarness::kUdp, kInvite, {"INVITE"}},
         {
             {200, In::Response, 180, 1, kNone, kNone},
             {500, In::Tick, 0, 1, kNone, kNone},     // A cleared
             {40000, In::Tick, 0, 1, kNone, kNone},   // B cleared: never times out by itself
             {40100, In::Response, 183, 1, kNone, kNone},
             {41000, In::Response, 486, 3, {"ACK"}, kNone},
             {41100, In::Response, 486, 3, {"ACK"}, kNone},  // repeated final: the kept ACK again
             {41200, In::Response, 180, 3, kNone, kNone},    // absorbed
             {72999, In::Tick, 0, 3, kNone, kNone},
             {73000, In::Tick, 0, 255, kNone, {"Terminated:Completed"}},  // D = 32 s
         });
}

TEST(InviteClientMachine, SuccessWaitsInAcceptedUntilM) {
    play({TransactionKind::InviteClient, EndpointHarness::kUdp, kInvite, {"INVITE"}},
         {
             {1000, In::Response, 200, 2, kNone, kNone},  // the 2xx's ACK is not the machine's
             {1500, In::Tick, 0, 2, kNone, kNone},
             {2000, In::Response, 200, 2, kNone, kNone},
             {2100, In::Response, 486, 2, kNone, kNone},
             {32999, In::Tick, 0, 2, kNone, kNone},
             {33000, In::Tick, 0, 255, kNone, {"Terminated:Completed"}},  // M = 64·T1
         });
}

TEST(InviteClientMachine, ReliableTransportHasNoTimerAAndNoWaitInCompleted) {
    play({TransactionKind::InviteClient, EndpointHarness::kTcp, kInvite, {"INVITE"}},
         {
             {500, In::Tick, 0, 0, kNone, kNone},
             {31500, In::Tick, 0, 0, kNone, kNone},
             // Timer D is zero: the failure is acknowledged and the transaction ends in one step.
             {31600, In::Response, 503, 255, {"ACK"}, {"Terminated:Completed"}},
             {31600, In::Tick, 0, 255, kNone, kNone},
         });
}

// ---- non-INVITE client ------------------------------------------------------------------

TEST(NonInviteClientMachine, TimerEDoublesUpToT2ThenTimerF) {
    play({TransactionKind::NonInviteClient, EndpointHarness::kUdp, kOptions, {"OPTIONS"}},
         {
             {500, In::Tick, 0, 0, {"OPTIONS"}, kNone},
             {1500, In::Tick, 0, 0, {"OPTIONS"}, kNone},
             {3500, In::Tick, 0, 0, {"OPTIONS"}, kNone},
             {7500, In::Tick, 0, 0, {"OPTIONS"}, kNone},   // 4 s apart: T2 caps it
             {11499, In::Tick, 0, 0, kNone, kNone},
             {11500, In::Tick, 0, 0, {"OPTIONS"}, kNone},
             {15500, In::Tick, 0, 0, {"OPTIONS"}, kNone},
             {31500, In::Tick, 0, 0, {"OPTIONS"}, kNone},  // late: resent once, then from now
             {32000, In::Tick, 0, 255, kNone, {"RequestFailed:Timeout", "Terminated:TimedOut"}},
         });
}

TEST(NonInviteClientMachine, ProvisionalMakesRetransmissionsT2ApartFinalWaitsK) {
    play({TransactionKind::NonInviteClient, EndpointHarness::kUdp, kOptions, {"OPTIONS"}},
         {
             {500, In::Tick, 0, 0, {"OPTIONS"}, kNone},
             {700, In::Response, 100, 1, kNone, kNone},
             {1500, In::Tick, 0, 1, kNone, kNone},  // E moved to 0.7 + T2
             {4700, In::Tick, 0, 1, {"OPTIONS"}, kNone},
             {8699, In::Tick, 0, 1, kNone, kNone},
             {8700, In::Tick, 0, 1, {"OPTIONS"}, kNone},
             {9000, In::Response, 180, 1, kNone, kNone},
             {10000, In::Response, 200, 2, kNone, kNone},
             {12700, In::Tick, 0, 2, kNone, kNone},  // E cleared
             {10100, In::Response, 200, 2, kNone, kNone},  // absorbed
             {14999, In::Tick, 0, 2, kNone, kNone},
             {15000, In::Tick, 0, 255, kNone, {"Terminated:Completed"}},  // K = T4
         });
}

TEST(NonInviteClientMachine, ReliableFinalEndsAtOnce) {
    play({TransactionKind::NonInviteClient, EndpointHarness::kTcp, kOptions, {"OPTIONS"}},
         {
             {500, In::Tick, 0, 0, kNone, kNone},
             {600, In::Response, 404, 255, kNone, {"Terminated:Completed"}},
         });
}

TEST(NonInviteClientMachine, ReliableTimesOutWithF) {
    play({TransactionKind::NonInviteClient, EndpointHarness::kTcp, kOptions, {"OPTIONS"}},
         {
             {31999, In::Tick, 0, 0, kNone, kNone},
             {32000, In::Tick, 0, 255, kNone, {"RequestFailed:Timeout", "Terminated:TimedOut"}},
         });
}

// ---- INVITE server ----------------------------------------------------------------------

TEST(InviteServerMachine, FailureRetransmittedOnGUntilH) {
    play({TransactionKind::InviteServer, EndpointHarness::kUdp, kInvite, {"100"}},
         {
             {100, In::Respond, 180, 0, {"180"}, kNone},
             {1000, In::Respond, 486, 2, {"486"}, kNone},
             {1499, In::Tick, 0, 2, kNone, kNone},
             {1500, In::Tick, 0, 2, {"486"}, kNone},
             {2500, In::Tick, 0, 2, {"486"}, kNone},
             {4500, In::Tick, 0, 2, {"486"}, kNone},
             {8500, In::Tick, 0, 2, {"486"}, kNone},
             {12500, In::Tick, 0, 2, {"486"}, kNone},  // capped at T2
             {12600, In::Respond, 500, 2, kNone, kNone},  // no more responses
             {16500, In::Tick, 0, 2, {"486"}, kNone},
             {32999, In::Tick, 0, 2, {"486"}, kNone},  // late: resent once, not once per missed G
             {33000, In::Tick, 0, 255, kNone, {"Terminated:TimedOut"}},  // H = 64·T1 after the 486
         });
}

TEST(InviteServerMachine, AckConfirmsThenTimerI) {
    play({TransactionKind::InviteServer, EndpointHarness::kUdp, kInvite, {"100"}},
         {
             {0, In::Respond, 404, 2, {"404"}, kNone},
             {500, In::Tick, 0, 2, {"404"}, kNone},
             {700, In::Ack, 0, 3, kNone, kNone},
             {1500, In::Tick, 0, 3, kNone, kNone},  // G cleared
             {800, In::Ack, 0, 3, kNone, kNone},
             {5699, In::Tick, 0, 3, kNone, kNone},
             {5700, In::Tick, 0, 255, kNone, {"Terminated:Completed"}},  // I = T4
         });
}

TEST(InviteServerMachine, SuccessResentUntilAckedAndSecondSuccessRefused) {
    play({TransactionKind::InviteServer, EndpointHarness::kUdp, kInvite, {"100"}},
         {
             {0, In::Respond, 200, 1, {"200"}, kNone},
             {500, In::Tick, 0, 1, {"200"}, kNone},
             {1500, In::Tick, 0, 1, {"200"}, kNone},
             {1600, In::Respond, 200, 1, kNone, kNone},  // a second 2xx is refused
             {1700, In::Ack, 0, 1, kNone, kNone},
             {3500, In::Tick, 0, 1, kNone, kNone},  // G cleared by the ACK
             {32000, In::Tick, 0, 255, kNone, {"Terminated:Completed"}},  // L, acknowledged
         });
}

// An acknowledged final answer is never sent again, so the lingering transaction
// keeps no copy of it; an unacknowledged one stays for timer G.
TEST(InviteServerMachine, AcknowledgedFinalAnswerIsLetGo) {
    for (const char* status : {"200 OK", "486 Busy Here"}) {
        SCOPED_TRACE(status);
        InviteServerMachine m(TimerConfig{}, false, std::nullopt);
        Sip answer(std::string("SIP/2.0 ") + status +
                   "\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1\nTo: <sip:bob@example.com>;tag=b\n"
                   "From: <sip:alice@example.org>;tag=a1\nCall-ID: call-1@192.0.2.10\nCSeq: 1 INVITE\n\n");
        ASSERT_TRUE(m.respond(answer.raw().to_owned(), at_ms(0)));
        EXPECT_TRUE(m.last_response());
        ASSERT_TRUE(m.fire(at_ms(500)));
        EXPECT_TRUE(m.last_response());
        (void)m.on_request(true, at_ms(600));
        EXPECT_FALSE(m.last_response());
        EXPECT_FALSE(m.on_request(false, at_ms(700)).output.message);  // a repeated INVITE gets nothing
    }
}

TEST(InviteServerMachine, SuccessNeverAcknowledgedTimesOutOnL) {
    play({TransactionKind::InviteServer, EndpointHarness::kUdp, kInvite, {"100"}},
         {
             {0, In::Respond, 200, 1, {"200"}, kNone},
             {31999, In::Tick, 0, 1, {"200"}, kNone},  // late: one resend
             {32000, In::Tick, 0, 255, kNone, {"Terminated:TimedOut"}},
         });
}

TEST(InviteServerMachine, ReliableHasNoGAndAckEndsAtOnce) {
    play({TransactionKind::InviteServer, EndpointHarness::kTcp, kInvite, {"100"}},
         {
             {0, In::Respond, 486, 2, {"486"}, kNone},
             {500, In::Tick, 0, 2, kNone, kNone},
             {600, In::Ack, 0, 255, kNone, {"Terminated:Completed"}},
         });
}

// ---- non-INVITE server ------------------------------------------------------------------

TEST(NonInviteServerMachine, FinalWaitsJOverUdp) {
    play({TransactionKind::NonInviteServer, EndpointHarness::kUdp, kOptions, {}},
         {
             {100, In::Respond, 100, 1, {"100"}, kNone},
             {200, In::Respond, 200, 2, {"200"}, kNone},
             {300, In::Respond, 500, 2, kNone, kNone},
             {32199, In::Tick, 0, 2, kNone, kNone},
             {32200, In::Tick, 0, 255, kNone, {"Terminated:Completed"}},
         });
}

TEST(NonInviteServerMachine, ReliableFinalEndsAtOnce) {
    play({TransactionKind::NonInviteServer, EndpointHarness::kTcp, kOptions, {}},
         {
             {200, In::Respond, 200, 255, {"200"}, {"Terminated:Completed"}},
         });
}

// ---- retransmitted requests and ACKs ------------------------------------------------------

// A repeated request gets the last provisional or failure again; after a 2xx nothing
// (the 2xx is repeated by its own timer), and an ACK outside Completed/Accepted is absorbed.
TEST(InviteServerMachine, RepeatedInviteGetsTheLastAnswerUntilTheTwoHundred) {
    play({TransactionKind::InviteServer, EndpointHarness::kUdp, kInvite, {"100"}},
         {
             {10, In::Request, 0, 0, {"100"}, kNone},
             {20, In::Ack, 0, 0, kNone, kNone},
             {30, In::Respond, 180, 0, {"180"}, kNone},
             {40, In::Request, 0, 0, {"180"}, kNone},
             {50, In::Respond, 200, 1, {"200"}, kNone},
             {60, In::Request, 0, 1, kNone, kNone},
             {70, In::Ack, 0, 1, kNone, kNone},
             {80, In::Request, 0, 1, kNone, kNone},
         });
}

TEST(InviteServerMachine, RepeatedInviteAfterFailureGetsItAgainUntilAcknowledged) {
    play({TransactionKind::InviteServer, EndpointHarness::kUdp, kInvite, {"100"}},
         {
             {0, In::Respond, 486, 2, {"486"}, kNone},
             {100, In::Request, 0, 2, {"486"}, kNone},
             {200, In::Ack, 0, 3, kNone, kNone},
             {300, In::Request, 0, 3, kNone, kNone},  // Confirmed only absorbs
             {400, In::Ack, 0, 3, kNone, kNone},
         });
}

TEST(NonInviteServerMachine, RepeatedRequestGetsTheLastResponse) {
    play({TransactionKind::NonInviteServer, EndpointHarness::kUdp, kOptions, {}},
         {
             {0, In::Request, 0, 0, kNone, kNone},  // nothing to repeat yet
             {100, In::Respond, 100, 1, {"100"}, kNone},
             {150, In::Request, 0, 1, {"100"}, kNone},
             {200, In::Respond, 200, 2, {"200"}, kNone},
             {250, In::Request, 0, 2, {"200"}, kNone},
         });
}

// ---- counting and back-off edges ---------------------------------------------------------

TEST(TransactionTimers, BackoffFactorSaturatesAndRetransmissionsAreCounted) {
    EXPECT_EQ(backoff_factor(0), 1u);
    EXPECT_EQ(backoff_factor(31), 2147483648u);
    EXPECT_EQ(backoff_factor(32), 4294967295u);

    EndpointHarness h;
    OutgoingRequest invite(Method::Known::Invite, *Uri::parse("sip:bob@198.51.100.7"), EndpointHarness::kUdp,
                           EndpointHarness::peer());
    invite.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.org>").with_contact("<sip:alice@192.0.2.10>");
    auto sent = h.ep.invite(invite, at_ms(0));
    ASSERT_TRUE(sent) << sent.error().message();
    const AnyTransactionId id(*sent);
    h.ep.handle_timeout(at_ms(500));
    h.ep.handle_timeout(at_ms(1500));
    EXPECT_EQ(h.ep.transactions().retransmissions(id), 2u);
    EXPECT_EQ(h.ep.counters().requests_retransmitted, 2u);
    h.ep.handle_timeout(at_ms(32000));
    EXPECT_EQ(h.ep.counters().transactions_timed_out, 1u);
    EXPECT_FALSE(h.ep.transactions().retransmissions(id));
}

// A client transaction whose destination is still being located keeps its timer
// going: the copy it asks for is what the endpoint leaves unsent.
TEST(TransactionTimers, RetransmissionWithoutDestinationOnlyMovesTheTimer) {
    Rig rig;
    Sip request(kOptions);
    auto s = rig.tx.start_non_invite_client(request.owned(), std::nullopt, rig.timers, at_ms(0));
    ASSERT_TRUE(s);
    rig.tick(at_ms(500));
    EXPECT_EQ(rig.tx.earliest(), at_ms(1500));
    EXPECT_FALSE(rig.tx.flow_of(s->first));
}

// The OPTIONS request as a transaction of its own: branch z9hG4bKopt-<i>.
Sip numbered_options(int i) {
    std::string t(kOptions);
    t.replace(t.find("z9hG4bKopt1"), 11, "z9hG4bKopt-" + std::to_string(i));
    return Sip(t);
}

// The queue itself, against a plain sorted list: pops come earliest first and, among
// equal deadlines, in the order pushed, through pushes, pops and compactions mixed.
TEST(TransactionTimers, DeadlineQueuePopsInDeadlineThenPushOrder) {
    DeadlineQueue<int> q;
    std::vector<std::pair<std::uint64_t, int>> model;  // (deadline, key); keys rise with each push
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    int key = 0;
    for (int step = 0; step < 20000; ++step) {
        const auto r = next(10);
        if (r < 6) {
            const std::uint64_t at = next(50);  // few distinct deadlines: many ties
            q.push(at_ms(at), key);
            model.emplace_back(at, key++);
        } else if (r < 9) {
            auto top = q.top();
            ASSERT_EQ(top.has_value(), !model.empty());
            if (!top) continue;
            auto first = std::min_element(model.begin(), model.end());
            ASSERT_EQ(top->at, at_ms(first->first)) << "step " << step;
            ASSERT_EQ(top->key, first->second) << "step " << step;
            q.pop();
            model.erase(first);
        } else {
            q.compact([](Instant, int k) { return k % 3 != 0; });
            std::erase_if(model, [](const auto& m) { return m.second % 3 == 0; });
        }
        ASSERT_EQ(q.size(), model.size());
    }
}

// The store queues deadlines instead of walking every transaction: after any change
// made through an entry it hands out, the earliest deadline is still the least of
// the machines' own, and the queue of stale items stays within a constant factor of
// the table however often the deadlines move.
TEST(TransactionTimers, DeadlineQueueFollowsEveryChangeAndStaysBounded) {
    constexpr int kCount = 300;
    Rig rig;
    std::vector<Sip> requests;
    std::vector<AnyTransactionId> ids;
    for (int i = 0; i < kCount; ++i) {
        requests.push_back(numbered_options(i));
        // Started a millisecond apart, so each has a deadline of its own.
        auto s = rig.tx.start_non_invite_client(requests.back().owned(), EndpointHarness::flow(EndpointHarness::kUdp),
                                                rig.timers, at_ms(static_cast<std::uint64_t>(i)));
        ASSERT_TRUE(s);
        ids.push_back(s->first);
    }
    auto least = [&] {
        std::optional<Instant> best;
        for (AnyTransactionId id : ids)
            if (auto d = rig.tx.earliest_of(id); d && (!best || *d < *best)) best = d;
        return best;
    };
    EXPECT_EQ(rig.tx.earliest(), at_ms(500));
    for (std::uint64_t t = 500; t < 31000; t += 250) {
        rig.tick(at_ms(t));
        ASSERT_EQ(rig.tx.earliest(), least()) << "at " << t << " ms";
        EXPECT_LE(rig.tx.queued_deadlines(), 3u * kCount + 64) << "at " << t << " ms";
    }
    // Ending half of them leaves their items stale, never due.
    for (std::size_t i = 0; i < ids.size(); i += 2) rig.tx.remove(ids[i]);
    std::erase_if(ids, [&](AnyTransactionId id) { return !rig.tx.is_live(id); });
    EXPECT_EQ(rig.tx.earliest(), least());
    for (AnyTransactionId id : ids) rig.tx.remove(id);
    EXPECT_FALSE(rig.tx.earliest());
    std::vector<AnyTransactionId> due;
    rig.tx.collect_due(at_ms(100000), due);
    EXPECT_TRUE(due.empty());
}

// Answered transactions are counted by the address they answered, in number and in
// bytes, as they start and stop absorbing and as they end, whatever order that comes
// in; the budget follows the server limit, and none of them is ever picked to end.
TEST(TransactionTimers, AbsorbingOnesAreCountedByTheAddressTheyAnswered) {
    constexpr int kCount = 400;
    Rig rig;
    rig.tx.set_server_limit(4);
    EXPECT_EQ(rig.tx.absorbing_limit(), 4 * Transactions::kAbsorbingPerLimit);
    EXPECT_EQ(rig.tx.absorbing_byte_limit(), Transactions::kAbsorbingBytes);
    rig.tx.set_server_limit(100'000);
    EXPECT_EQ(rig.tx.absorbing_byte_limit(),
              100'000 * Transactions::kAbsorbingPerLimit * Transactions::kAbsorbingBytesEach);
    const IpAddr a = EndpointHarness::flow(EndpointHarness::kUdp).destination.ip, b = IpAddr::v4(203, 0, 113, 9);
    std::vector<Sip> requests;
    std::vector<NonInviteServerId> ids;
    for (int i = 0; i < kCount; ++i) {
        requests.push_back(numbered_options(i));
        Flow flow = EndpointHarness::flow(EndpointHarness::kUdp);
        if (i % 4 == 0) flow.destination.ip = b;
        auto id = rig.tx.start_non_invite_server(requests.back(), flow, rig.timers);
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    EXPECT_EQ(rig.tx.absorbing_from(a).count, 0u);
    // Answered in a scrambled order; every fifth answered one ends at once, and every
    // fifth leaves only its answer kept, which counts against its address still.
    std::size_t ended = 0, kept = 0;
    for (int k = 0; k < kCount; ++k) {
        const auto i = static_cast<std::size_t>((k * 7919) % kCount);
        auto ok = ResponseBuilder::for_request(requests[i].raw(), StatusCode(200)).build();
        ASSERT_TRUE(ok);
        ASSERT_TRUE(rig.tx.non_invite_server(ids[i])->machine.respond(*ok, at_ms(static_cast<std::uint64_t>(k))));
        if (k % 5 == 2) {
            ASSERT_TRUE(rig.tx.remove(AnyTransactionId(ids[i])));
            ++ended;
        } else if (k % 5 == 4) {
            ASSERT_TRUE(rig.tx.keep_answer(AnyTransactionId(ids[i])));
            ASSERT_TRUE(rig.tx.remove(AnyTransactionId(ids[i])));
            ++kept;
        }
        const auto from_a = rig.tx.absorbing_from(a), from_b = rig.tx.absorbing_from(b);
        ASSERT_EQ(from_a.count + from_b.count, static_cast<std::size_t>(k + 1) - ended) << "after " << k;
        ASSERT_EQ(from_a.bytes + from_b.bytes, rig.tx.absorbing_total().bytes) << "after " << k;
    }
    EXPECT_EQ(rig.tx.absorbing_server_count(), static_cast<std::size_t>(kCount) - ended - kept);
    EXPECT_EQ(rig.tx.kept_answers(), kept);
    EXPECT_EQ(rig.tx.absorbing_total().count, static_cast<std::size_t>(kCount) - ended);
    EXPECT_GT(rig.tx.absorbing_from(b).count, 0u);
    // Timer J ends each of them, kept or not, and nothing is left counted.
    rig.tick(at_ms(kCount + 32'000));
    EXPECT_EQ(rig.tx.absorbing_server_count(), 0u);
    EXPECT_EQ(rig.tx.kept_answers(), 0u);
    EXPECT_EQ(rig.tx.absorbing_total().bytes, 0u);
    EXPECT_EQ(rig.tx.absorbing_from(a).count + rig.tx.absorbing_from(b).count, 0u);
    EXPECT_FALSE(rig.tx.earliest());
}

// A kept answer stands in for its gone transaction: a copy of the request finds it
// until the transaction's last timer would have ended it, and not after; kept answers
// go in the order kept as time passes them, the ring they are held in wrapping and
// growing through it; an acknowledged INVITE leaves its key alone, which absorbs its
// copies and the ACK's; and a transaction over TCP, one with an RFC 2543 key, or one
// still unanswered keeps nothing.
TEST(TransactionStore, KeptAnswersStandInForTheirTransactionsUntilTheirTime) {
    Rig rig;
    const Flow udp = EndpointHarness::flow(EndpointHarness::kUdp);
    constexpr int kEvery = 150;  // ms between answers: 32 s hold 214 of them
    constexpr int kCount = 600;
    std::vector<Sip> requests;
    std::vector<std::string> answers;
    requests.reserve(kCount);
    std::size_t most = 0;
    for (int i = 0; i < kCount; ++i) {
        const Instant now = at_ms(static_cast<std::uint64_t>(i * kEvery));
        requests.push_back(numbered_options(i));
        auto id = rig.tx.start_non_invite_server(requests.back(), udp, rig.timers);
        ASSERT_TRUE(id);
        ASSERT_FALSE(rig.tx.keep_answer(AnyTransactionId(*id))) << "unanswered";
        auto ok = ResponseBuilder::for_request(requests.back().raw(), StatusCode(200)).build();
        ASSERT_TRUE(ok);
        answers.emplace_back(ok->bytes());
        ASSERT_TRUE(rig.tx.non_invite_server(*id)->machine.respond(*ok, now));
        ASSERT_TRUE(rig.tx.keep_answer(AnyTransactionId(*id)));
        ASSERT_TRUE(rig.tx.remove(AnyTransactionId(*id)));
        rig.tick(now);
        // Those answered 32 s ago or more are gone; the rest answer their copies.
        const int oldest = std::max(0, i - 32'000 / kEvery);
        ASSERT_EQ(rig.tx.kept_answers(), static_cast<std::size_t>(i - oldest + 1)) << "at " << i;
        most = std::max(most, rig.tx.kept_answers());
        for (int j : {oldest, (oldest + i) / 2, i}) {
            const auto* k = rig.tx.kept_for(requests[static_cast<std::size_t>(j)].raw(), now);
            ASSERT_NE(k, nullptr) << j << " at " << i;
            ASSERT_TRUE(k->response);
            ASSERT_EQ(k->response->bytes, answers[static_cast<std::size_t>(j)]) << j << " at " << i;
        }
        if (oldest > 0) {
            ASSERT_EQ(rig.tx.kept_for(requests[static_cast<std::size_t>(oldest - 1)].raw(), now), nullptr);
        }
    }
    EXPECT_EQ(most, static_cast<std::size_t>(32'000 / kEvery + 1));
    EXPECT_EQ(rig.tx.earliest(), at_ms((kCount - 1 - 32'000 / kEvery) * kEvery + 32'000));
    // One whose time is up is not found though it still waits to go.
    EXPECT_EQ(rig.tx.kept_for(requests.back().raw(), at_ms((kCount - 1) * kEvery + 32'000)), nullptr);
    rig.tick(at_ms(kCount * kEvery + 32'000));
    EXPECT_EQ(rig.tx.kept_answers(), 0u);
    EXPECT_EQ(rig.tx.kept_bytes(), 0u);
    EXPECT_EQ(rig.tx.absorbing_from(udp.destination.ip).count, 0u);

    // An acknowledged INVITE: its key absorbs a copy of it, and a copy of the ACK.
    Sip invite(kInvite);
    auto started = rig.tx.start_invite_server(invite, udp, rig.timers);
    ASSERT_TRUE(started);
    const AnyTransactionId inv(started->first);
    auto ok = ResponseBuilder::for_request(invite.raw(), StatusCode(200)).build();
    ASSERT_TRUE(ok);
    const Instant later = at_ms(kCount * kEvery + 40'000);
    ASSERT_TRUE(rig.tx.invite_server(started->first)->machine.respond(*ok, later));
    ASSERT_FALSE(rig.tx.keep_answer(inv)) << "not acknowledged yet";
    rig.tx.invite_server(started->first)->machine.on_ack(later);
    ASSERT_TRUE(rig.tx.keep_answer(inv));
    ASSERT_TRUE(rig.tx.remove(inv));
    const auto* k = rig.tx.kept_for(invite.raw(), later);
    ASSERT_NE(k, nullptr);
    EXPECT_FALSE(k->response);
    std::string ack_text(kInvite);
    ack_text.replace(0, 6, "ACK");
    ack_text.replace(ack_text.find("1 INVITE"), 8, "1 ACK");
    EXPECT_EQ(rig.tx.kept_for(Sip(ack_text).raw(), later), k);

    // What keeps nothing.
    std::string old(kOptions);
    old.replace(old.find("z9hG4bKopt1"), 11, "old-1");
    struct Case {
        const char* name;
        std::string text;
        Flow flow;
    };
    const Case cases[] = {
        {"over TCP", std::string(kOptions), EndpointHarness::flow(EndpointHarness::kTcp)},
        {"an RFC 2543 key", old, udp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sip request(c.text);
        auto id = rig.tx.start_non_invite_server(request, c.flow, rig.timers);
        ASSERT_TRUE(id);
        auto answer = ResponseBuilder::for_request(request.raw(), StatusCode(200)).build();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(rig.tx.non_invite_server(*id)->machine.respond(*answer, later));
        EXPECT_FALSE(rig.tx.keep_answer(AnyTransactionId(*id)));
        EXPECT_EQ(rig.tx.kept_answers(), 1u);
        rig.tx.remove(AnyTransactionId(*id));
    }
}

// The kept answers' arena: what is placed lands aligned, one after another, and a chunk
// is used again once what was placed in it has gone, so a steady stream of answers kept
// for a while and let go in order runs on the same few chunks; one larger than a chunk
// gets its own, never kept for use again; and once all has gone every chunk is freed.
TEST(TransactionStore, KeptArenaRunsASteadyStreamOnTheSameChunks) {
    KeptArena arena;
    constexpr std::size_t kLive = 200;  // placed and not gone yet: about three chunks
    constexpr std::size_t kEach = 900;
    std::vector<KeptArena::Place> places;
    std::vector<const char*> bases;
    for (std::size_t i = 0; i < 5000; ++i) {
        const std::size_t n = kEach + i % 7;
        const KeptArena::Place p = arena.place(n, alignof(HeaderSlot));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p.at) % alignof(HeaderSlot), 0u) << i;
        std::fill_n(p.at, n, static_cast<char>('a' + i % 26));
        if (places.empty() || p.chunk != places.back().chunk) {
            ASSERT_TRUE(places.empty() || p.chunk == places.back().chunk + 1) << i;
            if (std::find(bases.begin(), bases.end(), p.at) == bases.end()) bases.push_back(p.at);
        }
        places.push_back(p);
        if (places.size() > kLive) {
            const std::size_t lead = places.size() - kLive;
            // What is still placed was not written over by what came after it.
            const std::size_t was = lead - 1 + kLive / 2;
            ASSERT_EQ(places[was].at[0], static_cast<char>('a' + was % 26)) << i;
            arena.release_before(places[lead].chunk);
        }
        ASSERT_LE(arena.chunks(), kLive * (kEach + 8) / KeptArena::kChunkBytes + 2 + KeptArena::kSpareChunks) << i;
    }
    // 5000 answers of 900 bytes filled some 70 chunks' worth: a handful of chunks served.
    EXPECT_LE(bases.size(), kLive * (kEach + 8) / KeptArena::kChunkBytes + 2 + KeptArena::kSpareChunks);

    const std::size_t before = arena.chunks();
    const KeptArena::Place big = arena.place(KeptArena::kChunkBytes + 1, 1);
    EXPECT_EQ(arena.chunks(), before + 1);
    const KeptArena::Place next = arena.place(16, 16);
    EXPECT_EQ(next.chunk, big.chunk + 1);
    arena.release_before(next.chunk);
    EXPECT_LE(arena.chunks(), 1 + KeptArena::kSpareChunks);
    arena.clear();
    EXPECT_EQ(arena.chunks(), 0u);
}

// A final answer given through the entry the store hands out starts timer J and
// moves the transaction out of the live count, without the store being told.
TEST(TransactionTimers, AnswerThroughTheEntryIsSeenByTimersAndLimits) {
    Rig rig;
    Sip request(kOptions);
    auto id = rig.tx.start_non_invite_server(request, EndpointHarness::flow(EndpointHarness::kUdp), rig.timers);
    ASSERT_TRUE(id);
    EXPECT_FALSE(rig.tx.earliest());
    EXPECT_EQ(rig.tx.live_server_count(), 1u);
    auto ok = ResponseBuilder::for_request(request.raw(), StatusCode(200)).build();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(rig.tx.non_invite_server(*id)->machine.respond(*ok, at_ms(100)));
    EXPECT_EQ(rig.tx.earliest(), at_ms(100 + 32000));
    EXPECT_EQ(rig.tx.live_server_count(), 0u);
    EXPECT_EQ(rig.tx.absorbing_server_count(), 1u);
    rig.tx.remove(AnyTransactionId(*id));
    EXPECT_EQ(rig.tx.absorbing_server_count(), 0u);
    EXPECT_FALSE(rig.tx.earliest());
}

}  // namespace
}  // namespace kelvor

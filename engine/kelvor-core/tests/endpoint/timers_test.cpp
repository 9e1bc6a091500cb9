// The deadline map, the order of work in handle_timeout, the answer guard and
// retiring transactions.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor {
namespace {

using testing::at_ms;
using testing::EndpointHarness;
using testing::Sip;
using testing::v4;

const char* kOptions =
    "OPTIONS sip:bob@192.0.2.10 SIP/2.0\n"
    "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKopt9\n"
    "To: <sip:bob@example.com>\n"
    "From: <sip:alice@example.org>;tag=f1\n"
    "Call-ID: guard-1\n"
    "CSeq: 3 OPTIONS\n"
    "Content-Length: 0\n\n";

TEST(EndpointTimers, NothingScheduled) {
    Endpoint e = *Endpoint::create(EndpointHarness::quiet(), testing::entropy());
    EXPECT_FALSE(e.poll_timeout());
    EXPECT_FALSE(e.now());
    e.handle_timeout(at_ms(1234));
    EXPECT_EQ(e.now(), at_ms(1234));
    EXPECT_FALSE(e.poll_event());
    EXPECT_FALSE(e.poll_transmit());
}

TEST(EndpointTimers, SameInstantFiresInSchedulingOrder) {
    Endpoint e = *Endpoint::create(EndpointHarness::quiet(), testing::entropy());
    Bound b;
    b.protocol = TransportProtocol::Tcp;
    b.local = v4(192, 0, 2, 10, 5060);
    for (std::uint8_t id : {4, 5}) {
        b.remote = v4(192, 0, 2, id, 5060);
        e.bind_transport(TransportId{id}, b, at_ms(0));
    }
    e.schedule(at_ms(5000), deadline::KeepAlive{TransportId{5}});
    e.schedule(at_ms(5000), deadline::KeepAlive{TransportId{4}});
    auto h = e.schedule(at_ms(4000), deadline::KeepAlive{TransportId{4}});
    EXPECT_TRUE(e.cancel_timer(h));
    EXPECT_FALSE(e.cancel_timer(h));
    EXPECT_EQ(e.poll_timeout(), at_ms(5000));
    e.handle_timeout(at_ms(5000));
    EXPECT_EQ(e.poll_transmit()->transport, TransportId{5});
    EXPECT_EQ(e.poll_transmit()->transport, TransportId{4});
    // A deadline whose flow is gone finds nothing to do.
    e.schedule(at_ms(6000), deadline::KeepAlive{TransportId{9}});
    e.handle_timeout(at_ms(6000));
    EXPECT_FALSE(e.poll_transmit());
}

TEST(EndpointTimers, UnansweredRequestGets408) {
    EndpointHarness h;
    Sip options(kOptions);
    const Flow flow = EndpointHarness::flow(EndpointHarness::kUdp);
    auto id = h.ep.transactions().start_non_invite_server(options, flow, h.ep.config().timers);
    ASSERT_TRUE(id);
    h.ep.arm_answer_guard(*id, at_ms(0));
    h.ep.handle_timeout(at_ms(31'999));
    EXPECT_TRUE(h.transmits().empty());
    h.ep.handle_timeout(at_ms(32'000));
    auto t = h.ep.poll_transmit();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->payload.bytes().starts_with("SIP/2.0 408 "));
    const std::string tag = std::string(*h.ep.tag_for(*id));
    EXPECT_NE(t->payload.bytes().find(";tag=" + tag), std::string_view::npos);
    EXPECT_EQ(h.ep.transactions().state_of(*id), 2);
    EXPECT_EQ(h.ep.call_record("guard-1")->decisions().back().reason, diag::Reason::RequestAnsweredTimeout);
}

TEST(EndpointTimers, AnsweredRequestKeepsItsAnswer) {
    EndpointHarness h;
    Sip options(kOptions);
    const Flow flow = EndpointHarness::flow(EndpointHarness::kUdp);
    auto id = h.ep.transactions().start_non_invite_server(options, flow, h.ep.config().timers);
    ASSERT_TRUE(id);
    h.ep.arm_answer_guard(*id, at_ms(0));
    auto* e = h.ep.transactions().non_invite_server(*id);
    auto out = e->machine.respond(testing::response_to(options, 200), at_ms(1000));
    ASSERT_TRUE(out);
    h.ep.apply_deferred(*out, flow, *id, false);
    EXPECT_EQ(h.transmits(), (std::vector<std::string>{"200"}));
    h.ep.handle_timeout(at_ms(32'000));
    EXPECT_TRUE(h.transmits().empty());
    h.ep.handle_timeout(at_ms(33'000));
    EXPECT_EQ(h.events(), (std::vector<std::string>{"Terminated:Completed"}));

    // Retiring a transaction takes its guard with it.
    auto again = h.ep.transactions().start_non_invite_server(options, flow, h.ep.config().timers);
    ASSERT_TRUE(again);
    h.ep.arm_answer_guard(*again, at_ms(40'000));
    EXPECT_EQ(h.ep.timers().size(), 1u);
    EXPECT_TRUE(h.ep.retire(*again, TerminationReason::Completed));
    EXPECT_TRUE(h.ep.timers().empty());
}

TEST(EndpointTimers, TerminatedOnlyForALiveTransaction) {
    EndpointHarness h;
    Sip options(kOptions);
    const Flow flow = EndpointHarness::flow(EndpointHarness::kUdp);
    auto id = h.ep.transactions().start_non_invite_server(options, flow, h.ep.config().timers);
    ASSERT_TRUE(id);
    EXPECT_TRUE(h.ep.retire(*id, TerminationReason::Completed));
    EXPECT_FALSE(h.ep.retire(*id, TerminationReason::Completed));
    EXPECT_FALSE(h.ep.retire(AnyTransactionId(InviteClientId(Raw{9, 9})), TerminationReason::TimedOut));
    EXPECT_EQ(h.events(), (std::vector<std::string>{"Terminated:Completed"}));
}

TEST(EndpointTimers, PollTimeoutIsTheEarliestOfBoth) {
    EndpointHarness h;
    Sip options(kOptions);
    const Flow flow = EndpointHarness::flow(EndpointHarness::kUdp);
    auto id = h.ep.transactions().start_non_invite_server(options, flow, h.ep.config().timers);
    ASSERT_TRUE(id);
    h.ep.arm_answer_guard(*id, at_ms(0));
    EXPECT_EQ(h.ep.poll_timeout(), at_ms(32'000));
    auto* e = h.ep.transactions().non_invite_server(*id);
    ASSERT_TRUE(e->machine.respond(testing::response_to(options, 180), at_ms(0)));
    Sip other(std::string(kOptions).replace(std::string(kOptions).find("opt9"), 4, "optA"));
    auto c = h.ep.transactions().start_non_invite_client(other.owned(), flow, h.ep.config().timers, at_ms(100));
    ASSERT_TRUE(c);
    EXPECT_EQ(h.ep.poll_timeout(), at_ms(600));  // timer E
}

}  // namespace
}  // namespace kelvor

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

// The OPTIONS above delivered on the transport, as the host would; its server
// transaction's id from the event it raised.
NonInviteServerId deliver(EndpointHarness& h, TransportId on, std::uint64_t ms, std::string_view branch = "opt9") {
    std::string text = kOptions;
    text.replace(text.find("opt9"), 4, branch);
    if (on == EndpointHarness::kTcp) text.replace(text.find("UDP"), 3, "TCP");
    const std::string bytes = testing::crlf(text);
    if (on == EndpointHarness::kTcp) {
        EXPECT_TRUE(h.ep.receive(TransportInput::Stream{on, bytes}, at_ms(ms)));
    } else {
        EXPECT_TRUE(h.ep.receive(TransportInput::Datagram{EndpointHarness::peer(), v4(192, 0, 2, 10, 5060), bytes, on},
                                 at_ms(ms)));
    }
    std::optional<NonInviteServerId> id;
    while (auto e = h.ep.poll_event())
        if (auto* r = e->get_if<Event::IncomingOutOfDialog>()) id = r->transaction;
    EXPECT_TRUE(id);
    return id.value_or(NonInviteServerId{});
}

// Deadlines of one instant fire in the order they were set, and one taken back
// (its request answered) does not fire at all.
TEST(EndpointTimers, SameInstantFiresInSchedulingOrder) {
    EndpointHarness h;
    std::vector<NonInviteServerId> ids;
    for (std::string_view call : {"guard-a", "guard-b", "guard-c"}) {
        std::string text = kOptions;
        text.replace(text.find("guard-1"), 7, call);
        text.replace(text.find("opt9"), 4, call);
        text.replace(text.find("UDP"), 3, "TCP");
        // Over a stream an answered request ends at once, and its guard with it.
        ASSERT_TRUE(h.ep.receive(TransportInput::Stream{EndpointHarness::kTcp, testing::crlf(text)}, at_ms(0)));
        while (auto e = h.ep.poll_event())
            if (auto* r = e->get_if<Event::IncomingOutOfDialog>()) ids.push_back(r->transaction);
    }
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(h.ep.respond(ids[1], OutgoingResponse(StatusCode(200)), at_ms(0)));
    h.transmits();
    EXPECT_EQ(h.ep.timers().size(), 2u);
    EXPECT_EQ(h.ep.poll_timeout(), at_ms(32'000));
    h.ep.handle_timeout(at_ms(32'000));
    std::vector<std::string> answered;
    while (auto t = h.ep.poll_transmit()) {
        const std::string_view bytes = t->payload.bytes();
        EXPECT_TRUE(bytes.starts_with("SIP/2.0 408 "));
        const auto at = bytes.find("Call-ID: ");
        ASSERT_NE(at, std::string_view::npos);
        answered.emplace_back(bytes.substr(at + 9, 7));
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"guard-a", "guard-c"}));
    EXPECT_TRUE(h.ep.timers().empty());
}

TEST(EndpointTimers, UnansweredRequestGets408) {
    EndpointHarness h;
    const NonInviteServerId id = deliver(h, EndpointHarness::kUdp, 0);
    h.ep.handle_timeout(at_ms(31'999));
    EXPECT_TRUE(h.transmits().empty());
    h.ep.handle_timeout(at_ms(32'000));
    auto t = h.ep.poll_transmit();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->payload.bytes().starts_with("SIP/2.0 408 "));
    const std::string tag = std::string(*h.ep.tag_for(id));
    EXPECT_NE(t->payload.bytes().find(";tag=" + tag), std::string_view::npos);
    EXPECT_EQ(h.ep.transactions().state_of(id), 2);
    EXPECT_EQ(h.ep.call_record("guard-1")->decisions().back().reason, diag::Reason::RequestAnsweredTimeout);
}

TEST(EndpointTimers, AnsweredRequestKeepsItsAnswer) {
    EndpointHarness h;
    const NonInviteServerId id = deliver(h, EndpointHarness::kUdp, 0);
    ASSERT_TRUE(h.ep.respond(id, OutgoingResponse(StatusCode(200)), at_ms(1000)));
    EXPECT_EQ(h.transmits(), (std::vector<std::string>{"200"}));
    // The answered transaction goes with its guard; its answer stays for copies of its
    // request until timer J would have ended it.
    EXPECT_FALSE(h.ep.transactions().is_live(id));
    EXPECT_EQ(h.events(), (std::vector<std::string>{"Terminated:Completed"}));
    EXPECT_TRUE(h.ep.timers().empty());
    EXPECT_EQ(h.ep.transactions().kept_answers(), 1u);
    EXPECT_EQ(h.ep.poll_timeout(), at_ms(33'000));
    h.ep.handle_timeout(at_ms(32'999));
    EXPECT_EQ(h.ep.transactions().kept_answers(), 1u);
    h.ep.handle_timeout(at_ms(33'000));
    EXPECT_TRUE(h.transmits().empty());
    EXPECT_EQ(h.ep.transactions().kept_answers(), 0u);
    EXPECT_TRUE(h.events().empty());

    // Ending a transaction takes its guard with it.
    const NonInviteServerId again = deliver(h, EndpointHarness::kTcp, 40'000, "optB");
    EXPECT_EQ(h.ep.timers().size(), 1u);
    ASSERT_TRUE(h.ep.respond(again, OutgoingResponse(StatusCode(200)), at_ms(40'001)));
    EXPECT_TRUE(h.ep.timers().empty());
}

TEST(EndpointTimers, TerminatedOnlyForALiveTransaction) {
    EndpointHarness h;
    const NonInviteServerId id = deliver(h, EndpointHarness::kTcp, 0);
    ASSERT_TRUE(h.ep.respond(id, OutgoingResponse(StatusCode(200)), at_ms(1)));
    EXPECT_FALSE(h.ep.respond(id, OutgoingResponse(StatusCode(200)), at_ms(2)));
    h.ep.handle_timeout(at_ms(64'000));
    EXPECT_EQ(h.events(), (std::vector<std::string>{"Terminated:Completed"}));
}

TEST(EndpointTimers, PollTimeoutIsTheEarliestOfBoth) {
    EndpointHarness h;
    const NonInviteServerId id = deliver(h, EndpointHarness::kUdp, 0);
    EXPECT_EQ(h.ep.poll_timeout(), at_ms(32'000));
    ASSERT_TRUE(h.ep.respond(id, OutgoingResponse(StatusCode(180)), at_ms(0)));
    OutgoingRequest other(Method::Known::Options, *Uri::parse("sip:bob@198.51.100.7"), EndpointHarness::kUdp,
                          EndpointHarness::peer());
    other.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.org>");
    ASSERT_TRUE(h.ep.request(other, at_ms(100)));
    EXPECT_EQ(h.ep.poll_timeout(), at_ms(600));  // timer E
}

}  // namespace
}  // namespace kelvor

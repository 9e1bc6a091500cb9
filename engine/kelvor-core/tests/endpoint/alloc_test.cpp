// Heap allocations per answered call, the way a load run drives the endpoint: the
// far end's INVITE with an offer, our 200 with an answer, its ACK, its BYE and our 200.
// The ceilings keep a new copy from creeping onto the receive or send path.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../common/alloc_counter.hpp"
#include "../common/endpoint_driver.hpp"

namespace kelvor {
namespace {

using test_support::crlf;
using test_support::EndpointDriver;
using test_support::v4;

const SocketAddr kFar = v4(127, 0, 0, 2, 5070);
const SocketAddr kLocal = v4(127, 0, 0, 1, 5060);
constexpr std::string_view kSdp =
    "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

std::string invite(int n) {
    return crlf("INVITE sip:service@127.0.0.1:5060 SIP/2.0\n"
                "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-" + std::to_string(n) + "-1-0\n"
                "From: sipp <sip:sipp@127.0.0.2:5070>;tag=" + std::to_string(n) + "SIPpTag001\n"
                "To: service <sip:service@127.0.0.1:5060>\n"
                "Call-ID: " + std::to_string(n) + "-load@127.0.0.2\n"
                "CSeq: 1 INVITE\n"
                "Contact: sip:sipp@127.0.0.2:5070\n"
                "Max-Forwards: 70\n"
                "Subject: Performance Test\n"
                "Content-Type: application/sdp\n") +
           "Content-Length: " + std::to_string(kSdp.size()) + "\r\n\r\n" + std::string(kSdp);
}

std::string in_dialog(int n, std::string_view method, int cseq, std::string_view to_tag, int branch) {
    return crlf(std::string(method) + " sip:service@127.0.0.1:5060 SIP/2.0\n"
                "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-" + std::to_string(n) + "-" +
                std::to_string(branch) + "-" + std::to_string(cseq) + "\n"
                "From: sipp <sip:sipp@127.0.0.2:5070>;tag=" + std::to_string(n) + "SIPpTag001\n"
                "To: service <sip:service@127.0.0.1:5060>;tag=" + std::string(to_tag) + "\n"
                "Call-ID: " + std::to_string(n) + "-load@127.0.0.2\n"
                "CSeq: " + std::to_string(cseq) + " " + std::string(method) + "\n"
                "Contact: sip:sipp@127.0.0.2:5070\n"
                "Max-Forwards: 70\n"
                "Content-Length: 0\n\n");
}

struct Counts {
    long invite = 0;  // the INVITE received, our 200 built and queued
    long ack = 0;
    long bye = 0;  // the BYE received and our 200
};

// One call; the far end's bytes are written before counting starts.
Counts one_call(EndpointDriver& d, int n) {
    Counts c;
    std::string inv = invite(n);
    d.at(static_cast<std::uint64_t>(n) * 10);
    long before = test::g_allocations.load();
    (void)d.datagram(kFar, std::move(inv));
    std::string to_tag;
    while (auto e = d.ep.poll_event()) {
        if (const auto* i = e->get_if<Event::IncomingInvite>()) {
            OutgoingResponse ok(StatusCode(200));
            ok.with_contact("<sip:service@127.0.0.1:5060>").with_body("application/sdp", SharedBytes(kSdp));
            EXPECT_TRUE(d.ep.respond_invite(i->transaction, std::move(ok), d.now()).has_value());
        }
    }
    while (auto t = d.ep.poll_transmit()) {
        const std::string_view b = t->payload.bytes();
        if (const auto at = b.find(";tag=", b.find("\r\nTo:")); at != std::string_view::npos)
            to_tag = std::string(b.substr(at + 5, b.find("\r\n", at) - at - 5));
    }
    c.invite = test::g_allocations.load() - before;

    std::string ack = in_dialog(n, "ACK", 1, to_tag, 1);
    std::string bye = in_dialog(n, "BYE", 2, to_tag, 2);
    before = test::g_allocations.load();
    (void)d.datagram(kFar, std::move(ack));
    d.drain();
    c.ack = test::g_allocations.load() - before;

    before = test::g_allocations.load();
    (void)d.datagram(kFar, std::move(bye));
    while (auto e = d.ep.poll_event())
        if (const auto* b = e->get_if<Event::IncomingBye>()) {
            EXPECT_TRUE(d.ep.respond(b->transaction, OutgoingResponse(StatusCode(200)), d.now()).has_value());
        }
    while (d.ep.poll_transmit()) {
    }
    c.bye = test::g_allocations.load() - before;
    return c;
}

TEST(EndpointAllocations, AnsweredCallStaysWithinItsBudget) {
    EndpointDriver d(EndpointDriver::quiet(), 3, kLocal, std::nullopt);
    // The first calls grow the tables; the figures are read once they are warm.
    for (int n = 0; n < 64; ++n) one_call(d, n);
    const Counts c = one_call(d, 64);
    std::printf("allocations: INVITE and 200 %ld, ACK %ld, BYE and 200 %ld\n", c.invite, c.ack, c.bye);
    // Measured 59, 6 and 18: the request's fields copied into our response, the
    // transaction and dialog records, the diagnostics. The ACK also ends the INVITE's
    // transaction (its key kept for copies, and the event that says it ended), and the
    // BYE's ends with its answer, neither trimmed to linger.
    EXPECT_LE(c.invite, 75);
    EXPECT_LE(c.ack, 8);
    EXPECT_LE(c.bye, 30);
}

}  // namespace
}  // namespace kelvor

/*
 * Drives an endpoint from the network side and turns what it sends back into checkable values. The
 * text builders produce a request, a Peer method sets the clock and feeds it in, and the
 * endpoint's reactions come back as queued events or as transmits, which are parsed again into
 * Sent objects. Tests that need the endpoint to answer call respond(), then read the result
 * through sent() and statuses(). The builders end lines with a bare \n, so their text needs crlf()
 * before it is fed in; udp() applies it, while raw_udp() and tcp() do not.
 */
#pragma once
// Test harness for the receiving side: an endpoint fed only through receive(),
// a fake clock in milliseconds, and the peer's messages written as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "../common/basics.hpp"
#include "../common/endpoint_driver.hpp"

namespace kelvor::inbound_test {

using test_support::at_ms;
using test_support::crlf;
using test_support::v4;

// One message the endpoint sent, parsed back.
struct Sent {
    // Holds this object's own copy of the payload, from which msg is parsed, so assertions can
    // read the message without the Transmit.
    std::string bytes;
    SocketAddr destination;
    TransportId transport;
    std::vector<HeaderSlot> slots;
    RawMessage msg;

    // Parsing runs in the body, once bytes and slots exist as members. If it fails, msg keeps its
    // default-constructed value.
    explicit Sent(const Transmit& t) : bytes(t.payload.bytes()), destination(t.destination), transport(t.transport) {
        auto p = parse(bytes, slots, false);
        if (p) msg = *p;
    }
    // Deleting the copy constructor also suppresses the implicit move, so msg stays beside the
    // bytes and slots it was parsed from. A vector therefore can't hold Sent by value, hence the
    // unique_ptr in sent().
    Sent(const Sent&) = delete;

    // Gives 0 when the message has no status code, so a request can be told apart from a response.
    std::uint16_t status() const {
        auto s = msg.kind().status();
        return s ? s->code : 0;
    }
    std::string reason() const {
        auto* line = std::get_if<StatusLine>(&msg.start_line);
        return line ? std::string(msg.text(line->reason)) : std::string();
    }
    // An absent header and one with an empty value both come back as an empty string.
    std::string header(HeaderName name) const {
        auto h = kelvor::header(msg, name);
        return h ? std::string(*h) : std::string();
    }
    std::string to_tag() const {
        auto t = kelvor::to(msg);
        if (!t) return {};
        auto tag = t->tag();
        return tag ? tag->to_string() : std::string();
    }
};

class Peer : public test_support::EndpointDriver {
public:
    static SocketAddr local() { return v4(192, 0, 2, 10, 5060); }
    static SocketAddr far() { return v4(198, 51, 100, 7, 5070); }
    static Flow flow_stub() { return Flow{far(), local(), kUdp, TransportProtocol::Udp}; }

    explicit Peer(EndpointConfig config = quiet()) : EndpointDriver(config, 9, local(), far()) {}

    // Leaving ms out means at(0), not the current time, so later steps of a test must pass their
    // own time.
    std::expected<void, ReceiveError> udp(std::string_view text, std::uint64_t ms = 0,
                                          std::optional<SocketAddr> from = std::nullopt) {
        at(ms);
        return datagram(from.value_or(far()), crlf(text));
    }
    std::expected<void, ReceiveError> raw_udp(std::string bytes, std::uint64_t ms = 0) {
        at(ms);
        return datagram(far(), std::move(bytes));
    }
    std::expected<void, ReceiveError> tcp(std::string bytes, std::uint64_t ms = 0, TransportId id = kTcp) {
        at(ms);
        return stream(std::move(bytes), id);
    }

    std::vector<std::unique_ptr<Sent>> sent() {
        std::vector<std::unique_ptr<Sent>> out;
        for (const Transmit& t : transmits()) out.push_back(std::make_unique<Sent>(t));
        return out;
    }
    // The single event of kind T among those queued; fails the test otherwise.
    template <class T>
    std::optional<T> only_event() {
        // Events of other types are skipped. With no match the result is empty; with two, the
        // second is returned. EXPECT_EQ doesn't stop the test, so callers still have to check the
        // optional.
        std::optional<T> found;
        int n = 0;
        for (Event& e : events()) {
            if (auto* v = e.get_if<T>()) {
                found = *v;
                ++n;
            }
        }
        EXPECT_EQ(n, 1);
        return found;
    }

    // The user agent's answers, through the endpoint's operations.
    std::optional<DialogId> respond(InviteServerId id, std::uint16_t code, std::uint64_t ms) {
        at(ms);
        OutgoingResponse r{StatusCode(code)};
        // Codes 101 to 299 carry a Contact: 180 and 200 get one, 100 and 486 do not.
        if (code > 100 && code < 300) r.with_contact("<sip:me@192.0.2.10>");
        auto done = ep.respond_invite(id, r, now());
        EXPECT_TRUE(done) << done.error().message();
        // An empty result means either that the call failed, which the expectation has recorded,
        // or that it succeeded without giving a dialog id.
        return done ? *done : std::nullopt;
    }
    void respond(NonInviteServerId id, std::uint16_t code, std::uint64_t ms) {
        at(ms);
        auto done = ep.respond(id, OutgoingResponse{StatusCode(code)}, now());
        EXPECT_TRUE(done) << done.error().message();
    }
};

// An INVITE from the peer; `extra` lines go before Content-Length.
inline std::string invite(std::string_view branch = "z9hG4bK-inv1", std::string_view call = "call-1",
                          std::uint32_t cseq = 1, std::string_view extra = "Contact: <sip:alice@198.51.100.7:5070>\n",
                          std::string_view to_tag = "", std::string_view transport = "UDP") {
    std::string t = "INVITE sip:bob@192.0.2.10 SIP/2.0\n";
    t += "Via: SIP/2.0/" + std::string(transport) + " 198.51.100.7:5070;branch=" + std::string(branch) + ";rport\n";
    t += "Max-Forwards: 70\n";
    t += "From: <sip:alice@example.net>;tag=a1\n";
    t += "To: <sip:bob@example.com>";
    if (!to_tag.empty()) t += ";tag=" + std::string(to_tag);
    t += "\n";
    t += "Call-ID: " + std::string(call) + "\n";
    t += "CSeq: " + std::to_string(cseq) + " INVITE\n";
    // Appended as is, so each extra line must bring its own \n. Passing any value replaces the
    // default Contact, which must then be repeated if it's still wanted.
    t += extra;
    t += "Content-Length: 0\n\n";
    return t;
}

// A request of any method; an empty to_tag writes To without one.
inline std::string request(std::string_view method, std::string_view branch, std::string_view call,
                           std::uint32_t cseq, std::string_view to_tag = "", std::string_view cseq_method = "",
                           std::string_view transport = "UDP") {
    std::string t = std::string(method) + " sip:bob@192.0.2.10 SIP/2.0\n";
    t += "Via: SIP/2.0/" + std::string(transport) + " 198.51.100.7:5070;branch=" + std::string(branch) + ";rport\n";
    t += "Max-Forwards: 70\n";
    t += "From: <sip:alice@example.net>;tag=a1\n";
    t += "To: <sip:bob@example.com>";
    if (!to_tag.empty()) t += ";tag=" + std::string(to_tag);
    t += "\n";
    t += "Call-ID: " + std::string(call) + "\n";
    // The method is repeated here unless cseq_method overrides it: BYE with cseq 2 writes "CSeq: 2
    // BYE", and with cseq_method INFO it writes "CSeq: 2 INFO", a deliberate mismatch.
    t += "CSeq: " + std::to_string(cseq) + " " + std::string(cseq_method.empty() ? method : cseq_method) + "\n";
    t += "Content-Length: 0\n\n";
    return t;
}

inline std::vector<std::uint16_t> statuses(const std::vector<std::unique_ptr<Sent>>& sent) {
    // Keeps the order of sent, with 0 for messages without a status, so one comparison checks both
    // codes and sequence.
    std::vector<std::uint16_t> out;
    for (const auto& s : sent) out.push_back(s->status());
    return out;
}

}  // namespace kelvor::inbound_test

/*
 * Drives an endpoint through a call by standing in for its user and for the far end. Harness
 * builds the requests; Peer collects what the endpoint queued, parses it back into messages and
 * builds answers from them, so a request has to be taken from the queue before it can be answered.
 * Answers enter through the endpoint's receive at the harness's current now_ms, which a test
 * therefore sets before it delivers. Results are read two ways: messages through the header
 * helpers, and events through describe, which turns them into strings that can be compared as a
 * sequence.
 */
#pragma once
// An endpoint with a UDP transport and a TCP stream to the peer, a fake clock in
// milliseconds, and helpers to read what it sent and raised.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "../common/basics.hpp"
#include "../common/endpoint_driver.hpp"

namespace kelvor::outbound_test {

using test_support::at_ms;
using test_support::crlf;
using test_support::v4;

inline std::array<std::uint8_t, 32> entropy(std::uint8_t fill = 9) {
    std::array<std::uint8_t, 32> e{};
    e.fill(fill);
    return e;
}

// The value of the first header field named `name` (long name as written).
inline std::string header(const OwnedMessage& m, const char* name) {
    const RawMessage raw = m.raw();
    for (const HeaderSlot& s : raw.slots)
        if (ascii_iequals(raw.name(s), name)) return std::string(raw.value(s));
    // Tells a missing field from one that is present but empty, and gives tests a value to expect
    // when a header must be absent.
    return "<none>";
}

inline std::vector<std::string> headers(const OwnedMessage& m, std::string_view name) {
    std::vector<std::string> out;
    const RawMessage raw = m.raw();
    for (const HeaderSlot& s : raw.slots)
        if (ascii_iequals(raw.name(s), name)) out.emplace_back(raw.value(s));
    return out;
}

inline std::vector<std::string> names(const OwnedMessage& m) {
    std::vector<std::string> out;
    const RawMessage raw = m.raw();
    for (const HeaderSlot& s : raw.slots) out.emplace_back(raw.name(s));
    return out;
}

// Exactly 32 lowercase hex digits, which is 16 bytes written out; uppercase digits fail.
inline bool is_token(std::string_view t) {
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class Harness : public test_support::EndpointDriver {
public:
    static SocketAddr local() { return v4(192, 0, 2, 10, 5060); }
    static SocketAddr peer() { return v4(198, 51, 100, 7, 5060); }
    static Uri uri(std::string_view text) { return *Uri::parse(text); }

    explicit Harness(EndpointConfig config = quiet(), bool with_tcp = true)
        : EndpointDriver(config, 9, local(), with_tcp ? std::optional<SocketAddr>(peer()) : std::nullopt) {
        drain();
    }

    // The destination is peer() whatever host the URI names. The Contact repeats the address and
    // port of local(), so change them together.
    OutgoingRequest request(const Method& m, TransportId t = kUdp) {
        return OutgoingRequest(m, uri("sip:bob@example.com"), t, peer())
            .with_to("<sip:bob@example.com>")
            .with_from("\"Alice\" <sip:alice@example.com>")
            .with_contact("<sip:alice@192.0.2.10:5060>");
    }

    // The reasons recorded for a call, as their texts.
    std::vector<std::string> decisions(std::string_view call_id) const {
        std::vector<std::string> out;
        // A call without a record gives an empty list, the same as a record without decisions.
        // Order is kept, so back() is the last entry recorded.
        if (const auto* r = ep.call_record(call_id))
            for (const auto& d : r->decisions()) out.emplace_back(diag::reason_text(d.reason));
        return out;
    }
};

// Owns the bytes and slots behind one parsed message written with "\n" line ends.
class Sip {
public:
    explicit Sip(std::string_view text) : bytes_(std::make_shared<std::string>(crlf(text))) {
        auto r = parse(*bytes_, slots_, false);
        // This failure does not stop the test: raw_ stays default-constructed and the test runs on
        // with it.
        if (!r) ADD_FAILURE() << "test message does not parse: " << r.error().message();
        else raw_ = *r;
    }
    const RawMessage& raw() const { return raw_; }
    OwnedMessage owned() const { return raw_.to_owned(); }

private:
    std::shared_ptr<std::string> bytes_;
    std::vector<HeaderSlot> slots_;
    RawMessage raw_;
};

// Reads bytes the endpoint sent back into a message.
inline OwnedMessage reparse(std::string_view bytes) {
    std::vector<HeaderSlot> slots;
    auto r = parse(bytes, slots, false);
    EXPECT_TRUE(r.has_value()) << bytes;
    return r->to_owned();
}

inline std::string status_or_method(const OwnedMessage& m) {
    const RawMessage raw = m.raw();
    // A response gives its code, such as "200"; only a message without a status reaches the method
    // below, such as "INVITE".
    if (auto s = raw.kind().status()) return std::to_string(s->code);
    return std::string(raw.method()->as_str());
}

inline std::string branch_of(const OwnedMessage& m) {
    const std::string via = header(m, "Via");
    const auto at = via.find("branch=");
    if (at == std::string::npos) return {};
    // In "SIP/2.0/UDP h;branch=z9hG4bK1;rport" the match is at 14, the value starts at 21 and the
    // next ';' is at 29, so 29 - 14 - 7 = 8 characters are taken. If no ';' follows, the length
    // comes out huge and substr stops at the end of the string.
    return via.substr(at + 7, via.find(';', at) - at - 7);
}

// The far end of a call: answers what the endpoint sent and feeds the answers back.
class Peer {
public:
    explicit Peer(Harness& h) : h_(h) {}

    // The messages the endpoint queued since the last look.
    std::vector<OwnedMessage> sent() {
        std::vector<OwnedMessage> out;
        for (const Transmit& t : h_.transmits()) {
            out.push_back(reparse(t.payload.bytes()));
            // After a batch this holds the transport of its last message; an empty batch leaves
            // the earlier value.
            last_transport = t.transport;
        }
        return out;
    }

    // A response to `request`; a To tag and a Contact for every status above 100.
    static OwnedMessage answer(const OwnedMessage& request, std::uint16_t code, std::string_view tag,
                               std::string_view contact = "<sip:bob@198.51.100.7:5060>") {
        ResponseBuilder b = ResponseBuilder::for_request(request.raw(), StatusCode(code));
        if (code > 100) {
            b.to_tag(tag);
            // Contact goes on 101 to 299 only: a 183 or 200 carries tag and Contact, a 481 just
            // the tag, a 100 neither.
            if (code < 300) b.add(HeaderName::Known::Contact, Value::text(contact));
        }
        auto built = b.build();
        EXPECT_TRUE(built.has_value());
        return *built;
    }

    // Through the endpoint's one entry for transport input, as the host would.
    void deliver(const OwnedMessage& message, TransportId on = Harness::kUdp,
                 TransportProtocol protocol = TransportProtocol::Udp, SocketAddr local = Harness::local()) {
        std::expected<void, ReceiveError> r;
        if (protocol == TransportProtocol::Udp) {
            r = h_.ep.receive(TransportInput::Datagram{Harness::peer(), local, message.bytes(), on}, at_ms(h_.now_ms));
        } else {
            // Every protocol other than UDP comes in here, TLS as well as TCP. The stream is known
            // by its transport id alone, so `on` must name the right one and `local` plays no
            // part.
            r = h_.ep.receive(TransportInput::Stream{on, message.bytes()}, at_ms(h_.now_ms));
        }
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    void deliver_text(std::string_view text) { deliver(reparse(crlf(text))); }
    // Always goes over UDP with the default Contact; for a call on another transport, pass
    // answer() to deliver(). A test that opened its dialog with a different tag has to repeat that
    // tag in each later reply.
    void reply(const OwnedMessage& request, std::uint16_t code, std::string_view tag = "b1") {
        deliver(answer(request, code, tag));
    }

    TransportId last_transport{};

private:
    // Held by reference, so the Harness must outlive the Peer; declare it first.
    Harness& h_;
};

inline std::string name_of(DialogEndReason r) {
    static const char* kNames[] = {"LocalBye", "RemoteBye", "Refused", "Abandoned", "Failed", "Gone", "Closed"};
    // The enum value is the index, so the names must stay in the enumerators' order: value 5 reads
    // "Gone". The two overloads below work the same way.
    return kNames[static_cast<int>(r)];
}
inline std::string name_of(FailureReason r) {
    static const char* kNames[] = {"Timeout", "TransportFailed", "Refused"};
    return kNames[static_cast<int>(r)];
}
inline std::string name_of(TerminationReason r) {
    static const char* kNames[] = {"Completed", "TimedOut", "TransportFailed"};
    return kNames[static_cast<int>(r)];
}

// One line per event, for comparing sequences.
inline std::string describe(const Event& e) {
    // Tests compare these lines word for word and filter some by prefix, so changed wording
    // changes what they expect. Details left out, such as the wait in ReinviteGlare, have to be
    // read from the event itself.
    auto dialog = [](DialogId d) { return d.debug(); };
    if (auto* p = e.get_if<Event::Provisional>())
        return "Provisional " + std::to_string(p->status.code) + (p->dialog ? " " + dialog(*p->dialog) : "");
    if (auto* p = e.get_if<Event::Established>()) return "Established " + std::to_string(p->status.code) + " " + dialog(p->dialog);
    if (auto* p = e.get_if<Event::Failed>())
        return "Failed " + (p->status ? std::to_string(p->status->code) : std::string("-")) + " " +
               name_of(p->reason);
    if (e.is<Event::Cancelled>()) return "Cancelled";
    if (auto* p = e.get_if<Event::CancelLostRace>()) return "CancelLostRace " + dialog(p->dialog);
    if (e.is<Event::CancelSent>()) return "CancelSent";
    if (auto* p = e.get_if<Event::Response>()) return "Response " + std::to_string(p->status.code);
    if (auto* p = e.get_if<Event::DialogTerminated>())
        return "DialogTerminated " + dialog(p->dialog) + " " + name_of(p->reason);
    if (auto* p = e.get_if<Event::TransactionTerminated>())
        return "TransactionTerminated " + std::string(transaction_kind_name(p->transaction.kind)) + " " +
               name_of(p->reason);
    if (auto* p = e.get_if<Event::ReinviteProgress>()) return "ReinviteProgress " + std::to_string(p->status.code);
    if (auto* p = e.get_if<Event::ReinviteAnswered>()) return "ReinviteAnswered " + std::to_string(p->status.code);
    // "-" means that no response ended it, as on a timeout; a 481 reads "ReinviteFailed 481".
    if (auto* p = e.get_if<Event::ReinviteFailed>())
        return "ReinviteFailed " + (p->status ? std::to_string(p->status->code) : std::string("-"));
    if (e.is<Event::ReinviteGlare>()) return "ReinviteGlare";
    if (e.is<Event::RequestFailed>()) return "RequestFailed";
    if (e.is<Event::TransportWanted>()) return "TransportWanted";
    if (e.is<Event::IncomingAck>()) return "IncomingAck";
    if (auto* p = e.get_if<Event::ResolveNeeded>()) return "ResolveNeeded " + dialog(p->dialog) + " " + p->host.debug();
    // A kind without a line of its own still shows up by its index, so an unexpected event breaks
    // a sequence comparison instead of vanishing.
    return "event#" + std::to_string(e.index());
}

inline std::vector<std::string> describe(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(describe(e));
    return out;
}

}  // namespace kelvor::outbound_test

// SIP over WebSocket links: handshake, framing, ping and pong, and the end of a link.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/websocket/handshake.hpp"
#include "kelvor-ua/websocket.hpp"

namespace kelvor::ua {
namespace {

using testing::UaHarness;
using testing::of;

// A plain Ws link is enough here: the tests feed and read the bytes themselves, so framing shows
// without TLS.
constexpr TransportProtocol kWs{TransportProtocol::Ws};
constexpr TransportId kLink{5};

// A client frame read back: opcode and unmasked payload.
struct ClientFrame {
    // Stays -1 when the bytes are too short for a masked frame, a value no real opcode (0 to 15)
    // can have, so a comparison with the expected opcode fails.
    int opcode = -1;
    std::string payload;
};
ClientFrame unframe(std::string_view f) {
    ClientFrame out;
    // The smallest client frame is 2 header bytes plus a 4-byte mask, 6 in all, which is what an
    // empty ping takes.
    if (f.size() < 6) return out;
    EXPECT_EQ(static_cast<std::uint8_t>(f[0]) & 0x80, 0x80) << "final";
    EXPECT_EQ(static_cast<std::uint8_t>(f[1]) & 0x80, 0x80) << "masked";
    out.opcode = static_cast<std::uint8_t>(f[0]) & 0x0f;
    // The low seven bits are the length itself up to 125. The values 126 and 127 say that a longer
    // length field follows, and the mask then starts further on.
    std::size_t len = static_cast<std::uint8_t>(f[1]) & 0x7f, at = 2;
    // Two length bytes in network order: 0x01 0x2c give 1 * 256 + 44 = 300, and the mask starts at
    // byte 4.
    if (len == 126) len = static_cast<std::uint8_t>(f[2]) << 8 | static_cast<std::uint8_t>(f[3]), at = 4;
    else if (len == 127) {
        len = 0;
        // Eight length bytes, most significant first, each shifting the earlier ones up by 8 bits.
        for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<std::uint8_t>(f[i]);
        at = 10;
    }
    const std::string_view mask = f.substr(at, 4);
    // The second bound stops at the end of the bytes, so a frame cut short gives a shorter payload
    // instead of a read past the view.
    for (std::size_t i = 0; i < len && at + 4 + i < f.size(); ++i)
        out.payload.push_back(static_cast<char>(f[at + 4 + i] ^ mask[i % 4]));
    return out;
}

// Builds an unmasked frame as a server sends it. The caller gives the whole first byte, final bit
// and opcode together: 0x81 is text, 0x88 close, 0x89 ping, 0x8a pong. Payloads may have at most
// 65,535 bytes, as only the 16-bit length form is written.
std::string server_frame(int first, std::string_view payload) {
    std::string s(1, static_cast<char>(first));
    if (payload.size() <= 125) s.push_back(static_cast<char>(payload.size()));
    else {
        s.push_back(126);
        s.push_back(static_cast<char>(payload.size() >> 8));
        s.push_back(static_cast<char>(payload.size() & 0xff));
    }
    return s + std::string(payload);
}

// Returns the value between the header's name and its line end, or an empty string when the
// request has no such header.
std::string key_of(std::string_view request) {
    const std::string_view tag = "Sec-WebSocket-Key: ";
    auto at = request.find(tag);
    if (at == std::string_view::npos) return {};
    at += tag.size();
    return std::string(request.substr(at, request.find("\r\n", at) - at));
}

// The accept value is computed from the key of this very request, so an answer made for one link
// does not fit another.
std::string accepted(std::string_view request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           websocket::accept_for(key_of(request)) + "\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
}

// A harness whose one account uses WebSocket. Its Contact starts with a numeric address and port,
// so a test can see whether the link replaced it.
struct Ws : UaHarness {
    AccountId id;
    Ws() {
        Account a = account("alice");
        a.stream_protocol = kWs;
        a.contact = testing::uri("sip:alice@192.0.2.10:40005");
        id = ua.add_account(std::move(a));
    }
    void bind(TransportId t = kLink) {
        ASSERT_TRUE(ua.receive(NetworkInput::Bound{t, testing::v4(192, 0, 2, 10, 40005), kWs, peer()}, now).has_value());
    }
    void in(std::string_view bytes, TransportId t = kLink) {
        (void)ua.receive(NetworkInput::Stream{t, bytes}, now);
    }
    // Binds the link and answers its handshake; returns the request.
    std::string open_link() {
        // Binding makes the agent write its handshake, which must be read before it can be
        // answered because the answer depends on the key in it.
        bind();
        auto out = sent();
        EXPECT_FALSE(out.empty());
        if (out.empty()) return {};
        const std::string request(out[0].payload.bytes());
        in(accepted(request));
        return request;
    }
};

TEST(WebSocketTargets, HostAndResourceChecks) {
    using R = WebSocketTarget::Refused;
    struct Case {
        std::string host, resource;
        std::optional<R> refused;
    };
    // Hosts fail on a space, a slash or being empty. Resources fail without a leading slash, with
    // a space or with a fragment, while a query is fine. With both parts bad, the host is the one
    // reported.
    const std::vector<Case> cases = {
        {"192.0.2.7:8443", "/ws", std::nullopt}, {"192.0.2 .7", "/ws", R::Host}, {"a/b", "/ws", R::Host},
        {"", "/ws", R::Host},                    {"h", "ws", R::Resource},       {"h", "/a b", R::Resource},
        {"h", "/a#b", R::Resource},              {"h", "", R::Resource},         {"", "", R::Host},
        {"h", "/sip?tenant=7", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = WebSocketTarget::create(c.host, c.resource);
        if (!c.refused) EXPECT_TRUE(t.has_value()) << c.host << " " << c.resource;
        else {
            ASSERT_FALSE(t.has_value()) << c.host << " " << c.resource;
            EXPECT_EQ(t.error(), *c.refused) << c.host << " " << c.resource;
        }
    }
    EXPECT_EQ(WebSocketTarget::sentence(R::Host), "not a host a Host header can carry");
}

TEST(WebSocketLinks, MessagesQueuedBeforeTheAnswerLeaveAfterItAsTextFrames) {
    Ws h;
    ASSERT_TRUE(h.ua.register_account(h.id, h.now).has_value());
    // Registering without a link does not fail: the agent asks once for a transport and keeps the
    // REGISTER until the link is open.
    EXPECT_EQ(of<event::TransportWanted>(h.events()).size(), 1u);
    h.bind();
    auto out = h.sent();
    ASSERT_EQ(out.size(), 1u) << "only the handshake goes before the answer";
    const std::string request(out[0].payload.bytes());
    EXPECT_TRUE(request.starts_with("GET /ws HTTP/1.1\r\nHost: 198.51.100.7:5060\r\n")) << request;
    EXPECT_TRUE(request.ends_with("Sec-WebSocket-Protocol: sip\r\n\r\n"));
    // The key is 16 random bytes in base64: 16 bytes fill five groups of three and one padded
    // group, 6 * 4 = 24 characters.
    EXPECT_EQ(key_of(request).size(), 24u);
    EXPECT_EQ(out[0].transport, kLink);
    // The Contact now names the link's invented host.
    const std::string contact(h.ua.account(h.id)->contact.text());
    EXPECT_TRUE(contact.starts_with("sip:alice@")) << contact;
    EXPECT_NE(contact.find(".invalid;transport=ws"), std::string::npos) << contact;

    // The answer arrives split, with a frame behind it.
    const std::string answer = accepted(request);
    // The first 20 bytes end inside the status line, at "HTTP/1.1 101 Switchi", so the agent has
    // to keep them and wait for the rest.
    h.in(answer.substr(0, 20));
    EXPECT_TRUE(h.sent().empty());
    // The ping shares a read with the end of the answer. Bytes behind the blank line must be read
    // as frames and not dropped with the header.
    h.in(answer.substr(20) + server_frame(0x89, "hi"));
    out = h.sent();
    // The order matters: the REGISTER that waited goes first, then the pong for the ping that came
    // behind the answer.
    ASSERT_EQ(out.size(), 2u);
    const ClientFrame reg = unframe(out[0].payload.bytes());
    EXPECT_EQ(reg.opcode, 1);
    EXPECT_TRUE(reg.payload.starts_with("REGISTER ")) << reg.payload;
    EXPECT_NE(reg.payload.find("SIP/2.0/WS "), std::string::npos) << reg.payload;
    EXPECT_NE(reg.payload.find(".invalid"), std::string::npos);
    const ClientFrame pong = unframe(out[1].payload.bytes());
    EXPECT_EQ(pong.opcode, 10);
    // A pong carries the payload of the ping it answers.
    EXPECT_EQ(pong.payload, "hi");

    // The registrar's answer arrives as one text message and reaches the registration.
    auto field = [&](std::string_view name) {
        // The leading line end ties the name to the start of a line, so "To" cannot match inside
        // another header or value.
        const std::string tag = "\r\n" + std::string(name) + ": ";
        const auto at = reg.payload.find(tag) + tag.size();
        return reg.payload.substr(at, reg.payload.find("\r\n", at) - at);
    };
    // Via, Call-ID, CSeq and From are echoed from the REGISTER so that the response matches its
    // transaction. The To gets the tag a registrar adds.
    const std::string ok = "SIP/2.0 200 OK\r\nVia: " + field("Via") + "\r\nFrom: " + field("From") +
                           "\r\nTo: " + field("To") + ";tag=r\r\nCall-ID: " + field("Call-ID") +
                           "\r\nCSeq: " + field("CSeq") + "\r\nContact: " + field("Contact") +
                           ";expires=600\r\nContent-Length: 0\r\n\r\n";
    h.in(server_frame(0x81, ok));
    EXPECT_EQ(h.ua.registration_state(h.id), RegistrationState::Registered);
}

TEST(WebSocketLinks, HandshakeFailuresEndTheLink) {
    struct Case {
        const char* what;
        std::string answer;  // empty: let the 10 s pass
        std::string text;
        TransportFailure kind;
    };
    // The extension row leaves answer and text empty because its answer needs the key of the
    // running request; the loop fills both in.
    const std::vector<Case> cases = {
        {"not 101", "HTTP/1.1 200 OK\r\n\r\n",
         "the WebSocket handshake failed: the server answered \"HTTP/1.1 200 OK\", not 101", TransportFailure::Other},
        {"extension", "", "", TransportFailure::Other},
        {"too long", std::string(8193, 'x'), "a handshake answer longer than 8192 bytes", TransportFailure::Other},
        {"no answer", "", "the WebSocket handshake was not answered within 10 s", TransportFailure::TimedOut},
    };
    for (const auto& c : cases) {
        Ws h;
        h.bind();
        const auto out = h.sent();
        ASSERT_EQ(out.size(), 1u);
        std::string answer = c.answer, text = c.text;
        if (std::string_view(c.what) == "extension") {
            answer = accepted(out[0].payload.bytes());
            // The answer ends in a blank line, so inserting two characters before its end puts the
            // header inside the header block.
            answer.insert(answer.size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
            text = "the WebSocket handshake failed: the server turned on an extension nobody offered";
        }
        (void)h.events();
        if (answer.empty()) {
            // Nine seconds must not end the link and the tenth must, which pins the limit from
            // both sides.
            h.run_until(h.now.plus(Duration{9, 0}));
            EXPECT_TRUE(of<event::FlowFailed>(h.events()).empty()) << c.what;
            h.run_until(h.now.plus(Duration{1, 0}));
        } else {
            h.in(answer);
        }
        EXPECT_TRUE(h.sent().empty()) << c.what << ": nothing is sent after a refused handshake";
        const auto failed = of<event::FlowFailed>(h.events());
        ASSERT_EQ(failed.size(), 1u) << c.what;
        EXPECT_EQ(failed[0].transport, kLink);
        // The link is gone by now, yet its reason can still be asked for by its id.
        const auto why = h.ua.websocket_failure(kLink);
        ASSERT_TRUE(why.has_value()) << c.what;
        EXPECT_EQ(why->second, text) << c.what;
        EXPECT_EQ(why->first, c.kind) << c.what;
    }
}

TEST(WebSocketLinks, ServerCloseAndProtocolErrorsAreAnsweredThenEndTheLink) {
    struct Case {
        const char* what;
        std::string frame;
        std::string echoed;  // the close body sent back
        std::string text;
        TransportFailure kind;
    };
    // Close bodies start with a two-byte code: 0x03 0xe8 is 3 * 256 + 232 = 1000, and 0xea, 0xef
    // and 0xf1 give 1002, 1007 and 1009. The too-large frame is only a header announcing 0x0493e0
    // = 300,000 bytes, so it must be refused on its stated length. Strings with zero bytes carry
    // an explicit size, or they would end at the first one.
    const std::vector<Case> cases = {
        {"close 1000 bye", server_frame(0x88, std::string("\x03\xe8", 2) + "bye"), std::string("\x03\xe8", 2),
         "the server closed the WebSocket (1000: bye)", TransportFailure::Closed},
        {"empty close", server_frame(0x88, ""), "", "the server closed the WebSocket (no code)",
         TransportFailure::Closed},
        {"reserved opcode", server_frame(0x83, "x"), std::string("\x03\xea", 2),
         "the server broke the WebSocket protocol: opcode 0x3, which is reserved", TransportFailure::Other},
        {"bad UTF-8", server_frame(0x81, "\xc3\x28"), std::string("\x03\xef", 2),
         "the server broke the WebSocket protocol: text that is not UTF-8", TransportFailure::Other},
        {"masked", std::string("\x81\x81\x01\x02\x03\x04x", 7), std::string("\x03\xea", 2),
         "the server broke the WebSocket protocol: a masked frame from the server", TransportFailure::Other},
        {"too large", std::string("\x82\x7f\x00\x00\x00\x00\x00\x04\x93\xe0", 10), std::string("\x03\xf1", 2),
         "the server broke the WebSocket protocol: a message over 262144 bytes", TransportFailure::Other},
    };
    for (const auto& c : cases) {
        Ws h;
        h.open_link();
        (void)h.sent();
        (void)h.events();
        h.in(c.frame);
        const auto out = h.sent();
        ASSERT_EQ(out.size(), 1u) << c.what;
        const ClientFrame close = unframe(out[0].payload.bytes());
        EXPECT_EQ(close.opcode, 8) << c.what;
        // Only the code goes back: the "bye" of the first case is not echoed, and an empty close
        // gets an empty one.
        EXPECT_EQ(close.payload, c.echoed) << c.what;
        EXPECT_EQ(of<event::FlowFailed>(h.events()).size(), 1u) << c.what;
        const auto why = h.ua.websocket_failure(kLink);
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(why->second, c.text) << c.what;
        EXPECT_EQ(why->first, c.kind) << c.what;
        // Nothing rides on the ended link any more.
        h.in(server_frame(0x89, "late"));
        EXPECT_TRUE(h.sent().empty()) << c.what;
    }
}

TEST(WebSocketLinks, IdleLinkPingsAndAMissedPongEndsIt) {
    Ws h;
    h.open_link();
    (void)h.sent();
    (void)h.events();
    const Instant opened = h.now;
    // Nothing is sent in the first 24 idle seconds; the ping is due at 25.
    h.run_until(opened.plus(Duration{24, 0}));
    EXPECT_TRUE(h.sent().empty());
    h.run_until(opened.plus(Duration{25, 0}));
    auto out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 6u);
    EXPECT_EQ(unframe(out[0].payload.bytes()).opcode, 9);
    // A pong clears the wait; the next ping goes unanswered.
    h.in(server_frame(0x8a, ""));
    // 40 s is past 25 + 10 = 35, when the link would have failed had the pong not counted.
    h.run_until(opened.plus(Duration{40, 0}));
    EXPECT_TRUE(of<event::FlowFailed>(h.events()).empty());
    h.run_until(opened.plus(Duration{50, 0}));
    ASSERT_EQ(h.sent().size(), 1u);
    // The second ping left at 50 s, so the link must live at 59 s and fail at 60 s.
    h.run_until(opened.plus(Duration{59, 0}));
    EXPECT_TRUE(of<event::FlowFailed>(h.events()).empty());
    h.run_until(opened.plus(Duration{60, 0}));
    EXPECT_EQ(of<event::FlowFailed>(h.events()).size(), 1u);
    EXPECT_EQ(h.ua.websocket_failure(kLink)->second, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)");
}

TEST(WebSocketLinks, SameServerSameNameFreshKey) {
    Ws h;
    const std::string first = h.open_link();
    const std::string contact1(h.ua.account(h.id)->contact.text());
    // The first link has to be closed before the new one is bound, so that this is a reconnect and
    // not a second link.
    ASSERT_TRUE(h.ua.receive(NetworkInput::Closed{kLink}, h.now).has_value());
    (void)h.sent();
    h.bind(TransportId{6});
    const auto out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    // Each handshake needs its own key, while the invented host name in the Contact stays the same
    // for the same server.
    EXPECT_NE(key_of(out[0].payload.bytes()), key_of(first));
    EXPECT_EQ(std::string(h.ua.account(h.id)->contact.text()), contact1);
}

TEST(WebSocketLinks, FloodOfPingsKeepsTheOutboxBounded) {
    Ws h;
    h.open_link();
    (void)h.sent();
    std::string flood;
    // All 5,000 pings come in one read, with no chance to send in between, so one pong for each
    // would pile up in the outbox.
    for (int i = 0; i < 5000; ++i) flood += server_frame(0x89, "p");
    h.in(flood);
    const auto out = h.sent();
    EXPECT_LE(out.size(), websocket_link::kMaxOutbox);
    // The lower bound shows that the cap trims the flood rather than silencing the pongs.
    EXPECT_GE(out.size(), 100u);
}

TEST(WebSocketLinks, MessagesWaitingForTheAnswerAreBounded) {
    Ws h;
    std::vector<AccountId> ids;
    // More accounts than the queue holds, each with one REGISTER, so the limit is reached while
    // the handshake is still open.
    for (int i = 0; i < 300; ++i) {
        Account a = UaHarness::account("u" + std::to_string(i));
        a.stream_protocol = kWs;
        ids.push_back(h.ua.add_account(std::move(a)));
    }
    h.bind();
    const auto out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    for (AccountId id : ids) ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    EXPECT_TRUE(h.sent().empty());
    h.in(accepted(out[0].payload.bytes()));
    const auto frames = h.sent();
    // Exactly the limit leaves once the answer is in; the REGISTERs beyond it are not sent on this
    // link now.
    EXPECT_EQ(frames.size(), websocket_link::kMaxPending);
    for (const auto& f : frames) EXPECT_TRUE(unframe(f.payload.bytes()).payload.starts_with("REGISTER "));
}

TEST(WebSocketLinks, FailureTextsOfEndedLinksAreBounded) {
    Ws h;
    // 200 links, 100 to 299, fail one after the other. The last 64 texts are kept, 236 to 299, so
    // 235 is the newest one forgotten.
    for (std::uint32_t t = 100; t < 300; ++t) {
        h.bind(TransportId{t});
        (void)h.sent();
        h.in("HTTP/1.1 500 No\r\n\r\n", TransportId{t});
    }
    EXPECT_FALSE(h.ua.websocket_failure(TransportId{100}).has_value());
    EXPECT_FALSE(h.ua.websocket_failure(TransportId{235}).has_value());
    for (std::uint32_t t = 236; t < 300; ++t) ASSERT_TRUE(h.ua.websocket_failure(TransportId{t}).has_value()) << t;
}

TEST(WebSocketLinks, ContactRewrite) {
    using websocket_link::rewritten_contact;
    // The port goes along with the address, and the transport parameter is put in front of those
    // already there.
    EXPECT_EQ(rewritten_contact("sip:alice@192.0.2.10:5060;ob", "abc.invalid", kWs),
              "sip:alice@abc.invalid;transport=ws;ob");
    EXPECT_EQ(rewritten_contact("sip:alice@[2001:db8::1]:5060", "abc.invalid", TransportProtocol{TransportProtocol::Wss}),
              "sip:alice@abc.invalid;transport=wss");
    // An existing transport parameter is found whatever its letter case and left as it is, so no
    // second one is added.
    EXPECT_EQ(rewritten_contact("sip:alice@192.0.2.10;Transport=tcp", "abc.invalid", kWs),
              "sip:alice@abc.invalid;Transport=tcp");
}

}  // namespace
}  // namespace kelvor::ua

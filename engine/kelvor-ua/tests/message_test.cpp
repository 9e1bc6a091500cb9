// Pager-mode MESSAGE: what is sent and refused, how each ends, and how an incoming one
// is screened and answered.
#include <gtest/gtest.h>

#include "call_harness.hpp"
#include "harness.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// A harness with one account on it. The harness must stay declared before the account: members are
// initialised in declaration order, and the account's identifier comes from calling the harness's
// agent.
struct Pager {
    UaHarness h;
    AccountId account;

    // Adding the account may already have queued packets and events. They are taken and dropped
    // here so that a test sees just what its own steps cause.
    explicit Pager(Account a = UaHarness::account("alice", false)) : account(h.ua.add_account(std::move(a))) {
        (void)h.sent();
        (void)h.events();
    }
    std::expected<MessageHandle, UaError> send(std::string_view target, std::string_view body = "hello",
                                               std::string_view type = "text/plain") {
        return h.ua.message(account, uri(target), type, body, h.now);
    }
    // Takes everything sent since the last call and keeps the MESSAGE requests. A second call does
    // not return them again, so a test that needs a request later must hold on to it.
    std::vector<std::string> messages() { return requests_in(h.sent(), "MESSAGE"); }
    // Drains the event queue too: events of other kinds in the same batch are dropped, so a test
    // that wants them must read the events itself.
    std::vector<event::MessageSent> outcomes() { return of<event::MessageSent>(h.events()); }
};

// The account's transport and the Bound input must both carry this number, or the connection would
// not be the account's own.
constexpr TransportId kStream{2};

// No value leaves the account on the main transport. UDP is recorded as its protocol but keeps the
// default transport; the stream protocols also move it to kStream.
Account over(std::optional<TransportProtocol> stream) {
    Account a = UaHarness::account("alice", false);
    a.stream_protocol = stream;
    if (stream && stream->kind != TransportProtocol::Udp) a.transport = kStream;
    return a;
}

// The ceiling is on the body alone and is inclusive: 1,300 bytes pass it and 1,301 do not. Over
// TCP, TLS, WS or WSS on the account's own connection, 1,301 bytes are accepted.
TEST(MessageSend, TheBodyCeilingHoldsUnlessTheAccountsOwnConnectionIsAStream) {
    struct Case {
        std::string_view name;
        std::optional<TransportProtocol> stream;
        std::size_t size;
        bool sent;
    } const cases[] = {
        // Small enough for the ceiling; the harness's datagram path then wants a stream.
        {"1,300 bytes over the main transport", std::nullopt, 1300, false},
        {"1,301 bytes over the main transport", std::nullopt, 1301, false},
        {"1,301 bytes over its own UDP", TransportProtocol::Udp, 1301, false},
        {"1,301 bytes over TCP", TransportProtocol::Tcp, 1301, true},
        {"1,301 bytes over TLS", TransportProtocol::Tls, 1301, true},
        {"1,301 bytes over WS", TransportProtocol::Ws, 1301, true},
        {"1,301 bytes over WSS", TransportProtocol::Wss, 1301, true},
    };
    for (const auto& c : cases) {
        Pager p(over(c.stream));
        // A stream account needs its connection reported as bound before it sends. Whatever the
        // binding puts on the wire is dropped, so that the count of sent messages below covers the
        // MESSAGE alone.
        if (c.stream && c.stream->kind != TransportProtocol::Udp) {
            // The account's own connection to its server.
            ASSERT_TRUE(p.h.ua.receive(NetworkInput::Bound{kStream, UaHarness::local(), *c.stream, UaHarness::peer()},
                                       p.h.now)
                            .has_value());
            (void)p.h.sent();
        }
        auto made = p.send("sip:bob@example.org", std::string(c.size, 'x'));
        // The error may be read only when there is one, hence the choice: this check can also fail
        // because a send succeeded that should not have.
        EXPECT_EQ(made.has_value(), c.sent) << c.name << (made ? "" : ": " + made.error().message());
        if (c.sent) {
            // A WebSocket link frames (or holds) what it carries.
            if (c.stream->kind == TransportProtocol::Ws || c.stream->kind == TransportProtocol::Wss) continue;
            auto sent = p.messages();
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(body_of(sent[0]).size(), c.size) << c.name;
            continue;
        }
        // This size is refused as well, but for another reason than the ceiling, which is how the
        // row shows that 1,300 is still within it.
        if (c.size == 1300) {
            EXPECT_FALSE(made.error().is<UaError::MessageTooLarge>()) << c.name;
            continue;
        }
        ASSERT_TRUE(made.error().is<UaError::MessageTooLarge>()) << c.name;
        EXPECT_EQ(made.error().message(),
                  "the body is 1301 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not "
                  "cross a congestion-unsafe hop")
            << c.name;
        // The refusal comes before anything goes out, so the caller has no half-sent request to
        // clean up.
        EXPECT_TRUE(p.h.sent().empty()) << c.name;
    }
}

TEST(MessageSend, TheRequestCarriesOnlyItsOwnFields) {
    Pager p;
    ASSERT_TRUE(p.send("sip:bob@example.org", "hi there", "text/plain;charset=utf-8").has_value());
    auto sent = p.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(request_line(sent[0]), "MESSAGE sip:bob@example.org SIP/2.0");
    EXPECT_EQ(field_of(sent[0], "To"), "<sip:bob@example.org>");
    EXPECT_FALSE(tag_of(*field_of(sent[0], "From")).empty());
    EXPECT_EQ(field_of(sent[0], "Content-Type"), "text/plain;charset=utf-8");
    EXPECT_EQ(body_of(sent[0]), "hi there");
    EXPECT_FALSE(field_of(sent[0], "Contact").has_value());
    EXPECT_FALSE(field_of(sent[0], "Route").has_value());
    // The blank line's offset, plus its 4 bytes, plus the 8 of "hi there", must reach the end of
    // the packet, so nothing trails the body.
    EXPECT_EQ(sent[0].find("\r\n\r\n") + 4 + 8, sent[0].size());
    // A content type that would break the request apart is refused.
    for (std::string_view bad : {std::string_view("text/plain\r\nX: y"), std::string_view("text/plain\n"),
                                 std::string_view("text/plain\0", 11)}) {
        // A different target from the first send, whose MESSAGE to bob is still unanswered; a
        // second one to bob could be refused as pending instead of for its type. The explicit
        // length of 11 keeps the NUL in the last value, which a plain literal would lose.
        auto made = p.send("sip:carol@example.org", "x", bad);
        ASSERT_FALSE(made.has_value());
        EXPECT_TRUE(made.error().is<UaError::Header>());
    }
    EXPECT_TRUE(p.h.sent().empty());
}

TEST(MessageSend, OneWaitsPerTargetAndAnUnlocatedServerIsRefused) {
    Pager p;
    auto first = p.send("sip:bob@example.org");
    ASSERT_TRUE(first.has_value());
    // Kept now because reading the sent packets empties the queue, and the answer further down has
    // to be built from this request.
    const std::string request = p.messages().at(0);
    auto second = p.send("sip:bob@example.org");
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is<UaError::MessagePending>());
    // The To values differ byte for byte.
    EXPECT_TRUE(p.send("sip:Bob@example.org").has_value());
    (void)p.h.sent();
    ASSERT_TRUE(p.h.from_peer(answer_to(request, 200, "m1")).has_value());
    auto done = p.outcomes();
    // The MESSAGE to Bob with a capital is still open, so one outcome shows that the answer ended
    // its own request and no other.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, *first);
    EXPECT_EQ(done[0].status, StatusCode(200));
    EXPECT_TRUE(done[0].response.has_value());
    // The outcome frees the target, so the same address can be sent to again.
    EXPECT_TRUE(p.send("sip:bob@example.org").has_value());

    Account a = UaHarness::account("dana", false);
    a.located = false;
    Pager unlocated(std::move(a));
    auto refused = unlocated.send("sip:bob@example.org");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<UaError::NotLocated>());
    EXPECT_TRUE(unlocated.h.sent().empty());
    auto nobody = p.h.ua.message(AccountId{77}, uri("sip:bob@example.org"), "text/plain", "x", p.h.now);
    ASSERT_FALSE(nobody.has_value());
    EXPECT_TRUE(nobody.error().is<UaError::NoSuchAccount>());
}

// Each block starts a fresh Pager, so no pending target or queued event carries over from the
// block before.
TEST(MessageSend, EverySentMessageEndsInOneOutcome) {
    const std::string challenge = "Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5";
    {
        // No answer at all: 408, no response.
        Pager p;
        ASSERT_TRUE(p.send("sip:bob@example.org").has_value());
        // With SIP's default timers a request other than INVITE gives up after 32 seconds (64
        // times 500 ms), so 40 seconds runs past the end.
        p.h.run_until(p.h.now.plus(Duration{40, 0}));
        auto done = p.outcomes();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, StatusCode(408));
        // The status is made up locally, and the empty response is what tells it from a 408 that
        // really arrived.
        EXPECT_FALSE(done[0].response.has_value());
    }
    {
        // A challenge without credentials ends it with the challenge.
        Pager p;
        ASSERT_TRUE(p.send("sip:bob@example.org").has_value());
        ASSERT_TRUE(p.h.from_peer(answer_to(p.messages().at(0), 407, "", {{"Proxy-Authenticate", challenge}})).has_value());
        auto done = p.outcomes();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, StatusCode(407));
        EXPECT_TRUE(done[0].response.has_value());
    }
    {
        // With credentials it goes again, and the answer to the retry is the outcome.
        Pager p(UaHarness::account("alice", false).with_credentials(Credentials("alice", "secret")));
        auto h = p.send("sip:bob@example.org");
        ASSERT_TRUE(h.has_value());
        ASSERT_TRUE(p.h.from_peer(answer_to(p.messages().at(0), 407, "", {{"Proxy-Authenticate", challenge}})).has_value());
        // A challenge that can be answered is not reported; the caller hears nothing until the
        // retry ends.
        EXPECT_TRUE(p.outcomes().empty());
        auto retried = p.messages();
        ASSERT_EQ(retried.size(), 1u);
        EXPECT_TRUE(field_of(retried[0], "Proxy-Authorization").has_value());
        ASSERT_TRUE(p.h.from_peer(answer_to(retried[0], 404, "m1")).has_value());
        auto done = p.outcomes();
        ASSERT_EQ(done.size(), 1u);
        // The retry keeps the handle given out by the first send, so the caller can match the
        // outcome without knowing that there were two requests.
        EXPECT_EQ(done[0].message, *h);
        EXPECT_EQ(done[0].status, StatusCode(404));
    }
}

// The 950-byte body is under the 1,300-byte ceiling and the first request goes out as a datagram.
// The retry must repeat the 160-character nonce in its credentials, and that growth is what calls
// for a stream.
TEST(MessageSend, ARetryThatNeedsAStreamWaitsForOneAndEndsWhenNoneComes) {
    // The answer to the challenge makes the request too large for a datagram.
    const std::string challenge = "Digest realm=\"example.org\", nonce=\"" + std::string(160, 'n') + "\", algorithm=MD5";
    Pager p(UaHarness::account("alice", false).with_credentials(Credentials("alice", "secret")));
    auto h = p.send("sip:bob@example.org", std::string(950, 'x'));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    ASSERT_TRUE(p.h.from_peer(answer_to(p.messages().at(0), 401, "", {{"WWW-Authenticate", challenge}})).has_value());
    EXPECT_TRUE(p.outcomes().empty());
    EXPECT_TRUE(p.h.ua.waiting_for_a_stream());
    // No connection is ever offered, so letting 11 seconds pass ends the wait.
    p.h.run_until(p.h.now.plus(Duration{11, 0}));
    auto done = p.outcomes();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, *h);
    // No peer sent this 513; it is the local result for a request too large to go without a
    // stream.
    EXPECT_EQ(done[0].status, StatusCode(513));
    EXPECT_FALSE(p.h.ua.waiting_for_a_stream());
}

// Plain text is accepted even when the account lists nothing, and types compare without regard to
// case or parameters. An empty body needs no type. Size is inclusive: 32,768 bytes pass, one more
// gets 413.
TEST(MessageReceive, EachIncomingMessageIsScreenedBySizeAndType) {
    struct Case {
        std::string_view name;
        std::vector<std::string> account_types;
        std::optional<std::string> type;  // none: no Content-Type
        std::size_t size;
        std::uint16_t status;
        // The Accept field expected in the answer; none means it must be absent. It goes with 415,
        // listing text/plain first and then the account's types in their order, and not with 413.
        std::optional<std::string> accept;
    } const cases[] = {
        {"empty, no type", {}, std::nullopt, 0, 200, std::nullopt},
        {"plain text in capitals with a charset", {}, "TEXT/PLAIN;charset=UTF-8", 5, 200, std::nullopt},
        {"a type nobody listed", {}, "application/json", 5, 415, "text/plain"},
        {"a type the account lists", {"application/json"}, "Application/JSON", 5, 200, std::nullopt},
        {"a type the account does not list", {"application/json", "message/cpim"}, "image/png", 5, 415,
         "text/plain, application/json, message/cpim"},
        {"32,768 bytes are screened", {}, "text/plain", 32768, 200, std::nullopt},
        {"32,769 bytes are too large", {}, "text/plain", 32769, 413, std::nullopt},
    };
    for (const auto& c : cases) {
        Account a = UaHarness::account("alice", false);
        a.message_types = c.account_types;
        Pager p(std::move(a));
        SipRequest r;
        r.method = "MESSAGE";
        r.to = "<sip:alice@example.org>";
        r.request_uri = "sip:alice@192.0.2.10";
        r.body = std::string(c.size, 'm');
        if (c.type) r.content_type = *c.type;
        ASSERT_TRUE(p.h.from_peer(r).has_value()) << c.name;
        auto sent = p.h.sent();
        // The answer goes out while the request is being received, with no step by the
        // application.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(status_of(sent[0]), c.status) << c.name;
        EXPECT_EQ(header_of(sent[0], "Accept"), c.accept) << c.name;
        auto got = of<event::MessageReceived>(p.h.events());
        if (c.status != 200) {
            // A refused message raises no event, so the application does not learn of it this way.
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].account, p.account) << c.name;
        // The message arrived outside any call, so the event names the account alone.
        EXPECT_FALSE(got[0].call.has_value()) << c.name;
        EXPECT_EQ(got[0].request.raw().body().size(), c.size) << c.name;
    }
}

}  // namespace
}  // namespace kelvor::ua

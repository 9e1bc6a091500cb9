/*
 * Pins the client side of the WebSocket opening handshake to exact text: the key's encoding, the
 * request, the accept value derived from the key, and the check of the server's answer. One sample
 * key runs through the tests, so the accept string expected from accept_for is the same one the
 * answer cases hand to read_answer. Refusals are compared by their full reason, so rewording a
 * message breaks a case here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor-core/websocket/handshake.hpp"

namespace kelvor::websocket {
namespace {

TEST(WebSocketHandshake, Rfc6455ExampleKeyGivesItsAccept) {
    EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Lengths of 0, 1, 2, 3 and 6 bytes cover each remainder modulo three: one byte over a full group
// ends in two pad signs, two bytes over in one, and whole groups in none.
TEST(WebSocketHandshake, Base64Padding) {
    auto b = [](std::string_view s) {
        return base64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(b(""), "");
    EXPECT_EQ(b("f"), "Zg==");
    EXPECT_EQ(b("fo"), "Zm8=");
    EXPECT_EQ(b("foo"), "Zm9v");
    EXPECT_EQ(b("foobar"), "Zm9vYmFy");
    const std::uint8_t sample[] = {0x74, 0x68, 0x65, 0x20, 0x73, 0x61, 0x6d, 0x70,
                                   0x6c, 0x65, 0x20, 0x6e, 0x6f, 0x6e, 0x63, 0x65};
    // Sixteen bytes are five groups of three and one byte over: 5 * 4 + 4 = 24 characters, the
    // last two of them padding.
    EXPECT_EQ(base64(sample), "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(WebSocketHandshake, RequestByteForByte) {
    EXPECT_EQ(handshake_request("/ws", "192.0.2.7:443", "dGhlIHNhbXBsZSBub25jZQ=="),
              "GET /ws HTTP/1.1\r\nHost: 192.0.2.7:443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: sip\r\n\r\n");
}

TEST(WebSocketHandshake, AnswerChecks) {
    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    const std::string good_fields = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                                    "\r\nSec-WebSocket-Protocol: sip\r\n";
    struct Case {
        std::string answer;
        std::string reason;  // empty: passes
    };
    // The answers that pass show what is tolerated: HTTP/1.0 beside 1.1, a different reason
    // phrase, other letter case in field names and in the websocket and sip values, and Upgrade as
    // one item of a Connection list. A repeated Sec-WebSocket-Accept fails even though both copies
    // hold the right value.
    const std::vector<Case> cases = {
        {"HTTP/1.1 101 Switching Protocols\r\n" + good_fields + "\r\n", ""},
        {"HTTP/1.0 101 x\r\n" + good_fields + "\r\n", ""},
        {"HTTP/1.1 200 OK\r\n" + good_fields + "\r\n", "the server answered \"HTTP/1.1 200 OK\", not 101"},
        {"HTTP/2 101\r\n" + good_fields + "\r\n", "the server answered \"HTTP/2 101\", not 101"},
        {"HTTP/1.1 101 x\r\nbroken line\r\n\r\n", "a header line with no colon: \"broken line\""},
        {"HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " + accept +
             "\r\nSec-WebSocket-Protocol: SIP\r\n\r\n",
         ""},
        {"HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
             "\r\nSec-WebSocket-Protocol: sip\r\n\r\n",
         "the answer's Upgrade is not websocket"},
        {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " + accept +
             "\r\nSec-WebSocket-Protocol: sip\r\n\r\n",
         "the answer's Connection is not Upgrade"},
        {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: sip\r\n\r\n",
         "the answer has no Sec-WebSocket-Accept"},
        {"HTTP/1.1 101 x\r\n" + good_fields + "Sec-WebSocket-Accept: " + accept + "\r\n\r\n",
         "the answer's Sec-WebSocket-Accept is not the key's"},
        {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n"
         "Sec-WebSocket-Protocol: sip\r\n\r\n",
         "the answer's Sec-WebSocket-Accept is not the key's"},
        {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
             "\r\n\r\n",
         "the server did not agree to the sip subprotocol"},
        {"HTTP/1.1 101 x\r\n" + good_fields + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "the server turned on an extension nobody offered"},
        {"HTTP/1.1 101 x\r\n" + good_fields + "X: \xff\r\n\r\n", "an answer that is not text"},
    };
    for (const auto& c : cases) {
        auto r = read_answer(c.answer, accept);
        if (c.reason.empty()) EXPECT_TRUE(r.has_value()) << c.answer << (r ? "" : r.error());
        else {
            // This has to be an ASSERT: error() may be read only when r holds no value, so the
            // test stops here instead of going on to the next line.
            ASSERT_FALSE(r.has_value()) << c.answer;
            EXPECT_EQ(r.error(), c.reason);
        }
    }
}

}  // namespace
}  // namespace kelvor::websocket

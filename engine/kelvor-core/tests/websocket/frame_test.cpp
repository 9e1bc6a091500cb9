/*
 * Checks the WebSocket framing of a client: the frames it writes, the reader for frames from the
 * server, and the generator behind its random-looking names. Input for the reader is built by hand
 * with the helpers below, appended in pieces of varying size, and drained until the reader wants
 * more bytes or fails. The tests hold the reader to three promises: a failure is final, a message
 * over the size limit is refused early, and bytes already read do not pile up in the buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/websocket/frame.hpp"

namespace kelvor::websocket {
namespace {

// Four different bytes, so masking with the wrong key position shows up in the result.
constexpr std::array<std::uint8_t, 4> kMask{1, 2, 3, 4};

// Builds the string byte by byte, so zero bytes are kept and values above 127 can be written as
// plain ints.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// A server frame: unmasked, with the length in the form asked for.
std::string server_frame(int first, std::string_view payload, int form = 0) {
    // The first byte is passed whole, so tests can set the final bit, reserved bits and opcode
    // freely. For example, 0x81 is a final text frame and 0x01 is text with more fragments to
    // follow.
    std::string s(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    // Form 0 picks the shortest encoding. Forcing 16 or 64 makes a length longer than it need be;
    // the form must still be wide enough, since higher bits are cut off.
    if (form == 0) form = n <= 125 ? 7 : n <= 0xffff ? 16 : 64;
    if (form == 7) s.push_back(static_cast<char>(n));
    else if (form == 16) s += bytes({126, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
    else {
        s.push_back(127);
        // Highest byte first, so 65536 is written as 0 0 0 0 0 1 0 0.
        for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    return s + std::string(payload);
}

TEST(WebSocketFrames, ClientFrameHeaderAndMaskForEachLengthForm) {
    struct Case {
        std::size_t length;
        std::size_t header;  // before the masking key
        std::string prefix;
    };
    // Lengths on both sides of each switch: 125 is the last to fit the second byte, 126 to 65535
    // take two more bytes, and 65536 takes eight. The second byte also carries the mask bit, hence
    // 0xfe for 0x80 | 126 and 0xff for 0x80 | 127.
    const std::vector<Case> cases = {
        {0, 2, bytes({0x81, 0x80})},
        {125, 2, bytes({0x81, 0x80 | 125})},
        {126, 4, bytes({0x81, 0xfe, 0x00, 126})},
        {65535, 4, bytes({0x81, 0xfe, 0xff, 0xff})},
        {65536, 10, bytes({0x81, 0xff, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        const std::string payload(c.length, 'a');
        const std::string f = client_frame(Opcode::Text, payload, kMask);
        ASSERT_EQ(f.size(), c.header + 4 + c.length) << c.length;
        EXPECT_EQ(f.substr(0, c.header), c.prefix) << c.length;
        EXPECT_EQ(f.substr(c.header, 4), bytes({1, 2, 3, 4}));
        for (std::size_t i = 0; i < c.length; ++i)
            ASSERT_EQ(static_cast<std::uint8_t>(f[c.header + 4 + i]), 'a' ^ kMask[i % 4]) << c.length << " at " << i;
    }
    // Zero bytes XORed with the key give the key itself, which makes its restart at the fifth byte
    // visible. Six bytes are skipped: two of header and four of key.
    EXPECT_EQ(client_frame(Opcode::Binary, bytes({0, 0, 0, 0, 0}), kMask).substr(6), bytes({1, 2, 3, 4, 1}));
    EXPECT_EQ(client_frame(Opcode::Ping, "", kMask), bytes({0x89, 0x80, 1, 2, 3, 4}));
}

// Reads everything the reader yields until it needs more bytes or fails.
struct Read {
    std::vector<Frame> frames;
    std::optional<FrameError> error;
};
// The reader has three outcomes: an error, an empty result meaning that it needs more input, or a
// frame. The first two end the loop.
Read read_all(FrameReader& r) {
    Read out;
    // The cap ends the test instead of hanging it if the reader should never stop yielding.
    for (int i = 0; i < 100'000; ++i) {
        auto f = r.next_frame();
        if (!f) {
            out.error = f.error();
            break;
        }
        if (!*f) break;
        out.frames.push_back(std::move(**f));
    }
    return out;
}

TEST(WebSocketFrames, ServerFramesRefusedWithTheirCloseCode) {
    using K = FrameError::Kind;
    struct Case {
        const char* what;
        std::string input;
        K kind;
        std::uint16_t code;
    };
    const std::string big(300'000, 'x');
    // Codes follow the kind of failure: 1002 for breaking the protocol, 1007 for text that is not
    // UTF-8, 1009 for size. The close rows hold the code as two bytes, so 0x03 0xed is 3 * 256 +
    // 237 = 1005. In the joined case each fragment is under the limit of 262144, but 200000 +
    // 70000 is over it.
    const std::vector<Case> cases = {
        {"reserved bit", server_frame(0x81 | 0x40, "x"), K::ReservedBits, 1002},
        {"reserved opcode 3", server_frame(0x83, "x"), K::ReservedOpcode, 1002},
        {"reserved opcode 11", server_frame(0x8b, ""), K::ReservedOpcode, 1002},
        {"masked frame", bytes({0x81, 0x81, 1, 2, 3, 4, 'x'}), K::MaskedFrame, 1002},
        {"ping of 126 bytes", server_frame(0x89, std::string(126, 'p')), K::BadControlFrame, 1002},
        {"ping without final bit", server_frame(0x09, "p"), K::BadControlFrame, 1002},
        {"16-bit length of 100", server_frame(0x82, std::string(100, 'b'), 16), K::NonMinimalLength, 1002},
        {"64-bit length of 65535", server_frame(0x82, std::string(65535, 'b'), 64), K::NonMinimalLength, 1002},
        {"64-bit length of 300000, header only", server_frame(0x82, big).substr(0, 10), K::OversizedMessage, 1009},
        {"text not UTF-8", server_frame(0x81, bytes({0xc3, 0x28})), K::InvalidUtf8, 1007},
        {"close of one byte", server_frame(0x88, bytes({3})), K::BadClose, 1002},
        {"close 1005", server_frame(0x88, bytes({0x03, 0xed})), K::BadClose, 1002},
        {"close 1006", server_frame(0x88, bytes({0x03, 0xee})), K::BadClose, 1002},
        {"close 1015", server_frame(0x88, bytes({0x03, 0xf7})), K::BadClose, 1002},
        {"close 5000", server_frame(0x88, bytes({0x13, 0x88})), K::BadClose, 1002},
        {"close reason not UTF-8", server_frame(0x88, bytes({0x03, 0xe8, 0xff})), K::InvalidUtf8, 1007},
        {"continuation with nothing in progress", server_frame(0x80, "x"), K::FragmentOutOfOrder, 1002},
        {"text inside a fragmented message", server_frame(0x01, "a") + server_frame(0x81, "b"),
         K::FragmentOutOfOrder, 1002},
        {"fragments joined over the limit",
         server_frame(0x02, std::string(200'000, 'a')) + server_frame(0x80, std::string(70'000, 'b')),
         K::OversizedMessage, 1009},
        {"joined text not UTF-8", server_frame(0x01, bytes({0xe2, 0x82})) + server_frame(0x80, bytes({0x28})),
         K::InvalidUtf8, 1007},
    };
    for (const auto& c : cases) {
        FrameReader r;
        r.append(c.input);
        const Read got = read_all(r);
        ASSERT_TRUE(got.error.has_value()) << c.what;
        EXPECT_EQ(got.error->kind, c.kind) << c.what;
        EXPECT_EQ(got.error->close_code(), c.code) << c.what;
        // The error sticks, the buffer is let go, and later bytes change nothing.
        EXPECT_EQ(r.buffered(), 0u) << c.what;
        // A valid frame after the failure must not revive the reader; the first error is returned
        // again.
        r.append(server_frame(0x81, "ok"));
        auto again = r.next_frame();
        ASSERT_FALSE(again.has_value()) << c.what;
        EXPECT_EQ(again.error(), *got.error) << c.what;
    }
}

TEST(WebSocketFrames, ErrorSentences) {
    EXPECT_EQ((FrameError{FrameError::Kind::ReservedOpcode, 3}).message(), "opcode 0x3, which is reserved");
    EXPECT_EQ((FrameError{FrameError::Kind::ReservedOpcode, 0xb}).message(), "opcode 0xb, which is reserved");
    EXPECT_EQ(FrameError{FrameError::Kind::OversizedMessage}.message(), "a message over 262144 bytes");
    EXPECT_EQ(FrameError{FrameError::Kind::MaskedFrame}.message(), "a masked frame from the server");
}

TEST(WebSocketFrames, ServerFramesRead) {
    struct Case {
        const char* what;
        // Splitting the input shows that the reader keeps its state between calls, both inside a
        // frame and between the fragments of a message.
        std::vector<std::string> inputs;  // appended one by one, reading after each
        std::vector<Frame> frames;
    };
    // One character in three bytes. Sent one byte per fragment, no fragment is valid UTF-8 alone,
    // so the text can be judged only once it is joined.
    const std::string euro = bytes({0xe2, 0x82, 0xac});
    const std::vector<Case> cases = {
        {"text", {server_frame(0x81, "hello")}, {{Frame::Kind::Text, "hello", {}}}},
        {"binary of 65536", {server_frame(0x82, std::string(65536, 'z'))},
         {{Frame::Kind::Binary, std::string(65536, 'z'), {}}}},
        {"text of 126 in the 16-bit form", {server_frame(0x81, std::string(126, 't'))},
         {{Frame::Kind::Text, std::string(126, 't'), {}}}},
        {"fragments valid only when joined",
         {server_frame(0x01, euro.substr(0, 1)), server_frame(0x00, euro.substr(1, 1)), server_frame(0x80, euro.substr(2))},
         {{Frame::Kind::Text, euro, {}}}},
        {"ping between fragments comes first",
         {server_frame(0x02, "ab") + server_frame(0x89, "p") + server_frame(0x80, "cd")},
         {{Frame::Kind::Ping, "p", {}}, {Frame::Kind::Binary, "abcd", {}}}},
        {"frame split across inputs",
         {server_frame(0x81, "split").substr(0, 1), server_frame(0x81, "split").substr(1, 3),
          server_frame(0x81, "split").substr(4)},
         {{Frame::Kind::Text, "split", {}}}},
        {"pong", {server_frame(0x8a, "x")}, {{Frame::Kind::Pong, "x", {}}}},
        {"close 1000 bye", {server_frame(0x88, bytes({0x03, 0xe8}) + "bye")}, {{Frame::Kind::Close, "bye", 1000}}},
        {"close 4999", {server_frame(0x88, bytes({0x13, 0x87}))}, {{Frame::Kind::Close, "", 4999}}},
        {"empty close", {server_frame(0x88, "")}, {{Frame::Kind::Close, "", std::nullopt}}},
        {"two frames in one input", {server_frame(0x81, "a") + server_frame(0x81, "b")},
         {{Frame::Kind::Text, "a", {}}, {Frame::Kind::Text, "b", {}}}},
    };
    for (const auto& c : cases) {
        FrameReader r;
        std::vector<Frame> got;
        for (const auto& in : c.inputs) {
            r.append(in);
            // Draining after each append means that a frame cut short must count as a need for
            // more bytes, not as an error.
            Read part = read_all(r);
            ASSERT_FALSE(part.error.has_value()) << c.what << ": " << part.error->message();
            for (auto& f : part.frames) got.push_back(std::move(f));
        }
        EXPECT_EQ(got, c.frames) << c.what;
        EXPECT_EQ(r.buffered(), 0u) << c.what;
    }
}

TEST(WebSocketFrames, OversizedMessageRefusedBeforeItsPayload) {
    FrameReader r;
    // Only the ten header bytes are given. A reader that waited for the payload would return an
    // empty result here instead of an error.
    std::string head = bytes({0x82, 127, 0, 0, 0, 0, 0, 0x04, 0x93, 0xe0});  // 300000
    r.append(head);
    auto f = r.next_frame();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind, FrameError::Kind::OversizedMessage);
}

TEST(WebSocketFrames, FloodOfSmallFramesKeepsTheBufferToTheUnreadTail) {
    FrameReader r;
    // Six bytes: two of header and four of payload.
    const std::string one = server_frame(0x89, "ping");
    std::size_t frames = 0;
    for (int round = 0; round < 1000; ++round) {
        std::string chunk;
        for (int i = 0; i < 100; ++i) chunk += one;
        chunk += one.substr(0, 3);  // a partial frame left over
        r.append(chunk);
        frames += read_all(r).frames.size();
        // Of the 603 bytes appended, 600 make up whole frames, so just the 3-byte tail should
        // remain. If consumed bytes were kept, the buffer would grow with each round.
        EXPECT_LE(r.buffered(), one.size());
        r.append(one.substr(3));
        frames += read_all(r).frames.size();
    }
    // Each round yields 100 whole frames and one completed from its two halves, so 1000 rounds
    // give 101000.
    EXPECT_EQ(frames, 101'000u);
    EXPECT_EQ(r.buffered(), 0u);
}

// Two generators with the same seed must give the same sequence, so output depends on nothing but
// seed and counter.
TEST(WebSocketDraw, BlocksHashSeedAndCounterAndNamesEndInInvalid) {
    Draw a("00112233445566778899aabbccddeeff");
    Draw b("00112233445566778899aabbccddeeff");
    for (std::uint64_t n = 0; n < 3; ++n) {
        std::string input = "00112233445566778899aabbccddeeff";
        // The counter follows the seed as eight bytes, highest first. The seed goes in as its 32
        // text characters, not as the 16 bytes they spell.
        for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((n >> shift) & 0xff));
        const auto expected = crypto::sha1(crypto::as_bytes(input));
        EXPECT_EQ(a.block(), expected);
        EXPECT_EQ(b.block(), expected);
    }
    const std::string name = a.name();
    // Twelve characters of lower-case letters or digits, plus the eight of ".invalid".
    EXPECT_EQ(name.size(), 20u);
    EXPECT_TRUE(name.ends_with(".invalid"));
    for (char c : name.substr(0, 12)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
    // Three blocks and one name were drawn from a, so a name uses up one counter value.
    EXPECT_EQ(a.counter(), 4u);
}

}  // namespace
}  // namespace kelvor::websocket

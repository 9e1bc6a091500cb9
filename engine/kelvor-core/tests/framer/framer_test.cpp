#include "kelvor-core/msg/framer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvor {
namespace {

using K = ParseError::Kind;

// Joins lines with CRLF and ends the header with an empty line, then the body.
std::string sip(std::initializer_list<std::string_view> lines, std::string_view body = {},
                std::string_view eol = "\r\n") {
    std::string s;
    for (auto l : lines) {
        s += l;
        s += eol;
    }
    s += eol;
    s += body;
    return s;
}

// What one next_message call gave, copied out of the framer.
struct Out {
    enum class What { Message, Unreadable, Error } what;
    std::string bytes;  // the message, or the unreadable head
    std::uint64_t total = 0;
    ParseError error;
    friend bool operator==(const Out&, const Out&) = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o) {
    const char* w = o.what == Out::What::Message ? "Message" : o.what == Out::What::Unreadable ? "Unreadable" : "Error";
    return os << w << "(" << o.bytes.size() << " bytes, total " << o.total << ", " << o.error << ")";
}

Out message(std::string bytes) { return {Out::What::Message, std::move(bytes), 0, {}}; }
Out unreadable(std::string head, std::uint64_t total, ParseError e) {
    return {Out::What::Unreadable, std::move(head), total, e};
}
Out error(ParseError e) { return {Out::What::Error, {}, 0, e}; }

// Calls next_message until it asks for more bytes or fails; appends what came out.
void drain(StreamFramer& f, std::vector<Out>& outs, bool strict = true) {
    for (int guard = 0; guard < 1000; ++guard) {
        auto r = f.next_message(strict);
        if (!r) {
            outs.push_back(error(r.error()));
            return;
        }
        if (!*r) return;
        if (auto* c = (*r)->complete()) {
            const RawMessage& m = c->message;
            EXPECT_EQ(m.bytes.size(), m.message_end);
            outs.push_back(message(std::string(m.bytes)));
        } else {
            auto* u = (*r)->unreadable();
            outs.push_back(unreadable(std::string(u->head), u->total_bytes, u->error));
        }
    }
    ADD_FAILURE() << "next_message never asked for more bytes";
}

std::vector<Out> feed(StreamFramer& f, std::initializer_list<std::string_view> chunks, bool strict = true) {
    std::vector<Out> outs;
    for (auto c : chunks) {
        auto p = f.push(c);
        if (!p) {
            outs.push_back(error(p.error()));
            return outs;
        }
        drain(f, outs, strict);
    }
    return outs;
}

// A sequence of messages with and without bodies and keep-alives between them: a ping
// after the first message, a pong after the second, two pings after the third. The last
// body holds a blank line of its own, which must not end anything.
struct Conversation {
    std::string invite = sip({"INVITE sip:bob@example.com SIP/2.0", "Via: SIP/2.0/TCP a.example.com;branch=z9hG4bK1",
                              "Content-Type: application/sdp", "Content-Length: 10"},
                             "v=0\r\ns=-\r\n");
    std::string ok = sip({"SIP/2.0 200 OK", "Via: SIP/2.0/TCP a.example.com;branch=z9hG4bK1", "l: 0"});
    std::string options = sip({"OPTIONS sip:bob@example.com SIP/2.0", "Content-Length: 0"});
    std::string text = sip({"MESSAGE sip:bob@example.com SIP/2.0", "Content-Type: text/plain", "Content-Length: 9"},
                           "a\r\n\r\nbc\r\n");
    std::string stream;
    std::vector<std::pair<std::size_t, std::size_t>> ping_runs;  // offset and length of each run of pings
    std::vector<std::size_t> ends;                               // offset just after each message

    Conversation() {
        add(invite);
        pings(1);
        add(ok);
        stream += "\r\n";
        add(options);
        pings(2);
        add(text);
    }
    void add(const std::string& m) {
        stream += m;
        ends.push_back(stream.size());
    }
    void pings(std::size_t n) {
        ping_runs.emplace_back(stream.size(), 4 * n);
        for (std::size_t i = 0; i < n; ++i) stream += "\r\n\r\n";
    }
    std::vector<Out> expected() const { return {message(invite), message(ok), message(options), message(text)}; }
    // A delivery that ends after the first CRLF of a ping (or one byte later) shows that
    // CRLF alone first, which counts as a pong before the ping completes.
    bool splits_a_ping(std::size_t at) const {
        for (auto [o, len] : ping_runs)
            if (at > o && at < o + len && (at - o) % 4 >= 2) return true;
        return false;
    }
};

TEST(StreamFramer, FramesAConversationSplitAtEveryPosition) {
    const Conversation c;
    for (std::size_t at = 0; at <= c.stream.size(); ++at) {
        StreamFramer f;
        const std::string_view s = c.stream;
        const auto outs = feed(f, {s.substr(0, at), s.substr(at)});
        ASSERT_EQ(outs, c.expected()) << "split at " << at;
        EXPECT_EQ(f.pings_received(), 3u) << "split at " << at;
        EXPECT_EQ(f.pongs_received(), c.splits_a_ping(at) ? 2u : 1u) << "split at " << at;
        EXPECT_EQ(f.buffered(), 0u);
        EXPECT_FALSE(f.half_ping());
    }
}

TEST(StreamFramer, OneBytePiecesHandOutEachMessageWithItsLastByte) {
    const Conversation c;
    StreamFramer f;
    std::vector<Out> outs;
    std::vector<std::size_t> came_at;
    for (std::size_t i = 0; i < c.stream.size(); ++i) {
        ASSERT_TRUE(f.push(std::string_view(c.stream).substr(i, 1)));
        const std::size_t before = outs.size();
        drain(f, outs);
        for (std::size_t k = before; k < outs.size(); ++k) came_at.push_back(i + 1);
    }
    EXPECT_EQ(outs, c.expected());
    EXPECT_EQ(came_at, c.ends);
    // Every ping was seen half first.
    EXPECT_EQ(f.pings_received(), 3u);
    EXPECT_EQ(f.pongs_received(), 4u);
    EXPECT_EQ(f.buffered(), 0u);
}

TEST(StreamFramer, TwoMessagesInOnePushComeOutOneByOne) {
    const Conversation c;
    StreamFramer f;
    ASSERT_TRUE(f.push(c.ok + c.options));
    auto first = f.next_message(true);
    ASSERT_TRUE(first && *first && (*first)->complete());
    EXPECT_EQ((*first)->complete()->message.bytes, c.ok);
    EXPECT_FALSE((*first)->complete()->message.is_request());
    auto second = f.next_message(true);
    ASSERT_TRUE(second && *second && (*second)->complete());
    EXPECT_EQ((*second)->complete()->message.bytes, c.options);
    EXPECT_TRUE((*second)->complete()->message.is_request());
    auto third = f.next_message(true);
    ASSERT_TRUE(third);
    EXPECT_FALSE(*third);
}

TEST(StreamFramer, KeepAliveCounting) {
    struct Case {
        const char* name;
        std::vector<std::string_view> deliveries;
        std::uint32_t pings, pongs;
        bool half;
    };
    const Case cases[] = {
        {"one ping", {"\r\n\r\n"}, 1, 0, false},
        {"one pong", {"\r\n"}, 0, 1, true},
        {"ping in two deliveries", {"\r\n", "\r\n"}, 1, 1, false},
        {"ping cut inside its second CRLF", {"\r\n\r", "\n"}, 1, 1, false},
        {"ping cut inside its first CRLF", {"\r", "\n\r\n"}, 1, 0, false},
        {"three pings", {"\r\n\r\n\r\n\r\n\r\n\r\n"}, 3, 0, false},
        {"ping then pong", {"\r\n\r\n\r\n"}, 1, 1, true},
        {"lone CR waits", {"\r"}, 0, 0, false},
    };
    for (const auto& c : cases) {
        StreamFramer f;
        std::vector<Out> outs;
        for (auto d : c.deliveries) {
            ASSERT_TRUE(f.push(d));
            drain(f, outs);
        }
        EXPECT_TRUE(outs.empty()) << c.name;
        EXPECT_EQ(f.pings_received(), c.pings) << c.name;
        EXPECT_EQ(f.pongs_received(), c.pongs) << c.name;
        EXPECT_EQ(f.half_ping(), c.half) << c.name;
    }
}

TEST(StreamFramer, OwnPingMakesTheNextCrlfAPong) {
    StreamFramer f;
    std::vector<Out> outs;
    ASSERT_TRUE(f.push("\r\n"));
    drain(f, outs);
    EXPECT_EQ(f.take_pongs(), 1u);
    EXPECT_EQ(f.pongs_received(), 0u);
    // This end sends a ping; the far end's CRLF now answers it rather than finishing a ping.
    f.clear_half_ping();
    ASSERT_TRUE(f.push("\r\n"));
    drain(f, outs);
    EXPECT_EQ(f.take_pongs(), 1u);
    EXPECT_EQ(f.take_pings(), 0u);
    ASSERT_TRUE(f.push("\r\n\r\n\r\n\r\n"));
    drain(f, outs);
    EXPECT_EQ(f.take_pings(), 2u);
    EXPECT_EQ(f.pings_received(), 0u);
}

TEST(StreamFramer, BareLineFeedsFrameOnlyWhenNotStrict) {
    const std::string bare = sip({"OPTIONS sip:bob@example.com SIP/2.0", "Content-Length: 3"}, "abc", "\n");
    const std::string next = sip({"SIP/2.0 180 Ringing", "Content-Length: 0"});
    {
        StreamFramer f;
        EXPECT_EQ(feed(f, {bare + next}, false), (std::vector<Out>{message(bare), message(next)}));
    }
    {
        // Strict: delimited but refused, and the stream goes on.
        StreamFramer f;
        const std::string head = bare.substr(0, bare.size() - 3);
        EXPECT_EQ(feed(f, {bare + next}, true),
                  (std::vector<Out>{unreadable(head, bare.size(), ParseError::bad_start_line(0)), message(next)}));
    }
}

// Bodies full of CRs that never form a CRLFCRLF, between bare-LF headers: the search
// for the next header's end must find the right one however the stream is cut.
TEST(StreamFramer, BareLineFeedStreamWithCarriageReturnsSplitAtEveryPosition) {
    const std::string a = sip({"OPTIONS sip:a@example.com SIP/2.0", "l: 6"}, "\r\r\n\r\r\r", "\n");
    const std::string b = sip({"SIP/2.0 200 OK", "l: 3"}, "\r\n\r", "\n");
    const std::string c = sip({"INFO sip:a@example.com SIP/2.0", "Content-Length: 0"});
    const std::string stream = a + b + a + "\r\n" + c;
    const std::vector<Out> want{message(a), message(b), message(a), message(c)};
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        for (std::size_t at2 = at; at2 <= stream.size(); at2 += 7) {
            StreamFramer f;
            const std::string_view s = stream;
            ASSERT_EQ(feed(f, {s.substr(0, at), s.substr(at, at2 - at), s.substr(at2)}, false), want)
                << "split at " << at << " and " << at2;
            EXPECT_EQ(f.buffered(), 0u);
        }
    }
}

TEST(StreamFramer, MissingContentLengthIsRefusedAndKept) {
    const std::string text = sip({"OPTIONS sip:bob@example.com SIP/2.0", "Via: SIP/2.0/TCP a.example.com"});
    StreamFramer f;
    const auto outs = feed(f, {text});
    ASSERT_EQ(outs, (std::vector<Out>{error(ParseError::missing_content_length())}));
    EXPECT_EQ(outs[0].error.message(), "no Content-Length on a stream transport");
    EXPECT_EQ(f.buffered(), text.size());
    // Nothing moves: the stream cannot be framed any further.
    auto again = f.next_message(true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ParseError::missing_content_length());
    EXPECT_EQ(f.buffered(), text.size());

    // Also when the message cannot be parsed and only its length was looked for.
    StreamFramer g;
    const std::string broken = sip({"OPTIONS sip:bob@example.com SIP/2.0", "no colon here"});
    EXPECT_EQ(feed(g, {broken}), (std::vector<Out>{error(ParseError::missing_content_length())}));
}

// A message the parser refuses but whose length is known is skipped whole, body
// included, and the next one is framed normally.
TEST(StreamFramer, UnreadableMessagesAreSkippedWhole) {
    const std::string inv = "INVITE sip:bob@example.com SIP/2.0\r\n";
    const std::string after = sip({"SIP/2.0 200 OK", "Content-Length: 2"}, "ok");
    ParseLimits small;
    small.max_header_value_bytes = 16;
    small.max_headers = 3;
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        ParseError want;
        const char* sentence;
    };
    const Case cases[] = {
        {"malformed header line", inv + "Via: x\r\nno colon\r\nContent-Length: 4\r\n\r\n", "body",
         ParseError::bad_header_line(44), "malformed header line at 44"},
        {"non-token field name", inv + "Bad Name: v\r\nl: 2\r\n\r\n", "hi", ParseError::bad_header_line(36),
         "malformed header line at 36"},
        {"malformed start line", "INVITE\r\nContent-Length: 1\r\n\r\n", "x", ParseError::bad_start_line(0),
         "malformed start line at 0"},
        {"garbage line before a message", "hello\r\n" + inv + "Content-Length: 0\r\n\r\n", "",
         ParseError::bad_start_line(0), "malformed start line at 0"},
        {"header value too long", inv + "Subject: 12345678901234567\r\nContent-Length: 3\r\n\r\n", "abc",
         ParseError::header_value_too_long(36, 16), "header value at 36 exceeds 16 bytes"},
        {"too many headers", inv + "A: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 0\r\n\r\n", "",
         ParseError::too_many_headers(3), "more than 3 headers"},
        {"folded Content-Length field", inv + "X y: 1\r\nContent-Length:\r\n 5\r\n\r\n", "fives",
         ParseError::bad_header_line(36), "malformed header line at 36"},
    };
    for (const auto& c : cases) {
        StreamFramer f(small);
        const std::string whole = c.head + c.body;
        const auto outs = feed(f, {whole + "\r\n\r\n" + after});
        ASSERT_EQ(outs, (std::vector<Out>{unreadable(c.head, whole.size(), c.want), message(after)})) << c.name;
        EXPECT_EQ(outs[0].error.message(), c.sentence) << c.name;
        EXPECT_EQ(f.pings_received(), 1u) << c.name;
        EXPECT_EQ(f.buffered(), 0u) << c.name;
    }
}

TEST(StreamFramer, UnreadableMessageWaitsForItsBody) {
    const std::string head = "INVITE sip:bob@example.com SIP/2.0\r\nno colon\r\nContent-Length: 6\r\n\r\n";
    const std::string after = sip({"OPTIONS sip:bob@example.com SIP/2.0", "Content-Length: 0"});
    StreamFramer f;
    EXPECT_TRUE(feed(f, {head, "abc"}).empty());
    EXPECT_EQ(f.buffered(), head.size() + 3);
    EXPECT_EQ(feed(f, {"def" + after}), (std::vector<Out>{unreadable(head, head.size() + 6, ParseError::bad_header_line(36)),
                                                        message(after)}));
}

TEST(StreamFramer, OversizedMessageIsSkippedIncludingLaterBodyBytes) {
    ParseLimits limits;
    limits.max_message_bytes = 200;
    const std::string head = sip({"MESSAGE sip:bob@example.com SIP/2.0", "Content-Length: 500"});
    const std::string after = sip({"SIP/2.0 200 OK", "Content-Length: 0"});
    const std::string body(500, 'z');
    StreamFramer f(limits);
    auto outs = feed(f, {head + body.substr(0, 100)});
    ASSERT_EQ(outs, (std::vector<Out>{unreadable(head, head.size() + 500, ParseError::message_too_large(200))}));
    EXPECT_EQ(outs[0].error.message(), "message exceeds 200 bytes");
    EXPECT_EQ(f.buffered(), 0u);
    // The rest of the body is dropped however it is cut, and what follows is framed.
    EXPECT_TRUE(feed(f, {body.substr(100, 250), body.substr(350, 149)}).empty());
    EXPECT_EQ(f.buffered(), 0u);
    EXPECT_EQ(feed(f, {body.substr(499) + after}), (std::vector<Out>{message(after)}));
}

TEST(StreamFramer, DataWithoutBlankLineBeyondTheLimitIsRefused) {
    {
        // At the default limit: 65,535 bytes wait, one more fails the push.
        StreamFramer f;
        const std::string junk(65535, 'a');
        ASSERT_TRUE(f.push(junk));
        std::vector<Out> outs;
        drain(f, outs);
        EXPECT_TRUE(outs.empty());
        auto p = f.push("a");
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), ParseError::message_too_large(65535));
        EXPECT_EQ(p.error().message(), "message exceeds 65535 bytes");
    }
    {
        // A header whose end lies beyond the limit is refused as well.
        ParseLimits limits;
        limits.max_message_bytes = 100;
        StreamFramer f(limits);
        const std::string text = "INVITE sip:bob@example.com SIP/2.0\r\nSubject: " + std::string(80, 's') +
                                 "\r\nContent-Length: 0\r\n\r\n";
        auto p = f.push(text);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), ParseError::message_too_large(100));
    }
    {
        // A push with a whole message passes; the oversized remainder is refused when its
        // turn comes, after the message before it was handed out.
        ParseLimits limits;
        limits.max_message_bytes = 100;
        const std::string ok = sip({"SIP/2.0 200 OK", "Content-Length: 0"});
        StreamFramer f(limits);
        const auto outs = feed(f, {ok + std::string(150, 'x')});
        EXPECT_EQ(outs, (std::vector<Out>{message(ok), error(ParseError::message_too_large(100))}));
        EXPECT_EQ(f.buffered(), 150u);
    }
}

TEST(StreamFramer, BadContentLengthStopsFraming) {
    const std::string inv = "INVITE sip:bob@example.com SIP/2.0\r\n";
    struct Case {
        const char* name;
        std::string text;
        ParseError want;
        const char* sentence;
    };
    const Case cases[] = {
        {"not a number", inv + "Content-Length: ten\r\n\r\n", ParseError::bad_header_line(36),
         "malformed header line at 36"},
        {"beyond 32 bits", inv + "Bad Line\r\nl: 4294967296\r\n\r\n", ParseError::bad_header_line(46),
         "malformed header line at 46"},
        {"conflicting", inv + "Content-Length: 5\r\nl: 7\r\n\r\n12345", ParseError::conflicting_content_length(5, 7),
         "Content-Length given as both 5 and 7"},
        {"conflicting behind a bad line", inv + "Bad Line\r\nl: 5\r\nContent-Length: 7\r\n\r\n",
         ParseError::conflicting_content_length(5, 7), "Content-Length given as both 5 and 7"},
    };
    for (const auto& c : cases) {
        StreamFramer f;
        const auto outs = feed(f, {c.text});
        ASSERT_EQ(outs, (std::vector<Out>{error(c.want)})) << c.name;
        EXPECT_EQ(outs[0].error.message(), c.sentence) << c.name;
        EXPECT_EQ(f.buffered(), c.text.size()) << c.name;
    }
}

TEST(StreamFramer, AgreeingContentLengthsAndCompactFormFrame) {
    const std::string text = sip({"NOTIFY sip:bob@example.com SIP/2.0", "l: 2", "Content-Length: 2"}, "hi");
    StreamFramer f;
    EXPECT_EQ(feed(f, {text + text}), (std::vector<Out>{message(text), message(text)}));
}

TEST(StreamFramer, ByteSpansAreAcceptedToo) {
    const Conversation c;
    StreamFramer f;
    std::vector<std::uint8_t> bytes(c.ok.begin(), c.ok.end());
    ASSERT_TRUE(f.push(std::span<const std::uint8_t>(bytes)));
    std::vector<Out> outs;
    drain(f, outs);
    EXPECT_EQ(outs, (std::vector<Out>{message(c.ok)}));
}

}  // namespace
}  // namespace kelvor

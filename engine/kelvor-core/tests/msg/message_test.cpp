/*
 * Pins down how SIP bytes become a message of offsets into the caller's text, with the fields
 * stored in a slot list that the caller also supplies. The text and the slot list must therefore
 * outlive the parsed message, and the next parse into the same list ends the use of the previous
 * result. The tests go from start lines through errors, limits, line ends, folding and body
 * framing to salvage, the lenient reading that keeps just enough of a damaged request to answer
 * it. The last ones cover what is worked out on demand: the request URI and lookups by name.
 */
#include "kelvor-core/msg/message.hpp"

#include "kelvor-core/msg/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor {
namespace {

using K = ParseError::Kind;

// Joins lines with CRLF and ends the header with an empty line, then the body.
std::string sip(std::initializer_list<std::string_view> lines, std::string_view body = {},
                std::string_view eol = "\r\n") {
    // Each line gets its own line end, so the extra one after the loop forms the empty line that
    // closes the headers. Passing "\n" turns all of them, the closing one included, into bare LFs.
    std::string s;
    for (auto l : lines) {
        s += l;
        s += eol;
    }
    s += eol;
    s += body;
    return s;
}

// Lenient unless told otherwise. The result points into text and slots, so both must be named
// variables in the caller if names or values are read later.
std::expected<RawMessage, ParseError> parse_text(const std::string& text, std::vector<HeaderSlot>& slots,
                                                 bool strict = false,
                                                 const ParseLimits& limits = DEFAULT_PARSE_LIMITS) {
    return parse_with_limits(text, slots, strict, limits);
}

TEST(Parse, ReadsStartLineHeadersAndBody) {
    const std::string text = sip({"INVITE sip:bob@example.com SIP/2.0", "Via: SIP/2.0/UDP h.example.com;branch=z9hG4bK1",
                                  "To :  <sip:bob@example.com>  ", "Subject:", "Content-Length: 4"},
                                 "v=0\n");
    std::vector<HeaderSlot> slots;
    auto m = parse_text(text, slots);
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(m->is_request());
    const auto& rl = std::get<RequestLine>(m->start_line);
    EXPECT_EQ(m->text(rl.method), "INVITE");
    EXPECT_EQ(m->text(rl.uri), "sip:bob@example.com");
    EXPECT_EQ(m->kind(), MessageKind{Method(Method::Known::Invite)});
    EXPECT_EQ(m->method(), Method(Method::Known::Invite));
    // A field with no value, such as "Subject:", still takes a slot.
    ASSERT_EQ(m->slots.size(), 4u);
    EXPECT_EQ(m->name(m->slots[0]), "Via");
    EXPECT_EQ(m->value(m->slots[0]), "SIP/2.0/UDP h.example.com;branch=z9hG4bK1");
    EXPECT_EQ(m->name(m->slots[1]), "To");  // the space before the colon is not part of the name
    EXPECT_EQ(m->value(m->slots[1]), "<sip:bob@example.com>");
    EXPECT_TRUE(m->slots[2].value.empty());
    EXPECT_EQ(m->value(m->slots[2]), "");
    EXPECT_EQ(m->body(), "v=0\n");
    // The declared length of 4 covers all that follows the empty line, so the message ends with
    // the text.
    EXPECT_EQ(m->message_end, text.size());
    EXPECT_EQ(m->debug(), "RawMessage { kind: Request(Invite), headers: 4, body: 4 }");
}

TEST(Parse, ResponseLines) {
    struct Case { std::string_view line; bool ok; std::uint16_t code; std::string_view reason; };
    // The code must be three digits from 100 to 699, with exactly one space before it and then
    // either a space or the end of the line. The reason may be empty and may contain spaces.
    const Case cases[] = {
        {"SIP/2.0 200 OK", true, 200, "OK"},
        {"SIP/2.0 180", true, 180, ""},          // exactly 11 bytes: empty reason
        {"SIP/2.0 100 ", true, 100, ""},
        {"SIP/2.0 699 Whatever you like", true, 699, "Whatever you like"},
        {"SIP/2.0 200OK", false, 0, ""},        // code followed directly by a letter
        {"SIP/2.0 099 Low", false, 0, ""},
        {"SIP/2.0 700 High", false, 0, ""},
        {"SIP/2.0 20 OK", false, 0, ""},
        {"SIP/2.0  200 OK", false, 0, ""},
        {"SIP/2.1 200 OK", false, 0, ""},
        {"SIP/2.0", false, 0, ""},
        {"sip/2.0 200 OK", false, 0, ""},       // not a status line, and no request line either
    };
    for (const auto& c : cases) {
        const std::string text = sip({c.line, "Call-ID: x"});
        std::vector<HeaderSlot> slots;
        auto m = parse_text(text, slots);
        if (!c.ok) {
            ASSERT_FALSE(m) << c.line;
            // Start line errors give offset 0, where the line begins, and not the byte that was
            // wrong.
            EXPECT_EQ(m.error(), ParseError::bad_start_line(0)) << c.line;
            EXPECT_EQ(m.error().message(), "malformed start line at 0");
            continue;
        }
        ASSERT_TRUE(m) << c.line << ": " << m.error();
        const auto& sl = std::get<StatusLine>(m->start_line);
        EXPECT_EQ(sl.code, c.code);
        EXPECT_EQ(m->text(sl.reason), c.reason) << c.line;
        EXPECT_EQ(m->kind().status(), StatusCode(c.code));
        // A response has no method of its own, even though its CSeq field would name one.
        EXPECT_FALSE(m->method());
    }
}

TEST(Parse, RequestLines) {
    struct Case { std::string_view line; bool ok; std::string_view method; std::string_view uri; };
    // The method must be a token and the version must be exactly SIP/2.0 at the very end, so one
    // trailing space fails. The URI may not be empty, contain blanks or stand in angle brackets,
    // but its scheme is not judged, which is why tel: passes.
    const Case cases[] = {
        {"OPTIONS sip:a@b SIP/2.0", true, "OPTIONS", "sip:a@b"},
        {"NEWMETHOD tel:+1234 SIP/2.0", true, "NEWMETHOD", "tel:+1234"},
        {"INVITE <sip:a@b> SIP/2.0", false, "", ""},
        {"INVITE sip:a b@c SIP/2.0", false, "", ""},
        {"INVITE sip:a\tb@c SIP/2.0", false, "", ""},
        {"INVITE sip:a@b SIP/2.1", false, "", ""},
        {"INVITE sip:a@b sip/2.0", false, "", ""},
        {"INVITE sip:a@b  SIP/2.0", false, "", ""},  // empty URI between the two spaces
        {"INVITE SIP/2.0", false, "", ""},
        {"INVITE", false, "", ""},
        {" INVITE sip:a@b SIP/2.0", false, "", ""},
        {"INV:ITE sip:a@b SIP/2.0", false, "", ""},
        {"INVITE sip:a@b SIP/2.0 ", false, "", ""},
    };
    for (const auto& c : cases) {
        const std::string text = sip({c.line, "Call-ID: x"});
        std::vector<HeaderSlot> slots;
        auto m = parse_text(text, slots);
        if (!c.ok) {
            ASSERT_FALSE(m) << c.line;
            EXPECT_EQ(m.error(), ParseError::bad_start_line(0)) << c.line;
            continue;
        }
        ASSERT_TRUE(m) << c.line << ": " << m.error();
        const auto& rl = std::get<RequestLine>(m->start_line);
        EXPECT_EQ(m->text(rl.method), c.method);
        EXPECT_EQ(m->text(rl.uri), c.uri);
    }
    std::vector<HeaderSlot> slots;
    const std::string ext_text = sip({"NEWMETHOD sip:a@b SIP/2.0"});
    auto ext = parse_text(ext_text, slots);
    ASSERT_TRUE(ext);
    // An unknown method is no error; it is carried as an extension with its name as written.
    EXPECT_EQ(ext->method()->debug(), "Extension(\"NEWMETHOD\")");
}

TEST(Parse, ParseStartLineDirectly) {
    EXPECT_FALSE(parse_start_line("", 0));
    // The second argument is the end of the line without its CRLF. The text has 14 bytes, so 15
    // must give nothing instead of reading past the end.
    EXPECT_FALSE(parse_start_line("SIP/2.0 200 OK", 15));  // longer than the bytes
    auto s = parse_start_line("SIP/2.0 200 OK\r\nmore", 14);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::get<StatusLine>(*s).code, 200);
    // Spans are half-open: "SIP/2.0 200 " takes 12 bytes, so the reason covers 12 and 13 and ends
    // at 14.
    EXPECT_EQ(std::get<StatusLine>(*s).reason, (Span{12, 14}));
}

// One row of the table below. The strings own their bytes because most inputs are joined from
// pieces and would dangle as views.
struct ErrorCase {
    std::string name;
    std::string text;
    bool strict;
    ParseLimits limits;
    ParseError want;
    std::string sentence;
};

TEST(Parse, EveryErrorWithItsFieldsAndSentence) {
    // The first field after this line starts at 24, and one after "A: 1\r\n", which has 6 bytes,
    // starts at 30. The offsets in the table come from these two numbers.
    const std::string inv = "INVITE sip:a@b SIP/2.0\r\n";  // 24 bytes
    ParseLimits small_msg;
    // The first oversized text has 24 + 6 + 6 + 2 = 38 bytes. The second has 36, although its
    // message ends after 26.
    small_msg.max_message_bytes = 30;
    ParseLimits short_values;
    // A folded value is measured as it stands in the text: "12\r\n 34" is 7 bytes and fails,
    // although it shows only four digits.
    short_values.max_header_value_bytes = 5;
    ParseLimits two_headers;
    two_headers.max_headers = 2;
    // A field error gives the offset where the field begins, even when the stray CR is in its
    // continuation line. An unreadable Content-Length counts as a bad header line. In strict mode
    // a bare LF does not end a line, so it shows up as a bad start line in the first line and as
    // unterminated headers after it.
    const std::vector<ErrorCase> cases = {
        {"empty", "", false, {}, ParseError::empty(), "empty message"},
        {"too large", inv + "A: 1\r\nB: 2\r\n\r\n", false, small_msg, ParseError::message_too_large(30),
         "message exceeds 30 bytes"},
        // The whole buffer counts, even when the message inside it is shorter.
        {"too large buffer", inv + "\r\n" + std::string(10, 'x'), false, small_msg,
         ParseError::message_too_large(30), "message exceeds 30 bytes"},
        {"no LF at all", "INVITE sip:a@b SIP/2.0", false, {}, ParseError::bad_start_line(0),
         "malformed start line at 0"},
        {"leading CRLF", "\r\n" + inv + "\r\n", false, {}, ParseError::bad_start_line(0), "malformed start line at 0"},
        {"CR inside start line", "INVITE sip:a@b\rx SIP/2.0\r\n\r\n", false, {}, ParseError::bad_start_line(0),
         "malformed start line at 0"},
        {"strict bare LF start line", "INVITE sip:a@b SIP/2.0\nA: 1\r\n\r\n", true, {},
         ParseError::bad_start_line(0), "malformed start line at 0"},
        {"strict LF at offset 0", "\n", true, {}, ParseError::bad_start_line(0), "malformed start line at 0"},
        {"no colon", inv + "A: 1\r\nBroken\r\n\r\n", false, {}, ParseError::bad_header_line(30),
         "malformed header line at 30"},
        {"space before name", inv + " A: 1\r\n\r\n", false, {}, ParseError::bad_header_line(24),
         "malformed header line at 24"},
        {"empty name", inv + ": 1\r\n\r\n", false, {}, ParseError::bad_header_line(24), "malformed header line at 24"},
        {"non-token name", inv + "A(b): 1\r\n\r\n", false, {}, ParseError::bad_header_line(24),
         "malformed header line at 24"},
        {"stray CR", inv + "A: 1\r2\r\n\r\n", false, {}, ParseError::bad_header_line(24),
         "malformed header line at 24"},
        {"stray CR in continuation", inv + "A: 1\r\nB: 1\r\n 2\r3\r\n\r\n", false, {}, ParseError::bad_header_line(30),
         "malformed header line at 30"},
        {"signed Content-Length", inv + "Content-Length: +1\r\n\r\nx", false, {}, ParseError::bad_header_line(24),
         "malformed header line at 24"},
        {"Content-Length above 32 bits", inv + "l: 4294967296\r\n\r\n", false, {}, ParseError::bad_header_line(24),
         "malformed header line at 24"},
        {"Content-Length empty", inv + "Content-Length:\r\n\r\n", false, {}, ParseError::bad_header_line(24),
         "malformed header line at 24"},
        {"ends after start line", inv, false, {}, ParseError::unterminated_headers(),
         "headers are not terminated by an empty line"},
        {"ends after a field", inv + "A: 1\r\n", false, {}, ParseError::unterminated_headers(),
         "headers are not terminated by an empty line"},
        {"field without LF", inv + "A: 1", false, {}, ParseError::unterminated_headers(),
         "headers are not terminated by an empty line"},
        {"continuation without LF", inv + "A: 1\r\n 2", false, {}, ParseError::unterminated_headers(),
         "headers are not terminated by an empty line"},
        {"strict bare LF header", inv + "A: 1\n\r\n", true, {}, ParseError::unterminated_headers(),
         "headers are not terminated by an empty line"},
        {"strict bare LF blank line", inv + "A: 1\r\n\n", true, {}, ParseError::unterminated_headers(),
         "headers are not terminated by an empty line"},
        {"strict bare LF continuation", inv + "A: 1\r\n 2\n\r\n", true, {}, ParseError::unterminated_headers(),
         "headers are not terminated by an empty line"},
        {"body truncated", inv + "Content-Length: 10\r\n\r\nabcd", false, {}, ParseError::body_truncated(10, 4),
         "Content-Length says 10, 4 available"},
        {"conflicting long and compact", inv + "Content-Length: 4\r\nl: 5\r\n\r\nabcde", false, {},
         ParseError::conflicting_content_length(4, 5), "Content-Length given as both 4 and 5"},
        {"value too long", inv + "A: 1\r\nSubject: 123456\r\n\r\n", false, short_values,
         ParseError::header_value_too_long(30, 5), "header value at 30 exceeds 5 bytes"},
        {"folded value too long", inv + "Subject: 12\r\n 34\r\n\r\n", false, short_values,
         ParseError::header_value_too_long(24, 5), "header value at 24 exceeds 5 bytes"},
        {"too many headers", inv + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, two_headers, ParseError::too_many_headers(2),
         "more than 2 headers"},
    };
    for (const auto& c : cases) {
        std::vector<HeaderSlot> slots;
        auto m = parse_with_limits(c.text, slots, c.strict, c.limits);
        ASSERT_FALSE(m) << c.name;
        // The error is compared as a whole, so the offsets and numbers it carries count, not just
        // its kind. The sentence is checked separately because it is built from them.
        EXPECT_EQ(m.error(), c.want) << c.name << ": " << m.error();
        EXPECT_EQ(m.error().message(), c.sentence) << c.name;
    }
    // Raised only by the stream framer; its sentence lives here with the others.
    EXPECT_EQ(ParseError::missing_content_length().message(), "no Content-Length on a stream transport");
    EXPECT_EQ(ParseError::missing_content_length().kind, K::MissingContentLength);
}

TEST(Parse, LimitsPassAtTheLimitAndFailOneAbove) {
    const std::string inv = "INVITE sip:a@b SIP/2.0\r\n";
    {  // header count: 128 pass with the defaults, 129 fail
        std::string text = inv;
        for (int i = 0; i < 128; ++i) text += "X-H: " + std::to_string(i) + "\r\n";
        std::vector<HeaderSlot> slots;
        // The joined text is a temporary that is gone after this statement, so only the slot count
        // and the error are read from these results, never names or values.
        auto ok = parse(text + "\r\n", slots, true);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(ok->slots.size(), 128u);
        auto bad = parse(text + "X-H: 128\r\n\r\n", slots, true);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), ParseError::too_many_headers(128));
        EXPECT_EQ(bad.error().message(), "more than 128 headers");
    }
    {  // value length: 16,384 bytes pass, 16,385 fail; the value check comes before the count check
        std::vector<HeaderSlot> slots;
        auto ok = parse(inv + "Subject: " + std::string(16384, 'a') + "\r\n\r\n", slots, false);
        ASSERT_TRUE(ok) << ok.error();
        auto bad = parse(inv + "Subject: " + std::string(16385, 'a') + "\r\n\r\n", slots, false);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), ParseError::header_value_too_long(24, 16384));
        // The second field breaks both limits at once, being field 2 of 1 and 4 bytes of 3, which
        // shows which check comes first.
        ParseLimits one;
        one.max_headers = 1;
        one.max_header_value_bytes = 3;
        auto both = parse_with_limits(inv + "A: 1\r\nB: 1234\r\n\r\n", slots, false, one);
        ASSERT_FALSE(both);
        EXPECT_EQ(both.error().kind, K::HeaderValueTooLong);
    }
    {  // message size: 65,535 bytes pass, 65,536 fail
        std::string head = inv + "Content-Length: ";
        // The five zeros hold the place of the real length, so that writing it in does not change
        // the size. The head has 49 bytes, which leaves a body of 65486, also five digits. A
        // length of another width would miss the 65,535 bytes, and the assertion below would catch
        // that.
        std::string text = head + "00000\r\n\r\n";
        const std::size_t body = 65535 - text.size();
        text = head + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
        ASSERT_EQ(text.size(), 65535u);
        std::vector<HeaderSlot> slots;
        auto ok = parse(text, slots, true);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(ok->body().size(), body);
        // The added byte lies beyond the declared body and would otherwise be ignored, but the
        // size check looks at the whole buffer.
        auto bad = parse(text + "b", slots, true);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), ParseError::message_too_large(65535));
        EXPECT_EQ(bad.error().message(), "message exceeds 65535 bytes");
    }
}

TEST(Parse, StrictAndLenientLineEnds) {
    const std::string bare_lf = sip({"OPTIONS sip:a@b SIP/2.0", "Via: SIP/2.0/UDP h", "Call-ID: 1"}, "", "\n");
    std::vector<HeaderSlot> slots;
    // The lenient result is read before the strict parse below, which reuses the slot list.
    auto lenient = parse(bare_lf, slots, false);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->slots.size(), 2u);
    EXPECT_EQ(lenient->value(lenient->slots[1]), "1");
    // Every line here ends in a bare LF, so strict mode already fails at the start line and never
    // gets to the fields.
    auto strict = parse(bare_lf, slots, true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), ParseError::bad_start_line(0));

    // Start line with CRLF, a header with a bare LF: lenient passes, strict says unterminated.
    const std::string mixed = "OPTIONS sip:a@b SIP/2.0\r\nCall-ID: 1\n\r\n";
    EXPECT_TRUE(parse(mixed, slots, false));
    auto m = parse(mixed, slots, true);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), ParseError::unterminated_headers());
}

TEST(Parse, FoldedValuesStayInOneSlot) {
    const std::string text = sip({"OPTIONS sip:a@b SIP/2.0", "Subject: first", "   second\t", "\tthird", "Call-ID:",
                                  "  abc"});
    std::vector<HeaderSlot> slots;
    auto m = parse(text, slots, true);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->slots.size(), 2u);
    // Trimming touches only the two ends of a value. The breaks, the indents and the tab after
    // "second" stay as sent, because the value is one span of the text; unfold() is there for
    // callers who want a single line.
    EXPECT_EQ(m->value(m->slots[0]), "first\r\n   second\t\r\n\tthird");
    EXPECT_EQ(m->value(m->slots[1]), "abc");  // the value starts on the continuation line
}

TEST(Parse, ContentLengthFramesTheBody) {
    std::vector<HeaderSlot> slots;
    {  // same value twice is fine
        // Long and compact names are the same field, so these are two Content-Length values that
        // agree; only different numbers conflict.
        const std::string text = sip({"OPTIONS sip:a@b SIP/2.0", "Content-Length: 3", "l: 3"}, "abc");
        auto m = parse(text, slots, false);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->body(), "abc");
    }
    {  // trailing bytes after the declared body are ignored, and to_owned drops them
        const std::string text = sip({"OPTIONS sip:a@b SIP/2.0", "Content-Length: 10"}, "0123456789ABCD");
        auto m = parse(text, slots, false);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->body(), "0123456789");
        // The body stops after 10 of the 14 bytes, and "ABCD" lies past the end of the message. On
        // a stream such bytes would belong to the next one.
        EXPECT_EQ(m->message_end, text.size() - 4);
        OwnedMessage owned = m->to_owned();
        EXPECT_EQ(owned.bytes().size(), text.size() - 4);
        EXPECT_EQ(owned.raw().body(), "0123456789");
        EXPECT_EQ(owned.slots().size(), 1u);
        // The spans count from the start of the message, so they still fit the copied bytes.
        EXPECT_EQ(owned.raw().value(owned.slots()[0]), "10");
        OwnedMessage copy = owned;  // copies share the bytes
        // Equal addresses prove that the copy shares the storage, which equal contents would not.
        EXPECT_EQ(copy.bytes().data(), owned.bytes().data());
        EXPECT_EQ(owned.debug(), "RawMessage { kind: Request(Options), headers: 1, body: 10 }");
    }
    {  // without Content-Length the body is everything after the blank line
        // Taking the rest of the input as the body suits a datagram, where the packet marks the
        // end.
        const std::string text = sip({"SIP/2.0 200 OK", "Call-ID: 1"}, "rest of it");
        auto m = parse(text, slots, false);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->body(), "rest of it");
        EXPECT_EQ(m->debug(), "RawMessage { kind: Response(StatusCode(200)), headers: 1, body: 10 }");
    }
    {  // zero-length body with Content-Length 0 and extra bytes
        const std::string text = sip({"SIP/2.0 200 OK", "l: 0"}, "junk");
        // A declared length of 0 is not the same as an absent one: the body is empty and "junk" is
        // left over.
        auto m = parse(text, slots, false);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->body(), "");
    }
}

TEST(Parse, ReparseClearsTheSlotList) {
    // Five made-up slots stand for the remains of an earlier parse. If they were not cleared, the
    // size below would be 6.
    std::vector<HeaderSlot> slots(5, HeaderSlot{Span{1, 2}, Span{3, 4}});
    const std::string text = sip({"SIP/2.0 200 OK", "A: 1"});
        auto m = parse(text, slots, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(slots.size(), 1u);
}

// A span that is reversed or runs past the end reads as empty and is not clamped: {2, 9} on five
// bytes gives "" and not "llo". {5, 5} sits exactly at the end and is valid but empty.
TEST(SpanTest, OutOfRangeSpansReadEmpty) {
    const std::string_view b = "hello";
    EXPECT_EQ((Span{1, 3}).read(b), "el");
    EXPECT_EQ((Span{3, 1}).read(b), "");
    EXPECT_EQ((Span{2, 9}).read(b), "");
    EXPECT_EQ((Span{5, 5}).read(b), "");
}

TEST(Salvage, KeepsOnlyTheFieldsNeededToAnswer) {
    // The line without a colon would make parse() fail, and the declared 999 bytes are not there.
    // Via, From, To, Call-ID and CSeq are kept, under long or compact names, because a response
    // has to repeat them.
    const std::string text = sip({"INVITE sip:a@b SIP/2.0", "Via: SIP/2.0/UDP h;branch=z9hG4bK1", "Contact: <sip:x@y",
                                  "Broken line without colon", "f: <sip:f@x>;tag=1", " ;more=1", "To: \t<sip:t@x> ",
                                  "i: abc", "CSeq: 1 INVITE", "Max-Forwards: 70", "Content-Length: 999"},
                                 "body");
    std::vector<HeaderSlot> slots;
    auto m = salvage_request(text, slots, 128);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->slots.size(), 5u);
    EXPECT_EQ(m->name(m->slots[0]), "Via");
    EXPECT_EQ(m->name(m->slots[1]), "f");
    // The continuation line belongs to From and is kept in the same slot, break included, just as
    // in a normal parse.
    EXPECT_EQ(m->value(m->slots[1]), "<sip:f@x>;tag=1\r\n ;more=1");
    EXPECT_EQ(m->value(m->slots[2]), "<sip:t@x>");
    EXPECT_EQ(m->value(m->slots[3]), "abc");
    EXPECT_EQ(m->value(m->slots[4]), "1 INVITE");
    // No body is read, whatever Content-Length says.
    EXPECT_EQ(m->body_start, text.size() - 4);
    // Body start and message end are the same offset, just after the empty line, so the body reads
    // as empty and the four bytes of "body" are left out.
    EXPECT_EQ(m->message_end, text.size() - 4);
    EXPECT_EQ(m->method(), Method(Method::Known::Invite));
}

TEST(Salvage, GivesUpOrSkipsDamagedFields) {
    std::vector<HeaderSlot> slots;
    // A stray CR in Via: nothing can be answered.
    EXPECT_FALSE(salvage_request("INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\rx\r\nCall-ID: 1\r\n\r\n", slots, 128));
    // The damage is in the continuation line, but it spoils the whole Via field. A response finds
    // its way back through Via, so salvage gives up here, while it only skips other damaged
    // fields.
    EXPECT_FALSE(salvage_request("INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n \rx\r\n\r\n", slots, 128));
    // Responses, broken start lines and input without any LF give none.
    EXPECT_FALSE(salvage_request("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h\r\n\r\n", slots, 128));
    // The start line has to be a whole and valid request line; salvage is lenient about fields
    // only.
    EXPECT_FALSE(salvage_request("INVITE sip:a@b SIP/2.1\r\n\r\n", slots, 128));
    EXPECT_FALSE(salvage_request("INVITE sip:a@b SIP/2.0", slots, 128));
    EXPECT_FALSE(salvage_request("INVITE sip:a\r@b SIP/2.0\r\n", slots, 128));
    // A damaged From is skipped; the rest stays.
    auto m = salvage_request("INVITE sip:a@b SIP/2.0\nVia: v\nFrom: x\ry\nCall-ID: c\n\n", slots, 128);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->slots.size(), 2u);
    EXPECT_EQ(m->value(m->slots[1]), "c");
    // The cap on kept fields.
    EXPECT_FALSE(salvage_request("INVITE sip:a@b SIP/2.0\r\nVia: a\r\nVia: b\r\nVia: c\r\n\r\n", slots, 2));
    // The limit counts kept fields only, so X, which is passed over, does not use up a place. A
    // third Via in the case above does, and then there is no result at all, not a shortened one.
    EXPECT_TRUE(salvage_request("INVITE sip:a@b SIP/2.0\r\nVia: a\r\nVia: b\r\nX: c\r\n\r\n", slots, 2));
    // A line without LF ends the reading where that line starts.
    const std::string cut = "INVITE sip:a@b SIP/2.0\r\nVia: a\r\nCall-ID: partial";
    auto c = salvage_request(cut, slots, 128);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->slots.size(), 1u);
    EXPECT_EQ(c->message_end, cut.find("Call-ID"));
    const std::string cut2 = "INVITE sip:a@b SIP/2.0\r\nVia: a\r\n  b";
    auto c2 = salvage_request(cut2, slots, 128);
    ASSERT_TRUE(c2);
    // The unfinished continuation "  b" is 3 bytes long. It is dropped by itself, and the Via line
    // before it, which did end properly, keeps its value "a".
    EXPECT_EQ(c2->message_end, cut2.size() - 3);
    EXPECT_EQ(c2->value(c2->slots[0]), "a");
}

// Only the malformed error carries its own text, which is added after a fixed prefix; the other
// sentences are constant.
TEST(ErrorsTest, HeaderErrorSentences) {
    EXPECT_EQ(HeaderError::missing().message(), "header field is absent");
    EXPECT_EQ(HeaderError::malformed("expected digits").message(), "malformed header field: expected digits");
    EXPECT_EQ(HeaderError::unexpected_repeat().message(), "header field appears more than once");
    EXPECT_EQ(HeaderError::out_of_range().message(), "numeric value out of range");
    EXPECT_EQ(HeaderError::not_utf8().message(), "not UTF-8");
}

}  // namespace
}  // namespace kelvor

namespace kelvor {
namespace {

TEST(RequestUri, ParsedOnAskingAndAbsentForResponses) {
    std::vector<HeaderSlot> slots;
    // The colons inside the brackets belong to the address, and only the one after the closing
    // bracket starts the port.
    const std::string req = "INVITE sips:bob@[2001:db8::1]:5071;transport=tls SIP/2.0\r\n\r\n";
    auto m = parse(req, slots, true);
    ASSERT_TRUE(m);
    auto uri = m->request_uri();
    // There are two layers to check: the outer one says whether the message has a request URI at
    // all, the inner one whether it could be parsed. Looking only at the outer one would let a bad
    // URI through.
    ASSERT_TRUE(uri && *uri);
    ASSERT_TRUE((*uri)->sip());
    EXPECT_TRUE((*uri)->sip()->is_sips());
    EXPECT_EQ((*uri)->sip()->port, 5071);

    const std::string bad = "INVITE nocolon SIP/2.0\r\n\r\n";
    auto b = parse(bad, slots, true);
    ASSERT_TRUE(b);  // the parser does not read the URI
    ASSERT_TRUE(b->request_uri());
    // The outer layer is present and the inner one holds the error, so a server can still answer a
    // request whose URI it cannot read.
    EXPECT_EQ(b->request_uri()->error(), UriError::BadScheme);

    const std::string resp = "SIP/2.0 200 OK\r\n\r\n";
    auto r = parse(resp, slots, true);
    ASSERT_TRUE(r);
    // A status line has no URI, so here the outer layer is empty and there is no error to read.
    EXPECT_FALSE(r->request_uri());
}

}  // namespace
}  // namespace kelvor

// The parser classifies each field name once and lookups compare the kept ids: for
// long and compact forms in any case, extensions and look-alikes, a lookup must
// find exactly the fields that reading the names would, and slots made without a
// parse (id left unclassified) must still be found by their text.
namespace kelvor {
namespace {

TEST(MessageParse, SlotsKeepTheirNameClassAndLookupsAgreeWithTheNames) {
    // Via and Call-ID each appear in a compact and a long form with odd case. "X-Via" and "Viaa"
    // contain a known name but must not be taken for it.
    const std::string text = sip({"INVITE sip:bob@example.com SIP/2.0", "v: SIP/2.0/UDP a.example.com;branch=z9hG4bK1",
                                  "VIA: SIP/2.0/UDP b.example.com;branch=z9hG4bK2", "i: abc", "Call-Id: def",
                                  "X-Via: not a via", "x-custom: 1", "X-CUSTOM: 2", "Viaa: 3", "l: 0"});
    std::vector<HeaderSlot> slots;
    const auto m = parse(text, slots, true);
    ASSERT_TRUE(m);
    EXPECT_EQ(slots[0].id, header_id(HeaderName::Known::Via));
    EXPECT_EQ(slots[2].id, header_id(HeaderName::Known::CallId));
    // An extension id does not say which extension it is, so lookups for such names still have to
    // compare the text.
    EXPECT_EQ(slots[4].id, HeaderId::Extension);

    std::vector<HeaderSlot> bare;
    // Only name and value are copied, which leaves the id at its default, as in a slot that was
    // built by hand.
    for (const HeaderSlot& s : slots) bare.push_back(HeaderSlot{s.name, s.value});
    RawMessage unclassified = *m;
    // The copy shares the start line and bytes of the parsed message but now points at the bare
    // list, which must stay alive and unchanged while it is used.
    unclassified.slots = bare;

    // Extension names match in any case, so "X-CUSTOM" finds two fields and "x-via" one. A name
    // built as an extension from the text "Via" finds none, because the fields spelled that way
    // are classified as the known Via.
    const HeaderName names[] = {HeaderName::Known::Via, HeaderName::Known::CallId, HeaderName::Known::ContentLength,
                                HeaderName::Known::To, HeaderName::extension("X-CUSTOM"),
                                HeaderName::extension("x-via"), HeaderName::extension("Via"),
                                HeaderName::extension("Viaa")};
    // Entry i is the count for name i above, so the two lists must be changed together.
    const std::size_t expected[] = {2, 2, 1, 0, 2, 1, 0, 1};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(header_count(*m, names[i]), expected[i]) << names[i];
        // The same counts are expected without ids, so lookups by id and by text cannot drift
        // apart unnoticed.
        EXPECT_EQ(header_count(unclassified, names[i]), expected[i]) << names[i];
    }
}

}  // namespace
}  // namespace kelvor

#include "kelvor-core/msg/builder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvor {
namespace {

using HK = HeaderName::Known;
using MK = Method::Known;
using EK = BuildError::Kind;

// Joins lines with CRLF and ends the header with an empty line, then the body.
std::string sip(std::initializer_list<std::string_view> lines, std::string_view body = {}) {
    std::string s;
    for (auto l : lines) {
        s += l;
        s += "\r\n";
    }
    s += "\r\n";
    s += body;
    return s;
}

// A built message must be exactly the expected text, and what it carries must be what
// an independent strict parse of that text finds.
void expect_message(const std::expected<OwnedMessage, BuildError>& built, const std::string& expected) {
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->bytes(), expected);
    std::vector<HeaderSlot> slots;
    auto again = parse(expected, slots, true);
    ASSERT_TRUE(again) << again.error();
    const RawMessage raw = built->raw();
    EXPECT_EQ(raw.start_line, again->start_line);
    EXPECT_EQ(raw.body_start, again->body_start);
    EXPECT_EQ(raw.message_end, again->message_end);
    ASSERT_EQ(raw.slots.size(), again->slots.size());
    for (std::size_t i = 0; i < raw.slots.size(); ++i) {
        EXPECT_EQ(raw.name(raw.slots[i]), again->name(again->slots[i]));
        EXPECT_EQ(raw.value(raw.slots[i]), again->value(again->slots[i]));
    }
}

constexpr std::string_view kVia = "SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds";
constexpr std::string_view kFrom = "Alice <sip:alice@example.com>";
constexpr std::string_view kTo = "Bob <sip:bob@example.com>";
constexpr std::string_view kCallId = "a84b4c76e66710@pc33.example.com";

// The fields every request needs, in the order the wire wants them.
RequestBuilder basic_request(Method method = MK::Options, std::string_view uri = "sip:bob@example.com") {
    RequestBuilder b(std::move(method), uri);
    b.add(HK::Via, Value::text(kVia))
        .max_forwards(70)
        .add(HK::From, Value::tagged(kFrom, "1928301774"))
        .add(HK::To, Value::text(kTo))
        .add(HK::CallId, Value::text(kCallId))
        .add(HK::CSeq, Value::sequence(1, b.method));
    return b;
}

const std::string kRequestText = sip({
    "INVITE sip:bob@example.com SIP/2.0",
    "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds",
    "Max-Forwards: 70",
    "From: Alice <sip:alice@example.com>;tag=1928301774",
    "To: Bob <sip:bob@example.com>",
    "Call-ID: a84b4c76e66710@pc33.example.com",
    "CSeq: 314159 INVITE",
    "Contact: <sip:alice@pc33.example.com>",
    "Content-Length: 0",
});

struct BuildCase {
    const char* name;
    std::function<std::expected<OwnedMessage, BuildError>()> build;
    std::string expected;
};

const std::vector<BuildCase>& build_cases() {
    static const std::vector<BuildCase> cases = {
        {"entries added out of order come out in the fixed order",
         [] {
             RequestBuilder b(MK::Invite, "sip:bob@example.com");
             b.add(HK::CSeq, Value::sequence(314159, MK::Invite))
                 .add(HK::From, Value::tagged(kFrom, "1928301774"))
                 .add(HK::Via, Value::text(kVia))
                 .add(HeaderName::extension("X-Trace"), Value::text("abc"))
                 .add(HK::To, Value::text(kTo))
                 .add(HK::CallId, Value::text(kCallId))
                 .max_forwards(70);
             return b.build();
         },
         sip({"INVITE sip:bob@example.com SIP/2.0",
              "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds", "Max-Forwards: 70",
              "From: Alice <sip:alice@example.com>;tag=1928301774", "To: Bob <sip:bob@example.com>",
              "Call-ID: a84b4c76e66710@pc33.example.com", "CSeq: 314159 INVITE", "X-Trace: abc",
              "Content-Length: 0"})},
        {"every leading name in its place, repeats in the order added, the rest after",
         [] {
             RequestBuilder b(MK::Invite, "sip:bob@example.com");
             b.add(HK::Supported, Value::text("100rel, timer"))
                 .add(HK::Contact, Value::text("<sip:alice@pc33.example.com>"))
                 .add(HK::CSeq, Value::sequence(2, MK::Invite))
                 .add(HK::CallId, Value::text("c1"))
                 .add(HK::To, Value::text("<sip:bob@example.com>"))
                 .add(HK::From, Value::tagged("<sip:alice@example.com>", "f1"))
                 .max_forwards(69)
                 .add(HK::RecordRoute, Value::text("<sip:rr2.example.com;lr>"))
                 .add(HK::Route, Value::text("<sip:p1.example.com;lr>"))
                 .add(HK::Via, Value::text("SIP/2.0/TCP a.example.com;branch=z9hG4bK1"))
                 .add(HeaderName::extension("x-custom"), Value::number(7))
                 .add(HK::Route, Value::text("<sip:p2.example.com;lr>"))
                 .add(HK::Via, Value::text("SIP/2.0/TCP b.example.com;branch=z9hG4bK2"))
                 .add(HK::Allow, Value::text("INVITE, ACK"));
             b.fields.content_type = "application/sdp";
             b.fields.body = "v=0\r\n";
             return b.build();
         },
         sip({"INVITE sip:bob@example.com SIP/2.0", "Via: SIP/2.0/TCP a.example.com;branch=z9hG4bK1",
              "Via: SIP/2.0/TCP b.example.com;branch=z9hG4bK2", "Route: <sip:p1.example.com;lr>",
              "Route: <sip:p2.example.com;lr>", "Record-Route: <sip:rr2.example.com;lr>", "Max-Forwards: 69",
              "From: <sip:alice@example.com>;tag=f1", "To: <sip:bob@example.com>", "Call-ID: c1",
              "CSeq: 2 INVITE", "Contact: <sip:alice@pc33.example.com>", "Supported: 100rel, timer",
              "x-custom: 7", "Allow: INVITE, ACK", "Content-Type: application/sdp", "Content-Length: 5"},
             "v=0\r\n")},
        {"a typical INVITE",
         [] {
             RequestBuilder b = basic_request(MK::Invite);
             b.fields.entries.back().value = Value::sequence(314159, MK::Invite);
             b.add(HK::Contact, Value::text("<sip:alice@pc33.example.com>"));
             return b.build();
         },
         kRequestText},
        {"an extension method in the request line and in CSeq",
         [] {
             RequestBuilder b = basic_request(*Method::from_bytes("FOO"), "sips:bob@example.com;transport=tcp");
             return b.build();
         },
         sip({"FOO sips:bob@example.com;transport=tcp SIP/2.0",
              "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds", "Max-Forwards: 70",
              "From: Alice <sip:alice@example.com>;tag=1928301774", "To: Bob <sip:bob@example.com>",
              "Call-ID: a84b4c76e66710@pc33.example.com", "CSeq: 1 FOO", "Content-Length: 0"})},
        {"folds in a value are written as one space",
         [] {
             RequestBuilder b = basic_request();
             b.add(HK::Subject, Value::text("lunch\r\n  today"))
                 .add(HK::Subject, Value::text("a\n\t b"))
                 .add(HK::Subject, Value::text("x\r\n \r\n\ty"));
             return b.build();
         },
         sip({"OPTIONS sip:bob@example.com SIP/2.0",
              "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds", "Max-Forwards: 70",
              "From: Alice <sip:alice@example.com>;tag=1928301774", "To: Bob <sip:bob@example.com>",
              "Call-ID: a84b4c76e66710@pc33.example.com", "CSeq: 1 OPTIONS", "Subject: lunch today",
              "Subject: a b", "Subject: x  y", "Content-Length: 0"})},
        {"the largest numbers",
         [] {
             RequestBuilder b(MK::Register, "sip:registrar.example.com");
             b.add(HK::Via, Value::text(kVia))
                 .max_forwards(0)
                 .add(HK::From, Value::tagged(kFrom, "a"))
                 .add(HK::To, Value::text(kFrom))
                 .add(HK::CallId, Value::text("r"))
                 .add(HK::CSeq, Value::sequence(4294967295u, MK::Register))
                 .add(HK::Expires, Value::number(4294967295u));
             return b.build();
         },
         sip({"REGISTER sip:registrar.example.com SIP/2.0",
              "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds", "Max-Forwards: 0",
              "From: Alice <sip:alice@example.com>;tag=a", "To: Alice <sip:alice@example.com>", "Call-ID: r",
              "CSeq: 4294967295 REGISTER", "Expires: 4294967295", "Content-Length: 0"})},
        {"a response to a request without a To tag gets the tag",
         [] {
             std::vector<HeaderSlot> slots;
             auto req = parse(kRequestText, slots, true);
             auto b = ResponseBuilder::for_request(*req, StatusCode(200));
             b.to_tag("a6c85cf");
             b.add(HK::Contact, Value::text("<sip:bob@192.0.2.4>"));
             return b.build();
         },
         sip({"SIP/2.0 200 OK", "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds",
              "From: Alice <sip:alice@example.com>;tag=1928301774", "To: Bob <sip:bob@example.com>;tag=a6c85cf",
              "Call-ID: a84b4c76e66710@pc33.example.com", "CSeq: 314159 INVITE", "Contact: <sip:bob@192.0.2.4>",
              "Content-Length: 0"})},
        {"a response inside a dialog keeps the request's To tag",
         [] {
             const std::string req_text =
                 sip({"BYE sip:alice@pc33.example.com SIP/2.0", "Via: SIP/2.0/UDP b.example.com;branch=z9hG4bK9",
                      "Max-Forwards: 70", "From: Bob <sip:bob@example.com>;tag=a6c85cf",
                      "To: Alice <sip:alice@example.com>;tag=1928301774", "Call-ID: x", "CSeq: 231 BYE",
                      "Content-Length: 0"});
             std::vector<HeaderSlot> slots;
             auto req = parse(req_text, slots, true);
             auto b = ResponseBuilder::for_request(*req, StatusCode(200));
             b.to_tag("other");
             return b.build();
         },
         sip({"SIP/2.0 200 OK", "Via: SIP/2.0/UDP b.example.com;branch=z9hG4bK9",
              "From: Bob <sip:bob@example.com>;tag=a6c85cf", "To: Alice <sip:alice@example.com>;tag=1928301774",
              "Call-ID: x", "CSeq: 231 BYE", "Content-Length: 0"})},
        {"a response copies every Via field whole, the first of the others, and writes long names",
         [] {
             const std::string req_text = sip(
                 {"INVITE sip:bob@example.com SIP/2.0", "v: SIP/2.0/UDP p1.example.com;branch=z9hG4bKa,",
                  " SIP/2.0/UDP p2.example.com;branch=z9hG4bKb", "Max-Forwards: 70", "f: <sip:alice@example.com>;tag=x",
                  "t: <sip:bob@example.com>", "Via: SIP/2.0/UDP p3.example.com;branch=z9hG4bKc",
                  "To: <sip:carol@example.com>", "i: cid", "CSeq: 1 INVITE", "CSeq: 2 INVITE", "l: 0"});
             std::vector<HeaderSlot> slots;
             auto req = parse(req_text, slots, true);
             auto b = ResponseBuilder::for_request(*req, StatusCode(486));
             b.to_tag("t1");
             return b.build();
         },
         sip({"SIP/2.0 486 Busy Here",
              "Via: SIP/2.0/UDP p1.example.com;branch=z9hG4bKa, SIP/2.0/UDP p2.example.com;branch=z9hG4bKb",
              "Via: SIP/2.0/UDP p3.example.com;branch=z9hG4bKc", "From: <sip:alice@example.com>;tag=x",
              "To: <sip:bob@example.com>;tag=t1", "Call-ID: cid", "CSeq: 1 INVITE", "Content-Length: 0"})},
        {"a reason of the builder's own, a body and its type",
         [] {
             std::vector<HeaderSlot> slots;
             auto req = parse(kRequestText, slots, true);
             auto b = ResponseBuilder::for_request(*req, StatusCode(183));
             b.reason = "Session Progress Now";
             b.to_tag("zz");
             b.fields.content_type = "application/sdp";
             b.fields.body = "v=0\r\no=- 1 1 IN IP4 192.0.2.4\r\n";
             return b.build();
         },
         sip({"SIP/2.0 183 Session Progress Now", "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds",
              "From: Alice <sip:alice@example.com>;tag=1928301774", "To: Bob <sip:bob@example.com>;tag=zz",
              "Call-ID: a84b4c76e66710@pc33.example.com", "CSeq: 314159 INVITE", "Content-Type: application/sdp",
              "Content-Length: 31"},
             "v=0\r\no=- 1 1 IN IP4 192.0.2.4\r\n")},
        {"a code without a reason ends its status line with a space",
         [] {
             ResponseBuilder b(StatusCode(299));
             b.add(HK::Via, Value::text(kVia));
             return b.build_refusal();
         },
         sip({"SIP/2.0 299 ", "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds", "Content-Length: 0"})},
        {"an empty reason is written as empty",
         [] {
             ResponseBuilder b(StatusCode(404));
             b.reason = "";
             b.add(HK::Via, Value::text(kVia));
             return b.build_refusal();
         },
         sip({"SIP/2.0 404 ", "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds", "Content-Length: 0"})},
        {"a refusal with only Via fields and an extension",
         [] {
             ResponseBuilder b(StatusCode(400));
             b.add(HK::Via, Value::text(kVia)).add(HK::Via, Value::text("SIP/2.0/UDP q.example.com"));
             b.add(HeaderName::extension("Reason-Detail"), Value::text("bad CSeq"));
             return b.build_refusal();
         },
         sip({"SIP/2.0 400 Bad Request", "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds",
              "Via: SIP/2.0/UDP q.example.com", "Reason-Detail: bad CSeq", "Content-Length: 0"})},
        {"a 503 with Retry-After",
         [] {
             std::vector<HeaderSlot> slots;
             auto req = parse(kRequestText, slots, true);
             auto b = ResponseBuilder::for_request(*req, StatusCode(503));
             b.add(HK::RetryAfter, Value::number(2));
             b.to_tag("t");
             return b.build();
         },
         sip({"SIP/2.0 503 Service Unavailable", "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds",
              "From: Alice <sip:alice@example.com>;tag=1928301774", "To: Bob <sip:bob@example.com>;tag=t",
              "Call-ID: a84b4c76e66710@pc33.example.com", "CSeq: 314159 INVITE", "Retry-After: 2",
              "Content-Length: 0"})},
    };
    return cases;
}

TEST(Build, WritesTheExpectedTextAndParsesBackEqual) {
    for (const auto& c : build_cases()) {
        SCOPED_TRACE(c.name);
        expect_message(c.build(), c.expected);
    }
}

TEST(Build, ToTagLeavesATaggedToAlone) {
    ResponseBuilder b(StatusCode(200));
    b.add(HK::To, Value::tagged("<sip:bob@example.com>", "first")).add(HK::To, Value::text("<sip:x@example.com>"));
    b.to_tag("second");
    EXPECT_EQ(b.fields.entries[0].value, Value::tagged("<sip:bob@example.com>", "first"));
    EXPECT_EQ(b.fields.entries[1].value, Value::text("<sip:x@example.com>"));

    // A To whose text carries a tag (even a bare one) counts as tagged too.
    ResponseBuilder c(StatusCode(200));
    c.add(HK::To, Value::text("<sip:bob@example.com>;TAG"));
    c.to_tag("t");
    EXPECT_EQ(c.fields.entries[0].value, Value::text("<sip:bob@example.com>;TAG"));

    // A tag inside the URI is not the To tag.
    ResponseBuilder d(StatusCode(200));
    d.add(HK::To, Value::text("<sip:bob@example.com;tag=u>"));
    d.to_tag("t");
    EXPECT_EQ(d.fields.entries[0].value, Value::tagged("<sip:bob@example.com;tag=u>", "t"));
}

TEST(Build, ForRequestCopiesOnlyWhatThereIs) {
    const std::string req_text = sip({"OPTIONS sip:x SIP/2.0", "Via: SIP/2.0/UDP h;branch=z9hG4bK1", "Max-Forwards: 1",
                                      "Call-ID: c", "Subject: s"});
    std::vector<HeaderSlot> slots;
    auto req = parse(req_text, slots, true);
    ASSERT_TRUE(req);
    auto b = ResponseBuilder::for_request(*req, StatusCode(400));
    ASSERT_EQ(b.fields.entries.size(), 2u);
    EXPECT_TRUE(b.fields.entries[0].is(HK::Via));
    EXPECT_TRUE(b.fields.entries[1].is(HK::CallId));
    EXPECT_FALSE(b.reason);
    EXPECT_TRUE(b.fields.body.empty());
    EXPECT_FALSE(b.fields.content_type);
    EXPECT_EQ(b.build().error(), BuildError::missing_field("From"));
    expect_message(b.build_refusal(),
                   sip({"SIP/2.0 400 Bad Request", "Via: SIP/2.0/UDP h;branch=z9hG4bK1", "Call-ID: c",
                        "Content-Length: 0"}));
}

// ---------------------------------------------------------------------------------------
// Errors

struct ErrorCase {
    const char* name;
    std::function<std::expected<OwnedMessage, BuildError>()> build;
    BuildError error;
    std::string sentence;
};

RequestBuilder without(HK k) {
    RequestBuilder b = basic_request();
    std::erase_if(b.fields.entries, [k](const FieldEntry& e) { return e.is(k); });
    return b;
}

ResponseBuilder response_without(HK k) {
    std::vector<HeaderSlot> slots;
    auto req = parse(kRequestText, slots, true);
    auto b = ResponseBuilder::for_request(*req, StatusCode(200));
    std::erase_if(b.fields.entries, [k](const FieldEntry& e) { return e.is(k); });
    return b;
}

std::expected<OwnedMessage, BuildError> with_value(HeaderName name, Value v) {
    RequestBuilder b = basic_request();
    b.add(name, std::move(v));
    return b.build();
}

const std::string kCrLfSentence = "illegal value: a header value cannot hold CR or LF";

const std::vector<ErrorCase>& error_cases() {
    static const std::vector<ErrorCase> cases = {
        {"request without Via", [] { return without(HK::Via).build(); }, BuildError::missing_field("Via"),
         "Via is required"},
        {"request without Max-Forwards", [] { return without(HK::MaxForwards).build(); },
         BuildError::missing_field("Max-Forwards"), "Max-Forwards is required"},
        {"request without From", [] { return without(HK::From).build(); }, BuildError::missing_field("From"),
         "From is required"},
        {"request without To", [] { return without(HK::To).build(); }, BuildError::missing_field("To"),
         "To is required"},
        {"request without Call-ID", [] { return without(HK::CallId).build(); }, BuildError::missing_field("Call-ID"),
         "Call-ID is required"},
        {"request without CSeq", [] { return without(HK::CSeq).build(); }, BuildError::missing_field("CSeq"),
         "CSeq is required"},
        {"Via is checked before Max-Forwards",
         [] {
             RequestBuilder b(MK::Invite, "sip:x");
             return b.build();
         },
         BuildError::missing_field("Via"), "Via is required"},
        {"request with an empty Request-URI", [] { return basic_request(MK::Options, "").build(); },
         BuildError::missing_field("Request-URI"), "Request-URI is required"},
        {"Request-URI with a space", [] { return basic_request(MK::Options, "sip:bob@example.com x").build(); },
         BuildError::illegal_value(ILLEGAL_URI_WHITESPACE), "illegal value: the Request-URI holds whitespace"},
        {"Request-URI with a tab", [] { return basic_request(MK::Options, "sip:bob\t@example.com").build(); },
         BuildError::illegal_value(ILLEGAL_URI_WHITESPACE), "illegal value: the Request-URI holds whitespace"},
        {"Request-URI smuggling a field",
         [] { return basic_request(MK::Options, "sip:a SIP/2.0\r\nX-Evil: 1\r\nOPTIONS sip:b").build(); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"Request-URI with a lone LF", [] { return basic_request(MK::Options, "sip:a\nb").build(); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"extension method smuggling a field",
         [] { return basic_request(Method::extension("OPTIONS sip:a SIP/2.0\r\nX-Evil: 1\r\nX")).build(); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"text value with a lone LF", [] { return with_value(HK::Subject, Value::text("a\nb")); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"text value with a lone CR", [] { return with_value(HK::Subject, Value::text("a\rb")); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"text value with a CR before a space", [] { return with_value(HK::Subject, Value::text("a\r b")); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"text value ending in CRLF", [] { return with_value(HK::Subject, Value::text("a\r\n")); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"text value smuggling a field",
         [] { return with_value(HK::Subject, Value::text("hi\r\nContent-Length: 99")); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"tagged text with a line break", [] { return with_value(HK::Contact, Value::tagged("<sip:a>\r\nX: y", "t")); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"extension method in CSeq smuggling a field",
         [] {
             RequestBuilder b = without(HK::CSeq);
             b.add(HK::CSeq, Value::sequence(1, Method::extension("FOO\r\nX-Evil: 1")));
             return b.build();
         },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"extension name with a line break",
         [] { return with_value(HeaderName::extension("X-A: 1\r\nX-B"), Value::text("2")); },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"content type smuggling a field",
         [] {
             RequestBuilder b = basic_request();
             b.fields.content_type = "text/plain\r\nX-Evil: 1";
             return b.build();
         },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"reason with a line break",
         [] {
             auto b = response_without(HK::Contact);
             b.reason = "OK\r\nX-Evil: 1";
             return b.build();
         },
         BuildError::illegal_value(ILLEGAL_CR_LF), kCrLfSentence},
        {"empty tag", [] { return with_value(HK::To, Value::tagged("<sip:b>", "")); },
         BuildError::illegal_value(ILLEGAL_TAG), "illegal value: a tag is a token"},
        {"tag with a space", [] { return with_value(HK::From, Value::tagged("<sip:a>", "a b")); },
         BuildError::illegal_value(ILLEGAL_TAG), "illegal value: a tag is a token"},
        {"tag adding a parameter", [] { return with_value(HK::From, Value::tagged("<sip:a>", "a;x=1")); },
         BuildError::illegal_value(ILLEGAL_TAG), "illegal value: a tag is a token"},
        {"tag with a line break", [] { return with_value(HK::From, Value::tagged("<sip:a>", "a\r\nX: 1")); },
         BuildError::illegal_value(ILLEGAL_TAG), "illegal value: a tag is a token"},
        {"response without Via", [] { return response_without(HK::Via).build(); }, BuildError::missing_field("Via"),
         "Via is required"},
        {"response without From", [] { return response_without(HK::From).build(); },
         BuildError::missing_field("From"), "From is required"},
        {"response without To", [] { return response_without(HK::To).build(); }, BuildError::missing_field("To"),
         "To is required"},
        {"response without Call-ID", [] { return response_without(HK::CallId).build(); },
         BuildError::missing_field("Call-ID"), "Call-ID is required"},
        {"response without CSeq", [] { return response_without(HK::CSeq).build(); },
         BuildError::missing_field("CSeq"), "CSeq is required"},
        {"refusal without Via", [] { return response_without(HK::Via).build_refusal(); },
         BuildError::missing_field("Via"), "Via is required"},
        {"a status code the parser cannot read",
         [] {
             ResponseBuilder b(StatusCode(1000));
             b.add(HK::Via, Value::text(kVia));
             return b.build_refusal();
         },
         BuildError::not_well_formed(ParseError::bad_start_line(0)),
         "the built message does not parse: malformed start line at 0"},
        {"an extension name with a colon would be read as another field",
         [] { return with_value(HeaderName::extension("X-A:b"), Value::text("v")); },
         BuildError::not_well_formed(ParseError::bad_header_line(256)),
         "the built message does not parse: malformed header line at 256"},
        {"an empty extension name", [] { return with_value(HeaderName::extension(""), Value::text("v")); },
         BuildError::not_well_formed(ParseError::bad_header_line(256)),
         "the built message does not parse: malformed header line at 256"},
        {"a message over 65,535 bytes",
         [] {
             RequestBuilder b = basic_request();
             b.fields.body.assign(65536, 'x');
             return b.build();
         },
         BuildError::not_well_formed(ParseError::message_too_large(65535)),
         "the built message does not parse: message exceeds 65535 bytes"},
        {"more than 128 fields",
         [] {
             RequestBuilder b = basic_request();
             for (int i = 0; i < 122; ++i) b.add(HK::Subject, Value::text("s"));
             return b.build();
         },
         BuildError::not_well_formed(ParseError::too_many_headers(128)),
         "the built message does not parse: more than 128 headers"},
    };
    return cases;
}

TEST(BuildErrors, EveryRefusalWithItsSentence) {
    for (const auto& c : error_cases()) {
        SCOPED_TRACE(c.name);
        auto r = c.build();
        ASSERT_FALSE(r) << r->bytes();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().message(), c.sentence);
    }
}

TEST(BuildErrors, LimitsAreMetExactly) {
    // 128 fields in all (Content-Length included) still build.
    RequestBuilder b = basic_request();
    for (int i = 0; i < 121; ++i) b.add(HK::Subject, Value::text("s"));
    auto r = b.build();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->slots().size(), 128u);

    // A value may use far more than the receiving default of 16,384 bytes.
    RequestBuilder big = basic_request();
    big.add(HK::Subject, Value::text(std::string(40000, 's')));
    EXPECT_TRUE(big.build());
}

TEST(BuildErrors, BodyLengthFitsIn32Bits) {
    EXPECT_EQ(body_length(0), 0u);
    EXPECT_EQ(body_length(4294967295u), 4294967295u);
    const auto too_big = body_length(std::size_t{1} << 32);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), BuildError::illegal_value(ILLEGAL_BODY_SIZE));
    EXPECT_EQ(too_big.error().message(), "illegal value: body does not fit in 32 bits");
}

TEST(BuildErrors, SentencesOfTheOtherVariants) {
    EXPECT_EQ(BuildError::owned_field("Call-ID").message(), "Call-ID is written here and is not taken by name");
    EXPECT_EQ(BuildError::missing_field("start line").message(), "start line is required");
    EXPECT_EQ(BuildError::not_well_formed(ParseError::body_truncated(10, 2)).message(),
              "the built message does not parse: Content-Length says 10, 2 available");
}

TEST(WriteValue, UnfoldsFoldsAndRefusesOtherBreaks) {
    struct Case { std::string_view in; std::optional<std::string_view> out; };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a\r\n  b", "a b"},
        {"a\n\tb", "a b"},
        {"a \r\n b", "a  b"},
        {"a\r\n \r\n b", "a  b"},
        {"\r\n lead", " lead"},
        {"trail\r\n ", "trail "},
        {"a\nb", std::nullopt},
        {"a\rb", std::nullopt},
        {"a\r", std::nullopt},
        {"a\n", std::nullopt},
        {"a\r\n", std::nullopt},
        {"a\r\r\n b", std::nullopt},
        {"a\n\r b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        std::string buf = "X: ";
        auto r = write_value(buf, c.in);
        if (c.out) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(buf, "X: " + std::string(*c.out));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), BuildError::illegal_value(ILLEGAL_CR_LF));
        }
    }
}

TEST(WriteHeader, EachValueKind) {
    struct Case { HeaderName name; Value value; std::string_view out; };
    const Case cases[] = {
        {HK::Subject, Value::text("hi"), "Subject: hi\r\n"},
        {HK::Expires, Value::number(3600), "Expires: 3600\r\n"},
        {HK::CSeq, Value::sequence(7, MK::Prack), "CSeq: 7 PRACK\r\n"},
        {HK::CSeq, Value::sequence(0, Method::extension("PING")), "CSeq: 0 PING\r\n"},
        {HK::To, Value::tagged("<sip:b@x>", "a.b-c!%*_+`'~"), "To: <sip:b@x>;tag=a.b-c!%*_+`'~\r\n"},
        {HeaderName::extension("P-Asserted-Identity"), Value::text("<sip:a@x>"),
         "P-Asserted-Identity: <sip:a@x>\r\n"},
    };
    for (const auto& c : cases) {
        std::string buf;
        ASSERT_TRUE(write_header(buf, c.name, c.value));
        EXPECT_EQ(buf, c.out);
    }
}

TEST(Fields, RequireNamesTheGivenText) {
    Fields f;
    f.add(HK::Via, Value::text("v")).add(HeaderName::extension("X-Ext"), Value::text("e"));
    EXPECT_TRUE(f.require(HK::Via, "Via"));
    EXPECT_TRUE(f.require(HeaderName::extension("x-ext"), "X-Ext"));
    EXPECT_EQ(f.require(HK::Contact, "the contact").error(), BuildError::missing_field("the contact"));
    EXPECT_EQ(f.require(HeaderName::extension("X-Other"), "X-Other").error().message(), "X-Other is required");
}

// ---------------------------------------------------------------------------------------
// Compaction

std::expected<OwnedMessage, BuildError> compact_text(const std::string& text,
                                                     std::initializer_list<HeaderName> leave_out = {},
                                                     bool strict = true) {
    std::vector<HeaderSlot> slots;
    auto m = parse(text, slots, strict);
    EXPECT_TRUE(m) << m.error();
    if (!m) return std::unexpected(BuildError::not_well_formed(m.error()));
    const std::vector<HeaderName> names(leave_out);
    return compact_request(*m, names);
}

const std::string kLongRequest = sip(
    {"INVITE sip:bob@example.com SIP/2.0", "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds",
     "Max-Forwards: 70", "From: Alice <sip:alice@example.com>;tag=1928301774", "To: Bob <sip:bob@example.com>",
     "Call-ID: a84b4c76e66710@pc33.example.com", "CSeq: 314159 INVITE", "Contact: <sip:alice@pc33.example.com>",
     "Allow: INVITE, ACK, CANCEL,  BYE", "Supported: 100rel, timer", "Require:  ,100rel ,, ",
     "Proxy-Require: foo", "Unsupported: a,b", "Subject: one, two", "Content-Encoding: gzip",
     "Session-Expires: 1800", "X-List: a, b, c", "Allow: UPDATE", "Content-Type: application/sdp",
     "Content-Length: 5"},
    "v=0\r\n");

TEST(Compact, CompactNamesAndTightLists) {
    expect_message(compact_text(kLongRequest),
                   sip({"INVITE sip:bob@example.com SIP/2.0",
                        "v:SIP/2.0/UDP pc33.example.com;branch=z9hG4bK776asdhds", "Max-Forwards:70",
                        "f:Alice <sip:alice@example.com>;tag=1928301774", "t:Bob <sip:bob@example.com>",
                        "i:a84b4c76e66710@pc33.example.com", "CSeq:314159 INVITE",
                        "m:<sip:alice@pc33.example.com>", "Allow:INVITE,ACK,CANCEL,BYE", "k:100rel,timer",
                        "Require:100rel", "Proxy-Require:foo", "Unsupported:a,b", "s:one, two", "e:gzip",
                        "Session-Expires:1800", "X-List:a, b, c", "Allow:UPDATE", "c:application/sdp", "l:5"},
                       "v=0\r\n"));
}

TEST(Compact, LeavingOutAllowDropsEveryAllow) {
    const HeaderName allow = HK::Allow;
    auto r = compact_text(kLongRequest, {allow});
    ASSERT_TRUE(r) << r.error();
    const std::string_view bytes = r->bytes();
    EXPECT_EQ(bytes.find("Allow"), std::string_view::npos);
    const auto raw = r->raw();
    EXPECT_EQ(raw.slots.size(), 17u);
    EXPECT_EQ(raw.body(), "v=0\r\n");

    // Several names, an extension among them, matched without regard to case.
    auto r2 = compact_text(kLongRequest, {allow, HeaderName::extension("x-list"), HK::Subject});
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->raw().slots.size(), 15u);
    EXPECT_EQ(r2->bytes().find("X-List"), std::string_view::npos);
    EXPECT_EQ(r2->bytes().find("\r\ns:"), std::string_view::npos);
}

TEST(Compact, NamesAlreadyCompactAndUnknownLettersStayAsTheyStood) {
    const std::string text = sip({"OPTIONS sip:x SIP/2.0", "v: SIP/2.0/UDP h;branch=z9hG4bK1", "o: dialog",
                                  "r: <sip:y>", "x: 90", "CALL-ID: c", "Max-Forwards: 70"});
    expect_message(compact_text(text), sip({"OPTIONS sip:x SIP/2.0", "v:SIP/2.0/UDP h;branch=z9hG4bK1",
                                            "o:dialog", "r:<sip:y>", "x:90", "i:c", "Max-Forwards:70"}));
}

TEST(Compact, UnfoldsFoldedValuesAndKeepsTheBodyWhole) {
    // Folded values, and bytes past the end Content-Length gives.
    const std::string text = "MESSAGE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nSubject: a\r\n"
                             "   b\r\nSupported: x,\r\n\ty\r\nContent-Length: 3\r\n\r\nabcdef";
    expect_message(compact_text(text), sip({"MESSAGE sip:x SIP/2.0", "v:SIP/2.0/UDP h;branch=z9hG4bK1",
                                            "s:a b", "k:x,y", "l:3"},
                                           "abc"));
}

TEST(Compact, WithoutContentLengthTheBodyRunsToTheEnd) {
    const std::string text = sip({"MESSAGE sip:x SIP/2.0", "Via: SIP/2.0/UDP h"}, "hello");
    expect_message(compact_text(text), sip({"MESSAGE sip:x SIP/2.0", "v:SIP/2.0/UDP h"}, "hello"));
}

TEST(Compact, NeedsACrlfStartLine) {
    const std::string text = "OPTIONS sip:x SIP/2.0\nVia: SIP/2.0/UDP h\n\n";
    auto r = compact_text(text, {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BuildError::missing_field("start line"));
    EXPECT_EQ(r.error().message(), "start line is required");

    // A first CRLF further down is not a start line: the strict re-read refuses it.
    const std::string mixed = "OPTIONS sip:x SIP/2.0\nVia: SIP/2.0/UDP h\r\n\r\n";
    auto m = compact_text(mixed, {}, false);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, EK::NotWellFormed);
}

TEST(Compact, BuiltRequestsCompactAndStayEqualInMeaning) {
    RequestBuilder b = basic_request(MK::Invite);
    b.add(HK::Supported, Value::text("replaces, 100rel , timer"));
    b.fields.content_type = "application/sdp";
    b.fields.body = "v=0\r\n";
    auto built = b.build();
    ASSERT_TRUE(built);
    auto compacted = compact_request(built->raw(), {});
    ASSERT_TRUE(compacted) << compacted.error();
    EXPECT_LT(compacted->bytes().size(), built->bytes().size());
    const auto a = built->raw();
    const auto c = compacted->raw();
    ASSERT_EQ(a.slots.size(), c.slots.size());
    for (std::size_t i = 0; i < a.slots.size(); ++i)
        EXPECT_EQ(HeaderName::from_bytes(a.name(a.slots[i])), HeaderName::from_bytes(c.name(c.slots[i])));
    EXPECT_EQ(c.value(c.slots[6]), "replaces,100rel,timer");
    EXPECT_EQ(c.body(), "v=0\r\n");
    EXPECT_EQ(c.start_line, a.start_line);
}

}  // namespace
}  // namespace kelvor

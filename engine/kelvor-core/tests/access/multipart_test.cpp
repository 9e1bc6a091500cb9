#include "kelvor-core/msg/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor {
namespace {

using Kind = MultipartError::Kind;

std::expected<Multipart, MultipartError> read(std::string_view content_type, std::string_view body) {
    auto mt = MediaTypeRef::parse(content_type);
    EXPECT_TRUE(mt.has_value()) << content_type;
    if (!mt) return std::unexpected(MultipartError::of(Kind::NotMultipart));
    return Multipart::parse(*mt, body);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string_view text(const std::vector<std::uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// RFC 3204 section 3: an INVITE body carrying SDP and an IAM. The ISUP octets are binary,
// CR LF pairs included, which must not confuse the reader.
const std::string kIsup("\x01\x00\x49\x00\x00\x03\x02\x00\x07\x04\x10\x00\x33\x63\x21\x43\x00\x00\x03\x0d\x0a\x06"
                        "\x0d\x03\x80\x90\xa2\x07\x03\x10\x03\x63\x53\x00\x10\x0a\x07\x03\x10\x27\x80\x88\x03\x00",
                        44);
const std::string kSdp =
    "v=0\r\n"
    "o=jpeters 2890844526 2890842807 IN IP4 uac.example.com\r\n"
    "s=SDP seminar\r\n"
    "c=IN IP4 uac.example.com\r\n"
    "t=2873397496 2873404696\r\n"
    "m=audio 49170 RTP/AVP 0\r\n";
const std::string kRfc3204Body = "--unique-boundary-1\r\n"
                                 "Content-Type: application/SDP; charset=ISO-10646\r\n"
                                 "\r\n" +
                                 kSdp +
                                 "\r\n"
                                 "--unique-boundary-1\r\n"
                                 "Content-Type: application/ISUP; version=itu-t92+\r\n"
                                 "Content-Disposition: signal; handling=optional\r\n"
                                 "Content-ID: <isup-1@uac.example.com>\r\n"
                                 "\r\n" +
                                 kIsup +
                                 "\r\n"
                                 "--unique-boundary-1--\r\n";

TEST(Multipart, ReadsSdpAndIsupBody) {
    auto mp = read("multipart/mixed; boundary=unique-boundary-1", kRfc3204Body);
    ASSERT_TRUE(mp) << mp.error();
    EXPECT_EQ(mp->subtype_class, Multipart::Subtype::Mixed);
    EXPECT_EQ(mp->boundary.view(), "unique-boundary-1");
    EXPECT_TRUE(mp->boundary.is_borrowed());
    ASSERT_EQ(mp->parts.size(), 2u);

    const BodyPart& sdp = mp->parts[0];
    EXPECT_TRUE(sdp.is("application", "sdp"));
    EXPECT_EQ(sdp.body, kSdp);
    EXPECT_EQ(sdp.handling(), Handling::Required);
    EXPECT_FALSE(sdp.disposition);

    const BodyPart* isup = mp->find("application", "isup");
    ASSERT_NE(isup, nullptr);
    EXPECT_EQ(isup, &mp->parts[1]);
    EXPECT_EQ(isup->body, kIsup);
    ASSERT_TRUE(isup->disposition);
    EXPECT_TRUE(isup->disposition->is("SIGNAL"));
    EXPECT_EQ(isup->handling(), Handling::Optional);
    EXPECT_EQ(isup->content_id, "isup-1@uac.example.com");
    EXPECT_EQ(isup->content_type->params().get("version")->view(), "itu-t92+");
    EXPECT_EQ(mp->find("text", "plain"), nullptr);
}

// RFC 5621 section 3.1 shape: SDP beside a multipart/alternative of text and HTML; the
// inner close delimiter sits at the very end of its part.
const std::string kNested =
    "--boundary1\r\n"
    "Content-Type: application/sdp\r\n"
    "\r\n"
    "v=0\r\n"
    "\r\n"
    "--boundary1\r\n"
    "Content-Type: multipart/alternative;boundary=\"boundary2\"\r\n"
    "\r\n"
    "--boundary2\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain text\r\n"
    "--boundary2\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<html><body>html</body></html>\r\n"
    "--boundary2--\r\n"
    "--boundary1--\r\n";

TEST(Multipart, ReadsNestedAlternative) {
    auto mp = read("multipart/mixed;boundary=\"boundary1\"", kNested);
    ASSERT_TRUE(mp) << mp.error();
    ASSERT_EQ(mp->parts.size(), 2u);
    EXPECT_EQ(mp->parts[0].body, "v=0\r\n");
    const Multipart* inner = mp->parts[1].nested();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->subtype_class, Multipart::Subtype::Alternative);
    ASSERT_EQ(inner->parts.size(), 2u);
    EXPECT_EQ(inner->parts[0].body, "plain text");
    EXPECT_EQ(inner->parts[1].body, "<html><body>html</body></html>");

    // Depth first, the holder of a level before its children.
    EXPECT_EQ(mp->find("multipart", "ALTERNATIVE"), &mp->parts[1]);
    EXPECT_EQ(mp->find("text", "html"), &inner->parts[1]);
    EXPECT_EQ(mp->find("Application", "SDP"), &mp->parts[0]);
}

TEST(Multipart, DelimiterLines) {
    // A preamble, a delimiter line with trailing blanks, a boundary-like line that is not
    // a delimiter, a close delimiter without CR LF at the end and an epilogue elsewhere.
    auto mp = read("multipart/mixed; boundary=b1",
                   "This is a preamble.\r\n"
                   "--b1 \t\r\n"
                   "\r\n"
                   "first\r\n"
                   "--b1x is not a delimiter\r\n"
                   "--b1\r\n"
                   "\r\n"
                   "second\r\n"
                   "--b1--");
    ASSERT_TRUE(mp) << mp.error();
    ASSERT_EQ(mp->parts.size(), 2u);
    EXPECT_EQ(mp->parts[0].body, "first\r\n--b1x is not a delimiter");
    EXPECT_EQ(mp->parts[1].body, "second");
    EXPECT_EQ(mp->parts[0].headers, "");

    auto epilogue = read("multipart/mixed; boundary=b1", "--b1\r\n\r\nx\r\n--b1--  \r\nepilogue --b1\r\n");
    ASSERT_TRUE(epilogue) << epilogue.error();
    ASSERT_EQ(epilogue->parts.size(), 1u);
    EXPECT_EQ(epilogue->parts[0].body, "x");
}

TEST(Multipart, QuotedBoundaryWithSpaces) {
    auto mp = read("multipart/related; type=\"application/sdp\"; boundary=\"a b'(c)+_,-./:=?\"",
                   "--a b'(c)+_,-./:=?\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n--a b'(c)+_,-./:=?--\r\n");
    ASSERT_TRUE(mp) << mp.error();
    EXPECT_EQ(mp->subtype_class, Multipart::Subtype::Other);
    EXPECT_EQ(mp->subtype, "related");
    ASSERT_EQ(mp->parts.size(), 1u);
    EXPECT_EQ(mp->parts[0].body, "v=0");

    // An escape inside the quotes makes the boundary an owned copy.
    auto escaped = read("multipart/mixed; boundary=\"x\\y\"", "--xy\r\n\r\nbody\r\n--xy--");
    ASSERT_TRUE(escaped) << escaped.error();
    EXPECT_FALSE(escaped->boundary.is_borrowed());
    EXPECT_EQ(escaped->boundary.view(), "xy");
}

TEST(Multipart, PartSplitting) {
    auto mp = read("multipart/mixed; boundary=b",
                   "--b\r\n"
                   "\r\n"
                   "no header fields\r\n"
                   "--b\r\n"
                   "Content-Type: text/plain\r\n"
                   "--b\r\n"
                   "\r\n"
                   "--b\r\n"
                   "X-Folded: one\r\n"
                   " two\r\n"
                   "Content-ID:   plain-id  \r\n"
                   "\r\n"
                   "\r\n"
                   "body after a blank line\r\n"
                   "--b--\r\n");
    ASSERT_TRUE(mp) << mp.error();
    ASSERT_EQ(mp->parts.size(), 4u);
    EXPECT_EQ(mp->parts[0].headers, "");
    EXPECT_EQ(mp->parts[0].body, "no header fields");
    // All header block: no empty line, so no body.
    EXPECT_EQ(mp->parts[1].headers, "Content-Type: text/plain");
    EXPECT_EQ(mp->parts[1].body, "");
    EXPECT_EQ(mp->parts[2].headers, "");
    EXPECT_EQ(mp->parts[2].body, "");
    EXPECT_EQ(mp->parts[3].content_id, "plain-id");
    EXPECT_EQ(mp->parts[3].body, "\r\nbody after a blank line");
}

TEST(Multipart, DefaultContentTypes) {
    const std::string body = "--d\r\n\r\nSubject: hi\r\n\r\nmail\r\n--d--\r\n";
    auto mixed = read("multipart/mixed; boundary=d", body);
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->parts[0].is("text", "plain"));
    EXPECT_FALSE(mixed->parts[0].is("message", "rfc822"));

    auto digest = read("multipart/Digest; boundary=d", body);
    ASSERT_TRUE(digest);
    EXPECT_TRUE(digest->parts[0].in_digest);
    EXPECT_TRUE(digest->parts[0].is("message", "rfc822"));
    EXPECT_FALSE(digest->parts[0].is("text", "plain"));
}

TEST(Multipart, DispositionHandling) {
    struct Case {
        std::string_view value;
        Handling handling;
    };
    const Case cases[] = {
        {"signal", Handling::Required},
        {"signal;handling=optional", Handling::Optional},
        {"signal; HANDLING=\"Optional\"", Handling::Optional},
        {"signal; handling=required", Handling::Required},
        {"signal; handling", Handling::Required},
        {"signal; handling=optionally", Handling::Required},
    };
    for (const Case& c : cases) {
        auto d = DispositionRef::parse(c.value);
        ASSERT_TRUE(d) << c.value;
        EXPECT_EQ(d->type, "signal");
        EXPECT_EQ(d->handling(), c.handling) << c.value;
    }
}

// Every read error with its sentence.
TEST(Multipart, ReadErrors) {
    const std::string ct_b = "multipart/mixed; boundary=b";
    const std::string ok_part = "--b\r\n\r\nx\r\n";
    const std::string close = "--b--\r\n";
    struct Case {
        std::string content_type;
        std::string body;
        MultipartError error;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"text/plain", "--b\r\n\r\nx\r\n--b--", MultipartError::of(Kind::NotMultipart), "not a multipart media type"},
        {"multipart/mixed", ok_part + close, MultipartError::of(Kind::NoBoundary),
         "multipart media type without a boundary"},
        {"multipart/mixed; boundary", ok_part + close, MultipartError::of(Kind::NoBoundary),
         "multipart media type without a boundary"},
        {"multipart/mixed; boundary=\"b", ok_part + close, MultipartError::of(Kind::NoBoundary),
         "multipart media type without a boundary"},
        {"multipart/mixed; boundary=" + std::string(71, 'a'), ok_part + close, MultipartError::of(Kind::BadBoundary),
         "boundary is not one RFC 2046 allows"},
        {"multipart/mixed; boundary=\"ends in space \"", ok_part + close, MultipartError::of(Kind::BadBoundary),
         "boundary is not one RFC 2046 allows"},
        {"multipart/mixed; boundary=a@b", ok_part + close, MultipartError::of(Kind::BadBoundary),
         "boundary is not one RFC 2046 allows"},
        {"multipart/mixed; boundary=\"\"", ok_part + close, MultipartError::of(Kind::BadBoundary),
         "boundary is not one RFC 2046 allows"},
        {ct_b, "no delimiter here\r\n--bb\r\n", MultipartError::of(Kind::NoFirstBoundary),
         "no delimiter opens the first part"},
        {ct_b, ok_part, MultipartError::of(Kind::Unterminated), "multipart body has no close delimiter"},
        {ct_b, ok_part + "--b--x\r\n", MultipartError::of(Kind::Unterminated), "multipart body has no close delimiter"},
        {ct_b, close, MultipartError::of(Kind::NoParts), "multipart body has no part"},
        {ct_b, "preamble\r\n--b--", MultipartError::of(Kind::NoParts), "multipart body has no part"},
        {ct_b, "--b\r\nContent-Type: garbage\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::BadPartHeader, "Content-Type"), "malformed part header: Content-Type"},
        {ct_b, "--b\r\nContent-Disposition: ;handling=optional\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::BadPartHeader, "Content-Disposition"),
         "malformed part header: Content-Disposition"},
        {ct_b, "--b\r\nContent-Disposition: render later\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::BadPartHeader, "Content-Disposition"),
         "malformed part header: Content-Disposition"},
        {ct_b, "--b\r\nContent-ID: \t \r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::BadPartHeader, "Content-ID"), "malformed part header: Content-ID"},
        {ct_b, "--b\r\nContent-ID: <>\r\n\r\nx\r\n" + close, MultipartError::with_text(Kind::BadPartHeader, "Content-ID"),
         "malformed part header: Content-ID"},
        {ct_b, "--b\r\nno colon here\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::BadPartHeader, "a field without a colon"),
         "malformed part header: a field without a colon"},
        {ct_b, "--b\r\nContent-Type : text/plain\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::BadPartHeader, "a field name"), "malformed part header: a field name"},
        {ct_b, "--b\r\n: empty name\r\n\r\nx\r\n" + close, MultipartError::with_text(Kind::BadPartHeader, "a field name"),
         "malformed part header: a field name"},
        {ct_b, "--b\r\ncontent-type: text/plain\r\nContent-Type: text/html\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::DuplicateHeader, "Content-Type"), "Content-Type appears twice in one part"},
        {ct_b, "--b\r\nContent-Disposition: a\r\nCONTENT-DISPOSITION: b\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::DuplicateHeader, "Content-Disposition"),
         "Content-Disposition appears twice in one part"},
        {ct_b, "--b\r\nContent-ID: <a@x>\r\nContent-ID: <b@x>\r\n\r\nx\r\n" + close,
         MultipartError::with_text(Kind::DuplicateHeader, "Content-ID"), "Content-ID appears twice in one part"},
    };
    for (const Case& c : cases) {
        auto r = read(c.content_type, c.body);
        ASSERT_FALSE(r) << c.content_type << " | " << c.body;
        EXPECT_EQ(r.error(), c.error) << c.content_type << " | " << c.body;
        EXPECT_EQ(r.error().message(), c.sentence);
    }
}

std::string part_with_fields(int fields) {
    std::string p = "--b\r\n";
    for (int i = 0; i < fields; ++i) p += "X-Field-" + std::to_string(i) + ": v\r\n";
    return p + "\r\nbody\r\n";
}

TEST(Multipart, FieldLimit) {
    auto sixteen = read("multipart/mixed; boundary=b", part_with_fields(16) + "--b--");
    ASSERT_TRUE(sixteen) << sixteen.error();
    auto seventeen = read("multipart/mixed; boundary=b", part_with_fields(17) + "--b--");
    ASSERT_FALSE(seventeen);
    EXPECT_EQ(seventeen.error(), MultipartError::with_limit(Kind::TooManyHeaders, 16));
    EXPECT_EQ(seventeen.error().message(), "more than 16 fields in one part");
}

// `n` parts of the level with boundary `b`, the part at `nested_at` holding `inner`.
std::string level(std::string_view b, int n, int nested_at = -1, std::string_view inner_ct = {},
                  std::string_view inner = {}) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "--" + std::string(b) + "\r\n";
        if (i == nested_at)
            out += "Content-Type: " + std::string(inner_ct) + "\r\n\r\n" + std::string(inner) + "\r\n";
        else
            out += "Content-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
    }
    return out + "--" + std::string(b) + "--";
}

TEST(Multipart, SharedPartsBudget) {
    // 12 outer parts and 20 inner ones make 32: the limit itself is fine.
    auto at_limit = read("multipart/mixed; boundary=outer",
                         level("outer", 12, 3, "multipart/mixed; boundary=inner", level("inner", 20)));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->parts[3].nested()->parts.size(), 20u);

    auto over = read("multipart/mixed; boundary=outer",
                     level("outer", 20, 0, "multipart/mixed; boundary=inner", level("inner", 20)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), MultipartError::with_limit(Kind::TooManyParts, 32));
    EXPECT_EQ(over.error().message(), "more than 32 parts");

    auto flat = read("multipart/mixed; boundary=outer", level("outer", 33));
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error(), MultipartError::with_limit(Kind::TooManyParts, 32));
}

// A body nested `depth` levels deep (the top level counts as 1).
std::string nest(int depth) {
    std::string body = level("b" + std::to_string(depth), 1);
    for (int d = depth - 1; d >= 1; --d) {
        const std::string inner_ct = "multipart/mixed; boundary=b" + std::to_string(d + 1);
        body = level("b" + std::to_string(d), 1, 0, inner_ct, body);
    }
    return body;
}

TEST(Multipart, NestingLimit) {
    const std::string four_deep = nest(4);  // the parts read are views into it
    auto four = read("multipart/mixed; boundary=b1", four_deep);
    ASSERT_TRUE(four) << four.error();
    const Multipart* m = &*four;
    for (int d = 1; d < 4; ++d) {
        ASSERT_NE(m->parts[0].nested(), nullptr) << d;
        m = m->parts[0].nested();
    }
    EXPECT_EQ(m->parts[0].body, "part 0");

    auto five = read("multipart/mixed; boundary=b1", nest(5));
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error(), MultipartError::with_limit(Kind::TooDeep, 4));
    EXPECT_EQ(five.error().message(), "multipart nested deeper than 4");
}

TEST(Multipart, SizeLimit) {
    const std::string head = "--b\r\n\r\n";
    const std::string tail = "\r\n--b--";
    std::string body = head + std::string(65535 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), 65535u);
    auto fits = read("multipart/mixed; boundary=b", body);
    ASSERT_TRUE(fits) << fits.error();

    body.insert(head.size(), "x");
    auto over = read("multipart/mixed; boundary=b", body);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), MultipartError::with_limit(Kind::TooLarge, 65535));
    EXPECT_EQ(over.error().message(), "multipart body larger than 65535 bytes");

    // The size is judged before anything else is read.
    auto mt = MediaTypeRef::parse("text/plain");
    EXPECT_EQ(Multipart::parse(*mt, body).error().kind, Kind::TooLarge);
}

TEST(Multipart, CheckLevel) {
    const auto sdp_only = [](const BodyPart& p) { return p.is("application", "sdp"); };
    struct Case {
        std::string content_type;
        std::string body;
        std::optional<std::string> refused;  // "type/subtype"
    };
    const std::string sdp = "--b\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n";
    const std::string html = "--b\r\nContent-Type: text/html\r\n\r\n<p>\r\n";
    const std::string optional_isup =
        "--b\r\nContent-Type: application/isup\r\nContent-Disposition: signal;handling=optional\r\n\r\nI\r\n";
    const std::string required_isup = "--b\r\nContent-Type: application/isup\r\n\r\nI\r\n";
    const std::string untyped = "--b\r\n\r\nhello\r\n";
    const std::vector<Case> cases = {
        {"multipart/mixed;boundary=b", sdp + "--b--", std::nullopt},
        {"multipart/mixed;boundary=b", sdp + optional_isup + "--b--", std::nullopt},
        {"multipart/mixed;boundary=b", sdp + required_isup + html + "--b--", "application/isup"},
        {"multipart/mixed;boundary=b", untyped + "--b--", "text/plain"},
        {"multipart/alternative;boundary=b", html + sdp + "--b--", std::nullopt},
        {"multipart/alternative;boundary=b", html + required_isup + "--b--", "application/isup"},
        // The innermost refused type comes back through a nested level.
        {"multipart/mixed;boundary=b",
         sdp + "--b\r\nContent-Type: multipart/alternative;boundary=c\r\n\r\n"
               "--c\r\nContent-Type: text/html\r\n\r\n<p>\r\n--c\r\nContent-Type: image/png\r\n\r\nPNG\r\n--c--\r\n--b--",
         "image/png"},
        // A nested level that is accepted passes; a refused one behind optional handling is skipped.
        {"multipart/mixed;boundary=b",
         "--b\r\nContent-Type: multipart/alternative;boundary=c\r\n\r\n"
         "--c\r\nContent-Type: text/html\r\n\r\n<p>\r\n--c\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n--c--\r\n"
         "--b\r\nContent-Type: multipart/mixed;boundary=d\r\nContent-Disposition: x;handling=optional\r\n\r\n"
         "--d\r\nContent-Type: text/html\r\n\r\n<p>\r\n--d--\r\n--b--",
         std::nullopt},
        {"multipart/digest;boundary=b", untyped + "--b--", "message/rfc822"},
    };
    for (const Case& c : cases) {
        auto mp = read(c.content_type, c.body);
        ASSERT_TRUE(mp) << mp.error() << "\n" << c.body;
        auto refused = mp->check_level(sdp_only);
        if (!c.refused) {
            EXPECT_FALSE(refused) << c.body;
        } else {
            ASSERT_TRUE(refused) << c.body;
            EXPECT_EQ(std::string(refused->type) + "/" + std::string(refused->subtype), *c.refused) << c.body;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Writing

MultipartBuilder sdp_and_isup() {
    MultipartBuilder b("mixed");
    b.part({"application/sdp", bytes("v=0\r\n"), std::nullopt, std::nullopt});
    b.part({"application/isup; version=itu-t92+", bytes(std::string_view("\x01\x00\x49\x00\x0d\x0a\xff", 7)),
            "signal; handling=optional", "isup1@example.com"});
    return b;
}

TEST(MultipartBuilder, WritesTheExactBody) {
    auto built = sdp_and_isup().build();
    ASSERT_TRUE(built) << built.error();
    // FNV-1a over the parts and the SplitMix64 finaliser, computed independently.
    EXPECT_EQ(built->boundary, "kelvor-2b4da39843bacb78");
    EXPECT_EQ(built->content_type, "multipart/mixed;boundary=kelvor-2b4da39843bacb78");
    const std::string expected =
        "--kelvor-2b4da39843bacb78\r\n"
        "Content-Type: application/sdp\r\n"
        "\r\n"
        "v=0\r\n"
        "\r\n"
        "--kelvor-2b4da39843bacb78\r\n"
        "Content-Type: application/isup; version=itu-t92+\r\n"
        "Content-Disposition: signal; handling=optional\r\n"
        "Content-ID: <isup1@example.com>\r\n"
        "\r\n" +
        std::string("\x01\x00\x49\x00\x0d\x0a\xff", 7) +
        "\r\n"
        "--kelvor-2b4da39843bacb78--\r\n";
    EXPECT_EQ(text(built->body), expected);

    auto again = sdp_and_isup().build();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, built->body);
    EXPECT_EQ(again->boundary, built->boundary);
    std::vector<std::uint8_t> body = std::move(*again).into_body();
    EXPECT_EQ(body, built->body);
}

TEST(MultipartBuilder, RoundTripsThroughTheReader) {
    MultipartBuilder inner("alternative");
    inner.part({"text/plain", bytes("plain\r\n--not-a-boundary"), std::nullopt, std::nullopt});
    inner.part({"text/html", bytes("<p>html</p>"), std::nullopt, std::nullopt});
    auto built_inner = inner.build();
    ASSERT_TRUE(built_inner);

    MultipartBuilder outer("mixed");
    outer.part({"application/sdp", bytes(kSdp), std::nullopt, std::nullopt});
    outer.part({built_inner->content_type, built_inner->body, "session", "alt@example.com"});
    outer.part({"application/isup;version=itu-t92+", bytes(kIsup), "signal;handling=optional", std::nullopt});
    outer.part({"application/octet-stream", {}, std::nullopt, std::nullopt});
    auto built = outer.build();
    ASSERT_TRUE(built) << built.error();

    auto mp = read(built->content_type, text(built->body));
    ASSERT_TRUE(mp) << mp.error();
    EXPECT_EQ(mp->boundary.view(), built->boundary);
    ASSERT_EQ(mp->parts.size(), 4u);
    EXPECT_EQ(mp->parts[0].body, kSdp);
    EXPECT_EQ(mp->parts[1].content_id, "alt@example.com");
    EXPECT_TRUE(mp->parts[1].disposition->is("session"));
    const Multipart* alt = mp->parts[1].nested();
    ASSERT_NE(alt, nullptr);
    ASSERT_EQ(alt->parts.size(), 2u);
    EXPECT_EQ(alt->parts[0].body, "plain\r\n--not-a-boundary");
    EXPECT_EQ(alt->parts[1].body, "<p>html</p>");
    EXPECT_EQ(mp->parts[2].body, kIsup);
    EXPECT_EQ(mp->parts[2].handling(), Handling::Optional);
    EXPECT_EQ(mp->parts[3].body, "");
    EXPECT_EQ(mp->find("application", "isup"), &mp->parts[2]);
}

TEST(MultipartBuilder, RefusesIllegalValues) {
    struct Case {
        std::string subtype;
        MultipartPart part;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"", {"text/plain", {}, std::nullopt, std::nullopt}, "illegal value: subtype"},
        {"mixed;boundary=x", {"text/plain", {}, std::nullopt, std::nullopt}, "illegal value: subtype"},
        {"mixed", {"text/plain\r\nX: y", {}, std::nullopt, std::nullopt}, "illegal value: content type"},
        {"mixed", {"textplain", {}, std::nullopt, std::nullopt}, "illegal value: content type"},
        {"mixed", {"text/plain", {}, "signal\r\n", std::nullopt}, "illegal value: disposition"},
        {"mixed", {"text/plain", {}, "sig nal", std::nullopt}, "illegal value: disposition"},
        {"mixed", {"text/plain", {}, "", std::nullopt}, "illegal value: disposition"},
        {"mixed", {"text/plain", {}, std::nullopt, "<id@x>"}, "illegal value: content ID"},
        {"mixed", {"text/plain", {}, std::nullopt, ""}, "illegal value: content ID"},
        {"mixed", {"text/plain", {}, std::nullopt, "id x"}, "illegal value: content ID"},
    };
    for (const Case& c : cases) {
        MultipartBuilder b(c.subtype);
        b.part(c.part);
        auto r = b.build();
        ASSERT_FALSE(r) << c.sentence;
        EXPECT_EQ(r.error().kind, Kind::IllegalValue);
        EXPECT_EQ(r.error().message(), c.sentence);
    }
    auto none = MultipartBuilder("mixed").build();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), MultipartError::of(Kind::NoParts));
    EXPECT_EQ(none.error().message(), "multipart body has no part");
}

TEST(MultipartBuilder, BoundaryChoice) {
    using namespace msg::multipart;
    // SplitMix64's first output for seed 0 is the finaliser of its increment.
    EXPECT_EQ(boundary_candidate(0, 0), "kelvor-0000000000000000");
    EXPECT_EQ(boundary_candidate(0, 1), "kelvor-e220a8397b1dcdaf");
    EXPECT_EQ(boundary_candidate(0, 1).size(), 23u);

    // The hash covers the bodies it searches, so a collision cannot be built through
    // `build`; the choice is checked with a fixed hash instead.
    std::vector<MultipartPart> parts = {{"text/plain", bytes("x " + boundary_candidate(7, 0)), std::nullopt, std::nullopt}};
    EXPECT_EQ(pick_boundary(7, parts), boundary_candidate(7, 1));
    parts[0].content_id = boundary_candidate(7, 1);
    parts[0].disposition = "d;p=" + boundary_candidate(7, 2);
    parts[0].content_type = "text/plain;x=" + boundary_candidate(7, 3);
    EXPECT_EQ(pick_boundary(7, parts), boundary_candidate(7, 4));

    std::string all;
    for (std::uint32_t n = 0; n < 16; ++n) all += boundary_candidate(7, n);
    parts = {{"text/plain", bytes(all), std::nullopt, std::nullopt}};
    EXPECT_EQ(pick_boundary(7, parts), std::nullopt);
    EXPECT_EQ(MultipartError::of(Kind::NoBoundaryAvailable).message(), "no boundary the parts do not contain");

    // `build` takes the first candidate of the content hash.
    MultipartBuilder b = sdp_and_isup();
    EXPECT_EQ(b.build()->boundary, boundary_candidate(content_hash(b.parts()), 0));
}

}  // namespace
}  // namespace kelvor

#include "kelvor-core/isup/body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace kelvor::isup {
namespace {

std::string isup_text(const fixtures::Bytes& b) { return std::string(b.begin(), b.end()); }

// An INVITE with the given extra header lines and body, Content-Length set.
std::string invite(const std::string& headers, const std::string& body) {
    return "INVITE sip:+12125551234@gw.example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK74bf9\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:+442071234567@gw2.example.net>;tag=9fxced76sl\r\n"
           "To: <sip:+12125551234@gw.example.com>\r\n"
           "Call-ID: 3848276298220188511@gw2.example.net\r\n"
           "CSeq: 1 INVITE\r\n" +
           headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Parses `text` (kept alive by the caller) and finds its ISUP body.
struct Found {
    std::vector<HeaderSlot> slots;
    std::optional<IsupBody> body;
};

Found find_in(const std::string& text) {
    Found f;
    auto m = kelvor::parse(text, f.slots, true);
    EXPECT_TRUE(m.has_value());
    if (m) f.body = IsupBody::find(*m);
    return f;
}

const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0\r\n";

std::string multipart_body(const std::string& isup_part_headers, const std::string& isup) {
    return "--unique-boundary-1\r\n"
           "Content-Type: application/sdp\r\n"
           "\r\n" +
           kSdp +
           "\r\n--unique-boundary-1\r\n" + isup_part_headers + "\r\n" + isup + "\r\n--unique-boundary-1--\r\n";
}

TEST(IsupBodyFind, AWholeApplicationIsupBody) {
    const std::string iam = isup_text(fixtures::kIam);
    const std::string text = invite(
        "Content-Type: application/ISUP; version=itu-t92+; base=itu-t92+\r\n"
        "Content-Disposition: signal; handling=optional\r\n",
        iam);
    Found f = find_in(text);
    ASSERT_TRUE(f.body.has_value());
    EXPECT_EQ(f.body->bytes, iam);
    EXPECT_EQ(f.body->bytes.data(), text.data() + text.size() - iam.size());  // borrowed from the message
    EXPECT_EQ(f.body->handling, Handling::Optional);
    EXPECT_EQ(f.body->variant(), Variant::Itu);
    ASSERT_TRUE(f.body->version().has_value());
    EXPECT_EQ(f.body->version()->view(), "itu-t92+");
    auto parsed = f.body->parse();
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->called_party()->digits, "2125551234");
    EXPECT_EQ(parsed->calling_party()->text(), "+442071234567");
}

TEST(IsupBodyFind, HandlingOfAWholeBody) {
    struct Case {
        const char* disposition;  // header line, or "" for none
        Handling handling;
    };
    const Case cases[] = {
        {"", Handling::Required},
        {"Content-Disposition: signal;handling=required\r\n", Handling::Required},
        {"Content-Disposition: signal;handling=\"OPTIONAL\"\r\n", Handling::Optional},
        {"Content-Disposition: signal\r\n", Handling::Required},
        {"Content-Disposition: ;handling=optional\r\n", Handling::Required},  // no disposition type
    };
    const std::string rel = isup_text(fixtures::kRel);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        const std::string text = invite(std::string("Content-Type: application/isup;version=ansi92\r\n") + c.disposition, rel);
        Found f = find_in(text);
        ASSERT_TRUE(f.body.has_value());
        EXPECT_EQ(f.body->handling, c.handling);
        EXPECT_EQ(f.body->variant(), Variant::Ansi);
        EXPECT_EQ(f.body->parse()->cause()->value, 16);
    }
}

TEST(IsupBodyFind, APartOfAMultipartBody) {
    const std::string iam = isup_text(fixtures::kIam);
    struct Case {
        std::string part_headers;
        Handling handling;
        Variant variant;
    };
    const Case cases[] = {
        // RFC 3204's example part headers.
        {"Content-Type: application/ISUP; version=nxv3; base=etsi121\r\n"
         "Content-Disposition: signal; handling=optional\r\n",
         Handling::Optional, Variant::Itu},
        {"Content-Type: application/isup; version=ttc87\r\n", Handling::Required, Variant::Ttc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part_headers);
        const std::string text =
            invite("Content-Type: multipart/mixed; boundary=unique-boundary-1\r\n", multipart_body(c.part_headers, iam));
        Found f = find_in(text);
        ASSERT_TRUE(f.body.has_value());
        EXPECT_EQ(f.body->bytes, iam);
        EXPECT_EQ(f.body->handling, c.handling);
        EXPECT_EQ(f.body->variant(), c.variant);
        EXPECT_EQ(f.body->parse()->kind, MessageKind::Iam);
    }
}

TEST(IsupBodyFind, NothingWithoutAnIsupBody) {
    const std::string iam = isup_text(fixtures::kIam);
    const std::string isup_part = "Content-Type: application/isup\r\n";
    const std::string cases[] = {
        invite("", iam),
        invite("Content-Type: application/isup\r\nContent-Type: application/isup\r\n", iam),
        invite("Content-Type: application/isup\r\n", ""),
        invite("Content-Type: application/sdp\r\n", kSdp),
        invite("Content-Type: application/isup/x\r\n", iam),
        invite("Content-Type: multipart/mixed; boundary=unique-boundary-1\r\n",
               multipart_body("Content-Type: application/x-isup\r\n", iam)),
        // A multipart body that does not read.
        invite("Content-Type: multipart/mixed; boundary=other\r\n", multipart_body(isup_part, iam)),
        // 65,536 bytes of multipart are more than a level may hold.
        invite("Content-Type: multipart/mixed; boundary=unique-boundary-1\r\n",
               multipart_body(isup_part, iam + std::string(65536, 'x'))),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::vector<HeaderSlot> slots;
        ParseLimits limits;
        limits.max_message_bytes = 200000;
        auto m = parse_with_limits(cases[i], slots, true, limits);
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(IsupBody::find(*m).has_value());
    }
}

TEST(IsupVariant, FromVersionThenBase) {
    struct Case {
        const char* media_type;
        Variant variant;
    };
    const Case cases[] = {
        {"application/isup;version=itu-t92+", Variant::Itu},
        {"application/isup;version=ANSI88", Variant::Ansi},
        {"application/isup;version=gr317", Variant::Ansi},
        {"application/isup;base=etsi121", Variant::Itu},
        {"application/isup;version=q767", Variant::Unknown},
        {"application/isup;version=nxv3;base=etsi121", Variant::Itu},
        {"application/isup;VERSION=\"TTC\"", Variant::Ttc},
        {"application/isup;version=etsi", Variant::Itu},
        {"application/isup;version=ets;base=ansi92", Variant::Ansi},  // "ets" is too short
        {"application/isup;version=gr3170", Variant::Unknown},
        {"application/isup;version=tt", Variant::Unknown},
        {"application/isup;version=itu-t", Variant::Itu},
        {"application/isup;version=;base=ttc", Variant::Ttc},
        {"application/isup;version", Variant::Unknown},
        {"application/isup", Variant::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media_type);
        auto mt = MediaTypeRef::parse(c.media_type);
        ASSERT_TRUE(mt.has_value());
        EXPECT_EQ(Variant::of_media(*mt), c.variant);
    }
}

}  // namespace
}  // namespace kelvor::isup

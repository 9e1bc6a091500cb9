#include "kelvor-core/replay/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/replay/recording.hpp"

namespace kelvor::replay {
namespace {

using namespace std::string_view_literals;

using recording::Recorder;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const SocketAddr kPeer{IpAddr::v4(198, 51, 100, 7), 5060, 0, 0};
const SocketAddr kLocal{IpAddr::v4(192, 0, 2, 10), 5060, 0, 0};

// The secrets the fixtures carry; none may show in a recording, not even in part.
const std::vector<std::string_view> kSecrets = {
    "6629fae49393a05397450978507c4ef1",                      // digest response
    "eyJhbGciOiJFUzI1NiJ9.c2VjcmV0LWNsYWltcw.S1gN4tuR3",     // Bearer token
    "QWxhZGRpbjpvcGVuIHNlc2FtZQ",                             // Basic user:password
    "PS1uQCVeeCFCyMJXO3B1dWw4ggzQNz8g0Lcs8V0S",               // SDES key||salt
    "d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj",               // second SDES key||salt
    "6ae1b6f0d2b0c3de5a4f7e99",                               // rspauth
    "Zm9vYmFyYmF6cXV4cXV1eA",                                 // k=base64 key
    "correcthorsebattery",                                    // k=clear key
};

void expect_no_secret(std::string_view text) {
    for (std::string_view secret : kSecrets)
        for (std::size_t i = 0; i + 6 <= secret.size(); ++i)
            ASSERT_EQ(text.find(secret.substr(i, 6)), std::string_view::npos)
                << "part of " << secret << " shows in:\n" << text;
}

// Each secret goes, and only the secret: every header field, parameter and
// attribute stays where it was with a marker in the secret's place.
TEST(WireRedaction, SecretsAreReplacedAndTheStructureStays) {
    struct Case {
        const char* what;
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"digest response",
         "Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"dcd98b7102dd2f0e\", "
         "uri=\"sip:example.com\", response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5\r\n",
         "Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"dcd98b7102dd2f0e\", "
         "uri=\"sip:example.com\", response=\"REDACTED\", algorithm=MD5\r\n"},
        {"digest response unquoted, odd case, space before the colon",
         "proxy-AUTHORIZATION : Digest RESPONSE = 6629fae49393a05397450978507c4ef1,qop=auth\r\n",
         "proxy-AUTHORIZATION : Digest RESPONSE = REDACTED,qop=auth\r\n"},
        {"folded digest credentials",
         "Proxy-Authorization: Digest username=\"alice\",\r\n"
         " response=\"6629fae49393a05397450978507c4ef1\"\r\n"
         "Max-Forwards: 70\r\n",
         "Proxy-Authorization: Digest username=\"alice\",\r\n"
         " response=\"REDACTED\"\r\n"
         "Max-Forwards: 70\r\n"},
        {"Bearer token",
         "Authorization: Bearer eyJhbGciOiJFUzI1NiJ9.c2VjcmV0LWNsYWltcw.S1gN4tuR3\r\n",
         "Authorization: Bearer REDACTED\r\n"},
        {"Basic credentials",
         "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n", "Authorization: Basic REDACTED\r\n"},
        {"rspauth",
         "Authentication-Info: qop=auth, rspauth=\"6ae1b6f0d2b0c3de5a4f7e99\", cnonce=\"0a4f113b\", nc=00000001\r\n",
         "Authentication-Info: qop=auth, rspauth=\"REDACTED\", cnonce=\"0a4f113b\", nc=00000001\r\n"},
        {"challenges carry no secret",
         "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"dcd98b7102dd2f0e\", qop=\"auth\"\r\n"
         "WWW-Authenticate: Bearer realm=\"example.com\", scope=\"sip\", authz_server=\"https://as.example.com\"\r\n",
         "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"dcd98b7102dd2f0e\", qop=\"auth\"\r\n"
         "WWW-Authenticate: Bearer realm=\"example.com\", scope=\"sip\", authz_server=\"https://as.example.com\"\r\n"},
        {"a=crypto key||salt, lifetime and MKI kept",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCyMJXO3B1dWw4ggzQNz8g0Lcs8V0S|2^20|1:4\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:4\r\n"},
        {"a=crypto with two key parameters and a session parameter",
         "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:PS1uQCVeeCFCyMJXO3B1dWw4ggzQNz8g0Lcs8V0S;"
         "inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^31 KDR=1\n",
         "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:REDACTED;inline:REDACTED|2^31 KDR=1\n"},
        {"k=base64", "k=base64:Zm9vYmFyYmF6cXV4cXV1eA==\r\n", "k=base64:REDACTED\r\n"},
        {"k=clear", "k=clear:correcthorsebattery\r\n", "k=clear:REDACTED\r\n"},
        {"k=prompt has no key", "k=prompt\r\n", "k=prompt\r\n"},
        {"look-alikes are left alone",
         "Authorization-Hint: Bearer abc\r\nSubject: response=\"yes\"\r\na=cryptex:1\r\nka=clear:x\r\n",
         "Authorization-Hint: Bearer abc\r\nSubject: response=\"yes\"\r\na=cryptex:1\r\nka=clear:x\r\n"},
    };
    for (const Case& c : cases) {
        const std::string out = redact::wire_text(c.in);
        EXPECT_EQ(out, c.out) << c.what;
        expect_no_secret(out);
    }
}

// A whole INVITE as it arrives: credentials in the header, SDES and k= keys in
// its SDP. Everything but the secrets reads as it came.
constexpr std::string_view kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TLS 198.51.100.7:5061;branch=z9hG4bKnashds8\r\n"
    "From: <sip:alice@example.com>;tag=1928301774\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: a84b4c76e66710\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Authorization: Bearer eyJhbGciOiJFUzI1NiJ9.c2VjcmV0LWNsYWltcw.S1gN4tuR3\r\n"
    "Proxy-Authorization: Digest username=\"alice\", realm=\"example.com\",\r\n"
    "\tresponse=\"6629fae49393a05397450978507c4ef1\"\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 323\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 198.51.100.7\r\n"
    "s=-\r\n"
    "c=IN IP4 198.51.100.7\r\n"
    "k=clear:correcthorsebattery\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/SAVP 0\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCyMJXO3B1dWw4ggzQNz8g0Lcs8V0S|2^20|1:4\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj\r\n";

constexpr std::string_view kInviteRedacted =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TLS 198.51.100.7:5061;branch=z9hG4bKnashds8\r\n"
    "From: <sip:alice@example.com>;tag=1928301774\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: a84b4c76e66710\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Authorization: Bearer REDACTED\r\n"
    "Proxy-Authorization: Digest username=\"alice\", realm=\"example.com\",\r\n"
    "\tresponse=\"REDACTED\"\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 323\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 198.51.100.7\r\n"
    "s=-\r\n"
    "c=IN IP4 198.51.100.7\r\n"
    "k=clear:REDACTED\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/SAVP 0\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:4\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:REDACTED\r\n";

TEST(WireRedaction, RecordedDatagramKeepsNoSecret) {
    Recorder r(std::array<std::uint8_t, 32>{});
    r.arrived(recording::arrival::Datagram{kPeer, kLocal, TransportId{1}, bytes(kInvite)}, Instant{1, 0});
    auto rec = std::move(r).finish();
    ASSERT_TRUE(rec.has_value());
    const auto& d = std::get<recording::step::Datagram>(rec->frames.at(0).step);
    EXPECT_EQ(d.payload.text(), kInviteRedacted);
    expect_no_secret(rec->to_text());
}

// Stream bytes come cut anywhere. Whatever the cut, no part of a secret is
// kept, and the lines around the secrets come through as they were.
TEST(WireRedaction, StreamCutAnywhereKeepsNoSecret) {
    for (std::size_t cut = 0; cut <= kInvite.size(); ++cut) {
        Recorder r(std::array<std::uint8_t, 32>{});
        r.arrived(recording::arrival::Stream{TransportId{4}, bytes(kInvite.substr(0, cut))}, Instant{1, 0});
        r.arrived(recording::arrival::Stream{TransportId{4}, bytes(kInvite.substr(cut))}, Instant{1, 1});
        auto rec = std::move(r).finish();
        ASSERT_TRUE(rec.has_value());
        std::string joined;
        for (const auto& f : rec->frames) joined += std::get<recording::step::Stream>(f.step).payload.text();
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_no_secret(joined);
        expect_no_secret(rec->to_text());
        for (std::string_view line : {"m=audio 49170 RTP/SAVP 0\r\n", "Content-Length: 323\r\n",
                                      "|2^20|1:4\r\n", "\"alice\", realm=\"example.com\",\r\n"})
            EXPECT_NE(joined.find(line), std::string::npos) << line << "\n" << joined;
    }
}

TEST(WireRedaction, StreamFedByteByByteMatchesTheWholeMessage) {
    redact::LineRedactor one;
    std::string out;
    for (char c : kInvite) one.redact(std::string_view(&c, 1), out);
    EXPECT_EQ(out, kInviteRedacted);
}

// Each stream has its own line in progress: bytes of one transport never
// decide what another's bytes are.
TEST(WireRedaction, StreamsAreReadSeparately) {
    Recorder r(std::array<std::uint8_t, 32>{});
    r.arrived(recording::arrival::Stream{TransportId{1}, bytes("Authorization: Bearer ")}, Instant{1, 0});
    r.arrived(recording::arrival::Stream{TransportId{2}, bytes("Subject: hi\r\n")}, Instant{1, 1});
    r.arrived(recording::arrival::Stream{TransportId{1}, bytes("QWxhZGRpbjpvcGVuIHNlc2FtZQ\r\n")}, Instant{1, 2});
    // A new connection under a number seen before starts on a fresh line.
    r.arrived(recording::arrival::Closed{TransportId{2}}, Instant{1, 3});
    r.arrived(recording::arrival::Stream{TransportId{2}, bytes(" response=\"keep me\"\r\n")}, Instant{1, 4});
    auto rec = std::move(r).finish();
    ASSERT_TRUE(rec.has_value());
    const auto text_at = [&](std::size_t i) { return std::get<recording::step::Stream>(rec->frames[i].step).payload.text(); };
    EXPECT_EQ(text_at(1), "Subject: hi\r\n");
    EXPECT_EQ(text_at(2), "REDACTED\r\n");
    EXPECT_EQ(text_at(4), " response=\"keep me\"\r\n");
}

// A line too long to read is masked from the limit to its end when it would
// carry a secret; the next line is read afresh.
TEST(WireRedaction, OverlongSecretLineIsMaskedToItsEnd) {
    const std::string token(redact::LineRedactor::kLineCap * 2, 'T');
    const std::string in = "Authorization: Bearer " + token + "\r\nk=clear:correcthorsebattery\r\n";
    redact::LineRedactor r;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 1000) r.redact(std::string_view(in).substr(i, 1000), out);
    EXPECT_EQ(out.find("TTTT"), std::string::npos);
    EXPECT_EQ(out, "Authorization: Bearer REDACTED\r\nk=clear:REDACTED\r\n");
}

// A datagram keeps its start line and header fields; a body stays only when it
// is SDP, and any other stands as its length, whatever it is and however its
// type is written.
TEST(WireRedaction, DatagramBodyOtherThanSdpIsWithheld) {
    struct Case {
        const char* what;
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"SDP kept, its key redacted",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/sdp\r\nContent-Length: 34\r\n\r\n"
         "v=0\r\nk=clear:correcthorsebattery\r\n",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/sdp\r\nContent-Length: 34\r\n\r\n"
         "v=0\r\nk=clear:REDACTED\r\n"},
        {"SDP in any case, with parameters, folded",
         "SIP/2.0 200 OK\r\nContent-Type:\r\n Application/SDP ; charset=utf-8\r\n\r\nv=0\r\n",
         "SIP/2.0 200 OK\r\nContent-Type:\r\n Application/SDP ; charset=utf-8\r\n\r\nv=0\r\n"},
        {"compact c: application/sdp kept",
         "ACK sip:b@example.com SIP/2.0\r\nc:application/sdp\r\nl:5\r\n\r\nv=0\r\n",
         "ACK sip:b@example.com SIP/2.0\r\nc:application/sdp\r\nl:5\r\n\r\nv=0\r\n"},
        {"MESSAGE text",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n\r\n"
         "Meet me at six; the door code is 4711.\r\n",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n\r\n"
         "40 bytes withheld"},
        {"NOTIFY presence",
         "NOTIFY sip:b@example.com SIP/2.0\r\nEvent: presence\r\nContent-Type: application/pidf+xml\r\n\r\n"
         "<?xml version=\"1.0\"?>\r\n"
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob@example.com\">\r\n"
         "<tuple id=\"a1\"><status><basic>open</basic></status><note>at the dentist</note></tuple>\r\n</presence>\r\n",
         "NOTIFY sip:b@example.com SIP/2.0\r\nEvent: presence\r\nContent-Type: application/pidf+xml\r\n\r\n"
         "201 bytes withheld"},
        {"INFO DTMF",
         "INFO sip:b@example.com SIP/2.0\r\nContent-Type: application/dtmf-relay\r\n\r\nSignal=5\r\nDuration=160\r\n",
         "INFO sip:b@example.com SIP/2.0\r\nContent-Type: application/dtmf-relay\r\n\r\n24 bytes withheld"},
        {"ISUP, bytes that are not text",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/ISUP;version=itu-t92+\r\n\r\n"
         "\x01\x00\x49\x00\x00\x03\x02\x00\x07\x04\x10\x00\x33\x63\x21\x43\x00"sv,
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/ISUP;version=itu-t92+\r\n\r\n"
         "17 bytes withheld"},
        {"multipart, even with SDP inside",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: multipart/mixed;boundary=b1\r\n\r\n"
         "--b1\r\nContent-Type: application/sdp\r\n\r\nv=0\r\nk=clear:correcthorsebattery\r\n--b1--\r\n",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: multipart/mixed;boundary=b1\r\n\r\n"
         "81 bytes withheld"},
        {"no Content-Type",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Length: 12\r\n\r\nsecret words",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Length: 12\r\n\r\n12 bytes withheld"},
        {"compact c: of another type",
         "MESSAGE sip:b@example.com SIP/2.0\r\nc : text/plain\r\nl: 5\r\n\r\nhello",
         "MESSAGE sip:b@example.com SIP/2.0\r\nc : text/plain\r\nl: 5\r\n\r\n5 bytes withheld"},
        {"a second Content-Type that is not SDP",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/sdp\r\nc: text/plain\r\n\r\nhello",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/sdp\r\nc: text/plain\r\n\r\n5 bytes withheld"},
        {"a Content-Type that does not parse",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: sdp\r\n\r\nv=0\r\n",
         "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: sdp\r\n\r\n5 bytes withheld"},
        {"SDP-like text under another type shows no key",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\n\r\nk=clear:correcthorsebattery\r\n",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\n\r\n29 bytes withheld"},
        {"everything after the blank line counts, whatever Content-Length says",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Length: 2\r\n\r\nhello",
         "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Length: 2\r\n\r\n5 bytes withheld"},
        {"bare line feeds",
         "MESSAGE sip:b@example.com SIP/2.0\nContent-Type: text/plain\n\nhello",
         "MESSAGE sip:b@example.com SIP/2.0\nContent-Type: text/plain\n\n5 bytes withheld"},
        {"credentials still redacted above the withheld body",
         "MESSAGE sip:b@example.com SIP/2.0\r\nAuthorization: Digest username=\"alice\", "
         "response=\"6629fae49393a05397450978507c4ef1\"\r\nContent-Type: text/plain\r\n\r\nhello",
         "MESSAGE sip:b@example.com SIP/2.0\r\nAuthorization: Digest username=\"alice\", "
         "response=\"REDACTED\"\r\nContent-Type: text/plain\r\n\r\n5 bytes withheld"},
        {"no body",
         "OPTIONS sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
         "OPTIONS sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
        {"keep-alive", "\r\n\r\n", "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const std::string out = redact::wire_text(c.in);
        EXPECT_EQ(out, c.out) << c.what;
        expect_no_secret(out);
    }
}

// Messages back to back on a stream, keep-alives between them: wherever the
// bytes are cut, the pieces' texts join to the text of the whole stream.
TEST(WireRedaction, StreamMessagesCutAnywhereReadAsTheWholeStream) {
    const std::string stream = std::string("\r\n\r\n") +
                               "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 40\r\n\r\nMeet me at six; the door code is 4711.\r\n" +
                               "\r\n" + std::string(kInvite) + "\r\n\r\n" +
                               "SIP/2.0 200 OK\r\nl: 0\r\n\r\n"
                               "NOTIFY sip:b@example.com SIP/2.0\r\nc: application/dtmf-relay\r\nl: 24\r\n\r\n"
                               "Signal=5\r\nDuration=160\r\n";
    const std::string whole = std::string("\r\n\r\n") +
                              "MESSAGE sip:b@example.com SIP/2.0\r\nContent-Type: text/plain\r\n"
                              "Content-Length: 40\r\n\r\n40 bytes withheld" +
                              "\r\n" + std::string(kInviteRedacted) + "\r\n\r\n" +
                              "SIP/2.0 200 OK\r\nl: 0\r\n\r\n"
                              "NOTIFY sip:b@example.com SIP/2.0\r\nc: application/dtmf-relay\r\nl: 24\r\n\r\n"
                              "24 bytes withheld";
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        redact::LineRedactor r;
        std::string out;
        r.redact(std::string_view(stream).substr(0, cut), out);
        r.redact(std::string_view(stream).substr(cut), out);
        ASSERT_EQ(out, whole) << "cut at " << cut;
    }
    redact::LineRedactor bytewise;
    std::string out;
    for (char c : stream) bytewise.redact(std::string_view(&c, 1), out);
    EXPECT_EQ(out, whole);
}

// Each piece's text on its own: a body shows as its length in the piece where
// it ends; a message whose length cannot be trusted leaves the stream withheld
// from there on, each later piece counted.
TEST(WireRedaction, StreamPiecesWithholdBodiesAndFailClosed) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> out;
    };
    const std::string long_type = "Content-Type: application/sdp;x=" + std::string(redact::LineRedactor::kLineCap, 'x');
    const Case cases[] = {
        {"body across pieces",
         {"MESSAGE sip:b SIP/2.0\r\nl: 40\r\n\r\nMeet me", " at six; the door",
          " code is 4711.\r\nOPTIONS sip:b SIP/2.0\r\n\r\n"},
         {"MESSAGE sip:b SIP/2.0\r\nl: 40\r\n\r\n", "", "40 bytes withheld" "OPTIONS sip:b SIP/2.0\r\n\r\n"}},
        {"SDP across pieces, a key cut between them",
         {"INVITE sip:b SIP/2.0\r\nc: application/sdp\r\nl: 34\r\n\r\nv=0\r\nk=clear:correct",
          "horsebattery\r\nBYE sip:b SIP/2.0\r\nl: 5\r\n\r\nhello"},
         {"INVITE sip:b SIP/2.0\r\nc: application/sdp\r\nl: 34\r\n\r\nv=0\r\nk=clear:REDACTED",
          "\r\nBYE sip:b SIP/2.0\r\nl: 5\r\n\r\n5 bytes withheld"}},
        {"no Content-Length: no body, and the next message is framed",
         {"OPTIONS sip:b SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\nMESSAGE sip:b SIP/2.0\r\nl: 5\r\n\r\nhello"},
         {"OPTIONS sip:b SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\nMESSAGE sip:b SIP/2.0\r\nl: 5\r\n\r\n5 bytes withheld"}},
        {"keep-alives in pieces of their own",
         {"\r\n\r\n", "MESSAGE sip:b SIP/2.0\r\nl: 5\r\n\r\nhel", "lo", "\r\n", "\r\n\r\n",
          "OPTIONS sip:b SIP/2.0\r\n\r\n"},
         {"\r\n\r\n", "MESSAGE sip:b SIP/2.0\r\nl: 5\r\n\r\n", "5 bytes withheld", "\r\n", "\r\n\r\n",
          "OPTIONS sip:b SIP/2.0\r\n\r\n"}},
        {"Content-Length that does not parse",
         {"MESSAGE sip:b SIP/2.0\r\nContent-Length: 5x\r\n\r\nhello", "OPTIONS sip:b SIP/2.0\r\n\r\n"},
         {"MESSAGE sip:b SIP/2.0\r\nContent-Length: 5x\r\n\r\n5 bytes withheld", "25 bytes withheld"}},
        {"conflicting Content-Length",
         {"MESSAGE sip:b SIP/2.0\r\nl: 5\r\nContent-Length: 6\r\n\r\nhello!", "OPTIONS sip:b SIP/2.0\r\n\r\n"},
         {"MESSAGE sip:b SIP/2.0\r\nl: 5\r\nContent-Length: 6\r\n\r\n6 bytes withheld", "25 bytes withheld"}},
        {"Content-Length past the cap",
         {"MESSAGE sip:b SIP/2.0\r\nContent-Length: " + std::to_string(redact::LineRedactor::kBodyCap + 1) +
              "\r\n\r\nhello",
          "OPTIONS sip:b SIP/2.0\r\n\r\n"},
         {"MESSAGE sip:b SIP/2.0\r\nContent-Length: " + std::to_string(redact::LineRedactor::kBodyCap + 1) +
              "\r\n\r\n5 bytes withheld",
          "25 bytes withheld"}},
        {"Content-Length past 32 bits",
         {"MESSAGE sip:b SIP/2.0\r\nl: 4294967301\r\n\r\nhello"},
         {"MESSAGE sip:b SIP/2.0\r\nl: 4294967301\r\n\r\n5 bytes withheld"}},
        {"Content-Type line too long to read",
         {"INVITE sip:b SIP/2.0\r\n" + long_type + "\r\nl: 5\r\n\r\nv=0\r\n"},
         {"INVITE sip:b SIP/2.0\r\n" + long_type + "\r\nl: 5\r\n\r\n5 bytes withheld"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.pieces.size(), c.out.size());
        redact::LineRedactor r;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            std::string out;
            r.redact(c.pieces[i], out);
            EXPECT_EQ(out, c.out[i]) << "piece " << i;
        }
    }
}

// The recorder keeps what the redactor leaves: a body that is not text no
// longer costs the recording, and a stream closed inside a body shows nothing
// of it, the next connection under the same number starting a new message.
TEST(WireRedaction, RecordingKeepsNoBodyButSdp) {
    constexpr std::string_view kIsup =
        "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/ISUP;version=itu-t92+\r\n\r\n"
        "\x01\x00\x49\x00\x00\x03\x02\x00\x07\x04\x10\x00\x33\x63\x21\x43\x00"sv;
    Recorder r(std::array<std::uint8_t, 32>{});
    r.arrived(recording::arrival::Datagram{kPeer, kLocal, TransportId{1}, bytes(kIsup)}, Instant{1, 0});
    r.arrived(recording::arrival::Stream{TransportId{4}, bytes("MESSAGE sip:b SIP/2.0\r\nl: 40\r\n\r\nMeet me")},
              Instant{1, 1});
    r.arrived(recording::arrival::Closed{TransportId{4}}, Instant{1, 2});
    r.arrived(recording::arrival::Stream{TransportId{4}, bytes("OPTIONS sip:b SIP/2.0\r\nl: 0\r\n\r\n")},
              Instant{1, 3});
    auto rec = std::move(r).finish();
    ASSERT_TRUE(rec.has_value()) << rec.error().message();
    const auto payload = [&](std::size_t i) -> std::string_view {
        if (const auto* d = std::get_if<recording::step::Datagram>(&rec->frames.at(i).step)) return d->payload.text();
        return std::get<recording::step::Stream>(rec->frames.at(i).step).payload.text();
    };
    EXPECT_EQ(payload(0),
              "INVITE sip:b@example.com SIP/2.0\r\nContent-Type: application/ISUP;version=itu-t92+\r\n\r\n"
              "17 bytes withheld");
    EXPECT_EQ(payload(1), "MESSAGE sip:b SIP/2.0\r\nl: 40\r\n\r\n");
    EXPECT_EQ(payload(3), "OPTIONS sip:b SIP/2.0\r\nl: 0\r\n\r\n");
    const std::string text = rec->to_text();
    EXPECT_EQ(text.find("Meet me"), std::string::npos) << text;
    EXPECT_EQ(text.find("bytes withheld"), text.rfind("bytes withheld")) << "a marker for the body cut short";
}

}  // namespace
}  // namespace kelvor::replay

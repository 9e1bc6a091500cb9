#include "kelvor-core/replay/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/replay/recording.hpp"

namespace kelvor::replay {
namespace {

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

}  // namespace
}  // namespace kelvor::replay

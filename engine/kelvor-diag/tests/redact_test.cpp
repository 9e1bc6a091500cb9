// The redactor through its public operations: a table of messages that carry what a log
// must never show, each checked in both modes, then the pseudonym forms and the line rules.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-diag/redact.hpp"

namespace kelvor::diag::redact {
namespace {

crypto::Bytes key_a() {
    static const std::string k = "a pseudonym key of some length, A";
    return crypto::as_bytes(k);
}
crypto::Bytes key_b() {
    static const std::string k = "a pseudonym key of some length, B";
    return crypto::as_bytes(k);
}

std::string with_body(std::string head, std::string_view type, std::string_view body) {
    if (!type.empty()) head += "Content-Type: " + std::string(type) + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kInviteHead =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKnashds8\r\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: a84b4c76e66710@192.0.2.10\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060>\r\n";

struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> secrets;     // gone in both modes
    std::vector<std::string> identities;  // gone when pseudonymised
    std::vector<std::string> kept;        // still there when pseudonymised
    std::vector<std::string> content = {};  // a body's words: gone from both message forms
};

std::vector<Case> cases() {
    return {
        {"sdes keys",
         with_body(kInviteHead, "application/sdp",
                   "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\n"
                   "t=0 0\r\nm=audio 49170 RTP/SAVP 0\r\n"
                   "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n"
                   "k=clear:dGhlIGtleSBpbiBjbGVhcg\r\n"
                   "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"),
         {"WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", "dGhlIGtleSBpbiBjbGVhcg", "asd88fgpdd777uzjYhagZg"},
         {"alice", "Alice Liddell", "bob", "192.0.2.10"},
         {"inline:REDACTED|2^20|1:32", "k=clear:REDACTED", "a=ice-pwd:REDACTED", "biloxi.example.com"}},
        {"folded authorization",
         with_body("REGISTER sip:registrar.example.com SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKreg1\r\n"
                   "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:alice@example.com>\r\n"
                   "Call-ID: reg1\r\nCSeq: 2 REGISTER\r\n"
                   "Authorization: Digest username=\"alice\", realm=\"example.com\",\r\n"
                   " nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\",\r\n"
                   "\tresponse=\"dfe56131d1958046689d83306477ecc\"\r\n",
                   "", ""),
         {"dfe56131d1958046689d83306477ecc", "ea9c8e88df84f1cec4341ae6cbe5a359"},
         {"alice"},
         {"Authorization: REDACTED", "Content-Length: 0"}},
        {"a From that does not parse",
         with_body("OPTIONS sip:bob@example.com SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKopt\r\n"
                   "From: \"Alice Liddell <sip:alice@198.51.100.7>;tag=9\r\n"
                   "To: Bob Builder <sip:bob@example.com\r\n"
                   "Call-ID: opt1\r\nCSeq: 1 OPTIONS\r\n",
                   "", ""),
         {},
         {"Alice", "alice", "198.51.100.7", "Bob Builder", "bob@"},
         {"example.com"}},
        {"transfer and identity fields",
         with_body("REFER sip:bob@example.com SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKref\r\n"
                   "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>;tag=2\r\n"
                   "Call-ID: ref1\r\nCSeq: 3 REFER\r\n"
                   "Refer-To: \"Carol\" <sip:carol@example.com?Replaces=abc%3Bto-tag%3D1>\r\n"
                   "Referred-By: <sip:dave@example.com>\r\n"
                   "History-Info: <sip:erin@example.com>;index=1, <tel:+15551230001>;index=1.1\r\n"
                   "P-Called-Party-ID: <sip:frank@example.com>\r\n"
                   "P-Asserted-Identity: \"Grace\" <sip:grace@example.com>, <tel:+15551230002>\r\n"
                   "Identity: eyJhbGciOiJFUzI1NiJ9.eyJvcmlnIjp7InRuIjoiMTU1NTEyMzAwMDMifX0.c2ln;"
                   "info=<https://cert.example.org/cert.pem>;alg=ES256;ppt=shaken\r\n",
                   "", ""),
         {},
         {"carol", "Carol", "dave", "erin", "15551230001", "frank", "grace", "Grace", "15551230002",
          "eyJvcmlnIjp7InRuIjoiMTU1NTEyMzAwMDMifX0"},
         {"Refer-To: ", "index=1.1", "ppt=shaken"}},
        {"a MESSAGE body",
         with_body("MESSAGE sip:bob@example.com SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKmsg\r\n"
                   "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\n"
                   "Call-ID: msg1\r\nCSeq: 1 MESSAGE\r\n",
                   "text/plain", "the door code is 4711, inline:notakey"),
         {"notakey"},
         {"alice"},
         {"37 bytes withheld", "Content-Length: 17"},
         {"4711", "door code"}},
        {"a key line that is not UTF-8",
         with_body(kInviteHead, "application/sdp",
                   "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\nm=audio 49170 RTP/SAVP 0\r\n"
                   "a=crypto:1 AES_CM_128_HMAC_SHA1_80 \xff\xfeinline:c2VjcmV0IGtleSBtYXRlcmlhbCBoZXJl\xc3\r\n"
                   "a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAsAyONQ6gAAAAAJAAAAAAA\xc0\r\n"),
         {"c2VjcmV0IGtleSBtYXRlcmlhbCBoZXJl", "AQAFgM0XflABAAAAAAAAAAAAAAsAyONQ6gAAAAAJAAAAAAA"},
         {"192.0.2.10"},
         {"a=key-mgmt:mikey REDACTED"}},
        {"IPv6 literals",
         with_body("OPTIONS sip:[2001:db8::1]:5060 SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP [2001:db8::20]:5062;branch=z9hG4bKv6;received=2001:db8::21\r\n"
                   "From: <sip:alice@[2001:db8::22]>;tag=1\r\nTo: <sip:[2001:db8::1]>\r\n"
                   "Call-ID: v6@2001:db8::23\r\nCSeq: 1 OPTIONS\r\n",
                   "", ""),
         {},
         {"2001:db8::1]", "2001:db8::20", "2001:db8::21", "2001:db8::22", "2001:db8::23"},
         {"]:5062;branch=z9hG4bKv6", "]:5060 SIP/2.0"}},
    };
}

bool holds(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

TEST(Redaction, FixtureMessagesLeakNothingInEitherMode) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Redactor redactor(key_a());
        const auto redacted = redactor.redact_message(c.message);
        ASSERT_TRUE(redacted.has_value());
        const std::string stripped = strip_secrets(c.message);
        const std::string as_text = redactor.redact_text(c.message);
        const std::string stripped_text = strip_secrets_text(c.message);
        for (const std::string& s : c.secrets) {
            EXPECT_FALSE(holds(*redacted, s)) << s << "\n" << *redacted;
            EXPECT_FALSE(holds(stripped, s)) << s << "\n" << stripped;
            EXPECT_FALSE(holds(as_text, s)) << s << "\n" << as_text;
            EXPECT_FALSE(holds(stripped_text, s)) << s << "\n" << stripped_text;
        }
        for (const std::string& s : c.identities) EXPECT_FALSE(holds(*redacted, s)) << s << "\n" << *redacted;
        for (const std::string& s : c.content) {
            EXPECT_FALSE(holds(*redacted, s)) << s << "\n" << *redacted;
            EXPECT_FALSE(holds(stripped, s)) << s << "\n" << stripped;
        }
        for (const std::string& s : c.kept) EXPECT_TRUE(holds(*redacted, s)) << s << "\n" << *redacted;
    }
}

TEST(Redaction, ContentLengthCountsTheNewBody) {
    Redactor redactor(key_a());
    const Case sdes = cases().front();
    const std::string out = *redactor.redact_message(sdes.message);
    const std::size_t blank = out.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string body = out.substr(blank + 4);
    EXPECT_TRUE(holds(out, "Content-Length: " + std::to_string(body.size()) + "\r\n")) << out;
}

TEST(Redaction, UnreadableMessageIsRefusedWhole) {
    Redactor redactor(key_a());
    EXPECT_FALSE(redactor.redact_message("not a SIP message at all\r\n\r\n").has_value());
}

TEST(Redaction, SameKeySamePseudonymsAndOnlyThen) {
    Redactor one(key_a());
    Redactor two(key_a());
    Redactor other(key_b());
    const std::string first = one.identifier("alice");
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(two.identifier("alice"), first);
    EXPECT_EQ(one.identifier("alice"), first);  // from the cache, the same
    EXPECT_NE(other.identifier("alice"), first);
    EXPECT_NE(one.identifier("Alice"), first);
    EXPECT_EQ(one.ipv4({192, 0, 2, 1}), two.ipv4({192, 0, 2, 1}));
    EXPECT_NE(one.ipv4({192, 0, 2, 1}), other.ipv4({192, 0, 2, 1}));
    // Whole messages and lines agree as well.
    const std::string msg = cases()[2].message;
    EXPECT_EQ(*one.redact_message(msg), *two.redact_message(msg));
    EXPECT_EQ(one.redact_text("call from sip:alice@192.0.2.1"), two.redact_text("call from sip:alice@192.0.2.1"));
}

TEST(Redaction, IpLiteralsInFreeText) {
    Redactor r(key_a());
    const auto v4 = r.ipv4({10, 0, 0, 1});
    const std::string p4 = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
                           std::to_string(v4[3]);
    struct Row {
        std::string in;
        std::string out;
    } rows[] = {
        {"to 10.0.0.1:5060 now", "to " + p4 + ":5060 now"},
        {"SIP/2.0 at 12:30:45", "SIP/2.0 at 12:30:45"},
        {"host pbx10.0.0.1", "host pbx" + p4},
        {"no address here", "no address here"},
    };
    for (const Row& row : rows) EXPECT_EQ(r.scan_ip_literals(row.in), row.out) << row.in;
    const std::string zoned = r.scan_ip_literals("fe80::1%eth0");
    EXPECT_FALSE(holds(zoned, "fe80::1%"));
    EXPECT_TRUE(zoned.ends_with("%eth0")) << zoned;
}

TEST(Redaction, FieldRules) {
    Redactor r(key_a());
    const std::string msg = "REGISTER sip:example.com SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                            "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\n"
                            "Call-ID: c1\r\nCSeq: 1 REGISTER\r\nContact: *\r\n"
                            "Proxy-Authorization: Bearer eyJzZWNyZXQiOiJ0b2tlbiJ9\r\n"
                            "X-Upstream-Authorization: Bearer dXBzdHJlYW0tdG9rZW4\r\n"
                            "Content-Length: 0\r\n\r\n";
    const std::string out = *r.redact_message(msg);
    EXPECT_TRUE(holds(out, "Contact: *\r\n")) << out;
    EXPECT_TRUE(holds(out, "Proxy-Authorization: REDACTED\r\n")) << out;
    // A field of its own name that ends like a credential field is one, as in free text.
    EXPECT_TRUE(holds(out, "X-Upstream-Authorization: REDACTED\r\n")) << out;
    EXPECT_FALSE(holds(out, "dXBzdHJlYW0tdG9rZW4")) << out;
    EXPECT_TRUE(holds(out, ";tag=1")) << out;
    EXPECT_TRUE(holds(out, "sip:" + r.identifier("alice") + "@example.com")) << out;
}

// An address that does not parse, with a quote out of step: the credential it holds
// would fall between two quoted strings and pass as plain text.
TEST(Redaction, AnUnreadableAddressKeepsNothingFromACredentialMarkerOn) {
    Redactor r(key_a());
    const std::string msg = "REGISTER sip:example.com SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                            "From:2\"ax@example~.com>;_Authorization: Digest username=\"u\", "
                            "response=\"Hq7dLm2xVb9sKp4W\"\r\n"
                            "To: <sip:alice@example.com>\r\nCall-ID: c1\r\nCSeq: 1 REGISTER\r\n"
                            "Content-Length: 0\r\n\r\n";
    const auto out = r.redact_message(msg);
    ASSERT_TRUE(out);
    EXPECT_FALSE(holds(*out, "Hq7dLm2xVb9sKp4W")) << *out;
    EXPECT_TRUE(holds(*out, "REDACTED")) << *out;
}

TEST(Redaction, KeyLines) {
    struct Row {
        const char* in;
        std::optional<std::string> out;
    } rows[] = {
        {"k=prompt\r\n", std::nullopt},
        {"k=clear:secret\r\n", "k=clear:REDACTED\r\n"},
        {"k=secret\n", "k=REDACTED\n"},
        {"  a=ice-pwd:whatever follows\r\n", "  a=ice-pwd:REDACTED\r\n"},
        {"a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline:KEY1|2^31|1:4;inline:KEY2", 
         "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline:REDACTED|2^31|1:4;inline:REDACTED"},
        {"a=rtpmap:0 PCMU/8000\r\n", std::nullopt},
        // A credential header run into a key token: the marker straddles the token's end.
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x-Proxy-Authorization: Bearer S3CR3T\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\r\n"},
        {"k", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(strip_key_line(row.in), row.out) << row.in;
}

TEST(Redaction, TraceModeKeepsPeopleAndStripsPasswords) {
    const std::string line = "dialling sip:alice:hunter2@192.0.2.10:5070 for alice\n";
    const std::string stripped = strip_secrets_text(line);
    EXPECT_EQ(stripped, "dialling sip:alice:REDACTED@192.0.2.10:5070 for alice\n");
    std::string out;
    strip_uri_passwords("<SIPS:bob:pw@h> sip:carol@h", out);
    EXPECT_EQ(out, "<SIPS:bob:REDACTED@h> sip:carol@h");
}

TEST(Redaction, FreeTextLines) {
    Redactor r(key_a());
    const std::string text = "Authorization: Digest username=\"alice\",\n"
                             "  response=\"0123456789abcdef\"\n"
                             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S3CR3T|2^20\n"
                             "from tel:+15551234567;phone-context=x and sip:bob@example.com\n";
    const std::string out = r.redact_text(text);
    EXPECT_EQ(out, "Authorization: REDACTED\n"
                   "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\n"
                   "from tel:" + r.identifier("+15551234567") + ";phone-context=x and sip:" + r.identifier("bob") +
                       "@example.com\n");
    const std::string trace = strip_secrets_text(text);
    EXPECT_FALSE(holds(trace, "0123456789abcdef"));
    EXPECT_FALSE(holds(trace, "S3CR3T"));
    EXPECT_TRUE(holds(trace, "sip:bob@example.com"));
}

TEST(Redaction, HeaderNameThatIsNoTokenIsLeftOut) {
    Redactor r(key_a());
    const std::string msg = "OPTIONS sip:example.com SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                            "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\n"
                            "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\nX(Bad): v\r\nContent-Length: 0\r\n\r\n";
    // "X(Bad)" is no token, so the message does not read: it is withheld whole rather than
    // passed on with that field in it.
    const auto out = r.redact_message(msg);
    EXPECT_FALSE(out.has_value()) << *out;
}


TEST(Redaction, ALineAfterACredentialThatIsNoFieldOfItsOwnGoesWithIt) {
    // A folded field whose continuation lost its leading blank (as SIPp writes one): no
    // reader can tell where the credential ends, so the line goes with it.
    const std::string msg = "OPTIONS sip:ffi@127.0.0.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
                            "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\n"
                            "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
                            "Authorization: Digest username=\"sipp\", realm=\"ffi\",\r\n"
                            "response=\"6629fae49393a05397450978507c4ef1\"\r\n"
                            "Content-Length: 0\r\n\r\n";
    Redactor r(key_a());
    const auto redacted = r.redact_message(msg);
    const std::string stripped = strip_secrets(msg);
    if (redacted) {
        EXPECT_FALSE(holds(*redacted, "6629fae4")) << *redacted;
    }
    EXPECT_FALSE(holds(stripped, "6629fae4")) << stripped;
    EXPECT_TRUE(holds(stripped, "Authorization: REDACTED\r\nContent-Length: 0\r\n")) << stripped;

}

}  // namespace
}  // namespace kelvor::diag::redact

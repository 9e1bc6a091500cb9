// Requests the endpoint cannot read or refuses as malformed: the stateless 400 and
// 513 answers with their reason phrases, the drops, and the RFC 4475 torture
// messages judged at the endpoint.
#include <gtest/gtest.h>

#include "peer.hpp"

namespace kelvor::inbound_test {
namespace {

using K = HeaderName::Known;

const char* kHead =
    "OPTIONS sip:bob@192.0.2.10 SIP/2.0\n"
    "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-u1\n"
    "From: <sip:alice@example.net>;tag=a1\n"
    "To: <sip:bob@example.com>\n"
    "Call-ID: unread-1\n"
    "CSeq: 1 OPTIONS\n";

struct Expect {
    std::uint16_t status;
    std::string reason;
};

// Sends the bytes and gives the one answer, or none.
std::optional<Expect> answer_to(Peer& p, std::string bytes) {
    auto r = p.raw_udp(std::move(bytes));
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_EQ(r.error().kind, ReceiveError::Kind::Parse);
    }
    EXPECT_TRUE(p.events().empty());
    auto sent = p.sent();
    if (sent.empty()) return std::nullopt;
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]->to_tag().empty());
    EXPECT_EQ(sent[0]->header(K::CallId), "unread-1");
    return Expect{sent[0]->status(), sent[0]->reason()};
}

TEST(Unreadable, EachParseErrorGetsItsStatusAndReasonPhrase) {
    EndpointConfig c = Peer::quiet();
    c.message_limits.max_message_bytes = 2000;
    c.message_limits.max_header_value_bytes = 100;
    c.message_limits.max_headers = 8;
    const std::string head = crlf(kHead);
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t status;
        std::string reason;
    } cases[] = {
        {"bad header line", head + "No colon here\r\nContent-Length: 0\r\n\r\n", 400, "Malformed Header Line"},
        {"unterminated", head + "Content-Length: 0\r\n", 400, "Headers Not Terminated"},
        {"body truncated", head + "Content-Length: 50\r\n\r\nshort", 400, "Content-Length Exceeds Message"},
        {"conflicting", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400, "Conflicting Content-Length"},
        {"value too long", head + "Subject: " + std::string(101, 's') + "\r\nContent-Length: 0\r\n\r\n", 400,
         "Subject Too Long (limit 100 bytes)"},
        {"odd name too long", head + "X%y: " + std::string(101, 's') + "\r\nContent-Length: 0\r\n\r\n", 400,
         "Header Too Long (limit 100 bytes)"},
        {"too many", head + "A: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 0\r\n\r\n", 400,
         "Too Many Header Fields (limit 8)"},
        {"too large", head + "Content-Length: 2000\r\n\r\n" + std::string(2000, 'b'), 513,
         "Message Too Large (limit 2000 bytes)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Peer p(c);
        auto got = answer_to(p, k.bytes);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, k.status);
        EXPECT_EQ(got->reason, k.reason);
        EXPECT_EQ(p.ep.counters().unreadable_messages, 1u);
    }
}

TEST(Unreadable, DiagnosticsCarryTheSizeThatBrokeALimit) {
    EndpointConfig c = Peer::quiet();
    c.message_limits.max_message_bytes = 1000;
    c.message_limits.max_header_value_bytes = 100;
    Peer p(c);
    const std::string big = crlf(kHead) + "Content-Length: 1200\r\n\r\n" + std::string(1200, 'b');
    ASSERT_TRUE(answer_to(p, big));
    const std::string too_long = crlf(kHead) + "Subject:  " + std::string(150, 's') + " \r\n\tmore\r\n\r\n";
    ASSERT_TRUE(answer_to(p, too_long));
    const auto* rec = p.ep.call_record("unread-1");
    ASSERT_TRUE(rec);
    std::vector<diag::Decision::Size> sizes;
    for (const auto& d : rec->decisions()) {
        EXPECT_EQ(d.reason, diag::Reason::RequestRefusedUnreadable);
        if (d.size) sizes.push_back(*d.size);
    }
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0].size, big.size());
    EXPECT_EQ(sizes[0].limit, 1000u);
    EXPECT_EQ(sizes[1].size, 150u + 1 + 2 + 1 + 4);  // the value with its fold, trimmed
    EXPECT_EQ(sizes[1].limit, 100u);
}

TEST(Unreadable, WhatCannotBeAnsweredIsDropped) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"broken ACK", crlf("ACK sip:bob@192.0.2.10 SIP/2.0\n"
                            "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-u1\n"
                            "From: <sip:alice@example.net>;tag=a1\nTo: <sip:bob@example.com>;tag=b\n"
                            "Call-ID: unread-1\nCSeq: 1 ACK\nContent-Length: 50\n\n")},
        {"broken response", crlf("SIP/2.0 200 OK\n"
                                 "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK-x\n"
                                 "Call-ID: unread-1\nCSeq: 1 OPTIONS\nContent-Length: 50\n\n")},
        {"stray CR in Via", "OPTIONS sip:bob@192.0.2.10 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 198.51.100.7\r5070;branch=z9hG4bK-u1\r\n"
                            "From: <sip:a@example.net>;tag=a1\r\nTo: <sip:b@example.com>\r\n"
                            "Call-ID: unread-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 50\r\n\r\n"},
        {"Via too long", "OPTIONS sip:bob@192.0.2.10 SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-" + std::string(200, 'v') + "\r\n"
                         "From: <sip:a@example.net>;tag=a1\r\nTo: <sip:b@example.com>\r\n"
                         "Call-ID: unread-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 50\r\n\r\n"},
        {"no Via", crlf("OPTIONS sip:bob@192.0.2.10 SIP/2.0\nFrom: <sip:a@example.net>;tag=a1\n"
                        "To: <sip:b@example.com>\nCall-ID: unread-1\nCSeq: 1 OPTIONS\nContent-Length: 50\n\n")},
        {"broken start line", crlf("OPTIONS\nVia: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-u1\n\n")},
        {"only line ends", "\r\n\r\n"},
    };
    EndpointConfig c = Peer::quiet();
    c.message_limits.max_header_value_bytes = 120;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Peer p(c);
        int hooked = 0;
        p.ep.set_message_hook([&](const HookedMessage&) {
            ++hooked;
            return Verdict::keep();
        });
        EXPECT_FALSE(answer_to(p, k.bytes));
        EXPECT_EQ(p.ep.counters().unreadable_messages, 1u);
        EXPECT_EQ(hooked, std::string_view(k.name) == "only line ends" ? 0 : 1);
    }
}

TEST(Unreadable, AnsweredWhereTheViaSays) {
    Peer p;
    // rport: to the source address and port of the packet.
    const std::string rport = crlf("OPTIONS sip:bob@192.0.2.10 SIP/2.0\n"
                                   "Via: SIP/2.0/UDP 198.51.100.7:7000;branch=z9hG4bK-u1;rport\n"
                                   "From: <sip:a@example.net>;tag=a1\nTo: <sip:b@example.com>\n"
                                   "Call-ID: unread-1\nCSeq: 1 OPTIONS\nContent-Length: 50\n\n");
    ASSERT_FALSE(p.raw_udp(rport));
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->destination, Peer::far());
    // Without rport: the Via's port.
    std::string plain = rport;
    plain.replace(plain.find(";rport"), 6, "");
    ASSERT_FALSE(p.raw_udp(plain));
    sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->destination, v4(198, 51, 100, 7, 7000));
}

TEST(Malformed, ValidationFailuresGetBadAndTheFieldName) {
    Peer p;
    ASSERT_TRUE(p.udp("OPTIONS sip:bob@192.0.2.10 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-m1\n"
                      "Via: garbage\n"
                      "From: <sip:a@example.net>;tag=a1\nTo: <sip:b@example.com>\n"
                      "Call-ID: m-1\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n"));
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->status(), 400);
    EXPECT_EQ(sent[0]->reason(), "Bad Via");
    EXPECT_FALSE(sent[0]->to_tag().empty());
    EXPECT_TRUE(p.events().empty());
    EXPECT_EQ(p.ep.transactions().server_count(), 0u);  // stateless
    // The same as an ACK gets nothing.
    ASSERT_TRUE(p.udp("ACK sip:bob@192.0.2.10 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-m2\n"
                      "Via: garbage\n"
                      "From: <sip:a@example.net>;tag=a1\nTo: <sip:b@example.com>;tag=x\n"
                      "Call-ID: m-1\nCSeq: 1 ACK\nContent-Length: 0\n\n"));
    EXPECT_TRUE(p.sent().empty());
}

// RFC 4475 section 3.1.2 and 3.3 messages the endpoint itself must judge. The
// bodies are left out (Content-Length adjusted) where they do not bear on the case.
TEST(Rfc4475Endpoint, TortureMessagesGetTheirReasonPhrases) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Expect> answer;  // none: dropped
    } cases[] = {
        {"badinv01: extraneous separators in Via",
         "INVITE sip:user@example.com SIP/2.0\n"
         "To: sip:j.user@example.com\n"
         "From: sip:caller@example.net;tag=134161461246\n"
         "Max-Forwards: 7\n"
         "Call-ID: badinv01.0ha0isndaksdjasdf3234nas\n"
         "CSeq: 8 INVITE\n"
         "Via: SIP/2.0/UDP 192.0.2.15;;,;,,\n"
         "Contact: \"Joe\" <sip:joe@example.org>;;;;\n"
         "Content-Length: 0\n"
         "\n",
         Expect{400, "Bad Via"}},
        {"clerr: Content-Length larger than the message",
         "INVITE sip:user@example.com SIP/2.0\n"
         "Max-Forwards: 80\n"
         "To: sip:j.user@example.com\n"
         "From: sip:caller@example.net;tag=93942939o2\n"
         "Contact: <sip:caller@hungry.example.net>\n"
         "Call-ID: clerr.0ha0isndaksdjweiafasdk3\n"
         "CSeq: 8 INVITE\n"
         "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bK-39234-23523\n"
         "Content-Type: application/sdp\n"
         "Content-Length: 9999\n"
         "\n"
         "v=0\n",
         Expect{400, "Content-Length Exceeds Message"}},
        {"mcl01: conflicting Content-Length",
         "OPTIONS sip:user@example.com SIP/2.0\n"
         "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bK293423\n"
         "To: sip:user@example.com\n"
         "From: sip:other@example.net;tag=3923942\n"
         "Call-ID: mcl01.fhn2323orihawfdoa3o4r52o3irsdf\n"
         "CSeq: 15932 OPTIONS\n"
         "Content-Length: 13\n"
         "Max-Forwards: 60\n"
         "Content-Length: 5\n"
         "Content-Type: text/plain\n"
         "\n"
         "There's no way to know how many octets are supposed to be here.\n",
         Expect{400, "Conflicting Content-Length"}},
        {"ncl: negative Content-Length",
         "INVITE sip:user@example.com SIP/2.0\n"
         "Max-Forwards: 254\n"
         "To: sip:j.user@example.com\n"
         "From: sip:caller@example.net;tag=32394234\n"
         "Call-ID: ncl.0ha0isndaksdj2193423r542w35\n"
         "CSeq: 0 INVITE\n"
         "Via: SIP/2.0/UDP 192.0.2.53;branch=z9hG4bKkdjuw\n"
         "Contact: <sip:caller@example53.example.net>\n"
         "Content-Type: application/sdp\n"
         "Content-Length: -999\n"
         "\n",
         Expect{400, "Malformed Header Line"}},
        {"scalar02: CSeq out of range",
         "REGISTER sip:example.com SIP/2.0\n"
         "Via: SIP/2.0/UDP host129.example.com;branch=z9hG4bK342sdfoi3\n"
         "To: <sip:user@example.com>\n"
         "From: <sip:user@example.com>;tag=239232jh3\n"
         "CSeq: 36893488147419103232 REGISTER\n"
         "Call-ID: scalar02.23o0pd9vanlq3wnrlnewofjas9ui32\n"
         "Max-Forwards: 300\n"
         "Contact: <sip:user@host129.example.com>\n"
         "  ;expires=280297596632815\n"
         "Content-Length: 0\n"
         "\n",
         Expect{400, "Bad CSeq"}},
        {"mismatch01: CSeq method differs from the request line",
         "OPTIONS sip:user@example.com SIP/2.0\n"
         "To: sip:j.user@example.com\n"
         "From: sip:caller@example.net;tag=34525\n"
         "Max-Forwards: 6\n"
         "Call-ID: mismatch01.dj0234sxdfl3\n"
         "CSeq: 8 INVITE\n"
         "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\n"
         "l: 0\n"
         "\n",
         Expect{400, "Bad CSeq"}},
        {"insuf: missing Call-ID, From and To",
         "INVITE sip:user@example.com SIP/2.0\n"
         "CSeq: 193942 INVITE\n"
         "Via: SIP/2.0/UDP 192.0.2.95;branch=z9hG4bKkdj.insuf\n"
         "l: 0\n"
         "\n",
         Expect{400, "Bad Call-ID"}},
        {"multi01: repeated single-value fields",
         "INVITE sip:user@company.com SIP/2.0\n"
         "Contact: <sip:caller@host25.example.net>\n"
         "Via: SIP/2.0/UDP 192.0.2.25;branch=z9hG4bKkdjuw\n"
         "Max-Forwards: 70\n"
         "CSeq: 5 INVITE\n"
         "Call-ID: multi01.98asdh@192.0.2.1\n"
         "CSeq: 59 INVITE\n"
         "Call-ID: multi01.98asdh@192.0.2.2\n"
         "From: sip:caller@example.com;tag=3413415\n"
         "To: sip:user@example.com\n"
         "To: sip:other@example.net\n"
         "From: sip:caller@example.net;tag=2923420123\n"
         "l: 0\n"
         "Contact: <sip:caller@host36.example.net>\n"
         "Max-Forwards: 5\n"
         "\n",
         Expect{400, "Bad Call-ID"}},
        {"multi01 with one Call-ID: the repeated CSeq",
         "INVITE sip:user@company.com SIP/2.0\n"
         "Contact: <sip:caller@host25.example.net>\n"
         "Via: SIP/2.0/UDP 192.0.2.25;branch=z9hG4bKkdjuw\n"
         "CSeq: 5 INVITE\n"
         "Call-ID: multi01.98asdh@192.0.2.1\n"
         "CSeq: 59 INVITE\n"
         "From: sip:caller@example.com;tag=3413415\n"
         "To: sip:user@example.com\n"
         "l: 0\n"
         "\n",
         Expect{400, "Bad CSeq"}},
        {"quotbal: unterminated quoted display name",
         "INVITE sip:user@example.com SIP/2.0\n"
         "To: \"Mr. J. User <sip:j.user@example.com>\n"
         "From: sip:caller@example.net;tag=93334\n"
         "Max-Forwards: 10\n"
         "Call-ID: quotbal.aksdj\n"
         "Contact: <sip:caller@host59.example.net>\n"
         "CSeq: 8 INVITE\n"
         "Via: SIP/2.0/UDP 192.0.2.59:5050;branch=z9hG4bKkdjuw39234\n"
         "l: 0\n"
         "\n",
         Expect{400, "Bad To"}},
        {"scalarlg: a response is never answered",
         "SIP/2.0 503 Service Unavailable\n"
         "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bKzzxdiwo34sw;received=192.0.2.129\n"
         "To: <sip:user@example.com>\n"
         "From: <sip:other@example.net>;tag=2easdjfejw\n"
         "CSeq: 9292394834772304023312 OPTIONS\n"
         "Call-ID: scalarlg.noase0of0234hn2qofoaf0232aewf2394r\n"
         "Content-Length: 0\n"
         "\n",
         std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Peer p;
        (void)p.udp(k.text);
        auto sent = p.sent();
        EXPECT_TRUE(p.events().empty());
        if (!k.answer) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->status(), k.answer->status);
        EXPECT_EQ(sent[0]->reason(), k.answer->reason);
        EXPECT_EQ(p.ep.transactions().server_count(), 0u);
    }
}

}  // namespace
}  // namespace kelvor::inbound_test

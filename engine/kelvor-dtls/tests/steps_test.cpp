// The ordered checks of the hello steps: one altered hello per case, the first
// failing check decides the failure kind.
#include <gtest/gtest.h>

#include <functional>

#include "kelvor-dtls/messages.hpp"
#include "kelvor-dtls/record.hpp"
#include "support.hpp"

namespace kelvor::dtls::test {
namespace {

// Puts altered handshake messages in front of a DTLS connection and checks which failure kind, if
// any, it reports. Three of the tables build a message or flight that passes, let a case's alter
// function spoil it, wrap it as plaintext records and hand it to one end of a Pair. The last table
// runs a full handshake instead and rewrites one message on its way to the server. Every case gets
// a new Pair, so no connection state carries over between cases. An empty kind means that the
// handshake has to go on.
Bytes handshake_record(std::uint8_t type, std::uint16_t message_seq, View body, std::uint64_t record_seq = 0) {
    Bytes msg, rec;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns Bytes.
    EXPECT_TRUE(encode_message(type, message_seq, body, msg));
    EXPECT_TRUE(encode_plaintext(kHandshake, 254, 253, 0, record_seq, msg, rec));
    return rec;
}

// The start for the server's cases. It has to pass every check unaltered, which the "acceptable"
// case asserts; otherwise a case could fail for a reason other than its own change. Both suites
// are listed so that dropping the ECDSA one leaves a hello that still offers something.
ClientHello base_client_hello() {
    ClientHello h;
    h.random.fill(0x21);
    h.cipher_suites = {kEcdheEcdsaAes128Gcm, kEcdheRsaAes128Gcm};
    h.compression_methods = {0};
    h.extensions = client::offered({8, 7, 1, 2});
    return h;
}

// Copies the list in order and leaves out one type. A type that is not in the list gives an equal
// copy, so a case built on it would alter nothing.
Extensions without(const Extensions& e, std::uint16_t type) {
    Extensions out;
    for (const auto& x : e.list())
        if (extension_type(x) != type) (void)out.push(x);
    return out;
}

// Swaps an extension in its place, so order and count stay as they were. Nothing is appended when
// the list has no extension of that type: the result is then a plain copy.
Extensions replaced(const Extensions& e, Extension with) {
    Extensions out;
    const auto t = extension_type(with);
    for (const auto& x : e.list()) (void)out.push(extension_type(x) == t ? with : x);
    return out;
}

TEST(ServerHelloStep, NegotiationTable) {
    struct Case {
        const char* name;
        std::function<void(ClientHello&)> alter;
        std::optional<FailureKind> kind;  // none: the server's flight goes out
    };
    const Case cases[] = {
        {"acceptable", [](ClientHello&) {}, std::nullopt},
        {"DTLS 1.0", [](ClientHello& h) { h.version_minor = 255; }, FailureKind::ProtocolVersion},
        {"TLS version", [](ClientHello& h) { h.version_major = 3; }, FailureKind::ProtocolVersion},
        {"RSA suite only", [](ClientHello& h) { h.cipher_suites = {kEcdheRsaAes128Gcm}; },
         FailureKind::NoCommonAlgorithm},
        {"no null compression", [](ClientHello& h) { h.compression_methods = {1}; }, FailureKind::IllegalParameter},
        {"no extensions", [](ClientHello& h) { h.extensions.reset(); }, FailureKind::HandshakeFailure},
        {"no extended master secret", [](ClientHello& h) { h.extensions = without(*h.extensions, 23); },
         FailureKind::HandshakeFailure},
        {"renegotiated connection", [](ClientHello& h) {
             // On a first handshake renegotiation_info has to carry an empty value, so any bytes
             // in it claim an earlier connection.
             h.extensions = replaced(*h.extensions, ext::RenegotiationInfo{{1, 2}});
         }, FailureKind::RenegotiationRefused},
        {"other group", [](ClientHello& h) { h.extensions = replaced(*h.extensions, ext::SupportedGroups{{24}}); },
         FailureKind::NoCommonAlgorithm},
        {"no supported groups", [](ClientHello& h) { h.extensions = without(*h.extensions, 10); }, std::nullopt},
        {"RSA signatures only", [](ClientHello& h) {
             // The pair is hash, then signature: {4, 1} is SHA-256 with RSA, which an ECDSA key
             // cannot produce.
             h.extensions = replaced(*h.extensions, ext::SignatureAlgorithms{{{4, 1}}});
         }, FailureKind::NoCommonAlgorithm},
        {"no signature algorithms", [](ClientHello& h) { h.extensions = without(*h.extensions, 13); },
         FailureKind::NoCommonAlgorithm},
        {"compressed points only", [](ClientHello& h) { h.extensions = replaced(*h.extensions, ext::EcPointFormats{{1}}); },
         FailureKind::IllegalParameter},
        {"no use_srtp", [](ClientHello& h) { h.extensions = without(*h.extensions, 14); }, FailureKind::NoSrtpProfile},
        {"unknown profile", [](ClientHello& h) { h.extensions = replaced(*h.extensions, ext::UseSrtp{{5}, {}}); },
         FailureKind::NoSrtpProfile},
        // Version is checked before suites, suites before extensions.
        {"old version and RSA only", [](ClientHello& h) {
             // Two faults at once show the order: the suites alone would give NoCommonAlgorithm,
             // so getting ProtocolVersion proves that the version was looked at first.
             h.version_minor = 255;
             h.cipher_suites = {kEcdheRsaAes128Gcm};
         }, FailureKind::ProtocolVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the cookie exchange on, the first hello would be answered by a request for a cookie
        // and the checks under test would not be reached.
        Pair p({}, [](Config& s) { s.cookie_exchange = false; });
        ClientHello h = base_client_hello();
        c.alter(h);
        Bytes body;
        ASSERT_TRUE(h.encode(body));
        // Record number 5 and not 0, so that the check on the flight's number below cannot pass
        // merely because the server counts from zero.
        p.server->handle_datagram(handshake_record(1, 0, body, 5), addr("c"), at_ms(0));
        auto out = Pair::drain(*p.server);
        // Both outcomes send something, an alert or the server's flight. ASSERT stops here on
        // silence, because out[0] is read next.
        ASSERT_FALSE(out.empty());
        auto first = Record::parse(out[0]);
        if (c.kind) {
            EXPECT_EQ(p.server->state(), ConnectionState::Failed);
            EXPECT_EQ(kind_of(*p.server), *c.kind);
            EXPECT_EQ(first->first.header.content_type, kAlert);
        } else {
            EXPECT_EQ(p.server->state(), ConnectionState::Handshaking);
            EXPECT_EQ(first->first.header.sequence_number, 5u);  // the flight repeats the hello's number
            // Message type 2 is ServerHello, the first message of the flight.
            EXPECT_EQ(Fragment::parse(first->first.fragment)->first.msg_type, 2);
        }
    }
}

TEST(ServerHelloStep, HelloRecordNumberLimit) {
    // Record numbers have 48 bits, and the server goes on from the hello's number, so a high one
    // uses up the server's own range. The bound is half of it: 140737488355328 is accepted and
    // 140737488355329 is refused.
    for (std::uint64_t seq : {(std::uint64_t{1} << 47), (std::uint64_t{1} << 47) + 1}) {
        Pair p({}, [](Config& s) { s.cookie_exchange = false; });
        Bytes body;
        ASSERT_TRUE(base_client_hello().encode(body));
        p.server->handle_datagram(handshake_record(1, 0, body, seq), addr("c"), at_ms(0));
        if (seq == (std::uint64_t{1} << 47)) {
            EXPECT_EQ(p.server->state(), ConnectionState::Handshaking);
        } else {
            EXPECT_EQ(kind_of(*p.server), FailureKind::IllegalParameter);
        }
    }
}

// These two hellos must leave no trace: no alert, no event and no change of state. An
// unauthenticated datagram thus cannot end a server that is still waiting, unlike the client,
// which fails with Decode on a ServerHello it cannot parse.
TEST(ServerHelloStep, HelloThatDoesNotParseOrUsesTheLastNumberIsIgnored) {
    Pair p({}, [](Config& s) { s.cookie_exchange = false; });
    Bytes body;
    ASSERT_TRUE(base_client_hello().encode(body));
    // The message header gives the length of the shortened body, so the message is whole and only
    // its content breaks off. Version and random take 34 bytes; with no session id or cookie set,
    // the suite list runs to byte 42 and the cut at 40 falls inside it.
    p.server->handle_datagram(handshake_record(1, 0, View(body).first(40), 1), addr("c"), at_ms(0));
    // This body is a good hello; what rules it out is message number 65535, the largest in 16
    // bits, after which no next number exists. The record number differs from the one before, so
    // it is not taken for a replay.
    p.server->handle_datagram(handshake_record(1, 65535, body, 2), addr("c"), at_ms(0));
    EXPECT_TRUE(Pair::drain(*p.server).empty());
    EXPECT_FALSE(p.server->poll_event());
    EXPECT_EQ(p.server->state(), ConnectionState::Handshaking);
}

// An answer that the client accepts as it stands: one SRTP profile, 7, which the configurations in
// both client tables offer, and an empty MKI. The cases below change one field or extension of it.
ServerHello base_server_hello() {
    ServerHello sh;
    sh.random.fill(0x31);
    sh.cipher_suite = kEcdheEcdsaAes128Gcm;
    Extensions e;
    (void)e.push(ext::RenegotiationInfo{});
    (void)e.push(ext::ExtendedMasterSecret{});
    (void)e.push(ext::UseSrtp{{7}, {}});
    (void)e.push(ext::EcPointFormats{{0}});
    sh.extensions = e;
    return sh;
}

TEST(ClientHelloStep, ServerHelloTable) {
    struct Case {
        const char* name;
        std::function<void(ServerHello&)> alter;
        std::optional<FailureKind> kind;
    };
    const Case cases[] = {
        {"acceptable", [](ServerHello&) {}, std::nullopt},
        {"DTLS 1.0", [](ServerHello& h) { h.version_minor = 255; }, FailureKind::ProtocolVersion},
        {"unknown suite", [](ServerHello& h) { h.cipher_suite = 0xC030; }, FailureKind::IllegalParameter},
        {"compression", [](ServerHello& h) { h.compression_method = 1; }, FailureKind::IllegalParameter},
        {"server_name", [](ServerHello& h) { (void)h.extensions->push(ext::Unrecognised{0, {}}); },
         FailureKind::UnsupportedExtension},
        {"no extensions", [](ServerHello& h) { h.extensions.reset(); }, FailureKind::HandshakeFailure},
        {"no extended master secret", [](ServerHello& h) { h.extensions = without(*h.extensions, 23); },
         FailureKind::HandshakeFailure},
        {"renegotiated connection", [](ServerHello& h) {
             // A value in renegotiation_info refers to an earlier connection, and this client has
             // none.
             h.extensions = replaced(*h.extensions, ext::RenegotiationInfo{{9}});
         }, FailureKind::RenegotiationRefused},
        {"compressed points", [](ServerHello& h) { h.extensions = replaced(*h.extensions, ext::EcPointFormats{{1}}); },
         FailureKind::IllegalParameter},
        {"no use_srtp", [](ServerHello& h) { h.extensions = without(*h.extensions, 14); }, FailureKind::NoSrtpProfile},
        {"two profiles", [](ServerHello& h) { h.extensions = replaced(*h.extensions, ext::UseSrtp{{7, 1}, {}}); },
         FailureKind::IllegalParameter},
        {"profile not offered", [](ServerHello& h) { h.extensions = replaced(*h.extensions, ext::UseSrtp{{2}, {}}); },
         FailureKind::IllegalParameter},
        {"with an MKI", [](ServerHello& h) { h.extensions = replaced(*h.extensions, ext::UseSrtp{{7}, {1}}); },
         FailureKind::IllegalParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Offering both 7 and 1 matters for "two profiles": each of them was offered, so the
        // answer can fail only for naming more than one. Profile 2 is left out for the "profile
        // not offered" case.
        Pair p([](Config& cfg) { cfg.srtp_profiles = {7, 1}; }, {});
        p.client->start(at_ms(0));
        // The client has to have sent its hello before it can take an answer; the hello itself is
        // of no use here and is dropped.
        Pair::drain(*p.client);
        ServerHello sh = base_server_hello();
        c.alter(sh);
        Bytes body;
        ASSERT_TRUE(sh.encode(body));
        p.client->handle_datagram(handshake_record(2, 0, body), addr("s"), at_ms(1));
        if (c.kind) {
            EXPECT_EQ(kind_of(*p.client), *c.kind);
        } else {
            EXPECT_EQ(p.client->state(), ConnectionState::Handshaking);
            // A good ServerHello by itself reports nothing, as the rest of the server's flight is
            // still to come.
            EXPECT_FALSE(p.client->poll_event());
        }
    }
    // Any other first message is unexpected.
    Pair p;
    p.client->start(at_ms(0));
    // Type 14 is ServerHelloDone, which has an empty body, so the message is well formed and only
    // its place is wrong.
    p.client->handle_datagram(handshake_record(14, 0, {}), addr("s"), at_ms(1));
    EXPECT_EQ(kind_of(*p.client), FailureKind::UnexpectedMessage);
    // A message that does not parse fails with Decode and the parser's code.
    Pair q;
    q.client->start(at_ms(0));
    // Ten bytes end inside the random, since version and random alone need 34.
    q.client->handle_datagram(handshake_record(2, 0, Bytes(10, 0)), addr("s"), at_ms(1));
    EXPECT_EQ(failure_of(*q.client), (Failure{FailureKind::Decode, static_cast<std::uint8_t>(DtlsError::Truncated)}));
}


// A crafted server flight after an acceptable ServerHello: the client's checks
// at ServerKeyExchange, CertificateRequest and ServerHelloDone.
TEST(ClientHelloStep, ServerFlightTable) {
    // The defaults describe a flight the client accepts; a case changes one of them and the loop
    // below builds the messages from the result.
    struct Flight {
        std::uint16_t curve = kSecp256r1;
        SignatureAndHash algorithm{4, 3};
        bool sign_right_content = true;
        bool bad_point = false;
        // 64 is ecdsa_sign and 1 is rsa_sign, so the case that keeps only 1 leaves the client's
        // ECDSA key without a use.
        Bytes certificate_types{64, 1};
        std::vector<SignatureAndHash> requested{{4, 3}, {4, 1}};
        bool skip_request = false;
    };
    struct Case {
        const char* name;
        std::function<void(Flight&)> alter;
        std::optional<FailureKind> kind;  // none: the client sends its final flight
    };
    const Case cases[] = {
        {"acceptable", [](Flight&) {}, std::nullopt},
        {"other curve", [](Flight& f) { f.curve = 24; }, FailureKind::IllegalParameter},
        {"RSA algorithm for an ECDSA key", [](Flight& f) { f.algorithm = {4, 1}; }, FailureKind::IllegalParameter},
        {"SHA-1", [](Flight& f) { f.algorithm = {2, 3}; }, FailureKind::IllegalParameter},
        {"signature over other bytes", [](Flight& f) { f.sign_right_content = false; }, FailureKind::BadSignature},
        {"no ecdsa_sign type", [](Flight& f) { f.certificate_types = {1}; }, FailureKind::NoCommonAlgorithm},
        {"no SHA-256 with ECDSA", [](Flight& f) { f.requested = {{4, 1}}; }, FailureKind::NoCommonAlgorithm},
        {"no certificate request", [](Flight& f) { f.skip_request = true; }, FailureKind::CertificateMissing},
        {"point off the curve", [](Flight& f) { f.bad_point = true; }, FailureKind::IllegalParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flight f;
        c.alter(f);
        Pair p([](Config& cfg) { cfg.srtp_profiles = {7}; }, {});
        p.client->start(at_ms(0));
        auto hello = Pair::drain(*p.client);
        // The server's signature covers both randoms, so the client's has to be read back from the
        // hello it sent, through record, fragment and message.
        const auto client_random = ClientHello::parse(Fragment::parse(Record::parse(hello[0])->first.fragment)->first.bytes)->random;
        ServerHello sh = base_server_hello();
        Bytes body, datagram;
        ASSERT_TRUE(sh.encode(body));
        // Appends one message as a record of its own, with the message number doubling as the
        // record number, so the whole flight arrives in one datagram.
        auto add = [&](std::uint8_t type, std::uint16_t seq, const Bytes& b) {
            const Bytes rec = handshake_record(type, seq, b, seq);
            datagram.insert(datagram.end(), rec.begin(), rec.end());
        };
        add(2, 0, body);
        body.clear();
        // The extra parentheses keep the preprocessor from splitting the braces at their commas.
        // The certificate is the one whose fingerprint the client was configured with.
        ASSERT_TRUE((messages::Certificate{{p.server_id.certificate.der}}.encode(body)));
        add(11, 1, body);
        Random r(90);
        auto eph = *EphemeralKey::generate(r.source);
        ServerKeyExchange ske;
        ske.named_curve = f.curve;
        ske.point.assign(eph.public_key().begin(), eph.public_key().end());
        // The point is the tag 4, then 32 bytes of X and 32 of Y, so index 64 is the last byte of
        // Y. It is changed before signing, which leaves the signature right and the point as the
        // only fault.
        if (f.bad_point) ske.point[64] ^= 1;
        Bytes params;
        ASSERT_TRUE(ske.write_params(params));
        Bytes content = ServerKeyExchange::signed_content(params, client_random, sh.random);
        // One byte more than the client will rebuild: a genuine signature by the right key, over
        // other content.
        if (!f.sign_right_content) content.push_back(0);
        // The algorithm is only a label here, as the key signs the same way in every case. A wrong
        // label gives IllegalParameter and not BadSignature.
        ske.signed_params = DigitallySigned{f.algorithm.hash, f.algorithm.signature, *p.server_id.key.sign(content)};
        body.clear();
        ASSERT_TRUE(ske.encode(body));
        add(12, 2, body);
        std::uint16_t seq = 3;
        // Without the request, ServerHelloDone takes number 3 instead of 4. A gap in the numbers
        // would look like a lost message, and the client would wait for it.
        if (!f.skip_request) {
            body.clear();
            ASSERT_TRUE((CertificateRequest{f.certificate_types, f.requested, {}}.encode(body)));
            add(13, seq++, body);
        }
        add(14, seq, {});
        p.client->handle_datagram(datagram, addr("s"), at_ms(1));
        if (c.kind) {
            EXPECT_EQ(kind_of(*p.client), *c.kind);
        } else {
            EXPECT_EQ(p.client->state(), ConnectionState::Handshaking);
            EXPECT_FALSE(Pair::drain(*p.client).empty());
        }
    }
}


// The client's final flight with one message altered on the way: the server's
// checks at ClientKeyExchange and CertificateVerify.
TEST(ServerHelloStep, ClientFlightTable) {
    // msg_type picks the message to alter: 15 is CertificateVerify and 16 is ClientKeyExchange.
    struct Case {
        const char* name;
        std::uint8_t msg_type;
        std::function<void(Bytes&)> alter;
        std::optional<FailureKind> kind;
    };
    // Offsets count from the message body. CertificateVerify starts with the hash at 0 and the
    // signature algorithm at 1. ClientKeyExchange starts with the point's length at 0 and its tag
    // at 1, so 65 is the last byte of Y.
    const Case cases[] = {
        {"untouched", 15, [](Bytes&) {}, std::nullopt},
        {"RSA algorithm for an ECDSA key", 15, [](Bytes& b) { b[1] = 1; }, FailureKind::IllegalParameter},
        {"SHA-384", 15, [](Bytes& b) { b[0] = 5; }, FailureKind::IllegalParameter},
        {"signature changed", 15, [](Bytes& b) { b[b.size() - 1] ^= 1; }, FailureKind::BadSignature},
        {"point off the curve", 16, [](Bytes& b) { b[65] ^= 1; }, FailureKind::IllegalParameter},
        {"compressed point tag", 16, [](Bytes& b) { b[1] = 2; }, FailureKind::IllegalParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.client->start(at_ms(0));
        // The filter rebuilds each client datagram record by record. The "untouched" case goes
        // through the same rebuilding, which shows that a failure comes from the alteration and
        // not from the rewrapping.
        p.run(at_ms(0), [&](bool from_client, Bytes& d) {
            if (!from_client) return true;
            Bytes rebuilt;
            Records rs(d);
            while (auto r = rs.next()) {
                const Record& rec = **r;
                auto f = Fragment::parse(rec.fragment);
                if (rec.header.epoch == 0 && rec.header.content_type == kHandshake && f && f->first.msg_type == c.msg_type) {
                    Bytes body(f->first.bytes.begin(), f->first.bytes.end());
                    c.alter(body);
                    Bytes msg;
                    // Message number and record number stay as they were, so the server meets the
                    // altered message exactly where it expects the real one.
                    EXPECT_TRUE(encode_message(c.msg_type, f->first.message_seq, body, msg));
                    EXPECT_TRUE(encode_plaintext(kHandshake, 254, 253, 0, rec.header.sequence_number, msg, rebuilt));
                } else {
                    // A DTLS record header is 13 bytes long and stands right before the fragment,
                    // so stepping back by 13 gives the record as it was sent.
                    const View whole(rec.fragment.data() - 13, rec.fragment.size() + 13);
                    rebuilt.insert(rebuilt.end(), whole.begin(), whole.end());
                }
            }
            // Replaced only after the loop, because the records being read are views into this
            // datagram.
            d = rebuilt;
            return true;
        });
        if (c.kind) {
            EXPECT_EQ(p.server->state(), ConnectionState::Failed);
            // run has already moved the events into server_events, so polling the connection would
            // find none. If no failure was reported, Internal stands in, which no case expects,
            // and the comparison fails instead of a null pointer being read.
            EXPECT_EQ(find_event<event::Failed>(p.server_events) ? find_event<event::Failed>(p.server_events)->failure.kind
                                                                 : FailureKind::Internal,
                      *c.kind);
            EXPECT_EQ(find_event<event::Connected>(p.client_events), nullptr);
        } else {
            EXPECT_EQ(p.server->state(), ConnectionState::Established);
        }
    }
}

}  // namespace
}  // namespace kelvor::dtls::test

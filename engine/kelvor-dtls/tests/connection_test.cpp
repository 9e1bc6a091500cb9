/*
 * Drives DTLS clients and servers against each other, with time passed in as an argument instead
 * of read from a clock. A Pair holds both ends: a test starts the client, lets run carry datagrams
 * between them and then looks at states and collected events. The callback given to run sees a
 * datagram before delivery and drops it by returning false. Where exact timing, loss or order
 * matters, tests drain one end's queued datagrams and hand them to the other themselves. The
 * closing tests cover settings checks and the limits on queues and retries.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kelvor-dtls/messages.hpp"
#include "kelvor-dtls/record.hpp"
#include "support.hpp"

namespace kelvor::dtls::test {
namespace {

// Makes an owned copy, since a View only points into the datagram it was parsed from and dangles
// once that is gone.
Bytes bytes_of(View v) { return Bytes(v.begin(), v.end()); }

TEST(DtlsHandshake, BothEndsConnectWithMirroredSrtpKeys) {
    Pair p;
    p.client->start(at_ms(0));
    p.run(at_ms(0));
    ASSERT_EQ(p.client->state(), ConnectionState::Established);
    ASSERT_EQ(p.server->state(), ConnectionState::Established);
    const auto* c = find_event<event::Connected>(p.client_events);
    const auto* s = find_event<event::Connected>(p.server_events);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c->keying.profile, 8);
    EXPECT_FALSE(c->keying.is_server);
    EXPECT_TRUE(s->keying.is_server);
    EXPECT_EQ(c->keying.local_master_key().size(), 32u);
    // Both ends hold the same keys but name them from their own side, so local here has to be
    // remote there.
    EXPECT_TRUE(std::ranges::equal(c->keying.local_master_key(), s->keying.remote_master_key()));
    EXPECT_TRUE(std::ranges::equal(c->keying.remote_master_salt(), s->keying.local_master_salt()));
    // Without this check, one key used for both directions would pass the mirrored comparisons
    // above.
    EXPECT_FALSE(std::ranges::equal(c->keying.local_master_key(), c->keying.remote_master_key()));
    // The server sends the last flight, so a client that has received it has nothing left to
    // resend and no timer to run.
    EXPECT_EQ(p.client->poll_timeout(), std::nullopt);
}

TEST(DtlsHandshake, ServerPicksItsFirstPreferenceTheClientOffered) {
    // The client puts 1 first, yet 7 is chosen: its list says what is allowed, and the server's
    // order decides.
    Pair p([](Config& c) { c.srtp_profiles = {1, 7}; }, {});
    p.client->start(at_ms(0));
    p.run(at_ms(0));
    const auto* c = find_event<event::Connected>(p.client_events);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->keying.profile, 7);
}

TEST(DtlsHandshake, CookieExchangeEchoesRecordAndMessageNumbersAndKeepsNoState) {
    Pair p;
    p.client->start(at_ms(0));
    auto hello = Pair::drain(*p.client);
    ASSERT_EQ(hello.size(), 1u);
    p.server->handle_datagram(hello[0], addr("client:5000"), at_ms(0));
    auto hvr = Pair::drain(*p.server);
    ASSERT_EQ(hvr.size(), 1u);
    auto ch = Record::parse(hello[0]);
    auto vr = Record::parse(hvr[0]);
    ASSERT_TRUE(ch && vr);
    // The request takes over the record number of the hello it answers, so the server needs no
    // counter for a client it does not remember.
    EXPECT_EQ(vr->first.header.sequence_number, ch->first.header.sequence_number);
    auto vf = Fragment::parse(vr->first.fragment);
    ASSERT_TRUE(vf);
    // Type 3 is HelloVerifyRequest.
    EXPECT_EQ(vf->first.msg_type, 3);
    EXPECT_EQ(vf->first.message_seq, 0);
    // No timer means the server will not resend the request. If it gets lost, the client's own
    // repeat of the hello brings a new one.
    EXPECT_EQ(p.server->poll_timeout(), std::nullopt);

    // The repeated hello from another source gets a fresh request, not the flight.
    p.client->handle_datagram(hvr[0], addr("server:6000"), at_ms(0));
    auto second = Pair::drain(*p.client);
    ASSERT_EQ(second.size(), 1u);
    // The cookie in this hello was issued to port 5000. The very same bytes are accepted from that
    // port further down, so the source address is all that makes the difference.
    p.server->handle_datagram(second[0], addr("client:5001"), at_ms(0));
    auto again = Pair::drain(*p.server);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(Record::parse(again[0])->first.header.content_type, kHandshake);
    EXPECT_EQ(Fragment::parse(Record::parse(again[0])->first.fragment)->first.msg_type, 3);

    // From the right source it is accepted and the ServerHello carries message_seq 1.
    p.server->handle_datagram(second[0], addr("client:5000"), at_ms(0));
    auto flight = Pair::drain(*p.server);
    ASSERT_FALSE(flight.empty());
    auto sh = Fragment::parse(Record::parse(flight[0])->first.fragment);
    EXPECT_EQ(sh->first.msg_type, 2);
    // The request had message_seq 0, so the ServerHello (type 2) goes on with 1, although the
    // server stored nothing about the first round.
    EXPECT_EQ(sh->first.message_seq, 1);
}

TEST(DtlsHandshake, SmallMtuFragmentsEveryFlightAndStillConnects) {
    std::size_t largest = 0;
    // A certificate alone is larger than 120 bytes, so messages have to be split by the sender and
    // put together again by the receiver.
    Pair p([](Config& c) { c.mtu = 120; }, [](Config& c) { c.mtu = 120; });
    p.client->start(at_ms(0));
    // Drops nothing; the callback is only there to measure the largest datagram.
    p.run(at_ms(0), [&](bool, const Bytes& d) {
        largest = std::max(largest, d.size());
        return true;
    });
    EXPECT_EQ(p.client->state(), ConnectionState::Established);
    EXPECT_EQ(p.server->state(), ConnectionState::Established);
    EXPECT_LE(largest, 120u);
}

TEST(DtlsHandshake, WrongFingerprintFailsWithCertificateMismatchAndBadCertificateAlert) {
    const auto other = identity(9);
    // The client expects the certificate of an unrelated identity, so the one the server presents
    // cannot match.
    Pair p([&](Config& c) { c.fingerprints = {other.certificate.fingerprint()}; }, {});
    p.client->start(at_ms(0));
    std::vector<Bytes> to_server;
    p.run(at_ms(0), [&](bool from_client, const Bytes& d) {
        if (from_client) to_server.push_back(d);
        return true;
    });
    ASSERT_EQ(p.client->state(), ConnectionState::Failed);
    const auto* f = find_event<event::Failed>(p.client_events);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->failure.kind, FailureKind::CertificateMismatch);
    EXPECT_EQ(find_event<event::Connected>(p.client_events), nullptr);
    const auto* sf = find_event<event::Failed>(p.server_events);
    ASSERT_NE(sf, nullptr);
    // Alert 42 is bad_certificate. The two ends report different failures: the client knows the
    // cause, while the server knows only which alert reached it.
    EXPECT_EQ(sf->failure, (Failure{FailureKind::AlertReceived, 42}));
    // The server must not have reported Connected at an earlier point either, as that event
    // carries keys for media.
    EXPECT_EQ(find_event<event::Connected>(p.server_events), nullptr);
}

TEST(DtlsHandshake, OnlyTheStrongestFingerprintHashCounts) {
    Pair p;
    const auto sha1 = Fingerprint{HashFunction::Sha1, digest(HashFunction::Sha1, p.server_id.certificate.der)};
    const auto wrong256 = identity(9).certificate.fingerprint();
    // The listed fingerprints differ in strength, and the wrong one has the stronger hash. Only
    // SHA-256 is considered then, so a match by SHA-1 could not rescue the certificate.
    Pair q([&](Config& c) { c.fingerprints = {sha1, wrong256}; }, {});
    q.client->start(at_ms(0));
    q.run(at_ms(0));
    const auto* f = find_event<event::Failed>(q.client_events);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->failure.kind, FailureKind::CertificateMismatch);
}

TEST(DtlsHandshake, AFailedHandshakeLeavesNothingToKeyMediaAndIgnoresLaterInput) {
    // The two lists have nothing in common, so the server finds no profile to choose and fails on
    // the first hello it accepts.
    Pair p([](Config& c) { c.srtp_profiles = {1}; }, [](Config& c) { c.srtp_profiles = {8}; });
    p.client->start(at_ms(0));
    p.run(at_ms(0));
    ASSERT_EQ(p.server->state(), ConnectionState::Failed);
    EXPECT_EQ(find_event<event::Failed>(p.server_events)->failure.kind, FailureKind::NoSrtpProfile);
    EXPECT_EQ(find_event<event::Connected>(p.server_events), nullptr);
    EXPECT_EQ(find_event<event::Connected>(p.client_events), nullptr);
    // Alert 40 is handshake_failure, which several failure kinds share, so the client cannot tell
    // from it that the profiles were the problem.
    EXPECT_EQ(find_event<event::Failed>(p.client_events)->failure, (Failure{FailureKind::AlertReceived, 40}));
    // Whatever arrives later changes nothing.
    Pair fresh;
    fresh.client->start(at_ms(0));
    // A server still waiting would answer this hello with a HelloVerifyRequest, so the silence
    // shows that Failed is final.
    for (auto& d : Pair::drain(*fresh.client)) p.server->handle_datagram(d, addr("client:5000"), at_ms(10));
    EXPECT_FALSE(p.server->poll_transmit());
    EXPECT_FALSE(p.server->poll_event());
    // Closing a failed connection must not send a close_notify after the alert.
    p.server->close();
    EXPECT_FALSE(p.server->poll_transmit());
}

// ---- retransmission ----

TEST(DtlsRetransmission, ClientHelloTimelineUntilTimedOut) {
    Pair p;
    std::vector<std::uint64_t> sent_at;
    p.client->start(at_ms(0));
    if (!Pair::drain(*p.client).empty()) sent_at.push_back(0);
    // Each round jumps straight to the next deadline, so a minute of waiting takes no real time.
    // The guard ends the loop should the timer be armed again without end.
    for (int guard = 0; guard < 20; ++guard) {
        auto t = p.client->poll_timeout();
        if (!t) break;
        p.client->handle_timeout(*t);
        const std::uint64_t s = t->seconds;
        auto out = Pair::drain(*p.client);
        if (!out.empty()) sent_at.push_back(s);
    }
    // The gaps are 1, 2, 4, 8, 16 and 32 seconds: the wait doubles with each resend, and after
    // seven sends the next timeout fails the connection without sending.
    EXPECT_EQ(sent_at, (std::vector<std::uint64_t>{0, 1, 3, 7, 15, 31, 63}));
    ASSERT_EQ(p.client->state(), ConnectionState::Failed);
    auto e = p.client->poll_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<event::Failed>(*e).failure.kind, FailureKind::TimedOut);
    EXPECT_EQ(p.client->poll_timeout(), std::nullopt);
}

TEST(DtlsRetransmission, FinalFailureComesAt123Seconds) {
    Pair p;
    p.client->start(at_ms(0));
    Instant last{};
    while (auto t = p.client->poll_timeout()) {
        last = *t;
        p.client->handle_timeout(Instant{t->seconds, t->nanos});
        Pair::drain(*p.client);
    }
    // The last hello leaves at 63 s. Doubling again would give 64 s, but the wait stops growing at
    // 60 s, so the end comes at 63 + 60 = 123.
    EXPECT_EQ(last, (Instant{123, 0}));
    // A time before the one already seen must not revive the connection.
    p.client->handle_timeout(Instant{122, 0});
    EXPECT_EQ(p.client->state(), ConnectionState::Failed);
}

TEST(DtlsRetransmission, BackedOffTimeoutCarriesOverOnlyAfterARetransmission) {
    // Lost first ClientHello: the next flight starts with the doubled wait.
    Pair p([](Config& c) { c.cookie_exchange = false; }, [](Config& c) { c.cookie_exchange = false; });
    p.client->start(at_ms(0));
    Pair::drain(*p.client);
    // The first hello was drained and thrown away, so this timeout makes the client resend it and
    // doubles the wait to 2 s.
    p.client->handle_timeout(at_ms(1000));
    for (auto& d : Pair::drain(*p.client)) p.server->handle_datagram(d, addr("c"), at_ms(1000));
    for (auto& d : Pair::drain(*p.server)) p.client->handle_datagram(d, addr("s"), at_ms(1000));
    EXPECT_EQ(p.client->poll_timeout(), at_ms(3000));  // final flight: 1 s + 2 s

    Pair q([](Config& c) { c.cookie_exchange = false; }, [](Config& c) { c.cookie_exchange = false; });
    q.client->start(at_ms(0));
    for (auto& d : Pair::drain(*q.client)) q.server->handle_datagram(d, addr("c"), at_ms(100));
    for (auto& d : Pair::drain(*q.server)) q.client->handle_datagram(d, addr("s"), at_ms(200));
    // Nothing was lost this time, so the final flight sent at 200 ms gets the initial wait of 1 s.
    // The 200 ms the exchange took do not lengthen it.
    EXPECT_EQ(q.client->poll_timeout(), at_ms(1200));
}

TEST(DtlsRetransmission, RepeatedPeerFlightResendsOnlyAfterHalfTheInitialTimeout) {
    Pair p([](Config& c) { c.cookie_exchange = false; }, [](Config& c) { c.cookie_exchange = false; });
    p.client->start(at_ms(0));
    auto hello = Pair::drain(*p.client);
    p.server->handle_datagram(hello[0], addr("c"), at_ms(0));
    auto flight = Pair::drain(*p.server);
    ASSERT_FALSE(flight.empty());
    // Kept to show later that answering a repeated hello does not move the server's own
    // retransmission deadline.
    const auto deadline = p.server->poll_timeout();
    // The client repeats its hello (fresh record number) at 400 ms, then at 600 ms twice.
    p.client->handle_timeout(at_ms(1000));
    auto repeat = Pair::drain(*p.client);
    // The ends need not agree on the time: the client was moved to 1000 ms only to make it repeat,
    // and the server is told it is 400 ms. That is less than half of the 1 s timeout after its
    // flight, so it stays quiet; the hello may simply have crossed the flight on the way.
    p.server->handle_datagram(repeat[0], addr("c"), at_ms(400));
    EXPECT_TRUE(Pair::drain(*p.server).empty());
    // Now more than 500 ms have passed, so the whole flight goes out again, in as many datagrams
    // as before.
    p.server->handle_datagram(repeat[0], addr("c"), at_ms(600));
    EXPECT_EQ(Pair::drain(*p.server).size(), flight.size());
    EXPECT_EQ(p.server->poll_timeout(), deadline);
    // The half timeout counts from the latest send: 900 ms is only 300 ms after the resend at 600
    // ms.
    p.server->handle_datagram(repeat[0], addr("c"), at_ms(900));
    EXPECT_TRUE(Pair::drain(*p.server).empty());
}

TEST(DtlsRetransmission, CompletedServerResendsItsFinishedWhenTheClientRepeats) {
    Pair p;
    p.client->start(at_ms(0));
    std::vector<Bytes> client_final;
    bool drop_server_finished = true;
    p.run(at_ms(0), [&](bool from_client, const Bytes& d) {
        if (from_client) {
            client_final.push_back(d);
            return true;
        }
        const auto r = Record::parse(d);
        // Record::parse yields the first record of the datagram, and the server's last flight
        // opens with ChangeCipherSpec, so its type picks out that flight. The flag limits the loss
        // to one datagram.
        if (r && r->first.header.content_type == kChangeCipherSpec && drop_server_finished) {
            drop_server_finished = false;
            return false;  // the server's CCS and Finished share this datagram
        }
        return true;
    });
    ASSERT_EQ(p.server->state(), ConnectionState::Established);
    ASSERT_EQ(p.client->state(), ConnectionState::Handshaking);
    // The client's timer fires and its final flight goes out again.
    const auto t = *p.client->poll_timeout();
    p.client->handle_timeout(t);
    auto resent = Pair::drain(*p.client);
    ASSERT_FALSE(resent.empty());
    // Though established, the server must still have its last flight at hand and send it when the
    // client's repeat arrives. If it forgot the flight on completion, the client could never
    // finish.
    for (auto& d : resent) p.server->handle_datagram(d, addr("client:5000"), t);
    auto answer = Pair::drain(*p.server);
    ASSERT_FALSE(answer.empty());
    for (auto& d : answer) p.client->handle_datagram(d, addr("server:6000"), t);
    EXPECT_EQ(p.client->state(), ConnectionState::Established);
}

// ---- records after keys ----

struct Established {
    Pair p;
    // Completes a handshake at time 0 but asserts nothing about it. run moves the handshake's
    // events into the pair's lists, so a later poll_event returns only what happened afterwards.
    Established() {
        p.client->start(at_ms(0));
        p.run(at_ms(0));
    }
};

TEST(DtlsAlerts, ReceivedAlertTable) {
    struct Case {
        std::uint8_t level, description;
        ConnectionState state;
        // close_notify_back says whether the client must send a reply; the rows with other alerts
        // expect silence.
        bool event_failed, event_closed, close_notify_back;
    };
    // Level 1 is warning and 2 is fatal, but the level does not decide alone. handshake_failure
    // (40) ends the handshake even as a warning, and close_notify (0) closes at either level. As
    // warnings, user_canceled (90) and no_renegotiation (100) change nothing.
    const Case cases[] = {
        {2, 42, ConnectionState::Failed, true, false, false},
        {1, 40, ConnectionState::Failed, true, false, false},   // always fatal
        {1, 90, ConnectionState::Handshaking, false, false, false},
        {1, 100, ConnectionState::Handshaking, false, false, false},
        {2, 0, ConnectionState::Closed, false, true, true},     // close_notify at fatal level closes
        {1, 0, ConnectionState::Closed, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.description));
        Pair p([](Config& cfg) { cfg.cookie_exchange = false; }, [](Config& cfg) { cfg.cookie_exchange = false; });
        p.client->start(at_ms(0));
        // Discards the ClientHello, so that a datagram drained later can only be the reply to the
        // alert.
        Pair::drain(*p.client);
        Bytes alert;
        const std::array<std::uint8_t, 2> body{c.level, c.description};
        // 254, 253 is DTLS 1.2 on the wire, followed by epoch 0 and record number 0. Before there
        // are keys, alerts travel in the clear, so a record made by hand is accepted.
        ASSERT_TRUE(encode_plaintext(kAlert, 254, 253, 0, 0, body, alert));
        p.client->handle_datagram(alert, addr("s"), at_ms(1));
        EXPECT_EQ(p.client->state(), c.state);
        auto e = p.client->poll_event();
        // Testing e first turns a missing event into false, which lets rows without an event go
        // through the same checks.
        EXPECT_EQ(e && std::holds_alternative<event::Failed>(*e), c.event_failed);
        if (c.event_failed) {
            EXPECT_EQ(std::get<event::Failed>(*e).failure, (Failure{FailureKind::AlertReceived, c.description}));
        }
        EXPECT_EQ(e && std::holds_alternative<event::Closed>(*e), c.event_closed);
        auto out = Pair::drain(*p.client);
        EXPECT_EQ(!out.empty(), c.close_notify_back);
    }
}

TEST(DtlsAlerts, FailureKindsSendTheirAlerts) {
    // No alert goes with AlertReceived, where the peer has already given up, or with TimedOut,
    // where it has stopped answering.
    const std::pair<FailureKind, std::optional<std::uint8_t>> table[] = {
        {FailureKind::CertificateMismatch, 42}, {FailureKind::CertificateUnusable, 43},
        {FailureKind::CertificateMissing, 40},  {FailureKind::HandshakeFailure, 40},
        {FailureKind::NoSrtpProfile, 40},       {FailureKind::NoCommonAlgorithm, 40},
        {FailureKind::ProtocolVersion, 70},     {FailureKind::IllegalParameter, 47},
        {FailureKind::UnsupportedExtension, 110}, {FailureKind::RenegotiationRefused, 40},
        {FailureKind::BadSignature, 51},        {FailureKind::BadFinished, 51},
        {FailureKind::UnexpectedMessage, 10},   {FailureKind::Decode, 50},
        {FailureKind::AlertReceived, std::nullopt}, {FailureKind::TimedOut, std::nullopt},
        {FailureKind::Internal, 80},
    };
    for (const auto& [kind, alert] : table) EXPECT_EQ(alert_for(kind), alert) << int(kind);
}

TEST(DtlsEstablished, CloseNotifyTravelsProtectedAndClosesTheFarEnd) {
    Established e;
    e.p.client->close();
    auto out = Pair::drain(*e.p.client);
    ASSERT_EQ(out.size(), 1u);
    const auto r = Record::parse(out[0]);
    EXPECT_EQ(r->first.header.epoch, 1);  // alerts after the CCS go out protected
    e.p.server->handle_datagram(out[0], addr("client:5000"), at_ms(5));
    EXPECT_EQ(e.p.server->state(), ConnectionState::Closed);
    auto ev = e.p.server->poll_event();
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<event::Closed>(*ev));
    // The server answers even though the client closed first; exactly one datagram goes back.
    EXPECT_EQ(Pair::drain(*e.p.server).size(), 1u);  // its own close_notify
}

TEST(DtlsEstablished, TamperedRecordIsDroppedSilently) {
    Established e;
    e.p.client->close();
    auto out = Pair::drain(*e.p.client);
    Bytes tampered = out[0];
    // One flipped bit at the end of the record is enough to make its authentication fail.
    tampered.back() ^= 1;
    e.p.server->handle_datagram(tampered, addr("client:5000"), at_ms(5));
    // Neither an alert nor an event may follow. Datagrams can be damaged or come from anywhere,
    // and one bad record must not end a working connection.
    EXPECT_EQ(e.p.server->state(), ConnectionState::Established);
    EXPECT_FALSE(e.p.server->poll_event());
    EXPECT_TRUE(Pair::drain(*e.p.server).empty());
}

// The early-record cap: nine protected records before the server's keys exist.
TEST(DtlsEarlyRecords, EightAreKeptForTheKeysTheNinthIsLost) {
    Pair p;
    p.client->start(at_ms(0));
    // Run to the client's final flight but hold it back.
    std::vector<Bytes> final_flight;
    // The client's final flight begins with its Certificate message, type 11. From that datagram
    // on, the client's datagrams are kept and everything is withheld from delivery, so the server
    // stays without the key exchange.
    p.run(at_ms(0), [&](bool from_client, const Bytes& d) {
        const auto r = Record::parse(d);
        const bool is_final = from_client && r && Fragment::parse(r->first.fragment) &&
                              Fragment::parse(r->first.fragment)->first.msg_type == 11;
        if (is_final || !final_flight.empty()) {
            if (from_client) final_flight.push_back(d);
            return false;
        }
        return true;
    });
    ASSERT_FALSE(final_flight.empty());
    // Split the flight into its records; the protected Finished is the last one.
    std::vector<Bytes> plain, protected_records;
    for (const auto& d : final_flight) {
        Records rs(d);
        while (auto r = rs.next()) {
            // Widens the view backwards over the 13-byte DTLS record header, which lies right
            // before the fragment in the same datagram. Each record can then be delivered on its
            // own and in a different order.
            const View whole(r->value().fragment.data() - 13, r->value().fragment.size() + 13);
            (r->value().header.epoch == 1 ? protected_records : plain).push_back(bytes_of(whole));
        }
    }
    // Only the Finished follows the ChangeCipherSpec, so it is the single record of epoch 1.
    ASSERT_EQ(protected_records.size(), 1u);
    // Eight copies of junk epoch-1 records arrive first, then the Finished as the ninth: lost.
    Bytes junk = protected_records[0];
    junk[junk.size() - 1] ^= 0x55;
    // The key exchange is among the plain records still held back, so the server cannot tell junk
    // from the real Finished and has to keep whatever comes. Eight records fill its store.
    for (int i = 0; i < 8; ++i) p.server->handle_datagram(junk, addr("client:5000"), at_ms(1));
    p.server->handle_datagram(protected_records[0], addr("client:5000"), at_ms(1));
    // These bring the keys, after which the kept records are tried. All eight are junk that fails
    // authentication, so the handshake remains open without the lost Finished.
    for (const auto& r : plain) p.server->handle_datagram(r, addr("client:5000"), at_ms(1));
    EXPECT_EQ(p.server->state(), ConnectionState::Handshaking);

    // With only seven ahead of it the Finished is kept and completes the handshake.
    Pair q;
    q.client->start(at_ms(0));
    std::vector<Bytes> held;
    q.run(at_ms(0), [&](bool from_client, const Bytes& d) {
        const auto r = Record::parse(d);
        const bool is_final = from_client && r && Fragment::parse(r->first.fragment) &&
                              Fragment::parse(r->first.fragment)->first.msg_type == 11;
        if (is_final || !held.empty()) {
            if (from_client) held.push_back(d);
            return false;
        }
        return true;
    });
    std::vector<Bytes> plain2, prot2;
    for (const auto& d : held) {
        Records rs(d);
        while (auto r = rs.next()) {
            const View whole(r->value().fragment.data() - 13, r->value().fragment.size() + 13);
            (r->value().header.epoch == 1 ? prot2 : plain2).push_back(bytes_of(whole));
        }
    }
    Bytes junk2 = prot2[0];
    junk2[junk2.size() - 1] ^= 0x55;
    // Seven junk records and the Finished make eight, exactly what the store holds. This also
    // shows that failed records ahead of the Finished do not stop it from being tried.
    for (int i = 0; i < 7; ++i) q.server->handle_datagram(junk2, addr("client:5000"), at_ms(1));
    q.server->handle_datagram(prot2[0], addr("client:5000"), at_ms(1));
    for (const auto& r : plain2) q.server->handle_datagram(r, addr("client:5000"), at_ms(1));
    EXPECT_EQ(q.server->state(), ConnectionState::Established);
}

// ---- settings ----

TEST(DtlsSettings, ChecksInOrder) {
    const auto id = identity(3);
    const auto other = identity(4);
    struct Case {
        const char* name;
        std::function<void(Config&)> adjust;
        DtlsError error;
    };
    // Each row changes one setting of a valid Config, so the error is due to that setting. The
    // initial timeout of 61 s lies just above the 60 s maximum. 30 01 promises a content byte that
    // is not there, hence Truncated. In the last row key and certificate are each well formed but
    // do not belong together.
    const Case cases[] = {
        {"no fingerprints", [](Config& c) { c.fingerprints.clear(); }, DtlsError::BadValue},
        {"no profiles", [](Config& c) { c.srtp_profiles.clear(); }, DtlsError::BadValue},
        {"unknown profile", [](Config& c) { c.srtp_profiles = {8, 3}; }, DtlsError::BadValue},
        {"profile twice", [](Config& c) { c.srtp_profiles = {7, 1, 7}; }, DtlsError::BadValue},
        {"zero timeout", [](Config& c) { c.retransmission.initial_timeout = {}; }, DtlsError::BadValue},
        {"initial above maximum",
         [](Config& c) { c.retransmission.initial_timeout = Duration{61, 0}; }, DtlsError::BadValue},
        {"mtu 49", [](Config& c) { c.mtu = 49; }, DtlsError::MtuTooSmall},
        {"certificate not DER", [](Config& c) { c.certificate = {0x30, 0x01}; }, DtlsError::Truncated},
        {"key of another certificate", [&](Config& c) { c.certificate = other.certificate.der; },
         DtlsError::BadValue},
    };
    for (const auto& c : cases) {
        // The fingerprints are those the peer has to show, so a valid Config lists another
        // identity's and not its own.
        Config cfg(Role::Client, id.key, id.certificate.der, {other.certificate.fingerprint()});
        c.adjust(cfg);
        auto s = Settings::from_config(std::move(cfg));
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name;
    }
    Config ok(Role::Client, id.key, id.certificate.der, {other.certificate.fingerprint()});
    // The smallest accepted value; 49 was refused above.
    ok.mtu = 50;
    EXPECT_TRUE(Settings::from_config(std::move(ok)));
}

// ---- bounds ----

TEST(DtlsBounds, HelloVerifyRequestsToAFloodOfHellosStayBounded) {
    Pair p;
    Pair src;
    src.client->start(at_ms(0));
    auto hello = Pair::drain(*src.client);
    // Every hello here lacks a cookie and draws one request, and nothing empties the queue in
    // between. Once kMaxQueuedDatagrams are waiting, further requests are dropped and counted, so
    // dropped and queued add up to 500.
    for (int i = 0; i < 500; ++i) p.server->handle_datagram(hello[0], addr("client:5000"), at_ms(0));
    EXPECT_EQ(p.server->dropped_datagrams(), 500 - Connection::kMaxQueuedDatagrams);
    EXPECT_EQ(Pair::drain(*p.server).size(), Connection::kMaxQueuedDatagrams);
}

TEST(DtlsClient, FifthHelloVerifyRequestIsUnexpected) {
    Pair p;
    p.client->start(at_ms(0));
    Pair::drain(*p.client);
    // Message and record numbers rise with i and each cookie is different, so none of the requests
    // can pass for a repeat of the one before.
    for (int i = 0; i < 5; ++i) {
        Bytes body, msg, rec;
        // 254, 255 is DTLS 1.0, which RFC 6347 recommends in this message whatever version is
        // negotiated later. The extra parentheses keep the commas inside the braces from splitting
        // the macro's argument.
        ASSERT_TRUE((HelloVerifyRequest{254, 255, Bytes(32, std::uint8_t(i))}.encode(body)));
        ASSERT_TRUE(encode_message(3, static_cast<std::uint16_t>(i), body, msg));
        ASSERT_TRUE(encode_plaintext(kHandshake, 254, 253, 0, i, msg, rec));
        p.client->handle_datagram(rec, addr("s"), at_ms(i));
        auto out = Pair::drain(*p.client);
        // Four requests are each answered with a new hello. The fifth fails the connection, so a
        // peer cannot keep the client going round in the cookie exchange for ever.
        if (i < 4) {
            EXPECT_EQ(out.size(), 1u);
        }
    }
    EXPECT_EQ(p.client->state(), ConnectionState::Failed);
    auto e = p.client->poll_event();
    EXPECT_EQ(std::get<event::Failed>(*e).failure.kind, FailureKind::UnexpectedMessage);
}

}  // namespace
}  // namespace kelvor::dtls::test

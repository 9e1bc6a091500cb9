/*
 * Drives a media session through its public calls with hand-built datagrams, synthetic tones and
 * invented times, and checks the outcome each call returns. Time comes in as an argument, so a
 * test can place an event one millisecond on either side of a limit without waiting. Datagrams go
 * in through receive, audio leaves through capture and is pulled with playback, timers run through
 * poll_timeout and handle_timeout, and events are drained with take_events. Far ends are either
 * packets written by hand or a second session whose output is fed back in. Handshakes, RTCP
 * control, ICE agents and recordings are replaced by fakes, whose state the tests change between
 * calls.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kelvor-media/g711/law.hpp"
#include "kelvor/recording/tap.hpp"

namespace kelvor::session_test {
namespace {

using codec::Codec;

// Takes ints so that a packet can be written as plain literals without a cast on each; a value is
// narrowed to its low eight bits, so entries should stay within 0 to 255.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// The smallest DTLS handshake record the tests need: a 13-byte record header and a 12-byte
// handshake header make 25 bytes. Content type 22 means handshake, FE FD is the version on the
// wire, and byte 13, the first after the record header, is the handshake type, where 1 is a
// ClientHello. The length, epoch and sequence fields stay zero.
std::vector<std::uint8_t> dtls_record(std::uint8_t handshake_type = 1) {
    std::vector<std::uint8_t> r(25, 0);
    r[0] = 22;
    r[1] = 0xFE;
    r[2] = 0xFD;
    r[13] = handshake_type;
    return r;
}

// Selects how a table row keys its session: Plain leaves the plan as built, Sdes puts keys into it
// before the session starts, and Dtls asks for a handshake that has not finished, so the session
// has no keys yet.
enum class Keys { Plain, Sdes, Dtls };

// An RFC 5389 binding request with no attributes, as peers send to media ports.
std::vector<std::uint8_t> stun_binding_request() {
    // Type 0x0001, length 0, the magic cookie 21 12 A4 42 and a 12-byte transaction ID give the
    // 20-byte STUN header. The first byte is 0, well away from the 0x80 of RTP and RTCP and the 22
    // of a DTLS handshake.
    return bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

// A fresh session is made for each row, so no row inherits a latched source or a sequence history
// from the one before, and rows can be added or moved freely.
TEST(MediaSessionReceive, DemuxOutcomeByFirstByteSourceAndKeyState) {
    // 160 bytes of G.711 are 20 ms at 8000 samples per second, and 0xFF is a zero sample in
    // mu-law.
    const std::vector<std::uint8_t> payload(160, 0xFF);
    // Sequence number 1, so that it follows the packet numbered 0 which the loop sends first for
    // rows that want Accepted.
    const auto audio = rtp(1, 160, 0, payload);
    const auto sender_report = rtcp_compound(1);
    const auto bye = rtcp_compound(1, true);
    // Second byte 224 is 0xE0: the marker bit with payload type 96. It lies just past 192 to 223,
    // the range set aside for RTCP when both share a port, so the packet has to be sorted as RTP
    // and is then refused for its payload type.
    const auto rtp_224 = bytes({0x80, 224, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
    const SocketAddr stranger = v4(9, 5000);
    struct Case {
        const char* name;
        Keys keys;
        std::vector<std::uint8_t> datagram;
        SocketAddr source;
        Received want;
    };
    const std::vector<Case> cases{
        {"audio after one in sequence", Keys::Plain, audio, there, Received::Accepted},
        {"the first audio is on probation", Keys::Plain, audio, there, Received::Probation},
        {"one byte is RTP", Keys::Plain, bytes({0x80}), there, Received::Malformed},
        {"second byte 200 is RTCP", Keys::Plain, sender_report, there, Received::Control},
        {"BYE", Keys::Plain, bye, there, Received::Goodbye},
        {"RTCP from a stranger", Keys::Plain, sender_report, stranger, Received::ControlRefused},
        {"second byte 224 is RTP", Keys::Plain, rtp_224, there, Received::PayloadTypeRefused},
        {"DTLS range without DTLS", Keys::Plain, dtls_record(), there, Received::WrongSource},
        {"plain RTP on an SDES call", Keys::Sdes, audio, there, Received::Unprotect},
        {"plain RTCP on an SDES call", Keys::Sdes, sender_report, there, Received::ControlRefused},
        {"handshake from the remote", Keys::Dtls, dtls_record(), there, Received::Handshake},
        {"handshake from a stranger", Keys::Dtls, dtls_record(), stranger, Received::WrongSource},
        {"DTLS alert before a peer", Keys::Dtls, bytes({21, 0xFE, 0xFD}), there, Received::WrongSource},
        {"RTP awaiting keys", Keys::Dtls, audio, there, Received::WaitingForKeys},
        {"RTCP awaiting keys", Keys::Dtls, sender_report, there, Received::WaitingForKeys},
        {"STUN binding request", Keys::Plain, stun_binding_request(), there, Received::Stun},
        {"STUN binding request, SDES call", Keys::Sdes, stun_binding_request(), stranger, Received::Stun},
        {"STUN awaiting keys", Keys::Dtls, stun_binding_request(), there, Received::Stun},
    };
    for (const auto& c : cases) {
        auto plan = plan_for(Codec::Pcmu);
        std::unique_ptr<session::Handshake> hs;
        if (c.keys == Keys::Sdes) {
            // key_pair fills in both ends of a call. The far end's half is dropped because the
            // SDES rows send nothing sealed; they check what happens to packets in clear.
            auto other = plan;
            key_pair(plan, other);
        } else if (c.keys == Keys::Dtls) {
            plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
            hs = std::make_unique<FakeHandshake>();
        }
        // For Plain and Sdes rows the handshake pointer is still null here; a Dtls row hands over
        // its fake.
        auto s = make(plan, Codec::Pcmu, std::move(hs));
        ASSERT_TRUE(s) << c.name;
        // The first two rows use the same datagram from the same address, so the history makes the
        // difference: after packet 0 from there, packet 1 is the second in sequence and is
        // accepted, while without it the same packet is on probation.
        if (c.want == Received::Accepted) {
            auto first = rtp(0, 0, 0, payload);
            ASSERT_EQ(s->receive(first, there, at_ms(0)), Received::Probation);
        }
        // The row is const, so receive gets a copy that it may change.
        auto d = c.datagram;
        EXPECT_EQ(s->receive(d, c.source, at_ms(0)), c.want) << c.name;
    }
}

// Before anything is latched, the NAT address needs one packet more than the negotiated address
// would: the first is refused, the second is on probation, the third is accepted. One later packet
// from the negotiated address must undo none of that.
TEST(MediaSessionReceive, OneForgedPacketFromTheNegotiatedAddressLeavesTheAudioOnThePeersPath) {
    auto s = make(plan_for(Codec::Pcmu));
    ASSERT_TRUE(s);
    const SocketAddr nat = v4(7, 61000);  // where the peer's packets really come from
    const std::vector<std::uint8_t> payload(160, 0xFF);
    std::uint16_t seq = 0;
    auto genuine = [&] {
        // The timestamp moves by 160 per packet, one 20 ms frame at 8000 Hz, so number and clock
        // stay in step as they would from a real sender.
        auto d = rtp(seq, seq * 160u, 0, payload);
        ++seq;
        return d;
    };
    auto d = genuine();
    ASSERT_EQ(s->receive(d, nat, at_ms(0)), Received::WrongSource);
    d = genuine();
    ASSERT_EQ(s->receive(d, nat, at_ms(20)), Received::Probation);
    d = genuine();
    ASSERT_EQ(s->receive(d, nat, at_ms(40)), Received::Accepted);

    // Its sequence number, timestamp and SSRC all differ from the genuine stream's. It arrives 10
    // ms after the last genuine packet, between two that are 20 ms apart.
    auto forged = rtp(40000, 9, 0, payload, 0xBAD);
    EXPECT_EQ(s->receive(forged, there, at_ms(50)), Received::WrongSource);
    // Carries on the 20 ms rhythm from 60 ms to 4040 ms, so a delayed effect of the forged packet
    // would show up as a refusal somewhere in these four seconds.
    for (std::uint64_t i = 0; i < 200; ++i) {
        d = genuine();
        ASSERT_EQ(s->receive(d, nat, at_ms(60 + 20 * i)), Received::Accepted) << i;
    }
    const auto frame = tone(160, 1000, 8000, 0);
    auto out = s->capture(frame, at_ms(4100));
    // Two layers are checked: the outer result says whether capture succeeded, the inner one
    // whether there is a packet to send. A capture that succeeds with nothing to send is normal in
    // other tests, so testing the outer layer alone would not do.
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->destination, nat);
}

// A plain call whose far end sits behind NAT: its packets come from `nat`, not
// from the negotiated address, and this end's audio follows them there.
struct NatCall {
    // Shared by the genuine packets, by forged ones that copy the peer, and by the RTCP reports,
    // which have to name the same sender as the audio.
    static constexpr std::uint32_t peer_ssrc = 0x1234;
    SocketAddr nat = v4(7, 61000);
    const std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(160, 0xFF);
    // Tests assert that this pointer is set before they call peer or audio_goes_to, since both use
    // it unchecked.
    std::unique_ptr<MediaSession> s = make(plan_for(Codec::Pcmu));
    std::uint16_t seq = 0;  // the far end's next sequence number
    std::uint64_t ms = 0;   // when its next packet arrives

    // The far end's next packet, from `from`, 20 ms after the previous one.
    Received peer(const SocketAddr& from) {
        auto d = rtp(seq, seq * 160u, 0, payload, peer_ssrc);
        // Number and clock advance even when the packet is refused, as a real sender's would. So
        // after five calls the last packet arrived at 80 ms while ms already reads 100; tests that
        // need the time of the last packet subtract 20.
        ++seq;
        const Received r = s->receive(d, from, at_ms(ms));
        ms += 20;
        return r;
    }
    // Where this end's next audio packet goes.
    SocketAddr audio_goes_to() {
        // Captures a real frame to learn the address, so it also sends a packet on this end. It
        // leaves ms as it is and so does not add to the far end's silence.
        auto out = s->capture(tone(160, 1000, 8000, 0), at_ms(ms));
        EXPECT_TRUE(out && *out);
        // On a failed capture the expectation above records the failure and an empty address is
        // returned, so the caller's comparison fails too instead of an empty result being read.
        return out && *out ? (*out)->destination : SocketAddr{};
    }
};

// While the far end streams, no run of packets from another address takes the
// stream, whatever sequence numbers and SSRC it carries: the far end's audio
// keeps playing and this end's keeps going to it.
TEST(MediaSessionReceive, ForgedRunsNeverTakeTheStreamFromAStreamingPeer) {
    const SocketAddr stranger = v4(9, 5004);
    struct Case {
        const char* name;
        SocketAddr from;
        int forged;
        bool copies_the_peer;  // the peer's SSRC and the sequence numbers it sends next
    };
    const Case cases[] = {
        {"three from the negotiated address", there, 3, false},
        {"three copying the peer, from the negotiated address", there, 3, true},
        {"thirty from the negotiated address", there, 30, false},
        {"three from a stranger", stranger, 3, false},
        {"three copying the peer, from a stranger", stranger, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatCall call;
        ASSERT_TRUE(call.s);
        // These three packets arrive at 0, 20 and 40 ms and leave the NAT address latched, with
        // the next number 3 due at 60 ms.
        ASSERT_EQ(call.peer(call.nat), Received::WrongSource);
        ASSERT_EQ(call.peer(call.nat), Received::Probation);
        ASSERT_EQ(call.peer(call.nat), Received::Accepted);
        // The forged run lands between two of the peer's packets.
        for (int i = 0; i < c.forged; ++i) {
            // For rows that copy the peer this gives 3, 4, 5, the very numbers the peer sends
            // next. The peer's packets must still be accepted afterwards, so a refused forgery
            // must not count as already received. The other rows start at 40000 under another
            // SSRC.
            const std::uint16_t seq = static_cast<std::uint16_t>((c.copies_the_peer ? call.seq : 40000) + i);
            auto forged = rtp(seq, seq * 160u, 0, call.payload, c.copies_the_peer ? NatCall::peer_ssrc : 0xBAD);
            // The whole run lands at 50 ms, halfway between the peer's packets at 40 and 60 ms, so
            // the latched source has been silent for just 10 ms.
            EXPECT_EQ(call.s->receive(forged, c.from, at_ms(call.ms - 10)), Received::WrongSource) << i;
        }
        for (int i = 0; i < 200; ++i) ASSERT_EQ(call.peer(call.nat), Received::Accepted) << i;
        EXPECT_EQ(call.audio_goes_to(), call.nat);
    }
}

// The stream leaves the latched far end only for the negotiated address, and
// only once the latched source has sent nothing for 500 ms: a peer that really
// moved is followed after that pause, a forger during a shorter one is not.
TEST(MediaSessionReceive, TheNegotiatedAddressTakesTheStreamOnlyFromAQuietSource) {
    const SocketAddr stranger = v4(9, 5004);
    struct Case {
        const char* name;
        std::uint64_t silence_ms;  // from the latched source's last packet to the first from elsewhere
        SocketAddr from;
        int refused;  // packets refused before the stream moves; -1: it never moves
    };
    // The peer's last packet from the old address is at 80 ms, so 500 ms of silence is reached at
    // 580 ms. From then on two packets are refused and the third moves the stream. After a 500 ms
    // gap these come at 580, 600 and 620 ms, hence 2. After 480 ms one more comes too early, at
    // 560 ms, hence 3. Without a pause, 24 arrive from 100 to 560 ms before the silence is long
    // enough, and with the next two that makes 26.
    const Case cases[] = {
        {"moved after 600 ms of silence", 600, there, 2},
        {"moved after exactly 500 ms", 500, there, 2},
        {"moved without a pause: taken once 500 ms have passed", 20, there, 26},
        {"moved after 480 ms: refused until the source is quiet", 480, there, 3},
        {"a stranger after 600 ms of silence", 600, stranger, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatCall call;
        ASSERT_TRUE(call.s);
        // Results are ignored here: the first packet is refused, the second is on probation, and
        // the rest are accepted, which leaves the NAT address latched.
        for (int i = 0; i < 5; ++i) call.peer(call.nat);
        ASSERT_EQ(call.audio_goes_to(), call.nat);
        // ms is already 20 ms past the last packet. For 600 it goes from 100 to 680, which is 600
        // after the packet at 80 ms.
        call.ms += c.silence_ms - 20;  // the next packet comes `silence_ms` after the last
        int refused = 0;
        Received moved = Received::WrongSource;
        // Sixty tries cover 1.2 seconds, more than twice the 27 packets the slowest move needs, so
        // a stranger who is still refused at the end has had ample time.
        for (int i = 0; i < 60 && moved == Received::WrongSource; ++i) {
            moved = call.peer(c.from);
            if (moved == Received::WrongSource) ++refused;
        }
        if (c.refused < 0) {
            EXPECT_EQ(moved, Received::WrongSource);
            EXPECT_EQ(call.audio_goes_to(), call.nat);
            continue;
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(moved, Received::Accepted);  // same SSRC, in sequence: no new probation
        // Several packets in a row show that the move holds and is not a single lucky acceptance.
        for (int i = 0; i < 10; ++i) ASSERT_EQ(call.peer(c.from), Received::Accepted) << i;
        EXPECT_EQ(call.audio_goes_to(), c.from);
        // The old address, now quiet, has lost the stream until it waits its turn.
        EXPECT_EQ(call.peer(call.nat), Received::WrongSource);
    }
}

// The far end's RTCP follows its RTP: once the stream has moved to another port
// of the same host, reports from there are taken and those from the old port are not.
TEST(MediaSessionReceive, ReportsAreTakenFromWhereTheStreamMoved) {
    NatCall call;
    ASSERT_TRUE(call.s);
    // Has to be set before the first packet, since peer is handed this address and the session
    // latches what it sees.
    call.nat = v4(2, 61000);  // the negotiated host, another port
    for (int i = 0; i < 5; ++i) call.peer(call.nat);
    auto report = rtcp_compound(NatCall::peer_ssrc);
    ASSERT_EQ(call.s->receive(report, call.nat, at_ms(call.ms)), Received::Control);
    // The first packet from the negotiated address comes at 700 ms, 620 ms after the last one at
    // 80 ms. As in the plain case above, two are refused and the third moves the stream, which is
    // why three are sent.
    call.ms += 600;
    for (int i = 0; i < 3; ++i) call.peer(there);
    ASSERT_EQ(call.audio_goes_to(), there);
    // A new compound is built for each receive, so no outcome depends on what an earlier call did
    // to the buffer.
    report = rtcp_compound(NatCall::peer_ssrc);
    EXPECT_EQ(call.s->receive(report, there, at_ms(call.ms)), Received::Control);
    report = rtcp_compound(NatCall::peer_ssrc);
    EXPECT_EQ(call.s->receive(report, call.nat, at_ms(call.ms)), Received::ControlRefused);
}

// A pause shorter than the threshold, as silence suppression makes, does not
// open the stream to a forged run; the peer resumes where it left off.
TEST(MediaSessionReceive, AForgedRunInAShortPauseIsRefused) {
    NatCall call;
    ASSERT_TRUE(call.s);
    for (int i = 0; i < 5; ++i) call.peer(call.nat);
    // Five packets leave ms at 100, so the last one arrived at 80 ms.
    const std::uint64_t last = call.ms - 20;
    for (std::uint16_t i = 0; i < 20; ++i) {
        auto forged = rtp(static_cast<std::uint16_t>(7000 + i), 7000u * 160 + i * 160u, 0, call.payload, 0xBAD);
        // The twenty forgeries arrive from 100 to 480 ms after the peer's last packet, so even the
        // final one falls short of the 500 ms limit. They are in sequence and share an SSRC:
        // nothing but the timing keeps them out.
        EXPECT_EQ(call.s->receive(forged, there, at_ms(last + 100 + 20u * i)), Received::WrongSource) << i;
    }
    // The peer returns 490 ms after its last packet, later than the last forgery and 10 ms before
    // its hold on the stream would lapse.
    call.ms = last + 490;
    EXPECT_EQ(call.peer(call.nat), Received::Accepted);
    EXPECT_EQ(call.audio_goes_to(), call.nat);
}

// The first packets latch as they always did: the negotiated address at once,
// another address (the peer behind NAT) after two in sequence. A source that no
// answer could reach (port 0, or the unspecified address of either family) is
// never latched, however long its run: the audio and reports stay with the
// negotiated address, and its reports are refused.
TEST(MediaSessionReceive, FirstPacketsLatchTheirSource) {
    const SocketAddr nat = v4(7, 61000);
    // Four refusals, one more than the NAT row needs to be accepted on its third packet, so a
    // source that was merely slow to latch would be noticed.
    const std::vector<Received> refused(4, Received::WrongSource);
    struct Case {
        const char* name;
        SocketAddr from;
        std::vector<Received> want;
        SocketAddr goes_to;
        Received report;  // what a report from there gets once the packets are in
    };
    const Case cases[] = {
        {"the negotiated address", there, {Received::Probation, Received::Accepted, Received::Accepted}, there,
         Received::Control},
        {"behind NAT", nat, {Received::WrongSource, Received::Probation, Received::Accepted}, nat, Received::Control},
        {"port 0 of the negotiated host", v4(2, 0), refused, there, Received::ControlRefused},
        {"port 0 of another host", v4(1, 0), refused, there, Received::ControlRefused},
        {"0.0.0.0", SocketAddr{IpAddr::v4(0, 0, 0, 0), 5000}, refused, there, Received::ControlRefused},
        {"::", SocketAddr{IpAddr::v6({}), 5000}, refused, there, Received::ControlRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatCall call;
        ASSERT_TRUE(call.s);
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(call.peer(c.from), c.want[i]) << i;
        EXPECT_EQ(call.audio_goes_to(), c.goes_to);
        // Ten seconds ahead is late enough for a first report to be due. Its destination shows
        // that RTCP follows the same latched address as the audio.
        const auto report_out = call.s->poll_rtcp(at_ms(call.ms + 10'000));
        ASSERT_TRUE(report_out);
        EXPECT_EQ(report_out->destination, c.goes_to);
        auto report = rtcp_compound(NatCall::peer_ssrc);
        EXPECT_EQ(call.s->receive(report, c.from, at_ms(call.ms)), c.report);
    }
}

// The requests fall between audio packets 0 and 1. Packet 1 is still accepted, so STUN traffic
// neither restarts probation nor counts as a break in the sequence.
TEST(MediaSessionReceive, StunOnTheMediaPortsIsCountedApartAndLeavesTheStreamAlone) {
    auto s = make(plan_for(Codec::Pcmu));
    ASSERT_TRUE(s);
    const std::vector<std::uint8_t> payload(160, 0xFF);
    auto first = rtp(0, 0, 0, payload);
    ASSERT_EQ(s->receive(first, there, at_ms(0)), Received::Probation);
    for (int i = 0; i < 3; ++i) {
        auto d = stun_binding_request();
        EXPECT_EQ(s->receive(d, there, at_ms(10)), Received::Stun);
    }
    EXPECT_EQ(s->stun_received(), 3u);
    auto second = rtp(1, 160, 0, payload);
    EXPECT_EQ(s->receive(second, there, at_ms(20)), Received::Accepted);
}

TEST(MediaSessionReceive, HandshakePeerIsLearnedOnceAndAFreshHelloStartsASecondHandshake) {
    auto plan = plan_for(Codec::Pcmu);
    plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
    auto fake = std::make_unique<FakeHandshake>();
    // Taken before the fake is moved into the session: afterwards the local pointer is empty, and
    // this shared state is the test's way to steer the handshake and see what reached it.
    auto shared = fake->shared;
    auto s = make(plan, Codec::Pcmu, std::move(fake));
    auto hello = dtls_record();
    // The same stranger is tried before and after the real peer is learned. Both attempts must be
    // refused, and the count of one received record below shows that neither reached the
    // handshake.
    EXPECT_EQ(s->receive(hello, v4(9, 1), at_ms(0)), Received::WrongSource);
    EXPECT_EQ(s->receive(hello, there, at_ms(0)), Received::Handshake);
    EXPECT_EQ(s->receive(hello, v4(9, 1), at_ms(0)), Received::WrongSource);
    EXPECT_EQ(shared->received.size(), 1u);

    shared->result = keys_from(policy(1), policy(7));
    shared->connected = true;
    // Setting a result in the fake tells the session nothing by itself; the session collects it
    // when handle_timeout runs, then becomes keyed and queues the event.
    s->handle_timeout(at_ms(10));
    EXPECT_TRUE(s->keyed());
    // Taking the events also empties the queue, so the single event found after the second
    // handshake is a new one and not this one again.
    auto events = s->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].get<MediaEvent::Secured>());

    // The same ClientHello means something else now that the first handshake is connected: it
    // begins a second one, and the record is passed to that one while the first keeps its count of
    // one.
    EXPECT_EQ(s->receive(hello, there, at_ms(20)), Received::Handshake);
    EXPECT_EQ(shared->begun_again, 1);
    EXPECT_EQ(shared->received.size(), 1u);  // went to the second handshake
    ASSERT_TRUE(shared->again);
    EXPECT_EQ(shared->again->received.size(), 1u);

    // The second handshake finishing rekeys the running stream and says so.
    shared->again->result = keys_from(policy(3), policy(4));
    s->handle_timeout(at_ms(30));
    events = s->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].get<MediaEvent::Secured>());
    EXPECT_TRUE(s->keyed());
}

// Each new handshake costs a key exchange: a far end whose restarts keep failing may
// start another only after a rest.
TEST(MediaSessionReceive, FreshHellosStartNewHandshakesAtABoundedRate) {
    auto plan = plan_for(Codec::Pcmu);
    plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
    auto fake = std::make_unique<FakeHandshake>();
    auto shared = fake->shared;
    auto s = make(plan, Codec::Pcmu, std::move(fake));
    auto hello = dtls_record();
    ASSERT_EQ(s->receive(hello, there, at_ms(0)), Received::Handshake);
    shared->result = keys_from(policy(1), policy(7));
    shared->connected = true;
    s->handle_timeout(at_ms(10));
    ASSERT_TRUE(s->keyed());

    struct Step {
        std::uint64_t at_ms;
        int begun;
    };
    // A restart at 20 ms fails at once; the hellos within the next two seconds go
    // nowhere new, the one after starts the second restart.
    const Step steps[] = {{20, 1}, {40, 1}, {1000, 1}, {2019, 1}, {2020, 2}};
    for (const Step& step : steps) {
        auto copy = hello;
        s->receive(copy, there, at_ms(step.at_ms));
        EXPECT_EQ(shared->begun_again, step.begun) << step.at_ms;
        if (shared->again) {
            shared->again->result = std::unexpected(error::MediaError::of(error::MediaError::Kind::DtlsHandshake));
            s->handle_timeout(at_ms(step.at_ms));
            // Cleared so that a later step enters this branch just when a new handshake has begun,
            // and does not fail the old one a second time.
            shared->again.reset();
        }
    }
    // Failed restarts leave the keys of the first handshake in force, so the call stays encrypted.
    EXPECT_TRUE(s->keyed());
}

// On a keyed call only a packet that authenticates may move the stream to a new
// source: forgeries from anywhere are refused before they are looked at.
TEST(MediaSessionReceive, KeyedStreamLatchesOnlyOnAuthenticatedPackets) {
    // The two plans are mirror images: a sits at there and sends to here, while b takes the
    // default ends and expects its peer at there. So b sees a's packets as coming from the
    // negotiated address.
    auto pa = plan_for(Codec::Pcmu, there, here);
    auto pb = plan_for(Codec::Pcmu);
    key_pair(pa, pb);
    auto a = make(pa, Codec::Pcmu, nullptr, 5);
    auto b = make(pb);
    const SocketAddr stranger = v4(9, 5000);
    const std::vector<std::uint8_t> payload(160, 0xFF);
    for (std::uint16_t i = 0; i < 3; ++i) {
        auto forged = rtp(i, i * 160u, 0, payload);
        // The outcome is Unprotect and not WrongSource, although the address is wrong too:
        // authentication is checked first while no source is latched. The numbers 0, 1, 2 are in
        // sequence and would win over a plain session.
        EXPECT_EQ(b->receive(forged, stranger, at_ms(i)), Received::Unprotect);
    }
    EXPECT_FALSE(b->stream().expected_source());
    const auto frame = tone(160, 1000, 8000, 0);
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto out = a->capture(frame, at_ms(i * 20));
        sent.emplace_back((*out)->bytes.begin(), (*out)->bytes.end());
    }
    // Sealed packets are copied before use, because sent[1] is needed twice and receive works on
    // the buffer it is given.
    auto first = sent[0];
    EXPECT_EQ(b->receive(first, there, at_ms(0)), Received::Probation);
    EXPECT_EQ(b->stream().expected_source(), there);
    // A genuine packet replayed by a stranger is refused for its source.
    auto replayed = sent[1];
    EXPECT_EQ(b->receive(replayed, stranger, at_ms(20)), Received::WrongSource);
    auto second = sent[1];
    // The same sealed packet, now from its real source, is still accepted. The stranger's refused
    // copy must therefore not have been entered as seen in the replay check, or anyone replaying
    // packets could silence the call.
    EXPECT_EQ(b->receive(second, there, at_ms(20)), Received::Accepted);
    // A tampered packet from the latched source is refused by SRTP.
    auto tampered = sent[2];
    // Byte 20 lies past the 12-byte fixed RTP header, so the packet still reads as sound RTP and
    // it is the authentication that fails.
    tampered[20] ^= 1;
    EXPECT_EQ(b->receive(tampered, there, at_ms(40)), Received::Unprotect);
}

// On a keyed call too, a genuine packet that reaches this end from the
// negotiated address first (relayed by whoever caught it on the way) does not
// take the stream from the source that is streaming; once that source has been
// quiet for 500 ms, an authenticated packet from the negotiated address does.
TEST(MediaSessionReceive, KeyedStreamLeavesAStreamingSourceForNoAuthenticatedPacket) {
    auto pa = plan_for(Codec::Pcmu, there, here);
    auto pb = plan_for(Codec::Pcmu);
    key_pair(pa, pb);
    auto a = make(pa, Codec::Pcmu, nullptr, 5);
    auto b = make(pb);
    const SocketAddr nat = v4(7, 61000);
    const auto frame = tone(160, 1000, 8000, 0);
    std::vector<std::vector<std::uint8_t>> sent;
    // Forty genuine packets are sealed in advance, so that later ones can be delivered from
    // another address at chosen times without upsetting the sender's order.
    for (std::uint32_t i = 0; i < 40; ++i) {
        auto out = a->capture(frame, at_ms(i * 20));
        ASSERT_TRUE(out && *out);
        sent.emplace_back((*out)->bytes.begin(), (*out)->bytes.end());
    }
    // An authenticated packet latches an address other than the negotiated one at once, on
    // probation. A plain call refuses the first such packet and waits for a second.
    EXPECT_EQ(b->receive(sent[0], nat, at_ms(0)), Received::Probation);
    EXPECT_EQ(b->receive(sent[1], nat, at_ms(20)), Received::Accepted);
    auto caught = sent[2];
    // The copy arrives 1 ms before the original and from the address that would normally be
    // preferred. It is refused, and the original at 40 ms is still accepted, so the refusal did
    // not use the packet up.
    EXPECT_EQ(b->receive(caught, there, at_ms(39)), Received::WrongSource);
    EXPECT_EQ(b->receive(sent[2], nat, at_ms(40)), Received::Accepted);
    EXPECT_EQ(b->stream().expected_source(), nat);
    // The peer goes quiet at 40 ms and reappears at the negotiated address.
    EXPECT_EQ(b->receive(sent[30], there, at_ms(539)), Received::WrongSource);
    EXPECT_EQ(b->receive(sent[31], there, at_ms(540)), Received::Accepted);
    EXPECT_EQ(b->stream().expected_source(), there);
    EXPECT_EQ(b->receive(sent[32], nat, at_ms(560)), Received::WrongSource);
}

TEST(MediaSessionAdopt, NewSdesKeysFromTheFarEndAreInstalled) {
    auto plan_a = plan_for(Codec::Pcmu, there, here);
    auto plan_b = plan_for(Codec::Pcmu);
    key_pair(plan_a, plan_b);
    auto b = make(plan_b);
    // The far end's next offer names a new key of its own.
    auto plan_a2 = plan_a;
    // The first policy protects what this end sends and the second what it receives. That is why
    // b's matching plan further down names the same two in the opposite order.
    plan_a2.keying = sdp::plan::Keying{sdp::plan::Keying::Sdes{policy(9), policy(7)}};
    auto a2 = make(plan_a2, Codec::Pcmu, nullptr, 5);
    const auto frame = tone(160, 1000, 8000, 0);
    auto packet = [&](int i) {
        auto sent = a2->capture(frame, at_ms(i * 20u));
        return std::vector<std::uint8_t>((*sent)->bytes.begin(), (*sent)->bytes.end());
    };
    auto first = packet(0);
    // b still holds the earlier key for this direction and cannot open the packet until it adopts
    // the new plan.
    EXPECT_EQ(b->receive(first, there, at_ms(0)), Received::Unprotect);
    auto plan_b2 = plan_b;
    plan_b2.keying = sdp::plan::Keying{sdp::plan::Keying::Sdes{policy(7), policy(9)}};
    ASSERT_TRUE(b->adopt(plan_b2, false, at_ms(10)));
    auto second = packet(1);
    // The packet that failed to open has not counted towards the source's standing, so this first
    // readable one is on probation and the next is accepted.
    EXPECT_EQ(b->receive(second, there, at_ms(20)), Received::Probation);
    auto third = packet(2);
    EXPECT_EQ(b->receive(third, there, at_ms(40)), Received::Accepted);
}

TEST(MediaSessionTimers, DeadlineTable) {
    struct Case {
        const char* name;
        std::optional<Duration> stall;
        sdp::Direction direction;
        std::optional<std::uint64_t> handshake_ms;
        bool text;
        // Empty means one of two things: without reports the session must have no deadline at all,
        // and with reports the deadline must be the stream's own RTCP one, whose exact time is not
        // fixed in the table.
        std::optional<std::uint64_t> want_ms;
        bool reports = false;  // RTCP runs; its first report is due first
    };
    // The earliest deadline wins: a handshake at 1000 ms beats the 10 s watchdog, and waiting text
    // is due at once, at 0. In the last row the handshake stands at 20 s and reports are not
    // counted until keys exist, so the watchdog's 10 s is the answer.
    const std::vector<Case> cases{
        {"nothing", std::nullopt, sdp::Direction::SendRecv, std::nullopt, false, std::nullopt},
        {"stall watchdog", Duration{10, 0}, sdp::Direction::SendRecv, std::nullopt, false, 10'000},
        {"not receiving: no watchdog", Duration{10, 0}, sdp::Direction::SendOnly, std::nullopt, false, std::nullopt},
        {"handshake first", Duration{10, 0}, sdp::Direction::SendRecv, 1'000, false, 1'000},
        {"text waiting to go", Duration{10, 0}, sdp::Direction::SendRecv, std::nullopt, true, 0},
        {"first report", Duration{10, 0}, sdp::Direction::SendRecv, std::nullopt, false, std::nullopt, true},
        {"reports wait for the handshake", Duration{10, 0}, sdp::Direction::SendRecv, 20'000, false, 10'000, true},
    };
    for (const auto& c : cases) {
        auto plan = plan_for(Codec::Pcmu);
        // With RTCP running its first report would come before the watchdog and hide the deadline
        // under test, so it is switched off in rows that are not about reports.
        if (!c.reports) plan.rtcp.value = sdp::plan::RtcpPlan::Off{};
        plan.direction = c.direction;
        std::unique_ptr<session::Handshake> hs;
        if (c.handshake_ms) {
            plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
            auto fake = std::make_unique<FakeHandshake>();
            fake->shared->deadline = at_ms(*c.handshake_ms);
            hs = std::move(fake);
        }
        SessionSettings st;
        st.plan = plan;
        st.stall_interval = c.stall;
        // No packet arrives in this test, so the watchdog's 10 s run from the creation time given
        // here.
        auto s = std::move(*MediaSession::create(std::move(st), at_ms(0), std::move(hs)));
        if (c.text) {
            s->set_text(TextPlan{v4(2, 6000), 98, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, true}, at_ms(0));
            ASSERT_TRUE(s->send_text("x"));
        }
        const auto got = s->poll_timeout();
        if (c.reports && !c.want_ms) {
            EXPECT_EQ(got, s->stream().next_rtcp_deadline()) << c.name;
            // Earlier than the watchdog's 10 s, which proves that the report is the first thing
            // due and not merely one of the things pending.
            EXPECT_LT(got, at_ms(10'000)) << c.name;
        } else if (c.want_ms) {
            EXPECT_EQ(got, at_ms(*c.want_ms)) << c.name;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.name;
        }
    }
}

TEST(MediaSessionTimers, StallOnceAfterTheIntervalAndResumeMeasuresTheSilence) {
    auto plan = plan_for(Codec::Pcmu);
    plan.rtcp.value = sdp::plan::RtcpPlan::Off{};
    auto s = make(plan);
    const std::vector<std::uint8_t> payload(160, 0xFF);
    for (std::uint16_t i = 0; i < 3; ++i) {
        auto p = rtp(i, i * 160u, 0, payload);
        ASSERT_EQ(s->receive(p, there, at_ms(i * 20)), i == 0 ? Received::Probation : Received::Accepted);
    }
    // The third packet came at 40 ms, and the watchdog counts from it and not from the start of
    // the session.
    const Instant last = at_ms(40);
    EXPECT_EQ(s->poll_timeout(), last.plus(Duration{10, 0}));
    // 10 039 ms is 9999 ms of silence, one short of the limit, so nothing is reported; the next
    // call, at 10 040, is exactly on it.
    s->handle_timeout(at_ms(9'999 + 40));
    EXPECT_TRUE(s->take_events().empty());
    s->handle_timeout(at_ms(10'040));
    // A second timeout during the same silence must not report again; the single event below
    // proves it.
    s->handle_timeout(at_ms(20'000));
    auto events = s->take_events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].get<MediaEvent::Stalled>());
    EXPECT_EQ(events[0].get<MediaEvent::Stalled>()->silent_for, (Duration{10, 0}));
    // With the stall reported and RTCP off, nothing is left to wait for until a packet arrives.
    EXPECT_EQ(s->poll_timeout(), std::nullopt);

    auto p = rtp(3, 480, 0, payload);
    ASSERT_EQ(s->receive(p, there, at_ms(25'040)), Received::Accepted);
    events = s->take_events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].get<MediaEvent::Resumed>());
    // The silence is measured from the last packet before the stall, at 40 ms, to this one at 25
    // 040, giving 25 s. It is not counted from the moment the stall was reported.
    EXPECT_EQ(events[0].get<MediaEvent::Resumed>()->silent_for, (Duration{25, 0}));
}

TEST(MediaSessionAdopt, RefusesKeyingChangesAndRelocatesOnANewAddress) {
    auto plan = plan_for(Codec::Pcmu);
    plan.rtcp.value = sdp::plan::RtcpPlan::Off{};
    auto other = plan;
    key_pair(plan, other);
    auto s = make(plan);
    auto dtls = plan;
    dtls.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
    // A switch from SDES to DTLS within a running session is refused, and the check below shows
    // that the refusal leaves the existing keys in place.
    EXPECT_EQ(s->adopt(dtls, false, at_ms(0)).error().kind, error::MediaError::Kind::KeyingChanged);
    EXPECT_TRUE(s->keyed());

    auto moved = plan;
    moved.remote_address = v4(3, 7000);
    ASSERT_TRUE(s->adopt(moved, false, at_ms(5'000)));
    EXPECT_EQ(s->destination(), v4(3, 7000));
    // The watchdog starts over from the move: 5000 ms plus 10 s. Without that, the new address
    // would have just the rest of the old interval to be heard from.
    EXPECT_EQ(s->poll_timeout(), at_ms(15'000));
}

// ---- Capture ----

TEST(MediaSessionCapture, MarkerAndTimestampAcrossGatingRecvonlyAndHold) {
    const auto loud = tone(160, 1000, 8000, 0);
    const std::vector<std::int16_t> quiet(160, 0);
    struct Step {
        enum What { Loud, Quiet, Hold, Unhold, RecvOnly, SendRecv } what;
        bool sent;
        bool marker;
        std::uint32_t ts_advance;  // since the previous packet sent
    };
    // Gating on: silence after the detector's hangover stops packets; the next
    // speech starts a talk spurt with the marker and a timestamp that kept counting.
    auto plan = plan_for(Codec::Pcmu);
    SessionSettings st;
    st.plan = plan;
    st.silence_suppression = true;
    auto s = std::move(*MediaSession::create(std::move(st), at_ms(0)));
    std::optional<std::uint32_t> last_ts;
    std::uint32_t frames_since = 0;
    // Captures one frame and returns the marker and timestamp advance of its packet, or nothing
    // when the frame was held back. It also checks the clock itself: frames_since counts the
    // held-back frames plus the current one, so after two unsent frames the next packet must be 3
    // x 160 = 480 ahead.
    auto step = [&](std::span<const std::int16_t> frame, int index) -> std::optional<std::pair<bool, std::uint32_t>> {
        auto out = s->capture(frame, at_ms(index * 20u));
        EXPECT_TRUE(out);
        ++frames_since;
        if (!*out) return std::nullopt;
        auto parsed = *wire::RtpPacket::parse((*out)->bytes);
        // Unsigned subtraction gives the right advance even if the 32-bit timestamp wraps between
        // the two packets.
        const std::uint32_t advance = last_ts ? parsed.timestamp - *last_ts : 0;
        EXPECT_EQ(advance, last_ts ? (frames_since) * 160u : 0u) << "frame " << index;
        last_ts = parsed.timestamp;
        frames_since = 0;
        return std::pair{parsed.marker, advance};
    };
    int i = 0;
    for (; i < 3; ++i) ASSERT_TRUE(step(loud, i));
    int silent_sent = 0;
    // Of these 37 quiet frames the first few may still go out, so the test bounds their number and
    // does not fix the exact length of the hangover.
    for (; i < 40; ++i) silent_sent += step(quiet, i).has_value();
    EXPECT_LT(silent_sent, 20);  // the hangover ran out and packets stopped
    auto resumed = step(loud, i++);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(resumed->first);  // talk spurt starts with the marker

    // Not sending: recvonly moves the clock, sends nothing, marks the next packet.
    s->set_gating(false);
    auto recvonly = plan;
    recvonly.direction = sdp::Direction::RecvOnly;
    ASSERT_TRUE(s->adopt(recvonly, false, at_ms(i * 20u)));
    EXPECT_FALSE(step(loud, i++));
    EXPECT_FALSE(step(loud, i++));
    ASSERT_TRUE(s->adopt(plan, false, at_ms(i * 20u)));
    auto back = step(loud, i++);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->first);
    // Two frames captured while receive-only plus this one make 480 samples: the far end sees a
    // pause of the true length.
    EXPECT_EQ(back->second, 3 * 160u);

    // Holding with silence for the held party: packets still go, carrying silence.
    s->set_holding(true);
    // The captured frame is loud, yet each mu-law byte sent must decode to zero, so the held party
    // hears nothing of it.
    auto held = s->capture(loud, at_ms(i++ * 20u));
    ASSERT_TRUE(held && *held);
    const auto payload = wire::RtpPacket::parse((*held)->bytes)->payload;
    for (std::uint8_t b : payload) EXPECT_EQ(g711::Law(g711::Law::Mu).decode(b), 0);
}

// A renegotiation that allows G.729 DTX starts marking talk spurts; one that
// withdraws it stops. A gap in sending (recvonly here) shows the marker.
TEST(MediaSessionCapture, TalkSpurtMarkingFollowsDtxOnAdopt) {
    auto plan = plan_for(Codec::G729);
    auto s = make(plan, Codec::G729);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->stream().marker_on_start());
    auto recvonly = plan;
    recvonly.direction = sdp::Direction::RecvOnly;
    const auto loud = tone(s->frame_samples(), 1000, 8000, 0);
    int i = 0;
    // Makes a one-frame gap by adopting a receive-only plan, goes back to the sending plan and
    // returns the marker of the first packet after it. The same DTX setting goes with both plans,
    // so the result depends on that setting alone. Each call uses two frames of time, which keeps
    // the clock rising from one call to the next.
    auto marker_after_gap = [&](bool dtx) {
        EXPECT_TRUE(s->adopt(recvonly, dtx, at_ms(i * 20u)));
        EXPECT_FALSE(*s->capture(loud, at_ms(i++ * 20u)));
        EXPECT_TRUE(s->adopt(plan, dtx, at_ms(i * 20u)));
        auto out = s->capture(loud, at_ms(i++ * 20u));
        EXPECT_TRUE(out && *out);
        return out && *out && wire::RtpPacket::parse((*out)->bytes)->marker;
    };
    EXPECT_FALSE(marker_after_gap(false));
    EXPECT_TRUE(marker_after_gap(true));
    EXPECT_TRUE(s->stream().marker_on_start());
    EXPECT_FALSE(marker_after_gap(false));
}

TEST(MediaSessionCapture, SixteenKilohertzBridgeOnANarrowbandCall) {
    auto s = make(plan_for(Codec::Pcmu));
    EXPECT_EQ(s->set_application_rate(11025).error().kind, error::MediaError::Kind::ApplicationRate);
    // The refused 11025 above leaves the session usable. At 16000 Hz a 20 ms frame is 320 samples,
    // while the packet still carries 160 bytes because the call itself runs at 8000 Hz.
    ASSERT_TRUE(s->set_application_rate(16000));
    EXPECT_EQ(s->application_frame_samples(), 320u);
    std::vector<std::int16_t> decoded;
    for (int i = 0; i < 10; ++i) {
        auto frame = tone(320, 1000, 16000, i * 320u);
        auto out = s->capture_at_application_rate(frame, at_ms(i * 20u));
        ASSERT_TRUE(out && *out);
        auto p = wire::RtpPacket::parse((*out)->bytes);
        ASSERT_EQ(p->payload.size(), 160u);
        for (std::uint8_t b : p->payload) decoded.push_back(g711::Law(g711::Law::Mu).decode(b));
    }
    // Ten frames decode to 1600 samples, of which the last 800 are measured, so the start of the
    // stream does not affect the comparison.
    const std::span<const std::int16_t> tail(decoded.end() - 800, decoded.end());
    EXPECT_GT(goertzel(tail, 1000, 8000), 50 * goertzel(tail, 2000, 8000));
}

// ---- Playback ----

TEST(MediaSessionPlayback, OutcomeTable) {
    struct Case {
        const char* name;
        Codec codec;
        std::uint8_t pt;
        std::vector<std::uint8_t> payload;
        Played want;
        std::size_t nonzero_head;  // samples from the packet, zeros after
    };
    const std::vector<std::uint8_t> alaw_loud(160, 0xAA);
    const std::vector<std::uint8_t> ulaw_short(100, 0x10);
    const std::vector<std::uint8_t> cn_payload{40};
    const std::vector<std::uint8_t> event{5, 10, 0, 160};
    // Payload type 8 is the other G.711 law on a mu-law call, 13 is comfort noise with a one-byte
    // level, and 101 is the telephone event type agreed in the loop below. An event holds no
    // audio, so pulling a frame when it is next must give Concealed and not decode its four bytes
    // as sound.
    const std::vector<Case> cases{
        {"other law", Codec::Pcmu, 8, alaw_loud, Played::Decoded, 160},
        {"comfort noise", Codec::Pcmu, 13, cn_payload, Played::ComfortNoise, 0},
        {"short payload: tail zeroed", Codec::Pcmu, 0, ulaw_short, Played::Decoded, 100},
        {"telephone event in the buffer", Codec::Pcmu, 101, event, Played::Concealed, 0},
    };
    for (const auto& c : cases) {
        auto plan = plan_for(c.codec);
        plan.dtmf_receive = 101;
        plan.dtmf_send = 101;
        auto s = make(plan, c.codec);
        // Filled with a value that is neither zero nor left by a short decode, so samples that
        // playback fails to write are caught: with a 100-byte payload, samples 100 to 159 must
        // have been set to zero.
        std::vector<std::int16_t> out(160, 0x5555);
        Played got = Played::Silence;
        for (std::uint16_t i = 0; i < 4; ++i) {
            auto p = rtp(i, i * 160u, c.pt, c.payload);
            s->receive(p, there, at_ms(i * 20u));
        }
        // The first pulls wait for the buffer to fill.
        for (int k = 0; k < 6 && got != c.want; ++k) {
            std::fill(out.begin(), out.end(), std::int16_t{0x5555});
            got = s->playback(out);
        }
        EXPECT_EQ(got, c.want) << c.name;
        if (c.nonzero_head > 0) {
            for (std::size_t k = 0; k < 160; ++k) {
                if (k < c.nonzero_head) {
                    ASSERT_NE(out[k], 0) << c.name << " sample " << k;
                } else {
                    ASSERT_EQ(out[k], 0) << c.name << " sample " << k;
                }
            }
        }
    }
}

TEST(MediaSessionPlayback, LongPacketPlaysWholeOverSeveralFrames) {
    // Each packet holds 480 samples, or 60 ms, while playback hands out 160 at a time, so one
    // packet has to last for three pulls.
    auto s = make(plan_for(Codec::Pcmu));
    const auto samples = tone(480, 1000, 8000, 0);
    std::vector<std::uint8_t> payload(480);
    g711::Law(g711::Law::Mu).encode_into(samples, payload);
    for (std::uint16_t i = 0; i < 4; ++i) {
        auto p = rtp(i, i * 480u, 0, payload);
        s->receive(p, there, at_ms(i * 60u));
    }
    std::vector<std::int16_t> all;
    std::vector<std::int16_t> out(160);
    for (int k = 0; k < 12; ++k) {
        if (s->playback(out) == Played::Decoded) all.insert(all.end(), out.begin(), out.end());
    }
    ASSERT_GE(all.size(), 480u);
    // Three consecutive frames decode one packet: each matches the packet's own samples.
    for (std::size_t k = 0; k < 480; ++k) {
        // Compared with the decoded payload and not with the tone, since mu-law is lossy and the
        // original samples do not come back exactly.
        ASSERT_EQ(all[k], g711::Law(g711::Law::Mu).decode(payload[k])) << k;
    }
    // The second and third pulls must use up the rest of the packet; taking them for missing
    // packets would show in this count.
    EXPECT_EQ(s->concealed_frames(), 0u);
}

// ---- Mends ----

TEST(MediaSessionMends, TextGoesOnlyToAndComesOnlyFromTheNegotiatedAddress) {
    auto s = make(plan_for(Codec::Pcmu));
    const SocketAddr text_peer = v4(2, 6000);
    s->set_text(TextPlan{text_peer, 98, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, true}, at_ms(0));
    const std::string word = "hi";
    auto packet = rtp(1, 0, 98, {reinterpret_cast<const std::uint8_t*>(word.data()), word.size()});
    // Audio can latch on to a new address, but text does not: the source must match the plan from
    // the first packet on. The same packet from the right address is then taken, so the address
    // alone made the difference.
    EXPECT_FALSE(s->receive_text(packet, v4(66, 6000), at_ms(0)));  // an intruder, even first
    EXPECT_TRUE(s->take_events().empty());
    EXPECT_TRUE(s->receive_text(packet, text_peer, at_ms(0)));
    auto events = s->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get<MediaEvent::TextReceived>()->text, "hi");

    ASSERT_TRUE(s->send_text("ok"));
    auto out = s->poll_text(at_ms(0));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->destination, text_peer);
}

TEST(MediaSessionMends, EncryptedCallRefusesTextInsteadOfSendingItInClear) {
    auto plan = plan_for(Codec::Pcmu);
    auto other = plan;
    key_pair(plan, other);
    auto s = make(plan);
    s->set_text(TextPlan{v4(2, 6000), 98, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, true}, at_ms(0));
    // The call itself is keyed but this text stream has no keys of its own, so set_text reports a
    // failure event and leaves no text stream behind: sending gives NoText and there is nothing to
    // poll.
    EXPECT_EQ(s->send_text("secret").error().kind, error::MediaError::Kind::NoText);
    EXPECT_FALSE(s->poll_text(at_ms(0)));
    auto events = s->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].get<MediaEvent::Failed>());
}

TEST(MediaSessionMends, DigitsDialledWhileKeysAreAwaitedWaitForTheKeys) {
    auto plan = plan_for(Codec::Pcmu);
    plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
    plan.dtmf_send = 101;
    plan.dtmf_receive = 101;
    auto fake = std::make_unique<FakeHandshake>();
    auto shared = fake->shared;
    auto s = make(plan, Codec::Pcmu, std::move(fake));
    ASSERT_EQ(s->dial("12", Duration::from_millis(100)), 2u);
    const auto frame = tone(160, 1000, 8000, 0);
    // Captures succeed but yield no packet while there are no keys. The digits must stay queued
    // through them and not play out unheard, so both are still waiting afterwards.
    for (int i = 0; i < 5; ++i) {
        auto out = s->capture(frame, at_ms(i * 20u));
        ASSERT_TRUE(out);
        EXPECT_FALSE(*out);
    }
    EXPECT_EQ(s->digits_waiting(), 2u);

    auto hello = dtls_record();
    ASSERT_EQ(s->receive(hello, there, at_ms(100)), Received::Handshake);
    shared->result = keys_from(policy(1), policy(7));
    s->handle_timeout(at_ms(110));
    ASSERT_TRUE(s->keyed());
    auto out = s->capture(frame, at_ms(120));
    ASSERT_TRUE(out && *out);
    // The first capture after the keys arrive starts the first digit, which takes it off the
    // waiting count and leaves one.
    EXPECT_EQ(s->digits_waiting(), 1u);
}

TEST(MediaSessionMends, FailedHandshakeSendsNothingInClear) {
    auto plan = plan_for(Codec::Pcmu);
    plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "actpass"}};
    auto fake = std::make_unique<FakeHandshake>();
    auto shared = fake->shared;
    auto s = make(plan, Codec::Pcmu, std::move(fake));
    // A failed handshake must not fall back to plain RTP. Everything that could send is tried
    // below, audio, reports and the farewell, and the session goes on saying that it awaits keys.
    shared->result = std::unexpected(error::MediaError::of(error::MediaError::Kind::DtlsHandshake));
    s->handle_timeout(at_ms(10));
    auto events = s->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].get<MediaEvent::Failed>());
    const auto frame = tone(160, 1000, 8000, 0);
    for (int i = 0; i < 10; ++i) {
        auto out = s->capture(frame, at_ms(20 + i * 20u));
        ASSERT_TRUE(out);
        EXPECT_FALSE(*out);
    }
    EXPECT_FALSE(s->poll_rtcp(at_ms(1000)));
    EXPECT_FALSE(s->goodbye(at_ms(1000)));
    EXPECT_EQ(s->packets_sent(), 0u);
    EXPECT_TRUE(s->security().awaiting_keys);
}

TEST(MediaSessionDigits, DialChecksAndEventSchedule) {
    auto plan = plan_for(Codec::Pcmu);
    plan.dtmf_send = 101;
    plan.dtmf_receive = 101;
    auto s = make(plan);
    // One unknown character refuses the whole string, and 39 ms, 10 001 ms and 33 digits are
    // refused as well. None of these leaves a digit behind: the ten frames below carry the event
    // for "5" alone.
    EXPECT_EQ(s->dial("1x", Duration::from_millis(100)).error().kind, error::MediaError::Kind::UnknownDigit);
    EXPECT_EQ(s->dial("1", Duration::from_millis(39)).error().kind, error::MediaError::Kind::DigitTooShort);
    EXPECT_EQ(s->dial("1", Duration::from_millis(10'001)).error().kind, error::MediaError::Kind::DigitTooLong);
    EXPECT_EQ(s->dial(std::string(33, '1'), Duration::from_millis(100)).error().kind,
              error::MediaError::Kind::TooManyDigits);
    ASSERT_EQ(s->dial("5", Duration::from_millis(100)), 1u);
    const auto frame = tone(160, 1000, 8000, 0);
    std::vector<std::pair<bool, std::uint16_t>> seen;  // end flag, duration
    for (int i = 0; i < 10; ++i) {
        auto out = s->capture(frame, at_ms(i * 20u));
        ASSERT_TRUE(out && *out);
        auto p = wire::RtpPacket::parse((*out)->bytes);
        if (p->payload_type == 101) {
            // In a telephone event the top bit of the second byte marks the end, and the last two
            // bytes are the duration, high byte first.
            seen.emplace_back((p->payload[1] & 0x80) != 0, static_cast<std::uint16_t>(p->payload[2] << 8 | p->payload[3]));
        }
    }
    // 100 ms is 800 ticks at 8000 Hz, so the duration grows by 160 for each 20 ms frame up to 800.
    // The packet with the end flag goes out three times with the same duration, so that losing one
    // does not lose the end of the digit. The remaining three of the ten frames are audio again.
    const std::vector<std::pair<bool, std::uint16_t>> want{{false, 160}, {false, 320}, {false, 480}, {false, 640},
                                                           {true, 800},  {true, 800},  {true, 800}};
    EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace kelvor::session_test

namespace kelvor::session_test {
namespace {

// Every codec the session runs carries a tone from one session to another with a
// lost packet now and then; the lost ones are concealed (Opus rebuilds them from
// the next packet's redundancy).
TEST(MediaSessionCodecs, ToneCrossesASessionPairWithLoss) {
    struct Case {
        codec::Codec codec;
        std::uint32_t frame_ms;
        double hz;
    };
    for (const auto& c : {Case{codec::Codec::Pcmu, 20, 1000}, Case{codec::Codec::Pcma, 20, 1000},
                          Case{codec::Codec::G722, 20, 1000}, Case{codec::Codec::L16Narrowband, 20, 1000},
                          Case{codec::Codec::L16Wideband, 10, 1000}, Case{codec::Codec::G729, 20, 1000},
                          Case{codec::Codec::Opus, 20, 1000}}) {
        auto pa = plan_for(c.codec);
        auto pb = plan_for(c.codec, there, here);
        SessionSettings sa, sb;
        sa.codec = sb.codec = c.codec;
        sa.frame_ms = sb.frame_ms = c.frame_ms;
        sa.plan = pa;
        sb.plan = pb;
        auto a = MediaSession::create(std::move(sa), at_ms(0));
        auto b = MediaSession::create(std::move(sb), at_ms(0));
        ASSERT_TRUE(a && b) << codec::display_name(c.codec);
        const std::uint32_t rate = (*a)->codec_rate();
        const std::size_t n = (*a)->frame_samples();
        std::vector<std::int16_t> played;
        std::vector<std::int16_t> out(n);
        int lost = 0;
        // Two seconds of tone: 100 frames of 20 ms, or 200 of 10 ms. The tone's offset follows i *
        // n, so it runs on without a jump between frames.
        for (std::uint32_t i = 0; i < 2000 / c.frame_ms; ++i) {
            const Instant now = at_ms(i * c.frame_ms);
            auto sent = (*a)->capture(tone(n, c.hz, rate, i * n), now);
            ASSERT_TRUE(sent && *sent) << codec::display_name(c.codec);
            // Drops frames 9, 26, 43 and so on, which makes 6 losses in 100 frames or 12 in 200.
            // They are 17 apart, so the packet after a lost one does arrive, as Opus needs to
            // rebuild the frame from its redundancy.
            if (i % 17 == 9) {
                ++lost;
            } else {
                std::vector<std::uint8_t> d((*sent)->bytes.begin(), (*sent)->bytes.end());
                (*b)->receive(d, here, now);
            }
            (*b)->playback(out);
            played.insert(played.end(), out.begin(), out.end());
        }
        // Measures the last second alone, by which time playback is well under way.
        const std::span<const std::int16_t> last(played.end() - rate, played.end());
        const double at_tone = goertzel(last, c.hz, rate);
        EXPECT_GT(at_tone, 20 * goertzel(last, c.hz * 1.5, rate)) << codec::display_name(c.codec);
        // The ratio above could be met by a very faint tone, so the level itself has a floor too.
        EXPECT_GT(at_tone, 0.2 * 4000.0 * 4000.0) << codec::display_name(c.codec);
        EXPECT_GE((*b)->concealed_frames(), static_cast<std::uint64_t>(lost - 1)) << codec::display_name(c.codec);
        if (c.codec == codec::Codec::Opus) {
            EXPECT_GT((*b)->fec_recovered(), 0u);
        }
    }
}

// The far end's reception reports steer the loss the Opus encoder plans for.
struct ReportingControl : session::Control {
    // Zero means that no report has come in yet. The count grows with each report, so two reports
    // with the same loss fraction can still be told apart.
    std::uint64_t count = 0;
    std::uint8_t fraction = 0;
    Taken receive(std::span<std::uint8_t>, const SocketAddr&, Duration, std::uint64_t) override {
        return Taken::Accepted;
    }
    std::optional<std::pair<std::uint64_t, std::uint8_t>> far_report() const override {
        if (count == 0) return std::nullopt;
        return std::pair{count, fraction};
    }
    std::optional<Duration> next_report() const override { return Duration{5, 0}; }
    bool due(double, Duration) override { return true; }
    std::size_t build_report(std::span<std::uint8_t> out, double, Duration, std::uint64_t) override {
        // An empty receiver report: version 2 with no blocks, type 201, length 1, then the
        // sender's SSRC, eight bytes in total. The caller's buffer must hold at least that many,
        // since it is not checked here.
        const std::uint8_t rr[] = {0x80, 201, 0, 1, 0, 0, 0, 9};
        std::copy(std::begin(rr), std::end(rr), out.begin());
        return sizeof rr;
    }
    std::size_t build_bye(std::span<std::uint8_t> out, double d, Duration e) override { return build_report(out, d, e, 0); }
};

TEST(MediaSessionControl, ExpectedLossFollowsReportsAndIsCapped) {
    SessionSettings st;
    st.codec = codec::Codec::Opus;
    st.plan = plan_for(codec::Codec::Opus);
    auto s = std::move(*MediaSession::create(std::move(st), at_ms(0)));
    auto control = std::make_unique<ReportingControl>();
    // The session owns the control once it is handed over; this plain pointer stays usable as long
    // as the session lives and keeps that control.
    ReportingControl* c = control.get();
    s->use_control(std::move(control));
    std::vector<std::uint32_t> seen;
    const std::vector<std::uint8_t> fractions{64, 0, 0, 0, 0, 0, 255};
    for (std::uint8_t f : fractions) {
        c->fraction = f;
        ++c->count;
        // This packet just makes the session consult its control. The fake accepts it unread, and
        // the loss comes from the fields set above.
        auto rr = std::vector<std::uint8_t>{0x80, 201, 0, 1, 0, 0, 0, 9};
        ASSERT_EQ(s->receive(rr, there, at_ms(c->count * 1000)), Received::Control);
        seen.push_back(s->expected_loss());
    }
    // The fraction is in 256ths: 64 gives 25 percent. Each report without loss then halves the
    // estimate in whole numbers, 12, 6, 3, 1, 0, so one good report does not drop the protection
    // at once. 255 would be 99 percent and is capped at 30.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{25, 12, 6, 3, 1, 0, 30}));
    // Reports go to the RTP address on a multiplexed call; the next is due from the timer.
    auto report = s->poll_rtcp(at_ms(8000));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->destination, there);
    // The fake names 5 s as its next report whatever the time, and the session counts that from
    // its start at 0, so the answer is 5000 even after a poll at 8000.
    EXPECT_EQ(s->poll_timeout(), at_ms(5000));
}

// Without another control the stream's own RTCP runs: keyed reports on its
// schedule, the far end's report taken in, and a farewell that ends the call.
TEST(MediaSessionControl, StreamReportsAndFarewellCrossAKeyedPair) {
    auto pa = plan_for(Codec::Pcmu, there, here);
    auto pb = plan_for(Codec::Pcmu);
    key_pair(pa, pb);
    auto a = make(pa, Codec::Pcmu, nullptr, 3);
    auto b = make(pb, Codec::Pcmu, nullptr, 4);
    for (std::uint32_t i = 0; i < 10; ++i) {
        auto sent = a->capture(tone(160, 1000, 8000, i * 160), at_ms(i * 20));
        ASSERT_TRUE(sent && *sent);
        std::vector<std::uint8_t> d((*sent)->bytes.begin(), (*sent)->bytes.end());
        EXPECT_EQ(b->receive(d, there, at_ms(i * 20)), i == 0 ? Received::Probation : Received::Accepted);
    }
    // Nothing is due before the first interval; the session's timeout names it.
    EXPECT_FALSE(b->poll_rtcp(at_ms(200)));
    // Each check reconsiders the interval (RFC 3550), so the deadline may move on.
    std::optional<Instant> due;
    std::optional<session::Outgoing> report;
    // poll_rtcp may decline at the very time poll_timeout named and set a later one, so the test
    // asks again, up to 20 times, and keeps the deadline within 20 s.
    for (int i = 0; i < 20 && !report; ++i) {
        due = b->poll_timeout();
        ASSERT_TRUE(due);
        ASSERT_LT(*due, at_ms(20'000));
        report = b->poll_rtcp(*due);
    }
    ASSERT_TRUE(report);
    EXPECT_EQ(report->destination, there);
    std::vector<std::uint8_t> r(report->bytes.begin(), report->bytes.end());
    // Sealed: a plain stream refuses it, the keyed far end takes it.
    auto plain = make(plan_for(Codec::Pcmu, there, here));
    // A sealed copy is kept before the original is handed over. It serves twice: the unkeyed
    // session refuses it here, and it is the replay further down.
    auto copy = r;
    EXPECT_EQ(plain->receive(copy, here, *due), Received::ControlRefused);
    EXPECT_EQ(a->receive(r, here, *due), Received::Control);
    EXPECT_TRUE(a->stream().inbound().report_seen);
    EXPECT_EQ(a->stream().inbound().reports_received, 1u);
    // A report replayed does not pass SRTCP's replay check.
    EXPECT_EQ(a->receive(copy, here, *due), Received::ControlRefused);

    // The farewell goes the other way, from a to b, so it also shows that b can open a's control
    // packets.
    auto bye = a->goodbye(due->plus(Duration::from_millis(10)));
    ASSERT_TRUE(bye);
    std::vector<std::uint8_t> g(bye->bytes.begin(), bye->bytes.end());
    EXPECT_EQ(b->receive(g, there, due->plus(Duration::from_millis(10))), Received::Goodbye);
}

TEST(MediaSessionControl, AgreedFeedbackReachesTheStream) {
    SessionSettings st;
    st.plan = plan_for(Codec::Pcmu);
    st.feedback = rtp::avpf::Negotiated{true, Duration{}, false};
    auto s = std::move(*MediaSession::create(std::move(st), at_ms(0)));
    ASSERT_TRUE(s->stream().feedback());
    EXPECT_TRUE(s->stream().feedback()->generic_nack);
    s->use_feedback(rtp::avpf::Negotiated{false, Duration{}, true}, at_ms(10));
    // The new agreement replaces the old one as a whole: generic_nack goes back to false and is
    // not merged with what was set at creation.
    EXPECT_FALSE(s->stream().feedback()->generic_nack);
    EXPECT_TRUE(s->stream().feedback()->reduced_size);
    // The session's statistics carry the agreement in force.
    const auto stats = s->statistics(at_ms(20));
    EXPECT_EQ(stats.feedback, (rtp::avpf::Negotiated{false, Duration{}, true}));
}

TEST(MediaSessionIce, AgentClaimsSortDatagramsAndItsPathMovesTheStream) {
    struct Agent : session::IceAgent {
        // The test sets this before each receive to choose what the agent says about the next
        // datagram.
        Claim claim;
        std::deque<Event> events;
        bool route = false;
        std::vector<std::uint8_t> framed;
        Claim handle_datagram(std::span<const std::uint8_t>, const SocketAddr&, Instant) override { return claim; }
        bool nominated() const override { return route; }
        bool has_route() const override { return route; }
        std::optional<session::Outgoing> send(std::span<const std::uint8_t> bytes) override {
            if (!route) return std::nullopt;
            // The bytes are kept in the agent so that they are still there while the packet
            // returned to the session is in use.
            framed.assign(bytes.begin(), bytes.end());
            return session::Outgoing{framed, v4(8, 8000), session::Transport::Relayed};
        }
        std::optional<session::Outgoing> poll_transmit(Instant) override { return std::nullopt; }
        std::optional<Event> poll_event() override {
            if (events.empty()) return std::nullopt;
            Event e = events.front();
            events.pop_front();
            return e;
        }
        std::optional<Instant> deadline() const override { return at_ms(50); }
        void handle_timeout(Instant) override {}
    };
    auto s = make(plan_for(codec::Codec::Pcmu));
    auto agent = std::make_unique<Agent>();
    Agent* a = agent.get();
    s->use_ice(std::move(agent));
    std::vector<std::uint8_t> d(30, 0);
    using CK = session::IceAgent::Claim::Kind;
    // The agent is asked first. What it consumes counts as Connectivity, and what it does not
    // claim goes on to the normal sorting, where thirty zero bytes have no STUN cookie and are
    // refused as WrongSource.
    a->claim = {CK::Consumed};
    EXPECT_EQ(s->receive(d, there, at_ms(0)), Received::Connectivity);
    a->claim = {CK::NotClaimed};
    EXPECT_EQ(s->receive(d, there, at_ms(0)), Received::WrongSource);
    // Offset 20 plus length 11 is 31, one more than the 30 bytes there are, so the claimed payload
    // is not read.
    a->claim = {CK::Payload, 20, 11};  // runs past the datagram
    EXPECT_EQ(s->receive(d, there, at_ms(0)), Received::Connectivity);
    d[4] = 22;  // a DTLS record inside the TURN framing, on a call without DTLS
    // Here the payload is the 20 bytes from offset 4, and it is sorted by its own first byte, the
    // 22 set above, and not by the first byte of the outer datagram.
    a->claim = {CK::Payload, 4, 20};
    EXPECT_EQ(s->receive(d, there, at_ms(0)), Received::WrongSource);

    // No route: nothing captured is sent and the clock does not move.
    const auto frame = tone(160, 1000, 8000, 0);
    const std::uint32_t before = s->stream().timestamp();
    EXPECT_FALSE(*s->capture(frame, at_ms(20)));
    // This differs from a receive-only call, where the clock keeps running while nothing is sent.
    EXPECT_EQ(s->stream().timestamp(), before);

    a->route = true;
    a->events.push_back({session::IceAgent::Event::Kind::PathChosen, here, v4(7, 7000)});
    a->events.push_back({session::IceAgent::Event::Kind::Failed, {}, {}});
    a->claim = {CK::Consumed};
    // The agent's queued events are collected while a datagram is being handled. PathChosen moves
    // the destination to its second address, and Failed surfaces as an IcePathLost error, in the
    // order they were queued.
    s->receive(d, there, at_ms(40));
    EXPECT_EQ(s->destination(), v4(7, 7000));
    auto events = s->take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].get<MediaEvent::PathChosen>());
    EXPECT_EQ(events[1].get<MediaEvent::Failed>()->error.kind, error::MediaError::Kind::IcePathLost);
    // Audio still goes out after the Failed event, because the agent goes on reporting a route,
    // and it carries the transport the agent chose.
    auto sent = s->capture(frame, at_ms(60));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->transport, session::Transport::Relayed);
    EXPECT_EQ(s->poll_timeout(), at_ms(50));
}

TEST(MediaSessionReceive, HandshakeFlightsLeaveForTheStreamsRemote) {
    auto plan = plan_for(codec::Codec::Pcmu);
    plan.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 AA"}, "active"}};
    auto fake = std::make_unique<FakeHandshake>();
    // One flight of six bytes waits before the session has received anything, so its destination
    // has to come from the plan. The second poll finds nothing, so a flight is handed out once.
    fake->shared->to_send.push_back({22, 0xFE, 0xFD, 1, 2, 3});
    auto s = make(plan, codec::Codec::Pcmu, std::move(fake));
    auto out = s->poll_transmit(at_ms(0));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->destination, there);
    EXPECT_EQ(out->bytes.size(), 6u);
    EXPECT_FALSE(s->poll_transmit(at_ms(0)));
}

}  // namespace
}  // namespace kelvor::session_test

namespace kelvor::session_test {
namespace {

struct Pair {
    std::unique_ptr<MediaSession> a, b;
    // Runs `frames` frames of captured silence from a to b; b's events.
    std::vector<MediaEvent> run(int frames, int from = 0) {
        std::vector<MediaEvent> events;
        const std::vector<std::int16_t> quiet(160, 0);
        std::vector<std::int16_t> out(160);
        // Frame numbers set the clock at 20 ms each, so a second run on the same pair should pass
        // the earlier count as from, or time would go backwards.
        for (int i = from; i < from + frames; ++i) {
            auto sent = a->capture(quiet, at_ms(i * 20u));
            if (sent && *sent) {
                std::vector<std::uint8_t> d((*sent)->bytes.begin(), (*sent)->bytes.end());
                b->receive(d, here, at_ms(i * 20u));
            }
            // Playback runs for each frame whether or not a packet arrived, as a sound device
            // would, and events are taken after it so that those raised while playing belong to
            // the same frame.
            b->playback(out);
            for (auto& e : b->take_events()) events.push_back(std::move(e));
        }
        return events;
    }
};

Pair pair(bool events) {
    auto pa = plan_for(codec::Codec::Pcmu);
    auto pb = plan_for(codec::Codec::Pcmu, there, here);
    if (events) {
        // Both directions on both ends need the payload type: a must be able to send events and b
        // to recognise them. Without it, dialled digits go out as tones in the audio.
        pa.dtmf_send = pa.dtmf_receive = pb.dtmf_send = pb.dtmf_receive = 101;
    }
    return Pair{make(pa), make(pb)};
}

std::vector<MediaEvent::DigitReceived> digits(const std::vector<MediaEvent>& events) {
    std::vector<MediaEvent::DigitReceived> out;
    for (const auto& e : events) {
        if (auto d = e.get<MediaEvent::DigitReceived>()) out.push_back(*d);
    }
    return out;
}

TEST(MediaSessionDigits, TelephoneEventsArriveOnceAsRtpDigits) {
    auto p = pair(true);
    ASSERT_EQ(p.a->dial("7#", Duration::from_millis(100)), 2u);
    // Fifty frames are one second, enough for two digits of 100 ms and the pause between them. The
    // end of a digit is sent repeatedly, so a count of exactly two proves that the repeats are not
    // reported as further digits.
    const auto got = digits(p.run(50));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].digit, U'7');
    EXPECT_EQ(got[0].source, DigitSource::Rtp);
    EXPECT_EQ(got[0].held, Duration::from_millis(100));
    EXPECT_EQ(got[1].digit, U'#');
    // In the telephone event numbering the digits 0 to 9 stand for themselves, 10 is the star and
    // 11 the hash.
    EXPECT_EQ(got[1].event, 11);
}

TEST(MediaSessionDigits, WithoutTelephoneEventsDigitsGoInBandAndAreHeardThere) {
    auto p = pair(false);
    ASSERT_EQ(p.a->dial("5", Duration::from_millis(120)), 1u);
    const auto got = digits(p.run(60));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].digit, U'5');
    EXPECT_EQ(got[0].event, 5);
    // The event number is the same as for a telephone event, so a caller can treat both kinds
    // alike and look at the source when it matters.
    EXPECT_EQ(got[0].source, DigitSource::InBand);
}

// The far end's first packet waits for the second to show its source is real; then
// both play, and the recording copies the first too, in order.
TEST(MediaSessionReceive, ThePacketHeldThroughProbationIsRecordedToo) {
    auto p = pair(false);
    p.b->set_tap(std::make_unique<siprec::Tap>(
        std::array<siprec::TapStream, 2>{siprec::TapStream{v4(9, 6000), std::nullopt, 0x0A0A0A0A, 1, 0},
                                         siprec::TapStream{v4(9, 6002), std::nullopt, 0x0B0B0B0B, 1, 0}},
        std::array<std::uint8_t, 2>{0, 0}));
    p.run(5);
    std::vector<std::uint16_t> far_end;
    // Drains the tap until it has no more copies and keeps stream 1, the far end's. Bytes 2 and 3
    // are the RTP sequence number, high byte first; five numbers for five frames mean that the
    // packet held back at the start is not missing.
    while (auto copy = p.b->tap()->poll())
        if (copy->stream == 1) far_end.push_back(static_cast<std::uint16_t>(copy->bytes[2] << 8 | copy->bytes[3]));
    EXPECT_EQ(far_end, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
}

struct FakeRecording : session::Recording {
    int offers = 0;
    int fail_after = 1000;
    std::expected<void, error::MediaError> offer(int, std::span<const std::int16_t>) override {
        // The failing offer is counted as well, so with a limit of 3 the count stands at 4 when
        // the error is returned.
        if (++offers > fail_after) return std::unexpected(error::MediaError::recording("disk full"));
        return {};
    }
    // Assumes two offers per 20 ms frame, one for each direction, so an offer stands for 10 ms.
    Duration written() const override { return Duration::from_millis(20u * offers / 2); }
    std::expected<Duration, error::MediaError> close() override { return written(); }
};

TEST(MediaSessionControls, RecordingAndConsentTone) {
    auto p = pair(false);
    EXPECT_EQ(p.b->stop_recording().error().kind, error::MediaError::Kind::NotRecording);
    auto rec = std::make_unique<FakeRecording>();
    rec->fail_after = 3;  // b only plays here: one offer per frame
    ASSERT_TRUE(p.b->start_recording_with(std::move(rec)));
    EXPECT_EQ(p.b->start_recording_with(std::make_unique<FakeRecording>()).error().kind,
              error::MediaError::Kind::AlreadyRecording);
    inband::ConsentTone bad{Duration::from_millis(200), Duration{15, 0}, 100, -20, false};
    auto refused = p.b->set_consent_tone(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "consent tone: frequency_hz is outside 300 to 3400");
    const auto events = p.run(5);
    std::optional<MediaEvent::RecordingStopped> stopped;
    for (const auto& e : events) {
        if (auto s = e.get<MediaEvent::RecordingStopped>()) stopped = *s;
    }
    ASSERT_TRUE(stopped);
    // b's fourth offer is the one that fails, and four offers at 10 ms each come to 40 ms. The
    // recording ends by itself and the session reports how much was written.
    EXPECT_EQ(stopped->written, Duration::from_millis(40));
    EXPECT_FALSE(p.b->recorded());

    // A consent tone while recording goes out with the captured audio.
    ASSERT_TRUE(p.a->start_recording_with(std::make_unique<FakeRecording>()));
    ASSERT_TRUE(p.a->set_consent_tone(inband::ConsentTone{Duration::from_millis(200), Duration{15, 0}, 1400, -20, false}));
    const std::vector<std::int16_t> quiet(160, 0);
    // The captured frame is silent, so the 1400 Hz measured below can come from nowhere but the
    // consent tone, which is already present in the first frame.
    auto sent = p.a->capture(quiet, at_ms(0));
    ASSERT_TRUE(sent && *sent);
    std::vector<std::int16_t> heard;
    const auto packet = wire::RtpPacket::parse((*sent)->bytes);
    ASSERT_TRUE(packet);
    for (std::uint8_t b : packet->payload) heard.push_back(g711::Law(g711::Law::Mu).decode(b));
    EXPECT_GT(goertzel(heard, 1400, 8000), 100 * goertzel(heard, 700, 8000));
    // One captured frame is one offer, which the fake counts as 10 ms.
    EXPECT_EQ(p.a->stop_recording(), Duration::from_millis(10));
}

}  // namespace
}  // namespace kelvor::session_test

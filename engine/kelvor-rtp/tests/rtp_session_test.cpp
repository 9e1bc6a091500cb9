#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addr.hpp"
#include "kelvor-rtp/endpoint/rtp_session.hpp"

using namespace kelvor::rtp;
using kelvor::Duration;
using kelvor::Instant;
using kelvor::SocketAddr;
using kelvor::rtp::test::socket_v4;
using endpoint::PendingSrtp;
using Kind = ReceiveOutcome::Kind;

namespace {

const SocketAddr negotiated = socket_v4(192, 0, 2, 10, 4000);
const SocketAddr nat_mapped = socket_v4(198, 51, 100, 7, 61000);
const SocketAddr attacker = socket_v4(203, 0, 113, 66, 5004);

RtpConfig config() {
    RtpConfig c;
    c.remote = negotiated;
    c.accepted_payload_types.insert(0);
    c.accepted_payload_types.insert(13);
    c.cname = {'k', 'e', 'l', 'v', 'o', 'r', '@', '1'};
    c.rtcp_bandwidth = 500.0;
    c.ssrc = 0x5EED0001;
    c.clock_rate = 8000;
    c.initial_timestamp = 0xFFFFFF00;
    c.jitter_buffer = {160, 100, 1, 2, 25};
    c.initial_sequence = 0xFFFE;
    c.marker_on_start = true;
    c.payload_type = 0;
    return c;
}

// A far end sending 20 ms PCMU frames, one per call, 20 ms apart.
struct Peer {
    std::uint32_t ssrc = 0xCAFE0001;
    std::uint16_t sequence = 100;
    std::uint32_t timestamp = 1000;
    std::uint64_t now_ms = 0;
    std::uint8_t payload_type = 0;

    std::vector<std::uint8_t> packet(std::uint16_t seq, std::uint32_t ts) const {
        const std::vector<std::uint8_t> payload(160, 0xFF);
        PacketBuilder b;
        b.payload = payload;
        b.sequence = seq;
        b.timestamp = ts;
        b.ssrc = ssrc;
        b.payload_type = payload_type;
        std::vector<std::uint8_t> out(b.encoded_len());
        b.write(out);
        return out;
    }
    // Sends the next packet in sequence.
    Kind send(RtpSession& s, const SocketAddr& from) {
        auto bytes = packet(sequence, timestamp);
        ++sequence;
        timestamp += 160;
        now_ms += 20;
        return s.receive(bytes, from, Instant{}.plus_nanos(now_ms * 1'000'000)).kind;
    }
    // Sends one packet with the given sequence number, leaving the run alone.
    Kind send_at(RtpSession& s, const SocketAddr& from, std::uint16_t seq) {
        auto bytes = packet(seq, timestamp);
        return s.receive(bytes, from, Instant{}.plus_nanos(now_ms * 1'000'000)).kind;
    }
};

// A stream whose source is latched and validated.
struct Running : ::testing::Test {
    RtpSession session{config(), 0.5};
    Peer peer;
    void SetUp() override {
        ASSERT_EQ(peer.send(session, negotiated), Kind::Probation);
        ASSERT_EQ(peer.send(session, negotiated), Kind::Accepted);
    }
};

}  // namespace

// ---- RFC 3550 source validation ----

TEST(RtpSessionValidation, ProbationNeedsTwoPacketsInSequence) {
    RtpSession s(config(), 0.5);
    Peer p;
    EXPECT_EQ(p.send_at(s, negotiated, 10), Kind::Probation);
    EXPECT_EQ(p.send_at(s, negotiated, 12), Kind::Probation);  // out of sequence: probation again
    EXPECT_EQ(p.send_at(s, negotiated, 13), Kind::Accepted);
    EXPECT_EQ(s.inbound().source.received, 2u);  // 12, held through probation, plays too
    EXPECT_EQ(s.inbound().source.base_sequence, 12);
    EXPECT_EQ(s.timer().members, 2u);
    EXPECT_EQ(s.timer().senders, 1u);
}

TEST(RtpSessionValidation, ThePacketThatOpensProbationPlaysFirst) {
    RtpSession s(config(), 0.5);
    Peer p;
    const std::uint32_t first_timestamp = p.timestamp;
    EXPECT_EQ(p.send(s, negotiated), Kind::Probation);
    EXPECT_EQ(p.send(s, negotiated), Kind::Accepted);
    EXPECT_EQ(p.send(s, negotiated), Kind::Accepted);
    std::optional<std::uint32_t> played;
    for (int i = 0; i < 10 && !played; ++i) {
        const auto f = s.pull(false);
        if (f.kind == playout::Pulled::Kind::Frame) played = f.frame.timestamp;
    }
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(*played, first_timestamp);
    // It counts as received: three packets expected, three arrived.
    EXPECT_EQ(s.inbound().source.received, 3u);
    EXPECT_EQ(s.inbound().source.base_sequence, 100);
}

TEST_F(Running, SequenceWrapCountsACycle) {
    peer.sequence = 0;  // udelta from 101 is a jump: hold it, then confirm
    for (std::uint16_t seq = 102; seq != 0; ++seq) {
        peer.sequence = seq;
        ASSERT_EQ(peer.send(session, negotiated), Kind::Accepted) << seq;
        if (seq == 65535) break;
    }
    EXPECT_EQ(session.inbound().source.cycles, 0u);
    EXPECT_EQ(peer.send(session, negotiated), Kind::Accepted);  // 0
    EXPECT_EQ(session.inbound().source.cycles, 1u);
    EXPECT_EQ(session.inbound().source.highest_sequence, 0);
}

TEST_F(Running, JumpsAreHeldUntilConfirmed) {
    struct Case {
        std::uint16_t step;  // ahead of the next expected number
        Kind first;
    };
    // In order below 3000; 3000..65436 a jump; 65437 and up is a reordered old packet.
    const Case cases[] = {{2998, Kind::Accepted}, {2999, Kind::SequenceJump}, {40000, Kind::SequenceJump}};
    for (const Case& c : cases) {
        RtpSession s(config(), 0.5);
        Peer p;
        p.send(s, negotiated);
        ASSERT_EQ(p.send(s, negotiated), Kind::Accepted);
        p.sequence = static_cast<std::uint16_t>(p.sequence + c.step);
        EXPECT_EQ(p.send(s, negotiated), c.first) << c.step;
        if (c.first == Kind::SequenceJump) {
            // The next packet continues the jump: the far end restarted.
            EXPECT_EQ(p.send(s, negotiated), Kind::Accepted);
            EXPECT_EQ(s.inbound().source.received, 1u);
            EXPECT_EQ(s.inbound().source.base_sequence, static_cast<std::uint16_t>(p.sequence - 1));
        }
    }
    // A jump that is not confirmed stays held and the source keeps its place.
    const std::uint16_t next = peer.sequence;
    EXPECT_EQ(peer.send_at(session, negotiated, static_cast<std::uint16_t>(next + 5000)), Kind::SequenceJump);
    EXPECT_EQ(peer.send(session, negotiated), Kind::Accepted);
    // An old packet 100 behind is taken as reordered (and found late by the buffer).
    EXPECT_EQ(peer.send_at(session, negotiated, static_cast<std::uint16_t>(next - 99)), Kind::Late);
}

TEST(RtpSessionValidation, TimestampsWrapWithoutJitter) {
    RtpSession s(config(), 0.5);
    Peer p;
    p.timestamp = 0xFFFFFF00 - 160 * 10;
    int frames = 0;
    std::uint32_t last = 0;
    for (int i = 0; i < 30; ++i) {
        const Kind k = p.send(s, negotiated);
        ASSERT_EQ(k, i == 0 ? Kind::Probation : Kind::Accepted) << i;
        auto f = s.pull(false);
        if (f.kind != playout::Pulled::Kind::Frame) continue;
        if (frames++ > 0) {
            EXPECT_EQ(f.frame.timestamp - last, 160u);
        }
        last = f.frame.timestamp;
    }
    EXPECT_EQ(frames, 29);  // from the first packet on (held through probation), one per pull
    EXPECT_EQ(s.inbound().jitter, 0u);
    EXPECT_EQ(s.quality().jitter, Duration{});
    EXPECT_EQ(s.quality().lost + s.quality().discarded_late, 0u);
}

// ---- source address: latching and the spoofed packet ----

TEST(RtpSessionLatching, NegotiatedAddressLatchesAtOnce) {
    RtpSession s(config(), 0.5);
    Peer p;
    EXPECT_EQ(p.send(s, negotiated), Kind::Probation);
    ASSERT_TRUE(s.expected_source().has_value());
    EXPECT_EQ(*s.expected_source(), negotiated);
}

TEST(RtpSessionLatching, OtherAddressLatchesAfterAnInSequenceRun) {
    RtpSession s(config(), 0.5);
    Peer p;
    EXPECT_EQ(p.send(s, nat_mapped), Kind::WrongSource);
    EXPECT_FALSE(s.expected_source().has_value());
    EXPECT_EQ(p.send(s, nat_mapped), Kind::Probation);  // latched, validation starts
    EXPECT_EQ(*s.expected_source(), nat_mapped);
    EXPECT_EQ(p.send(s, nat_mapped), Kind::Accepted);
    EXPECT_EQ(s.remote(), negotiated);
}

TEST(RtpSessionLatching, SingleSpoofedPacketNeitherRedirectsNorInterrupts) {
    // Before anything is latched: a forged packet from elsewhere is dropped and
    // the real peer behind NAT latches as if it had not been there.
    {
        RtpSession s(config(), 0.5);
        Peer real;
        Peer forged;
        forged.ssrc = 0xBAD;
        EXPECT_EQ(forged.send(s, attacker), Kind::WrongSource);
        EXPECT_FALSE(s.expected_source().has_value());
        EXPECT_EQ(real.send(s, nat_mapped), Kind::WrongSource);
        EXPECT_EQ(forged.send_at(s, attacker, 7), Kind::WrongSource);  // interleaved, out of its own run
        EXPECT_EQ(real.send(s, nat_mapped), Kind::Probation);
        EXPECT_EQ(*s.expected_source(), nat_mapped);
        EXPECT_EQ(real.send(s, nat_mapped), Kind::Accepted);
        EXPECT_EQ(*s.inbound().remote_ssrc, real.ssrc);
    }
    // While the real peer streams: the forged packet (even copying its SSRC and
    // next sequence number) changes nothing and the next real packet plays.
    {
        RtpSession s(config(), 0.5);
        Peer real;
        real.send(s, negotiated);
        real.send(s, negotiated);
        const auto received = s.inbound().source.received;
        EXPECT_EQ(real.send_at(s, attacker, real.sequence), Kind::WrongSource);
        EXPECT_EQ(s.remote(), negotiated);
        EXPECT_EQ(*s.expected_source(), negotiated);
        EXPECT_EQ(s.inbound().source.received, received);
        EXPECT_EQ(real.send(s, negotiated), Kind::Accepted);
    }
    // Right after a relocation: the forged packet does not take the new slot.
    {
        RtpSession s(config(), 0.5);
        Peer real;
        real.send(s, negotiated);
        real.send(s, negotiated);
        const SocketAddr moved = socket_v4(192, 0, 2, 11, 4002);
        s.relocate(moved);
        EXPECT_EQ(real.send_at(s, attacker, real.sequence), Kind::WrongSource);
        EXPECT_FALSE(s.expected_source().has_value());
        EXPECT_EQ(s.remote(), moved);
        EXPECT_EQ(real.send(s, moved), Kind::Accepted);
        EXPECT_EQ(*s.expected_source(), moved);
    }
}

TEST(RtpSessionLatching, OutOfSequenceForgeriesCannotStarveAPeerBehindNat) {
    // Four forged datagrams, each out of any run, before every real packet:
    // from four fixed addresses, then from a fresh address each time.
    for (bool fresh : {false, true}) {
        RtpSession s(config(), 0.5);
        Peer real;
        Peer forged;
        forged.ssrc = 0xBAD;
        std::uint8_t host = 1;
        int latched_at = 0;
        for (int i = 1; i <= 50 && latched_at == 0; ++i) {
            for (int k = 0; k < 4; ++k) {
                const SocketAddr from = socket_v4(203, 0, 113, fresh ? host++ : static_cast<std::uint8_t>(k + 1), 5004);
                forged.send_at(s, from, static_cast<std::uint16_t>(i * 977 + k * 31));
            }
            if (real.send(s, nat_mapped) != Kind::WrongSource) latched_at = i;
        }
        EXPECT_EQ(latched_at, 2) << (fresh ? "fresh addresses" : "four addresses");
        ASSERT_TRUE(s.expected_source().has_value());
        EXPECT_EQ(*s.expected_source(), nat_mapped);
        EXPECT_EQ(*s.inbound().remote_ssrc, real.ssrc);
    }
}

// A forged run that latches before the peer does holds the stream only while it
// keeps sending: the negotiated peer is refused meanwhile, and takes the stream
// with a run of its own once the forger has been quiet for 500 ms.
TEST(RtpSessionLatching, ForgedRunAtCallStartHoldsTheStreamOnlyWhileItSends) {
    RtpSession s(config(), 0.5);
    Peer forged;
    forged.ssrc = 0xBAD;
    forged.sequence = 9000;
    EXPECT_EQ(forged.send(s, attacker), Kind::WrongSource);
    EXPECT_EQ(forged.send(s, attacker), Kind::Probation);  // the forged run latches
    ASSERT_EQ(*s.expected_source(), attacker);
    Peer real;
    real.now_ms = forged.now_ms;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(forged.send(s, attacker), Kind::Accepted) << i;
        EXPECT_EQ(real.send(s, negotiated), Kind::WrongSource) << i;
    }
    // The forger stops; the peer's packets 20 ms to 520 ms later are refused
    // (the last two start its run) and the one at 540 ms takes the stream.
    int refused = 0;
    Kind k = Kind::WrongSource;
    while (k == Kind::WrongSource && refused < 100) {
        k = real.send(s, negotiated);
        if (k == Kind::WrongSource) ++refused;
    }
    EXPECT_EQ(refused, 26);
    EXPECT_EQ(k, Kind::Probation);  // a new SSRC: the stream resynced
    EXPECT_EQ(*s.expected_source(), negotiated);
    EXPECT_EQ(*s.inbound().remote_ssrc, real.ssrc);
    EXPECT_EQ(real.send(s, negotiated), Kind::Accepted);
    forged.now_ms = real.now_ms;
    EXPECT_EQ(forged.send(s, attacker), Kind::WrongSource);
    EXPECT_EQ(real.send(s, negotiated), Kind::Accepted);
}

TEST(RtpSessionLatching, OneForgedPacketFromTheNegotiatedAddressKeepsThePeerBehindNat) {
    struct Case {
        const char* name;
        bool copies_the_peer;  // the forger uses the peer's SSRC and next sequence number
    };
    for (const Case c : {Case{"a stranger's SSRC", false}, Case{"the peer's SSRC and sequence", true}}) {
        RtpSession s(config(), 0.5);
        Peer real;
        ASSERT_EQ(real.send(s, nat_mapped), Kind::WrongSource) << c.name;
        ASSERT_EQ(real.send(s, nat_mapped), Kind::Probation) << c.name;
        ASSERT_EQ(real.send(s, nat_mapped), Kind::Accepted) << c.name;

        Peer forger;
        if (c.copies_the_peer) {
            forger = real;
        } else {
            forger.ssrc = 0xBAD;
            forger.sequence = 40000;
        }
        EXPECT_EQ(forger.send(s, negotiated), Kind::WrongSource) << c.name;
        ASSERT_TRUE(s.expected_source().has_value());
        EXPECT_EQ(*s.expected_source(), nat_mapped) << c.name;  // where this end's audio goes

        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(real.send(s, nat_mapped), Kind::Accepted) << c.name << " " << i;
        }
        EXPECT_EQ(*s.expected_source(), nat_mapped) << c.name;
        EXPECT_EQ(*s.inbound().remote_ssrc, real.ssrc) << c.name;
    }
}

TEST(RtpSessionLatching, RelocationGivesTheOldAddressTwentyFourPackets) {
    RtpSession s(config(), 0.5);
    Peer p;
    p.send(s, negotiated);
    p.send(s, negotiated);
    const SocketAddr moved = socket_v4(192, 0, 2, 11, 4002);
    s.relocate(moved);
    for (int i = 1; i <= 24; ++i) {
        ASSERT_EQ(p.send(s, negotiated), Kind::Accepted) << i;
        ASSERT_FALSE(s.expected_source().has_value()) << i;
    }
    EXPECT_EQ(p.send(s, negotiated), Kind::Accepted);  // the 25th latches it again
    EXPECT_EQ(*s.expected_source(), negotiated);
    EXPECT_EQ(p.send(s, attacker), Kind::WrongSource);

    // Relocating to where the peer already is leaves no old address behind.
    s.relocate(negotiated);
    EXPECT_FALSE(s.inbound().left_address.has_value());
    EXPECT_EQ(p.send(s, negotiated), Kind::Accepted);
}

TEST(RtpSessionLatching, NewSsrcFromTheGraceAddressResyncsWhenTheNewAddressLatches) {
    RtpSession s(config(), 0.5);
    Peer old_path;
    s.relocate(socket_v4(192, 0, 2, 11, 4002));  // before any packet: the negotiated one is left
    EXPECT_EQ(old_path.send(s, negotiated), Kind::Probation);
    EXPECT_EQ(old_path.send(s, negotiated), Kind::Accepted);
    Peer new_path;
    new_path.ssrc = 0xD00D;
    new_path.sequence = 7000;
    EXPECT_EQ(new_path.send(s, socket_v4(192, 0, 2, 11, 4002)), Kind::Probation);
    EXPECT_EQ(*s.inbound().remote_ssrc, 0xD00Du);
}

// ---- SSRC ----

TEST_F(Running, NewSsrcIsFollowedAfterThreeInSequence) {
    Peer next;
    next.ssrc = 0xFEED;
    next.sequence = 9000;
    EXPECT_EQ(next.send(session, negotiated), Kind::ForeignSource);
    EXPECT_EQ(next.send(session, negotiated), Kind::ForeignSource);
    EXPECT_EQ(next.send(session, negotiated), Kind::Probation);  // followed, validation restarts
    EXPECT_EQ(*session.inbound().remote_ssrc, 0xFEEDu);
    EXPECT_EQ(next.send(session, negotiated), Kind::Accepted);
    // The old SSRC is now the foreign one.
    EXPECT_EQ(peer.send(session, negotiated), Kind::ForeignSource);
}

TEST_F(Running, ForeignPacketsBetweenOwnOnesNeverReachThree) {
    Peer other;
    other.ssrc = 0xFEED;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(other.send(session, negotiated), Kind::ForeignSource);
        EXPECT_EQ(peer.send(session, negotiated), Kind::Accepted);
    }
}

TEST(RtpSessionSsrc, FarEndUsingOurOwnSsrcIsAnOrdinarySource) {
    RtpSession s(config(), 0.5);
    Peer mirror;
    mirror.ssrc = config().ssrc;
    EXPECT_EQ(mirror.send(s, negotiated), Kind::Probation);
    EXPECT_EQ(mirror.send(s, negotiated), Kind::Accepted);
    EXPECT_EQ(s.ssrc(), config().ssrc);
}

// ---- refusals ----

TEST(RtpSessionReceive, RefusalsChangeNothing) {
    RtpSession s(config(), 0.5);
    Peer p;
    std::vector<std::uint8_t> shortish{0x80, 0, 0};
    auto r = s.receive(shortish, negotiated, Instant{});
    EXPECT_EQ(r.kind, Kind::Malformed);
    EXPECT_EQ(r.error, wire::RtpParseError::too_short(3));
    p.payload_type = 8;
    auto refused = p.packet(1, 1);
    r = s.receive(refused, negotiated, Instant{});
    EXPECT_EQ(r.kind, Kind::PayloadTypeRefused);
    EXPECT_EQ(r.payload_type, 8);
    EXPECT_FALSE(s.expected_source().has_value());
    EXPECT_FALSE(s.inbound().remote_ssrc.has_value());
    EXPECT_EQ(s.timer().members, 1u);

    RtpSession waiting = RtpSession::awaiting(config(), PendingSrtp{10, 0}, 0.5);
    Peer q;
    EXPECT_EQ(q.send(waiting, negotiated), Kind::NotKeyed);
    EXPECT_FALSE(waiting.expected_source().has_value());
}

TEST_F(Running, DuplicatesAreReported) {
    const std::uint16_t last = static_cast<std::uint16_t>(peer.sequence - 1);
    EXPECT_EQ(peer.send_at(session, negotiated, last), Kind::Duplicate);
    EXPECT_EQ(session.quality().duplicates, 1u);
}

// ---- sending ----

TEST(RtpSessionSend, HeaderAdvancesAndWraps) {
    RtpSession s(config(), 0.5);
    const std::vector<std::uint8_t> payload(160, 0x7F);
    std::vector<std::uint8_t> buf(1500);
    for (int i = 0; i < 3; ++i) {
        auto n = s.send(payload, 160, buf);
        ASSERT_TRUE(n.has_value());
        ASSERT_EQ(*n, 172u);
        auto p = RtpPacket::parse(std::span(buf).first(*n));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->marker, i == 0);  // the first packet after creation
        EXPECT_EQ(p->sequence, static_cast<std::uint16_t>(0xFFFE + i));
        EXPECT_EQ(p->timestamp, 0xFFFFFF00u + 160u * static_cast<std::uint32_t>(i));
        EXPECT_EQ(p->ssrc, 0x5EED0001u);
    }
    EXPECT_EQ(s.sequence(), 1);
    EXPECT_EQ(s.timestamp(), 0xFFFFFF00u + 480u);
    EXPECT_EQ(s.packets_sent(), 3u);
    EXPECT_EQ(s.octets_sent(), 480u);
    EXPECT_TRUE(s.timer().we_sent);
    EXPECT_EQ(s.timer().senders, 1u);

    // Without marker_on_start no packet carries the marker, even after a reformat.
    RtpConfig quiet = config();
    quiet.marker_on_start = false;
    RtpSession q(quiet, 0.5);
    auto n = q.send(payload, 160, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf[1] & 0x80, 0);
}

TEST(RtpSessionSend, FailuresAdvanceNothing) {
    const std::vector<std::uint8_t> payload(160, 0x7F);
    RtpSession s(config(), 0.5);
    std::vector<std::uint8_t> small(171);
    auto n = s.send(payload, 160, small);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), wire::RtpError::no_room(172, 171));
    EXPECT_EQ(s.sequence(), 0xFFFE);
    EXPECT_EQ(s.packets_sent(), 0u);
    EXPECT_TRUE(s.marker_pending());

    // Awaiting keys: the tag's room is reserved, then the write is refused.
    RtpSession waiting = RtpSession::awaiting(config(), PendingSrtp{10, 4}, 0.5);
    std::vector<std::uint8_t> buf(185);
    n = waiting.send(payload, 160, buf);
    EXPECT_EQ(n.error(), wire::RtpError::no_room(186, 185));
    buf.resize(186);
    n = waiting.send(payload, 160, buf);
    EXPECT_EQ(n.error(), wire::RtpError::not_keyed());
    EXPECT_EQ(n.error().message(), "the stream cannot send before its SRTP keys have arrived");
    EXPECT_EQ(waiting.sequence(), 0xFFFE);
    EXPECT_EQ(waiting.timestamp(), 0xFFFFFF00u);
    EXPECT_FALSE(waiting.timer().we_sent);
}

TEST(RtpSessionSend, MidExtensionForms) {
    struct Case {
        std::uint8_t id;
        std::size_t length;
        bool set;
        std::uint16_t profile;
        std::size_t element;  // padded element length
    };
    const Case cases[] = {
        {1, 1, true, 0xBEDE, 4},      {14, 16, true, 0xBEDE, 20}, {14, 17, true, 0x1000, 20},
        {15, 3, true, 0x1000, 8},     {200, 255, true, 0x1000, 260}, {1, 256, false, 0, 0},
        {0, 3, false, 0, 0},          {5, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        RtpSession s(config(), 0.5);
        const std::vector<std::uint8_t> mid(c.length, 'm');
        EXPECT_EQ(s.announce_mid(c.id, mid), c.set) << int(c.id) << "/" << c.length;
        ASSERT_EQ(s.mid().has_value(), c.set);
        if (!c.set) continue;
        EXPECT_EQ(s.mid()->profile, c.profile);
        EXPECT_EQ(s.mid()->element.size(), c.element);
        if (c.profile == 0xBEDE) {
            EXPECT_EQ(s.mid()->element[0], (c.id << 4) | (c.length - 1));
        } else {
            EXPECT_EQ(s.mid()->element[0], c.id);
            EXPECT_EQ(s.mid()->element[1], c.length);
        }
    }
}

TEST(RtpSessionSend, MidRidesOnFiftyPackets) {
    RtpSession s(config(), 0.5);
    const std::vector<std::uint8_t> mid{'a', 'u', 'd', 'i', 'o'};
    ASSERT_TRUE(s.announce_mid(3, mid));
    const std::vector<std::uint8_t> payload(160, 0);
    std::vector<std::uint8_t> buf(1500);
    for (int i = 0; i < 51; ++i) {
        auto n = s.send(payload, 160, buf);
        ASSERT_TRUE(n.has_value());
        auto p = RtpPacket::parse(std::span(buf).first(*n));
        ASSERT_TRUE(p.has_value());
        ASSERT_EQ(p->extension.has_value(), i < 50) << i;
        if (i == 0) {
            EXPECT_EQ(p->extension->profile, 0xBEDE);
            const std::vector<std::uint8_t> element(p->extension->data.begin(), p->extension->data.end());
            EXPECT_EQ(element, (std::vector<std::uint8_t>{0x34, 'a', 'u', 'd', 'i', 'o', 0, 0}));
        }
    }
}

// ---- changing the stream ----

TEST_F(Running, ReformatToTheSameAddressKeepsTheSource) {
    RtpFormat f;
    f.remote = negotiated;
    f.accepted_payload_types.insert(9);
    f.clock_rate = 8000;  // G.722's RTP clock
    f.jitter_buffer = {160, 100, 1, 2, 25};
    f.payload_type = 9;
    session.reformat(f);
    peer.payload_type = 9;
    EXPECT_EQ(peer.send(session, negotiated), Kind::Accepted);
    EXPECT_TRUE(session.marker_pending());
    EXPECT_EQ(session.payload_type(), 9);
    peer.payload_type = 0;
    EXPECT_EQ(peer.send(session, negotiated), Kind::PayloadTypeRefused);
}

TEST_F(Running, ReformatToANewAddressLatchesAndValidatesAgain) {
    const auto received_before = session.quality().received;
    RtpFormat f;
    f.remote = socket_v4(192, 0, 2, 12, 4010);
    f.accepted_payload_types.insert(0);
    f.clock_rate = 8000;
    f.jitter_buffer = {160, 100, 1, 2, 25};
    session.reformat(f);
    EXPECT_FALSE(session.expected_source().has_value());
    EXPECT_FALSE(session.inbound().remote_ssrc.has_value());
    EXPECT_EQ(peer.send(session, f.remote), Kind::Probation);
    EXPECT_EQ(peer.send(session, f.remote), Kind::Accepted);
    EXPECT_EQ(session.quality().received, received_before + 2);  // counters carried over; both packets play
    EXPECT_EQ(session.sequence(), 0xFFFE);                       // our own numbering continues
}

TEST_F(Running, FollowingShowsTheHeadWithoutTakingIt) {
    auto f = session.following();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sequence, 100);  // the packet that opened probation plays first
    EXPECT_EQ(f->payload.size(), 160u);
    EXPECT_EQ(session.following()->sequence, 100);
}

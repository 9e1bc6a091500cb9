// Two media sessions in one process, wired back to back over real UDP sockets on
// loopback: what one captures the other must play.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kelvor-dtls/certificate.hpp"
#include "kelvor-dtls/source.hpp"
#include "kelvor/session/dtls_handshake.hpp"

namespace kelvor::session_test {
namespace {

using codec::Codec;

// A UDP socket bound to 127.0.0.1 on a free port.
class Udp {
public:
    Udp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd_); }
    SocketAddr address() const { return v4(1, port_); }
    void send(std::span<const std::uint8_t> bytes, const SocketAddr& to) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to.port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within `wait_ms`, or none.
    std::optional<std::pair<std::vector<std::uint8_t>, SocketAddr>> take(int wait_ms = 200) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
        std::vector<std::uint8_t> buf(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return std::pair{buf, v4(1, ntohs(from.sin_port))};
    }
    bool valid() const { return fd_ >= 0 && port_ != 0; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Result {
    std::vector<std::int16_t> played;
    std::uint64_t concealed = 0;
    int dropped = 0;
    rtp::playout::Quality quality;
};

// Session a sends a 1 kHz tone to b for two seconds; every tenth-or-so packet is lost
// on the way (a fixed pseudo-random pattern, 10 %).
Result stream_tone(const Udp& ua, const Udp& ub, MediaSession* a, MediaSession* b, Instant start = {}) {
    Result r;
    if (!a || !b) {
        ADD_FAILURE() << "no session";
        return r;
    }
    std::uint32_t lcg = 12345;
    std::vector<std::int16_t> out(160);
    for (std::uint32_t i = 0; i < 100; ++i) {
        const Instant now = start.plus(Duration::from_millis(i * 20));
        const auto frame = tone(160, 1000, 8000, i * 160);
        auto sent = a->capture(frame, now);
        EXPECT_TRUE(sent && *sent);
        lcg = lcg * 1103515245u + 12345u;
        const bool lose = i > 5 && ((lcg >> 16) % 10) == 0;
        if (!lose) {
            ua.send((*sent)->bytes, (*sent)->destination);
            auto got = ub.take();
            EXPECT_TRUE(got);
            if (got) {
                EXPECT_EQ(b->receive(got->first, got->second, now), i == 0 ? Received::Probation : Received::Accepted)
                    << i;
            }
        } else {
            ++r.dropped;
        }
        b->playback(out);
        r.played.insert(r.played.end(), out.begin(), out.end());
    }
    r.concealed = b->concealed_frames();
    r.quality = b->stream().quality();
    return r;
}

Result run(bool keyed) {
    Udp ua, ub;
    EXPECT_TRUE(ua.valid() && ub.valid());
    auto pa = plan_for(Codec::Pcmu, ua.address(), ub.address());
    auto pb = plan_for(Codec::Pcmu, ub.address(), ua.address());
    if (keyed) key_pair(pa, pb);
    auto a = make(pa, Codec::Pcmu, nullptr, 11);
    auto b = make(pb, Codec::Pcmu, nullptr, 22);
    return stream_tone(ua, ub, a.get(), b.get());
}

// A DTLS identity drawn from a fixed seed.
dtls::x509::Certificate::Identity identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    KeySource keys(seed);
    dtls::Source source(keys);
    return *dtls::x509::Certificate::self_signed(source, 1'800'000'000);
}

std::unique_ptr<session::Handshake> handshake(dtls::Role role, const dtls::x509::Certificate::Identity& own,
                                              const dtls::x509::Certificate::Identity& far, std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    dtls::Config config(role, own.key, own.certificate.der, {far.certificate.fingerprint()});
    auto made = session::DtlsHandshake::create(std::move(config), KeySource(seed), Instant{});
    return made ? std::move(*made) : nullptr;
}

// Sends what each session has for the other and hands on what arrives, until
// both hold keys (or the rounds run out); the time reached.
Instant shake_hands(const Udp& ua, const Udp& ub, MediaSession& a, MediaSession& b) {
    Instant now{};
    for (int round = 0; round < 40 && !(a.keyed() && b.keyed()); ++round) {
        for (auto [from, to, sock] : {std::tuple{&a, &b, &ub}, std::tuple{&b, &a, &ua}}) {
            const Udp& out = sock == &ub ? ua : ub;
            for (int n = 0; n < 16; ++n) {
                auto d = from->poll_transmit(now);
                if (!d) break;
                out.send(d->bytes, d->destination);
            }
            while (auto got = sock->take(20)) {
                EXPECT_EQ(to->receive(got->first, got->second, now), Received::Handshake);
            }
        }
        now = now.plus(Duration::from_millis(10));
        a.handle_timeout(now);
        b.handle_timeout(now);
    }
    return now;
}

void expect_tone(const Result& r) {
    ASSERT_GT(r.dropped, 4);
    const auto dropped = static_cast<std::uint64_t>(r.dropped);
    // The buffer misses every dropped packet exactly once, and never runs dry while
    // a packet it needs has arrived.
    EXPECT_EQ(r.quality.lost, dropped);
    EXPECT_EQ(r.quality.underruns, 0u);
    // Each dropped frame's turn is filled: concealed, or played as silence where a
    // run of losses outlasts the buffer. Starting two frames deep, playing leaves one
    // frame of slack, so the pattern's one burst of two (packets 7 and 8) empties the
    // buffer: both turns are silence (counted `silenced`) while it fills again, and
    // playout resumes on time with packet 9.
    EXPECT_GE(r.concealed + r.quality.silenced, dropped - 1);
    EXPECT_LE(r.quality.silenced, 2u);
    const std::span<const std::int16_t> last(r.played.end() - 8000, r.played.end());
    const double at_tone = goertzel(last, 1000, 8000);
    EXPECT_GT(at_tone, 100 * goertzel(last, 700, 8000));
    EXPECT_GT(at_tone, 100 * goertzel(last, 1300, 8000));
    // A full 8000-amplitude sine gives (A/2)^2; concealment may soften the lost frames.
    EXPECT_GT(at_tone, 0.5 * 4000.0 * 4000.0);
}

TEST(MediaSessionLoopback, PcmuToneSurvivesTenPercentLoss) { expect_tone(run(false)); }

TEST(MediaSessionLoopback, PcmuToneSurvivesTenPercentLossOverSdesSrtp) { expect_tone(run(true)); }

TEST(MediaSessionLoopback, PcmuToneSurvivesTenPercentLossAfterADtlsSrtpHandshake) {
    Udp ua, ub;
    ASSERT_TRUE(ua.valid() && ub.valid());
    const auto id_a = identity(1), id_b = identity(2);
    auto pa = plan_for(Codec::Pcmu, ua.address(), ub.address());
    auto pb = plan_for(Codec::Pcmu, ub.address(), ua.address());
    pa.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{id_b.certificate.fingerprint().to_string()}, "active"}};
    pb.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{id_a.certificate.fingerprint().to_string()}, "passive"}};
    auto a = make(pa, Codec::Pcmu, handshake(dtls::Role::Client, id_a, id_b, 31), 11);
    auto b = make(pb, Codec::Pcmu, handshake(dtls::Role::Server, id_b, id_a, 32), 22);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->awaiting_keys() && b->awaiting_keys());
    const Instant keyed_at = shake_hands(ua, ub, *a, *b);
    ASSERT_TRUE(a->keyed() && b->keyed());
    EXPECT_EQ(a->security().suite, b->security().suite);
    EXPECT_TRUE(a->security().peer_authenticated);
    expect_tone(stream_tone(ua, ub, a.get(), b.get(), keyed_at));
}

// A certificate that matches none of the announced fingerprints fails the
// handshake itself: the fingerprint line was read, it just names someone else.
TEST(MediaSessionLoopback, HandshakeWithTheWrongFingerprintFailsAndSendsNothing) {
    Udp ua, ub;
    ASSERT_TRUE(ua.valid() && ub.valid());
    const auto id_a = identity(1), id_b = identity(2), stranger = identity(3);
    auto pa = plan_for(Codec::Pcmu, ua.address(), ub.address());
    auto pb = plan_for(Codec::Pcmu, ub.address(), ua.address());
    pa.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{stranger.certificate.fingerprint().to_string()}, "active"}};
    pb.keying = sdp::plan::Keying{sdp::plan::Keying::Dtls{{id_a.certificate.fingerprint().to_string()}, "passive"}};
    // The client expects a certificate the server does not hold.
    auto a = make(pa, Codec::Pcmu, handshake(dtls::Role::Client, id_a, stranger, 31), 11);
    auto b = make(pb, Codec::Pcmu, handshake(dtls::Role::Server, id_b, id_a, 32), 22);
    ASSERT_TRUE(a && b);
    const Instant now = shake_hands(ua, ub, *a, *b);
    EXPECT_FALSE(a->keyed());
    bool failed = false;
    for (const auto& e : a->take_events()) {
        if (const auto* f = e.get<MediaEvent::Failed>()) failed = f->error.kind == error::MediaError::Kind::DtlsHandshake;
    }
    EXPECT_TRUE(failed);
    auto sent = a->capture(tone(160, 1000, 8000, 0), now);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
}

TEST(MediaSessionLoopback, KeyedPacketsAreNotPlainRtp) {
    auto pa = plan_for(Codec::Pcmu);
    auto pb = plan_for(Codec::Pcmu, there, here);
    key_pair(pa, pb);
    auto a = make(pa);
    const auto frame = tone(160, 1000, 8000, 0);
    auto sent = a->capture(frame, at_ms(0));
    ASSERT_TRUE(sent && *sent);
    // 12-byte header, 160 bytes of payload, 10-byte tag.
    EXPECT_EQ((*sent)->bytes.size(), 182u);
    std::vector<std::uint8_t> plain(160);
    g711::Law(g711::Law::Mu).encode_into(frame, plain);
    EXPECT_FALSE(std::equal(plain.begin(), plain.end(), (*sent)->bytes.begin() + 12));
}

}  // namespace
}  // namespace kelvor::session_test

/*
 * Builds what a media session needs to run under a test: a plan goes through `make` into a
 * session, `rtp` and `rtcp_compound` give datagrams to feed it, and `at_ms` gives the times, which
 * advance only as the test passes them. The defaults line up, since `plan_for` runs from `here` to
 * `there` and a packet handed in from `there` therefore comes from the plan's far end. A scripted
 * handshake can replace a real DTLS exchange: the test copies its `shared` pointer before moving
 * it into `make`, then steers and observes it through that pointer.
 */
#pragma once
// Plans, packets and fakes the media-session tests share.
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kelvor/tests/tone.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor-rtp/rtcp/builder.hpp"
#include "kelvor-rtp/wire/packet.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor::session_test {

namespace wire = rtp::wire;

inline SocketAddr v4(std::uint8_t last, std::uint16_t port) { return SocketAddr{IpAddr::v4(127, 0, 0, last), port}; }

inline const SocketAddr here = v4(1, 4000);
inline const SocketAddr there = v4(2, 5000);

// One payload number serves both directions: the codec's static one, such as 0 for PCMU, or 96
// where it has none. A test that needs the two ends to differ changes the plan afterwards.
inline sdp::plan::MediaPlan plan_for(codec::Codec c, SocketAddr local = here, SocketAddr remote = there) {
    sdp::plan::MediaPlan p;
    const std::uint8_t pt = codec::static_payload_type(c).value_or(96);
    p.codec.rtpmap.payload_type = pt;
    p.codec.rtpmap.encoding = std::string(codec::encoding_name(c));
    p.codec.rtpmap.clock_rate = codec::clock_rate(c);
    p.local_payload_type = pt;
    p.local_address = local;
    p.remote_address = remote;
    p.rtcp.value = sdp::plan::RtcpPlan::Muxed{};
    return p;
}

// The key is 16 bytes of `fill` and the salt 14 bytes of `fill + 1`, so policy(1) holds sixteen 1s
// and fourteen 2s and shares no byte with policy(7). At 255 the cast wraps the salt byte to 0.
inline sdp::plan::CryptoPolicy policy(std::uint8_t fill) {
    std::vector<std::uint8_t> key(16, fill), salt(14, static_cast<std::uint8_t>(fill + 1));
    return sdp::plan::CryptoPolicy(1, sdp::plan::CryptoSuite::AesCm128HmacSha1_80, sdp::plan::KeySalt(key, salt));
}

// Two plans keyed with each other's SDES lines.
inline void key_pair(sdp::plan::MediaPlan& a, sdp::plan::MediaPlan& b) {
    // The order is swapped between the ends because what one protects with, the other must open
    // with.
    a.keying = sdp::plan::Keying{sdp::plan::Keying::Sdes{policy(1), policy(7)}};
    b.keying = sdp::plan::Keying{sdp::plan::Keying::Sdes{policy(7), policy(1)}};
}

// A session that can't be created comes back as null, so a test checks the pointer before using
// it.
inline std::unique_ptr<MediaSession> make(const sdp::plan::MediaPlan& plan, codec::Codec c = codec::Codec::Pcmu,
                                          std::unique_ptr<session::Handshake> handshake = nullptr,
                                          std::uint64_t seed = 1, Instant now = {}) {
    SessionSettings s;
    s.codec = c;
    s.plan = plan;
    s.seed = seed;
    s.cname = {'p', 'e', 'e', 'r'};
    auto made = MediaSession::create(std::move(s), now, std::move(handshake));
    return made ? std::move(*made) : nullptr;
}

inline std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ts, std::uint8_t pt,
                                     std::span<const std::uint8_t> payload, std::uint32_t ssrc = 0x1234,
                                     bool marker = false) {
    wire::PacketBuilder b;
    b.sequence = seq;
    b.timestamp = ts;
    b.payload_type = pt;
    b.payload = payload;
    b.ssrc = ssrc;
    b.marker = marker;
    // The buffer starts at 1500 bytes and is cut to the length `write` reports: 160 bytes of
    // payload behind the 12-byte header leave 172. The packet has to fit, as the result is
    // dereferenced directly.
    std::vector<std::uint8_t> out(1500);
    out.resize(*b.write(out));
    return out;
}

// A receiver report from `ssrc` with its CNAME, ending in a BYE when `bye`.
inline std::vector<std::uint8_t> rtcp_compound(std::uint32_t ssrc, bool bye = false) {
    static constexpr std::uint8_t cname[] = {'f', 'a', 'r'};
    const rtp::rtcp::SdesItem item{rtp::rtcp::cname_item, cname};
    // The chunk only views `item`, which must stay alive until `write` has run.
    const rtp::rtcp::SdesChunk chunk{ssrc, std::span(&item, 1)};
    const std::uint32_t sources[] = {ssrc};
    rtp::rtcp::CompoundBuilder b;
    b.ssrc = ssrc;
    b.sdes = std::span(&chunk, 1);
    if (bye) b.bye = rtp::rtcp::GoodbyeBuilder{sources, {}};
    std::vector<std::uint8_t> out(1500);
    out.resize(*b.write(out));
    return out;
}

inline Instant at_ms(std::uint64_t ms) { return Instant{}.plus(Duration::from_millis(ms)); }

inline std::vector<std::int16_t> tone(std::size_t n, double hz, std::uint32_t rate, std::size_t offset, double amplitude = 8000) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // `offset` keeps the phase running across frames: with 160-sample frames, frame 1 passes
        // 160 and continues the sine where frame 0 stopped. The amplitude must stay within the
        // 16-bit range.
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i + offset) / rate)));
    }
    return out;
}

using test_support::goertzel;

// A handshake whose outcome the test decides.
struct FakeHandshake : session::Handshake {
    // Held by shared pointer, so the test can still read it after the session has taken the
    // handshake.
    struct Shared {
        std::vector<std::vector<std::uint8_t>> received;
        std::deque<std::vector<std::uint8_t>> to_send;
        std::optional<std::expected<session::SrtpKeys, error::MediaError>> result;
        std::optional<Instant> deadline;
        bool connected = false;
        bool server = true;
        int begun_again = 0;
        // What a handshake the far end starts over with shares.
        std::shared_ptr<Shared> again;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::vector<std::uint8_t> last;

    void handle_datagram(std::span<const std::uint8_t> d, const SocketAddr&, Instant) override {
        shared->received.emplace_back(d.begin(), d.end());
    }
    void handle_timeout(Instant) override {}
    std::optional<Instant> deadline() const override { return shared->deadline; }
    std::optional<std::span<const std::uint8_t>> poll_datagram() override {
        if (shared->to_send.empty()) return std::nullopt;
        // The returned span views `last`, since the queue entry is popped straight away; it holds
        // only until the next poll.
        last = shared->to_send.front();
        shared->to_send.pop_front();
        return std::span<const std::uint8_t>(last);
    }
    bool connected() const override { return shared->connected; }
    bool is_server() const override { return shared->server; }
    // Gives a result out once and leaves nothing behind. An empty optional means undecided, unlike
    // an expected that holds an error.
    std::optional<std::expected<session::SrtpKeys, error::MediaError>> take_result() override {
        return std::exchange(shared->result, std::nullopt);
    }
    // The new handshake has its own state, unconnected and without a result, which the test
    // reaches through `again`; the count stays with the old one.
    std::unique_ptr<session::Handshake> begin_again(Instant) override {
        ++shared->begun_again;
        auto fresh = std::make_unique<FakeHandshake>();
        shared->again = fresh->shared;
        return fresh;
    }
};

inline session::SrtpKeys keys_from(const sdp::plan::CryptoPolicy& local, const sdp::plan::CryptoPolicy& remote) {
    auto split = [](const sdp::plan::CryptoPolicy& p) {
        // Splits the joined bytes as `policy` fills them: 16 of key, then the 14 of salt.
        auto b = p.inlines.front().key_salt.bytes();
        return srtp::Master(b.first(16), b.subspan(16));
    };
    return session::SrtpKeys{local.suite, {}, split(local), {}, split(remote)};
}

}  // namespace kelvor::session_test

// Datagrams from the media socket, cut from the input as a length byte and a source
// choice, into a PCMU session with telephone events and one keyed with SDES; each
// is followed by one played frame. Nothing the far end sends may crash the session
// or leave it playing more than one frame per call.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvor/session/media_session.hpp"

using namespace kelvor;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

sdp::plan::MediaPlan plan(bool keyed) {
    sdp::plan::MediaPlan p;
    p.codec.rtpmap = {0, "PCMU", 8000, std::nullopt};
    p.local_address = SocketAddr{IpAddr::v4(127, 0, 0, 1), 4000};
    p.remote_address = SocketAddr{IpAddr::v4(127, 0, 0, 2), 5000};
    p.rtcp.value = sdp::plan::RtcpPlan::Muxed{};
    p.dtmf_send = p.dtmf_receive = 101;
    if (keyed) {
        const std::vector<std::uint8_t> key(16, 3), salt(14, 4);
        const sdp::plan::CryptoPolicy policy(1, sdp::plan::CryptoSuite::AesCm128HmacSha1_80, sdp::plan::KeySalt(key, salt));
        p.keying = sdp::plan::Keying{sdp::plan::Keying::Sdes{policy, policy}};
    }
    return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool keyed : {false, true}) {
        SessionSettings settings;
        settings.plan = plan(keyed);
        auto made = MediaSession::create(std::move(settings), Instant{});
        check(made.has_value());
        MediaSession& s = **made;
        s.set_text(TextPlan{SocketAddr{IpAddr::v4(127, 0, 0, 2), 5002}, 98, 99, std::nullopt, true, std::nullopt, std::nullopt, true}, Instant{});
        std::vector<std::int16_t> out(160);
        std::size_t at = 0;
        std::uint64_t ms = 0;
        while (at + 2 <= size) {
            const std::size_t length = data[at];
            const bool from_peer = (data[at + 1] & 1) != 0;
            const bool as_text = (data[at + 1] & 2) != 0;
            at += 2;
            const std::size_t take = length < size - at ? length : size - at;
            std::vector<std::uint8_t> datagram(data + at, data + at + take);
            at += take;
            ms += 20;
            const Instant now = Instant{}.plus(Duration::from_millis(ms));
            const SocketAddr source{IpAddr::v4(127, 0, 0, from_peer ? 2 : 9), static_cast<std::uint16_t>(as_text ? 5002 : 5000)};
            if (as_text) {
                s.receive_text(datagram, source, now);
            } else {
                s.receive(datagram, source, now);
            }
            s.playback(out);
            s.handle_timeout(now);
            check(s.take_events().size() <= share::Outbox::max_events);
        }
        (void)s.goodbye(Instant{}.plus(Duration::from_millis(ms)));
    }
    return 0;
}

// SIPp's recorded PCMA call, replayed into a media session with late, reordered and
// lost packets: every frame the session decodes must equal spandsp's A-law decoding
// of the packet it came from.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "fixture.hpp"

namespace kelvor::session_test {
namespace {

struct Captured {
    std::vector<std::uint8_t> datagram;
    std::uint16_t sequence = 0;
    std::vector<std::int16_t> reference;  // spandsp's decoding of the payload
};

// The RTP datagrams of a pcap of Ethernet, IPv4 and UDP frames.
std::vector<Captured> read_pcap(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Captured> out;
    std::size_t at = 24;
    while (at + 16 <= file.size()) {
        const std::uint32_t length = file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | std::uint32_t{file[at + 11]} << 24;
        const std::size_t frame = at + 16;
        at = frame + length;
        if (at > file.size() || length < 14 + 20 + 8 + 12) continue;
        const std::size_t ip = frame + 14;
        const std::size_t udp = ip + (file[ip] & 0x0F) * 4;
        if (file[ip + 9] != 17) continue;
        const std::size_t rtp_at = udp + 8;
        Captured c;
        c.datagram.assign(file.begin() + static_cast<std::ptrdiff_t>(rtp_at), file.begin() + static_cast<std::ptrdiff_t>(at));
        auto packet = wire::RtpPacket::parse(c.datagram);
        if (!packet || packet->payload_type != 8) continue;
        c.sequence = packet->sequence;
        for (std::uint8_t b : packet->payload) c.reference.push_back(alaw_to_linear(b));
        out.push_back(std::move(c));
    }
    return out;
}

TEST(MediaSessionInterop, SippPcmaRecordingDecodesAsSpandspDoes) {
    const auto packets = read_pcap("/usr/share/sip-tester/g711a.pcap");
    ASSERT_GT(packets.size(), 200u);
    const std::size_t frame = packets[0].reference.size();
    ASSERT_EQ(frame, 240u);  // 30 ms packets

    auto plan = plan_for(codec::Codec::Pcma);
    SessionSettings st;
    st.codec = codec::Codec::Pcma;
    st.frame_ms = 30;
    st.plan = plan;
    auto s = std::move(*MediaSession::create(std::move(st), at_ms(0)));

    // The schedule: packet i is due at 30 i ms; every 13th is lost, every 7th arrives
    // 45 ms late (after its successor), every 11th 20 ms late.
    struct Arrival {
        std::uint64_t at;
        std::size_t index;
    };
    std::vector<Arrival> arrivals;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i % 13 == 12) continue;
        const std::uint64_t delay = i % 7 == 3 ? 45 : i % 11 == 5 ? 20 : 0;
        arrivals.push_back({i * 30 + delay, i});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    std::vector<bool> accepted(packets.size(), false);
    std::vector<std::int16_t> out(frame);
    std::size_t next = 0;
    // The packet that opens the source's probation plays once the next one validates it.
    std::optional<std::size_t> held;
    std::size_t matched_to = 0;
    std::size_t decoded = 0;
    std::size_t accepted_count = 0;
    Played previous = Played::Decoded;
    for (std::uint64_t tick = 0; tick < packets.size() * 30 + 600; tick += 30) {
        for (; next < arrivals.size() && arrivals[next].at <= tick; ++next) {
            auto bytes = packets[arrivals[next].index].datagram;
            const Received got = s->receive(bytes, there, at_ms(arrivals[next].at));
            if (got == Received::Probation) held = arrivals[next].index;
            if (got == Received::Accepted) {
                accepted[arrivals[next].index] = true;
                ++accepted_count;
                if (held) accepted[*std::exchange(held, std::nullopt)] = true;
            }
        }
        const Played played = s->playback(out);
        const bool after_gap = previous != Played::Decoded;
        previous = played;
        if (played != Played::Decoded) continue;
        ++decoded;
        // The decoded frame is the next accepted packet's audio, in sequence order.
        // Right after invented audio the first 32 samples fade over from it, by design.
        const std::size_t from = after_gap ? 32 : 0;
        auto same = [&](const std::vector<std::int16_t>& ref) {
            return std::equal(ref.begin() + static_cast<std::ptrdiff_t>(from), ref.end(),
                              out.begin() + static_cast<std::ptrdiff_t>(from));
        };
        std::size_t k = matched_to;
        while (k < packets.size() && !(accepted[k] && same(packets[k].reference))) ++k;
        ASSERT_LT(k, packets.size()) << "decoded frame " << decoded << " matches no packet at or after " << matched_to;
        matched_to = k + 1;
    }
    EXPECT_GT(accepted_count, packets.size() * 8 / 10);
    EXPECT_GE(decoded, accepted_count * 9 / 10);
    EXPECT_GT(s->concealed_frames(), 0u);
}

}  // namespace
}  // namespace kelvor::session_test

// Arbitrary Opus packets through the call decoder as playback drives it:
// the FEC inspector, recovery from the next packet, decoding a whole packet
// into the playout buffer and concealment. The input is a frame-duration
// byte followed by packets, each behind a one-byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kelvor-media/codec/playout.hpp"
#include "kelvor-media/opus/opus_codec.hpp"

using namespace kelvor::opus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr Duration durations[] = {Duration::Us5000, Duration::Us10000, Duration::Us20000,
                                             Duration::Us40000, Duration::Us60000};
    auto decoder = Decoder::create(Rate::Hz48000, durations[data[0] % 5]);
    if (!decoder) std::abort();

    std::vector<std::span<const std::uint8_t>> packets;
    for (std::size_t at = 1; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        packets.emplace_back(data + at + 1, length);
        at += 1 + length;
    }

    kelvor::codec::PacketPlayout playout;
    std::vector<std::int16_t> frame(decoder->frame_samples());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto packet = packets[i];
        if (const auto first = first_frame(packet)) {
            if (first->empty() || first->data() < packet.data() ||
                first->data() + first->size() > packet.data() + packet.size())
                std::abort();
        }
        const bool fec = carries_fec(packet);
        if (fec && !first_frame(packet)) std::abort();
        if (fec && i > 0) {
            (void)decoder->recover(packet, frame);
        }
        const auto n = decoder->decode(packet, playout.room());
        if (n) {
            if (*n > kelvor::codec::PacketPlayout::capacity) std::abort();
            playout.filled(*n);
            while (playout.held() > 0) playout.play(frame);
        } else {
            playout.clear();
            (void)decoder->conceal(frame);
        }
    }
    return 0;
}

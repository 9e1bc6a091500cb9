#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::codec {

// The decoded audio of one received packet, played out one frame at a time.
// A far end may pack more audio into a packet than our frame (an Opus packet
// of 40 or 60 ms, G.711 or G.722 sent at a longer ptime): the whole packet is
// decoded here once and each playout tick takes the next frame from it, so
// nothing is cut or concealed; while it still holds audio the playback path
// plays from it instead of pulling the jitter buffer. A packet shorter than a
// frame plays its samples followed by zeros, never stale ones.
class PacketPlayout {
public:
    // 120 ms at 48 kHz, the most one Opus packet carries; at the G.711 and
    // G.722 rates more than a full-size datagram decodes to. A larger packet's
    // excess is not decoded.
    static constexpr std::size_t capacity = 5760;

    // Drops what is held and lends the whole buffer to the decoder; tell
    // `filled` how many samples it wrote.
    std::span<std::int16_t> room() {
        length_ = next_ = 0;
        return samples_;
    }
    void filled(std::size_t samples);

    // Writes the next frame into `out`: up to out.size() held samples, then
    // zeros. Returns the samples that came from the packet.
    std::size_t play(std::span<std::int16_t> out);

    std::size_t held() const { return length_ - next_; }
    void clear() { length_ = next_ = 0; }

private:
    std::array<std::int16_t, capacity> samples_{};
    std::size_t length_ = 0;
    std::size_t next_ = 0;
};

}  // namespace kelvor::codec

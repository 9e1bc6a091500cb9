// Received audio payloads (G.711, L16, comfort noise) decoded the way the
// playback path does, then driven through concealment and rate conversion
// with frame lengths and loss patterns taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvor-media/cn/comfort_noise.hpp"
#include "kelvor-media/codec/playout.hpp"
#include "kelvor-media/formats/l16.hpp"
#include "kelvor-media/g711/law.hpp"
#include "kelvor-media/plc/concealer.hpp"
#include "kelvor-media/resample/resampler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t frame = 1 + (std::size_t{data[1]} << 8 | data[2]) % 960;
    const std::uint8_t pattern = data[3];
    const std::span<const std::uint8_t> payload(data + 4, size - 4);

    std::vector<std::int16_t> pcm(frame);
    std::size_t n = 0;
    // A whole packet is decoded and its first frame played; a short one
    // leaves zeros behind its samples.
    kelvor::codec::PacketPlayout playout;
    switch (mode % 4) {
        case 0: playout.filled(kelvor::g711::Law(kelvor::g711::Law::Mu).decode_into(payload, playout.room())); break;
        case 1: playout.filled(kelvor::g711::Law(kelvor::g711::Law::A).decode_into(payload, playout.room())); break;
        case 2: playout.filled(kelvor::formats::l16::Format{static_cast<std::uint8_t>(1 + (mode >> 2) % 2)}.decode_into(payload, playout.room())); break;
        case 3: {
            kelvor::cn::Generator g;
            if (auto cn = kelvor::cn::ComfortNoise::decode(payload)) g.params = *cn;
            g.fill(pcm);
            n = pcm.size();
            break;
        }
    }
    if (mode % 4 != 3) n = playout.play(pcm);
    pcm.resize(n);

    kelvor::plc::Concealer concealer;
    std::vector<std::int16_t> out(frame);
    for (int step = 0; step < 8; ++step) {
        if (pattern >> step & 1) {
            concealer.extend(out, (mode >> step) & 1);
        } else {
            std::vector<std::int16_t> copy = pcm;
            concealer.received(copy);
        }
    }

    static constexpr std::uint32_t rates[] = {8000, 16000, 44100, 48000};
    auto r = kelvor::resample::Resampler::create(rates[(mode >> 2) % 4], rates[(mode >> 4) % 4]);
    if (r) {
        std::vector<std::int16_t> converted(r->output_room(pcm.size()));
        (void)r->process(pcm, converted);
        (void)r->process(out, converted);  // may be refused: too long for the room above
    }
    return 0;
}

// Arbitrary G.722 payloads decoded the way playback does: the whole packet at
// once, then played out in frames of a length taken from the input. The same
// bytes, read as samples, go through the encoder and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kelvor-media/codec/playout.hpp"
#include "kelvor-media/g722/g722.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t frame = 1 + (std::size_t{data[0]} << 8 | data[1]) % 960;
    const std::span<const std::uint8_t> payload(data + 2, size - 2);

    kelvor::g722::Decoder decoder;
    kelvor::codec::PacketPlayout playout;
    const std::size_t n = decoder.decode_into(payload, playout.room());
    if (n != 2 * std::min(payload.size(), kelvor::codec::PacketPlayout::capacity / 2)) std::abort();
    playout.filled(n);
    std::vector<std::int16_t> out(frame);
    while (playout.held() > 0) playout.play(out);
    const auto band_ok = [](const kelvor::g722::band::Band& b) {
        const int bound = 15360 - b.a2;
        return b.nb >= 0 && b.det > 0 && b.a2 >= -12288 && b.a2 <= 12288 && b.a1 >= -bound && b.a1 <= bound;
    };
    if (!band_ok(decoder.lower()) || !band_ok(decoder.higher())) std::abort();

    std::vector<std::int16_t> samples(payload.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), payload.data(), samples.size() * 2);
    kelvor::g722::Encoder encoder;
    std::vector<std::uint8_t> codes(samples.size() / 2);
    if (encoder.encode_into(samples, codes) != codes.size()) std::abort();
    kelvor::g722::Decoder follower;
    std::vector<std::int16_t> back(samples.size());
    follower.decode_into(codes, back);
    if (!(follower.lower() == encoder.lower()) || !(follower.higher() == encoder.higher())) std::abort();
    return 0;
}

// Received G.729 payloads of any length decoded the way the playback path does,
// interleaved with lost and untransmitted frames chosen by the input, into
// output buffers of any size. The payload is copied to a buffer of exactly its
// length so a read past it is caught.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kelvor-media/g729/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t room = 80 * (data[0] % 9) + (data[0] >> 4) % 3;
    const std::uint8_t pattern = data[1];
    const std::vector<std::uint8_t> payload(data + 2, data + size);

    kelvor::g729::Decoder decoder;
    std::vector<std::int16_t> out(room);
    for (int step = 0; step < 8; ++step) {
        switch ((pattern >> step) & 1 ? step % 3 : 3) {
            case 0: (void)decoder.conceal(); break;
            case 1: (void)decoder.untransmitted(); break;
            case 2:
                if (payload.size() >= 2) (void)decoder.noise(std::array<std::uint8_t, 2>{payload[0], payload[1]});
                break;
            default: {
                const std::size_t n = decoder.decode_into(payload, out);
                if (n > out.size() || n % 80 != 0) std::abort();
                for (std::size_t i = n; i < out.size(); ++i) {
                    if (out[i] != 0) std::abort();
                }
            }
        }
    }
    // Single frames shorter than ten bytes read their missing bits as zero.
    (void)decoder.decode(std::span<const std::uint8_t>(payload).first(std::min<std::size_t>(payload.size(), 10)));
    return 0;
}

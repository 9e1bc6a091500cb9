/*
 * Serves a decoded packet in the order room, filled, then play until held() reaches zero.
 */
#include "kelvor-media/codec/playout.hpp"

#include <algorithm>

namespace kelvor::codec {

void PacketPlayout::filled(std::size_t samples) {
    length_ = std::min(samples, capacity);
    next_ = 0;
}

std::size_t PacketPlayout::play(std::span<std::int16_t> out) {
    const std::size_t n = std::min(out.size(), held());
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(next_), n, out.begin());
    // With 200 held and 160-sample frames, the second call copies 40.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
    next_ += n;
    return n;
}

}  // namespace kelvor::codec

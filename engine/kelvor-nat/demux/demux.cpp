#include "kelvor-nat/demux/demux.hpp"

namespace kelvor::nat::demux {

Kind classify(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Kind::Other;
    const std::uint8_t b = bytes[0];
    if (b <= 3) {
        const bool stun = bytes.size() >= 20 && bytes[4] == 0x21 && bytes[5] == 0x12 && bytes[6] == 0xA4 &&
                          bytes[7] == 0x42 && (bytes[3] & 3) == 0;
        return stun ? Kind::Stun : Kind::Other;
    }
    if (b >= 20 && b <= 63) return Kind::Dtls;
    if (b >= 128 && b <= 191) return Kind::Rtp;
    return Kind::Other;
}

}  // namespace kelvor::nat::demux

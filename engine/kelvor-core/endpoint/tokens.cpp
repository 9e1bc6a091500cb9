#include "kelvor-core/endpoint/tokens.hpp"

namespace kelvor {

std::string Tokens::token() {
    static constexpr char kHex[] = "0123456789abcdef";
    const KeySource::Block b = source_.block();
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 0x0f];
    }
    return out;
}

std::string Tokens::branch() {
    std::string out(kMagicCookie);
    out += token();
    return out;
}

}  // namespace kelvor

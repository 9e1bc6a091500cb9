// The random bytes DTLS draws (keys, randoms, cookie secret, serials), taken
// from the engine's key source one 32-byte block at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor {
class KeySource;
}

namespace kelvor::dtls {

class Source {
public:
    explicit Source(KeySource& keys) : keys_(&keys) {}
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Fills `out`; every byte handed out is zeroed in the block it came from.
    void fill(std::span<std::uint8_t> out);

private:
    KeySource* keys_;
    std::array<std::uint8_t, 32> block_{};
    std::size_t used_ = 32;
};

}  // namespace kelvor::dtls

#pragma once
// What the engine's fuzz harnesses share: a reader over the fuzzer's bytes that never
// runs past them, the millisecond clock the harnesses advance, and the invariant check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-base/time.hpp"

// A broken invariant ends the run, so the fuzzer keeps the input that broke it.
#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

namespace kelvor::fuzz {

// Bytes past the end read as zero; a chunk is a two-byte length, then at most that many bytes.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;

    bool empty() const { return n == 0; }
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::string_view chunk() {
        std::size_t len = static_cast<std::size_t>(byte()) << 8;
        len |= byte();
        len = std::min(len, n);
        std::string_view out(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return out;
    }
};

inline Instant at_ms(std::uint64_t ms) {
    return Instant{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

}  // namespace kelvor::fuzz

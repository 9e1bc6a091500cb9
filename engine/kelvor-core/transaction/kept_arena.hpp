#pragma once
// The bytes of kept answers, placed in the order the answers are kept and let go in that
// order. They live 32 s while a call's own blocks live milliseconds: on the heap among
// those, each one kept pins a hole that later blocks cannot fill, and the allocator's free
// lists grow for the whole of a busy run. Here they fill large chunks one after another,
// and a chunk whose answers have all gone is used again for the next ones, so keeping an
// answer allocates nothing once the chunks have grown.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace kelvor {

class KeptArena {
public:
    static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
    // Chunks kept for use again once their answers have gone; past them a chunk is freed,
    // so a load that falls gives its memory back.
    static constexpr std::size_t kSpareChunks = 2;

    struct Place {
        std::uint64_t chunk = 0;  // the chunk's number, for `release_before`
        char* at = nullptr;
    };

    // Room for `n` bytes at an `align` (at most 16) boundary, after all placed before.
    Place place(std::size_t n, std::size_t align) {
        if (!live_.empty()) {
            Chunk& c = live_.back();
            const std::size_t at = (c.used + align - 1) / align * align;
            if (at <= c.size && n <= c.size - at) {
                c.used = at + n;
                return Place{first_ + live_.size() - 1, c.data.get() + at};
            }
        }
        Chunk c;
        const std::size_t size = std::max(kChunkBytes, n);
        if (size == kChunkBytes && !spare_.empty()) {
            c = std::move(spare_.back());
            spare_.pop_back();
        } else {
            c.data = std::make_unique_for_overwrite<char[]>(size);
            c.size = size;
        }
        c.used = n;
        live_.push_back(std::move(c));
        return Place{first_ + live_.size() - 1, live_.back().data.get()};
    }

    // Everything placed in the chunks numbered below `chunk` has gone.
    void release_before(std::uint64_t chunk) {
        while (!live_.empty() && first_ < chunk) {
            Chunk c = std::move(live_.front());
            live_.pop_front();
            ++first_;
            if (c.size == kChunkBytes && spare_.size() < kSpareChunks) spare_.push_back(std::move(c));
        }
    }

    // Everything placed has gone: every chunk is freed.
    void clear() {
        first_ += live_.size();
        live_ = std::deque<Chunk>();
        spare_ = std::vector<Chunk>();
    }

    std::size_t chunks() const noexcept { return live_.size() + spare_.size(); }

private:
    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    std::deque<Chunk> live_;
    std::vector<Chunk> spare_;
    std::uint64_t first_ = 0;  // the number of live_.front()
};

}  // namespace kelvor

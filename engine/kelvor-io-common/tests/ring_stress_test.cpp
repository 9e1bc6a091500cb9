// Built with ThreadSanitizer: one producer and one consumer race over a small ring
// many times around; every sample must arrive once and in order.
#include "kelvor-io-common/ring/ring.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvor::ring {
namespace {

TEST(RingStress, OneProducerOneConsumerKeepOrderAcrossWrap) {
    constexpr std::uint64_t total = 400'000;
    Ring ring(64);
    std::thread producer([&] {
        std::vector<std::int16_t> block(7);
        std::uint64_t sent = 0;
        while (sent < total) {
            const std::size_t n = std::min<std::uint64_t>(block.size(), total - sent);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::int16_t>(sent + i);
            // Alternate the two write forms; both must publish samples before the position.
            if (sent % 2 == 0) {
                sent += ring.write(std::span<const std::int16_t>(block).first(n));
            } else if (ring.write_frame(std::span<const std::int16_t>(block).first(n))) {
                sent += n;
            }
        }
    });
    std::uint64_t received = 0;
    std::uint64_t bad = 0;
    std::vector<std::int16_t> out(5);
    while (received < total) {
        // Whole frames only while a whole frame is still to come, or the last few samples
        // could never be taken.
        const bool partial = received % 3 == 0 || total - received < out.size();
        const std::size_t n = partial ? ring.read(out) : (ring.read_frame(out) ? out.size() : 0);
        for (std::size_t i = 0; i < n; ++i) {
            bad += out[i] != static_cast<std::int16_t>(received + i);
        }
        received += n;
    }
    producer.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(ring.free(), ring.capacity());
}

}  // namespace
}  // namespace kelvor::ring

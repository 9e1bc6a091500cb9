#include "kelvor-io-common/ring/ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kelvor::ring {
namespace {

TEST(Ring, CapacityIsAPowerOfTwoBetweenTwoAndTheCap) {
    struct Case {
        std::uint64_t requested;
        std::uint64_t capacity;
    };
    const Case cases[] = {
        {0, 2},        {1, 2},          {2, 2},          {3, 4},       {4, 4},
        {5, 8},        {4000, 4096},    {4096, 4096},    {4097, 8192}, {4194304, 4194304},
        {4194305, 4194304}, {5000000, 4194304}, {~std::uint64_t{0}, 4194304},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ring::capacity_for(c.requested), c.capacity) << c.requested;
    }
    Ring ring(3);
    EXPECT_EQ(ring.capacity(), 4u);
    EXPECT_EQ(ring.free(), 4u);
}

TEST(Ring, FrameTransfersAreAllOrNothingPartialTransfersTakeWhatFits) {
    Ring ring(8);
    const std::vector<std::int16_t> five{1, 2, 3, 4, 5};
    ASSERT_EQ(ring.write(five), 5u);

    std::vector<std::int16_t> six(6, -1);
    EXPECT_FALSE(ring.read_frame(six));
    EXPECT_EQ(six, std::vector<std::int16_t>(6, -1));
    EXPECT_EQ(ring.free(), 3u);  // untouched

    EXPECT_FALSE(ring.write_frame(five));  // room 3
    EXPECT_EQ(ring.free(), 3u);
    EXPECT_EQ(ring.write(five), 3u);      // exactly the free room
    EXPECT_EQ(ring.free(), 0u);

    EXPECT_EQ(ring.read(six), 6u);
    EXPECT_EQ(six, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 1}));
    std::vector<std::int16_t> rest(4, 0);
    EXPECT_EQ(ring.read(rest), 2u);
    EXPECT_EQ(rest, (std::vector<std::int16_t>{2, 3, 0, 0}));
    EXPECT_EQ(ring.read(rest), 0u);
}

TEST(Ring, TransfersStraddlingTheEndComeOutInOrder) {
    Ring ring(8);
    std::int16_t next = 0;
    std::int16_t expect = 0;
    // Odd frame sizes walk the positions over the end many times.
    for (int round = 0; round < 40; ++round) {
        std::vector<std::int16_t> in(3 + round % 3);
        for (auto& s : in) s = next++;
        ASSERT_TRUE(ring.write_frame(in));
        std::vector<std::int16_t> out(in.size());
        ASSERT_TRUE(ring.read_frame(out));
        for (auto s : out) ASSERT_EQ(s, expect++);
    }
}

}  // namespace
}  // namespace kelvor::ring

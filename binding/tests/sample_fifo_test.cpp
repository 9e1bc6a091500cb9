// The bounded sample store between two clocks: blocks of any size come out as whole
// frames in order, a gap is a frame of silence, and a producer whose clock runs fast or
// slow against the consumer's never grows the delay past the room, for a whole call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "binding/media/sample_fifo.hpp"

namespace sample_fifo_test {

std::vector<std::int16_t> counting(std::size_t from, std::size_t n) {
    std::vector<std::int16_t> out(n);
    std::iota(out.begin(), out.end(), static_cast<std::int16_t>(from + 1));
    return out;
}

// What each frame pulled after the blocks were pushed: the first sample's number, or 0
// for a frame of silence.
struct ChunkCase {
    const char* name;
    std::vector<std::size_t> blocks;
    std::size_t frame;
    std::vector<int> firstOfEachFrame;
    std::size_t leftOver;
};

TEST(SampleFifo, BlocksOfAnySizeComeOutAsWholeFramesInOrder) {
    const std::vector<ChunkCase> cases{
        {"100, 250 and 10 against 160", {100, 250, 10}, 160, {1, 161, 0}, 40},
        {"exact frames", {160, 160}, 160, {1, 161, 0}, 0},
        {"one block of many frames", {480}, 160, {1, 161, 321, 0}, 0},
        {"tiny blocks", std::vector<std::size_t>(33, 10), 160, {1, 161, 0}, 10},
        {"nothing captured", {}, 160, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kelvor::SampleFifo fifo(1600);
        std::size_t at = 0;
        for (auto n : c.blocks) {
            EXPECT_EQ(fifo.push(counting(at, n)), 0u);
            at += n;
        }
        std::vector<std::int16_t> frame(c.frame);
        for (std::size_t i = 0; i < c.firstOfEachFrame.size(); ++i) {
            const bool came = fifo.pullFrame(frame);
            EXPECT_EQ(came, c.firstOfEachFrame[i] != 0) << "frame " << i;
            if (came) {
                EXPECT_EQ(frame, counting(static_cast<std::size_t>(c.firstOfEachFrame[i] - 1), c.frame)) << "frame " << i;
            } else {
                EXPECT_EQ(frame, std::vector<std::int16_t>(c.frame, 0)) << "frame " << i;
            }
        }
        EXPECT_EQ(fifo.size(), c.leftOver);
        EXPECT_EQ(fifo.dropped(), 0u);
    }
}

TEST(SampleFifo, AFullStoreDropsTheOldestAndCountsThem) {
    Kelvor::SampleFifo fifo(320);
    EXPECT_EQ(fifo.push(counting(0, 300)), 0u);
    EXPECT_EQ(fifo.push(counting(300, 100)), 80u);
    std::vector<std::int16_t> frame(160);
    ASSERT_TRUE(fifo.pullFrame(frame));
    EXPECT_EQ(frame, counting(80, 160));
    // A block larger than the room keeps its newest samples.
    EXPECT_EQ(fifo.push(counting(1000, 1000)), 160u + 680u);
    ASSERT_TRUE(fifo.pullFrame(frame));
    EXPECT_EQ(frame, counting(1680, 160));
    EXPECT_EQ(fifo.dropped(), 80u + 840u);
    // A part of a frame is handed over as far as it goes, the rest silence.
    std::vector<std::int16_t> wide(400, 7);
    EXPECT_EQ(fifo.pullSome(wide), 160u);
    EXPECT_EQ(wide[159], counting(1999, 1)[0]);
    EXPECT_EQ(wide[160], 0);
    EXPECT_EQ(fifo.starved(), 240u);
}

// Ten simulated minutes of a producer that hands over 10 ms blocks by its own clock and a
// consumer that takes 20 ms frames by the call's clock, the producer 0.5 % or 2 % fast or
// slow: the waiting audio never passes the room, a fast producer loses about what it
// made too much and a slow one leaves frames of silence for what it made too little.
TEST(SampleFifo, TwoClocksThatDisagreeHoldABoundedDelayForTenMinutes) {
    struct Drift {
        const char* name;
        double producerSpeed;
    };
    const std::vector<Drift> drifts{{"fast 2 %", 1.02}, {"fast 0.5 %", 1.005}, {"slow 0.5 %", 0.995}, {"slow 2 %", 0.98}};
    const std::uint32_t rate = 16000;
    const std::size_t frame = rate / 50;
    const std::size_t block = rate / 100;
    const std::size_t room = rate / 5;  // 200 ms
    const double minutes = 10;
    const auto consumerTurns = static_cast<std::size_t>(minutes * 60 * 50);
    for (const auto& d : drifts) {
        SCOPED_TRACE(d.name);
        Kelvor::SampleFifo fifo(room);
        std::vector<std::int16_t> out(frame);
        const auto in = counting(0, block);
        double producerClock = 0;  // in consumer seconds, the time of the next block
        std::size_t pushed = 0, pulled = 0, silent = 0, largest = 0;
        for (std::size_t turn = 0; turn < consumerTurns; ++turn) {
            const double now = static_cast<double>(turn + 1) / 50;
            while (producerClock < now) {
                fifo.push(in);
                pushed += block;
                producerClock += 0.01 / d.producerSpeed;
            }
            largest = std::max(largest, fifo.size());
            if (fifo.pullFrame(out)) pulled += frame;
            else ++silent;
        }
        EXPECT_LE(largest, room);
        EXPECT_EQ(pushed, pulled + fifo.dropped() + fifo.size());
        const double produced = minutes * 60 * rate * d.producerSpeed;
        const double wanted = minutes * 60 * rate;
        if (d.producerSpeed > 1) {
            EXPECT_NEAR(static_cast<double>(fifo.dropped()), produced - wanted, room + frame);
            EXPECT_LE(silent, 1u);
        } else {
            EXPECT_EQ(fifo.dropped(), 0u);
            EXPECT_NEAR(static_cast<double>(silent * frame), wanted - produced, 2.0 * frame);
        }
    }
}

}  // namespace sample_fifo_test

// The clock's contract on the system clock and on the hand-moved one the tests use: a task
// runs only while someone holds its handle. The hand-moved clock used to keep running a
// task whose handle was dropped, where the system clock cancels it, so a wait that the code
// under test forgot to keep passed every test and never ran in the application.
#include "calls/tests/handclock.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace clock_test {

using namespace std::chrono_literals;

struct Clock {
    const char* name;
    std::function<std::shared_ptr<KelvorScheduler>()> make;
    // Lets time pass until `done` holds, within a bound; false when it still does not.
    std::function<bool(KelvorScheduler&, const std::function<bool()>& done)> runUntil;
};

TEST(ClockContract, ATaskRunsOnlyWhileItsHandleIsHeld) {
    const Clock clocks[] = {
        {"system", [] { return KelvorScheduler::system(); },
         [](KelvorScheduler&, const std::function<bool()>& done) { return testsupport::within(3000, done); }},
        {"hand", [] { return std::make_shared<testsupport::HandClock>(); },
         [](KelvorScheduler& clock, const std::function<bool()>& done) {
             for (int i = 0; i < 100 && !done(); ++i) static_cast<testsupport::HandClock&>(clock).advance(10ms);
             return done();
         }},
    };
    for (const Clock& c : clocks) {
        SCOPED_TRACE(c.name);
        const auto clock = c.make();
        int dropped = 0;
        int held = 0;
        int ticks = 0;
        // Started first with the same delay: had it run, it would have run before the held one.
        (void)clock->after(20ms, [&] { ++dropped; });
        auto once = clock->after(20ms, [&] { ++held; });
        auto every = clock->every(20ms, [&] { ++ticks; });
        ASSERT_TRUE(c.runUntil(*clock, [&] { return held == 1 && ticks >= 2; }));
        EXPECT_EQ(dropped, 0);

        // A repeating task stops when its last handle goes; a held one-shot that already ran
        // does not run again.
        every.reset();
        const int ticked = ticks;
        int later = 0;
        auto marker = clock->after(100ms, [&] { ++later; });
        ASSERT_TRUE(c.runUntil(*clock, [&] { return later == 1; }));
        EXPECT_EQ(ticks, ticked);
        EXPECT_EQ(held, 1);
    }
}

// The system clock's owner goes only once the work it handed off has ended: a removal left
// running met the process's end with the statics it used already gone. Work that lets go of
// the last hold on its own clock ends without waiting for itself.
TEST(ClockContract, TheSystemClockGoesOnlyOnceItsBackgroundWorkHasEnded) {
    std::atomic<bool> ended{false};
    {
        auto clock = KelvorScheduler::system();
        clock->offMain([&ended] {
            std::this_thread::sleep_for(300ms);
            ended = true;
        });
    }
    EXPECT_TRUE(ended.load());

    std::atomic<bool> letGo{false};
    const auto start = std::chrono::steady_clock::now();
    {
        auto clock = KelvorScheduler::system();
        auto* raw = clock.get();
        raw->offMain([clock = std::move(clock), &letGo]() mutable {
            clock.reset();
            letGo = true;
        });
    }
    ASSERT_TRUE(testsupport::within(3000, [&] { return letGo.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace clock_test

// One call's host audio over a scripted device and a hand-stepped clock: which
// transitions each sequence of pauses, interruptions, failures and media-service changes
// records, when a failed device is tried again, and that nothing reaches the device once
// the streams it opened are stale or the object is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "binding/media/call_audio.hpp"

namespace call_audio_test {

using namespace std::chrono_literals;
using Kelvor::CallAudio;
using Kelvor::CallAudioPause;
using Kelvor::CallAudioRoute;
using Kelvor::CallAudioState;
using T = Kelvor::CallAudioTransition;
using Kind = Kelvor::CallAudioTransition::Kind;

// Device work waits here until the test runs it; running an item first moves the clock on
// by the item's delay.
struct HandTiming final : Kelvor::CallAudioTiming {
    // Guards the queue and the clock. It is never held while an item runs.
    std::mutex mutex;
    std::deque<std::pair<double, std::function<void()>>> due;
    // In nanoseconds. The tests look at differences between two readings, not at the value itself.
    std::int64_t now = 1'000'000'000'000;

    std::int64_t nowNs() override {
        std::lock_guard lock(mutex);
        return now;
    }
    // Items run in the order they were asked for, whatever their delays, and each delay is added
    // when its item runs. Two items queued with 0.1 and 0.25 s thus move the clock on by 0.35 s in
    // all.
    void after(double seconds, std::function<void()> work) override {
        std::lock_guard lock(mutex);
        due.emplace_back(seconds, std::move(work));
    }
    // Lets time go by without running anything, which is how a test gives open streams an age.
    void pass(double seconds) {
        std::lock_guard lock(mutex);
        now += static_cast<std::int64_t>(seconds * 1e9);
    }
    // Runs what is due, and what that schedules, in order.
    void runAll() {
        // Each item is taken out under the lock and run after it is released, because the work may
        // call after() or nowNs(), which take the same mutex. The loop ends when the queue is
        // empty, so work that kept scheduling itself would never let it return.
        for (;;) {
            std::pair<double, std::function<void()>> item;
            {
                std::lock_guard lock(mutex);
                if (due.empty()) return;
                item = std::move(due.front());
                due.pop_front();
                now += static_cast<std::int64_t>(item.first * 1e9);
            }
            item.second();
        }
    }
    // Runs only the first item due.
    void runOne() {
        std::pair<double, std::function<void()>> item;
        {
            std::lock_guard lock(mutex);
            if (due.empty()) return;
            item = std::move(due.front());
            due.pop_front();
            now += static_cast<std::int64_t>(item.first * 1e9);
        }
        item.second();
    }
};

struct FakeStreams final : Kelvor::CallAudioStreams {
    // Needed because received frames are played from another thread while the test reads `played`.
    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> played;
    bool closed = false;
    // A frame that comes after close is dropped, so `played` shows only what a listener could have
    // heard.
    void play(std::span<const std::int16_t> frame) override {
        std::lock_guard lock(mutex);
        if (!closed) played.emplace_back(frame.begin(), frame.end());
    }
    void close() override {
        std::lock_guard lock(mutex);
        closed = true;
    }
};

// Opens as scripted: each entry is an error text, or empty for success. Past the script
// every open succeeds.
struct FakeDevice final : Kelvor::CallAudioDevice {
    std::mutex mutex;
    // One entry is used up per attempt. With {"no microphone"} the first open throws that text and
    // the second succeeds.
    std::deque<std::string> script;
    std::vector<std::int64_t> openedAt;  // clock of every attempt
    std::vector<std::shared_ptr<FakeStreams>> streams;
    std::vector<Capture> captures;
    std::vector<Failed> failures;
    HandTiming* timing = nullptr;
    std::function<void()> during;  // runs once inside the next open, as another thread would

    std::shared_ptr<Kelvor::CallAudioStreams> open(std::uint32_t, std::size_t, Capture capture, Failed failed) override {
        // The hook is cleared before it runs, so it fires once even if it leads to another open.
        // It runs before the lock is taken, which leaves it free to call back into the audio
        // object.
        if (auto hook = std::exchange(during, nullptr)) hook();
        std::lock_guard lock(mutex);
        // Noted before the script can throw, so failed attempts count in `attempts` and `gaps`
        // too.
        openedAt.push_back(timing->nowNs());
        if (!script.empty()) {
            auto next = script.front();
            script.pop_front();
            if (!next.empty()) throw std::runtime_error(next);
        }
        // These three lists grow together and only on success, so the same index in each belongs
        // to the same open. A failed attempt leaves no entry.
        streams.push_back(std::make_shared<FakeStreams>());
        captures.push_back(std::move(capture));
        failures.push_back(std::move(failed));
        return streams.back();
    }
    // Seconds between one attempt and the next.
    std::vector<double> gaps() {
        // Gives one gap fewer than there are attempts, and none for a single attempt.
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (std::size_t i = 1; i < openedAt.size(); ++i) out.push_back(double(openedAt[i] - openedAt[i - 1]) / 1e9);
        return out;
    }
    std::size_t attempts() {
        std::lock_guard lock(mutex);
        return openedAt.size();
    }
};

// One audio object wired to the fakes, with everything it passes on to the call collected in
// `sent`. Nothing opens until a test both starts it and runs the timing.
struct Rig {
    std::shared_ptr<HandTiming> timing = std::make_shared<HandTiming>();
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<Kelvor::Broadcast<std::vector<std::int16_t>>> frames =
        Kelvor::Broadcast<std::vector<std::int16_t>>::make("frames", 50);
    std::mutex sentMutex;
    std::vector<std::vector<std::int16_t>> sent;
    std::shared_ptr<CallAudio> audio;

    Rig() {
        // Must be set before anything opens, because open reads the clock through this pointer.
        // The Rig owns both objects, so the plain pointer stays valid for as long as the device is
        // used.
        device->timing = timing.get();
        audio = CallAudio::make(
            8000, 160, frames->stream(), [this](std::span<const std::int16_t> b) {
                std::lock_guard lock(sentMutex);
                sent.emplace_back(b.begin(), b.end());
            },
            device, CallAudio::defaultRetryDelays, timing);
    }
    // Closes while all members still exist. The capture callback uses `sentMutex` and `sent`,
    // which are destroyed only after this body has finished.
    ~Rig() { audio->close(); }
    std::vector<Kind> kinds() {
        std::vector<Kind> out;
        for (auto& t : audio->history()) out.push_back(t.kind);
        return out;
    }
    // The newest streams fail, as a device reports it.
    void fail(const std::string& why) {
        // The callback is copied out and called without the device's lock, since handling a
        // failure can lead to an open, which takes that lock. At least one open must have
        // succeeded before, or there is no newest entry to take.
        Kelvor::CallAudioDevice::Failed report;
        {
            std::lock_guard lock(device->mutex);
            report = device->failures.back();
        }
        report(why);
    }
};

// Each case lists its steps, the exact transitions they record, the final state and how often the
// device was opened. A step that changes nothing must leave no transition either.
TEST(CallAudio, PausesTableRecordsTheReasonsInForceAndOpensOnlyWhenNoneRemains) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> steps;
        std::vector<T> history;
        CallAudioState state;
        std::size_t opens;
    };
    // The steps capture these two by reference, so they have to outlive the table.
    const auto held = CallAudioPause::held;
    const auto interrupted = CallAudioPause::interrupted;
    const std::vector<Case> cases{
        {"start while held, then resume",
         [&](Rig& r) {
             // Starting while held opens nothing. `started` is recorded only once the hold is
             // lifted and the queued open has run, so it comes after the pause in the history.
             r.audio->pause(held);
             r.audio->start();
             r.timing->runAll();
             EXPECT_EQ(r.audio->state(), CallAudioState::paused);
             r.audio->resume(held);
             r.timing->runAll();
         },
         {T::paused({held}), T::of(Kind::started)}, CallAudioState::running, 1},
        {"two reasons, resumed one at a time",
         [&](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             r.audio->pause(held);
             r.audio->pause(interrupted);
             // Lifting one of two reasons records a new pause that lists what remains, here
             // {interrupted}, and opens nothing. The device is opened a second time only after the
             // last reason is gone.
             r.audio->resume(held);
             r.timing->runAll();
             EXPECT_EQ(r.audio->state(), CallAudioState::paused) << "opened with an interruption in force";
             r.audio->resume(interrupted);
             r.timing->runAll();
         },
         {T::of(Kind::started), T::paused({held}), T::paused({held, interrupted}), T::paused({interrupted}),
          T::of(Kind::resumed)},
         CallAudioState::running, 2},
        {"a reason already in force, and one that is not",
         [&](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             r.audio->pause(held);
             // Neither this repeated pause nor the resume of a reason not in force is recorded, so
             // the history still ends with the first pause.
             r.audio->pause(held);
             r.audio->resume(interrupted);
         },
         {T::of(Kind::started), T::paused({held})}, CallAudioState::paused, 1},
        {"an interruption that ends without resuming",
         [&](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             r.audio->interruptionEnded(true);  // none in force: recorded, nothing else
             r.audio->interruptionBegan();
             // The end is recorded, but the reason stays in force, so the path remains paused
             // until something resumes it.
             r.audio->interruptionEnded(false);
         },
         {T::of(Kind::started), T::interruptionEnded(true), T::paused({interrupted}), T::interruptionEnded(false)},
         CallAudioState::paused, 1},
        {"an interruption that ends and resumes",
         [&](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             r.audio->interruptionBegan();
             // The end of the interruption is recorded at once, and `resumed` only when the queued
             // open has succeeded, hence their order in the history.
             r.audio->interruptionEnded(true);
             r.timing->runAll();
         },
         {T::of(Kind::started), T::paused({interrupted}), T::interruptionEnded(true), T::of(Kind::resumed)},
         CallAudioState::running, 2},
        {"equal routes once, a new reason twice; mute once",
         [&](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             // Two routes are equal only if the reason matches too. `headset` has the same name
             // and type as `speaker` and differs just in its reason, which is enough for a second
             // transition.
             const CallAudioRoute speaker{"Speaker", "builtIn", CallAudioRoute::Reason::other};
             auto headset = speaker;
             headset.reason = CallAudioRoute::Reason::newDeviceAvailable;
             r.audio->routeChanged(speaker);
             r.audio->routeChanged(speaker);
             r.audio->routeChanged(headset);
             r.audio->setMuted(true);
             r.audio->setMuted(true);
         },
         {T::of(Kind::started), T::routeChanged({"Speaker", "builtIn", CallAudioRoute::Reason::other}),
          T::routeChanged({"Speaker", "builtIn", CallAudioRoute::Reason::newDeviceAvailable}), T::muteChanged(true)},
         CallAudioState::running, 1},
        {"media services lost, then reset while running",
         [&](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             // The loss alone schedules no new open: the state is `recovering` and the attempt
             // count stays at 1. The reset is what starts the reopening.
             r.audio->mediaServicesLost();
             r.timing->runAll();
             EXPECT_EQ(r.audio->state(), CallAudioState::recovering);
             EXPECT_EQ(r.device->attempts(), 1u) << "reopened before the media services came back";
             r.audio->mediaServicesReset();
             r.timing->runAll();
         },
         {T::of(Kind::started), T::of(Kind::mediaServicesLost), T::of(Kind::mediaServicesReset), T::deviceRestored(1)},
         CallAudioState::running, 2},
        {"media services reset while held opens at the resume",
         [&](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             r.audio->pause(held);
             // The reset is recorded but can't open the device while the hold lasts. The open made
             // at the resume then counts as the recovery, so the history ends with
             // `deviceRestored(1)` and not with `resumed`.
             r.audio->mediaServicesReset();
             r.timing->runAll();
             EXPECT_EQ(r.device->attempts(), 1u);
             r.audio->resume(held);
             r.timing->runAll();
         },
         {T::of(Kind::started), T::paused({held}), T::of(Kind::mediaServicesReset), T::deviceRestored(1)},
         CallAudioState::running, 2},
        {"an open scheduled before a loss never reaches the device",
         [&](Rig& r) {
             r.audio->start();
             // The open queued by start is still waiting when the loss comes. When it runs it must
             // see that it is out of date and leave the device alone, so not even `started` is
             // recorded.
             r.audio->mediaServicesLost();
             r.timing->runAll();
         },
         {T::of(Kind::mediaServicesLost)}, CallAudioState::recovering, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.steps(r);
        EXPECT_EQ(r.audio->history(), c.history);
        EXPECT_EQ(r.audio->state(), c.state);
        EXPECT_EQ(r.device->attempts(), c.opens);
        // At most the newest streams are open.
        std::lock_guard lock(r.device->mutex);
        // Written as `i + 1 < size` because the last case opens no streams, and size minus one
        // would wrap round to a huge number. The lock above is declared after the Rig, so it is
        // released before the Rig's destructor closes the audio.
        for (std::size_t i = 0; i + 1 < r.device->streams.size(); ++i) EXPECT_TRUE(r.device->streams[i]->closed);
    }
}

// The clock moves only by hand, so the gaps between attempts show the exact delays chosen. Each
// gap is the time the streams lived plus the delay before the retry.
TEST(CallAudio, AFailedDeviceIsRetriedWithABackOffThatGrowsWhileDevicesDieYoung) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> steps;
        std::vector<double> gaps;  // seconds between the device's open attempts
        T last;
    };
    const std::vector<Case> cases{
        {"first open throws, first retry works",
         [](Rig& r) {
             r.device->script = {"no microphone"};
             r.audio->start();
             r.timing->runAll();
             // When the very first open fails, the history begins with the failure and not with
             // `started`.
             EXPECT_EQ(r.audio->history().front(), T::deviceFailed("no microphone"));
         },
         {0}, T::deviceRestored(1)},
        {"twelve failures in one episode",
         [](Rig& r) {
             // Twelve failures and the success make thirteen attempts and twelve gaps. The delay
             // climbs through 0, 0.1, 0.25, 0.5 and 1 s and then stays at 2 s. The number in
             // `deviceRestored(12)` counts the retries of this one episode.
             r.device->script = std::deque<std::string>(12, "busy");
             r.audio->start();
             r.timing->runAll();
         },
         {0, 0.1, 0.25, 0.5, 1, 2, 2, 2, 2, 2, 2, 2}, T::deviceRestored(12)},
        {"streams that die within two seconds, three episodes in a row",
         [](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             for (int i = 0; i < 3; ++i) {
                 // Every episode is repaired by its first retry, so each restores with 1, yet the
                 // delay still goes up a step each time: 0.1, 0.25, 0.5. The back-off carries over
                 // between episodes as long as the streams die this young.
                 r.timing->pass(1.5);
                 r.fail("gone");
                 r.timing->runAll();
             }
         },
         {1.5 + 0.1, 1.5 + 0.25, 1.5 + 0.5}, T::deviceRestored(1)},
        {"streams that lived 2.5 s start again at once",
         [](Rig& r) {
             r.audio->start();
             r.timing->runAll();
             r.timing->pass(1.5);
             r.fail("gone");
             r.timing->runAll();
             // The first streams lived 1.5 s and cost a delay of 0.1 s. These lived 2.5 s, which
             // resets the back-off, so the next gap is 2.5 s with no delay added.
             r.timing->pass(2.5);
             r.fail("gone");
             r.timing->runAll();
         },
         {1.5 + 0.1, 2.5 + 0}, T::deviceRestored(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.steps(r);
        const auto gaps = r.device->gaps();
        // Stops here on a wrong count, because the loop below uses one index for both lists.
        ASSERT_EQ(gaps.size(), c.gaps.size());
        for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_NEAR(gaps[i], c.gaps[i], 1e-6) << "gap " << i;
        EXPECT_EQ(r.audio->history().back(), c.last);
        EXPECT_EQ(r.audio->state(), CallAudioState::running);
    }
}

TEST(CallAudio, StaleReportsAndLateOpensNeverTouchTheCurrentStreams) {
    Rig r;
    r.audio->start();
    r.timing->runAll();
    // Streams closed by a pause report a failure afterwards: ignored.
    r.audio->pause(CallAudioPause::held);
    // The newest failure callback belongs to streams that the pause has already closed. Acting on
    // it would record a failure and schedule an open for a call on hold.
    r.fail("late");
    r.timing->runAll();
    EXPECT_EQ(r.kinds(), (std::vector<Kind>{Kind::started, Kind::paused}));
    EXPECT_EQ(r.device->attempts(), 1u);
    // An open under way when a pause came: its streams are closed at once, not kept.
    r.audio->resume(CallAudioPause::held);
    // The hook runs inside the open that runAll starts, so the pause lands between the decision to
    // open and the arrival of the streams.
    r.device->during = [&] { r.audio->pause(CallAudioPause::held); };
    r.timing->runAll();
    EXPECT_EQ(r.device->attempts(), 2u);
    EXPECT_EQ(r.audio->state(), CallAudioState::paused);
    {
        // In a block of its own, so the lock is released before the next runAll, whose open takes
        // the same mutex.
        std::lock_guard lock(r.device->mutex);
        EXPECT_TRUE(r.device->streams.back()->closed) << "streams opened for a paused call were kept";
    }
    r.audio->resume(CallAudioPause::held);
    r.timing->runAll();
    EXPECT_EQ(r.audio->state(), CallAudioState::running);
    std::lock_guard lock(r.device->mutex);
    // Three opens have succeeded by now, and just the last may still be open. More than one would
    // mean streams left behind by a pause.
    std::size_t open = 0;
    for (auto& s : r.device->streams) open += s->closed ? 0 : 1;
    EXPECT_EQ(open, 1u);
}

TEST(CallAudio, CaptureGoesToTheCallOnlyWhileStreamsAreOpenAndMutedCaptureIsSilence) {
    Rig r;
    r.audio->start();
    r.timing->runAll();
    // A copy taken while the streams are open, so that the test can still call it after they are
    // closed, as a device thread running late would.
    auto capture = r.device->captures.back();
    const std::vector<std::int16_t> block(2000, 9);  // longer than one piece of silence
    capture(block);
    r.audio->setMuted(true);
    // Silence may arrive in several pieces, so the test adds up the samples instead of counting
    // blocks.
    capture(block);
    r.audio->pause(CallAudioPause::held);
    // The total below must be 2000 and not 4000: this block has to vanish entirely and not turn
    // into more silence.
    capture(block);  // a late block from closed streams
    std::lock_guard lock(r.sentMutex);
    ASSERT_GE(r.sent.size(), 2u);
    // An unmuted block reaches the call unchanged and in one piece.
    EXPECT_EQ(r.sent[0], block);
    std::size_t silent = 0;
    for (std::size_t i = 1; i < r.sent.size(); ++i) {
        for (auto s : r.sent[i]) EXPECT_EQ(s, 0);
        silent += r.sent[i].size();
    }
    EXPECT_EQ(silent, block.size()) << "muted capture must keep the captured length, and closed streams send nothing";
}

TEST(CallAudio, ReceivedFramesArePlayedOnTheOpenStreams) {
    Rig r;
    r.audio->start();
    r.timing->runAll();
    const std::vector<std::int16_t> frame(160, 3);
    r.frames->send(frame);
    std::shared_ptr<FakeStreams> streams;
    {
        std::lock_guard lock(r.device->mutex);
        streams = r.device->streams.back();
    }
    // The frame is played on another thread, so the test polls. After 3 s the loop gives up, and
    // the size check below reports the failure. The lock is released before each sleep, because
    // play needs it.
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        {
            std::lock_guard lock(streams->mutex);
            if (!streams->played.empty() || std::chrono::steady_clock::now() > until) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(streams->mutex);
    ASSERT_EQ(streams->played.size(), 1u);
    EXPECT_EQ(streams->played[0], frame);
}

// The meters read the peaks the path last carried: the loudest sample either way (the most
// negative one counts as full scale), nothing while muted.
TEST(CallAudio, LevelsAreThePeaksLastCarriedAndMutedCaptureReadsZero) {
    Rig r;
    // Reads zero, not some undefined value, before anything has been carried.
    EXPECT_EQ(r.audio->levels().microphone, 0.0);
    r.audio->start();
    r.timing->runAll();
    auto capture = r.device->captures.back();
    struct Case {
        const char* name;
        std::vector<std::int16_t> block;
        bool muted;
        double level;
    };
    const Case cases[] = {
        {"half scale", {0, 100, -16384, 200}, false, 16384 / 32767.0},
        {"the most negative sample is full scale", {5, -32768, 7}, false, 1.0},
        {"silence", std::vector<std::int16_t>(160, 0), false, 0.0},
        {"muted", {30000, -30000}, true, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Muting comes before the block, because the level belongs to the last block carried and
        // does not remember whether the path was muted earlier.
        r.audio->setMuted(c.muted);
        capture(c.block);
        EXPECT_DOUBLE_EQ(r.audio->levels().microphone, c.level);
    }
    r.audio->setMuted(false);
    // 3277 / 32767 is about 0.10001, well within the tolerance below, and the negative sign must
    // not matter.
    r.frames->send(std::vector<std::int16_t>(160, -3277));
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (r.audio->levels().speaker == 0.0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_NEAR(r.audio->levels().speaker, 0.1, 0.001);
}

TEST(CallAudio, HistoryKeepsTheNewest64AndCloseEndsEverything) {
    Rig r;
    // Taken before start, so this reader is offered all 65 transitions and has to drop one itself.
    auto reader = r.audio->transitions();
    r.audio->start();
    r.timing->runAll();
    // Alternates so that each call is a real change and is recorded. The first turns muting on, so
    // once `started` has been pushed out, the oldest entry kept is `muteChanged(true)`.
    for (int i = 0; i < 64; ++i) r.audio->setMuted(i % 2 == 0);  // 65 transitions with `started`
    auto history = r.audio->history();
    ASSERT_EQ(history.size(), 64u);
    EXPECT_EQ(history.front(), T::muteChanged(true));
    EXPECT_EQ(reader.buffered(), 64u) << "a reader keeps its own newest 64";

    r.audio->close();
    // A second close must do nothing. The history check below still finds 64 entries with
    // `stopped` as the last one.
    r.audio->close();
    r.timing->runAll();
    EXPECT_EQ(r.audio->state(), CallAudioState::stopped);
    EXPECT_EQ(r.audio->history().back(), T::of(Kind::stopped));
    EXPECT_EQ(r.audio->history().size(), 64u);
    // What was buffered before the close can still be read, and the reader counts as ended only
    // when that is used up. A reader taken after the close has ended from the start.
    while (reader.tryNext()) {
    }
    EXPECT_TRUE(reader.ended());
    EXPECT_TRUE(r.audio->transitions().ended());
    // Nothing works after close.
    const auto before = r.audio->history();
    // After close these calls must neither record a transition nor queue an open, so both the
    // history and the attempt count stay as they were.
    r.audio->start();
    r.audio->pause(CallAudioPause::held);
    r.audio->setMuted(false);
    r.audio->mediaServicesReset();
    r.timing->runAll();
    EXPECT_EQ(r.audio->history(), before);
    EXPECT_EQ(r.device->attempts(), 1u);
    std::lock_guard lock(r.device->mutex);
    EXPECT_TRUE(r.device->streams.back()->closed);
}

// The real timing: items run in time order on its thread, and the last owner may let go from
// inside an item (a call's audio that ends on that thread); the thread then ends by itself
// without touching the object that went.
TEST(CallAudio, TheStandardTimingRunsItemsInTimeOrderAndMayEndInsideOne) {
    // The timings' own threads, by name: other threads of the program (an earlier test's
    // winding down) come and go meanwhile.
    const auto threads = [] {
        // Reads the thread names that Linux lists under /proc, so this test needs that system. A
        // thread that ends between the listing and the read just fails the read and isn't counted.
        std::ptrdiff_t n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "call audio") ++n;
        }
        return n;
    };
    // A starting count and not an assumed zero, because threads from earlier tests may still be
    // winding down.
    const auto before = threads();
    {
        auto timing = Kelvor::CallAudioTiming::standard();
        std::mutex mutex;
        std::vector<int> ran;
        std::promise<void> all;
        // Each delay counts from its own call, so an item's time lies between the clock read
        // just before its call and just after it, plus its delay. Where two such spans do not
        // overlap, the earlier item must run first (a slowed call, as under valgrind on a busy
        // machine, can legitimately put a later-asked shorter delay after a longer one).
        using Clock = std::chrono::steady_clock;
        // For each item, the earliest and latest moment it can have been due. Say item 3 is asked
        // for at 0 ms with 60 ms, and a slow machine asks for item 1 only at 50 ms with 20 ms: it
        // is due at 70 ms, so 3 before 1 is then correct.
        std::map<int, std::pair<Clock::time_point, Clock::time_point>> due;
        for (const auto& [delay, n] : {std::pair{0.06, 3}, std::pair{0.02, 1}, std::pair{0.04, 2}}) {
            const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
            const auto before = Clock::now();
            timing->after(delay, [&, n] {
                std::lock_guard lock(mutex);
                ran.push_back(n);
                // The lock makes sure that a single item sees the size reach 3, which matters
                // because a promise can be fulfilled only once.
                if (ran.size() == 3) all.set_value();
            });
            due[n] = {before + wait, Clock::now() + wait};
        }
        ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
        std::lock_guard lock(mutex);
        ASSERT_EQ(ran.size(), 3u);
        // Compares each pair in the order they ran. It fails only if the later one's latest due
        // time lies before the earlier one's earliest, so overlapping spans are never judged.
        for (std::size_t i = 0; i < ran.size(); ++i)
            for (std::size_t j = i + 1; j < ran.size(); ++j)
                EXPECT_FALSE(due[ran[j]].second < due[ran[i]].first)
                    << ran[j] << " was due before " << ran[i] << " but ran after it";
    }
    // Repeated because the outcome depends on how the two threads happen to interleave, and a
    // single pass could miss a bad order.
    for (int round = 0; round < 20; ++round) {
        auto timing = Kelvor::CallAudioTiming::standard();
        auto went = std::make_shared<std::promise<void>>();
        auto gone = went->get_future();
        struct Last {
            std::shared_ptr<Kelvor::CallAudioTiming> timing;
            std::shared_ptr<std::promise<void>> went;
            ~Last() {
                timing.reset();  // the timing ends here, on its own thread
                // Signals only after the timing has been released, so a ready future means that
                // its destruction returned on its own thread without hanging.
                if (went) went->set_value();
            }
        };
        auto last = std::make_shared<Last>();
        // Empties the local pointer, so `last` holds the only reference. If the test kept one too,
        // the timing would end on the test's thread and the case would go untested.
        last->timing = std::exchange(timing, nullptr);
        last->went = went;
        // The call's target is evaluated before its argument, so moving `last` into the item does
        // not spoil the pointer used to reach after(). From then on the item owns the timing that
        // will run it, until the item is destroyed on the timing's thread.
        last->timing->after(0, [last = std::move(last)]() mutable {});
        ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "round " << round;
    }
    // Every timing's thread ended, the ones that ended inside an item as well.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (threads() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // More threads than at the start would mean that a timing's thread outlived its object.
    EXPECT_EQ(threads(), before);
}

}  // namespace call_audio_test

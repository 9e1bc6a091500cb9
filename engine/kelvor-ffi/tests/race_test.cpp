// Threads on one stack, under ThreadSanitizer: the stack lock is only ever tried, so when
// two calls overlap exactly one goes ahead and the other is told the stack is busy; a
// call's media is reached beside it without that lock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ffi_harness.hpp"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// A reusable two-thread barrier that spins, so both calls start as close together as can
// be; it stops waiting at its deadline, so a thread that never comes cannot hang the test.
class Gate {
public:
    explicit Gate(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
    // Each thread has a core of its own, so the waiting one keeps spinning on it rather than
    // handing its time away: it is running when the other arrives.
    bool arrive(std::uint64_t round) {
        arrived_.fetch_add(1);
        for (std::uint32_t spins = 0; arrived_.load() < 2 * (round + 1); ++spins) {
            if (spins % 1024 == 1023 && std::chrono::steady_clock::now() > deadline_) return false;
        }
        return true;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<std::uint64_t> arrived_{0};
};

// The first two cores this process may run on, each for one of the two threads: sharing one
// core, they would meet on the lock only when one is preempted inside a call.
std::optional<std::array<int, 2>> two_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
    std::array<int, 2> cores{};
    std::size_t found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < cores.size(); ++c) {
        if (CPU_ISSET(c, &allowed)) cores[found++] = c;
    }
    if (found < cores.size()) return std::nullopt;
    return cores;
}

void run_on(std::thread::native_handle_type thread, int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ::pthread_setaffinity_np(thread, sizeof one, &one);
}

TEST(FfiRace, OverlappingCallsOnOneStackGetExactlyOneBusy) {
    const auto cores = two_cores();
    if (!cores) GTEST_SKIP() << "two threads meet on the lock only with two cores to run on";
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof before, &before), 0);
    run_on(::pthread_self(), (*cores)[0]);
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    const std::string options = request("OPTIONS", "race");

    // Batches of rounds until the two threads, each on a core of its own, have met on the
    // lock, for up to 45 s: on a loaded machine a batch may see them never run at once. Every
    // round of every batch is held to the rule.
    constexpr std::uint64_t rounds = 1500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    std::atomic<std::uint64_t> now{1};
    std::uint64_t overlaps = 0;
    int batches = 0;
    for (; overlaps == 0 && std::chrono::steady_clock::now() < deadline; ++batches) {
        std::vector<std::uint32_t> a(rounds, KELVOR_STATUS_OK), b(rounds, KELVOR_STATUS_OK);
        Gate gate(deadline);
        std::thread other([&] {
            run_on(::pthread_self(), (*cores)[1]);
            for (std::uint64_t r = 0; r < rounds; ++r) {
                if (!gate.arrive(r)) return;
                b[r] = hand_in(stack.handle, options, "127.0.0.1:5070", now.load());
                // Drain so that answers do not pile up; a busy refusal here is as good as a take.
                (void)take_transmit(stack.handle);
            }
        });
        for (std::uint64_t r = 0; r < rounds; ++r) {
            if (!gate.arrive(r)) break;
            a[r] = poll(stack.handle, now.fetch_add(1));
        }
        other.join();

        for (std::uint64_t r = 0; r < rounds; ++r) {
            SCOPED_TRACE(r);
            ASSERT_TRUE(a[r] == KELVOR_STATUS_OK || a[r] == KELVOR_STATUS_BUSY) << a[r];
            ASSERT_TRUE(b[r] == KELVOR_STATUS_OK || b[r] == KELVOR_STATUS_BUSY) << b[r];
            ASSERT_FALSE(a[r] == KELVOR_STATUS_BUSY && b[r] == KELVOR_STATUS_BUSY) << "nobody held the lock";
            overlaps += (a[r] == KELVOR_STATUS_BUSY || b[r] == KELVOR_STATUS_BUSY) ? 1 : 0;
        }
    }
    EXPECT_GT(overlaps, 0u) << "the two threads never met on the lock in " << batches << " batches of " << rounds
                            << " rounds";
    // Nothing is left holding the lock.
    EXPECT_EQ(poll(stack.handle, now.load()), KELVOR_STATUS_OK);
    ::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
}

// Two threads crossing one stack as fast as they can, with nothing of their own between
// them: the stack passes from one to the other again and again, and each call is done,
// refused as busy, or refused for a clock the other thread has moved on; the stack is whole
// afterwards. Built into a host with ThreadSanitizer over the library as it ships, the
// sanitizer has to see every hand-over of the stack between the threads.
TEST(FfiRace, TwoThreadsCrossingOneStackFreelyFindItWholeOrBusy) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    const std::string options = request("OPTIONS", "race");
    // Relaxed, so the clock orders nothing between the threads.
    std::atomic<std::uint64_t> now{1};
    constexpr int rounds = 3000;
    const auto fine = [](std::uint32_t s) {
        return s == KELVOR_STATUS_OK || s == KELVOR_STATUS_BUSY || s == KELVOR_STATUS_CLOCK_BEHIND;
    };
    std::uint32_t odd_a = KELVOR_STATUS_OK, odd_b = KELVOR_STATUS_OK;
    std::thread other([&] {
        for (int r = 0; r < rounds; ++r) {
            const std::uint32_t s = hand_in(stack.handle, options, "127.0.0.1:5070", now.load(std::memory_order_relaxed));
            if (!fine(s)) odd_b = s;
            (void)take_transmit(stack.handle);
        }
    });
    for (int r = 0; r < rounds; ++r) {
        const std::uint32_t s = poll(stack.handle, now.fetch_add(1, std::memory_order_relaxed) + 1);
        if (!fine(s)) odd_a = s;
    }
    other.join();
    EXPECT_EQ(odd_a, KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(odd_b, KELVOR_STATUS_OK);
    EXPECT_EQ(poll(stack.handle, now.load() + 1), KELVOR_STATUS_OK) << last_error();
}

// Two threads write log lines into one stack at once: the callback is never entered by
// two flushes together, and every line of a call that reached the stack arrives once.
TEST(FfiRace, LogLinesFromTwoThreadsReachTheCallbackOneAtATimeAndOnce) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    struct Seen {
        std::atomic<bool> inside{false};
        std::atomic<int> overlaps{0};
        std::vector<std::string> lines;  // written only inside the callback
        static void callback(const kelvor_log_record_t* r, void* user) {
            auto* self = static_cast<Seen*>(user);
            if (self->inside.exchange(true)) ++self->overlaps;
            self->lines.emplace_back(r->message, r->message_len);
            std::this_thread::yield();
            self->inside.store(false);
        }
    } seen;
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Seen::callback, &seen), KELVOR_STATUS_OK);

    // 2 x 90 refusals stay inside the log's burst of 200 at one instant.
    constexpr std::uint64_t each = 90;
    std::vector<std::uint32_t> a(each), b(each);
    auto refuse_all = [&](std::vector<std::uint32_t>& out, std::uint64_t base) {
        for (std::uint64_t i = 0; i < each; ++i) out[i] = kelvor_stack_stream_closed(stack.handle, base + i, 0);
    };
    std::thread other([&] { refuse_all(b, 2000); });
    refuse_all(a, 1000);
    other.join();
    // Lines queued while the other thread delivered wait for this flush.
    ASSERT_EQ(poll(stack.handle, 0), KELVOR_STATUS_OK);

    EXPECT_EQ(seen.overlaps.load(), 0);
    std::multiset<std::string> expected;
    for (std::uint64_t i = 0; i < each; ++i) {
        for (const auto& [status, transport] : {std::pair{a[i], 1000 + i}, std::pair{b[i], 2000 + i}}) {
            ASSERT_TRUE(status == KELVOR_STATUS_INVALID_ARGUMENT || status == KELVOR_STATUS_BUSY) << status;
            if (status == KELVOR_STATUS_INVALID_ARGUMENT) {
                expected.insert("refused, InvalidArgument: transport " + std::to_string(transport) +
                                " is not one this stack has");
            }
        }
    }
    std::multiset<std::string> got;
    for (const std::string& line : seen.lines) got.insert(line.substr(0, line.find(" is not one this stack has") + 26));
    EXPECT_EQ(got, expected);
}

// A call's audio thread beside the stack's polling thread and a third thread that mints
// and releases handles for the same call: the media plane never takes the stack lock, so
// no frame is ever refused as busy, whatever the other two are doing.
TEST(FfiRace, FramesNeverWaitOnThePollOrOnHandlesComingAndGoing) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    constexpr std::size_t frames = 400;
    const auto audio = tone(1000, 8000, 160 * frames);
    std::atomic<bool> audio_done{false};
    std::atomic<std::uint64_t> now{call.now};
    std::vector<std::uint32_t> statuses;
    statuses.reserve(frames * 3);

    std::thread poller([&] {
        while (!audio_done.load()) {
            const std::uint32_t s = poll(call.stack->handle, now.load());
            EXPECT_TRUE(s == KELVOR_STATUS_OK || s == KELVOR_STATUS_BUSY) << s;
            (void)take_transmit(call.stack->handle);
        }
    });
    std::thread minter([&] {
        while (!audio_done.load()) {
            std::uint64_t extra = 0;
            const std::uint32_t s = kelvor_call_media(call.stack->handle, call.call, &extra);
            EXPECT_TRUE(s == KELVOR_STATUS_OK || s == KELVOR_STATUS_BUSY) << s;
            if (s != KELVOR_STATUS_OK) continue;
            std::uint32_t dialling = 0;
            EXPECT_EQ(kelvor_media_dialling(extra, &dialling, nullptr), KELVOR_STATUS_OK);
            EXPECT_EQ(kelvor_media_release(extra), KELVOR_STATUS_OK);
        }
    });
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t at = now.fetch_add(20) + 20;
        Packet p;
        statuses.push_back(kelvor_media_capture(call.media, at, audio.data() + i * 160, 160, &p.p));
        const auto far = pcmu_packet(static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 160), 0x77,
                                     std::span(audio).subspan(i * 160, 160), i == 0);
        statuses.push_back(kelvor_media_receive(call.media, far.data(), far.size(), call.peer_media.data(),
                                                call.peer_media.size(), at, nullptr));
        std::vector<std::int16_t> out(160);
        statuses.push_back(kelvor_media_playback(call.media, out.data(), out.size(), nullptr, nullptr));
    }
    audio_done = true;
    poller.join();
    minter.join();
    for (std::size_t i = 0; i < statuses.size(); ++i) ASSERT_EQ(statuses[i], KELVOR_STATUS_OK) << i;
}

// One thread plays a call's frames through whichever handle was minted last while another
// mints the next and releases the one before, so handles go while a frame is inside them
// and their slots are taken again at once: a frame gets through or finds its handle stale,
// never anything else, and a released handle stays stale whatever its slot names since.
TEST(FfiRace, AHandleReleasedWhileAFrameIsInsideItGoesOnlyOnceTheFrameIsDone) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    std::uint64_t first = 0;
    ASSERT_EQ(kelvor_call_media(call.stack->handle, call.call, &first), KELVOR_STATUS_OK) << last_error();
    std::atomic<std::uint64_t> current{first};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> stale{0};
    std::thread audio([&] {
        std::vector<std::int16_t> out(160);
        while (!done.load()) {
            const std::uint32_t s = kelvor_media_playback(current.load(), out.data(), out.size(), nullptr, nullptr);
            if (s == KELVOR_STATUS_OK) {
                played.fetch_add(1);
            } else if (s == KELVOR_STATUS_STALE_HANDLE) {
                stale.fetch_add(1);
            } else {
                ADD_FAILURE() << s << ": " << last_error();
            }
        }
    });
    std::uint64_t last = first;
    for (int i = 0; i < 3000; ++i) {
        std::uint64_t next = 0;
        ASSERT_EQ(kelvor_call_media(call.stack->handle, call.call, &next), KELVOR_STATUS_OK) << last_error();
        current.store(next);
        ASSERT_EQ(kelvor_media_release(last), KELVOR_STATUS_OK) << last_error();
        last = next;
    }
    done = true;
    audio.join();
    EXPECT_GT(played.load(), 0u);
    std::vector<std::int16_t> out(160);
    EXPECT_EQ(kelvor_media_playback(first, out.data(), out.size(), nullptr, nullptr), KELVOR_STATUS_STALE_HANDLE);
    EXPECT_EQ(kelvor_media_release(first), KELVOR_STATUS_STALE_HANDLE);
    EXPECT_EQ(kelvor_media_playback(last, out.data(), out.size(), nullptr, nullptr), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(kelvor_media_release(last), KELVOR_STATUS_OK);
}

// A call's audio thread crosses into its media while another thread destroys the call's
// stack: each frame gets through or finds the media ended, once ended it stays ended, and
// the handle, which holds what it names past its stack, is still released cleanly.
TEST(FfiRace, AStackDestroyedWhileFramesCrossItsCallEndsTheHandleWithoutFreeingIt) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    const auto audio = tone(1000, 8000, 160);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> crossed{0};
    std::atomic<std::uint64_t> ended{0};
    std::thread frames([&] {
        std::vector<std::int16_t> out(160);
        std::uint64_t at = call.now;
        bool gone = false;
        while (!done.load()) {
            at += 20;
            Packet p;
            const std::array<std::uint32_t, 2> statuses{
                kelvor_media_capture(call.media, at, audio.data(), audio.size(), &p.p),
                kelvor_media_playback(call.media, out.data(), out.size(), nullptr, nullptr)};
            for (const std::uint32_t s : statuses) {
                if (s == KELVOR_STATUS_OK && !gone) {
                    crossed.fetch_add(1);
                } else if (s == KELVOR_STATUS_WRONG_STATE) {
                    gone = true;
                    ended.fetch_add(1);
                } else {
                    ADD_FAILURE() << s << (gone ? " after the media ended: " : ": ") << last_error();
                    return;
                }
            }
        }
    });
    while (crossed.load() < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GE(crossed.load(), 50u);
    EXPECT_EQ(kelvor_stack_destroy(call.stack->handle), KELVOR_STATUS_OK) << last_error();
    call.stack->handle = 0;
    while (ended.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    done = true;
    frames.join();
    EXPECT_GE(ended.load(), 20u);
    std::uint32_t dialling = 0;
    EXPECT_EQ(kelvor_media_dialling(call.media, &dialling, nullptr), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(kelvor_media_release(call.media), KELVOR_STATUS_OK) << last_error();
    call.media = 0;
}

// A conference the host ticks on its audio thread while the poll drains its changes, a
// reader looks at it and its only call is taken out and put back: the tick and the
// readers share the conference's lock and nothing else.
TEST(FfiRace, AConferenceTickSharesOnlyItsLockWithThePollAndItsReaders) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    kelvor_local_conference_config_t config{};
    config.size = sizeof config;
    config.sample_rate = 8000;
    std::uint64_t conference = 0;
    ASSERT_EQ(kelvor_local_conference_create(call.stack->handle, &config, &conference), KELVOR_STATUS_OK);
    ASSERT_EQ(kelvor_local_conference_add(conference, call.call), KELVOR_STATUS_OK);
    constexpr std::size_t frames = 300;
    const auto audio = tone(1000, 8000, 160 * frames);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> now{call.now};

    std::thread poller([&] {
        while (!done.load()) {
            const std::uint32_t s = poll(call.stack->handle, now.load());
            EXPECT_TRUE(s == KELVOR_STATUS_OK || s == KELVOR_STATUS_BUSY) << s;
        }
    });
    std::thread reader([&] {
        bool member = true;
        while (!done.load()) {
            kelvor_local_conference_info_t info{};
            info.size = sizeof info;
            EXPECT_EQ(kelvor_local_conference_info(conference, &info), KELVOR_STATUS_OK);
            EXPECT_EQ(kelvor_local_conference_set_gain(conference, conference, KELVOR_AUDIO_DIRECTION_INPUT, 200),
                      KELVOR_STATUS_OK);
            // After an add that was refused or found the stack busy the call is no member,
            // and taking it out again says so.
            const std::uint32_t out = kelvor_local_conference_remove(conference, call.call);
            EXPECT_TRUE(out == KELVOR_STATUS_OK || out == KELVOR_STATUS_BUSY ||
                        (!member && out == KELVOR_STATUS_WRONG_STATE))
                << out;
            const std::uint32_t in = kelvor_local_conference_add(conference, call.call);
            EXPECT_TRUE(in == KELVOR_STATUS_OK || in == KELVOR_STATUS_BUSY || in == KELVOR_STATUS_CONFERENCE_REFUSED)
                << in;
            member = in == KELVOR_STATUS_OK;
        }
    });
    std::vector<std::uint32_t> statuses;
    statuses.reserve(frames * 2);
    std::vector<std::int16_t> speaker(160);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t at = now.fetch_add(20) + 20;
        statuses.push_back(kelvor_local_conference_tick(conference, at, audio.data() + i * 160, 160, speaker.data(),
                                                        speaker.size(), nullptr));
        Packet p;
        std::uint64_t who = 0;
        statuses.push_back(kelvor_local_conference_poll_transmit(conference, &who, &p.p));
    }
    done = true;
    poller.join();
    reader.join();
    for (std::size_t i = 0; i < statuses.size(); ++i) ASSERT_EQ(statuses[i], KELVOR_STATUS_OK) << i;
    EXPECT_EQ(kelvor_local_conference_destroy(conference), KELVOR_STATUS_OK);
}


// Two threads read the state text at once: the one with the lock keeps a new snapshot,
// read into the room of an older one, while the other renders the kept one outside the
// lock. A snapshot still being rendered is never read into.
TEST(FfiRace, AStateTextKeptWhileAnotherIsRenderedLeavesThatOneAlone) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    AccountRecord r;
    r.aor = "sip:alice@atlanta.example.com";
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(stack.handle, r.get(), &account), KELVOR_STATUS_OK) << last_error();
    const std::string held = "stack " + std::to_string(stack.handle) + ", taken at ";
    const std::string busy = "stack " + std::to_string(stack.handle) + " was in use when asked; ";
    std::size_t needed = 0;
    // The first kept snapshot; the copy is refused as too small, the text still taken.
    ASSERT_EQ(kelvor_stack_state_text(stack.handle, nullptr, 0, &needed), KELVOR_STATUS_BUFFER_TOO_SMALL);

    constexpr int rounds = 400;
    auto read = [&](std::vector<std::string>& odd) {
        for (int i = 0; i < rounds; ++i) {
            std::string text(16384, '\0');
            std::size_t needed = 0;
            if (kelvor_stack_state_text(stack.handle, text.data(), text.size(), &needed) != KELVOR_STATUS_OK) {
                odd.push_back("<refused> " + last_error());
                continue;
            }
            text.resize(needed - 1);
            const bool named = text.starts_with(held) || text.starts_with(busy);
            if (!named || text.find("@atlanta.example.com") == std::string::npos) odd.push_back(text);
        }
    };
    std::vector<std::string> odd_a, odd_b;
    std::thread other([&] { read(odd_b); });
    read(odd_a);
    other.join();
    EXPECT_TRUE(odd_a.empty()) << odd_a.front();
    EXPECT_TRUE(odd_b.empty()) << odd_b.front();
}
}  // namespace
}  // namespace kelvor::ffi::test

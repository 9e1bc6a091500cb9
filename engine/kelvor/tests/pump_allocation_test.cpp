// The audio pump's thread runs under a real-time policy: once its buffers have their
// working sizes, a tick allocates nothing. This executable counts every allocation
// made on the pump's thread while two calls' sessions talk to each other through it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "kelvor-audio/pump/pump.hpp"
#include "kelvor/device/session_audio.hpp"
#include "kelvor/session/media_session.hpp"

namespace {
// Set on the pump's thread only, by the thread starter below.
thread_local bool counted_thread = false;
// Raised on the pump's thread, reset and read on the test's. Relaxed increments are enough,
// because the test touches it while the pump sleeps and the stepper's mutex orders the two
// threads.
std::atomic<std::uint64_t> counted_allocations{0};

void* allocate(std::size_t size) {
    if (counted_thread) counted_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for a size of zero, which would be taken for a lack of memory, so at
    // least one byte is asked for.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (counted_thread) counted_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes at an alignment of 64 become 128.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
}  // namespace

// These replace the global operators for the whole executable, library code included. The nothrow
// forms need no replacement, as the standard ones call these. Direct calls to malloc are not
// counted.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
// free takes memory from malloc and aligned_alloc alike, so every form of delete can end here.
// Frees are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kelvor {
namespace {

using namespace std::chrono_literals;

// A pacer the test steps one tick at a time; it keeps no history, so sleeping
// allocates nothing.
class Stepper final : public pump::Pacer {
public:
    std::chrono::nanoseconds now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Runs on the pump's thread. It announces the sleep before waiting, which is how the test
    // learns that the previous tick is over, then uses up one permit and moves the clock to the
    // deadline, never backwards.
    void sleep_until(std::chrono::nanoseconds deadline) override {
        std::unique_lock lock(mutex_);
        ++asleep_;
        cv_.notify_all();
        // Permits are counted, so one granted before the thread gets here is not lost. After
        // free_run the wait can end with no permit left, hence the check before the decrement,
        // which would otherwise wrap.
        cv_.wait(lock, [&] { return allowed_ > 0 || free_; });
        if (allowed_ > 0) --allowed_;
        now_ = std::max(now_, deadline);
    }
    // Must succeed before the first step: with asleep_ still 0, step would take the pump's very
    // first sleep for the end of a tick.
    bool wait_asleep() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return asleep_ >= 1; });
    }
    // Lets one sleep end and returns once the next has begun, so the work between the two is
    // finished. With asleep_ at 1, the pump wakes, does its tick and raises it to 2, which ends
    // the wait. False means that five seconds passed without that.
    bool step() {
        std::unique_lock lock(mutex_);
        const std::uint64_t before = asleep_;
        ++allowed_;
        cv_.notify_all();
        return cv_.wait_for(lock, 5s, [&] { return asleep_ > before; });
    }
    // From here on every sleep returns at once, so a pump blocked in sleep_until can run on
    // without further steps.
    void free_run() {
        std::lock_guard lock(mutex_);
        free_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::nanoseconds now_{1'000'000'000};
    // Sleeps begun since the start, not threads asleep now; it only grows, which lets step compare
    // it with an earlier value.
    std::uint64_t asleep_ = 0;
    std::uint64_t allowed_ = 0;
    bool free_ = false;
};

// A microphone that hands one block of a 48 kHz tone every tick.
class ToneMicrophone final : public backend::CaptureStream {
public:
    // 960 samples at 48000 Hz make a block of 20 ms, the same span by which each tick moves the
    // test's clock.
    std::pair<std::uint64_t, std::uint32_t> format() const override { return {960, 48000}; }
    std::string identity() const override { return "mic"; }
    bool lost() override { return false; }
    std::shared_ptr<level::Channel> controls() override { return channel_; }
    std::chrono::nanoseconds latency() const override { return 10ms; }
    bool read(std::span<std::int16_t> destination) override {
        // Every other read finds a block: one per tick, as a real device gives.
        if (++reads_ % 2 == 0) return false;
        // A square wave with a period of 48 samples, which is 1 kHz at this rate. The phase
        // carries over between reads, so blocks join without a jump.
        for (auto& s : destination) s = static_cast<std::int16_t>((phase_++ % 48) < 24 ? 6000 : -6000);
        return true;
    }
    bool system_echo_cancellation() const override { return false; }

private:
    std::shared_ptr<level::Channel> channel_ = std::make_shared<level::Channel>(4800);
    std::uint64_t reads_ = 0;
    std::uint64_t phase_ = 0;
};

// A loudspeaker that plays everything at once and keeps nothing.
class Speaker final : public backend::PlaybackStream {
public:
    std::pair<std::uint64_t, std::uint32_t> format() const override { return {960, 48000}; }
    std::string identity() const override { return "speaker"; }
    bool lost() override { return false; }
    std::shared_ptr<level::Channel> controls() override { return channel_; }
    std::chrono::nanoseconds latency() const override { return 20ms; }
    // Takes any number of samples and only counts them, so playing never blocks or allocates.
    bool write(std::span<const std::int16_t> samples) override {
        written += samples.size();
        return true;
    }
    std::uint64_t queued() override { return 0; }
    std::uint64_t burst() override { return 0; }
    // Atomic because the pump's thread adds to it while the test's thread reads it.
    std::atomic<std::uint64_t> written{0};

private:
    std::shared_ptr<level::Channel> channel_ = std::make_shared<level::Channel>(4800);
};

// What the transmit function was lent, copied into fixed storage for the test's thread.
struct Wire {
    // The bytes sit inside the struct, so keeping a packet on the pump's thread allocates nothing
    // that would be counted.
    struct Held {
        std::uint64_t call = 0;
        std::size_t size = 0;
        std::array<std::uint8_t, 1500> bytes{};
    };
    std::mutex mutex;
    std::array<Held, 16> held;
    std::size_t count = 0;
    // Packets that found all 16 places taken or were over 1500 bytes. The test requires zero, so a
    // lost packet cannot pass unnoticed.
    std::uint64_t dropped = 0;
};

// A PCMU session at 8000 Hz with RTCP on the RTP port, in a slot of its own. No socket is opened:
// the addresses only tell the session where its packets go and whom it hears from, and far_host
// sets the far one apart.
std::shared_ptr<share::Slot> pcmu_call(std::uint8_t far_host) {
    SessionSettings s;
    s.plan.codec.rtpmap = sdp::RtpMap{0, "PCMU", 8000, std::nullopt};
    s.plan.local_payload_type = 0;
    s.plan.local_address = SocketAddr{IpAddr::v4(127, 0, 0, 1), 4000};
    s.plan.remote_address = SocketAddr{IpAddr::v4(127, 0, 0, far_host), 5000};
    s.plan.rtcp.value = sdp::plan::RtcpPlan::Muxed{};
    s.seed = far_host;
    auto made = MediaSession::create(std::move(s), Instant{});
    EXPECT_TRUE(made);
    auto slot = std::make_shared<share::Slot>();
    slot->session = std::move(*made);
    return slot;
}

TEST(PumpAllocations, ATickAllocatesNothingOnThePumpThread) {
    // Two calls whose packets the test carries to each other: each session encodes
    // the microphone and plays what the other sent.
    auto one = pcmu_call(2);
    auto two = pcmu_call(3);
    auto wire = std::make_shared<Wire>();
    auto stepper = std::make_shared<Stepper>();
    auto clock_ms = std::make_shared<std::atomic<std::uint64_t>>(0);

    pump::Setup setup;
    // Called on the pump's thread with a packet that is only lent, so the bytes are copied out
    // before it returns, without allocating.
    setup.transmit = [wire](std::uint64_t call, const call::Outgoing& packet) {
        std::lock_guard lock(wire->mutex);
        if (wire->count == wire->held.size() || packet.payload.size() > 1500) {
            ++wire->dropped;
            return;
        }
        auto& h = wire->held[wire->count++];
        h.call = call;
        h.size = packet.payload.size();
        std::copy(packet.payload.begin(), packet.payload.end(), h.bytes.begin());
    };
    setup.clock = [clock_ms] { return Instant{}.plus(Duration::from_millis(clock_ms->load())); };
    setup.rate = 48000;
    setup.pacer = stepper;
    // The flag is thread-local, so it has to be set inside the new thread, ahead of the pump's
    // body. Set out here it would mark the test's thread instead.
    auto spawned = pump::spawn(std::move(setup), [](std::string_view name, std::move_only_function<void()> body) {
        return pump::start_thread(name, [body = std::move(body)]() mutable {
            counted_thread = true;
            body();
        });
    });
    ASSERT_TRUE(spawned);
    pump::PumpHandle handle = std::move(*spawned);
    ASSERT_TRUE(stepper->wait_asleep());

    auto speaker = std::make_unique<Speaker>();
    // Ownership moves to the pump with the Install command below; this pointer is kept to read the
    // count, which happens before the pump is told to stop.
    Speaker* played = speaker.get();
    handle.commands.send(pump::command::Install{device::Role::Microphone,
                                                engine::Opened(std::unique_ptr<backend::CaptureStream>(
                                                    std::make_unique<ToneMicrophone>()))});
    handle.commands.send(pump::command::Install{device::Role::Speaker,
                                                engine::Opened(std::unique_ptr<backend::PlaybackStream>(std::move(speaker)))});
    // The test keeps its own reference to each slot, so it can feed packets to the sessions the
    // pump is using, under the slot's mutex.
    for (auto [id, slot] : {std::pair{1u, one}, std::pair{2u, two}}) {
        handle.commands.send(pump::command::Attach{id, std::make_unique<device::SessionAudio>(SessionShare(slot)),
                                                   std::make_shared<level::Channel>(800),
                                                   std::make_shared<level::Channel>(4800)});
    }

    std::uint64_t carried = 0;
    // One tick: move the clock 20 ms, let the pump run once, then hand what each call sent to the
    // other. The pump is asleep again by then, so the wire holds the finished tick's packets, and
    // they are played in later ticks.
    const auto tick = [&] {
        clock_ms->fetch_add(20);
        ASSERT_TRUE(stepper->step());
        std::lock_guard lock(wire->mutex);
        for (std::size_t i = 0; i < wire->count; ++i) {
            auto& h = wire->held[i];
            auto& to = h.call == 1 ? two : one;
            std::lock_guard session_lock(to->mutex);
            const SocketAddr from{IpAddr::v4(127, 0, 0, h.call == 1 ? 3 : 2), 5000};
            to->session->media()->receive(std::span(h.bytes).first(h.size), from,
                                          Instant{}.plus(Duration::from_millis(clock_ms->load())));
            ++carried;
        }
        wire->count = 0;
    };
    // Warming up: the lanes, converters, backlog and packet buffers reach their sizes.
    for (int i = 0; i < 100; ++i) tick();
    // The pump is asleep between ticks, so nothing is being counted during the reset, and
    // allocations from the warm-up are left out.
    counted_allocations = 0;
    const std::uint64_t carried_before = carried;
    for (int i = 0; i < 1000; ++i) tick();
    // Read before the checks below, while the pump still sleeps after the last tick.
    const std::uint64_t allocations = counted_allocations.load();

    EXPECT_EQ(allocations, 0u);
    // The ticks did their work: both calls sent a packet a tick and the speaker played.
    EXPECT_GE(carried - carried_before, 1990u);
    EXPECT_EQ(wire->dropped, 0u);
    EXPECT_GT(played->written.load(), 0u);
    for (auto& slot : {one, two}) {
        std::lock_guard lock(slot->mutex);
        // This statistic covers the warm-up as well, about 1100 packets for each call, so 1000 is
        // a loose lower bound.
        EXPECT_GE(slot->session->statistics(Instant{}).quality.received, 1000u);
    }
    std::printf("pump thread: %llu allocations in 1000 ticks\n", static_cast<unsigned long long>(allocations));

    // This has to come before the wait: the pump is blocked in the stepper and could not wake to
    // act on Stop.
    stepper->free_run();
    handle.commands.send(pump::command::Stop{});
    EXPECT_TRUE(handle.done->wait(5s));
}

}  // namespace
}  // namespace kelvor

/*
 * Lets a test drive the pump one tick at a time and inspect the results without audio hardware.
 * The pump blocks in the pacer's sleep; the test then sends commands or changes state, and a step
 * releases that sleep and returns when the next one begins. Streams and calls write to logs the
 * test shares, so the record outlives the object the pump was given. A log's mutex guards its
 * sample vectors but not its callbacks, so set those while the pump is asleep.
 */
#pragma once
// Stand-ins for the pump's clock, device streams, calls and a scriptable backend.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvor-audio/backend/backend.hpp"
#include "kelvor-audio/call/call.hpp"
#include "kelvor-audio/pump/pump.hpp"

namespace kelvor::fakes {

using namespace std::chrono_literals;

// Ticks only when the test says so: each step lets one sleep end and waits until the
// pump is asleep again, so a test sees whole ticks. free_run lets it go on its own.
class SteppedPacer final : public pump::Pacer {
public:
    std::chrono::nanoseconds now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Runs on the pump thread. Counting the sleep before waiting tells step and wait_asleep that
    // the previous tick has ended. A permit granted before the wait begins stays in allowed_, so
    // no wakeup is lost.
    void sleep_until(std::chrono::nanoseconds deadline) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back({now_, deadline});
        ++asleep_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return allowed_ > 0 || free_; });
        if (allowed_ > 0) --allowed_;
        // The clock jumps to the deadline but must not go back: at 70 ms, a deadline of 60 ms
        // leaves it at 70 ms.
        now_ = std::max(now_, deadline);
        if (free_) {
            // The lock is dropped so other threads can use the pacer during this real pause, which
            // keeps a free-running pump from spinning.
            lock.unlock();
            std::this_thread::sleep_for(1ms);
        }
    }
    // The pump's first tick runs at once; this waits for it to end.
    bool wait_asleep(std::uint64_t count = 1) {
        // asleep_ counts sleeps begun since the start, not sleepers now, so a count of 1 means the
        // first tick is over.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return asleep_ >= count; });
    }
    bool step(int ticks = 1) {
        for (int i = 0; i < ticks; ++i) {
            std::unique_lock lock(mutex_);
            // The pump must already be asleep. Then the count can only pass this value once the
            // pump has woken, run its tick and gone back to sleep. Before the first sleep, step
            // could return on that sleep instead, without the released tick having run.
            const std::uint64_t before = asleep_;
            ++allowed_;
            cv_.notify_all();
            if (!cv_.wait_for(lock, 5s, [&] { return asleep_ > before; })) return false;
        }
        return true;
    }
    // Called from a callback inside a tick, this makes the tick look slow. The mutex is free then,
    // because the pump is not in sleep_until.
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    void free_run() {
        std::lock_guard lock(mutex_);
        free_ = true;
        cv_.notify_all();
    }
    std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::nanoseconds now_{1'000'000'000};
    std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> sleeps_;
    std::uint64_t asleep_ = 0;
    std::uint64_t allowed_ = 0;
    bool free_ = false;
};

struct StreamLog {
    std::mutex mutex;
    std::vector<std::int16_t> written;
    std::deque<std::vector<std::int16_t>> to_read;
    std::atomic<bool> lost{false};
    std::atomic<bool> closed{false};
    std::atomic<int> reads{0};
    bool endless = false;  // with nothing queued, one silent block per tick
    std::function<void()> on_read;   // runs inside read(), on the pump thread
    std::function<void()> on_close;  // runs as the stream closes
    std::shared_ptr<level::Channel> channel = std::make_shared<level::Channel>(4800);
    // Called from the stream's destructor, so closed means the stream object is being destroyed.
    // The flag is set before the callback runs.
    void close() {
        closed = true;
        if (on_close) on_close();
    }
};

class FakeCapture final : public backend::CaptureStream {
public:
    FakeCapture(std::shared_ptr<StreamLog> log, std::string uid, std::uint32_t rate = 48000,
                std::chrono::nanoseconds latency = 10ms, bool echo = true)
        : log_(std::move(log)), uid_(std::move(uid)), rate_(rate), latency_(latency), echo_(echo) {}
    ~FakeCapture() override { log_->close(); }
    // Samples per block, then the rate: 48000 / 50 is 960 samples, or 20 ms.
    std::pair<std::uint64_t, std::uint32_t> format() const override { return {rate_ / 50, rate_}; }
    std::string identity() const override { return uid_; }
    bool lost() override { return log_->lost; }
    std::shared_ptr<level::Channel> controls() override { return log_->channel; }
    std::chrono::nanoseconds latency() const override { return latency_; }
    bool read(std::span<std::int16_t> destination) override {
        ++log_->reads;
        // The read is already counted and the mutex not yet taken, so the callback sees the number
        // of the current read and may lock the log itself.
        if (log_->on_read) log_->on_read();
        std::lock_guard lock(log_->mutex);
        if (log_->to_read.empty() && log_->endless) {
            // Every other read finds a block: one per tick, as a real device gives.
            if (log_->reads % 2 == 0) return false;
            std::fill(destination.begin(), destination.end(), 0);
            return true;
        }
        if (log_->to_read.empty()) return false;
        auto block = std::move(log_->to_read.front());
        log_->to_read.pop_front();
        // A block that is too long loses its tail; a short one leaves the rest of the destination
        // untouched.
        std::copy_n(block.begin(), std::min(block.size(), destination.size()), destination.begin());
        return true;
    }
    bool system_echo_cancellation() const override { return echo_; }

private:
    std::shared_ptr<StreamLog> log_;
    std::string uid_;
    std::uint32_t rate_;
    std::chrono::nanoseconds latency_;
    bool echo_;
};

class FakePlayback final : public backend::PlaybackStream {
public:
    FakePlayback(std::shared_ptr<StreamLog> log, std::string uid, std::uint32_t rate = 48000,
                 std::chrono::nanoseconds latency = 20ms)
        : log_(std::move(log)), uid_(std::move(uid)), rate_(rate), latency_(latency) {}
    ~FakePlayback() override { log_->close(); }
    std::pair<std::uint64_t, std::uint32_t> format() const override { return {rate_ / 50, rate_}; }
    std::string identity() const override { return uid_; }
    bool lost() override { return log_->lost; }
    std::shared_ptr<level::Channel> controls() override { return log_->channel; }
    std::chrono::nanoseconds latency() const override { return latency_; }
    // A device that plays everything at once: the queue is always empty.
    bool write(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(log_->mutex);
        log_->written.insert(log_->written.end(), samples.begin(), samples.end());
        return true;
    }
    std::uint64_t queued() override { return queued_; }
    std::uint64_t burst() override { return 0; }
    std::uint64_t queued_ = 0;

private:
    std::shared_ptr<StreamLog> log_;
    std::string uid_;
    std::uint32_t rate_;
    std::chrono::nanoseconds latency_;
};

// One call: what it was sent, what it plays, and the render delays it was told.
struct CallLog {
    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> sent;
    std::vector<Duration> delays;
    // The default rate and frame together make 20 ms: 160 samples at 8000 per second.
    std::uint32_t rate = 8000;
    std::uint64_t frame = 160;
    std::atomic<bool> gone{false};
    std::atomic<std::uint64_t> played{0};
    // Fills the next played frame; a count of frames by default.
    std::function<void(std::span<std::int16_t>, std::uint64_t)> source = [](std::span<std::int16_t> f, std::uint64_t n) {
        // One constant value per frame lets a test tell from a sample which frame it came from:
        // 1075 is frame 75, counting from 0.
        std::fill(f.begin(), f.end(), static_cast<std::int16_t>(1000 + n));
    };
};

class FakeCall final : public call::CallAudio {
public:
    explicit FakeCall(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::expected<std::uint32_t, call::Gone> sample_rate() override {
        if (log_->gone) return std::unexpected(call::Gone{});
        return log_->rate;
    }
    std::expected<std::uint64_t, call::Gone> frame_samples() override {
        if (log_->gone) return std::unexpected(call::Gone{});
        return log_->frame;
    }
    // Records nothing and yields no packet; sent is filled by capture_each.
    std::expected<std::optional<call::Outgoing>, call::Gone> capture(std::span<const std::int16_t>, Instant) override {
        return std::nullopt;
    }
    std::expected<void, call::Gone> playback(std::span<std::int16_t> destination) override {
        if (log_->gone) return std::unexpected(call::Gone{});
        // The source gets the count before the increment, so the first frame is number 0 while
        // played equals the number of frames pulled.
        log_->source(destination, log_->played++);
        return {};
    }
    std::expected<void, call::Gone> capture_each(std::uint64_t id, std::span<const std::int16_t> samples, Instant,
                                                 call::Sender& transmit) override {
        if (log_->gone) return std::unexpected(call::Gone{});
        {
            // Held for the record alone and released before transmit.send, so the transmit
            // function runs without the log locked.
            std::lock_guard lock(log_->mutex);
            log_->sent.emplace_back(samples.begin(), samples.end());
        }
        call::Outgoing packet;
        packet.payload.assign(samples.size(), 0);
        transmit.send(id, packet);
        return {};
    }
    void set_render_delay(Duration delay) override {
        std::lock_guard lock(log_->mutex);
        log_->delays.push_back(delay);
    }

private:
    std::shared_ptr<CallLog> log_;
};

inline std::vector<std::int16_t> sine(double hertz, std::uint32_t rate, std::size_t samples, double amplitude = 8000) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hertz * double(i) / rate)));
    return out;
}

// Frequency estimate from rising zero crossings.
inline double frequency_of(std::span<const std::int16_t> s, std::uint32_t rate) {
    // Crossings over the length in seconds: 220 in 24,000 samples at 48 kHz gives 440 Hz. One
    // crossing more or less moves the result by rate / size, here 2 Hz, so short spans give coarse
    // answers.
    int rising = 0;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) ++rising;
    return s.empty() ? 0 : rising * double(rate) / double(s.size());
}

// Waits, bounded, for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // A last check after the bound catches a condition that came true during the final sleep, and
    // makes a bound of zero still test once.
    return condition();
}

}  // namespace kelvor::fakes

#pragma once
// One platform I/O unit as a stream of mono 16-bit samples: microphone samples arrive
// in a capture ring, loudspeaker samples leave from a playback ring.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/audio.hpp"
#include "kelvor-io-common/gate/gate.hpp"
#include "kelvor-io-common/level/level.hpp"
#include "kelvor-io-common/ring/ring.hpp"
#include "kelvor-io-coreaudio/hal/hal.hpp"
#include "kelvor-io-coreaudio/status/status.hpp"

namespace kelvor::stream {

using Unit = platform::audio::Unit*;

// The system default (monostate), a device id, or a device uid.
using DeviceChoice = std::variant<std::monostate, std::uint32_t, std::string>;

struct StreamConfig {
    DeviceChoice playback_device;
    DeviceChoice capture_device;
    std::uint32_t rate = 48000;
    std::uint32_t frame = 960;
    std::uint64_t depth = 16;
    bool hal_output = false;
    bool echo_cancellation = true;
};

struct Counters {
    std::uint64_t captured = 0;
    std::uint64_t capture_overflow = 0;
    std::uint64_t played = 0;
    std::uint64_t starved = 0;
    std::uint64_t render_failures = 0;
    std::uint64_t oversized = 0;
    friend bool operator==(const Counters&, const Counters&) = default;
};

// Handed to both platform callbacks as their context.
struct Shared {
    Shared(std::uint64_t ring_request, std::size_t scratch_samples, level::Controls capture, level::Controls playback,
           Unit unit_)
        : capture_ring(ring_request),
          playback_ring(ring_request),
          capture_controls(std::move(capture)),
          playback_controls(std::move(playback)),
          unit(unit_),
          scratch(scratch_samples, 0) {}

    ring::Ring capture_ring;
    ring::Ring playback_ring;
    level::Controls capture_controls;
    level::Controls playback_controls;
    Unit unit;
    gate::Gate gate;
    std::atomic<std::uint64_t> burst{0};
    std::vector<std::int16_t> scratch;
    std::atomic<std::uint64_t> captured{0};
    std::atomic<std::uint64_t> capture_overflow{0};
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> starved{0};
    std::atomic<std::uint64_t> render_failures{0};
    std::atomic<std::uint64_t> oversized{0};
};

// Process-wide: how many voice-processing units are claimed. The platform allows one
// per process (platform::audio::voice_unit_limit), so this is a flag in practice.
extern std::atomic<std::uint32_t> VOICE_UNIT;

class Claim {
public:
    static std::optional<Claim> take();
    Claim(Claim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();
    // A leaked stream keeps the flag set for the rest of the process.
    void forget() { held_ = false; }

private:
    Claim() = default;
    bool held_ = true;
};

// At most one idle voice-processing unit, uninitialised, already routed.
class Spare {
public:
    std::optional<Unit> keep(Unit unit);
    std::optional<Unit> take();

private:
    std::mutex mutex_;
    Unit kept_ = nullptr;
};
extern Spare SPARE;

class Capture {
public:
    explicit Capture(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    bool read(std::span<std::int16_t> frame) { return shared_->capture_ring.read_frame(frame); }

private:
    std::shared_ptr<Shared> shared_;
};

class Playback {
public:
    explicit Playback(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    bool write(std::span<const std::int16_t> frame) { return shared_->playback_ring.write_frame(frame); }
    std::uint64_t burst() const { return shared_->burst.load(std::memory_order_relaxed); }
    std::uint64_t queued() const { return shared_->playback_ring.capacity() - shared_->playback_ring.free(); }

private:
    std::shared_ptr<Shared> shared_;
};

enum class RunState : std::uint8_t { Stopped, Running, Lost };

class Stream {
public:
    static std::expected<Stream, status::Error> open(const StreamConfig& config);
    static std::expected<Stream, status::Error> open_with(const StreamConfig& config, level::Controls capture,
                                                          level::Controls playback);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) = delete;
    ~Stream();

    std::expected<void, status::Error> start();
    // True once when a device went away while running; the stream is then stopped.
    bool poll();
    bool read(std::span<std::int16_t> frame);
    bool write(std::span<const std::int16_t> frame);
    std::pair<Capture, Playback> split() const;

    std::expected<std::uint32_t, status::Error> device() const;
    std::expected<std::uint32_t, status::Error> capture_device() const;
    std::optional<std::uint32_t> playback_device_id() const;
    std::optional<std::uint32_t> capture_device_id() const;
    std::chrono::nanoseconds latency() const;
    const latency::RenderDelay& render_delay() const;
    Counters counters() const;
    level::Controls capture_controls() const;
    level::Controls playback_controls() const;
    RunState run_state() const;
    const StreamConfig& config() const;
    std::uint64_t ring_capacity() const;
    std::size_t scratch_samples() const;
    bool leaked() const;
    // Whether the platform's voice processing runs behind the microphone.
    bool voice_processing() const;

    std::expected<void, status::Error> close();
    std::expected<void, status::Error> teardown();

    struct State;

private:
    explicit Stream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Warms a voice-processing unit routed to the configuration's devices.
std::expected<bool, status::Error> prepare(const StreamConfig& config);
// Drops the warmed unit unless a voice-processing unit is open.
std::expected<bool, status::Error> release();
bool voice_units_open();
// Whether one more voice-processing unit may be claimed now.
bool voice_unit_free();

std::expected<Unit, status::Error> new_unit(bool hal_output);
std::expected<void, status::Error> route(Unit unit, const StreamConfig& config, bool voice);
std::expected<std::uint32_t, status::Error> device_on(Unit unit, std::uint32_t element);

platform::audio::Status play(void* context, std::uint32_t* action_flags, const platform::audio::TimeStamp* time,
                             std::uint32_t bus, std::uint32_t frames, platform::audio::AudioBufferList* data);
platform::audio::Status record(void* context, std::uint32_t* action_flags, const platform::audio::TimeStamp* time,
                               std::uint32_t bus, std::uint32_t frames, platform::audio::AudioBufferList* data);
bool silence(platform::audio::AudioBufferList* data);

// Meter window: 100 ms of frames, or 100 frames below 1 kHz.
std::uint32_t meter_window(std::uint32_t rate);

}  // namespace kelvor::stream

namespace kelvor::realtime {

std::optional<std::pair<std::uint32_t, std::uint32_t>> timebase_info();
std::expected<void, status::Error> run_as_audio(std::chrono::nanoseconds period, std::chrono::nanoseconds computation,
                                                std::chrono::nanoseconds constraint);

}  // namespace kelvor::realtime

#pragma once
// The audio pump: one real-time thread that every 20 ms carries each attached call's
// audio between the device streams and the call, mixes the loudspeaker and plays the ring.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor-audio/backend/backend.hpp"
#include "kelvor-audio/call/call.hpp"
#include "kelvor-audio/engine/opened.hpp"
#include "kelvor-audio/pump/channel.hpp"
#include "kelvor-io-common/level/level.hpp"

namespace kelvor::pump {

// Starts a detached thread with that name; false when the platform would not.
using ThreadStarter = std::function<bool(std::string_view name, std::move_only_function<void()> body)>;
bool start_thread(std::string_view name, std::move_only_function<void()> body);

// The pump's monotonic time and its sleep; tests put a stepped clock here.
class Pacer {
public:
    virtual ~Pacer() = default;
    virtual std::chrono::nanoseconds now() = 0;
    virtual void sleep_until(std::chrono::nanoseconds deadline) = 0;
};
std::shared_ptr<Pacer> steady_pacer();

using Clock = std::function<Instant()>;

// 100 ms of samples at a rate; 100 below 1 kHz.
constexpr std::uint32_t window_for(std::uint32_t rate) { return rate >= 1000 ? rate / 1000 * 100 : 100; }

// True on the pump thread while it is inside the transmit function.
bool inside_transmit();

struct Report {
    std::mutex mutex;
    std::vector<std::uint64_t> ended;
    std::atomic<bool> capture_lost{false};
    std::atomic<bool> playback_lost{false};
    std::atomic<bool> ringer_lost{false};
    std::atomic<bool> ringing_done{false};

    std::vector<std::uint64_t> take_ended() {
        std::lock_guard lock(mutex);
        return std::exchange(ended, {});
    }
};

// A call's two level channels: what this end sends to it, and what this end hears from it.
struct CallChannels {
    level::Controls input;
    level::Controls output;
};

// A call's two channels as a local conference applies them to one member: what the
// member says passes its output channel, what it is about to hear its input channel.
// Letting go of it quiets both meters.
class CallControls {
public:
    explicit CallControls(CallChannels channels) : channels_(std::move(channels)) {}
    CallControls(CallControls&&) noexcept = default;
    CallControls& operator=(CallControls&&) = delete;
    ~CallControls() {
        if (channels_.input.shared()) channels_.input.channel().quiet();
        if (channels_.output.shared()) channels_.output.channel().quiet();
    }
    void said(std::span<std::int16_t> samples, std::uint32_t rate) {
        channels_.output.channel().set_window(window_for(rate));
        channels_.output.channel().apply(samples, samples.size());
    }
    void heard(std::span<std::int16_t> samples, std::uint32_t rate) {
        channels_.input.channel().set_window(window_for(rate));
        channels_.input.channel().apply(samples, samples.size());
    }

private:
    CallChannels channels_;
};

struct Unit {};
using Tone = std::shared_ptr<const std::vector<std::int16_t>>;

namespace command {
struct Attach {
    std::uint64_t call = 0;
    std::unique_ptr<call::CallAudio> audio;
    std::shared_ptr<level::Channel> input;
    std::shared_ptr<level::Channel> output;
};
struct Detach {
    std::uint64_t call = 0;
};
struct Install {
    device::Role role = device::Role::Microphone;
    std::optional<engine::Opened> stream;
};
struct Ring {
    Tone tone;
    std::uint32_t rate = 0;
    bool repeat = false;
};
struct StopRinging {};
struct Sync {
    Channel<Unit>::Sender answer;
};
struct Stop {};
}  // namespace command

using Command = std::variant<command::Attach, command::Detach, command::Install, command::Ring, command::StopRinging,
                             command::Sync, command::Stop>;

using CarriedCalls = std::vector<std::pair<std::uint64_t, std::unique_ptr<call::CallAudio>>>;
struct HandBack {
    call::Transmit transmit;
    CarriedCalls calls;
};

struct PumpHandle {
    Channel<Command>::Sender commands;
    Channel<HandBack>::Receiver hand_back;
    std::shared_ptr<Done> done;
    std::shared_ptr<Report> report;
};

struct Setup {
    call::Transmit transmit;
    Clock clock;
    std::optional<backend::Scheduling> scheduling;
    std::uint32_t rate = 48000;
    std::shared_ptr<Pacer> pacer;
};

// The thread did not start: the transmit function comes back with the refusal.
struct SpawnFailed {
    call::Transmit transmit;
};

std::expected<PumpHandle, SpawnFailed> spawn(Setup setup, const ThreadStarter& start);

}  // namespace kelvor::pump

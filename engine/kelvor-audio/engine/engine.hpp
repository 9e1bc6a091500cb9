#pragma once
// The device engine of a stack in device mode: it lists the platform's audio devices
// under stable identifiers, puts each role on a device, opens and closes devices on
// worker threads, runs the pump that carries every call's audio, and rings.
//
// The engine is a plain value kept behind a mutex of its caller's; every operation
// below is called with that mutex held. It never joins a thread: it waits on Done
// flags and channels, each wait bounded by the probe time-out.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvor-audio/backend/backend.hpp"
#include "kelvor-audio/call/call.hpp"
#include "kelvor-audio/engine/opened.hpp"
#include "kelvor-audio/pump/pump.hpp"
#include "kelvor-base/time.hpp"

namespace kelvor::device {

std::string_view role_text(Role role);

enum class Change : std::uint8_t { ListChanged = 0, DefaultChanged = 1, Selected = 2, Lost = 3, Reopened = 4, Unavailable = 5 };
enum class Origin : std::uint8_t { System = 0, Engine = 1 };
enum class Direction : std::uint8_t { Input = 0, Output = 1 };

struct AudioEvent {
    std::uint32_t device = 0;
    Change change = Change::ListChanged;
    std::uint8_t subject = 0;  // the role; the direction for DefaultChanged; 0 for ListChanged
    Origin origin = Origin::System;
    friend bool operator==(const AudioEvent&, const AudioEvent&) = default;
};

struct DeviceInfo {
    std::string uid;
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    bool default_input = false;
    bool default_output = false;
    bool present = false;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

}  // namespace kelvor::device

namespace kelvor::engine {

template <class T>
using PerRole = std::array<T, 3>;

struct EngineConfig {
    Duration probe{3, 0};
    std::uint32_t device_rate = 48000;
    bool manual = false;
    bool system_echo_cancellation = true;
};

struct Want {
    device::Origin origin = device::Origin::Engine;
    device::Role role = device::Role::Microphone;
    device::Change change = device::Change::Reopened;
    device::Role subject = device::Role::Microphone;
    friend bool operator==(const Want&, const Want&) = default;
};

struct Running {
    std::string uid;
    std::chrono::nanoseconds latency{0};
    level::Controls controls;
    std::pair<std::uint64_t, std::uint32_t> format;
    bool system_echo_cancellation = false;
};

using Opening_result = std::expected<Opened, backend::BackendError>;

struct Landing {
    std::vector<std::pair<device::Role, Opening_result>> results;
    std::optional<std::vector<backend::RawDevice>> devices;
};

enum class SelectOutcome : std::uint8_t { NoSuchDevice = 0, NoChannels = 1, NotPresent = 2, CannotChoose = 3, Accepted = 255 };

struct Info {
    std::optional<std::uint32_t> microphone_rate;
    std::optional<std::uint32_t> speaker_rate;
    Duration render_delay;
    bool active = false;
    bool system_echo_cancellation = false;
};

// The backend and its lock, shared with the worker threads.
struct SharedBackend {
    std::mutex lock;
    std::unique_ptr<backend::Backend> backend;
};

// What tests replace: the pump's clock and sleep, and how threads are started.
struct Seams {
    std::shared_ptr<pump::Pacer> pacer;
    pump::ThreadStarter start;
};

namespace text {
inline constexpr std::string_view pump_thread = "the pump's thread could not start";
inline constexpr std::string_view opener_thread = "the thread that opens the devices could not start";
inline constexpr std::string_view opener_silent = "the thread opening the devices ended without an answer";
}  // namespace text

class Engine {
public:
    Engine(std::unique_ptr<backend::Backend> backend, EngineConfig config, call::Transmit transmit, pump::Clock clock,
           Seams seams = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Activation and events.
    std::expected<void, backend::BackendError> activate();
    void deactivate();
    std::optional<device::AudioEvent> poll_event();
    // An opening is under way or wants wait: the run step should come back within 20 ms.
    bool pending_work() const { return opening_.has_value() || !wants_.empty(); }

    // Devices and roles.
    std::expected<std::vector<device::DeviceInfo>, backend::BackendError> listing();
    std::expected<std::vector<device::DeviceInfo>, backend::BackendError> refresh();
    SelectOutcome select(device::Role role, std::uint32_t device);
    std::uint32_t running_on(device::Role role) const;
    Info info() const;
    std::uint32_t preferred(device::Role role) const { return preferred_[index(role)]; }
    void set_system_echo_cancellation(bool on);

    // Housekeeping, once per run-step turn.
    void service();

    // Calls, levels and ringing.
    std::expected<void, backend::BackendError> expect(std::uint64_t call);
    void incoming(std::uint64_t call);
    std::expected<void, backend::BackendError> attach(std::uint64_t call, std::unique_ptr<call::CallAudio> audio);
    void detach(std::uint64_t call);
    void forget_call(std::uint64_t call);
    std::optional<pump::CallChannels> call_controls(std::uint64_t call) const;
    std::optional<std::uint16_t> call_gain(std::uint64_t call, device::Direction direction) const;
    std::optional<bool> call_muted(std::uint64_t call, device::Direction direction) const;
    std::optional<std::uint16_t> call_level(std::uint64_t call, device::Direction direction) const;
    bool set_call_gain(std::uint64_t call, device::Direction direction, std::uint16_t gain);
    bool set_call_muted(std::uint64_t call, device::Direction direction, bool muted);
    void set_gain(device::Direction direction, std::uint16_t gain);
    void set_muted(device::Direction direction, bool muted);
    // The device-wide gain and mute of a direction, as last set.
    std::uint16_t gain(device::Direction direction) const { return master_[static_cast<std::size_t>(direction)].gain; }
    bool muted(device::Direction direction) const { return master_[static_cast<std::size_t>(direction)].muted; }
    std::uint16_t level(device::Direction direction) const;
    std::expected<void, backend::BackendError> ring(std::vector<std::int16_t> tone, std::uint32_t rate, bool repeat);
    void stop_ringing();

    bool active() const { return pump_.has_value(); }
    bool ringing() const { return ringing_; }

private:
    struct Opening {
        pump::Channel<Landing>::Receiver receiver;
        std::vector<Want> wants;
        Instant started;
        std::shared_ptr<pump::Done> done;
        std::uint64_t generation = 0;
        bool reported = false;
    };
    struct Master {
        std::uint16_t gain = level::Gain::unity;
        bool muted = false;
    };
    enum class Spawned : std::uint8_t { Started, NotStarted };
    using CaptureResult = std::expected<std::unique_ptr<backend::CaptureStream>, backend::BackendError>;
    using PlaybackResult = std::expected<std::unique_ptr<backend::PlaybackStream>, backend::BackendError>;

    static constexpr std::size_t index(device::Role role) { return static_cast<std::size_t>(role); }
    std::chrono::nanoseconds probe_time() const;
    std::uint64_t frame() const { return config_.device_rate / 50; }
    Instant now() const { return clock_ ? clock_() : Instant{}; }
    bool start_thread(std::string_view name, std::move_only_function<void()> body) const;

    // Starting and stopping.
    std::expected<Spawned, backend::BackendError> spawn_pump();
    std::expected<void, backend::BackendError> start();
    std::expected<void, backend::BackendError> start_later();
    void stop(std::optional<std::chrono::nanoseconds> wait);
    void wait_closed();
    void forget_finished_closes();
    void prepare();
    void release();
    void send(pump::Command command);

    // Opening.
    void want(std::vector<Want> wants);
    void submit();
    bool finish_opening();
    void land(Opening& opening, Landing landing);
    std::expected<void, backend::BackendError> install(device::Role role, Opening_result result, device::Origin origin,
                                                       device::Change change, device::Role subject, bool skip_list_check);
    void unanswered(const std::vector<Want>& wants, const backend::BackendError& error);
    CaptureResult open_capture();
    PlaybackResult open_one(device::Role role);
    std::pair<CaptureResult, PlaybackResult> open_pair();
    void reopen(device::Role role, device::Origin origin, device::Change change, device::Role subject, bool as_want);
    void settle_ringer(device::Origin origin);
    void drop_ringer();
    bool ringer_has_own_device() const;
    backend::Identity identity_for(device::Role role) const;

    // The device list.
    template <class T>
    std::expected<T, backend::BackendError> probe(std::move_only_function<T(backend::Backend&)> operation, bool opening);
    std::expected<std::vector<backend::RawDevice>, backend::BackendError> read_list();
    void absorb(const std::vector<backend::RawDevice>& fresh);
    void follow_preferences(bool as_wants, std::optional<device::Role> except = std::nullopt);
    std::uint32_t id_of_uid(const std::string& uid) const;
    const device::DeviceInfo* row(std::uint32_t id) const;

    // Calls.
    pump::CallChannels& channels_of(std::uint64_t call);
    void unpark();
    bool needs_audio() const { return !attached_.empty() || !expected_.empty() || !incoming_calls_.empty(); }
    void idle_rule();
    void queue(device::AudioEvent event) { events_.push_back(event); }
    const level::Controls* channel(std::uint64_t call, device::Direction direction) const;

    EngineConfig config_;
    Seams seams_;
    std::optional<pump::PumpHandle> pump_;
    std::optional<Opening> opening_;
    std::vector<Want> wants_;
    std::vector<device::DeviceInfo> devices_;
    bool listed_ = false;
    std::uint32_t next_id_ = 1;
    PerRole<std::uint32_t> preferred_{0, 0, 0};
    PerRole<std::optional<Running>> running_;
    std::vector<std::uint64_t> attached_;
    std::vector<std::uint64_t> expected_;
    std::vector<std::uint64_t> incoming_calls_;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<call::CallAudio>>> parked_;
    std::map<std::uint64_t, pump::CallChannels> calls_;
    std::array<Master, 2> master_{};
    std::deque<device::AudioEvent> events_;
    std::vector<std::shared_ptr<pump::Done>> closing_;
    std::shared_ptr<SharedBackend> backend_;
    pump::Clock clock_;
    std::optional<call::Transmit> transmit_;
    // The hand-back of a pump that did not answer Stop in time; its transmit function
    // is taken back from here when it arrives.
    std::vector<pump::Channel<pump::HandBack>::Receiver> abandoned_;
    std::optional<backend::Scheduling> scheduling_;
    std::uint64_t pump_generation_ = 0;
    bool duplex_only_ = false;
    PerRole<bool> chooses_{false, false, false};
    bool ringing_ = false;
};

// The engine behind its own mutex, as the C interface keeps it. A caller on the pump
// thread inside the transmit function is refused as busy: the engine may be waiting
// for that very thread to hand back.
struct Busy {
    std::string_view message() const {
        return "this thread is the audio pump, inside the audio transmit callback: the device engine cannot be "
               "reached from there";
    }
};

class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : engine_(std::forward<Args>(args)...) {}

    template <class F>
    auto with(F&& f) -> std::expected<decltype(f(std::declval<Engine&>())), Busy> {
        if (pump::inside_transmit()) return std::unexpected(Busy{});
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<decltype(f(std::declval<Engine&>()))>) {
            f(engine_);
            return {};
        } else {
            return f(engine_);
        }
    }
    // The run step's way in: none when another thread holds the engine.
    template <class F>
    auto try_with(F&& f) -> std::expected<decltype(f(std::declval<Engine&>())), Busy> {
        if (pump::inside_transmit()) return std::unexpected(Busy{});
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::unexpected(Busy{});
        if constexpr (std::is_void_v<decltype(f(std::declval<Engine&>()))>) {
            f(engine_);
            return {};
        } else {
            return f(engine_);
        }
    }

private:
    std::mutex mutex_;
    Engine engine_;
};

}  // namespace kelvor::engine

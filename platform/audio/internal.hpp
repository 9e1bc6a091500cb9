#pragma once
// Shared between the layer's core, its drivers and its notification thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "audio/virtual.hpp"

namespace platform::audio::detail {

struct Source {
    enum class Kind : std::uint8_t { Silence, Tone, Samples, Loopback } kind = Kind::Silence;
    double step = 0;  // tone: radians per sample
    std::int16_t amplitude = 0;
    std::vector<std::int16_t> samples;
    ObjectId from = 0;
    std::uint32_t delay = 0;
    std::uint64_t position = 0;
};

struct Device {
    ObjectId id = 0;
    virt::DeviceSetup setup;
    std::vector<ObjectId> input_streams, output_streams;
    bool alive = true;
    std::string pcm;  // ALSA name of the PCM
    Source capture;
    std::vector<std::int16_t> recorded;  // virtual playback, since the last take
    std::vector<std::int16_t> history;   // virtual playback, for loopback capture
};

struct UnitState;

struct State {
    std::mutex mutex;
    DriverKind kind = DriverKind::Alsa;
    std::vector<Device> devices;  // the system's order
    ObjectId next_id = 2;
    ObjectId default_input = 0;
    ObjectId default_output = 0;
    // Injected faults (virtual driver).
    struct PropertyFault {
        ObjectId object;
        std::uint32_t selector;
        Status status;  // 0: wrong size
    };
    std::vector<PropertyFault> property_faults;
    struct CallFault {
        virt::Call call;
        std::uint32_t property;
        Status status;
    };
    std::vector<CallFault> call_faults;
    bool voice_component = true;
    bool hal_component = true;
    std::uint32_t voice_units = 1;
    std::optional<double> granted_rate;
    std::vector<std::weak_ptr<UnitState>> units;

    Device* find(ObjectId id);
    ObjectId new_id() { return next_id++; }
    std::optional<Status> call_fault(virt::Call call, std::uint32_t property = 0) const;
};

State& state();

struct Blocker {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<virt::Call> armed;
    bool waiting = false;
    bool released = false;
};
Blocker& blocker();
// Blocks the calling thread when the test asked this call to block.
void maybe_block(virt::Call call);
// Queues a change of one property of one object for the listeners.
void notify_change(ObjectId object, std::uint32_t selector);

// One opened unit. The I/O thread holds a reference, so a unit disposed while its
// thread is stuck stays valid until that thread lets go.
struct UnitState {
    explicit UnitState(bool voice_unit) : voice(voice_unit), enable_input(voice_unit ? 1 : 0) {}
    const bool voice;
    std::mutex mutex;  // configuration below
    std::uint32_t enable_input;
    std::uint32_t enable_output = 1;
    ObjectId device_output = 0;  // 0: the system default
    ObjectId device_input = 0;
    std::uint32_t bypass = 0;
    std::uint32_t max_frames = 1024;
    StreamFormat playback_format{};  // input scope, element 0
    StreamFormat capture_format{};   // output scope, element 1
    RenderCallback render{};
    RenderCallback input{};
    bool initialized = false;
    bool running = false;
    double granted_rate = 0;

    // This cycle's captured samples, for unit_render from the input callback.
    std::vector<std::int16_t> captured;
    std::uint32_t captured_frames = 0;
    // The part of a frame a virtual card's clock owes this unit (its rate times the clock's
    // period need not be whole).
    double clock_owed = 0;

    // A virtual card's callbacks of this unit under way (under `mutex`), and their end: a stop
    // returns only after them, as a card's stop does, so the caller may free what they use.
    int callbacks_running = 0;
    std::condition_variable callbacks_done;

    std::atomic<std::uint64_t> cycles{0}, underruns{0}, overruns{0};

    struct Alsa;
    std::shared_ptr<Alsa> alsa;  // ALSA driver only
};

// ALSA driver.
void alsa_scan(State& s);  // under s.mutex; fills the table and notifies changes
int alsa_hotplug_fd();      // inotify on /dev/snd, or -1
void alsa_hotplug_drain();  // after the fd was readable: rescan
Status alsa_initialize(const std::shared_ptr<UnitState>& unit, const std::string& playback_pcm,
                       const std::string& capture_pcm);
Status alsa_start(const std::shared_ptr<UnitState>& unit);
Status alsa_stop(const std::shared_ptr<UnitState>& unit);
void alsa_uninitialize(const std::shared_ptr<UnitState>& unit);

}  // namespace platform::audio::detail

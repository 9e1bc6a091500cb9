#pragma once
// The virtual driver: a device table the test sets, faults it can inject, and I/O
// that runs only when the test calls advance(), input callbacks first, then render.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"

namespace platform::audio::virt {

struct DeviceSetup {
    std::optional<std::string> name = std::string("Virtual device");  // nullopt: the read fails
    std::optional<std::string> uid;                                   // nullopt: the read fails
    std::uint32_t transport = fourcc("virt");
    const Value* composition = nullptr;  // the table takes this reference
    std::vector<std::uint32_t> input_buffers;
    std::vector<std::uint32_t> output_buffers{1};
    bool reference_stream = false;
    std::optional<std::uint32_t> latency_input, latency_output, stream_latency;
    std::optional<std::uint32_t> safety_input, safety_output, buffer_frames;
    std::optional<double> rate = 48000.0;
    // How much of what is played to it is kept (take_recorded, loopback capture), in
    // samples; a card that stands in for a missing one keeps seconds, not a session's sound.
    std::size_t kept_playback = std::size_t{1} << 22;
};

// Platform calls a test can make fail or block.
enum class Call : std::uint8_t {
    GetPropertyData, AddListener, RemoveListener, InstanceNew, Dispose, SetProperty, GetProperty,
    Initialize, Uninitialize, Start, Stop, Render,
};

// Forgets every device, unit fault and capture source and makes this process use the
// virtual driver. Ids keep growing: an id is never handed out twice.
void reset();

ObjectId add_device(DeviceSetup setup);
void remove_device(ObjectId device);  // notifies a device-list change
void set_default(bool output, ObjectId device);  // 0 for none; notifies the default's change
void set_alive(ObjectId device, bool alive);
void notify(ObjectId object, std::uint32_t selector);
// Waits until every change notified so far has reached its listeners; false when that took
// longer than `timeout` (or no thread hands notices out yet while some wait).
bool settle_notices(std::chrono::milliseconds timeout);

// Every later read of that property of that object fails with the status / has the wrong size.
void fail_property(ObjectId object, std::uint32_t selector, Status status);
void wrong_size_property(ObjectId object, std::uint32_t selector);
// Every later call fails with the status (0 clears it); for SetProperty and GetProperty
// only calls on the given unit property id.
void fail_call(Call call, Status status, std::uint32_t unit_property = 0);
// The next such call blocks until release(); wait_blocked tells when one is waiting.
void block_call(Call call);
bool wait_blocked(std::chrono::milliseconds timeout);
void release();

void set_components(bool voice_processing, bool hal_output);
// Lets this process hold `per_process` voice-processing units at once (at least 1), as
// phones on that many machines would; reset() goes back to 1.
void set_voice_units(std::uint32_t per_process);

// The rate a unit reports back for its stream format; nullopt: the rate asked.
void set_granted_rate(std::optional<double> rate);

// What a capture device delivers.
void capture_silence(ObjectId device);
void capture_tone(ObjectId device, double hertz, std::int16_t amplitude, double rate);
void capture_samples(ObjectId device, std::vector<std::int16_t> samples);  // then silence
void capture_loopback(ObjectId device, ObjectId output_device, std::uint32_t delay_samples);

// Runs one I/O cycle of `frames` on every running unit, on the calling thread.
void advance(std::uint32_t frames);
// Runs an I/O cycle every `period` on a thread of its own until stop_clock(), so the virtual
// devices keep time as a card would: each running unit moves `period` of its own stream's
// rate (its frames kept whole over the cycles); a running clock is restarted with the new pace.
void start_clock(std::chrono::microseconds period);
void stop_clock();

// Everything rendered to the device since the last take.
std::vector<std::int16_t> take_recorded(ObjectId device);
// Units not yet disposed.
std::size_t live_units();

}  // namespace platform::audio::virt

/*
 * Implements the audio unit calls over two drivers: ALSA, and a virtual card whose cycles run in
 * software. Settings live in a state shared between the handle and the driver; a unit is
 * initialized, then started. On the virtual card run_cycle, driven by advance or by the clock
 * thread, then fills the capture buffer, calls the input callback, calls the render callback and
 * records what it wrote. Code that needs both locks takes the global state mutex before the unit's
 * own. Callbacks run with neither held, so they can call back into the unit.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <numbers>
#include <span>
#include <thread>
#include <utility>

#include <pthread.h>

#include "audio/internal.hpp"

namespace platform::audio {

namespace virt {
// Wakes a virtual card's clock that sleeps for want of a running unit.
void kick_clock();
}  // namespace virt

using namespace detail;

// find_next_component hands out pointers to two static instances, so callers never own or free
// one. The flag decides whether the units made from it can capture.
struct Component {
    bool voice;
};
// The handle given to callers. The state is shared because a running cycle holds its own
// reference: deleting the handle does not free what that cycle still uses.
struct Unit {
    std::shared_ptr<UnitState> state;
};

namespace {
// The unit whose callbacks this thread is running (a virtual card's cycle): a callback that
// stops its own unit does not wait for itself.
thread_local const UnitState* in_callbacks_of = nullptr;

Component voice_component{true};
Component hal_component{false};

// Where the unit's element runs now: its own device, else the system default.
ObjectId device_of(State& s, const UnitState& u, bool output) {
    // An id of 0 means that none was chosen. The default is looked up on each call, so a unit
    // without a device of its own follows a later set_default.
    const ObjectId chosen = output ? u.device_output : u.device_input;
    return chosen != 0 ? chosen : (output ? s.default_output : s.default_input);
}

template <typename T>
Status take(const void* data, std::uint32_t size, T& out) {
    // The size must match exactly and is checked before the copy, so a refused value leaves `out`
    // as it was.
    if (!data || size != sizeof(T)) return kInvalidParameter;
    std::memcpy(&out, data, sizeof(T));
    return kNoError;
}

template <typename T>
Status give(void* data, std::uint32_t* io_size, const T& value) {
    // A larger buffer is accepted, and `io_size` then drops to the bytes written. A buffer that is
    // too small is left untouched.
    if (!data || !io_size || *io_size < sizeof(T)) return kInvalidParameter;
    std::memcpy(data, &value, sizeof(T));
    *io_size = sizeof(T);
    return kNoError;
}

StreamFormat reported(const StreamFormat& set, double rate) {
    StreamFormat f = set;
    // Once a rate has been granted it is reported in place of the one asked for: a unit set to
    // 8000 Hz and granted 16000 reads back 16000.
    if (rate > 0) f.rate = rate;
    return f;
}

}  // namespace

Component* find_next_component(Component* after, const ComponentDescription& d) {
    // A description matches one component at most, so a search that goes on from an earlier result
    // has reached the end.
    if (after || d.type != kUnitTypeOutput || d.manufacturer != kManufacturerApple) return nullptr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (d.subtype == kUnitSubTypeVoiceProcessingIO && s.voice_component) return &voice_component;
    if (d.subtype == kUnitSubTypeHalOutput && s.hal_component) return &hal_component;
    return nullptr;
}

Status instance_new(Component* component, Unit** out) {
    if (!component || !out) return kInvalidParameter;
    // Comes before the mutex is taken, here and in the other calls, so a call that is held at this
    // point does not lock out other threads.
    maybe_block(virt::Call::InstanceNew);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A fault set with fail_call ends the call before anything is allocated, and `*out` is not
    // written.
    if (auto fault = s.call_fault(virt::Call::InstanceNew)) return *fault;
    auto* unit = new Unit{std::make_shared<UnitState>(component->voice)};
    // The list holds weak references and disposing of a unit does not touch it, so expired entries
    // are swept out when the next unit is made.
    std::erase_if(s.units, [](const std::weak_ptr<UnitState>& w) { return w.expired(); });
    s.units.push_back(unit->state);
    *out = unit;
    return kNoError;
}

Status instance_dispose(Unit* unit) {
    if (!unit) return kInvalidParameter;
    maybe_block(virt::Call::Dispose);
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // A fault leaves the unit neither stopped nor freed, and the handle stays valid.
        if (auto fault = s.call_fault(virt::Call::Dispose)) return *fault;
    }
    // Both calls take the state mutex themselves, after the scope above has let go of it. Stopping
    // comes first so that callbacks end before the handle goes away.
    output_unit_stop(unit);
    unit_uninitialize(unit);
    delete unit;
    return kNoError;
}

Status unit_set_property(Unit* unit, std::uint32_t id, std::uint32_t scope, std::uint32_t element, const void* data,
                         std::uint32_t size) {
    if (!unit) return kInvalidParameter;
    maybe_block(virt::Call::SetProperty);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto fault = s.call_fault(virt::Call::SetProperty, id)) return *fault;
    UnitState& u = *unit->state;
    std::lock_guard unit_lock(u.mutex);
    switch (id) {
        case kPropEnableIO: {
            std::uint32_t on = 0;
            if (Status st = take(data, size, on)) return st;
            // Element 1 is the capture side and element 0 the playback side. Other pairs of scope
            // and element are refused.
            if (scope == kUnitScopeInput && element == 1) {
                // A unit without voice processing can't capture: turning input on fails, while
                // turning it off is accepted.
                if (on && !u.voice) return kInvalidProperty;
                u.enable_input = on;
            } else if (scope == kUnitScopeOutput && element == 0) {
                u.enable_output = on;
            } else {
                return kInvalidProperty;
            }
            return kNoError;
        }
        case kPropCurrentDevice: {
            ObjectId device = 0;
            if (Status st = take(data, size, device)) return st;
            if (element > 1 || (element == 1 && !u.voice)) return kInvalidProperty;
            // The device has to exist at the time of the call, and a failed lookup keeps the
            // earlier choice.
            if (!s.find(device)) return kBadObject;
            (element == 0 ? u.device_output : u.device_input) = device;
            return kNoError;
        }
        case kPropBypassVoiceProcessing:
            if (!u.voice) return kInvalidProperty;
            return take(data, size, u.bypass);
        case kPropOtherAudioDucking: {
            DuckingConfiguration config{};
            if (!u.voice) return kInvalidProperty;
            return take(data, size, config);
        }
        case kPropMaximumFramesPerSlice: return take(data, size, u.max_frames);
        case kPropStreamFormat: {
            StreamFormat f{};
            if (Status st = take(data, size, f)) return st;
            // Only mono 16-bit linear PCM passes, which is what lets the cycle code count two
            // bytes a frame. Written as !(rate > 0), the test turns away NaN as well as zero and
            // negative rates.
            if (f.format_id != kFormatLinearPcm || f.channels_per_frame != 1 || f.bits_per_channel != 16 ||
                f.bytes_per_frame != 2 || !(f.rate > 0))
                return kUnsupportedFormat;
            // The application feeds playback through the input scope of element 0 and reads
            // capture from the output scope of element 1, so the scopes look swapped.
            if (scope == kUnitScopeInput && element == 0) {
                u.playback_format = f;
            } else if (scope == kUnitScopeOutput && element == 1 && u.voice) {
                u.capture_format = f;
            } else {
                return kInvalidProperty;
            }
            return kNoError;
        }
        case kPropSetRenderCallback:
            if (scope != kUnitScopeInput || element != 0) return kInvalidProperty;
            return take(data, size, u.render);
        case kPropSetInputCallback:
            if (!u.voice) return kInvalidProperty;
            return take(data, size, u.input);
        default: return kInvalidProperty;
    }
}

Status unit_get_property(Unit* unit, std::uint32_t id, std::uint32_t scope, std::uint32_t element, void* data,
                         std::uint32_t* io_size) {
    if (!unit) return kInvalidParameter;
    maybe_block(virt::Call::GetProperty);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto fault = s.call_fault(virt::Call::GetProperty, id)) return *fault;
    UnitState& u = *unit->state;
    std::lock_guard unit_lock(u.mutex);
    switch (id) {
        case kPropEnableIO:
            return give(data, io_size, scope == kUnitScopeInput ? u.enable_input : u.enable_output);
        case kPropCurrentDevice:
            if (element > 1 || (element == 1 && !u.voice)) return kInvalidProperty;
            // Gives the device in effect: a unit that chose none reports the system default.
            return give(data, io_size, device_of(s, u, element == 0));
        case kPropBypassVoiceProcessing: {
            if (!u.voice) return kInvalidProperty;
            // ALSA has no voice processing of its own: it always reads as bypassed.
            const std::uint32_t bypassed = s.kind == DriverKind::Alsa ? 1 : u.bypass;
            return give(data, io_size, bypassed);
        }
        case kPropMaximumFramesPerSlice: return give(data, io_size, u.max_frames);
        case kPropStreamFormat:
            if (scope == kUnitScopeInput && element == 0) return give(data, io_size, reported(u.playback_format, u.granted_rate));
            if (scope == kUnitScopeOutput && element == 1 && u.voice)
                return give(data, io_size, reported(u.capture_format, u.granted_rate));
            return kInvalidProperty;
        default: return kInvalidProperty;
    }
}

Status unit_initialize(Unit* unit) {
    if (!unit) return kInvalidParameter;
    maybe_block(virt::Call::Initialize);
    State& s = state();
    // The PCM names are copied out under the lock, because alsa_initialize is called after it is
    // released and the device list may have changed by then.
    std::string playback_pcm, capture_pcm;
    const std::shared_ptr<UnitState>& u = unit->state;
    {
        std::lock_guard lock(s.mutex);
        if (auto fault = s.call_fault(virt::Call::Initialize)) return *fault;
        std::lock_guard unit_lock(u->mutex);
        // A second initialize succeeds and keeps the rate granted by the first.
        if (u->initialized) return kNoError;
        const double asked = u->playback_format.rate;
        if (!(asked > 0)) return kUninitialized;  // no format set
        if (s.kind == DriverKind::Virtual) {
            // The virtual card grants the rate asked for unless set_granted_rate has fixed another
            // one. The clock counts frames at this rate.
            u->granted_rate = s.granted_rate.value_or(asked);
            u->initialized = true;
            return kNoError;
        }
        const Device* out = s.find(device_of(s, *u, true));
        // A missing output device is an error only if the unit plays; a capture-only unit goes on
        // with an empty playback name.
        if (u->enable_output && !out) return kBadObject;
        if (out) playback_pcm = out->pcm;
        if (u->voice && u->enable_input) {
            const Device* in = s.find(device_of(s, *u, false));
            if (!in) return kBadObject;
            capture_pcm = in->pcm;
        }
    }
    return alsa_initialize(u, playback_pcm, capture_pcm);
}

Status unit_uninitialize(Unit* unit) {
    if (!unit) return kInvalidParameter;
    maybe_block(virt::Call::Uninitialize);
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (auto fault = s.call_fault(virt::Call::Uninitialize)) return *fault;
    }
    // Stops before taking the unit's mutex: output_unit_stop locks it too, and the end of a cycle
    // needs it before the stop can return.
    output_unit_stop(unit);
    std::lock_guard unit_lock(unit->state->mutex);
    if (unit->state->alsa) alsa_uninitialize(unit->state);
    unit->state->initialized = false;
    return kNoError;
}

Status output_unit_start(Unit* unit) {
    if (!unit) return kInvalidParameter;
    maybe_block(virt::Call::Start);
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (auto fault = s.call_fault(virt::Call::Start)) return *fault;
        std::lock_guard unit_lock(unit->state->mutex);
        // Starting needs a successful initialize first; a unit that already runs is left alone and
        // reported as started.
        if (!unit->state->initialized) return kUninitialized;
        if (unit->state->running) return kNoError;
        if (s.kind == DriverKind::Virtual) {
            unit->state->running = true;
        }
    }
    if (s.kind == DriverKind::Virtual) {
        // `running` is already set, so a clock woken by this kick finds the unit when it gathers
        // the next cycle.
        virt::kick_clock();
        return kNoError;
    }
    return alsa_start(unit->state);
}

Status output_unit_stop(Unit* unit) {
    if (!unit) return kInvalidParameter;
    maybe_block(virt::Call::Stop);
    State& s = state();
    bool virtual_card = false;
    {
        std::lock_guard lock(s.mutex);
        if (auto fault = s.call_fault(virt::Call::Stop)) return *fault;
        std::lock_guard unit_lock(unit->state->mutex);
        if (!unit->state->running) return kNoError;
        virtual_card = s.kind == DriverKind::Virtual;
        // From here no new cycle calls the unit: run_cycle checks the flag under the same mutex
        // before it enters the callbacks.
        if (virtual_card) unit->state->running = false;
    }
    if (!virtual_card) return alsa_stop(unit->state);
    // As a card's stop: no callback of the unit runs once it returns, unless one never ends
    // (as with the ALSA driver's stop: at most 2 s, and then it says so).
    UnitState& u = *unit->state;
    // A callback that stops its own unit would wait for a count that can't fall until it returns.
    if (in_callbacks_of == &u) return kNoError;
    std::unique_lock unit_lock(u.mutex);
    // The wait lets go of the unit's mutex, which the cycle needs to lower `callbacks_running`.
    return u.callbacks_done.wait_for(unit_lock, std::chrono::seconds(2), [&] { return u.callbacks_running == 0; })
               ? kNoError
               : kIllegalOperation;
}

Status unit_render(Unit* unit, std::uint32_t* action_flags, const TimeStamp*, std::uint32_t bus, std::uint32_t frames,
                   AudioBufferList* data) {
    (void)action_flags;
    // Bus 1 is the capture element, the only one that can be pulled from; exactly one buffer is
    // filled.
    if (!unit || !data || data->count != 1 || !data->buffers[0].data || bus != 1) return kInvalidParameter;
    maybe_block(virt::Call::Render);
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (auto fault = s.call_fault(virt::Call::Render)) return *fault;
    }
    // The I/O thread filled `captured` just before it called the input callback that
    // is calling us, on that same thread.
    UnitState& u = *unit->state;
    // The smallest of the three wins. Asking for 960 frames with 160 captured and a 640-byte
    // buffer (320 samples) copies 160, and byte_size becomes 320.
    const std::uint32_t n = std::min({frames, u.captured_frames, data->buffers[0].byte_size / 2});
    std::memcpy(data->buffers[0].data, u.captured.data(), std::size_t{n} * 2);
    data->buffers[0].byte_size = n * 2;
    return kNoError;
}

UnitCounters unit_counters(Unit* unit) {
    // Each counter is atomic and read without a lock, so the three may stem from slightly
    // different moments. `unit` must not be null.
    return {unit->state->cycles.load(), unit->state->underruns.load(), unit->state->overruns.load()};
}

// ---------------------------------------------------------------- virtual driver

namespace virt {

namespace {
// Playback kept for a test to take, and for loopback capture: a few seconds at most.
constexpr std::size_t max_recorded = std::size_t{1} << 22;

void keep(std::vector<std::int16_t>& into, std::span<const std::int16_t> samples, std::size_t most = max_recorded) {
    // Drops the older half at once instead of a little on every call. With a limit of 384000 and
    // blocks of 960, a full buffer falls to 192000 and grows again, so between four and eight
    // seconds at 48 kHz remain.
    if (into.size() + samples.size() > most) into.erase(into.begin(), into.begin() + into.size() / 2);
    into.insert(into.end(), samples.begin(), samples.end());
}

std::int16_t next_capture(State& s, Device& d) {
    Source& src = d.capture;
    // The position advances for every kind of source, silence included; it is the sample's index
    // since the source was set.
    const std::uint64_t i = src.position++;
    switch (src.kind) {
        case Source::Kind::Silence: return 0;
        case Source::Kind::Tone: return static_cast<std::int16_t>(std::lround(src.amplitude * std::sin(src.step * double(i))));
        // After the last sample the source goes silent and does not start over.
        case Source::Kind::Samples: return i < src.samples.size() ? src.samples[i] : 0;
        case Source::Kind::Loopback: {
            const Device* from = s.find(src.from);
            // With a delay of 160, samples 0 to 159 are silent and sample 160 is the first one in
            // the history. Silence also stands in for what has not been played yet.
            if (!from || i < src.delay || i - src.delay >= from->history.size()) return 0;
            return from->history[i - src.delay];
        }
    }
    return 0;
}

Device* must_find(State& s, ObjectId id) {
    Device* d = s.find(id);
    return d;
}
}  // namespace

void reset() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.kind = DriverKind::Virtual;
        // A device holds a reference to its composition value, which is given up by hand before
        // the records are cleared.
        for (Device& d : s.devices) value_release(d.setup.composition);
        s.devices.clear();
        s.default_input = s.default_output = 0;
        s.property_faults.clear();
        s.call_faults.clear();
        s.voice_component = s.hal_component = true;
        s.voice_units = 1;
        s.granted_rate.reset();
    }
    // The blocker has its own mutex, taken only after the state's has been released.
    Blocker& b = blocker();
    std::lock_guard lock(b.mutex);
    b.armed.reset();
}

ObjectId add_device(DeviceSetup setup) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Device d;
    d.id = s.new_id();
    // One stream id for each buffer. The counts are read before `setup` is moved into the device.
    for (std::size_t i = 0; i < setup.input_buffers.size(); ++i) d.input_streams.push_back(s.new_id());
    for (std::size_t i = 0; i < setup.output_buffers.size(); ++i) d.output_streams.push_back(s.new_id());
    d.setup = std::move(setup);
    s.devices.push_back(std::move(d));
    notify_change(kSystemObject, kDevices);
    // `d` has been moved from, so the id is read from the stored device while the lock is still
    // held.
    return s.devices.back().id;
}

void remove_device(ObjectId device) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = std::ranges::find_if(s.devices, [&](const Device& d) { return d.id == device; });
    // An unknown id does nothing and sends no notification.
    if (it == s.devices.end()) return;
    value_release(it->setup.composition);
    s.devices.erase(it);
    notify_change(kSystemObject, kDevices);
}

void set_default(bool output, ObjectId device) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    (output ? s.default_output : s.default_input) = device;
    notify_change(kSystemObject, output ? kDefaultOutputDevice : kDefaultInputDevice);
}

void set_alive(ObjectId device, bool alive) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Device* d = must_find(s, device)) d->alive = alive;
    notify_change(device, kDeviceIsAlive);
}

void notify(ObjectId object, std::uint32_t selector) { notify_change(object, selector); }

void fail_property(ObjectId object, std::uint32_t selector, Status status) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Faults pile up until reset() clears them.
    s.property_faults.push_back({object, selector, status});
}

void wrong_size_property(ObjectId object, std::uint32_t selector) { fail_property(object, selector, 0); }

void fail_call(Call call, Status status, std::uint32_t unit_property) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces an earlier fault for the same call and property, so a status of 0 just removes it.
    std::erase_if(s.call_faults, [&](const State::CallFault& f) { return f.call == call && f.property == unit_property; });
    if (status != 0) s.call_faults.push_back({call, unit_property, status});
}

void block_call(Call call) {
    Blocker& b = blocker();
    std::lock_guard lock(b.mutex);
    // The sequence is block_call, then the call itself on another thread, then wait_blocked to
    // know that it has arrived, then release to let it go on.
    b.armed = call;
}

bool wait_blocked(std::chrono::milliseconds timeout) {
    Blocker& b = blocker();
    std::unique_lock lock(b.mutex);
    // False means that no call reached the block within the timeout.
    return b.cv.wait_for(lock, timeout, [&] { return b.waiting; });
}

void release() {
    Blocker& b = blocker();
    std::lock_guard lock(b.mutex);
    b.armed.reset();
    b.released = true;
    b.cv.notify_all();
}

void set_components(bool voice_processing, bool hal_output) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.voice_component = voice_processing;
    s.hal_component = hal_output;
}

void set_voice_units(std::uint32_t per_process) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // At least one unit is granted, so 0 counts as 1.
    s.voice_units = std::max<std::uint32_t>(per_process, 1);
}

void set_granted_rate(std::optional<double> rate) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.granted_rate = rate;
}

namespace {
void set_source(ObjectId device, Source source) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The whole source is replaced, position included, so the new one starts from its own
    // beginning. An unknown device is ignored.
    if (Device* d = must_find(s, device)) d->capture = std::move(source);
}
}  // namespace

void capture_silence(ObjectId device) { set_source(device, Source{}); }

void capture_tone(ObjectId device, double hertz, std::int16_t amplitude, double rate) {
    Source src;
    src.kind = Source::Kind::Tone;
    // Phase in radians for each sample: 440 Hz at 8000 Hz gives about 0.3456, a full turn every 18
    // samples or so.
    src.step = 2 * std::numbers::pi * hertz / rate;
    src.amplitude = amplitude;
    set_source(device, std::move(src));
}

void capture_samples(ObjectId device, std::vector<std::int16_t> samples) {
    Source src;
    src.kind = Source::Kind::Samples;
    src.samples = std::move(samples);
    set_source(device, std::move(src));
}

void capture_loopback(ObjectId device, ObjectId output_device, std::uint32_t delay_samples) {
    Source src;
    src.kind = Source::Kind::Loopback;
    src.from = output_device;
    src.delay = delay_samples;
    set_source(device, std::move(src));
}

namespace {
// One I/O cycle of every running unit, of `frames_of(unit)` frames each; how many ran.
template <typename FramesOf>
std::size_t run_cycle(FramesOf frames_of) {
    State& s = state();
    struct Cycle {
        std::shared_ptr<UnitState> unit;
        RenderCallback render, input;
        ObjectId output;
        bool capture;
        std::uint32_t frames;
    };
    // Kept from cycle to cycle (one set per thread that runs cycles): a cycle allocates
    // nothing once the first has sized them.
    thread_local std::vector<Cycle> cycles;
    thread_local std::vector<std::int16_t> block;
    cycles.clear();
    {
        // The first pass collects the running units and fills their capture buffers under the
        // locks; the second calls the callbacks without them. Held locks would block a callback
        // that calls unit_render or output_unit_stop.
        std::lock_guard lock(s.mutex);
        for (const auto& weak : s.units) {
            auto u = weak.lock();
            if (!u) continue;
            std::lock_guard unit_lock(u->mutex);
            if (!u->running) continue;
            // Called once per unit and cycle with its mutex held, which lets the clock keep its
            // remainder in the unit's state.
            const std::uint32_t frames = frames_of(*u);
            // The callbacks are copied, so one set during the cycle counts from the next. The
            // shared pointer keeps the state alive even if the unit is disposed of meanwhile.
            Cycle c{u, u->render, u->input, device_of(s, *u, true), u->voice && u->enable_input && u->input.proc, frames};
            if (c.capture) {
                u->captured.resize(frames);
                u->captured_frames = frames;
                Device* in = s.find(device_of(s, *u, false));
                // A capture device that has been removed gives silence, and the unit keeps its
                // cycles.
                for (auto& sample : u->captured) sample = in ? next_capture(s, *in) : 0;
            }
            cycles.push_back(std::move(c));
        }
    }
    for (Cycle& c : cycles) {
        UnitState& u = *c.unit;
        {
            // A unit stopped since it was gathered gets no callback: its owner may already
            // have freed what the callbacks use. From here its stop waits for them.
            std::lock_guard unit_lock(u.mutex);
            if (!u.running) continue;
            ++u.callbacks_running;
        }
        const UnitState* outer = in_callbacks_of;
        // Lets output_unit_stop recognise a call from inside this unit's own callbacks.
        in_callbacks_of = &u;
        TimeStamp time{double(u.cycles.load()) * c.frames, 0};
        std::uint32_t flags = 0;
        // Input goes before render, so a unit can answer within the same cycle. No buffer is
        // passed: the callback fetches the samples with unit_render.
        if (c.capture) c.input.proc(c.input.context, &flags, &time, 1, c.frames, nullptr);
        if (c.render.proc) {
            // Zeroed first, so a callback that writes nothing plays silence and not the block of
            // the unit before it.
            block.assign(c.frames, 0);
            AudioBufferList list{1, {{1, c.frames * 2, block.data()}}};
            flags = 0;
            c.render.proc(c.render.context, &flags, &time, 0, c.frames, &list);
            std::lock_guard lock(s.mutex);
            // Looked up by id again, because the device may have been removed while the callback
            // ran.
            if (Device* out = s.find(c.output)) {
                keep(out->recorded, block, out->setup.kept_playback);
                keep(out->history, block, out->setup.kept_playback);
            }
        }
        in_callbacks_of = outer;
        // Counted before `callbacks_running` falls, so a stop that waited for the cycle finds it
        // in the counters.
        u.cycles.fetch_add(1);
        {
            std::lock_guard unit_lock(u.mutex);
            --u.callbacks_running;
        }
        u.callbacks_done.notify_all();
    }
    // Counts the units gathered, even one that was stopped before its turn; the clock only needs
    // to know whether there were any.
    const std::size_t ran = cycles.size();
    cycles.clear();  // the units are not held past their cycle
    return ran;
}
}  // namespace

// Moves the card by hand on the caller's thread. Every unit gets the same number of frames
// whatever its rate: 160 are 20 ms at 8 kHz but 10 ms at 16 kHz.
void advance(std::uint32_t frames) { (void)run_cycle([frames](const UnitState&) { return frames; }); }

std::vector<std::int16_t> take_recorded(ObjectId device) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Device* d = must_find(s, device);
    if (!d) return {};
    // Taking empties the recording, so the next call returns only what was played since. The
    // history that loopback reads stays.
    return std::exchange(d->recorded, {});
}

std::size_t live_units() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A disposed unit counts until the last reference to its state is gone, which may be one held
    // by a running cycle.
    return static_cast<std::size_t>(std::ranges::count_if(s.units, [](const auto& w) { return !w.expired(); }));
}

namespace {
// The pace-keeper of a virtual card that stands in for a real one.
struct Clock {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool kicked = false;  // a unit started since the clock last found none running
    std::thread thread;

    void stop() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so the thread can't miss it between testing its condition and
            // going to sleep.
            stopping = true;
        }
        wake.notify_all();
        // Joined without the mutex, which the thread needs in order to leave its wait. Must not be
        // called on the clock thread itself, as from a callback: a thread can't join itself.
        if (thread.joinable()) thread.join();
        // Reset once the thread is gone, so that the next start_clock does not end at once.
        stopping = false;
    }
    ~Clock() { stop(); }
};

Clock& clock() {
    static Clock c;
    return c;
}
}  // namespace

void start_clock(std::chrono::microseconds period) {
    Clock& c = clock();
    // Ends any earlier thread first, so there is one clock at a time and a second start simply
    // changes the period.
    c.stop();
    c.thread = std::thread([&c, period] {
        // Named, so a profile or /proc tells the card's clock (and the sound it moves) apart.
        (void)::pthread_setname_np(::pthread_self(), "tvp-vcard-clock");
        auto next = std::chrono::steady_clock::now() + period;
        std::unique_lock lock(c.mutex);
        // A timeout returns false and means that a cycle is due; true means that the clock is to
        // stop.
        while (!c.wake.wait_until(lock, next, [&] { return c.stopping; })) {
            // Cleared before the units are gathered: one that starts during the cycle sets it
            // again, and the wait for a kick then returns at once and does not sleep through that
            // start.
            c.kicked = false;
            // Released while callbacks run, so that starting a unit in one of them can take this
            // mutex in kick_clock.
            lock.unlock();
            // Each unit moves the period's worth of its own stream: a call at 8 kHz takes 160
            // samples a 20 ms cycle, not the 960 of the card's 48 kHz.
            const double seconds = std::chrono::duration<double>(period).count();
            const bool ran = run_cycle([seconds](UnitState& u) {
                // The fraction is carried over. At 11025 Hz and 20 ms a cycle owes 220.5 frames:
                // the first gives 220 and keeps 0.5, the second reaches 221 and keeps nothing.
                u.clock_owed += u.granted_rate * seconds;
                // A whole number of frames a cycle stays whole: 48000 Hz x 0.02 s never rounds to 959.
                const auto frames = static_cast<std::uint32_t>(u.clock_owed + 1e-6);
                u.clock_owed -= frames;
                return frames;
            }) > 0;
            lock.lock();
            if (!ran) {
                // No unit runs: the card keeps no time for nobody, and the process sleeps
                // until a unit starts.
                c.wake.wait(lock, [&] { return c.stopping || c.kicked; });
                // Due at once, so a unit that wakes the clock gets its first cycle without waiting
                // out a period.
                next = std::chrono::steady_clock::now();
                continue;
            }
            // Counted from the last deadline and not from now, so the time spent in callbacks does
            // not slow the pace.
            next += period;
            // A machine that stalled does not make up the lost cycles in a burst.
            const auto now = std::chrono::steady_clock::now();
            // With a 20 ms period, a cycle due at 0 that ends at 100 ms would have its next
            // deadline at 20; it moves to 120 and the missed ones are skipped.
            if (next < now) next = now + period;
        }
    });
}

void stop_clock() { clock().stop(); }

void kick_clock() {
    Clock& c = clock();
    {
        std::lock_guard lock(c.mutex);
        // The flag outlasts the notification, so a kick that comes while the clock is busy with a
        // cycle is still seen when it goes to wait.
        c.kicked = true;
    }
    c.wake.notify_all();
}

}  // namespace virt

bool use_virtual_card_if_none() {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Only an ALSA process without devices is moved. Afterwards the kind is Virtual, so a
        // second call returns false and leaves the card alone.
        if (s.kind != DriverKind::Alsa || !s.devices.empty()) return false;
    }
    // Switches the driver kind to Virtual and clears old devices and faults. It takes the state
    // mutex itself, hence the scope above.
    virt::reset();
    virt::DeviceSetup card;
    card.name = "Virtual sound card";
    card.uid = "virtual-sound-card";
    card.input_buffers = {1};
    card.output_buffers = {1};
    card.rate = 48000.0;
    // Read by keep() as its limit in samples, one channel at 48 kHz.
    card.kept_playback = 8 * 48000;  // eight seconds
    const ObjectId id = virt::add_device(std::move(card));
    virt::set_default(false, id);
    virt::set_default(true, id);
    virt::capture_silence(id);
    // Started last, when the card is in place and is the default both ways, so the first cycle
    // already finds it.
    virt::start_clock(std::chrono::milliseconds(20));
    return true;
}

}  // namespace platform::audio

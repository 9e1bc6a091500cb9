/*
 * Runs a call's sound through one audio unit that both plays and captures. Received frames enter a
 * bounded sample store through play(), and the unit's render callback drains it; captured samples
 * go from the input callback straight to the capture function given at open. The streams are
 * constructed first and built second, because the device listeners need an object that a
 * shared_ptr already owns. Closing, destruction and a failed build share one teardown, which
 * undoes just the steps that were reached. Device loss arrives on a separate listener, which finds
 * its streams by number and reports at most once.
 */
#include "binding/media/platform_audio_device.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "audio/audio.hpp"
#include "binding/media/sample_fifo.hpp"

namespace pa = platform::audio;

namespace Kelvor {

namespace {

// For example, "opening the audio unit" with status -50 gives "opening the audio unit was refused
// (status -50)".
std::string sentence(const char* what, pa::Status status) {
    return std::string(what) + " was refused (status " + std::to_string(status) + ")";
}

class PlatformStreams;

// The layer may call a listener after it was removed, so a listener finds its streams
// through this table by number and never through a pointer that may have gone.
std::mutex watchMutex;
// Weak entries, so the table does not keep closed or abandoned streams alive.
std::map<std::uintptr_t, std::weak_ptr<PlatformStreams>> watched;
// Raised before each use, so the first number is 1 and 0 can mean "no watch" in watch_. Guarded by
// watchMutex.
std::uintptr_t lastWatch = 0;

class PlatformStreams final : public CallAudioStreams, public std::enable_shared_from_this<PlatformStreams> {
public:
    // At 48000 Hz the playback room is 48000 * 200 / 1000 = 9600 samples. The rate is widened
    // before multiplying so the product is not cut to 32 bits. All buffers get their size here, so
    // the callbacks need not allocate them.
    PlatformStreams(std::uint32_t rate, CallAudioDevice::Capture capture, CallAudioDevice::Failed failed)
        : playback_(std::max<std::size_t>(std::size_t{rate} * PlatformAudioDevice::maxPlaybackMs / 1000, 1)),
          scratch_(PlatformAudioDevice::maxCycleFrames),
          capture_(std::move(capture)),
          failed_(std::move(failed)) {}
    ~PlatformStreams() override { teardown(); }

    void build(std::uint32_t rate, std::size_t frameSamples, std::uint32_t inputDevice, std::uint32_t outputDevice);

    void play(std::span<const std::int16_t> frame) override {
        if (!open_.load() || frame.empty()) return;
        (void)playback_.push(frame);
    }
    // The exchange lets one caller through; a second close() returns at once, and the destructor's
    // later teardown finds nothing left to release.
    void close() override {
        std::lock_guard lock(mutex_);
        if (!open_.exchange(false)) return;
        teardownLocked();
    }

    PlatformAudioCounters counters() const { return {playback_.dropped(), playback_.starved(), captured_.load()}; }

private:
    static pa::Status render(void* context, std::uint32_t* flags, const pa::TimeStamp*, std::uint32_t, std::uint32_t frames,
                             pa::AudioBufferList* data) {
        auto* self = static_cast<PlatformStreams*>(context);
        if (!data || data->count < 1 || !data->buffers[0].data) return pa::kNoError;
        // A sample is 2 bytes, so a 960-byte buffer holds 480. The smaller of that and the
        // requested frames keeps the write inside the buffer.
        const std::uint32_t n = std::min(frames, data->buffers[0].byte_size / 2);
        std::span<std::int16_t> out(static_cast<std::int16_t*>(data->buffers[0].data), n);
        // The silence flag is raised only when no sample came. After a partial pull the buffer
        // still carries sound, with pullSome having zeroed the rest.
        if (self->playback_.pullSome(out) == 0 && flags) *flags |= pa::kRenderActionOutputIsSilence;
        return pa::kNoError;
    }
    static pa::Status input(void* context, std::uint32_t* flags, const pa::TimeStamp* time, std::uint32_t bus,
                            std::uint32_t frames, pa::AudioBufferList*) {
        auto* self = static_cast<PlatformStreams*>(context);
        // A cycle larger than the scratch buffer is skipped whole, since unit_render below writes
        // into that buffer.
        if (frames == 0 || frames > self->scratch_.size() || !self->open_.load()) return pa::kNoError;
        pa::AudioBufferList list{1, {{1, frames * 2, self->scratch_.data()}}};
        if (pa::unit_render(self->unit_, flags, time, bus, frames, &list) != pa::kNoError) return pa::kNoError;
        // Counted from the list after rendering, so a byte size the unit lowered is respected.
        const std::uint32_t n = std::min(frames, list.buffers[0].byte_size / 2);
        self->captured_.fetch_add(n);
        // The span points into scratch_, which the next cycle overwrites, so the capture function
        // must use or copy the samples before it returns.
        self->capture_(std::span<const std::int16_t>(self->scratch_.data(), n));
        return pa::kNoError;
    }
    static pa::Status alive(pa::ObjectId device, std::uint32_t, const pa::PropertyAddress*, void* client) {
        // Declared outside the locked block on purpose: if this turns out to be the last owner,
        // the destructor runs after watchMutex is released, and teardown takes that mutex itself.
        std::shared_ptr<PlatformStreams> self;
        {
            std::lock_guard lock(watchMutex);
            if (auto it = watched.find(reinterpret_cast<std::uintptr_t>(client)); it != watched.end()) self = it->second.lock();
        }
        if (!self || !self->open_.load()) return pa::kNoError;
        std::uint32_t isAlive = 1, size = sizeof isAlive;
        const pa::Status st = pa::get_property_data(device, {pa::kDeviceIsAlive, pa::kScopeGlobal, pa::kElementMain}, &size, &isAlive);
        // A device whose state cannot be read is treated as gone, the same as one that answers 0.
        if (st == pa::kNoError && isAlive != 0) return pa::kNoError;
        // The microphone and the speaker may vanish together; the first notice sets the flag and
        // later ones stay quiet.
        if (self->reported_.exchange(true)) return pa::kNoError;
        self->failed_("the audio device went away during the call");
        return pa::kNoError;
    }

    // Applies one required setting and throws on any nonzero status. Settings the call can do
    // without bypass this helper and handle the status themselves.
    void set(std::uint32_t id, std::uint32_t scope, std::uint32_t element, const void* data, std::uint32_t size,
             const char* what, PlatformAudioDeviceError::Kind kind = PlatformAudioDeviceError::Kind::platform) {
        if (pa::Status st = pa::unit_set_property(unit_, id, scope, element, data, size))
            throw PlatformAudioDeviceError(kind, sentence(what, st));
    }
    void teardown() {
        std::lock_guard lock(mutex_);
        open_.store(false);
        teardownLocked();
    }
    // The caller holds mutex_. Each step checks its own mark, so this works after a build that
    // stopped halfway and does nothing when repeated. Listeners and the table entry go first, then
    // the unit is stopped, uninitialized and disposed, the reverse of how build() brought it up.
    void teardownLocked() {
        if (watch_) {
            for (pa::ObjectId device : devices_)
                (void)pa::remove_property_listener(device, {pa::kDeviceIsAlive, pa::kScopeGlobal, pa::kElementMain}, alive,
                                                   reinterpret_cast<void*>(watch_));
            std::lock_guard lock(watchMutex);
            watched.erase(watch_);
            watch_ = 0;
        }
        if (!unit_) return;
        if (started_) (void)pa::output_unit_stop(unit_);
        if (initialized_) (void)pa::unit_uninitialize(unit_);
        (void)pa::instance_dispose(unit_);
        unit_ = nullptr;
    }

    std::mutex mutex_;
    std::atomic<bool> open_{true};
    std::atomic<bool> reported_{false};
    std::atomic<std::uint64_t> captured_{0};
    SampleFifo playback_;
    std::vector<std::int16_t> scratch_;
    CallAudioDevice::Capture capture_;
    CallAudioDevice::Failed failed_;
    pa::Unit* unit_ = nullptr;
    bool initialized_ = false;
    bool started_ = false;
    // Each device once, though both sides may use the same one; teardown removes one listener per
    // entry.
    std::vector<pa::ObjectId> devices_;
    std::uintptr_t watch_ = 0;
};

void PlatformStreams::build(std::uint32_t rate, std::size_t frameSamples, std::uint32_t inputDevice,
                            std::uint32_t outputDevice) {
    using Kind = PlatformAudioDeviceError::Kind;
    if (rate == 0) throw PlatformAudioDeviceError(Kind::format, "the call has no sample rate");
    // The unit with a microphone and a speaker; on this host its voice processing is a
    // pass-through, kept bypassed.
    const pa::ComponentDescription description{pa::kUnitTypeOutput, pa::kUnitSubTypeVoiceProcessingIO,
                                               pa::kManufacturerApple, 0, 0};
    pa::Component* component = pa::find_next_component(nullptr, description);
    if (!component) throw PlatformAudioDeviceError(Kind::noInput, "this machine offers no audio unit with a microphone");
    if (pa::Status st = pa::instance_new(component, &unit_))
        throw PlatformAudioDeviceError(Kind::platform, sentence("opening the audio unit", st));
    const std::uint32_t on = 1;
    set(pa::kPropEnableIO, pa::kUnitScopeInput, 1, &on, sizeof on, "switching the microphone on", Kind::noInput);
    set(pa::kPropEnableIO, pa::kUnitScopeOutput, 0, &on, sizeof on, "switching the speaker on");
    (void)pa::unit_set_property(unit_, pa::kPropBypassVoiceProcessing, pa::kUnitScopeGlobal, 0, &on, sizeof on);
    // The speaker is element 0, the microphone element 1; a device that no longer exists
    // leaves its side where the system's default is.
    for (auto [element, device, what] : {std::tuple{0u, outputDevice, "choosing the speaker"},
                                         std::tuple{1u, inputDevice, "choosing the microphone"}}) {
        if (device == 0) continue;
        const pa::ObjectId id = device;
        const pa::Status st = pa::unit_set_property(unit_, pa::kPropCurrentDevice, pa::kUnitScopeGlobal, element, &id, sizeof id);
        if (st != pa::kNoError && st != pa::kBadObject) throw PlatformAudioDeviceError(Kind::platform, sentence(what, st));
    }
    const std::uint32_t slice = PlatformAudioDevice::maxCycleFrames;
    set(pa::kPropMaximumFramesPerSlice, pa::kUnitScopeGlobal, 0, &slice, sizeof slice, "sizing the audio cycle");
    // Mono, packed, signed 16-bit: 2 bytes per frame, which the byte arithmetic in both callbacks
    // relies on.
    const pa::StreamFormat format{double(rate), pa::kFormatLinearPcm,
                                  pa::kFormatFlagSignedInteger | pa::kFormatFlagPacked, 2, 1, 2, 1, 16, 0};
    set(pa::kPropStreamFormat, pa::kUnitScopeOutput, 1, &format, sizeof format, "the microphone format", Kind::format);
    set(pa::kPropStreamFormat, pa::kUnitScopeInput, 0, &format, sizeof format, "the speaker format", Kind::format);
    // The unit keeps a bare pointer to this object, so it must be disposed before the object goes;
    // the destructor's teardown sees to that.
    const pa::RenderCallback renderer{render, this};
    set(pa::kPropSetRenderCallback, pa::kUnitScopeInput, 0, &renderer, sizeof renderer, "the speaker callback");
    const pa::RenderCallback capturer{input, this};
    set(pa::kPropSetInputCallback, pa::kUnitScopeGlobal, 0, &capturer, sizeof capturer, "the microphone callback");
    if (pa::Status st = pa::unit_initialize(unit_))
        throw PlatformAudioDeviceError(Kind::platform, sentence("starting the audio unit", st));
    initialized_ = true;
    // Both sides must run at the call's rate: the frames carry no rate of their own.
    for (auto [scope, element] : {std::pair{pa::kUnitScopeOutput, 1u}, std::pair{pa::kUnitScopeInput, 0u}}) {
        // The format is read back after initialization because an accepted setting alone does not
        // prove the rate the unit ended up with.
        pa::StreamFormat granted{};
        std::uint32_t size = sizeof granted;
        if (pa::unit_get_property(unit_, pa::kPropStreamFormat, scope, element, &granted, &size) != pa::kNoError ||
            granted.rate != double(rate))
            throw PlatformAudioDeviceError(Kind::format, "the audio device will not run at " + std::to_string(rate) + " Hz");
    }
    (void)frameSamples;
    // Hear when a device of the call goes away.
    {
        // The entry is in the table before any listener is added, so a notice that comes at once
        // can find its streams.
        std::lock_guard lock(watchMutex);
        watch_ = ++lastWatch;
        watched[watch_] = weak_from_this();
    }
    for (std::uint32_t element : {0u, 1u}) {
        pa::ObjectId device = 0;
        std::uint32_t size = sizeof device;
        // Asks which device each side really got, since a choice of 0 or a missing device leaves
        // the default in place.
        if (pa::unit_get_property(unit_, pa::kPropCurrentDevice, pa::kUnitScopeGlobal, element, &device, &size) ==
                pa::kNoError &&
            device != 0 && std::ranges::find(devices_, device) == devices_.end()) {
            devices_.push_back(device);
            (void)pa::add_property_listener(device, {pa::kDeviceIsAlive, pa::kScopeGlobal, pa::kElementMain}, alive,
                                            reinterpret_cast<void*>(watch_));
        }
    }
    // Started last, when formats, callbacks and listeners are all set, because the callbacks may
    // run from here on.
    if (pa::Status st = pa::output_unit_start(unit_))
        throw PlatformAudioDeviceError(Kind::platform, sentence("starting the audio device", st));
    started_ = true;
}

}  // namespace

std::shared_ptr<CallAudioStreams> PlatformAudioDevice::open(std::uint32_t sampleRate, std::size_t frameSamples,
                                                            Capture capture, Failed failed) {
    auto streams = std::make_shared<PlatformStreams>(sampleRate, std::move(capture), std::move(failed));
    streams->build(sampleRate, frameSamples, inputDevice_, outputDevice_);  // a throw leaves nothing open: the streams go
    return streams;
}

PlatformAudioCounters platformAudioCounters(const CallAudioStreams& streams) {
    // Streams of another type yield all-zero counters instead of an error.
    if (auto* p = dynamic_cast<const PlatformStreams*>(&streams)) return p->counters();
    return {};
}

}  // namespace Kelvor

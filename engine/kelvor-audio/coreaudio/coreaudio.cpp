/*
 * Opens hardware units and presents them to the engine as streams. Each open goes through
 * config_for(), which checks the format, and open_unit(), which opens and starts the unit and
 * records what the streams later report about it. A voice unit is then handed out as two Half
 * objects and an output unit as one, all holding the same shared Unit, whose mutex guards the
 * stream. The hardware is torn down when the last of them goes. Errors of the hardware layer
 * become Refused errors with their own text.
 */
#include "kelvor-audio/coreaudio/coreaudio.hpp"

#include <thread>

#include "kelvor-io-coreaudio/stream/stream.hpp"

namespace kelvor::backend {

std::string BackendError::message() const {
    switch (kind) {
        case Kind::Refused: return text;
        case Kind::NoDevice: return "there is no device to open in that direction";
        case Kind::TimedOut:
            return "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on it";
    }
    return {};
}

}  // namespace kelvor::backend

namespace kelvor::coreaudio {

namespace pa = platform::audio;
using backend::BackendError;

namespace {

BackendError refusal(const status::Error& e) { return BackendError::refused(e.message()); }

// A device without a uid gets one made from its number, so id 73 becomes "coreaudio:73". The
// device list and the opened units both use this function, which lets the engine match a running
// stream to its list row by plain string comparison.
std::string identity_of(const device::Device& d) { return d.uid ? *d.uid : "coreaudio:" + std::to_string(d.id); }

// The identity of the device a unit element runs on; empty when it cannot be told.
std::string identity_on(const std::expected<std::uint32_t, status::Error>& id) {
    if (!id) return {};
    auto list = hal::devices();
    if (!list) return {};
    for (const device::Device& d : *list)
        if (d.id == *id) return identity_of(d);
    return {};
}

}  // namespace

std::expected<stream::StreamConfig, BackendError> config_for(Kind kind, const backend::Identity& speaker,
                                                             const backend::Identity& microphone, std::uint64_t samples,
                                                             std::uint32_t rate, bool echo) {
    const std::uint64_t frame = samples > 0xFFFFFFFFu ? 960 : samples;
    // Accepts 8000 to 384000 Hz and frames of at least one sample and at most one second. For
    // instance 960 samples at 48000 Hz pass as 20 ms, while 9000 samples at 8000 Hz are refused.
    if (rate < 8000 || rate > 384000 || frame == 0 || frame > rate)
        return std::unexpected(BackendError::refused(std::to_string(rate) + " Hz in frames of " + std::to_string(samples) +
                                                     " is not a format the unit takes"));
    stream::StreamConfig config;
    if (speaker) config.playback_device = *speaker;
    if (microphone) config.capture_device = *microphone;
    config.rate = rate;
    // The check above leaves the frame between 1 and the rate, so the cast to 32 bits loses
    // nothing.
    config.frame = static_cast<std::uint32_t>(frame);
    config.depth = 16;
    config.hal_output = kind == Kind::Output;
    config.echo_cancellation = echo;
    return config;
}

Unit::~Unit() {
    // Last holder: nobody else can reach the stream any more.
    std::lock_guard lock(mutex);
    // This also runs when open_unit() gives up after a failed start. A destructor has nobody to
    // report to, so the result is dropped.
    if (stream) (void)stream->teardown();
}

std::expected<std::shared_ptr<Unit>, BackendError> open_unit(Kind kind, const backend::Identity& speaker,
                                                              const backend::Identity& microphone, std::uint64_t samples,
                                                              std::uint32_t rate, bool echo) {
    auto config = config_for(kind, speaker, microphone, samples, rate, echo);
    if (!config) return std::unexpected(config.error());
    // An earlier voice unit may still be closing on another thread. This looks again every 5 ms
    // for up to 2 s and then tries the open regardless, so that the caller gets the hardware
    // layer's own error instead of an endless wait.
    if (kind == Kind::Voice) {
        const auto first_look = std::chrono::steady_clock::now();
        while (!stream::voice_unit_free() && std::chrono::steady_clock::now() - first_look < std::chrono::seconds(2))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto opened = stream::Stream::open(*config);
    if (!opened) return std::unexpected(refusal(opened.error()));
    auto unit = std::make_shared<Unit>();
    unit->stream.emplace(std::move(*opened));
    stream::Stream& s = *unit->stream;
    if (s.run_state() != stream::RunState::Running) {
        if (auto started = s.start(); !started) {
            return std::unexpected(refusal(started.error()));
        }
    }
    // From here on the fields are filled in before the unit is shared, which is why the halves may
    // read them later without the mutex.
    if (kind == Kind::Voice) unit->input_identity = identity_on(s.capture_device());
    unit->output_identity = identity_on(s.device());
    // The sum of both directions, kept once for the whole unit; Half::latency() decides which half
    // reports it.
    unit->latency = s.render_delay().capture.duration() + s.render_delay().playback.duration();
    unit->frames = samples;
    unit->rate = rate;
    unit->has_capture = kind == Kind::Voice;
    // True only if cancellation was asked for and the running voice unit says it is processing.
    // The request alone proves nothing.
    unit->system_echo_cancellation = kind == Kind::Voice && echo && s.voice_processing();
    return unit;
}

// ---------------------------------------------------------------- halves

std::string Half::identity() const {
    return side_ == Side::Capture ? unit_->input_identity : unit_->output_identity;
}

bool Half::lost() {
    // The loss is remembered, so once either half has seen it both report it, and later calls
    // answer without taking the mutex or polling again.
    if (unit_->lost.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(unit_->mutex);
    if (!unit_->stream) return false;
    if (!unit_->stream->poll()) return false;
    unit_->lost.store(true, std::memory_order_release);
    return true;
}

std::shared_ptr<level::Channel> Half::controls() {
    std::lock_guard lock(unit_->mutex);
    // Without a stream the caller still gets a channel it can set and read, so it need not handle
    // null here.
    if (!unit_->stream) return std::make_shared<level::Channel>(stream::meter_window(unit_->rate));
    return (side_ == Side::Capture ? unit_->stream->capture_controls() : unit_->stream->playback_controls()).shared();
}

std::chrono::nanoseconds Half::latency() const {
    if (side_ == Side::Capture) return unit_->latency;
    // The capture half already reports the whole sum. With 12 ms in and 18 ms out it says 30 ms
    // and this half says 0, so the engine's total is 30 ms and not 60. A unit without capture
    // reports its latency here.
    return unit_->has_capture ? std::chrono::nanoseconds(0) : unit_->latency;
}

bool Half::read(std::span<std::int16_t> destination) {
    // Both halves take the same mutex, so a read and a write on one unit never overlap.
    std::lock_guard lock(unit_->mutex);
    return unit_->stream && unit_->stream->read(destination);
}

bool Half::write(std::span<const std::int16_t> samples) {
    std::lock_guard lock(unit_->mutex);
    return unit_->stream && unit_->stream->write(samples);
}

std::uint64_t Half::queued() {
    std::lock_guard lock(unit_->mutex);
    return unit_->stream ? unit_->stream->split().second.queued() : 0;
}

std::uint64_t Half::burst() {
    std::lock_guard lock(unit_->mutex);
    return unit_->stream ? unit_->stream->split().second.burst() : 0;
}

// ---------------------------------------------------------------- backend

CoreAudioBackend::CoreAudioBackend() {
    // Failing to create the monitor does not fail the backend: devices still open, but
    // poll_notice() has nothing to give.
    if (auto monitor = hal::DeviceMonitor::create()) monitor_.emplace(std::move(*monitor));
}

std::expected<std::vector<backend::RawDevice>, BackendError> CoreAudioBackend::devices() {
    auto input = hal::default_device(false);
    if (!input) return std::unexpected(refusal(input.error()));
    auto output = hal::default_device(true);
    if (!output) return std::unexpected(refusal(output.error()));
    auto list = hal::devices();
    if (!list) return std::unexpected(refusal(list.error()));
    std::vector<backend::RawDevice> out;
    out.reserve(list->size());
    for (const device::Device& d : *list) {
        // The default may be absent even when the query worked; then no row is marked. A query
        // that fails outright has already ended the listing above.
        out.push_back({identity_of(d), d.name, d.input_channels, d.output_channels, *input && **input == d.id,
                       *output && **output == d.id});
    }
    return out;
}

std::optional<backend::Notice> CoreAudioBackend::poll_notice() {
    if (!monitor_) return std::nullopt;
    auto change = monitor_->poll();
    if (!change) return std::nullopt;
    switch (*change) {
        case hal::Change::Devices: return backend::Notice::Devices;
        case hal::Change::DefaultInput: return backend::Notice::DefaultInput;
        case hal::Change::DefaultOutput: return backend::Notice::DefaultOutput;
    }
    return std::nullopt;
}

std::pair<std::expected<std::unique_ptr<backend::CaptureStream>, BackendError>,
          std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError>>
CoreAudioBackend::open_duplex(const backend::Identity& microphone, const backend::Identity& speaker,
                              std::uint64_t samples, std::uint32_t rate) {
    auto unit = open_unit(Kind::Voice, speaker, microphone, samples, rate, echo_);
    // One unit serves both directions, so one failure is reported for each of them.
    if (!unit) return {std::unexpected(unit.error()), std::unexpected(unit.error())};
    return {std::make_unique<Half>(*unit, Half::Side::Capture), std::make_unique<Half>(*unit, Half::Side::Playback)};
}

std::expected<std::unique_ptr<backend::CaptureStream>, BackendError> CoreAudioBackend::open_capture(
    const backend::Identity& microphone, std::uint64_t samples, std::uint32_t rate) {
    // Even a microphone alone opens the full voice unit, with the default loudspeaker. The
    // playback half is thrown away when the pair dies, but the capture half keeps the unit alive.
    return std::move(open_duplex(microphone, std::nullopt, samples, rate).first);
}

std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError> CoreAudioBackend::open_playback(
    const backend::Identity& speaker, std::uint64_t samples, std::uint32_t rate) {
    auto unit = open_unit(Kind::Output, speaker, std::nullopt, samples, rate, echo_);
    if (!unit) return std::unexpected(unit.error());
    return std::make_unique<Half>(*unit, Half::Side::Playback);
}

std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError> CoreAudioBackend::open_ringer(
    const backend::Identity& ringer, std::uint64_t samples, std::uint32_t rate) {
    return open_playback(ringer, samples, rate);
}

std::optional<backend::Job> CoreAudioBackend::preparation(const backend::Identity& microphone,
                                                          const backend::Identity& speaker, std::uint64_t samples,
                                                          std::uint32_t rate) {
    auto config = config_for(Kind::Voice, speaker, microphone, samples, rate, echo_);
    if (!config) return std::nullopt;
    // The job owns a copy of the configuration, so it can run on another thread later, whatever
    // happens to this backend or its settings in the meantime.
    return backend::Job([config = *config] { (void)stream::prepare(config); });
}

std::optional<backend::Job> CoreAudioBackend::release() {
    return backend::Job([] {
        // Checked when the job runs and not when it is made, because a voice unit may have been
        // opened in between and must not lose what it stands on.
        if (!stream::voice_units_open()) (void)stream::release();
    });
}

std::optional<backend::Scheduling> CoreAudioBackend::pump_scheduling() {
    using namespace std::chrono_literals;
    return std::make_shared<std::function<std::optional<backend::SchedulingGuard>()>>(
        []() -> std::optional<backend::SchedulingGuard> {
            // Nothing is requested until the returned function is called, and a refusal gives no
            // guard rather than an error.
            if (realtime::run_as_audio(20ms, 6ms, 16ms)) return backend::SchedulingGuard{};
            return std::nullopt;
        });
}

}  // namespace kelvor::coreaudio

namespace kelvor {
std::unique_ptr<backend::Backend> platform_backend() { return std::make_unique<coreaudio::CoreAudioBackend>(); }
}  // namespace kelvor

#include "kelvor-io-coreaudio/stream/stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelvor::stream {

namespace pa = platform::audio;
using status::Error;

std::atomic<std::uint32_t> VOICE_UNIT{0};
Spare SPARE;

namespace {

constexpr std::uint32_t max_frames_per_slice = 4096;

pa::StreamFormat format_for(std::uint32_t rate) {
    return {static_cast<double>(rate), pa::kFormatLinearPcm, pa::kFormatFlagSignedInteger | pa::kFormatFlagPacked,
            2, 1, 2, 1, 16, 0};
}

template <typename T>
std::expected<void, Error> set(Unit unit, std::uint32_t id, std::uint32_t scope, std::uint32_t element, const T& value,
                               const char* call) {
    if (pa::Status st = pa::unit_set_property(unit, id, scope, element, &value, sizeof value))
        return std::unexpected(Error::platform(call, st));
    return {};
}

std::expected<void, Error> check_format(Unit unit, std::uint32_t scope, std::uint32_t element, std::uint32_t rate) {
    pa::StreamFormat got{};
    std::uint32_t size = sizeof got;
    if (pa::Status st = pa::unit_get_property(unit, pa::kPropStreamFormat, scope, element, &got, &size))
        return std::unexpected(Error::platform("AudioUnitGetProperty (StreamFormat)", st));
    if (size != sizeof got) return std::unexpected(Error::platform("AudioUnitGetProperty (StreamFormat)", pa::kBadPropertySize));
    const pa::StreamFormat want = format_for(rate);
    if (std::abs(got.rate - want.rate) < 0.5 && got.format_id == want.format_id &&
        got.bytes_per_frame == want.bytes_per_frame && got.channels_per_frame == want.channels_per_frame &&
        got.bits_per_channel == want.bits_per_channel)
        return {};
    return std::unexpected(Error::platform("AudioUnitGetProperty (StreamFormat)", pa::kUnsupportedFormat));
}

std::size_t scratch_for(std::uint32_t rate) {
    return std::size_t{4096} * std::max<std::uint32_t>((rate + 7999) / 8000, 1);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

}  // namespace

std::uint32_t meter_window(std::uint32_t rate) { return rate < 1000 ? 100 : (rate / 1000) * 100; }

// ---------------------------------------------------------------- claim and spare

std::optional<Claim> Claim::take() {
    const std::uint32_t limit = pa::voice_unit_limit();
    std::uint32_t held = VOICE_UNIT.load(std::memory_order_acquire);
    do {
        if (held >= limit) return std::nullopt;
    } while (!VOICE_UNIT.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
    return Claim();
}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        if (held_) VOICE_UNIT.fetch_sub(1, std::memory_order_acq_rel);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

Claim::~Claim() {
    if (held_) VOICE_UNIT.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<Unit> Spare::keep(Unit unit) {
    std::lock_guard lock(mutex_);
    Unit before = std::exchange(kept_, unit);
    return before ? std::optional(before) : std::nullopt;
}

std::optional<Unit> Spare::take() {
    std::lock_guard lock(mutex_);
    Unit kept = std::exchange(kept_, nullptr);
    return kept ? std::optional(kept) : std::nullopt;
}

bool voice_units_open() { return VOICE_UNIT.load(std::memory_order_acquire) > 0; }

bool voice_unit_free() { return VOICE_UNIT.load(std::memory_order_acquire) < pa::voice_unit_limit(); }

// ---------------------------------------------------------------- units

std::expected<Unit, Error> new_unit(bool hal_output) {
    const pa::ComponentDescription description{
        pa::kUnitTypeOutput, hal_output ? pa::kUnitSubTypeHalOutput : pa::kUnitSubTypeVoiceProcessingIO,
        pa::kManufacturerApple, 0, 0};
    pa::Component* component = pa::find_next_component(nullptr, description);
    if (!component) return std::unexpected(Error::no_voice_unit());
    Unit unit = nullptr;
    if (pa::Status st = pa::instance_new(component, &unit))
        return std::unexpected(Error::platform("AudioComponentInstanceNew", st));
    return unit;
}

std::expected<void, Error> route(Unit unit, const StreamConfig& config, bool voice) {
    if (auto r = set(unit, pa::kPropEnableIO, pa::kUnitScopeInput, 1, std::uint32_t{voice ? 1u : 0u},
                     "AudioUnitSetProperty (EnableIO, input)");
        !r)
        return r;
    if (auto r = set(unit, pa::kPropEnableIO, pa::kUnitScopeOutput, 0, std::uint32_t{1},
                     "AudioUnitSetProperty (EnableIO, output)");
        !r)
        return r;
    struct Side {
        const DeviceChoice* choice;
        std::uint32_t element;
        const char* call;
    };
    std::vector<Side> sides{{&config.playback_device, 0, "AudioUnitSetProperty (CurrentDevice, speaker)"}};
    if (voice) sides.push_back({&config.capture_device, 1, "AudioUnitSetProperty (CurrentDevice, microphone)"});
    for (const Side& side : sides) {
        std::optional<std::uint32_t> id;
        if (const auto* direct = std::get_if<std::uint32_t>(side.choice)) {
            id = *direct;
        } else if (const auto* uid = std::get_if<std::string>(side.choice)) {
            auto found = hal::device_with_uid(*uid);
            if (!found) return std::unexpected(found.error());
            if (*found) id = (*found)->id;  // not found: the unit stays on its default device
        }
        if (!id) continue;
        if (auto r = set(unit, pa::kPropCurrentDevice, pa::kUnitScopeGlobal, side.element, *id, side.call); !r) return r;
    }
    if (voice) {
        if (auto r = set(unit, pa::kPropBypassVoiceProcessing, pa::kUnitScopeGlobal, 0,
                         std::uint32_t{config.echo_cancellation ? 0u : 1u}, "AudioUnitSetProperty (BypassVoiceProcessing)");
            !r)
            return r;
        const pa::DuckingConfiguration ducking{0, {0, 0, 0}, 10};
        (void)set(unit, pa::kPropOtherAudioDucking, pa::kUnitScopeGlobal, 0, ducking, "");
    }
    return {};
}

std::expected<std::uint32_t, Error> device_on(Unit unit, std::uint32_t element) {
    std::uint32_t id = 0;
    std::uint32_t size = sizeof id;
    if (pa::Status st = pa::unit_get_property(unit, pa::kPropCurrentDevice, pa::kUnitScopeGlobal, element, &id, &size))
        return std::unexpected(Error::platform("AudioUnitGetProperty (CurrentDevice)", st));
    if (size != sizeof id)
        return std::unexpected(Error::platform("AudioUnitGetProperty (CurrentDevice)", pa::kBadPropertySize));
    return id;
}

// ---------------------------------------------------------------- callbacks

bool silence(pa::AudioBufferList* data) {
    if (!data) return true;
    bool silent = true;
    for (std::uint32_t i = 0; i < data->count; ++i) {
        pa::AudioBuffer& b = data->buffers[i];
        if (b.data) std::memset(b.data, 0, b.byte_size);
        else if (b.byte_size != 0) silent = false;
    }
    return silent;
}

namespace {
void mark_silent(pa::AudioBufferList* data, std::uint32_t* action_flags) {
    if (silence(data) && action_flags) *action_flags |= pa::kRenderActionOutputIsSilence;
}
}  // namespace

pa::Status play(void* context, std::uint32_t* action_flags, const pa::TimeStamp*, std::uint32_t, std::uint32_t frames,
                pa::AudioBufferList* data) {
    auto* shared = static_cast<Shared*>(context);
    if (!shared) return 0;
    if (!shared->gate.try_enter()) {
        mark_silent(data, action_flags);
        return 0;
    }
    if (!data) {
        if (action_flags) *action_flags |= pa::kRenderActionOutputIsSilence;
        shared->gate.leave();
        return 0;
    }
    const std::uint32_t n = data->count == 1 && data->buffers[0].data ? std::min(frames, data->buffers[0].byte_size / 2) : 0;
    if (n == 0) {
        mark_silent(data, action_flags);
        shared->gate.leave();
        return 0;
    }
    std::uint64_t seen = shared->burst.load(std::memory_order_relaxed);
    while (seen < n && !shared->burst.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    std::span<std::int16_t> out(static_cast<std::int16_t*>(data->buffers[0].data), n);
    const std::size_t got = shared->playback_ring.read(out);
    shared->playback_controls.channel().apply(out.first(got), n);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0);
    shared->played.fetch_add(got, std::memory_order_relaxed);
    shared->starved.fetch_add(n - got, std::memory_order_relaxed);
    if (got == 0) mark_silent(data, action_flags);
    shared->gate.leave();
    return 0;
}

pa::Status record(void* context, std::uint32_t* action_flags, const pa::TimeStamp* time, std::uint32_t bus,
                  std::uint32_t frames, pa::AudioBufferList*) {
    auto* shared = static_cast<Shared*>(context);
    if (!shared) return 0;
    if (!shared->gate.try_enter()) return 0;
    if (frames == 0) {
        shared->gate.leave();
        return 0;
    }
    if (frames > shared->scratch.size()) {
        shared->oversized.fetch_add(1, std::memory_order_relaxed);
        shared->gate.leave();
        return 0;
    }
    pa::AudioBufferList list{1, {{1, frames * 2, shared->scratch.data()}}};
    if (pa::unit_render(shared->unit, action_flags, time, bus, frames, &list) != pa::kNoError) {
        shared->render_failures.fetch_add(1, std::memory_order_relaxed);
        shared->gate.leave();
        return 0;
    }
    const std::uint32_t n = std::min(frames, list.buffers[0].byte_size / 2);
    std::span<std::int16_t> samples(shared->scratch.data(), n);
    shared->capture_controls.channel().apply(samples, n);
    const std::size_t written = shared->capture_ring.write(samples);
    shared->captured.fetch_add(written, std::memory_order_relaxed);
    shared->capture_overflow.fetch_add(n - written, std::memory_order_relaxed);
    shared->gate.leave();
    return 0;
}

// ---------------------------------------------------------------- stream

struct Stream::State {
    StreamConfig config;
    std::optional<std::uint32_t> playback_device;
    std::optional<std::uint32_t> capture_device;
    latency::RenderDelay delay;
    std::shared_ptr<Shared> shared;
    level::Controls capture_controls;
    level::Controls playback_controls;
    Unit unit = nullptr;
    std::uint32_t rate = 0;
    std::uint32_t frame = 0;
    std::optional<Claim> claim;
    bool torn_down = false;
    bool leaked = false;
    bool may_keep_as_spare = false;
    RunState run = RunState::Stopped;
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;

Stream::~Stream() {
    if (!state_) return;
    (void)teardown();
    if (state_->leaked) {
        hal::keep_forever(state_->shared);
        if (state_->claim) state_->claim->forget();
    }
}

std::expected<Stream, Error> Stream::open(const StreamConfig& config) {
    const std::uint32_t window = meter_window(config.rate);
    return open_with(config, level::Controls(window), level::Controls(window));
}

std::expected<Stream, Error> Stream::open_with(const StreamConfig& config, level::Controls capture,
                                               level::Controls playback) {
    const bool voice = !config.hal_output;
    for (int attempt = 0;; ++attempt) {
        auto st = std::make_unique<State>(State{config, {}, {}, {}, nullptr, capture, playback, nullptr, 0, 0, std::nullopt, false, false, false, RunState::Stopped});
        bool from_spare = false;
        if (voice) {
            st->claim = Claim::take();
            if (!st->claim) return std::unexpected(Error::voice_unit_busy());
            if (auto kept = attempt == 0 ? SPARE.take() : std::nullopt) {
                st->unit = *kept;
                from_spare = true;
            }
        }
        if (!st->unit) {
            auto unit = new_unit(config.hal_output);
            if (!unit) return std::unexpected(unit.error());  // the claim goes with st
            st->unit = *unit;
        }
        const std::uint32_t window = meter_window(config.rate);
        capture.channel().set_window(window);
        playback.channel().set_window(window);
        const std::uint64_t depth = std::max<std::uint64_t>(config.depth, 2);
        const std::size_t scratch = scratch_for(config.rate);
        const std::uint64_t two_frames = saturating_mul(config.frame, 2);
        const std::uint64_t floor =
            two_frames > std::numeric_limits<std::uint64_t>::max() - scratch ? std::numeric_limits<std::uint64_t>::max()
                                                                              : scratch + two_frames;
        const std::uint64_t request = std::max(saturating_mul(config.frame, depth), floor);
        st->shared = std::make_shared<Shared>(request, scratch, capture, playback, st->unit);
        st->rate = config.rate;
        st->frame = config.frame;
        st->may_keep_as_spare = true;

        Stream stream(std::move(st));
        State& s = *stream.state_;
        auto built = [&]() -> std::expected<void, Error> {
            if (auto r = route(s.unit, config, voice); !r) return r;
            if (auto r = set(s.unit, pa::kPropMaximumFramesPerSlice, pa::kUnitScopeGlobal, 0, max_frames_per_slice,
                             "AudioUnitSetProperty (MaximumFramesPerSlice)");
                !r)
                return r;
            const pa::StreamFormat format = format_for(config.rate);
            if (voice) {
                if (auto r = set(s.unit, pa::kPropStreamFormat, pa::kUnitScopeOutput, 1, format,
                                 "AudioUnitSetProperty (StreamFormat, capture)");
                    !r)
                    return r;
            }
            if (auto r = set(s.unit, pa::kPropStreamFormat, pa::kUnitScopeInput, 0, format,
                             "AudioUnitSetProperty (StreamFormat, playback)");
                !r)
                return r;
            const pa::RenderCallback render{play, s.shared.get()};
            if (auto r = set(s.unit, pa::kPropSetRenderCallback, pa::kUnitScopeInput, 0, render,
                             "AudioUnitSetProperty (SetRenderCallback)");
                !r)
                return r;
            if (voice) {
                const pa::RenderCallback input{record, s.shared.get()};
                if (auto r = set(s.unit, pa::kPropSetInputCallback, pa::kUnitScopeGlobal, 0, input,
                                 "AudioUnitSetProperty (SetInputCallback)");
                    !r)
                    return r;
            }
            if (pa::Status code = pa::unit_initialize(s.unit))
                return std::unexpected(Error::platform("AudioUnitInitialize", code));
            return voice ? check_format(s.unit, pa::kUnitScopeOutput, 1, config.rate)
                         : check_format(s.unit, pa::kUnitScopeInput, 0, config.rate);
        }();
        if (built) {
            if (auto id = device_on(s.unit, 0); id && *id != 0) s.playback_device = *id;
            if (voice) {
                if (auto id = device_on(s.unit, 1); id && *id != 0) s.capture_device = *id;
            }
            if (s.playback_device) s.delay.playback = hal::latency(*s.playback_device, true);
            if (s.capture_device) s.delay.capture = hal::latency(*s.capture_device, false);
            s.may_keep_as_spare = true;
            return stream;
        }
        if (!from_spare) return std::unexpected(built.error());
        // The kept unit did not take the configuration: dispose it and start over
        // with a new unit.
        s.may_keep_as_spare = false;
        if (auto down = stream.teardown(); !down && down.error().kind == Error::Kind::CallbackStuck)
            return std::unexpected(down.error());
    }
}

std::expected<void, Error> Stream::start() {
    State& s = *state_;
    if (s.run == RunState::Running) return {};
    if (s.torn_down) return std::unexpected(Error::platform("AudioOutputUnitStart", pa::kUninitialized));
    if (pa::Status st = pa::output_unit_start(s.unit)) return std::unexpected(Error::platform("AudioOutputUnitStart", st));
    s.run = RunState::Running;
    return {};
}

bool Stream::poll() {
    State& s = *state_;
    if (s.run != RunState::Running) return false;
    for (const auto& device : {s.playback_device, s.capture_device}) {
        if (!device) continue;
        auto alive = hal::property_value(*device, {pa::kDeviceIsAlive, pa::kScopeGlobal, pa::kElementMain},
                                         "AudioObjectGetPropertyData (DeviceIsAlive)");
        if (alive && *alive != 0) continue;
        (void)pa::output_unit_stop(s.unit);
        s.run = RunState::Lost;
        s.capture_controls.channel().quiet();
        s.playback_controls.channel().quiet();
        return true;
    }
    return false;
}

bool Stream::read(std::span<std::int16_t> frame) { return state_->shared->capture_ring.read_frame(frame); }
bool Stream::write(std::span<const std::int16_t> frame) { return state_->shared->playback_ring.write_frame(frame); }

std::pair<Capture, Playback> Stream::split() const { return {Capture(state_->shared), Playback(state_->shared)}; }

std::expected<std::uint32_t, Error> Stream::device() const { return device_on(state_->unit, 0); }
std::expected<std::uint32_t, Error> Stream::capture_device() const { return device_on(state_->unit, 1); }
std::optional<std::uint32_t> Stream::playback_device_id() const { return state_->playback_device; }
std::optional<std::uint32_t> Stream::capture_device_id() const { return state_->capture_device; }
std::chrono::nanoseconds Stream::latency() const { return state_->delay.total(); }
const latency::RenderDelay& Stream::render_delay() const { return state_->delay; }
level::Controls Stream::capture_controls() const { return state_->capture_controls; }
level::Controls Stream::playback_controls() const { return state_->playback_controls; }
RunState Stream::run_state() const { return state_->run; }
const StreamConfig& Stream::config() const { return state_->config; }
std::uint64_t Stream::ring_capacity() const { return state_->shared->capture_ring.capacity(); }
std::size_t Stream::scratch_samples() const { return state_->shared->scratch.size(); }
bool Stream::leaked() const { return state_->leaked; }

bool Stream::voice_processing() const {
    const State& s = *state_;
    if (s.config.hal_output || !s.config.echo_cancellation || !s.unit) return false;
    // A layer without voice processing of its own reads as bypassed whatever was set.
    std::uint32_t bypassed = 0;
    std::uint32_t size = sizeof bypassed;
    if (pa::unit_get_property(s.unit, pa::kPropBypassVoiceProcessing, pa::kUnitScopeGlobal, 0, &bypassed, &size) !=
            pa::kNoError ||
        size != sizeof bypassed)
        return true;
    return bypassed == 0;
}

Counters Stream::counters() const {
    const Shared& sh = *state_->shared;
    return {sh.captured.load(), sh.capture_overflow.load(), sh.played.load(),
            sh.starved.load(),  sh.render_failures.load(),  sh.oversized.load()};
}

std::expected<void, Error> Stream::close() { return teardown(); }

std::expected<void, Error> Stream::teardown() {
    State& s = *state_;
    if (s.torn_down) return {};
    s.torn_down = true;
    const RunState was = s.run;
    s.run = RunState::Stopped;
    s.shared->gate.close();
    const pa::Status stopped = pa::output_unit_stop(s.unit);
    if (!s.shared->gate.drained(gate::Gate::teardown_timeout)) {
        s.leaked = true;
        return std::unexpected(Error::callback_stuck(2000));
    }
    const pa::Status uninitialized = pa::unit_uninitialize(s.unit);
    pa::Status disposed = pa::kNoError;
    if (uninitialized != pa::kNoError || was == RunState::Lost || s.config.hal_output || !s.may_keep_as_spare) {
        disposed = pa::instance_dispose(s.unit);
    } else if (auto before = SPARE.keep(s.unit)) {
        disposed = pa::instance_dispose(*before);
    }
    s.unit = nullptr;
    s.claim.reset();
    if (stopped) return std::unexpected(Error::platform("AudioOutputUnitStop", stopped));
    if (uninitialized) return std::unexpected(Error::platform("AudioUnitUninitialize", uninitialized));
    if (disposed) return std::unexpected(Error::platform("AudioComponentInstanceDispose", disposed));
    return {};
}

// ---------------------------------------------------------------- spare unit jobs

std::expected<bool, Error> prepare(const StreamConfig& config) {
    if (config.hal_output) return false;
    auto claim = Claim::take();
    if (!claim) return false;
    Unit unit = nullptr;
    if (auto kept = SPARE.take()) {
        unit = *kept;
    } else {
        auto made = new_unit(false);
        if (!made) return std::unexpected(made.error());
        unit = *made;
    }
    if (auto routed = route(unit, config, true); !routed) {
        (void)pa::instance_dispose(unit);
        return std::unexpected(routed.error());
    }
    if (auto before = SPARE.keep(unit)) (void)pa::instance_dispose(*before);
    return true;
}

std::expected<bool, Error> release() {
    if (voice_units_open()) return false;
    auto claim = Claim::take();
    if (!claim) return false;
    auto kept = SPARE.take();
    if (!kept) return false;
    if (pa::Status st = pa::instance_dispose(*kept))
        return std::unexpected(Error::platform("AudioComponentInstanceDispose", st));
    return true;
}

}  // namespace kelvor::stream

namespace kelvor::realtime {

namespace pa = platform::audio;

std::optional<std::pair<std::uint32_t, std::uint32_t>> timebase_info() {
    std::uint32_t numer = 0, denom = 0;
    if (pa::timebase_info(&numer, &denom) != pa::kNoError || numer == 0 || denom == 0) return std::nullopt;
    return std::pair(numer, denom);
}

std::expected<void, status::Error> run_as_audio(std::chrono::nanoseconds period, std::chrono::nanoseconds computation,
                                                std::chrono::nanoseconds constraint) {
    const auto base = timebase_info();
    if (!base) return std::unexpected(status::Error::platform("mach_timebase_info", -1));
    const auto units = [&](std::chrono::nanoseconds d) {
        const unsigned __int128 n =
            static_cast<unsigned __int128>(std::max<std::int64_t>(d.count(), 0)) * base->second / base->first;
        return static_cast<std::uint32_t>(std::min<unsigned __int128>(n, 0xFFFFFFFFu));
    };
    if (pa::Status st = pa::set_time_constraint_policy(units(period), units(computation), units(constraint), true))
        return std::unexpected(status::Error::platform("thread_policy_set", st));
    return {};
}

}  // namespace kelvor::realtime

/*
 * Converts between the engine's plain integers and records and the optionals, doubles and strings
 * the binding offers. A stack in device mode hands out an AudioDevices, which keeps only a pointer
 * to that stack and asks it for its handle on every operation, so no device, gain or mute state is
 * cached here. The stack must therefore outlive the objects made from it. Small helpers at the top
 * do the conversions, so the operations for all calls and those for one call share the same scales
 * and the same meaning of 0.
 */
#include "binding/media/audio_devices.hpp"

#include <cmath>
#include <limits>

#include "binding/calls/call.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/constants.hpp"
#include "binding/c/error.hpp"
#include "binding/statics/media_statics.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "binding/c/utf8_text.hpp"

namespace {

constexpr std::size_t nameBytes = 256;

// An id of 0 stands for no device, so it becomes an empty optional; `select` makes the opposite
// conversion with `value_or(0)`.
std::optional<std::uint32_t> deviceId(std::uint32_t raw) {
    return raw == 0 ? std::nullopt : std::optional(raw);
}

std::uint32_t number(KelvorAudioDirection d) { return static_cast<std::uint32_t>(d); }
std::uint32_t number(KelvorAudioRole r) { return static_cast<std::uint32_t>(r); }

// Undoes `gainSteps`: 256 steps read as 1.0 and 384 as 1.5.
double fromSteps(std::uint32_t steps) { return static_cast<double>(steps) / 256.0; }
double fromPeak(std::uint32_t peak) { return static_cast<double>(peak) / 32767.0; }

// `reported` may exceed what the buffer holds, so the length is also bounded by `capacity - 1`.
// With a capacity of 256, a report of 6 gives a 5-byte name; a report of 0 or 1 gives an empty
// one, and the test keeps `reported - 1` from wrapping round at 0.
KelvorAudioDevice deviceFrom(const kelvor_audio_device_t& r, const char* name, std::size_t capacity,
                             std::size_t reported) {
    KelvorAudioDevice d;
    d.id = r.id;
    // The reported length counts the NUL.
    const std::size_t length = reported > 1 ? std::min(reported - 1, capacity - 1) : 0;
    d.name = kelvor_repaired_utf8(name, length);
    d.inputChannels = static_cast<int>(r.input_channels);
    d.outputChannels = static_cast<int>(r.output_channels);
    d.isDefaultInput = r.default_input != 0;
    d.isDefaultOutput = r.default_output != 0;
    d.isPresent = r.present != 0;
    return d;
}

}  // namespace

AudioMode AudioMode::platformDefault() {
    try {
        // Asking for the capabilities may throw; the empty handler below turns that into the same
        // answer as a missing feature bit, so choosing a default mode does not fail with a
        // standard exception.
        if ((Kelvor::capabilities().features & Kelvor::featureAudioDevice) != 0) return device();
    } catch (const std::exception&) {
    }
    return application();
}

// The mode is checked here once; the AudioDevices methods do not check it again.
std::optional<AudioDevices> KelvorStack::audio() {
    if (audioMode() != KelvorStackOptions::Audio::device) return std::nullopt;
    return AudioDevices(*this);
}

std::uint64_t AudioDevices::handle() const { return stack_->handle(); }

std::uint32_t AudioDevices::gainSteps(double gain) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (!(gain > 0)) return 0;
    const double steps = std::round(gain * 256.0);
    constexpr double top = std::numeric_limits<std::uint32_t>::max();
    // The cap is tested before the cast because converting a double beyond the integer's range is
    // undefined; infinity ends here too. In range, 1.0 gives 256 and 0.3 gives 76.8, rounded to
    // 77, which `fromSteps` reads as 0.30078125. A tiny gain such as 0.001 rounds to 0 and so is
    // silence.
    return steps >= top ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(steps);
}

std::vector<KelvorAudioDevice> AudioDevices::refresh() {
    (void)Kelvor::audioRefresh(handle());
    return devices();
}

std::vector<KelvorAudioDevice> AudioDevices::devices() {
    // The count is read once, before the loop. If a later row throws, `out` is discarded with the
    // rows already gathered, so a caller does not see a partial list.
    const auto count = Kelvor::audioDeviceCount(handle());
    std::vector<KelvorAudioDevice> out;
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        kelvor_audio_device_t record{};
        std::vector<char> name(nameBytes, '\0');
        std::size_t reported = 0;
        try {
            Kelvor::audioDeviceAt(handle(), i, record, name, reported);
        } catch (const KelvorError& error) {
            // A long name: asked once more with exactly the room it needs.
            if (error.status() != KelvorStatus::bufferTooSmall || reported <= name.size()) throw;
            name.assign(reported, '\0');
            // With 300 bytes reported, the second buffer has 300 bytes and the name 299. An error
            // from this second request leaves the function, as there is no further attempt.
            Kelvor::audioDeviceAt(handle(), i, record, name, reported);
        }
        out.push_back(deviceFrom(record, name.data(), name.size(), reported));
    }
    return out;
}

void AudioDevices::select(std::optional<std::uint32_t> device, KelvorAudioRole role) {
    Kelvor::audioSelect(handle(), number(role), device.value_or(0));
}

// Only the id is used, so a device row listed earlier can be passed even if its other fields have
// changed since. The conditional yields an optional id, which picks the overload above rather than
// this one.
void AudioDevices::select(const std::optional<KelvorAudioDevice>& device, KelvorAudioRole role) {
    select(device ? std::optional(device->id) : std::nullopt, role);
}

AudioSelection AudioDevices::selection(KelvorAudioRole role) {
    const auto raw = Kelvor::audioSelection(handle(), number(role));
    return AudioSelection{deviceId(raw.selected), deviceId(raw.running)};
}

// The gain is rounded to a step before it is sent, so compare a gain read back with some
// tolerance.
void AudioDevices::setGain(double gain, KelvorAudioDirection direction) {
    Kelvor::audioSetGain(handle(), number(direction), gainSteps(gain));
}

double AudioDevices::gain(KelvorAudioDirection direction) {
    return fromSteps(Kelvor::audioGain(handle(), number(direction)));
}

void AudioDevices::setMuted(bool muted, KelvorAudioDirection direction) {
    Kelvor::audioSetMuted(handle(), number(direction), muted ? 1u : 0u);
}

bool AudioDevices::isMuted(KelvorAudioDirection direction) {
    return Kelvor::audioMuted(handle(), number(direction)) != 0;
}

double AudioDevices::level(KelvorAudioDirection direction) {
    return fromPeak(Kelvor::audioLevel(handle(), number(direction)));
}

void AudioDevices::setSystemEchoCancellation(bool on) {
    // A toggle: 1 on, 2 off (0 would mean "leave as it is").
    Kelvor::audioSetSystemEchoCancellation(handle(), on ? 1u : 2u);
}

void AudioDevices::setGain(double gain, KelvorAudioDirection direction, const Kelvor::Call& call) {
    Kelvor::audioCallSetGain(handle(), call.handle(), number(direction), gainSteps(gain));
}

double AudioDevices::gain(KelvorAudioDirection direction, const Kelvor::Call& call) {
    return fromSteps(Kelvor::audioCallGain(handle(), call.handle(), number(direction)));
}

void AudioDevices::setMuted(bool muted, KelvorAudioDirection direction, const Kelvor::Call& call) {
    Kelvor::audioCallSetMuted(handle(), call.handle(), number(direction), muted ? 1u : 0u);
}

bool AudioDevices::isMuted(KelvorAudioDirection direction, const Kelvor::Call& call) {
    return Kelvor::audioCallMuted(handle(), call.handle(), number(direction)) != 0;
}

double AudioDevices::level(KelvorAudioDirection direction, const Kelvor::Call& call) {
    return fromPeak(Kelvor::audioCallLevel(handle(), call.handle(), number(direction)));
}

void AudioDevices::activate() { Kelvor::audioActivate(handle()); }

void AudioDevices::deactivate() { Kelvor::audioDeactivate(handle()); }

void AudioDevices::ring(std::span<const std::int16_t> samples, std::uint32_t sampleRate, bool looped) {
    Kelvor::audioRing(handle(), samples, sampleRate, looped ? 1u : 0u);
}

void AudioDevices::stopRinging() { Kelvor::audioStopRinging(handle()); }

// The three device ids go through `deviceId`, so a role without a device is empty rather than 0;
// the rates and the delay are copied as the engine gives them.
AudioStatus AudioDevices::status() {
    const auto r = Kelvor::audioInfo(handle());
    AudioStatus s;
    s.isActive = r.active != 0;
    s.systemEchoCancellation = r.system_echo_cancellation != 0;
    s.renderDelayMs = r.render_delay_ms;
    s.microphoneRateHz = r.microphone_rate_hz;
    s.speakerRateHz = r.speaker_rate_hz;
    s.microphone = deviceId(r.microphone);
    s.speaker = deviceId(r.speaker);
    s.ringer = deviceId(r.ringer);
    return s;
}

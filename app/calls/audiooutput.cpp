#include "calls/audiooutput.hpp"

#include "audio/audio.hpp"
#include "calls/audiodevices.hpp"

#include <cstring>

namespace pa = platform::audio;

namespace {

pa::Status render(void* context, std::uint32_t* flags, const pa::TimeStamp*, std::uint32_t, std::uint32_t frames,
                  pa::AudioBufferList* data) {
    if (!data || data->count == 0 || !data->buffers[0].data) return pa::kNoError;
    auto* samples = static_cast<std::int16_t*>(data->buffers[0].data);
    const std::uint32_t room = data->buffers[0].byte_size / sizeof(std::int16_t);
    const std::uint32_t n = frames < room ? frames : room;
    const auto* callback = static_cast<const AudioOutput::Callback*>(context);
    const bool sounded = callback->fill && callback->fill(callback->context, samples, n);
    if (!sounded) {
        std::memset(samples, 0, std::size_t{n} * sizeof(std::int16_t));
        if (flags) *flags |= pa::kRenderActionOutputIsSilence;
    }
    return pa::kNoError;
}

template <class T>
pa::Status set(void* unit, std::uint32_t id, std::uint32_t scope, std::uint32_t element, const T& value) {
    return pa::unit_set_property(static_cast<pa::Unit*>(unit), id, scope, element, &value, sizeof value);
}

QString failed(const char* what, pa::Status status) {
    return QString::fromLatin1(what) + QStringLiteral(" failed (status %1)").arg(status);
}

}  // namespace

std::expected<std::unique_ptr<AudioOutput>, QString> AudioOutput::start(std::optional<int> device, double rate,
                                                                         Fill fill, void* context) {
    std::unique_ptr<AudioOutput> out(new AudioOutput());
    const pa::ComponentDescription description{pa::kUnitTypeOutput, pa::kUnitSubTypeHalOutput, pa::kManufacturerApple,
                                               0, 0};
    pa::Component* component = pa::find_next_component(nullptr, description);
    if (!component) return std::unexpected(QStringLiteral("no output unit on this system"));
    pa::Unit* unit = nullptr;
    if (const pa::Status st = pa::instance_new(component, &unit)) return std::unexpected(failed("opening the output", st));
    out->unit_ = unit;
    if (const pa::Status st = set(unit, pa::kPropEnableIO, pa::kUnitScopeInput, 1, std::uint32_t{0}))
        return std::unexpected(failed("disabling input", st));
    if (const pa::Status st = set(unit, pa::kPropEnableIO, pa::kUnitScopeOutput, 0, std::uint32_t{1}))
        return std::unexpected(failed("enabling output", st));
    if (device) {
        if (const pa::Status st = set(unit, pa::kPropCurrentDevice, pa::kUnitScopeGlobal, 0,
                                      static_cast<std::uint32_t>(*device)))
            return std::unexpected(failed("choosing the device", st));
        out->device_ = device;
    }
    const pa::StreamFormat format{rate, pa::kFormatLinearPcm, pa::kFormatFlagSignedInteger | pa::kFormatFlagPacked,
                                  2, 1, 2, 1, 16, 0};
    if (const pa::Status st = set(unit, pa::kPropStreamFormat, pa::kUnitScopeInput, 0, format))
        return std::unexpected(failed("setting the format", st));
    out->callback_ = std::make_unique<Callback>(Callback{fill, context});
    const pa::RenderCallback callback{&render, out->callback_.get()};
    if (const pa::Status st = set(unit, pa::kPropSetRenderCallback, pa::kUnitScopeInput, 0, callback))
        return std::unexpected(failed("installing the render callback", st));
    if (const pa::Status st = pa::unit_initialize(unit)) return std::unexpected(failed("initializing the output", st));
    out->initialized_ = true;
    if (!device) {
        std::uint32_t id = 0;
        std::uint32_t size = sizeof id;
        if (pa::unit_get_property(unit, pa::kPropCurrentDevice, pa::kUnitScopeGlobal, 0, &id, &size) == pa::kNoError &&
            size == sizeof id && id != 0)
            out->device_ = static_cast<int>(id);
    }
    if (const pa::Status st = pa::output_unit_start(unit)) return std::unexpected(failed("starting the output", st));
    out->started_ = true;
    return out;
}

AudioOutput::~AudioOutput() {
    auto* unit = static_cast<pa::Unit*>(unit_);
    if (!unit) return;
    if (started_) pa::output_unit_stop(unit);
    if (initialized_) pa::unit_uninitialize(unit);
    pa::instance_dispose(unit);
}

std::optional<int> outputDeviceId(const QString& name) {
    if (name.isEmpty()) return std::nullopt;
    const auto devices = readSystemAudioDevices();
    if (!devices) return std::nullopt;
    for (const auto& d : *devices)
        if (d.isPresent && d.outputChannels > 0 && d.name == name) return d.id;
    return std::nullopt;
}

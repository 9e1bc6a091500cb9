#include "calls/audiodevices.hpp"

#include "audio/audio.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace pa = platform::audio;

namespace {

pa::PropertyAddress global(std::uint32_t selector) { return {selector, pa::kScopeGlobal, pa::kElementMain}; }

std::optional<std::uint32_t> word(pa::ObjectId object, const pa::PropertyAddress& address) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    if (pa::get_property_data(object, address, &size, &value) != pa::kNoError || size != sizeof value)
        return std::nullopt;
    return value;
}

// Most names fit the first buffer; a longer one is read again into one of the size the
// layer says it needs.
QString name(pa::ObjectId device) {
    const pa::Value* value = nullptr;
    std::uint32_t size = sizeof value;
    if (pa::get_property_data(device, global(pa::kName), &size, &value) != pa::kNoError || size != sizeof value ||
        !value)
        return {};
    QString out;
    if (pa::value_type(value) == pa::ValueType::Text) {
        std::array<char, 128> first{};
        if (pa::text_get_utf8(value, first.data(), first.size())) {
            out = QString::fromUtf8(first.data());
        } else {
            std::string second(pa::text_max_utf8_size(value) + 1, '\0');
            if (pa::text_get_utf8(value, second.data(), second.size())) out = QString::fromUtf8(second.c_str());
        }
    }
    pa::value_release(value);
    return out;
}

int channels(pa::ObjectId device, std::uint32_t scope) {
    const pa::PropertyAddress address{pa::kStreamConfiguration, scope, pa::kElementMain};
    std::uint32_t size = 0;
    if (pa::get_property_data_size(device, address, &size) != pa::kNoError || size < sizeof(std::uint32_t)) return 0;
    // A device lists a handful of streams; a size beyond any real one is not read.
    if (size > 64 * 1024) return 0;
    std::vector<std::uint64_t> words((size + 7) / 8);
    if (pa::get_property_data(device, address, &size, words.data()) != pa::kNoError || size < sizeof(std::uint32_t))
        return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
    std::uint32_t count = 0;
    std::memcpy(&count, bytes, sizeof count);
    const std::size_t first = offsetof(pa::AudioBufferList, buffers);
    long long total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = first + std::size_t{i} * sizeof(pa::AudioBuffer);
        if (at + sizeof(pa::AudioBuffer) > size) break;
        pa::AudioBuffer buffer;
        std::memcpy(&buffer, bytes + at, sizeof buffer);
        total += buffer.channels;
    }
    return static_cast<int>(std::min<long long>(total, 1 << 16));
}

}  // namespace

std::expected<std::vector<SystemAudioDevice>, QString> readSystemAudioDevices() {
    const pa::PropertyAddress address = global(pa::kDevices);
    std::uint32_t size = 0;
    if (const pa::Status status = pa::get_property_data_size(pa::kSystemObject, address, &size))
        return std::unexpected(QStringLiteral("the device list size could not be read (%1)").arg(status));
    std::vector<pa::ObjectId> ids(std::min<std::uint32_t>(size, 4096 * sizeof(pa::ObjectId)) / sizeof(pa::ObjectId));
    size = static_cast<std::uint32_t>(ids.size() * sizeof(pa::ObjectId));
    if (!ids.empty()) {
        if (const pa::Status status = pa::get_property_data(pa::kSystemObject, address, &size, ids.data()))
            return std::unexpected(QStringLiteral("the device list could not be read (%1)").arg(status));
        ids.resize(size / sizeof(pa::ObjectId));
    }
    const auto defaultInput = word(pa::kSystemObject, global(pa::kDefaultInputDevice));
    const auto defaultOutput = word(pa::kSystemObject, global(pa::kDefaultOutputDevice));
    std::vector<SystemAudioDevice> devices;
    for (const pa::ObjectId id : ids) {
        SystemAudioDevice d;
        d.id = static_cast<int>(id);
        d.name = name(id);
        d.inputChannels = channels(id, pa::kScopeInput);
        d.outputChannels = channels(id, pa::kScopeOutput);
        d.isDefaultInput = defaultInput && *defaultInput == id;
        d.isDefaultOutput = defaultOutput && *defaultOutput == id;
        d.isPresent = word(id, global(pa::kDeviceIsAlive)).value_or(1) != 0;
        d.transport = word(id, global(pa::kTransportType)).value_or(0);
        devices.push_back(std::move(d));
    }
    return devices;
}

QStringList virtualAudioDeviceNames(const std::vector<SystemAudioDevice>& devices) {
    QStringList names;
    for (const auto& d : devices)
        if ((d.transport == pa::fourcc("virt") || d.transport == pa::fourcc("airp")) && !d.name.isEmpty())
            names << d.name;
    return names;
}

QList<AudioDevice> defaultFirst(QList<AudioDevice> devices, std::optional<int> defaultId) {
    if (!defaultId) return devices;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (devices[i].id != *defaultId) continue;
        devices.move(i, 0);
        break;
    }
    return devices;
}

std::optional<AudioDevice> firstReal(const QList<AudioDevice>& devices, const QStringList& virtualNames) {
    for (const auto& d : devices) {
        if (virtualNames.contains(d.name)) continue;
        bool cutVirtual = false;
        if (d.name.size() >= 63)
            for (const auto& v : virtualNames) cutVirtual = cutVirtual || v.startsWith(d.name);
        if (!cutVirtual) return d;
    }
    if (devices.isEmpty()) return std::nullopt;
    return devices.first();
}

double volumeGain(int percent) {
    // Through single precision, as the volume sliders hand it over.
    const double p = static_cast<double>(static_cast<float>(percent) / 100.0f) * 100.0;
    if (p <= 0) return 0.0;
    if (p >= 100) return 4.0;
    if (p <= 50) return p / 50.0;
    return (p - 50.0) * 0.06 + 1.0;
}

std::uint32_t engineGainUnits(double gain) {
    if (!(gain > 0)) return 0;
    if (gain >= 16.0) return 16 * 256;
    return static_cast<std::uint32_t>(std::lround(gain * 256.0));
}

#include "kelvor-io-coreaudio/hal/hal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>

namespace kelvor::hal {

namespace pa = platform::audio;

namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

PropertyAddress global(std::uint32_t selector) { return {selector, pa::kScopeGlobal, pa::kElementMain}; }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > u32_max - b ? u32_max : a + b; }

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Never fails: an unreadable value is absent.
std::optional<std::uint32_t> frames(std::uint32_t object, std::uint32_t selector, std::uint32_t scope) {
    auto v = property_value(object, {selector, scope, pa::kElementMain}, "AudioObjectGetPropertyData (frames)");
    return v ? std::optional(*v) : std::nullopt;
}

bool is_private_aggregate(std::uint32_t id) {
    auto transport = property_value(id, global(pa::kTransportType), "AudioObjectGetPropertyData (TransportType)");
    if (!transport || *transport != pa::kTransportAggregate) return false;
    auto composition =
        property_pointer(id, global(pa::kAggregateComposition), "AudioObjectGetPropertyData (AggregateComposition)");
    if (!composition || !*composition) return false;
    bool result = false;
    if (const pa::Value* v = pa::dictionary_get(*composition, "private")) {
        std::int32_t n = 0;
        if (pa::value_type(v) == pa::ValueType::Boolean) result = pa::boolean_value(v);
        else if (pa::value_type(v) == pa::ValueType::Number && pa::number_i32(v, &n)) result = n != 0;
    }
    pa::value_release(*composition);
    return result;
}

}  // namespace

std::expected<std::uint32_t, status::Error> property_value(std::uint32_t object, const PropertyAddress& address,
                                                           const char* call) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    const pa::Status st = pa::get_property_data(object, address, &size, &value);
    if (st != pa::kNoError) return std::unexpected(status::Error::platform(call, st));
    if (size != sizeof value) return std::unexpected(status::Error::platform(call, pa::kBadPropertySize));
    return value;
}

std::expected<const pa::Value*, status::Error> property_pointer(std::uint32_t object, const PropertyAddress& address,
                                                                const char* call) {
    const pa::Value* value = nullptr;
    std::uint32_t size = sizeof value;
    const pa::Status st = pa::get_property_data(object, address, &size, &value);
    if (st != pa::kNoError) return std::unexpected(status::Error::platform(call, st));
    if (size != sizeof value) return std::unexpected(status::Error::platform(call, pa::kBadPropertySize));
    return value;
}

std::expected<std::optional<std::uint32_t>, status::Error> default_device(bool output) {
    auto id = property_value(pa::kSystemObject, global(output ? pa::kDefaultOutputDevice : pa::kDefaultInputDevice),
                             "AudioObjectGetPropertyData (DefaultDevice)");
    if (!id) return std::unexpected(id.error());
    return *id == 0 ? std::nullopt : std::optional(*id);
}

std::expected<std::optional<std::string>, status::Error> text(std::uint32_t object, std::uint32_t selector) {
    auto value = property_pointer(object, global(selector), "AudioObjectGetPropertyData (name)");
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<std::string>();
    std::string buffer(pa::text_max_utf8_size(*value) + 1, '\0');
    std::optional<std::string> out;
    if (pa::text_get_utf8(*value, buffer.data(), buffer.size())) {
        buffer.resize(buffer.find('\0'));
        if (valid_utf8(buffer)) out = std::move(buffer);
    }
    pa::value_release(*value);
    return out;
}

std::vector<std::uint32_t> buffers(std::uint32_t device, std::uint32_t scope) {
    const PropertyAddress address{pa::kStreamConfiguration, scope, pa::kElementMain};
    std::uint32_t size = 0;
    if (pa::get_property_data_size(device, address, &size) != pa::kNoError || size < sizeof(std::uint32_t)) return {};
    std::vector<std::uint64_t> words((size + 7) / 8);
    if (pa::get_property_data(device, address, &size, words.data()) != pa::kNoError) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
    const auto* list = reinterpret_cast<const pa::AudioBufferList*>(bytes);
    if (size < sizeof(std::uint32_t)) return {};
    std::vector<std::uint32_t> channels;
    const std::size_t first = offsetof(pa::AudioBufferList, buffers);
    for (std::uint32_t i = 0; i < list->count; ++i) {
        const std::size_t end = first + (std::size_t{i} + 1) * sizeof(pa::AudioBuffer);
        if (end > size) break;
        pa::AudioBuffer b;
        std::memcpy(&b, bytes + first + std::size_t{i} * sizeof(pa::AudioBuffer), sizeof b);
        channels.push_back(b.channels);
    }
    return channels;
}

Facts facts(std::uint32_t id) {
    Facts f;
    f.id = id;
    f.private_aggregate = is_private_aggregate(id);
    auto reference = property_value(id, {pa::kReferenceStreamEnabled, pa::kScopeOutput, pa::kElementMain},
                                    "AudioObjectGetPropertyData (ReferenceStreamEnabled)");
    f.reference_stream = reference && *reference != 0;
    if (auto name = text(id, pa::kName); name && *name) f.name = **name;
    if (auto uid = text(id, pa::kDeviceUid); uid && *uid && !(*uid)->empty()) f.uid = **uid;
    f.input_buffers = buffers(id, pa::kScopeInput);
    f.output_buffers = buffers(id, pa::kScopeOutput);
    return f;
}

std::expected<std::vector<device::Device>, status::Error> devices() {
    const PropertyAddress address = global(pa::kDevices);
    std::uint32_t size = 0;
    if (pa::Status st = pa::get_property_data_size(pa::kSystemObject, address, &size))
        return std::unexpected(status::Error::platform("AudioObjectGetPropertyDataSize", st));
    std::vector<std::uint32_t> ids(size / sizeof(std::uint32_t));
    size = static_cast<std::uint32_t>(ids.size() * sizeof(std::uint32_t));
    if (!ids.empty()) {
        if (pa::Status st = pa::get_property_data(pa::kSystemObject, address, &size, ids.data()))
            return std::unexpected(status::Error::platform("AudioObjectGetPropertyData (Devices)", st));
        ids.resize(size / sizeof(std::uint32_t));
    }
    std::vector<device::Device> out;
    for (std::uint32_t id : ids) {
        Facts f = facts(id);
        if (f.private_aggregate) continue;
        device::Device d{std::move(f.name), std::move(f.uid), id, 0, 0};
        const std::size_t inputs = f.input_buffers.size() - (f.reference_stream && !f.input_buffers.empty() ? 1 : 0);
        for (std::size_t i = 0; i < inputs; ++i) d.input_channels = saturating_add(d.input_channels, f.input_buffers[i]);
        for (std::uint32_t c : f.output_buffers) d.output_channels = saturating_add(d.output_channels, c);
        out.push_back(std::move(d));
    }
    return out;
}

std::expected<std::optional<device::Device>, status::Error> device_with_uid(std::string_view uid) {
    auto list = devices();
    if (!list) return std::unexpected(list.error());
    for (device::Device& d : *list)
        if (d.uid && *d.uid == uid) return std::optional(std::move(d));
    return std::optional<device::Device>();
}

latency::Latency latency(std::uint32_t device, bool output) {
    const std::uint32_t scope = output ? pa::kScopeOutput : pa::kScopeInput;
    latency::Latency l;
    l.device = frames(device, pa::kLatency, scope);
    std::uint32_t size = 0;
    const PropertyAddress streams{pa::kStreams, scope, pa::kElementMain};
    if (pa::get_property_data_size(device, streams, &size) == pa::kNoError && size >= sizeof(std::uint32_t)) {
        std::uint32_t first = 0;
        std::uint32_t one = sizeof first;
        if (pa::get_property_data(device, streams, &one, &first) == pa::kNoError && one == sizeof first)
            l.stream = frames(first, pa::kLatency, pa::kScopeGlobal);
    }
    l.safety = frames(device, pa::kSafetyOffset, scope);
    l.buffer = frames(device, pa::kBufferFrameSize, pa::kScopeGlobal);
    double rate = 0;
    std::uint32_t rate_size = sizeof rate;
    if (pa::get_property_data(device, global(pa::kNominalSampleRate), &rate_size, &rate) == pa::kNoError &&
        rate_size == sizeof rate && rate >= 0.5 && rate < 4294967295.5) {
        l.rate = static_cast<std::uint32_t>(std::llround(rate));
    }
    return l;
}

}  // namespace kelvor::hal

namespace kelvor::latency {

std::chrono::nanoseconds Latency::duration() const {
    if (!rate || *rate == 0) return std::chrono::nanoseconds(0);
    std::uint32_t total = 0;
    for (const auto& part : {device, stream, safety, buffer}) {
        if (part) total = total > 0xFFFFFFFFu - *part ? 0xFFFFFFFFu : total + *part;
    }
    const std::uint64_t seconds = total / *rate;
    const std::uint64_t nanos = (std::uint64_t{total} * 1'000'000'000 / *rate) % 1'000'000'000;
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

}  // namespace kelvor::latency

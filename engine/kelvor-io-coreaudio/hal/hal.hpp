#pragma once
// The engine's only reader of the audio hardware layer: devices, defaults, latency,
// and a monitor of device-list and default-device changes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "kelvor-io-common/gate/gate.hpp"
#include "kelvor-io-coreaudio/status/status.hpp"

namespace kelvor::abi::hardware {
using PropertyAddress = platform::audio::PropertyAddress;
}

namespace kelvor::device {

struct Device {
    std::string name;
    std::optional<std::string> uid;
    std::uint32_t id = 0;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    friend bool operator==(const Device&, const Device&) = default;
};

}  // namespace kelvor::device

namespace kelvor::latency {

struct Latency {
    std::optional<std::uint32_t> device, stream, safety, buffer, rate;
    std::chrono::nanoseconds duration() const;
};

struct RenderDelay {
    Latency playback;
    Latency capture;
    std::chrono::nanoseconds total() const { return playback.duration() + capture.duration(); }
};

}  // namespace kelvor::latency

namespace kelvor::hal {

using abi::hardware::PropertyAddress;
using Result = status::Error;

// Reads exactly sizeof(T); any other size is the '!siz' failure under `call`.
std::expected<std::uint32_t, status::Error> property_value(std::uint32_t object, const PropertyAddress& address,
                                                           const char* call);
std::expected<const platform::audio::Value*, status::Error> property_pointer(std::uint32_t object,
                                                                             const PropertyAddress& address,
                                                                             const char* call);

std::expected<std::optional<std::uint32_t>, status::Error> default_device(bool output);
std::expected<std::vector<device::Device>, status::Error> devices();
std::expected<std::optional<device::Device>, status::Error> device_with_uid(std::string_view uid);
std::expected<std::optional<std::string>, status::Error> text(std::uint32_t object, std::uint32_t selector);
std::vector<std::uint32_t> buffers(std::uint32_t device, std::uint32_t scope);
latency::Latency latency(std::uint32_t device, bool output);

struct Facts {
    std::string name;
    std::optional<std::string> uid;
    std::vector<std::uint32_t> input_buffers;
    std::vector<std::uint32_t> output_buffers;
    std::uint32_t id = 0;
    bool private_aggregate = false;
    bool reference_stream = false;
};
Facts facts(std::uint32_t id);

// Shared between a monitor and its listener callback.
struct Watch {
    static constexpr std::uint32_t devices_bit = 1;
    static constexpr std::uint32_t default_input_bit = 2;
    static constexpr std::uint32_t default_output_bit = 4;
    gate::Gate gate;
    std::atomic<std::uint32_t> pending{0};
};

enum class Change : std::uint8_t { DefaultInput, DefaultOutput, Devices };

// The listener callback, run on the platform's notification thread.
platform::audio::Status changed(std::uint32_t object, std::uint32_t count, const PropertyAddress* addresses,
                                void* client);

class DeviceMonitor {
public:
    static std::expected<DeviceMonitor, status::Error> create();
    DeviceMonitor(DeviceMonitor&& other) noexcept;
    DeviceMonitor& operator=(DeviceMonitor&&) = delete;
    DeviceMonitor(const DeviceMonitor&) = delete;
    ~DeviceMonitor();

    // One change per call: the device list, then the default input, then the default output.
    std::optional<Change> poll();
    std::expected<void, status::Error> teardown();

    bool leaked() const { return leaked_; }
    const std::shared_ptr<Watch>& watch() const { return watch_; }

private:
    DeviceMonitor() : watch_(std::make_shared<Watch>()) {}

    std::vector<PropertyAddress> registered_;
    std::shared_ptr<Watch> watch_;
    bool leaked_ = false;
};

// Keeps memory a stuck callback may still touch alive for the rest of the process.
void keep_forever(std::shared_ptr<void> memory);

}  // namespace kelvor::hal

/*
 * Sets the contract between the device engine and a platform's audio code; all calls into the
 * platform are abstract. The engine takes a device list, polls for change notices and opens
 * streams, and a failed open comes back as a BackendError value rather than an exception. Capture
 * and playback streams share the StreamCommon queries, so a holder of either kind can ask about
 * loss, controls and latency in the same way. Slow preparation and release work is returned as a
 * Job, which leaves the caller to choose the thread it runs on.
 */
#pragma once
// What the device engine and the pump see of the platform's audio: devices, change
// notices, and capture and playback streams that move whole blocks or nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvor-io-common/level/level.hpp"

namespace kelvor::device {
// As the device engine numbers its roles.
enum class Role : std::uint8_t { Microphone = 0, Speaker = 1, Ringer = 2 };
}  // namespace kelvor::device

namespace kelvor::backend {

struct RawDevice {
    std::string uid;
    std::string name;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    bool default_input = false;
    bool default_output = false;
    friend bool operator==(const RawDevice&, const RawDevice&) = default;
};

// Only Refused carries its own text, and message() supplies fixed wording for the other kinds.
// Equality compares the text too, so the other kinds should leave it empty.
struct BackendError {
    enum class Kind : std::uint8_t { Refused, NoDevice, TimedOut };
    Kind kind = Kind::Refused;
    std::string text;  // Refused only

    static BackendError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    std::string message() const;
    friend bool operator==(const BackendError&, const BackendError&) = default;
};

enum class Notice : std::uint8_t { DefaultInput, DefaultOutput, Devices };

class StreamCommon {
public:
    virtual ~StreamCommon() = default;
    virtual std::pair<std::uint64_t, std::uint32_t> format() const = 0;
    virtual std::string identity() const = 0;
    virtual bool lost() = 0;
    virtual std::shared_ptr<level::Channel> controls() = 0;
    // The engine adds the microphone's and the speaker's values to get its render delay, so two
    // streams over one device path must not both report the whole of it.
    virtual std::chrono::nanoseconds latency() const = 0;
};

class CaptureStream : public StreamCommon {
public:
    virtual bool read(std::span<std::int16_t> destination) = 0;
    virtual bool system_echo_cancellation() const = 0;
};

class PlaybackStream : public StreamCommon {
public:
    virtual bool write(std::span<const std::int16_t> samples) = 0;
    virtual std::uint64_t queued() = 0;
    virtual std::uint64_t burst() = 0;
};

using Job = std::function<void()>;  // run once, on a worker thread
struct SchedulingGuard {};
// Called on the pump thread; a guard when the real-time policy was granted.
using Scheduling = std::shared_ptr<std::function<std::optional<SchedulingGuard>()>>;

using Identity = std::optional<std::string>;  // absent: the system default

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::expected<std::vector<RawDevice>, BackendError> devices() = 0;
    // Gives one notice per call; the engine calls until it gets none or has taken 64.
    virtual std::optional<Notice> poll_notice() = 0;
    virtual std::expected<std::unique_ptr<CaptureStream>, BackendError> open_capture(const Identity& microphone,
                                                                                    std::uint64_t samples,
                                                                                    std::uint32_t rate) = 0;
    virtual std::expected<std::unique_ptr<PlaybackStream>, BackendError> open_playback(const Identity& speaker,
                                                                                      std::uint64_t samples,
                                                                                      std::uint32_t rate) = 0;
    virtual std::expected<std::unique_ptr<PlaybackStream>, BackendError> open_ringer(const Identity& ringer,
                                                                                    std::uint64_t samples,
                                                                                    std::uint32_t rate) = 0;
    // Each direction has its own result, because the engine installs them one by one and can run
    // with just one of them.
    virtual std::pair<std::expected<std::unique_ptr<CaptureStream>, BackendError>,
                      std::expected<std::unique_ptr<PlaybackStream>, BackendError>>
    open_duplex(const Identity& microphone, const Identity& speaker, std::uint64_t samples, std::uint32_t rate) = 0;
    virtual std::optional<Job> preparation(const Identity& microphone, const Identity& speaker, std::uint64_t samples,
                                           std::uint32_t rate) = 0;
    virtual std::optional<Job> release() = 0;
    // When true, the engine removes both directions before it reopens either, and opens them again
    // as a pair.
    virtual bool duplex_only() const = 0;
    virtual bool chooses(device::Role role) const = 0;
    // Set under the same lock as the open or preparation that follows, so that the choice applies
    // to exactly that one.
    virtual void set_system_echo_cancellation(bool on) = 0;
    virtual std::optional<Scheduling> pump_scheduling() = 0;
};

}  // namespace kelvor::backend

namespace kelvor {
// The platform's backend, for a stack configured for device audio.
std::unique_ptr<backend::Backend> platform_backend();
}  // namespace kelvor

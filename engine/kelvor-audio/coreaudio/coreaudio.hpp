/*
 * Declares the two layers of this backend: a Unit that owns one hardware stream, and Half objects
 * that present it to the engine as a capture or a playback stream. The halves share the Unit by
 * reference count, so closing one leaves the other running and the hardware stops with the last.
 * CoreAudioBackend keeps little state of its own, just the device monitor and the echo setting
 * that its next open will use.
 */
#pragma once
// The backend over our audio hardware layer: microphone and loudspeaker as the two
// halves of one voice-processing unit, a loudspeaker or ringer alone as an output unit.
#include <atomic>
#include <mutex>

#include "kelvor-audio/backend/backend.hpp"
#include "kelvor-io-coreaudio/hal/hal.hpp"
#include "kelvor-io-coreaudio/stream/stream.hpp"

namespace kelvor::coreaudio {

// Voice carries both directions and can cancel echo; Output is playback only and has no capture
// side.
enum class Kind : std::uint8_t { Voice, Output };

std::expected<stream::StreamConfig, backend::BackendError> config_for(Kind kind, const backend::Identity& speaker,
                                                                      const backend::Identity& microphone,
                                                                      std::uint64_t samples, std::uint32_t rate,
                                                                      bool echo);

struct Unit {
    std::string output_identity;
    std::string input_identity;
    std::chrono::nanoseconds latency{0};
    // Guards the stream below. The plain fields are written by open_unit() before anyone else
    // holds the unit and are then only read, so they need no lock.
    std::mutex mutex;
    std::optional<stream::Stream> stream;
    std::uint64_t frames = 0;
    std::uint32_t rate = 0;
    bool has_capture = false;
    bool system_echo_cancellation = false;
    // Set once and never cleared: a lost unit is replaced, not revived. Being atomic, it can be
    // checked without the mutex.
    std::atomic<bool> lost{false};

    ~Unit();
};

std::expected<std::shared_ptr<Unit>, backend::BackendError> open_unit(Kind kind, const backend::Identity& speaker,
                                                                       const backend::Identity& microphone,
                                                                       std::uint64_t samples, std::uint32_t rate,
                                                                       bool echo);

// One class fills both roles, and the side chosen at construction decides what identity, latency
// and controls refer to. StreamCommon is a base twice over, since the inheritance is not virtual,
// so a pointer to it has to be reached through CaptureStream or PlaybackStream; a direct
// conversion is ambiguous and does not compile.
class Half final : public backend::CaptureStream, public backend::PlaybackStream {
public:
    enum class Side : std::uint8_t { Capture, Playback };
    Half(std::shared_ptr<Unit> unit, Side side) : unit_(std::move(unit)), side_(side) {}

    // Reports the format that was asked for in open_unit().
    std::pair<std::uint64_t, std::uint32_t> format() const override { return {unit_->frames, unit_->rate}; }
    std::string identity() const override;
    bool lost() override;
    std::shared_ptr<level::Channel> controls() override;
    std::chrono::nanoseconds latency() const override;
    bool read(std::span<std::int16_t> destination) override;
    bool system_echo_cancellation() const override { return unit_->system_echo_cancellation; }
    bool write(std::span<const std::int16_t> samples) override;
    std::uint64_t queued() override;
    std::uint64_t burst() override;

private:
    std::shared_ptr<Unit> unit_;
    Side side_;
};

class CoreAudioBackend final : public backend::Backend {
public:
    CoreAudioBackend();

    std::expected<std::vector<backend::RawDevice>, backend::BackendError> devices() override;
    std::optional<backend::Notice> poll_notice() override;
    std::expected<std::unique_ptr<backend::CaptureStream>, backend::BackendError> open_capture(
        const backend::Identity& microphone, std::uint64_t samples, std::uint32_t rate) override;
    std::expected<std::unique_ptr<backend::PlaybackStream>, backend::BackendError> open_playback(
        const backend::Identity& speaker, std::uint64_t samples, std::uint32_t rate) override;
    std::expected<std::unique_ptr<backend::PlaybackStream>, backend::BackendError> open_ringer(
        const backend::Identity& ringer, std::uint64_t samples, std::uint32_t rate) override;
    std::pair<std::expected<std::unique_ptr<backend::CaptureStream>, backend::BackendError>,
              std::expected<std::unique_ptr<backend::PlaybackStream>, backend::BackendError>>
    open_duplex(const backend::Identity& microphone, const backend::Identity& speaker, std::uint64_t samples,
                std::uint32_t rate) override;
    std::optional<backend::Job> preparation(const backend::Identity& microphone, const backend::Identity& speaker,
                                            std::uint64_t samples, std::uint32_t rate) override;
    std::optional<backend::Job> release() override;
    // Both directions live in one unit, so the engine has to give up both halves before it opens a
    // new pair.
    bool duplex_only() const override { return true; }
    bool chooses(device::Role) const override { return true; }
    // Just remembered for later opens and preparations. A unit that is already running keeps the
    // mode it was opened with.
    void set_system_echo_cancellation(bool on) override { echo_ = on; }
    std::optional<backend::Scheduling> pump_scheduling() override;

    bool has_monitor() const { return monitor_.has_value(); }

private:
    std::optional<hal::DeviceMonitor> monitor_;
    bool echo_ = true;
};

}  // namespace kelvor::coreaudio

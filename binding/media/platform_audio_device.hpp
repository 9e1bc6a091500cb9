#pragma once
// The call audio device of this host: one I/O unit of platform/audio (ALSA, or the virtual
// device in tests) per open, playing the call's received frames and capturing its
// microphone, both mono signed 16-bit at the call's rate. Linux offers no system echo
// canceller, so the unit's voice processing stays bypassed and is reported absent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "binding/media/call_audio.hpp"

namespace Kelvor {

class PlatformAudioDeviceError : public std::runtime_error {
public:
    enum class Kind { noInput, format, platform };
    PlatformAudioDeviceError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class PlatformAudioDevice final : public CallAudioDevice {
public:
    // Received audio waits at most this long for the sound card; beyond it the oldest goes
    // (counted), so a sound card clock slower than the far end's never grows the delay.
    static constexpr std::uint32_t maxPlaybackMs = 200;
    // The most samples one I/O cycle may carry.
    static constexpr std::uint32_t maxCycleFrames = 4096;

    // The devices the user chose, by platform device id; 0 leaves that side on the system's
    // default. A chosen device that is gone by the time a call opens also leaves the default:
    // a call with sound on another device beats a call without any.
    PlatformAudioDevice() = default;
    PlatformAudioDevice(std::uint32_t inputDevice, std::uint32_t outputDevice)
        : inputDevice_(inputDevice), outputDevice_(outputDevice) {}

    // Throws PlatformAudioDeviceError: noInput when there is no microphone, format when the
    // unit will not run at `sampleRate`, platform for any other refusal (with its status).
    std::shared_ptr<CallAudioStreams> open(std::uint32_t sampleRate, std::size_t frameSamples, Capture capture,
                                           Failed failed) override;

    // The host has no echo canceller of its own to switch on.
    static bool systemEchoCanceller() { return false; }

private:
    std::uint32_t inputDevice_ = 0;
    std::uint32_t outputDevice_ = 0;
};

// What the open streams counted, for a test or a diagnostic: received samples dropped for
// lack of room, and samples the sound card asked for that had not arrived.
struct PlatformAudioCounters {
    std::uint64_t playbackDropped = 0;
    std::uint64_t playbackStarved = 0;
    std::uint64_t captured = 0;
};
PlatformAudioCounters platformAudioCounters(const CallAudioStreams& streams);

}  // namespace Kelvor

#pragma once
// The engine's own audio layer, for a stack in device mode: the devices it lists, the one
// chosen per role, gain, mute and level per direction (for all calls or one), the
// platform's echo cancellation, opening and closing the devices, the ring, and its status.
// Each operation is one engine call with the stack's handle; a refusal, busy included, is
// thrown as KelvorError and never retried. Any thread may call them: the engine takes only
// its audio lock, and slow device work runs on its own workers with a time-out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/c/enums.hpp"

class KelvorStack;

namespace Kelvor {
class Call;
}

// How a stack's calls reach the sound: the engine's own devices (opened when a call needs
// them, or only on `activate`), or the host playing and capturing frames itself.
class AudioMode {
public:
    static AudioMode device(KelvorAudioActivation activation = KelvorAudioActivation::automatic) {
        return AudioMode(true, activation);
    }
    static AudioMode application() { return AudioMode(false, KelvorAudioActivation::automatic); }
    // The engine's devices with automatic activation when this engine build has them;
    // otherwise (or when the build cannot be asked) the host's own audio.
    static AudioMode platformDefault();

    bool isDevice() const { return device_; }
    // Meaningful for device mode only.
    KelvorAudioActivation activation() const { return activation_; }
    friend bool operator==(const AudioMode& a, const AudioMode& b) {
        return a.device_ == b.device_ && (!a.device_ || a.activation_ == b.activation_);
    }

private:
    AudioMode(bool device, KelvorAudioActivation activation) : device_(device), activation_(activation) {}
    bool device_;
    KelvorAudioActivation activation_;
};

struct KelvorAudioDevice {
    std::uint32_t id = 0;  // never 0; stable across refreshes and never reused
    std::string name;
    int inputChannels = 0;
    int outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    bool isPresent = false;  // a device that went away keeps its row and id

    bool canServe(KelvorAudioRole role) const {
        return role == KelvorAudioRole::microphone ? inputChannels > 0 : outputChannels > 0;
    }
    friend bool operator==(const KelvorAudioDevice&, const KelvorAudioDevice&) = default;
};

// The device chosen for a role (none: the engine picks) and the one it runs on (none: closed).
struct AudioSelection {
    std::optional<std::uint32_t> selected;
    std::optional<std::uint32_t> running;
    friend bool operator==(const AudioSelection&, const AudioSelection&) = default;
};

struct AudioStatus {
    bool isActive = false;
    bool systemEchoCancellation = false;
    std::uint64_t renderDelayMs = 0;
    std::uint32_t microphoneRateHz = 0;
    std::uint32_t speakerRateHz = 0;
    std::optional<std::uint32_t> microphone;
    std::optional<std::uint32_t> speaker;
    std::optional<std::uint32_t> ringer;
    friend bool operator==(const AudioStatus&, const AudioStatus&) = default;
};

// The engine audio a system call interface drives with the system's audio session.
class CallAudioSessionEngine {
public:
    virtual ~CallAudioSessionEngine() = default;
    virtual void activate() = 0;
    virtual void deactivate() = 0;
    virtual void setMuted(bool muted, KelvorAudioDirection direction) = 0;
};

class AudioDevices final : public CallAudioSessionEngine {
public:
    explicit AudioDevices(KelvorStack& stack) : stack_(&stack) {}

    // Re-reads the system's devices, then lists them.
    std::vector<KelvorAudioDevice> refresh();
    // The devices in the engine's order; all or nothing.
    std::vector<KelvorAudioDevice> devices();
    // None clears the role's choice, so the engine picks its device.
    void select(std::optional<std::uint32_t> device, KelvorAudioRole role);
    void select(const std::optional<KelvorAudioDevice>& device, KelvorAudioRole role);
    AudioSelection selection(KelvorAudioRole role);

    // A gain is a linear factor, 1.0 unchanged, kept in steps of 1/256; at or below 0 it
    // is silence. A level is the loudest sample lately, 0 to 1.
    void setGain(double gain, KelvorAudioDirection direction);
    double gain(KelvorAudioDirection direction);
    void setMuted(bool muted, KelvorAudioDirection direction) override;
    bool isMuted(KelvorAudioDirection direction);
    double level(KelvorAudioDirection direction);
    void setSystemEchoCancellation(bool on);

    // The same for one call, whose media the engine must carry.
    void setGain(double gain, KelvorAudioDirection direction, const Kelvor::Call& call);
    double gain(KelvorAudioDirection direction, const Kelvor::Call& call);
    void setMuted(bool muted, KelvorAudioDirection direction, const Kelvor::Call& call);
    bool isMuted(KelvorAudioDirection direction, const Kelvor::Call& call);
    double level(KelvorAudioDirection direction, const Kelvor::Call& call);

    void activate() override;
    void deactivate() override;
    // Mono samples at `sampleRate`, played once or until `stopRinging`.
    void ring(std::span<const std::int16_t> samples, std::uint32_t sampleRate, bool looped);
    void stopRinging();
    AudioStatus status();

    // The value sent for a gain: round(g x 256), 0 at or below 0, capped at the 32-bit range.
    static std::uint32_t gainSteps(double gain);

private:
    std::uint64_t handle() const;
    KelvorStack* stack_;
};

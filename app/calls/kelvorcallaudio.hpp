#pragma once
// Each connected call's sound for KelvorManager, when the host carries the call's audio.
// This part owns every call's audio path on the host's sound card (opened once the call's
// media runs, paused by hold, silenced by mute, closed at the call's end) and whether the
// paths follow the mute yet. The calls, the chosen devices and the published levels it
// reaches only through its Face.
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"

namespace Kelvor {
class CallAudio;
class CallAudioDevice;
class Call;
}
struct EngineCall;

class KelvorCallAudio {
public:
    struct Face {
        // The sound card of a call on the chosen devices (0 for the system's default); none
        // leaves such calls silent.
        std::function<std::shared_ptr<Kelvor::CallAudioDevice>(int inputDevice, int outputDevice)> device;
        std::function<std::shared_ptr<EngineCall>(const QString& callId)> engineCall;
        std::function<std::optional<AudioDevice>()> chosenInput;
        std::function<std::optional<AudioDevice>()> chosenOutput;
        std::function<bool()> muted;
        // Runs `changed` each time the mute changes from now on.
        std::function<void(std::function<void()> changed)> followMute;
        // Whether the call is in the list and held.
        std::function<bool(const QString& callId)> listedHeld;
        // The current call's id while the engine runs; none otherwise.
        std::function<std::optional<QString>()> currentCallId;
        std::function<void(double microphone, double speaker)> showLevels;
        std::shared_ptr<KelvorScheduler> scheduler;
        std::weak_ptr<std::atomic<bool>> alive;
        // Whether the device factory is there at all.
        bool hasDevice() const { return static_cast<bool>(device); }
    };

    explicit KelvorCallAudio(Face face) : face(std::move(face)) {}
    ~KelvorCallAudio();

    // The audio path of a call, while it has one.
    std::shared_ptr<Kelvor::CallAudio> of(const QString& callId) const;
    // Gives the call's media object a sound card once its media runs; waits briefly for
    // the media object when the event came before it.
    void start(const QString& callId, int attemptsLeft = 200);
    void hold(const QString& callId, bool held);
    void stop(const QString& callId);
    // Closes every call's sound card and opens it again on the chosen devices.
    void reopen();
    // The 1/30 s level poll of the current call.
    void pollLevels();

private:
    void applyMute();

    Face face;
    std::map<QString, std::shared_ptr<Kelvor::CallAudio>> byCall;
    // The next look at a call whose media object is not made yet. A scheduled task lives only
    // as long as it is held: the look is kept here until it runs or the call stops.
    std::map<QString, KelvorScheduler::TaskPtr> mediaWaits;
    bool followsMute = false;
};

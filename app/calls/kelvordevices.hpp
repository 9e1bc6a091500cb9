#pragma once
// Audio devices of KelvorManager. This part owns the user's chosen microphone and speaker
// (by name), the system's default devices and its virtual devices from the last read, where
// the device list comes from, the watch on the system's list, and the debounce of device
// changes with the refresh a live call put off. Stacks, calls and the published device
// list it reaches only through its Face.
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "binding/c/enums.hpp"
#include "calls/audiodevices.hpp"
#include "clock/scheduler.hpp"

class KelvorStack;

class KelvorDevices {
public:
    // A burst of device changes leads to one refresh this long after the last.
    static constexpr std::chrono::milliseconds hotplugDebounce{1500};
    using Source = std::function<std::expected<std::vector<SystemAudioDevice>, QString>()>;
    // What the devices need from the rest of the adapter.
    struct Face {
        std::function<bool()> initialized;
        // The published list, and the inputs and outputs as published (default first).
        std::function<QList<AudioDevice>()> published;
        std::function<QList<AudioDevice>()> inputs;
        std::function<QList<AudioDevice>()> outputs;
        std::function<void(const QList<AudioDevice>&)> publish;
        std::function<void(const QString& name)> showInput;
        std::function<void(const QString& name)> showOutput;
        // Every installed stack, in key order.
        std::function<std::vector<KelvorStack*>()> stacks;
        // Closes every call's sound card and opens it again on the chosen devices.
        std::function<void()> reopenCallAudio;
        // Whether a call has not ended yet.
        std::function<bool()> anyCallLive;
        // Re-applies the devices saved in the settings; false when the application set none.
        std::function<bool()> applySaved;
        std::shared_ptr<KelvorScheduler> scheduler;
        std::weak_ptr<std::atomic<bool>> alive;
        // Posts work to the main thread from any thread; it runs only while `alive` does.
        void (*postWhileAlive)(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) = nullptr;
    };

    explicit KelvorDevices(Face face) : face(std::move(face)) {}

    // Reads the system's list and publishes it (the first read starts the watch).
    void refresh();
    // The system's default devices of the last read.
    std::optional<int> defaultInputId() const { return systemDefaultInputId; }
    std::optional<int> defaultOutputId() const { return systemDefaultOutputId; }
    // The devices the user chose, as the call audio should use them; none while no choice
    // was made or the chosen device is not in the list.
    std::optional<AudioDevice> chosenInput() const;
    std::optional<AudioDevice> chosenOutput() const;
    // Whether each role of the stack now uses the chosen device (microphone, speaker).
    std::pair<bool, bool> applyRoles(KelvorStack& stack);
    void choose(int input, int output);
    void setGain(KelvorAudioDirection direction, int percent);
    // A change of the system's devices: one refresh after the burst, the live call's devices
    // left alone until the last call ends.
    void changed();
    bool refreshPending() const { return pendingHotplugRefresh; }
    void setSource(Source source) { this->source = std::move(source); }
    void reapplySaved();
    // Runs the refresh a device change left for the end of the last call.
    void replayDeferredRefresh();

private:
    std::expected<std::vector<SystemAudioDevice>, QString> read() const;
    std::optional<AudioDevice> firstRealDevice(const QList<AudioDevice>& devices) const;
    void watchSystemDevices();

    Face face;
    std::optional<QString> selectedInputName;
    std::optional<QString> selectedOutputName;
    std::optional<int> systemDefaultInputId;
    std::optional<int> systemDefaultOutputId;
    QStringList virtualDeviceNames;
    KelvorScheduler::TaskPtr hotplugDebounceTask;
    bool pendingHotplugRefresh = false;
    bool watched = false;
    Source source;
};

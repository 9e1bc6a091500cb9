// Audio devices and their roles: the system's device list published for the settings and
// the calls, the user's choice pushed onto each stack's roles, volumes as engine gains, and
// device changes debounced and kept away from live calls.
#include "calls/kelvordevices.hpp"

#include "audio/audio.hpp"
#include "binding/statics/media_statics.hpp"
#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"

#include <QStringList>

namespace pa = platform::audio;

namespace {

QString label(const AudioDevice& d) { return u'[' + QString::number(d.id) + QStringLiteral("] ") + d.name; }

// Each label is escaped before it is quoted, so a device name cannot break the log line. Devices 3
// and 5 come out as ["[3] Mic", "[5] Line"].
QString quotedLabels(const QList<AudioDevice>& devices) {
    QStringList quoted;
    for (const auto& d : devices) quoted << u'"' + escapedForLog(label(d)) + u'"';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

QString roleName(KelvorAudioRole role) {
    switch (role) {
    case KelvorAudioRole::microphone: return QStringLiteral("microphone");
    case KelvorAudioRole::speaker: return QStringLiteral("speaker");
    case KelvorAudioRole::ringer: return QStringLiteral("ringer");
    }
    // Reached only by a value outside the three roles, which gives an empty name.
    return {};
}

// Tells the adapter of a change of the system's device list, from the audio layer's
// notification thread. The adapter may be gone by the time a late notification runs (the
// layer never waits for one when a listener is removed), so this record is never freed and
// reaches the adapter only through its liveness token.
struct DeviceWatch {
    std::weak_ptr<std::atomic<bool>> alive;
    std::function<void()> changed;  // posts to the main thread
};

// Runs on the audio layer's thread, so it touches nothing of the adapter but the token and the
// posting function. The result is kNoError even when the adapter is gone, as there is nothing to
// report back.
pa::Status deviceListChanged(pa::ObjectId, std::uint32_t, const pa::PropertyAddress*, void* client) {
    const auto* watch = static_cast<const DeviceWatch*>(client);
    if (auto token = watch->alive.lock(); token && token->load()) watch->changed();
    return pa::kNoError;
}

}  // namespace

// A source given through setSource() replaces the system's list for refresh() and applyRoles()
// alike.
std::expected<std::vector<SystemAudioDevice>, QString> KelvorDevices::read() const {
    return source ? source() : readSystemAudioDevices();
}

void KelvorDevices::watchSystemDevices() {
    // refresh() comes here again and again; without this flag each pass would leave one more
    // unfreed record and one more set of listeners.
    if (watched) return;
    watched = true;
    auto* watch = new DeviceWatch{face.alive, nullptr};
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    const auto post = face.postWhileAlive;
    // The lambda captures this, which may be gone when the posted work is due. The token travels
    // with the work and is tested again on the main thread before changed() is called.
    watch->changed = [this, alive, post] { post(alive, [this] { changed(); }); };
    // A new default device need not change the list itself, so the defaults are watched
    // separately. One plugged headset can therefore notify several times, which the debounce in
    // changed() joins into one refresh.
    for (const std::uint32_t selector : {pa::kDevices, pa::kDefaultInputDevice, pa::kDefaultOutputDevice})
        pa::add_property_listener(pa::kSystemObject, {selector, pa::kScopeGlobal, pa::kElementMain}, &deviceListChanged,
                                  watch);
}

void KelvorDevices::refresh() {
    if (!face.initialized()) return;
    // The system's notifications say nothing about a list that comes from a replaced source, so no
    // watch is started for one.
    if (!source) watchSystemDevices();
    const auto read = this->read();
    // A failed read returns before anything is stored, so the published list, the defaults and the
    // virtual names of the last good read stay in use.
    if (!read) {
        tvplog::line(QStringLiteral("[Audio] KELVOR device list failed: ") + read.error());
        return;
    }
    tvplog::line(QStringLiteral("[Audio] Enumerating %1 KELVOR audio devices:").arg(read->size()));
    QList<AudioDevice> usable, dead;
    std::optional<int> defaultInput, defaultOutput;
    for (const auto& d : *read) {
        // Absent devices are dropped before the default flags are looked at, so a device that is
        // not there cannot become the default.
        if (!d.isPresent) continue;
        tvplog::line(QStringLiteral("   [%1] ").arg(d.id) + escapedForLog(d.name) +
                     QStringLiteral(" (in:%1 out:%2)").arg(d.inputChannels).arg(d.outputChannels) +
                     (d.isDefaultInput ? QStringLiteral(" default-in") : QString()) +
                     (d.isDefaultOutput ? QStringLiteral(" default-out") : QString()));
        const AudioDevice device{d.id, d.name, d.inputChannels, d.outputChannels};
        (d.inputChannels > 0 || d.outputChannels > 0 ? usable : dead).append(device);
        // The first device flagged as default wins: if 3 and 5 both carry the flag in that order,
        // 3 is kept.
        if (d.isDefaultInput && !defaultInput) defaultInput = d.id;
        if (d.isDefaultOutput && !defaultOutput) defaultOutput = d.id;
    }
    if (!dead.isEmpty()) {
        QStringList labels;
        for (const auto& d : dead) labels << escapedForLog(label(d));
        tvplog::line(QStringLiteral("[Audio] Filtered out %1 dead device(s) (0 in + 0 out): ").arg(dead.size()) +
                     labels.join(QStringLiteral(", ")));
    }
    // Stored before publish(), so whatever publishing sets off already reads the defaults and
    // virtual names of this same read. A list with no default flagged clears the earlier default
    // instead of keeping a stale id.
    systemDefaultInputId = defaultInput;
    systemDefaultOutputId = defaultOutput;
    virtualDeviceNames = virtualAudioDeviceNames(*read);
    face.publish(usable);
    // Read back through the face, because the lists offered to the user are in their published
    // order, not in the order of the read.
    tvplog::line(QStringLiteral("[Audio] Input devices: ") + quotedLabels(face.inputs()));
    tvplog::line(QStringLiteral("[Audio] Output devices: ") + quotedLabels(face.outputs()));
}

// Judges by the virtual names of the last successful refresh(); before the first one no name is
// known as virtual.
std::optional<AudioDevice> KelvorDevices::firstRealDevice(const QList<AudioDevice>& devices) const {
    return firstReal(devices, virtualDeviceNames);
}

namespace {

// Finds the first device with this name that has channels in the wanted direction. A headset may
// be listed twice under one name, once with in:1 out:0 and once with in:0 out:2; with output true
// the second is taken. No name gives no device.
std::optional<AudioDevice> byName(const QList<AudioDevice>& devices, const std::optional<QString>& name, bool output) {
    if (!name) return std::nullopt;
    for (const auto& d : devices)
        if (d.name == *name && (output ? d.outputChannels : d.inputChannels) > 0) return d;
    return std::nullopt;
}

}  // namespace

// The choice is kept as a name and looked up on each call, so an unplugged device gives none, and
// the same device is found again when it returns, even under another id.
std::optional<AudioDevice> KelvorDevices::chosenInput() const {
    return byName(face.published(), selectedInputName, false);
}

std::optional<AudioDevice> KelvorDevices::chosenOutput() const {
    return byName(face.published(), selectedOutputName, true);
}

// Turns the chosen names into ids from a fresh read, not from the published list, whose ids may be
// out of date by now. A found microphone and a missing speaker give {true, false}; choose() uses
// the pair to decide what to show as in use.
std::pair<bool, bool> KelvorDevices::applyRoles(KelvorStack& stack) {
    // A stack in application audio plays through the host's own path, which reads the
    // chosen devices itself.
    if (stack.audioMode() != KelvorStackOptions::Audio::device) return {true, true};
    const auto read = this->read();
    if (!read) {
        tvplog::line(QStringLiteral("[Audio] Device list failed on a stack: ") + read.error());
        return {false, false};
    }
    QList<AudioDevice> present;
    for (const auto& d : *read)
        if (d.isPresent) present.append(AudioDevice{d.id, d.name, d.inputChannels, d.outputChannels});
    const auto apply = [&](KelvorAudioRole role, const std::optional<QString>& name, bool output) {
        // Without a choice the role is left as the stack has it, and that counts as success.
        if (!name) return true;
        const auto device = byName(present, name, output);
        if (!device) {
            tvplog::line(QStringLiteral("[Audio] ") + roleName(role) + QStringLiteral(" '") + escapedForLog(*name) +
                         QStringLiteral("' is not in this stack's device list"));
            return false;
        }
        // The engine reports a refusal by throwing. It is caught for each role separately, so a
        // refused microphone does not keep the speaker and the ringer from being set.
        try {
            Kelvor::audioSelect(stack.handle(), static_cast<std::uint32_t>(role), static_cast<std::uint32_t>(device->id));
            return true;
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[Audio] Selecting ") + roleName(role) + QStringLiteral(" '") +
                         escapedForLog(*name) + QStringLiteral("' failed: ") +
                         QString::fromStdString(EngineCall::describe(error)));
            return false;
        }
    };
    const bool microphone = apply(KelvorAudioRole::microphone, selectedInputName, false);
    const bool speaker = apply(KelvorAudioRole::speaker, selectedOutputName, true);
    (void)apply(KelvorAudioRole::ringer, selectedOutputName, true);  // the ring follows the output
    return {microphone, speaker};
}

// Takes ids from the published lists but remembers names. An id that is not in its list clears the
// choice for that direction, so callers that want to keep a choice must pass a listed id, as
// reapplySaved() does.
void KelvorDevices::choose(int input, int output) {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral("[Audio] setAudioDevices skipped — KELVOR not running"));
        return;
    }
    tvplog::line(QStringLiteral("[Audio] Setting devices - input:%1, output:%2").arg(input).arg(output));
    const QList<AudioDevice> inputs = face.inputs();
    const QList<AudioDevice> outputs = face.outputs();
    tvplog::line(QStringLiteral("[Audio] Available input devices:"));
    for (const auto& d : inputs) tvplog::line(QStringLiteral("   ") + escapedForLog(label(d)));
    tvplog::line(QStringLiteral("[Audio] Available output devices:"));
    for (const auto& d : outputs) tvplog::line(QStringLiteral("   ") + escapedForLog(label(d)));
    const auto find = [](const QList<AudioDevice>& list, int id) -> std::optional<AudioDevice> {
        for (const auto& d : list)
            if (d.id == id) return d;
        return std::nullopt;
    };
    const auto in = find(inputs, input);
    const auto out = find(outputs, output);
    if (!in) tvplog::line(QStringLiteral("[Audio] Input device %1 is not in the list").arg(input));
    if (!out) tvplog::line(QStringLiteral("[Audio] Output device %1 is not in the list").arg(output));
    // Must be worked out before the names are overwritten below. Names are compared, not ids: a
    // device that went from id 5 to id 9 under the same name has not moved, though its new id
    // still reaches the stacks through applyRoles().
    const bool moved = selectedInputName != (in ? std::optional(in->name) : std::nullopt) ||
                       selectedOutputName != (out ? std::optional(out->name) : std::nullopt);
    selectedInputName = in ? std::optional(in->name) : std::nullopt;
    selectedOutputName = out ? std::optional(out->name) : std::nullopt;
    // Calls whose sound this process carries move to the new devices now, not at the next call.
    if (moved) face.reopenCallAudio();
    // Both start as true and one failing stack turns its direction false. With no stack installed
    // they stay true, so the choice is still shown.
    bool microphone = true, speaker = true;
    for (KelvorStack* stack : face.stacks()) {
        // Called for each stack before the results are combined, so an earlier failure does not
        // skip the later stacks.
        const auto [mic, spk] = applyRoles(*stack);
        microphone = microphone && mic;
        speaker = speaker && spk;
    }
    if (microphone && in) {
        face.showInput(in->name);
        tvplog::line(QStringLiteral("   Input: ") + escapedForLog(in->name));
    }
    if (speaker && out) {
        face.showOutput(out->name);
        tvplog::line(QStringLiteral("   Output: ") + escapedForLog(out->name));
    }
}

// The percentage is converted once and the same units go to each stack that plays through the
// device itself. A stack that refuses is logged and the rest still get the gain.
void KelvorDevices::setGain(KelvorAudioDirection direction, int percent) {
    const double gain = volumeGain(percent);
    const std::uint32_t units = engineGainUnits(gain);
    for (KelvorStack* stack : face.stacks()) {
        if (stack->audioMode() != KelvorStackOptions::Audio::device) continue;
        try {
            Kelvor::audioSetGain(stack->handle(), static_cast<std::uint32_t>(direction), units);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[Audio] Gain ") + QString::number(gain) + QStringLiteral(" for ") +
                         (direction == KelvorAudioDirection::input ? QStringLiteral("input") : QStringLiteral("output")) +
                         QStringLiteral(" failed: ") + QString::fromStdString(EngineCall::describe(error)));
        }
    }
}

void KelvorDevices::reapplySaved() {
    if (face.applySaved()) return;
    // Without the application's saved choice: keep the chosen names where their devices are
    // still there, else the first real device.
    const auto keep = [this](const QList<AudioDevice>& list, const std::optional<QString>& name,
                             bool output) -> std::optional<AudioDevice> {
        if (auto d = byName(list, name, output)) return d;
        return firstRealDevice(list);
    };
    const auto in = keep(face.inputs(), selectedInputName, false);
    const auto out = keep(face.outputs(), selectedOutputName, true);
    // choose() clears the choice for an id it cannot find, so it is called only when both
    // directions have a device. With no input left at all, the remembered names stay as they are.
    if (in && out) choose(in->id, out->id);
}

// Each change cancels the waiting task and starts the delay again. Changes at 0, 1000 and 2000 ms
// lead to one refresh, at 3500 ms.
void KelvorDevices::changed() {
    if (hotplugDebounceTask) hotplugDebounceTask->cancel();
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    hotplugDebounceTask = face.scheduler->after(hotplugDebounce, [this, alive] {
        // The token is tested before any member is touched, since the task may come due after the
        // adapter is gone.
        if (auto token = alive.lock(); !token || !token->load()) return;
        hotplugDebounceTask.reset();
        if (!face.initialized()) {
            tvplog::line(QStringLiteral("[Audio] Device change ignored — KELVOR not running yet"));
            return;
        }
        const bool live = face.anyCallLive();
        tvplog::line(QStringLiteral("[Audio] Device change detected (active call: ") +
                     (live ? QStringLiteral("true") : QStringLiteral("false")) + u')');
        // Runs during a live call too: it publishes the new list but selects nothing on a stack.
        // Selecting happens in reapplySaved(), and that is the part a live call puts off.
        refresh();
        if (live) {
            // Kept until replayDeferredRefresh() finds that no call is live.
            pendingHotplugRefresh = true;
            tvplog::line(QStringLiteral(
                "[Audio] Active call — leaving the live audio binding alone (manual switch from Settings still works)"));
            return;
        }
        reapplySaved();
        tvplog::line(QStringLiteral("[Audio] Audio devices refreshed after hotplug event"));
    });
}

void KelvorDevices::replayDeferredRefresh() {
    // May be called after any call ends: while another call is live the flag stays set for a later
    // attempt.
    if (!pendingHotplugRefresh || face.anyCallLive()) return;
    pendingHotplugRefresh = false;
    tvplog::line(QStringLiteral("[Audio] Last call ended — replaying deferred hotplug refresh"));
    // The list is read again, as reapplySaved() picks from the published lists and the refresh
    // made during the call may be old by now.
    refresh();
    reapplySaved();
}

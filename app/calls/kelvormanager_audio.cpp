// Each connected call's sound, when the host carries the call's audio: the call's media
// object gets a call audio path on the host's sound card once its media runs; hold pauses
// it, mute silences what it captures, and the call's end closes it.
#include "calls/kelvormanager.hpp"

#include "binding/calls/call.hpp"
#include "binding/media/call_audio.hpp"
#include "binding/media/media.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

QString transitionText(const Kelvor::CallAudioTransition& t) {
    using Kind = Kelvor::CallAudioTransition::Kind;
    switch (t.kind) {
    case Kind::deviceFailed: return QStringLiteral("sound card failed: ") + QString::fromStdString(t.text);
    case Kind::deviceRestored: return QStringLiteral("sound card back after %1 attempts").arg(t.attempts);
    case Kind::started: return QStringLiteral("sound card open");
    case Kind::stopped: return QStringLiteral("sound card closed");
    default: return {};
    }
}

}  // namespace

KelvorManager::CallAudioSet::~CallAudioSet() {
    for (auto& [id, audio] : byCall)
        if (audio) audio->close();
}

std::shared_ptr<Kelvor::CallAudio> KelvorManager::callAudio(const QString& callId) const {
    const auto it = callAudios.byCall.find(callId);
    return it == callAudios.byCall.end() ? nullptr : it->second;
}

void KelvorManager::startCallAudio(const QString& callId, int attemptsLeft) {
    if (!environment.callAudioDevice || callAudios.byCall.contains(callId)) return;
    const auto record = engineCalls.find(callId);
    if (record == engineCalls.end()) return;
    std::shared_ptr<Kelvor::Call> call;
    {
        std::lock_guard guard(record->second->lock);
        call = record->second->call;
    }
    auto media = call ? call->media() : nullptr;
    if (!media) {
        // The engine's event may reach this thread before the host has made the media object;
        // on a loaded machine that can take seconds. Asked again while the call lives, up to 10 s.
        if (attemptsLeft > 0)
            environment.scheduler->after(50ms, [this, callId, attemptsLeft, alive = std::weak_ptr(alive_)] {
                if (auto token = alive.lock(); token && token->load()) startCallAudio(callId, attemptsLeft - 1);
            });
        else
            tvplog::line(QStringLiteral("[Audio] ") + callId + QStringLiteral(" no call media after 10 s: the call has no sound"));
        return;
    }
    if (!media->pumpsFrames()) return;  // the engine's own device layer carries this call
    const auto input = chosenInputDevice();
    const auto output = chosenOutputDevice();
    auto device = environment.callAudioDevice(input ? input->id : 0, output ? output->id : 0);
    if (!device) return;
    if (!callAudios.followsMute) {
        callAudios.followsMute = true;
        connect(this, &SIPManager::isMutedChanged, this, [this] { applyMuteToCallAudio(); });
    }
    auto audio = Kelvor::CallAudio::make(media, std::move(device));
    callAudios.byCall[callId] = audio;
    audio->setMuted(isMuted());
    for (const auto& active : activeCalls())
        if (active.id == callId && active.isHeld) audio->pause(Kelvor::CallAudioPause::held);
    tvplog::line(QStringLiteral("[Audio] ") + callId + QStringLiteral(" call audio at %1 Hz").arg(media->sampleRate()));
    // The transitions worth a log line, read off this thread and logged as they come.
    std::thread([reader = audio->transitions(), callId]() mutable {
        while (!reader.ended()) {
            const auto t = reader.next(1000ms);
            if (!t) continue;
            if (const QString text = transitionText(*t); !text.isEmpty())
                tvplog::line(QStringLiteral("[Audio] ") + callId + u' ' + text);
        }
    }).detach();
    audio->start();
}

void KelvorManager::holdCallAudio(const QString& callId, bool held) {
    if (auto audio = callAudio(callId)) {
        if (held) audio->pause(Kelvor::CallAudioPause::held);
        else audio->resume(Kelvor::CallAudioPause::held);
    }
}

void KelvorManager::stopCallAudio(const QString& callId) {
    const auto it = callAudios.byCall.find(callId);
    if (it == callAudios.byCall.end()) return;
    auto audio = std::move(it->second);
    callAudios.byCall.erase(it);
    if (audio) audio->close();
}

void KelvorManager::pollSignalLevel() {
    // The current call's sound runs through this process's own audio path: its levels are the
    // peaks that path last carried. A call without it (not connected yet, or none) reads 0.
    const auto call = currentCall();
    const auto audio = call && isInitialized() ? callAudio(call->id) : nullptr;
    const auto levels = audio ? audio->levels() : Kelvor::CallAudio::Levels{};
    setMicLevel(levels.microphone);
    setSpeakerLevel(levels.speaker);
}

void KelvorManager::reopenCallAudio() {
    QStringList ids;
    for (const auto& [id, audio] : callAudios.byCall) ids.append(id);
    for (const auto& id : ids) {
        stopCallAudio(id);
        startCallAudio(id);
    }
}

void KelvorManager::applyMuteToCallAudio() {
    for (auto& [id, audio] : callAudios.byCall)
        if (audio) audio->setMuted(isMuted());
}

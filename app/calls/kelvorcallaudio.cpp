// Each connected call's sound, when the host carries the call's audio: the call's media
// object gets a call audio path on the host's sound card once its media runs; hold pauses
// it, mute silences what it captures, and the call's end closes it.
#include "calls/kelvorcallaudio.hpp"

#include "binding/calls/call.hpp"
#include "binding/media/call_audio.hpp"
#include "binding/media/media.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"

#include <QStringList>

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

KelvorCallAudio::~KelvorCallAudio() {
    for (auto& [id, audio] : byCall)
        if (audio) audio->close();
}

std::shared_ptr<Kelvor::CallAudio> KelvorCallAudio::of(const QString& callId) const {
    const auto it = byCall.find(callId);
    return it == byCall.end() ? nullptr : it->second;
}

void KelvorCallAudio::start(const QString& callId, int attemptsLeft) {
    if (!face.hasDevice() || byCall.contains(callId)) return;
    // This look replaces any still to come: a call waits for its media along one chain.
    mediaWaits.erase(callId);
    const auto record = face.engineCall(callId);
    if (!record) return;
    std::shared_ptr<Kelvor::Call> call;
    {
        std::lock_guard guard(record->lock);
        call = record->call;
    }
    auto media = call ? call->media() : nullptr;
    if (!media) {
        // The engine's event may reach this thread before the host has made the media object;
        // on a loaded machine that can take seconds. Asked again while the call lives, up to 10 s.
        if (attemptsLeft > 0)
            mediaWaits[callId] = face.scheduler->after(50ms, [this, callId, attemptsLeft, alive = face.alive] {
                if (auto token = alive.lock(); token && token->load()) start(callId, attemptsLeft - 1);
            });
        else
            tvplog::line(QStringLiteral("[Audio] ") + callId + QStringLiteral(" no call media after 10 s: the call has no sound"));
        return;
    }
    if (!media->pumpsFrames()) return;  // the engine's own device layer carries this call
    const auto input = face.chosenInput();
    const auto output = face.chosenOutput();
    auto device = face.device(input ? input->id : 0, output ? output->id : 0);
    if (!device) return;
    if (!followsMute) {
        followsMute = true;
        face.followMute([this] { applyMute(); });
    }
    auto audio = Kelvor::CallAudio::make(media, std::move(device));
    byCall[callId] = audio;
    audio->setMuted(face.muted());
    if (face.listedHeld(callId)) audio->pause(Kelvor::CallAudioPause::held);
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

void KelvorCallAudio::hold(const QString& callId, bool held) {
    if (auto audio = of(callId)) {
        if (held) audio->pause(Kelvor::CallAudioPause::held);
        else audio->resume(Kelvor::CallAudioPause::held);
    }
}

void KelvorCallAudio::stop(const QString& callId) {
    mediaWaits.erase(callId);
    const auto it = byCall.find(callId);
    if (it == byCall.end()) return;
    auto audio = std::move(it->second);
    byCall.erase(it);
    if (audio) audio->close();
}

void KelvorCallAudio::pollLevels() {
    // The current call's sound runs through this process's own audio path: its levels are the
    // peaks that path last carried. A call without it (not connected yet, or none) reads 0.
    const auto callId = face.currentCallId();
    const auto audio = callId ? of(*callId) : nullptr;
    const auto levels = audio ? audio->levels() : Kelvor::CallAudio::Levels{};
    face.showLevels(levels.microphone, levels.speaker);
}

void KelvorCallAudio::reopen() {
    QStringList ids;
    for (const auto& [id, audio] : byCall) ids.append(id);
    for (const auto& id : ids) {
        stop(id);
        start(id);
    }
}

void KelvorCallAudio::applyMute() {
    for (auto& [id, audio] : byCall)
        if (audio) audio->setMuted(face.muted());
}

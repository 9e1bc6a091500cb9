#pragma once
// The in-call control of KelvorManager: reaching a call's engine objects (also after another
// dialog replaced the call's own), hold and resume, the process-wide mute, digits and the two
// transfers. This part owns the switch that mutes the machine's microphone on a stack that
// carries device audio; the call records, the stacks, the settings and everything it
// publishes it reaches only through its Face. All runs on the main thread.
#include <QList>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "calls/sipmanager.hpp"

class KelvorStack;
class SettingsManager;
struct EngineCall;
namespace Kelvor {
class Call;
class Media;
}

class KelvorInCall {
public:
    struct Face {
        // Whether the engine runs; the operations do nothing (or refuse) before.
        std::function<bool()> initialized;
        // The call's engine record; none when the call has no engine side.
        std::function<std::shared_ptr<EngineCall>(const QString& callId)> record;
        // The published calls and the current one, and their publishing.
        std::function<QList<ActiveCall>()> calls;
        std::function<std::optional<ActiveCall>()> current;
        std::function<void(const QList<ActiveCall>&)> showCalls;
        std::function<void(const ActiveCall&)> showCurrent;
        // A call's state changed (the application's hook).
        std::function<void(const ActiveCall&)> stateChanged;
        // The published mute, and its publishing.
        std::function<bool()> muted;
        std::function<void(bool)> showMuted;
        // Every installed stack by key.
        std::function<const std::map<QString, std::shared_ptr<KelvorStack>>&()> stacks;
        std::function<SIPManager::DTMFMethod()> dtmfMethod;
        std::function<SettingsManager*()> settings;
        // The call's transfer was asked for (published as status 0).
        std::function<void(const QString& callId)> transferAsked;
        // The call's hold went out and waits for its answer.
        std::function<void(const QString& callId)> holdSent;
        // The call's sound on this phone stops (held) or goes on.
        std::function<void(const QString& callId, bool held)> holdAudio;
    };

    explicit KelvorInCall(Face face) : face(std::move(face)) {}

    // The engine call object of a call; none with `error` set when the call has no engine
    // side (noActiveCall) or another dialog replaced its own (callFailed).
    std::shared_ptr<Kelvor::Call> engineCall(const ActiveCall& call, SIPError& error) const;
    // The call's media object; none without an engine call, with a replaced dialog or before
    // media started.
    std::shared_ptr<Kelvor::Media> media(const QString& callId) const;
    // Runs one in-call operation on the call's engine call object, or, once another dialog
    // replaced the call's own, `raw` with (stack handle, replacement handle, nowMs) while
    // the engine answers busy for up to 0.5 s. noActiveCall without an engine call; the
    // engine's refusals are thrown on.
    SIPResult<> control(const ActiveCall& call, const std::function<void(Kelvor::Call&)>& operation,
                        const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& raw) const;

    // The current call when none is given.
    SIPResult<> hold(const std::optional<ActiveCall>& call);
    SIPResult<> resume(const std::optional<ActiveCall>& call);
    void toggleMute();
    SIPResult<> sendDTMF(const QString& digits);
    SIPResult<> blindTransfer(const QString& to, const std::optional<ActiveCall>& call);
    SIPResult<> attendedTransfer(const ActiveCall& to, const std::optional<ActiveCall>& from);

    // The REFER target of a blind transfer, read as the dial field reads what the user typed
    // (dialing.hpp): an address as written ("user@host" as "sip:user@host"), else "sip:" + to
    // + "@" + domain without a port; refused in the user's words when malformed.
    static std::expected<QString, QString> transferTargetUri(const QString& to, const QString& domain);
    // Mutes or unmutes the machine's microphone on a stack that carries device audio; none
    // while the engine offers no such switch (the mute then lives in the published mute alone).
    void setDeviceMute(std::function<void(KelvorStack& stack, bool muted)> mute) { deviceMute = std::move(mute); }

private:
    // Moves a call between connected and held, published.
    void setHold(const QString& callId, bool held);

    Face face;
    std::function<void(KelvorStack& stack, bool muted)> deviceMute;
};

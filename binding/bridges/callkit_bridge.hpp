#pragma once
// binding/bridges/: joins to the system's call services: the system call interface (this
// header), push wake-ups (pushkit_bridge.hpp) and platforms that show calls as
// conversations (live_communication.hpp).
//
// Joins the engine's calls to a system call interface, which names each call by a UUID:
// the map between those UUIDs and the engine's calls, the system's actions (answer, end,
// hold, mute, digits) turned into call operations, each call's progress and end reported
// back, and the system's audio session followed by the calls' host audio and the engine's
// device audio. A system call may be shown before its engine call exists (after a push):
// it waits, and an answer or end taken meanwhile is carried out when the call is bound.
// The host supplies the system side through CallKitProviding; Linux has no such service,
// so nothing in the application creates a bridge.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/media/audio_devices.hpp"

namespace Kelvor {
class Call;
class CallAudio;
}

using CallUuid = std::string;
// A fresh random (version 4) UUID in its text form.
CallUuid newCallUuid();

enum class CallKitEndReason { localHangup, remoteHangup, failed, unanswered };

struct CallKitBridgeError : std::exception {
    enum class Kind { unknownCall, callNeverArrived };
    CallKitBridgeError(Kind k, CallUuid u) : kind(k), uuid(std::move(u)) {}
    Kind kind;
    CallUuid uuid;
    const char* what() const noexcept override {
        return kind == Kind::unknownCall ? "no call is bound or waiting for this UUID"
                                         : "the call this answer waited for never arrived";
    }
    friend bool operator==(const CallKitBridgeError& a, const CallKitBridgeError& b) {
        return a.kind == b.kind && a.uuid == b.uuid;
    }
};

// The host's reporter to the system call interface. A completion is called exactly once,
// with none when the system accepted the call.
class CallKitProviding {
public:
    using Completion = std::function<void(std::exception_ptr)>;
    virtual ~CallKitProviding() = default;
    virtual void reportIncomingCall(const CallUuid& uuid, const std::string& callerId, Completion completion) = 0;
    virtual void reportIncomingCall(const CallUuid& uuid, const std::string& callerId,
                                    const std::optional<std::string>& displayName, Completion completion) {
        (void)displayName;
        reportIncomingCall(uuid, callerId, std::move(completion));
    }
    virtual void reportCallerName(const CallUuid& uuid, const std::string& displayName) {
        (void)uuid, (void)displayName;
    }
    virtual void reportCaller(const CallUuid& uuid, const std::string& callerId,
                              const std::optional<std::string>& displayName) {
        (void)callerId;
        if (displayName) reportCallerName(uuid, *displayName);
    }
    virtual void reportCallConnecting(const CallUuid& uuid) = 0;
    virtual void reportCallConnected(const CallUuid& uuid) = 0;
    virtual void reportCallEnded(const CallUuid& uuid, CallKitEndReason reason) = 0;
};

class CallKitBridge : public std::enable_shared_from_this<CallKitBridge> {
public:
    using EndReason = CallKitEndReason;
    using Completion = CallKitProviding::Completion;

    static std::shared_ptr<CallKitBridge> create(std::shared_ptr<CallKitProviding> provider);
    ~CallKitBridge();

    // Shows a new system call, waiting for its engine call; `reported` gets its UUID once
    // the system accepted it, or the provider's error.
    void reportIncomingCall(const std::string& callerId, const std::optional<std::string>& displayName,
                            std::function<void(std::optional<CallUuid>, std::exception_ptr)> reported);
    void bind(const CallUuid& uuid, const std::shared_ptr<Kelvor::Call>& call);
    std::shared_ptr<Kelvor::Call> call(const CallUuid& uuid) const;
    std::shared_ptr<Kelvor::CallAudio> audio(const CallUuid& uuid) const;
    std::optional<CallUuid> uuid(std::uint64_t callHandle) const;

    // ---- the system's actions; unknownCall for a UUID neither bound nor waiting
    void handleAnswer(const CallUuid& uuid);
    // Kept until the call is bound when it is still waiting; never throws.
    void handleAnswer(const CallUuid& uuid, Completion completion);
    void handleEnd(const CallUuid& uuid);
    void handleHold(const CallUuid& uuid, bool onHold);
    void handleMute(const CallUuid& uuid, bool muted);
    void handleDtmf(const CallUuid& uuid, const std::string& digits);

    // ---- ends decided by the host
    void endShown(const CallUuid& uuid, EndReason reason);
    // Ends the system call; a bound engine call goes on without it.
    void takeDown(const CallUuid& uuid, EndReason reason);
    void answerTimedOut(const CallUuid& uuid);

    // ---- audio
    void attach(const std::shared_ptr<Kelvor::CallAudio>& audio, const CallUuid& uuid);
    void drive(const std::shared_ptr<CallAudioSessionEngine>& engine);
    void audioSessionActivated();
    void audioSessionDeactivated();
    // The system dropped all its calls.
    void providerDidReset();

    CallKitProviding& provider() const { return *provider_; }

private:
    explicit CallKitBridge(std::shared_ptr<CallKitProviding> provider) : provider_(std::move(provider)) {}
    struct Waiting {
        Completion answer;
        bool ended = false;
    };
    void watch(const CallUuid& uuid, const std::shared_ptr<Kelvor::Call>& call);
    void unbind(const CallUuid& uuid);
    std::shared_ptr<Kelvor::Call> bound(const CallUuid& uuid) const;

    std::shared_ptr<CallKitProviding> provider_;
    mutable std::mutex state_;
    std::map<CallUuid, std::shared_ptr<Kelvor::Call>> callsByUuid_;
    std::map<std::uint64_t, CallUuid> uuidsByCallHandle_;
    std::map<CallUuid, std::shared_ptr<std::atomic<bool>>> watchTasks_;  // each task's cancel flag
    std::map<CallUuid, std::shared_ptr<Kelvor::CallAudio>> audiosByUuid_;
    bool sessionActive_ = false;
    std::shared_ptr<CallAudioSessionEngine> engine_;
    std::map<CallUuid, Waiting> waiting_;
};

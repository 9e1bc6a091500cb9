#pragma once
// For a host whose platform shows calls as conversations: the call-interface bridge over a
// reporter that turns its call reports into the conversation service's five operations,
// plus reporting a new incoming call and starting an outgoing one. The host implements
// LiveCommunicationProviding over whatever service it has; nothing in the application
// creates one.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bridges/callkit_bridge.hpp"

class LiveCommunicationProviding {
public:
    using Done = std::function<void(std::exception_ptr)>;
    virtual ~LiveCommunicationProviding() = default;
    virtual void announceIncomingCall(const CallUuid& uuid, const std::string& callerId, Done done) = 0;
    virtual void announceOutgoingCall(const CallUuid& uuid, const std::string& callee, Done done) = 0;
    virtual void announceCallConnecting(const CallUuid& uuid) = 0;
    virtual void announceCallConnected(const CallUuid& uuid) = 0;
    virtual void announceCallEnded(const CallUuid& uuid, CallKitEndReason reason) = 0;
};

class ConversationReporter final : public CallKitProviding {
public:
    explicit ConversationReporter(std::shared_ptr<LiveCommunicationProviding> provider)
        : provider_(std::move(provider)) {}
    void reportIncomingCall(const CallUuid& uuid, const std::string& callerId, Completion completion) override;
    // The conversation service takes no display name.
    void reportIncomingCall(const CallUuid& uuid, const std::string& callerId, const std::optional<std::string>&,
                            Completion completion) override {
        reportIncomingCall(uuid, callerId, std::move(completion));
    }
    void reportCallConnecting(const CallUuid& uuid) override { provider_->announceCallConnecting(uuid); }
    void reportCallConnected(const CallUuid& uuid) override { provider_->announceCallConnected(uuid); }
    void reportCallEnded(const CallUuid& uuid, CallKitEndReason reason) override {
        provider_->announceCallEnded(uuid, reason);
    }

private:
    std::shared_ptr<LiveCommunicationProviding> provider_;
};

class LiveCommunicationBridge {
public:
    explicit LiveCommunicationBridge(std::shared_ptr<LiveCommunicationProviding> provider);

    // Shows a new incoming call directly (no waiting entry); its UUID, for `bind`.
    void reportIncomingCall(const std::string& callerId,
                            std::function<void(std::optional<CallUuid>, std::exception_ptr)> reported);
    // Announces the call, then `dial`s it and binds it; a failed dial is reported ended
    // with `failed`; a refused announcement dials nothing.
    using Dial = std::function<std::shared_ptr<Kelvor::Call>()>;
    using Started = std::function<void(std::optional<std::pair<CallUuid, std::shared_ptr<Kelvor::Call>>>,
                                       std::exception_ptr)>;
    void startOutgoingCall(const std::string& callee, Dial dial, Started started);

    // ---- what the call-interface bridge does
    CallKitBridge& calls() { return *calls_; }
    void bind(const CallUuid& uuid, const std::shared_ptr<Kelvor::Call>& call) { calls_->bind(uuid, call); }
    void handleJoin(const CallUuid& uuid) { calls_->handleAnswer(uuid); }
    void handleEnd(const CallUuid& uuid) { calls_->handleEnd(uuid); }
    void handlePause(const CallUuid& uuid, bool paused) { calls_->handleHold(uuid, paused); }
    void handleMute(const CallUuid& uuid, bool muted) { calls_->handleMute(uuid, muted); }
    void handleTone(const CallUuid& uuid, const std::string& digits) { calls_->handleDtmf(uuid, digits); }
    void managerDidReset() { calls_->providerDidReset(); }

private:
    std::shared_ptr<LiveCommunicationProviding> provider_;
    std::shared_ptr<CallKitBridge> calls_;
};

/*
 * Joins the calls of a conversation service to the call-interface bridge, with one provider object
 * behind both. Reports made by the inner bridge pass through the reporter, while new calls are
 * announced to the provider directly. An outgoing call goes through announcement, dialling,
 * connecting and binding, in that order.
 */
#include "binding/bridges/live_communication.hpp"

#include "dispatch/dispatch.hpp"

void ConversationReporter::reportIncomingCall(const CallUuid& uuid, const std::string& callerId,
                                              Completion completion) {
    // A task of its own: the service's answer may take its time.
    auto provider = provider_;
    dispatch::global([provider, uuid, callerId, completion = std::move(completion)] {
        provider->announceIncomingCall(uuid, callerId, completion);
    });
}

// The reporter is built from the member, since the move has emptied the parameter; this relies on
// `provider_` being declared before `calls_`.
LiveCommunicationBridge::LiveCommunicationBridge(std::shared_ptr<LiveCommunicationProviding> provider)
    : provider_(std::move(provider)), calls_(CallKitBridge::create(std::make_shared<ConversationReporter>(provider_))) {}

void LiveCommunicationBridge::reportIncomingCall(
    const std::string& callerId, std::function<void(std::optional<CallUuid>, std::exception_ptr)> reported) {
    const CallUuid uuid = newCallUuid();
    provider_->announceIncomingCall(uuid, callerId, [uuid, reported](std::exception_ptr error) {
        if (error) {
            reported(std::nullopt, error);
        } else {
            reported(uuid, nullptr);
        }
    });
}

void LiveCommunicationBridge::startOutgoingCall(const std::string& callee, Dial dial, Started started) {
    const CallUuid uuid = newCallUuid();
    auto provider = provider_;
    auto calls = calls_;
    // Captures shared pointers instead of `this`, so the answer may come after this bridge is
    // gone.
    provider_->announceOutgoingCall(uuid, callee, [uuid, provider, calls, dial, started](std::exception_ptr error) {
        if (error) {
            started(std::nullopt, error);
            return;
        }
        std::shared_ptr<Kelvor::Call> call;
        try {
            call = dial();
        } catch (...) {
            // The service has accepted the call but the inner bridge has no entry for it yet, so
            // its end goes straight to the provider.
            provider->announceCallEnded(uuid, CallKitEndReason::failed);
            started(std::nullopt, std::current_exception());
            return;
        }
        provider->announceCallConnecting(uuid);
        calls->bind(uuid, call);
        started(std::pair(uuid, call), nullptr);
    });
}

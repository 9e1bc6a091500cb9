/*
 * Turns one call's operations into engine calls that carry the stack's handle and this call's own.
 * Operations that change the call run through the stack's command wrappers, while state() and the
 * identity reads go to the engine directly under the busy retry. Flags, address, media, statistics
 * and recording session are shared state behind state_, and their getters return copies taken
 * under that lock. No method here holds state_ while it calls the engine. The incoming data needs
 * no lock, being const from construction on.
 */
#include "binding/calls/call.hpp"

#include "binding/c/c_interface.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/text.hpp"

namespace Kelvor {

// Members are initialised in the order the class declares them, so mediaAddress_ must stay
// declared after mediaSocket_: it asks the member for its address, the parameter having been moved
// from by then. The address is kept as a string of its own, so mediaAddress() needs no socket; a
// call built without one starts with an empty address.
Call::Call(KelvorStack& stack, std::uint64_t handle, std::unique_ptr<UDPSocket> mediaSocket,
           std::optional<CallEventData> incoming, std::unique_ptr<UDPSocket> textSocket)
    : stack_(stack),
      handle_(handle),
      eventBroadcast_(Broadcast<KelvorEvent>::make("org.kelvor.call.events", eventBuffer)),
      dtmfBroadcast_(Broadcast<char>::make("org.kelvor.call.dtmf", eventBuffer)),
      textBroadcast_(Broadcast<TextEventData>::make("org.kelvor.call.text", eventBuffer)),
      incoming_(incoming ? std::make_unique<const std::optional<CallEventData>>(std::move(incoming)) : nullptr),
      mediaSocket_(std::move(mediaSocket)),
      textSocket_(std::move(textSocket)),
      mediaAddress_(mediaSocket_ ? mediaSocket_->localAddress() : std::string()) {}

// Destruction only releases the members. Hanging up and leaving the stack's table belong to
// close(), which has to be called for that.
Call::~Call() = default;

const std::optional<CallEventData>& Call::incoming() const {
    // The method returns a reference, so the empty answer needs an object that outlives the call;
    // a local one would dangle.
    static const std::optional<CallEventData> none;
    return incoming_ ? *incoming_ : none;
}

bool Call::ended() const {
    std::lock_guard lock(state_);
    return ended_;
}

bool Call::closed() const {
    std::lock_guard lock(state_);
    return closed_;
}

bool Call::mediaStarted() const {
    std::lock_guard lock(state_);
    return mediaStarted_;
}

std::string Call::mediaAddress() const {
    std::lock_guard lock(state_);
    return mediaAddress_;
}

std::optional<KelvorCallState> Call::state() {
    // A read queues nothing for the loop to send, so it costs the loop no wake.
    const std::uint32_t raw = retryingBusy([&] {
        // Declared inside the retried body, so each attempt starts from zero rather than from what
        // a refused one left.
        std::uint32_t out = 0;
        call(kelvor_call_state, stack_.handle(), handle_, &out);
        return out;
    });
    return kelvor_enum_case<KelvorCallState>(raw);
}

void Call::answer(std::optional<std::string> codecs, bool focus, bool feedback) {
    // Read before the block below takes state_: mediaAddress() locks the same mutex, which is not
    // recursive, so calling it under that lock would deadlock.
    const std::string address = mediaAddress();
    std::optional<std::string> textAddress;
    {
        std::lock_guard lock(state_);
        if (textSocket_) textAddress = textSocket_->localAddress();
    }
    // Answering is what a host does the moment a call arrives, while the loop is likely inside
    // the engine with the call's next datagram: its busy refusals are read as statuses.
    if (!codecs && !textAddress && !focus && !feedback) {
        // The short form carries the media address alone. A plain answer() on a call with no text
        // socket ends up here, while focus = true or a codec list takes the config form below.
        stack_.commandStatus([&] {
            return kelvor_call_answer_media(stack_.handle(), handle_, lent(address), address.size(), stack_.nowMs());
        });
        return;
    }
    // The positions matter: t[0], t[1] and t[2] below are read as media address, text address and
    // codecs in this order.
    const std::optional<std::string> texts[] = {address, textAddress, codecs};
    CStrings::with(texts, [&](std::span<const CString> t) {
        auto c = sized<kelvor_call_config_t>();
        c.media_address = t[0].pointer, c.media_address_len = t[0].count;
        c.text_address = t[1].pointer, c.text_address_len = t[1].count;
        c.codecs = t[2].pointer, c.codecs_len = t[2].count;
        c.feedback = feedback ? 1u : 0u;
        c.focus = focus ? 1u : 0u;
        // Issued inside the callback because `c` only borrows the pointers in `t`.
        stack_.commandStatus([&] { return kelvor_call_answer_with(stack_.handle(), handle_, &c, stack_.nowMs()); });
    });
}

void Call::reject(std::uint32_t code) {
    // The clock is read inside the command, so the engine gets the time at which the command runs,
    // not the time reject() was entered. The other timed commands here do the same.
    stack_.command([&] { call(kelvor_call_reject, stack_.handle(), handle_, code, stack_.nowMs()); });
}

void Call::hangup() {
    stack_.command([&] { call(kelvor_call_hangup, stack_.handle(), handle_, stack_.nowMs()); });
}

void Call::hangup(const HangupReason& reason) {
    const std::string text = reason.text.value_or("");
    stack_.command([&] {
        callHangupFor(stack_.handle(), handle_, reason.sipCause.value_or(0), reason.q850Cause.value_or(0), text,
                      stack_.nowMs());
    });
}

void Call::hold() {
    stack_.command([&] { callHold(stack_.handle(), handle_, stack_.nowMs()); });
}

void Call::resume() {
    stack_.command([&] { callResume(stack_.handle(), handle_, stack_.nowMs()); });
}

void Call::restartIce() {
    stack_.command([&] { callRestartIce(stack_.handle(), handle_, stack_.nowMs()); });
}

void Call::transfer(std::string_view to) {
    stack_.command([&] { callTransfer(stack_.handle(), handle_, to, stack_.nowMs()); });
}

void Call::sendDtmf(std::string_view digits, KelvorDtmf via, std::uint32_t durationMs) {
    stack_.command([&] {
        callSendDtmf(stack_.handle(), handle_, digits, static_cast<std::uint32_t>(via), durationMs, stack_.nowMs());
    });
}

void Call::setDtmfDetection(KelvorDtmfDetection mode) {
    stack_.command([&] { callDtmfDetection(stack_.handle(), handle_, static_cast<std::uint32_t>(mode)); });
}

void Call::setFocus(bool focus) {
    stack_.command([&] { callSetFocus(stack_.handle(), handle_, focus ? 1u : 0u); });
}

std::optional<std::string> Call::conferenceUri() {
    try {
        // The reader may run this body twice, with 1,024 and then 65,536 bytes, and each run is a
        // stack command of its own.
        return ProtocolText::read([&](char* buffer, std::size_t capacity) {
            return stack_.command(
                [&] { return callConferenceUri(stack_.handle(), handle_, std::span<char>(buffer, capacity)); });
        });
    } catch (const KelvorError& error) {
        // Only this status becomes an empty result; every other refusal reaches the caller.
        if (error.status() == KelvorStatus::notAFocus) return std::nullopt;
        throw;
    }
}

std::uint64_t Call::subscribeConference() {
    return stack_.command([&] { return callSubscribeConference(stack_.handle(), handle_, stack_.nowMs()); });
}

void Call::stopRecordingToServer() {
    // The engine is told first. If the command throws, recordingEnded() is not reached and the
    // session kept here stays as it was.
    stack_.command([&] { callStopRecordingTo(stack_.handle(), handle_, stack_.nowMs()); });
    recordingEnded();
}

std::optional<Call::RecordingSession> Call::recordingSession() const {
    std::lock_guard lock(state_);
    return recordingSession_;
}

void Call::redirect(std::span<const std::string> to, std::uint32_t status, std::optional<std::string> reason) {
    stack_.redirect(handle_, to, status, std::move(reason));
}

// For a call without incoming data the fields taken from the event keep their defaults, such as
// trusted = false; the engine's lists are read either way.
CallerIdentity Call::identity() { return IdentityReader::identity(stack_.handle(), handle_, incoming()); }

Answering Call::answering() { return IdentityReader::answering(stack_.handle(), handle_, incoming()); }

std::shared_ptr<Media> Call::media() const {
    std::lock_guard lock(state_);
    // The returned pointer shares ownership, so a caller can go on using the media object after
    // the lock is released, even if the call drops its own pointer meanwhile.
    return media_;
}

std::optional<StreamStatistics> Call::finalStatistics() const {
    std::lock_guard lock(state_);
    return finalStatistics_;
}

}  // namespace Kelvor

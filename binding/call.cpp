/*
 * Ties one engine call to its sockets and three broadcast streams. Requests go out through
 * retryingBusy; the engine's events come back through deliver, which updates the flags and feeds
 * the streams. Flags, sockets and the media address share state_, a non-recursive mutex held only
 * for short reads and swaps and released before calls into the engine or the stack. close takes
 * the sockets out, gives them up and ends the streams.
 */
#include "binding/call.hpp"

#include "binding/c_interface.hpp"
#include "binding/ccall.hpp"
#include "binding/error.hpp"
#include "binding/stack.hpp"
#include "binding/text.hpp"

namespace Kelvor {

// mediaAddress_ is read from the member mediaSocket_, since the parameter has been moved from by
// then. This relies on mediaSocket_ being declared before mediaAddress_ in the class.
Call::Call(KelvorStack& stack, std::uint64_t handle, std::unique_ptr<UDPSocket> mediaSocket,
           std::optional<CallEventData> incoming, std::unique_ptr<UDPSocket> textSocket)
    : stack_(stack),
      handle_(handle),
      eventBroadcast_(Broadcast<KelvorEvent>::make("org.kelvor.call.events", eventBuffer)),
      dtmfBroadcast_(Broadcast<char>::make("org.kelvor.call.dtmf", eventBuffer)),
      textBroadcast_(Broadcast<TextEventData>::make("org.kelvor.call.text", eventBuffer)),
      incoming_(std::move(incoming)),
      mediaSocket_(std::move(mediaSocket)),
      textSocket_(std::move(textSocket)),
      mediaAddress_(mediaSocket_ ? mediaSocket_->localAddress() : std::string()) {}

Call::~Call() = default;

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
    const std::uint32_t raw = retryingBusy([&] {
        std::uint32_t out = 0;
        call(kelvor_call_state, stack_.handle(), handle_, &out);
        return out;
    });
    return kelvor_enum_case<KelvorCallState>(raw);
}

void Call::answer(std::optional<std::string> codecs, bool focus, bool feedback) {
    const std::string address = mediaAddress();
    std::optional<std::string> textAddress;
    {
        std::lock_guard lock(state_);
        if (textSocket_) textAddress = textSocket_->localAddress();
    }
    // The short engine call carries only the media address. A codecs text that is present but
    // empty still takes the longer path, where it is lent as a non-null pointer with count 0; an
    // absent one is (null, 0).
    if (!codecs && !textAddress && !focus && !feedback) {
        retryingBusy([&] {
            call(kelvor_call_answer_media, stack_.handle(), handle_, lent(address), address.size(), stack_.nowMs());
        });
        return;
    }
    const std::optional<std::string> texts[] = {address, textAddress, codecs};
    CStrings::with(texts, [&](std::span<const CString> t) {
        auto c = sized<kelvor_call_config_t>();
        c.media_address = t[0].pointer, c.media_address_len = t[0].count;
        c.text_address = t[1].pointer, c.text_address_len = t[1].count;
        c.codecs = t[2].pointer, c.codecs_len = t[2].count;
        c.feedback = feedback ? 1u : 0u;
        c.focus = focus ? 1u : 0u;
        // Retried inside the lending body, since the pointers in c are valid only until it
        // returns.
        retryingBusy([&] { call(kelvor_call_answer_with, stack_.handle(), handle_, &c, stack_.nowMs()); });
    });
}

void Call::reject(std::uint32_t code) {
    retryingBusy([&] { call(kelvor_call_reject, stack_.handle(), handle_, code, stack_.nowMs()); });
}

void Call::hangup() {
    retryingBusy([&] { call(kelvor_call_hangup, stack_.handle(), handle_, stack_.nowMs()); });
}

void Call::moveMedia(std::optional<std::string> host, std::uint16_t port) {
    if (!mediaStarted()) throw KelvorError(KelvorStatus::wrongState, "the call has no media to move yet");
    // The new socket is open before the engine is told, and the members change only after the
    // engine accepts, so a refusal leaves the call on its old socket and address.
    auto next = stack_.openMediaSocket(host.value_or(stack_.currentHost()), port);
    try {
        const std::string address = next->localAddress();
        retryingBusy([&] {
            call(kelvor_call_media_readdress, stack_.handle(), handle_, lent(address), address.size(), lent(""),
                 std::size_t{0}, stack_.nowMs());
        });
    } catch (...) {
        stack_.giveBackMediaSocket(*next);
        throw;
    }
    std::unique_ptr<UDPSocket> old;
    {
        std::lock_guard lock(state_);
        old = std::move(mediaSocket_);
        mediaSocket_ = std::move(next);
        mediaAddress_ = mediaSocket_->localAddress();
    }
    // The old socket and its RTP pair go back, so a call that moves often holds one pair.
    if (old) stack_.giveBackMediaSocket(*old);
}

void Call::deliver(const KelvorEvent& event) {
    if (event.kind == KelvorEventKind::callEnded) {
        {
            // Set before the streams finish, so a reader that sees the end also sees ended() as
            // true.
            std::lock_guard lock(state_);
            ended_ = true;
        }
        eventBroadcast_->finish(event);
        dtmfBroadcast_->finish();
        textBroadcast_->finish();
        return;
    }
    if (event.kind == KelvorEventKind::mediaStarted) {
        std::lock_guard lock(state_);
        mediaStarted_ = true;
    }
    if (event.textData) textBroadcast_->send(*event.textData);
    eventBroadcast_->send(event);
    // Digits also go out as characters when they fit in ASCII: 0x35 is sent as '5', while 0x80 and
    // above reach only the event stream.
    if ((event.kind == KelvorEventKind::digitReceived || event.kind == KelvorEventKind::inBandDigit) &&
        event.mediaData && event.mediaData->digit && *event.mediaData->digit < 0x80) {
        dtmfBroadcast_->send(static_cast<char>(*event.mediaData->digit));
    }
}

void Call::close() {
    {
        std::lock_guard lock(state_);
        if (closed_) return;
        closed_ = true;
    }
    // ended() locks state_ itself, so it is asked after the block above has released it. A refused
    // hangup is dropped so that the sockets are still given back.
    if (!ended()) {
        try {
            hangup();
        } catch (const std::exception&) {
        }
    }
    std::unique_ptr<UDPSocket> media;
    std::unique_ptr<UDPSocket> text;
    {
        std::lock_guard lock(state_);
        media = std::move(mediaSocket_);
        text = std::move(textSocket_);
    }
    if (media) stack_.giveBackMediaSocket(*media);
    if (text) text->close();
    stack_.forgetCall(handle_);
    eventBroadcast_->finish();
    dtmfBroadcast_->finish();
    textBroadcast_->finish();
}

}  // namespace Kelvor

// The stack's commands on its calls: placing, taking and answering one, handing a call its
// events, and the close that hangs every call up.
#include <chrono>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/c/utf8_text.hpp"
#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/events/event_decoder.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"

std::shared_ptr<Kelvor::Call> KelvorStack::placeCall(const std::shared_ptr<Kelvor::Account>& account,
                                                     const PlaceOptions& o) {
    const std::string host = mediaHost(o.mediaHost, account.get(), o.destination);
    auto media = openMediaSocket(host, o.mediaPort);
    std::unique_ptr<UDPSocket> text;
    try {
        if (o.text) text = std::make_unique<UDPSocket>(host, 0);
        // The offer carries the socket's public address and relay, so the call waits for them.
        (void)mapMediaSocket(*media);
        const std::uint64_t now = nowMs();
        const std::optional<std::string> texts[] = {o.target, media->localAddress(), o.destination, o.codecs,
                                                    text ? std::optional(text->localAddress()) : std::nullopt};
        const std::uint64_t handle = placing([&] {
            return CStrings::with(texts, [&](std::span<const CString> t) {
                return KelvorHeader::withUnsafeArray(o.headers, [&](std::span<const kelvor_header_t> headers) {
                    auto c = Kelvor::sized<kelvor_call_config_t>();
                    c.target = t[0].pointer, c.target_len = t[0].count;
                    c.media_address = t[1].pointer, c.media_address_len = t[1].count;
                    c.destination = t[2].pointer, c.destination_len = t[2].count;
                    c.codecs = t[3].pointer, c.codecs_len = t[3].count;
                    c.text_address = t[4].pointer, c.text_address_len = t[4].count;
                    c.headers = headers.data();
                    c.headers_len = headers.size();
                    c.srtp = o.srtp ? static_cast<std::uint32_t>(*o.srtp) : 0u;
                    c.ice = o.ice ? static_cast<std::uint32_t>(*o.ice) : 0u;
                    c.ice_trickle = o.iceTrickle ? static_cast<std::uint32_t>(*o.iceTrickle) : 0u;
                    c.feedback = o.feedback ? 1u : 0u;
                    c.focus = o.focus ? 1u : 0u;
                    c.follow_redirects = o.followRedirects ? 1u : 0u;
                    return command([&] {
                        std::uint64_t out = 0;
                        Kelvor::call(kelvor_call_place, handle_, account->handle(), &c, &out, now);
                        return out;
                    });
                });
            });
        });
        std::shared_ptr<Kelvor::Call> call;
        try {
            call = std::make_shared<Kelvor::Call>(*this, handle, std::move(media), std::nullopt, std::move(text));
        } catch (...) {
            callsQueue_.sync([&] { placing_.erase(handle); });
            throw;
        }
        registerPlacedCall(call);
        return call;
    } catch (...) {
        if (media) giveBackMediaSocket(*media);
        throw;
    }
}

void KelvorStack::registerPlacedCall(const std::shared_ptr<Kelvor::Call>& call) {
    // Registered at once. What the loop kept for the call it hands over itself, at its next
    // turn and before any later event of the call: the object is only ever driven from the
    // loop's thread, never from the placing thread while the loop goes on.
    const bool kept = callsQueue_.sync([&] {
        calls_[call->handle()] = call;
        const auto found = placing_.find(call->handle());
        if (found == placing_.end()) return false;
        if (found->second.events.empty()) {
            placing_.erase(found);
            return false;
        }
        found->second.call = call;
        keptToHand_.store(true);
        return true;
    });
    if (kept) wake();
}

void KelvorStack::handOverKept() {
    if (!keptToHand_.exchange(false)) return;
    for (;;) {
        std::shared_ptr<Kelvor::Call> call;
        std::vector<KelvorEvent> events;
        callsQueue_.sync([&] {
            const auto ready = std::find_if(placing_.begin(), placing_.end(), [](const auto& p) { return p.second.call; });
            if (ready == placing_.end()) return;
            call = std::move(ready->second.call);
            events = std::move(ready->second.events);
            placing_.erase(ready);
        });
        if (!call) return;
        for (const auto& event : events) call->deliver(event);
    }
}

std::shared_ptr<Kelvor::Call> KelvorStack::take(const KelvorEvent& event, std::optional<std::string> mediaHostGiven,
                                                std::uint16_t mediaPort, bool withText, bool answering) {
    auto owner = account(event.account);
    const std::string host = mediaHost(mediaHostGiven, owner.get(), std::nullopt);
    auto media = openMediaSocket(host, mediaPort);
    std::unique_ptr<UDPSocket> text;
    try {
        (void)mapMediaSocket(*media);
        if (withText) text = std::make_unique<UDPSocket>(host, 0);
    } catch (...) {
        giveBackMediaSocket(*media);
        throw;
    }
    auto call = std::make_shared<Kelvor::Call>(*this, event.call, std::move(media), event.callData, std::move(text));
    registerCall(call);
    if (answering) return call;
    try {
        (void)call->state();
    } catch (...) {
        call->close();
        throw;
    }
    return call;
}

std::shared_ptr<Kelvor::Call> KelvorStack::answerCall(const KelvorEvent& event, std::optional<std::string> mediaHostGiven,
                                                      std::uint16_t mediaPort, bool text,
                                                      std::optional<std::string> codecs, bool focus, bool feedback) {
    // The answer is the engine's look at the call: one it does not have is refused there, and
    // the refusal below gives the socket back, so no read of its state goes first (a read
    // the loop often holds the stack for, and then a wait).
    auto call = take(event, std::move(mediaHostGiven), mediaPort, text, true);
    try {
        call->answer(std::move(codecs), focus, feedback);
    } catch (...) {
        // The caller gets no object for this call: refuse it, or end it when it is past
        // refusing, and give its socket and port back before the error goes up.
        try {
            call->reject(500);
        } catch (const std::exception&) {
        }
        call->close();
        throw;
    }
    return call;
}

void KelvorStack::redirect(std::uint64_t call, std::span<const std::string> to, std::uint32_t status,
                           std::optional<std::string> reason) {
    std::string targets;
    for (std::size_t i = 0; i < to.size(); ++i) targets += (i ? "," : "") + to[i];
    const std::string because = reason.value_or("");
    command([&] {
        Kelvor::call(kelvor_call_redirect, handle_, call, status, Kelvor::lent(targets), targets.size(),
                     Kelvor::lent(because), because.size(), nowMs());
    });
}

void KelvorStack::recordingEnded(std::uint64_t recording) {
    auto entry = callsQueue_.sync([&]() -> std::optional<RecordingEntry> {
        auto node = recordings_.extract(recording);
        if (!node) return std::nullopt;
        return node.mapped();
    });
    if (!entry) return;  // an ordinary call ended
    if (auto call = entry->call.lock()) call->recordingEnded();
    if (!entry->link) return;
    std::weak_ptr<KelvorStack> weak = weak_from_this();
    const std::uint32_t number = *entry->link;
    dispatch::global([weak, number] {
        std::this_thread::sleep_for(std::chrono::milliseconds(recordingLingerMs));
        if (auto stack = weak.lock()) stack->closeRecordingLink(number);
    });
}

void KelvorStack::handleEvent(const kelvor_event_t& record) {
    KelvorEvent event = KelvorEventDecoder::decode(&record);
    noteStreamEvent(event);
    noteLookupEvent(event);
    noteNatEvent(event);
    if (event.kind == KelvorEventKind::callEnded && event.call != 0) recordingEnded(event.call);
    if (event.kind == KelvorEventKind::incomingCall && event.call != 0) {
        // The engine delivers its events with the stack let go: what the hook asks of the
        // engine (a 180) is queued now and leaves with this turn's messages.
        std::shared_ptr<const ArrivalHook> hook;
        {
            std::lock_guard guard(arrivalMutex_);
            hook = arrivalHook_;
        }
        if (hook) {
            try {
                event.rungOnArrival = (*hook)(*this, event);
            } catch (...) {
                event.rungOnArrival = false;
            }
        }
    }
    if (event.call != 0) {
        // Kept events of a call registered since go first: this event may be kept behind them.
        if (auto call = callOrHold(event)) call->deliver(event);
        handOverKept();
    }
    eventBroadcast_->send(std::move(event));
}

void KelvorStack::close() {
    const bool first = stateQueue_.sync([&] {
        const bool was = closing_;
        closing_ = true;
        return !was;
    });
    if (!first) return;
    auto calls = callsQueue_.sync([&] { return calls_; });
    for (auto& [handle, call] : calls) {
        if (!call->ended()) {
            try {
                call->hangup();
            } catch (const std::exception&) {
            }
        }
    }
    // Un-REGISTERs go out too, and the loop keeps sending until what was queued has left.
    unregisterAll();
    drainBeforeClose();
    for (auto& [handle, call] : calls) call->close();
    stateQueue_.sync([&] { closed_ = true; });
    wake();
    closedSemaphore_.wait(std::chrono::milliseconds(5000));
    closeLingering();
    closeLinks();
    closeTurnLinks();
    closeRecordingLinks();
    try {
        Kelvor::stackDestroy(handle_);
    } catch (const std::exception&) {
    }
    eventBroadcast_->finish();
    signallingQueue_.sync([&] {
        if (socket_) socket_->close();
        closeRetiredSockets();
    });
}

void KelvorStack::beginPlacing() {
    callsQueue_.sync([&] { ++placesUnderWay_; });
}

void KelvorStack::endPlacing(std::optional<std::uint64_t> placed) {
    callsQueue_.sync([&] {
        if (placed) {
            // The loop may have reported the call between the engine's answer and this look.
            auto& kept = placing_[*placed].events;
            if (const auto early = unclaimed_.find(*placed); early != unclaimed_.end()) {
                kept = std::move(early->second);
                unclaimed_.erase(early);
            }
        }
        if (--placesUnderWay_ == 0) unclaimed_.clear();
    });
}

std::shared_ptr<Kelvor::Call> KelvorStack::callOrHold(const KelvorEvent& event) {
    return callsQueue_.sync([&]() -> std::shared_ptr<Kelvor::Call> {
        if (const auto placing = placing_.find(event.call); placing != placing_.end()) {
            placing->second.events.push_back(event);
            return nullptr;
        }
        if (const auto found = calls_.find(event.call); found != calls_.end()) return found->second;
        if (placesUnderWay_ > 0) unclaimed_[event.call].push_back(event);
        return nullptr;
    });
}

std::shared_ptr<Kelvor::Call> KelvorStack::takeIncomingCall(const KelvorEvent& event,
                                                            std::optional<std::string> mediaHostGiven,
                                                            std::uint16_t mediaPort, bool text) {
    return take(event, std::move(mediaHostGiven), mediaPort, text, false);
}

void KelvorStack::rejectCall(const KelvorEvent& event, std::uint32_t code) {
    command([&] { Kelvor::call(kelvor_call_reject, handle_, event.call, code, nowMs()); });
}

void KelvorStack::registerCall(const std::shared_ptr<Kelvor::Call>& call) {
    callsQueue_.sync([&] { calls_[call->handle()] = call; });
}

std::shared_ptr<Kelvor::Call> KelvorStack::call(std::uint64_t handle) {
    return callsQueue_.sync([&]() -> std::shared_ptr<Kelvor::Call> {
        const auto found = calls_.find(handle);
        return found == calls_.end() ? nullptr : found->second;
    });
}

std::size_t KelvorStack::callCount() {
    return callsQueue_.sync([&] { return calls_.size(); });
}

void KelvorStack::forgetCall(std::uint64_t handle) {
    callsQueue_.sync([&] {
        calls_.erase(handle);
        placing_.erase(handle);
    });
}

#pragma once
// One call of a stack: its event, digit and text streams, its media socket and every
// in-call operation. The stack hands it the engine's events about it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/broadcast.hpp"
#include "binding/event.hpp"
#include "binding/udp_socket.hpp"

class KelvorStack;

namespace Kelvor {

class Call {
public:
    static constexpr std::size_t eventBuffer = 4096;

    Call(KelvorStack& stack, std::uint64_t handle, std::unique_ptr<UDPSocket> mediaSocket,
         std::optional<CallEventData> incoming, std::unique_ptr<UDPSocket> textSocket);
    ~Call();

    std::uint64_t handle() const { return handle_; }
    Broadcast<KelvorEvent>::Reader events() { return eventBroadcast_->stream(); }
    Broadcast<char>::Reader dtmf() { return dtmfBroadcast_->stream(); }
    Broadcast<TextEventData>::Reader text() { return textBroadcast_->stream(); }
    bool ended() const;
    bool closed() const;
    bool mediaStarted() const;
    std::string mediaAddress() const;
    const std::optional<CallEventData>& incoming() const { return incoming_; }

    std::optional<KelvorCallState> state();
    void answer(std::optional<std::string> codecs = std::nullopt, bool focus = false, bool feedback = false);
    void reject(std::uint32_t code);
    void hangup();
    // Moves the call's media to a new socket on (`host` or the stack's current host, `port`);
    // the old socket and its RTP port go back to the stack.
    void moveMedia(std::optional<std::string> host, std::uint16_t port);

    // The stack's hand-off of an engine event about this call.
    void deliver(const KelvorEvent& event);
    // Hangs up when not ended, gives the media socket back, leaves the stack's table and
    // ends the streams. Runs once; never throws.
    void close();

private:
    KelvorStack& stack_;
    const std::uint64_t handle_;
    std::shared_ptr<Broadcast<KelvorEvent>> eventBroadcast_;
    std::shared_ptr<Broadcast<char>> dtmfBroadcast_;
    std::shared_ptr<Broadcast<TextEventData>> textBroadcast_;
    const std::optional<CallEventData> incoming_;
    mutable std::mutex state_;
    std::unique_ptr<UDPSocket> mediaSocket_;
    std::unique_ptr<UDPSocket> textSocket_;
    std::string mediaAddress_;
    bool ended_ = false;
    bool closed_ = false;
    bool mediaStarted_ = false;
};

}  // namespace Kelvor

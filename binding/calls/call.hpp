#pragma once
// One call of a stack: its event, digit and text streams, its media socket and every
// in-call operation. The stack hands it the engine's events about it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/events/broadcast.hpp"
#include "binding/c/enums.hpp"
#include "binding/events/event.hpp"
#include "binding/calls/identity.hpp"
#include "binding/stack/udp_socket.hpp"

class KelvorStack;

namespace Kelvor {

class Media;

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
    const std::optional<CallEventData>& incoming() const;

    std::optional<KelvorCallState> state();
    void answer(std::optional<std::string> codecs = std::nullopt, bool focus = false, bool feedback = false);
    void reject(std::uint32_t code);
    void hangup();
    // An absent cause is sent as 0, an absent text as no bytes.
    void hangup(const HangupReason& reason);
    void hold();
    void resume();
    void restartIce();
    void transfer(std::string_view to);
    void sendDtmf(std::string_view digits, KelvorDtmf via = KelvorDtmf::rtp, std::uint32_t durationMs = 0);
    void setDtmfDetection(KelvorDtmfDetection mode);
    void setFocus(bool focus);
    // None when the call is no conference focus.
    std::optional<std::string> conferenceUri();
    // The handle of the new conference subscription.
    std::uint64_t subscribeConference();
    // Recording to a server (SIPREC): two sockets on `host` carry this end's and the far end's
    // audio; a `destination` ("host:port") gets a recording link of its own, over TCP or TLS.
    // Without media, wrongState before any socket is opened.
    struct RecordingSession {
        std::uint64_t handle = 0;
        std::string thisEnd;
        std::string farEnd;
    };
    RecordingSession record(std::string_view toServer, std::optional<std::string> destination, std::string_view host,
                            KelvorTransport over = KelvorTransport::tcp);
    void stopRecordingToServer();
    std::optional<RecordingSession> recordingSession() const;
    // The recording session ended: its sockets are closed. Never throws.
    void recordingEnded();
    void redirect(std::span<const std::string> to, std::uint32_t status, std::optional<std::string> reason);
    CallerIdentity identity();
    Answering answering();
    // The media object once media started (application mode pumps frames through it).
    std::shared_ptr<Media> media() const;
    std::optional<StreamStatistics> finalStatistics() const;
    // Moves the call's media to a new socket on (`host` or the stack's current host, `port`);
    // the old socket and its RTP port go back to the stack.
    void moveMedia(std::optional<std::string> host, std::uint16_t port);

    // The stack's hand-off of an engine event about this call.
    void deliver(const KelvorEvent& event);
    // Hangs up when not ended, gives the media socket back, leaves the stack's table and
    // ends the streams. Runs once; never throws.
    void close();

    // ---- a local conference's packets for this call when it has no media object
    // One datagram from the call's media socket, unless the call has given it back.
    void sendFromMediaSocket(std::span<const std::uint8_t> bytes, std::string_view to);

private:
    void startMedia();

    KelvorStack& stack_;
    const std::uint64_t handle_;
    std::shared_ptr<Broadcast<KelvorEvent>> eventBroadcast_;
    std::shared_ptr<Broadcast<char>> dtmfBroadcast_;
    std::shared_ptr<Broadcast<TextEventData>> textBroadcast_;
    // What the INVITE said, held apart (none for a call placed here): kept in the object it
    // would take it past a kilobyte, and the allocator sweeps its small free lists together
    // before it hands out a block that large, at each call.
    const std::unique_ptr<const std::optional<CallEventData>> incoming_;
    mutable std::mutex state_;
    // Held while the media is built on the call's sockets, outside state_; whoever takes a
    // socket away (close, a move) waits for that build so it never uses a freed socket.
    std::mutex building_;
    std::unique_ptr<UDPSocket> mediaSocket_;
    std::unique_ptr<UDPSocket> textSocket_;
    std::string mediaAddress_;
    std::shared_ptr<Media> media_;
    std::optional<StreamStatistics> finalStatistics_;
    bool ended_ = false;
    bool closed_ = false;
    bool mediaStarted_ = false;

    // ---- recording to a server (guarded by state_)
    std::optional<RecordingSession> recordingSession_;
};

}  // namespace Kelvor

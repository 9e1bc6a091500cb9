// A call's commands on its media: recording it to a server, moving it to another socket,
// starting it when the engine says so, handing it the call's events, and closing it with the call.
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/c/text.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/call_statics.hpp"

namespace Kelvor {

Call::RecordingSession Call::record(std::string_view toServer, std::optional<std::string> destination,
                                   std::string_view host, KelvorTransport over) {
    if (!media()) throw KelvorError(KelvorStatus::wrongState, "the call's media has not started");
    // Closed by their owners on every way out that does not keep them.
    auto thisEnd = std::make_unique<UDPSocket>(std::string(host), 0);
    auto farEnd = std::make_unique<UDPSocket>(std::string(host), 0);
    std::optional<std::uint32_t> link;
    if (destination) link = stack_.openRecordingLink(*destination, over);
    std::uint64_t recording = 0;
    try {
        const std::optional<std::string> texts[] = {std::string(toServer), destination, thisEnd->localAddress(),
                                                    farEnd->localAddress()};
        recording = CStrings::with(texts, [&](std::span<const CString> t) {
            auto c = sized<kelvor_record_config_t>();
            c.server = t[0].pointer, c.server_len = t[0].count;
            c.destination = t[1].pointer, c.destination_len = t[1].count;
            c.transport = link.value_or(0);
            c.this_end = t[2].pointer, c.this_end_len = t[2].count;
            c.far_end = t[3].pointer, c.far_end_len = t[3].count;
            return stack_.command([&] { return callRecordTo(stack_.handle(), handle_, c, stack_.nowMs()); });
        });
    } catch (...) {
        if (link) stack_.closeRecordingLink(*link);
        throw;
    }
    RecordingSession session{recording, thisEnd->localAddress(), farEnd->localAddress()};
    {
        std::lock_guard lock(state_);
        recordingSession_ = session;
    }
    // The media pump sends the engine's copy of each leg from these sockets from now on.
    if (auto m = media()) m->copyRecording(std::move(thisEnd), std::move(farEnd));
    stack_.recordingStarted(recording, stack_.call(handle_), link);
    return session;
}

void Call::recordingEnded() {
    {
        std::lock_guard lock(state_);
        recordingSession_.reset();
    }
    if (auto m = media()) m->stopCopyingRecording();
}

void Call::moveMedia(std::optional<std::string> host, std::uint16_t port) {
    if (!mediaStarted() && !media()) throw KelvorError(KelvorStatus::wrongState, "the call has no media to move yet");
    auto next = stack_.openMediaSocket(host.value_or(stack_.currentHost()), port);
    try {
        const std::string address = next->localAddress();
        const std::string seenAs = stack_.mapMediaSocket(*next).value_or("");
        stack_.command([&] {
            call(kelvor_call_media_readdress, stack_.handle(), handle_, lent(address), address.size(), lent(seenAs),
                 seenAs.size(), stack_.nowMs());
        });
    } catch (...) {
        stack_.giveBackMediaSocket(*next);
        throw;
    }
    stack_.mediaSocketTaken(next->localAddress());
    std::unique_ptr<UDPSocket> old;
    {
        // A media being built now is kept on the old socket: it is moved along with the rest.
        std::lock_guard build(building_);
        if (auto running = media()) running->replaceSocket(*next);
        std::lock_guard lock(state_);
        old = std::move(mediaSocket_);
        mediaSocket_ = std::move(next);
        mediaAddress_ = mediaSocket_->localAddress();
    }
    // The old socket and its RTP pair go back, so a call that moves often holds one pair;
    // its NAT mapping, relay and TURN link go with it.
    if (old) stack_.giveBackMediaSocket(std::move(old));
}

void Call::deliver(const KelvorEvent& event) {
    if (event.kind == KelvorEventKind::callEnded) {
        {
            std::lock_guard lock(state_);
            ended_ = true;
        }
        eventBroadcast_->finish(event);
        dtmfBroadcast_->finish();
        textBroadcast_->finish();
        return;
    }
    if (event.kind == KelvorEventKind::mediaStatistics && event.mediaData && event.mediaData->statistics) {
        std::shared_ptr<Media> media;
        {
            std::lock_guard lock(state_);
            finalStatistics_ = event.mediaData->statistics;
            media = media_;
        }
        if (media) media->ended(*event.mediaData->statistics);
    }
    if (event.kind == KelvorEventKind::mediaStarted) startMedia();
    if (event.kind == KelvorEventKind::mediaChanged) {
        // A renegotiation may have moved RTCP onto the RTP port or off it.
        if (auto running = media()) running->noteRtcpArrangement();
    }
    if (event.textData) textBroadcast_->send(*event.textData);
    eventBroadcast_->send(event);
    if ((event.kind == KelvorEventKind::digitReceived || event.kind == KelvorEventKind::inBandDigit) &&
        event.mediaData && event.mediaData->digit && *event.mediaData->digit < 0x80) {
        dtmfBroadcast_->send(static_cast<char>(*event.mediaData->digit));
    }
}

void Call::startMedia() {
    {
        // A media already running (a renegotiation's start) or a close under way: the loop
        // does not wait for the build lock.
        std::lock_guard lock(state_);
        mediaStarted_ = true;
        if (media_ || closed_ || !mediaSocket_) return;
    }
    std::lock_guard build(building_);
    UDPSocket* socket = nullptr;
    UDPSocket* text = nullptr;
    {
        std::lock_guard lock(state_);
        if (media_ || closed_ || !mediaSocket_) return;
        socket = mediaSocket_.get();
        text = textSocket_.get();
    }
    stack_.mediaSocketTaken(mediaAddress());
    std::shared_ptr<Media> media;
    try {
        media = Media::create(stack_, handle_, *socket,
                              stack_.audioMode() == KelvorStackOptions::Audio::application, text);
    } catch (const std::exception& error) {
        // The call goes on without a media object; media operations refuse.
        stack_.mediaNotMade(handle_, error.what());
        return;
    }
    bool keep = false;
    {
        std::lock_guard lock(state_);
        // A close that came meanwhile waits for this build and takes the sockets after it: this media goes first.
        keep = !closed_ && mediaSocket_.get() == socket;
        if (keep) media_ = media;
    }
    if (!keep) media->close();
}

void Call::close() {
    {
        std::lock_guard lock(state_);
        if (closed_) return;
        closed_ = true;
    }
    if (!ended()) {
        try {
            hangup();
        } catch (const std::exception&) {
        }
    }
    std::unique_ptr<UDPSocket> media;
    std::unique_ptr<UDPSocket> text;
    {
        // A media build under way ends first: it sees the close and closes what it built.
        std::lock_guard build(building_);
        std::shared_ptr<Media> running;
        {
            std::lock_guard lock(state_);
            running = media_;
        }
        // The media's loop lets go of the sockets before they go back.
        if (running) running->close();
        std::lock_guard lock(state_);
        media = std::move(mediaSocket_);
        text = std::move(textSocket_);
    }
    if (media) stack_.giveBackMediaSocket(std::move(media));
    if (text) text->close();
    stack_.forgetCall(handle_);
    eventBroadcast_->finish();
    dtmfBroadcast_->finish();
    textBroadcast_->finish();
}

}  // namespace Kelvor

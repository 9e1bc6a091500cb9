// The pump's two side streams of one call: real-time text between the call's text socket
// and the engine, and the engine's copy of the call's audio towards a recording server.
// Both run on the loop's thread in its step buffers and allocate nothing of their own.
#include <algorithm>

#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/media/media.hpp"
#include "binding/statics/media_statics.hpp"
#include "binding/stack/stack.hpp"

namespace Kelvor {

void Media::sendText(std::string_view text) {
    retryingBusy([&] { mediaSendText(handle_, text); });
}

void Media::pumpText(StepBuffers& buffers) {
    if (textSocket_ == nullptr) return;
    // What the far end typed, each datagram to the engine with its source.
    bool handedOver = false;
    for (std::size_t read = 0; read < sideDatagramsPerTurn; ++read) {
        std::size_t fromLength = 0;
        std::size_t n = 0;
        {
            std::lock_guard lock(ioMutex_);
            if (socketClosed_) return;
            n = textSocket_->receiveInto(received_, receivedFrom_, fromLength);
        }
        if (n == 0) break;
        try {
            (void)mediaReceiveText(handle_, std::span<const std::uint8_t>(received_.data(), n),
                                   std::string_view(receivedFrom_.data(), fromLength), stack_.nowMs());
            handedOver = true;
        } catch (const std::exception&) {
            // a refused datagram is dropped
        }
    }
    // Text that came after a gap is held until the gap's wait ends, a deadline the loop
    // keeps: it learns of the new one now, not at the end of the wait it was already in.
    if (handedOver) stack_.wake();
    // What this end typed, as the engine cut it into packets. Text never travels over a
    // TURN stream; a destination that is no address of the text socket's family is dropped.
    for (;;) {
        kelvor_media_packet_t& packet = buffers.freshPacket();
        try {
            mediaPollText(handle_, stack_.nowMs(), packet);
        } catch (const std::exception&) {
            return;
        }
        if (packet.len < 1) return;
        std::lock_guard lock(ioMutex_);
        if (socketClosed_) return;
        UDPSocket::Peer peer;
        if (textSocket_->resolve(buffers.destination(), peer)) (void)textSocket_->sendTo(buffers.bytes(), peer);
    }
}

void Media::copyRecording(std::unique_ptr<UDPSocket> thisEnd, std::unique_ptr<UDPSocket> farEnd) {
    std::unique_ptr<UDPSocket> oldThisEnd;
    std::unique_ptr<UDPSocket> oldFarEnd;
    {
        std::lock_guard lock(ioMutex_);
        oldThisEnd = std::exchange(recordingThisEnd_, std::move(thisEnd));
        oldFarEnd = std::exchange(recordingFarEnd_, std::move(farEnd));
        // After close the pair is not pumped; it goes with this object.
        copyingRecording_.store(recordingThisEnd_ && recordingFarEnd_ && !socketClosed_);
    }
    if (oldThisEnd) oldThisEnd->close();
    if (oldFarEnd) oldFarEnd->close();
}

void Media::stopCopyingRecording() {
    std::unique_ptr<UDPSocket> thisEnd;
    std::unique_ptr<UDPSocket> farEnd;
    {
        std::lock_guard lock(ioMutex_);
        thisEnd = std::move(recordingThisEnd_);
        farEnd = std::move(recordingFarEnd_);
        copyingRecording_.store(false);
    }
    if (thisEnd) thisEnd->close();
    if (farEnd) farEnd->close();
}

void Media::pumpRecording(StepBuffers& buffers) {
    if (!copyingRecording_.load()) return;
    // Nothing is expected back from the server; whatever came is read away so the
    // sockets' queues never fill.
    {
        std::lock_guard lock(ioMutex_);
        if (!recordingThisEnd_ || !recordingFarEnd_) return;
        std::size_t fromLength = 0;
        for (UDPSocket* s : {recordingThisEnd_.get(), recordingFarEnd_.get()}) {
            for (std::size_t read = 0;
                 read < sideDatagramsPerTurn && s->receiveInto(received_, receivedFrom_, fromLength) > 0; ++read) {
            }
        }
    }
    for (;;) {
        kelvor_media_packet_t& packet = buffers.freshPacket();
        std::uint32_t farEndLeg = 0;
        try {
            farEndLeg = mediaPollRecording(handle_, packet);
        } catch (const std::exception&) {
            return;
        }
        if (packet.len < 1) return;
        std::lock_guard lock(ioMutex_);
        UDPSocket* from = farEndLeg != 0 ? recordingFarEnd_.get() : recordingThisEnd_.get();
        if (from == nullptr) return;  // stopped meanwhile
        UDPSocket::Peer peer;
        if (from->resolve(buffers.destination(), peer)) (void)from->sendTo(buffers.bytes(), peer);
    }
}

}  // namespace Kelvor

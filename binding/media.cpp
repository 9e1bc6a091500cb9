/*
 * Runs one call's media: a loop on a worker thread reads the socket into the engine, exchanges a
 * frame of audio with it once a period, and sends the packets it has ready. Host audio enters
 * through a queue that the loop empties frame by frame, and played audio leaves through a
 * broadcast to its readers. The socket and the addresses cached for it are shared with other
 * threads under ioMutex_, the far address and final statistics under stateMutex_. The loop starts
 * in create and runs until close, which must stop it before the engine's handle is released.
 */
#include "binding/media.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "binding/call_statics.hpp"
#include "binding/ccall.hpp"
#include "binding/error.hpp"
#include "binding/media_statics.hpp"
#include "binding/stack.hpp"

namespace Kelvor {

// The sockets are kept as plain pointers and not owned, so they must outlive their use here.
// noteLocal needs no lock yet, because no other thread knows the object.
Media::Media(KelvorStack& stack, UDPSocket& socket, bool pumpsFrames, UDPSocket* textSocket)
    : stack_(stack),
      pumpsFrames_(pumpsFrames),
      frameBroadcast_(Broadcast<Frame>::make("org.kelvor.media.frames", frameBuffer)),
      socket_(&socket),
      textSocket_(textSocket) {
    noteLocal();
}

Media::~Media() = default;

std::shared_ptr<Media> Media::create(KelvorStack& stack, std::uint64_t callHandle, UDPSocket& socket,
                                     bool pumpsFrames, UDPSocket* textSocket) {
    std::shared_ptr<Media> media(new Media(stack, socket, pumpsFrames, textSocket));
    // The handle, sizes and buffers below must all be set before the loop is dispatched, since it
    // uses them from its first turn.
    media->handle_ = retryingBusy([&] { return callMedia(stack.handle(), callHandle); });
    const auto info = mediaInfo(media->handle_);
    media->sampleRate_ = info.sample_rate;
    media->frameSamples_ = static_cast<std::size_t>(info.frame_samples);
    // At least 1 ms: with a period of zero the deadline would never move ahead and the loop would
    // spin without sleeping.
    media->period_ = std::chrono::milliseconds(std::max<std::uint32_t>(info.frame_ms, 1));
    media->played_.assign(info.frame_samples, 0);
    media->captured_.assign(info.frame_samples, 0);
    // Room for maxQueuedMs of audio: at 8000 Hz, each 100 ms of it is 800 samples.
    media->outgoing_ = std::make_unique<SampleFifo>(std::max<std::size_t>(info.sample_rate, 1) * maxQueuedMs / 1000);
    // The weak pointer only covers the wait for a thread. Once running, the loop holds a shared
    // one until it returns, so dropping the last outside reference does not end the media; close
    // does.
    std::weak_ptr<Media> weak = media;
    dispatch::global([weak] {
        if (auto running = weak.lock()) running->run();
    });
    return media;
}

std::uint32_t Media::sampleRate() const { return sampleRate_.load(); }

std::size_t Media::frameSamples() const { return frameSamples_.load(); }

Broadcast<Media::Frame>::Reader Media::frames(std::size_t bufferingNewest) {
    return frameBroadcast_->stream(bufferingNewest);
}

void Media::sendAudio(std::span<const std::int16_t> samples) {
    // Audio is ignored when this media does not pump frames, because the loop would never take it
    // out of the queue.
    if (!pumpsFrames_ || samples.empty() || !outgoing_) return;
    (void)outgoing_->push(samples);
}

std::uint64_t Media::droppedSamples() const { return outgoing_ ? outgoing_->dropped() : 0; }

std::optional<std::string> Media::remoteAddress() const {
    std::lock_guard lock(stateMutex_);
    return remoteAddress_;
}

std::string Media::localAddress() const {
    std::lock_guard lock(ioMutex_);
    return socket_->localAddress();
}

// Keeps the local address as plain characters, cut to the buffer, so the loop can copy it each
// turn without building a string. After construction the caller must hold ioMutex_.
void Media::noteLocal() {
    const std::string& text = socket_->localAddress();
    localLength_ = std::min(text.size(), localText_.size());
    std::memcpy(localText_.data(), text.data(), localLength_);
}

std::size_t Media::local(std::array<char, 64>& out) const {
    std::lock_guard lock(ioMutex_);
    std::memcpy(out.data(), localText_.data(), localLength_);
    return localLength_;
}

// Swaps the socket between two datagrams, never during one, since sending and receiving hold the
// same lock. The kept destination is forgotten because the old socket resolved it.
void Media::replaceSocket(UDPSocket& socket) {
    std::lock_guard lock(ioMutex_);
    socket_ = &socket;
    noteLocal();
    lastResolved_ = false;
    lastDestinationLength_ = 0;
}

void Media::sendDatagram(std::span<const std::uint8_t> bytes, std::string_view to) {
    std::lock_guard lock(ioMutex_);
    if (socketClosed_) return;
    // The loop sends to one far end: its address is parsed once and kept.
    const std::string_view last(lastDestination_.data(), lastDestinationLength_);
    if (!lastResolved_ || to != last) {
        // A destination longer than the buffer is not resolved at all, as it could not be kept
        // whole for the comparison above. A failed one is not remembered, so the next packet tries
        // again.
        lastResolved_ = to.size() <= lastDestination_.size() && socket_->resolve(to, lastPeer_);
        lastDestinationLength_ = std::min(to.size(), lastDestination_.size());
        std::memcpy(lastDestination_.data(), to.data(), lastDestinationLength_);
        if (!lastResolved_) lastDestinationLength_ = 0;
    }
    if (lastResolved_) (void)socket_->sendTo(bytes, lastPeer_);
}

// Keeps the last statistics, which statistics() falls back on once the engine has let the media
// go.
void Media::ended(const StreamStatistics& statistics) {
    std::lock_guard lock(stateMutex_);
    finalRecord_ = statistics;
}

kelvor_stream_stats_t Media::statistics() {
    try {
        return mediaStatistics(handle_, stack_.nowMs());
    } catch (const KelvorError& error) {
        // Only a media the engine no longer has is answered from the final record; a busy
        // or any other refusal says nothing about whether the call's media ended.
        if (error.status() != KelvorStatus::wrongState) throw;
        std::lock_guard lock(stateMutex_);
        if (!finalRecord_) throw;
        // Copies the smallest of three sizes: the struct here, the bytes held and the size the
        // record claims. A shorter record fills only the front and leaves the rest as sized made
        // it.
        auto record = sized<kelvor_stream_stats_t>();
        std::memcpy(&record, finalRecord_->bytes.data(),
                    std::min<std::size_t>({sizeof record, finalRecord_->bytes.size(), finalRecord_->size()}));
        return record;
    }
}

bool Media::closed() const { return closed_.load(); }

// Figures are in microseconds: 3,000,000 ns over 2 turns is a mean of 1500. The counters are read
// one after another while the loop runs, so they can be a turn apart. Without a measured turn the
// mean is not computed.
Media::PumpTiming Media::pumpTiming() const {
    PumpTiming t;
    t.turns = turns_.load(std::memory_order_relaxed);
    if (t.turns > 0) t.meanDeviationUs = static_cast<double>(deviationSumNs_.load(std::memory_order_relaxed)) / 1000.0 / static_cast<double>(t.turns);
    t.maxDeviationUs = static_cast<double>(deviationMaxNs_.load(std::memory_order_relaxed)) / 1000.0;
    return t;
}

// ---- the loop

void Media::run() {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now();
    bool alive = true;
    std::optional<Clock::time_point> lastTurn;
    while (!closed_.load()) {
        const auto turn = Clock::now();
        if (lastTurn) {
            // How far the time between two turns is from the period, early or late alike: with 20
            // ms turns, gaps of 21.5 ms and 18.5 ms both count 1,500,000 ns. The first turn has no
            // gap and is not counted.
            const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(turn - *lastTurn - period_).count();
            const auto deviation = static_cast<std::uint64_t>(gap < 0 ? -gap : gap);
            deviationSumNs_.fetch_add(deviation, std::memory_order_relaxed);
            // Separate load and store are enough because only this loop writes the maximum.
            if (deviation > deviationMaxNs_.load(std::memory_order_relaxed))
                deviationMaxNs_.store(deviation, std::memory_order_relaxed);
            turns_.fetch_add(1, std::memory_order_relaxed);
        }
        lastTurn = turn;
        // Goes on after the engine's media has ended, so the socket is still emptied until close.
        drainReceive();
        if (alive) {
            // A conference that carries the call moves its frames; the loop only watches
            // that the media is still there.
            if (!pumpsFrames_ || carriedByConference_.load()) {
                alive = mediaStillThere();
                if (!alive) finishFrames();
            } else {
                frameStep(alive);
            }
            // RTCP goes out first, then the other queued packets.
            drainQueued(true);
            drainQueued(false);
            pumpText();
            pumpRecording();
        }
        // The turns keep the call's clock: a turn late by a moment of scheduling is made up
        // at once, so no frame is lost to it. One later than `maxLateTurns` periods starts a
        // new schedule instead, so a stall never turns into a burst.
        deadline += period_;
        // With 20 ms turns, work due at 100 but done at 105 is followed by a turn at once, whose
        // own deadline is 120, so the schedule has lost nothing.
        const auto now = Clock::now();
        if (deadline > now) {
            std::this_thread::sleep_for(deadline - now);
        } else if (now - deadline > maxLateTurns * period_) {
            deadline = now;
        }
    }
    // Tells close that the loop will not touch the handle or the buffers again.
    stopped_.signal();
}

// Reads until the socket has nothing more. The lock is taken anew for each datagram and let go
// before the stack or the engine is called, so senders wait for one read at most.
void Media::drainReceive() {
    const std::uint64_t now = stack_.nowMs();
    std::array<char, 64> at{};
    for (;;) {
        std::size_t fromLength = 0;
        std::size_t n = 0;
        std::size_t atLength = 0;
        {
            std::lock_guard lock(ioMutex_);
            if (socketClosed_) return;
            n = socket_->receiveInto(received_, receivedFrom_, fromLength);
            // Copied under the same lock as the read, so the address belongs to the socket the
            // datagram came from even if replaceSocket runs right after.
            atLength = localLength_;
            std::memcpy(at.data(), localText_.data(), atLength);
        }
        if (n == 0) return;
        const std::string_view from(receivedFrom_.data(), fromLength);
        // What the STUN or TURN server sends to this socket is the stack's first: a mapping's
        // answer, or the refresh of a relay the call did not keep. The rest, a relay lent to
        // the call included, is the call's.
        if (stack_.isNatServer(from) &&
            stack_.receiveOnMediaSocket(std::span<const std::uint8_t>(received_.data(), n), from,
                                        std::string_view(at.data(), atLength))) {
            continue;
        }
        {
            std::lock_guard lock(stateMutex_);
            if (!remoteAddress_ || *remoteAddress_ != from) remoteAddress_ = std::string(from);
        }
        try {
            (void)mediaReceive(handle_, std::span<const std::uint8_t>(received_.data(), n), from, now);
        } catch (const std::exception&) {
            // a refused datagram is dropped; reading goes on
        }
    }
}

// Of the engine's refusals only busy counts as still there; any other means the media is gone. An
// exception of another kind proves nothing and leaves the loop as it was.
bool Media::mediaStillThere() {
    try {
        (void)mediaInfo(handle_);
    } catch (const KelvorError& error) {
        return error.status() == KelvorStatus::busy;
    } catch (const std::exception&) {
    }
    return true;
}

// One period of audio: playback out to the readers, then a host frame in for capture. A refusal
// other than busy ends the frames for good, as nothing sets alive back to true.
void Media::frameStep(bool& alive) {
    std::lock_guard lock(frameMutex_);
    // Never more than the buffer holds; create gives played_ and captured_ the same size, so n
    // fits both.
    const std::size_t n = std::min(frameSamples_.load(), played_.size());
    std::fill(played_.begin(), played_.end(), std::int16_t{0});
    try {
        const auto played = mediaPlayback(handle_, std::span(played_.data(), n));
        // A negative count is taken as nothing written.
        const auto written = static_cast<std::size_t>(std::max<std::ptrdiff_t>(played.written, 0));
        // The frame is copied only when someone reads, which saves an allocation each period.
        if (written > 0 && frameBroadcast_->readerCount() > 0) {
            frameBroadcast_->send(Frame(played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(std::min(written, n))));
        }
    } catch (const KelvorError& error) {
        if (error.status() != KelvorStatus::busy) {
            alive = false;
            finishFrames();
        }
    } catch (const std::exception&) {
    }
    // Runs even when playback failed, so the host's queue keeps moving at the pace of the clock.
    chunk(n);
    // The packet is reused, so its length, buffers and capacities are set afresh before each call;
    // a length left from the last one would send old bytes again.
    packet_ = sized<kelvor_media_packet_t>();
    packet_.data = packetData_.data();
    packet_.capacity = packetData_.size();
    packet_.destination = packetDestination_.data();
    packet_.destination_capacity = packetDestination_.size();
    try {
        mediaCapture(handle_, stack_.nowMs(), std::span<const std::int16_t>(captured_.data(), n), packet_);
    } catch (const std::exception&) {
        return;
    }
    if (packet_.len > 0) dispatchPacket();
}

void Media::chunk(std::size_t n) {
    // A gap in the host's audio is a whole frame of silence; a part frame waits for more.
    (void)outgoing_->pullFrame(std::span<std::int16_t>(captured_.data(), n));
}

// Sends packets until the engine has none left or refuses. A refusal just ends this round; the
// next turn asks again.
void Media::drainQueued(bool rtcp) {
    for (;;) {
        packet_ = sized<kelvor_media_packet_t>();
        packet_.data = packetData_.data();
        packet_.capacity = packetData_.size();
        packet_.destination = packetDestination_.data();
        packet_.destination_capacity = packetDestination_.size();
        try {
            if (rtcp) {
                mediaPollRtcp(handle_, stack_.nowMs(), packet_);
            } else {
                mediaPollTransmit(handle_, stack_.nowMs(), packet_);
            }
        } catch (const std::exception&) {
            return;
        }
        if (packet_.len < 1) return;
        dispatchPacket();
    }
}

void Media::dispatchPacket() {
    // The lengths the engine reports are cut to the buffers' sizes before bytes are taken from
    // them.
    const std::size_t length = std::min(packet_.len, packetData_.size());
    // TCP and TLS (2, 3): bytes for the TURN link of this socket, never a datagram; dropped
    // when it has none.
    if (packet_.protocol == 2 || packet_.protocol == 3) {
        std::array<char, 64> at{};
        const std::size_t atLength = local(at);
        stack_.writeTurn(std::string_view(at.data(), atLength), std::span<const std::uint8_t>(packetData_.data(), length));
        return;
    }
    const std::size_t destinationLength = std::min(packet_.destination_len, packetDestination_.size());
    sendDatagram(std::span<const std::uint8_t>(packetData_.data(), length),
                 std::string_view(packetDestination_.data(), destinationLength));
}

// Reached from the loop when the engine's media ends, and again from close, so it can run more
// than once.
void Media::finishFrames() { frameBroadcast_->finish(); }

// The first caller does the work; a later one returns at once, perhaps before the first is done.
// The order matters: stop the loop, release the handle, then shut off the sockets.
void Media::close() {
    {
        std::lock_guard lock(closeMutex_);
        if (closeDone_) return;
        closeDone_ = true;
    }
    closed_.store(true);
    // The loop sees the flag only at its next turn, after any sleep, so this waits for its signal,
    // at most five seconds.
    stopped_.wait(std::chrono::milliseconds(5000));
    try {
        mediaRelease(handle_);
    } catch (const std::exception&) {
    }
    std::unique_ptr<UDPSocket> thisEnd;
    std::unique_ptr<UDPSocket> farEnd;
    {
        // A send or read in progress ends before the flag is set, and later ones see it and
        // return. The recording sockets are moved out under the lock and closed after it, so no
        // one waits on their closing. The call's own socket is not closed here.
        std::lock_guard lock(ioMutex_);
        socketClosed_ = true;
        thisEnd = std::move(recordingThisEnd_);
        farEnd = std::move(recordingFarEnd_);
        copyingRecording_.store(false);
    }
    if (thisEnd) thisEnd->close();
    if (farEnd) farEnd->close();
    finishFrames();
}

}  // namespace Kelvor

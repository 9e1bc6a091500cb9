#pragma once
// binding/media/: a call's audio: the running media and its pump (this header), its
// recording, texts and queries, the host's own audio of a call (call_audio.hpp) on the
// platform's sound cards (platform_audio_device.hpp, audio_devices.hpp), the sample FIFO
// between two clocks and the local conference mixer.
//
// One call's running media: the engine's media handle, pumped, paced to the codec's
// frame, by the process's media pump: it carries the call's datagrams between its RTP
// socket and the engine and, when the host plays and captures the audio (application
// mode), one frame each way per step: frames played go to the frame stream, audio given
// to `sendAudio` is cut into frames and captured. The pump is one thread that serves every
// call's media and sleeps until there is work: a datagram goes to the engine as it
// arrives, and a call's frame step runs as soon as the host's frame for it is queued
// (within that frame's period or at most a millisecond ahead of it, never further ahead but
// to catch up a lag that stands), or at the period's end with silence for a gap; the steps of
// calls whose frames came together run in one wake, and a frame handed over is stepped at the
// wake it asked for. The call owns the sockets; this object reads and writes them until it
// is closed. After creation the pump allocates nothing for a call; a frame is copied out
// only for a reader of the frame stream.
// The pump holds no lock of its own across a call into the engine: a rate change is made
// by the pump itself, between two of the call's steps. The engine's RTCP and transmit
// queues are asked every turn while the call sets up, after any datagram that was not
// RTP or RTCP, and while the call negotiated retransmission requests; otherwise every
// `queuePollMs`, which is well inside an RTCP interval and an ICE or DTLS timer's slack.
// RTCP the far end sends to the port above the RTP port (when the call does not multiplex
// it) is read from the RTP socket's RTCP socket, and this end's RTCP leaves from there.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/events/broadcast.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/stack/datagram_batch.hpp"
#include "binding/c/error.hpp"
#include "binding/events/event.hpp"
#include "binding/media/sample_fifo.hpp"
#include "binding/stack/udp_socket.hpp"
#include "dispatch/dispatch.hpp"

class KelvorStack;

namespace Kelvor {

class MediaPump;

class Media : public std::enable_shared_from_this<Media> {
public:
    using Frame = std::vector<std::int16_t>;
    // Each frame reader keeps the newest this many frames unless it asks for another bound.
    static constexpr std::size_t frameBuffer = 50;
    // The captured audio `sendAudio` queues at most, in milliseconds; beyond it the oldest
    // samples go (counted), so a host whose capture clock runs faster than the call's
    // holds a bounded delay instead of one that grows for the whole call.
    static constexpr std::size_t maxQueuedMs = 200;
    static constexpr std::size_t receiveBytes = 2048;
    // How many periods late a turn may be and still be made up.
    static constexpr int maxLateTurns = 3;
    // A whole captured frame still waiting after each of `standingLeadSteps` steps in a row
    // is a lag (a stall's, or a burst's), caught up one extra frame a step. So is a frame
    // that had to wait for its period to open, step after step for as many steps: the
    // steps run a period behind the host's frames (a stall's gap took a period, and every
    // frame since waits in the queue for the next), and one step runs at once, off the
    // count, to catch up.
    static constexpr int standingLeadSteps = 5;
    // Datagrams one turn reads from the text socket, and from each recording socket: a
    // flood waits in (and overflows) the socket's own buffer instead of holding the loop.
    static constexpr std::size_t sideDatagramsPerTurn = 64;
    // How often, at most, the engine's RTCP and transmit queues wait to be asked once RTP flows.
    static constexpr int queuePollMs = 100;

    // Takes the engine's media handle (under the busy retry) and its frame shape, then
    // starts the loop. Throws KelvorError. `socket` and `textSocket` stay the caller's and
    // must outlive `close`.
    static std::shared_ptr<Media> create(KelvorStack& stack, std::uint64_t callHandle, UDPSocket& socket,
                                         bool pumpsFrames, UDPSocket* textSocket);
    ~Media();
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    std::uint64_t handle() const { return handle_; }
    bool pumpsFrames() const { return pumpsFrames_; }
    std::uint32_t sampleRate() const;
    std::size_t frameSamples() const;

    // A new reader of the frames played, keeping its newest max(bufferingNewest, 1); it
    // ends when the media goes or the object closes.
    Broadcast<Frame>::Reader frames(std::size_t bufferingNewest = frameBuffer);
    // Hands every frame played to `played` as well, on the pump's thread, the samples lent
    // for the call only: the host's sound card queue takes them with no copy into a frame of
    // their own and no thread woken to carry them. `played` must not block nor call into
    // this object. One at a time, named by its `owner`: a new one replaces the last, none
    // stops the owner's own (and leaves another owner's); once this returns, the pump no
    // longer calls the one it replaced or stopped.
    using Played = std::function<void(std::span<const std::int16_t>)>;
    void playTo(const void* owner, Played played);
    // Queues captured samples at `sampleRate`, any number of them; nothing in device mode.
    void sendAudio(std::span<const std::int16_t> samples);
    // Captured samples dropped because more than `maxQueuedMs` of them waited.
    std::uint64_t droppedSamples() const;

    // The source of the last datagram on the RTP socket.
    std::optional<std::string> remoteAddress() const;
    std::string localAddress() const;
    // From now on the loop reads and writes `socket`; the caller gives the old one back
    // after this returns, when the loop no longer touches it.
    void replaceSocket(UDPSocket& socket);
    // One datagram from the RTP socket, unless the object is closed.
    void sendDatagram(std::span<const std::uint8_t> bytes, std::string_view to);
    // One RTCP datagram: from the RTCP socket when the call keeps RTCP on a port of its own,
    // else from the RTP socket.
    void sendRtcp(std::span<const std::uint8_t> bytes, std::string_view to);
    // Reads again whether the call multiplexes RTCP (after a renegotiation); never throws.
    void noteRtcpArrangement();

    // The call's final statistics, from its last media-statistics event.
    void ended(const StreamStatistics& statistics);
    // The statistics now; once the engine no longer has the media, the final ones.
    kelvor_stream_stats_t statistics();

    // How evenly the loop's turns come: the turns so far and the deviation of the time
    // between one turn's start and the next from the frame period.
    struct PumpTiming {
        std::uint64_t turns = 0;
        double meanDeviationUs = 0;
        double maxDeviationUs = 0;
    };
    PumpTiming pumpTiming() const;

    // ---- recording the call to a file: the engine creates and writes the file (private to
    // this user, never through a link) and finishes it on `stopRecording` or when the
    // call's media ends. Busy refusals are retried; every other refusal is thrown.
    void record(std::string_view path, KelvorRecordingFormat format, KelvorRecordingLayout layout,
                std::uint32_t sampleRate, std::uint32_t bitrate, std::uint32_t checkpointMs);
    void stopRecording();
    struct Recording {
        bool running = false;
        std::uint64_t recordedMs = 0;
        friend bool operator==(const Recording&, const Recording&) = default;
    };
    // (false, 0) on any refusal; never throws.
    Recording recording() const;

    // Stops the loop (waiting up to 5 s for its turn to end), releases the engine's media
    // and ends the frame streams. Runs once; never throws; never from the loop itself.
    void close();
    bool closed() const;

    // ---- what the call's media settled on, and its controls. Each is one engine call on
    // the calling thread; a refusal is thrown as KelvorError unless said otherwise.
    kelvor_media_info_t info() const;
    RtcpFeedback rtcpFeedback() const;
    // Whether real-time text was agreed; false when the media cannot be read.
    bool hasText() const;
    // One entry per stream; all or nothing: the first refusal throws.
    std::vector<StreamProtection> encryption() const;
    // The paths the call's ICE agent tried; all or nothing.
    std::vector<PathCandidate> pathCandidates() const;
    // Queues typed text on the call's text stream (busy refusals retried).
    void sendText(std::string_view text);
    // Changes the rate of the frames crossing `frames` and `sendAudio` (8, 16, 24 or 48 kHz).
    // Never overlaps a frame step: the pump makes the change between two steps while the
    // caller waits (at most 5 s); captured audio queued at the old rate is dropped.
    void setAppRate(std::uint32_t hz);
    // While a local conference carries this call's audio the loop moves no frames.
    bool carriedByConference() const;
    void setCarriedByConference(bool carried);

    // ---- copying the call's media to a recording server: the loop sends the engine's copy
    // of this end's audio from `thisEnd` and of the far end's from `farEnd`. This object
    // owns the pair: a second pair closes the first, and so do `stopCopyingRecording` and
    // `close`.
    void copyRecording(std::unique_ptr<UDPSocket> thisEnd, std::unique_ptr<UDPSocket> farEnd);
    void stopCopyingRecording();

    // What only `create` can pass: a media is always held by a shared_ptr, made with its
    // count in one allocation.
    class Made {
        friend class Media;
        Made() = default;
    };
    Media(Made, KelvorStack& stack, UDPSocket& socket, bool pumpsFrames, UDPSocket* textSocket);

private:
    friend class MediaPump;
    using Clock = std::chrono::steady_clock;
    // The pump's side: whether a step is due at `now`, else until when nothing is (the
    // period's end, or the moment the period opens for a frame queued ahead of it).
    bool due(Clock::time_point now, Clock::time_point& next);
    // The buffers a step works in. They are the pump's, not the call's: every call a pump
    // carries steps in the same few, which so stay in the core's cache from one call to the
    // next, where buffers of each call's own would come from memory afresh at each step.
    struct StepBuffers {
        // Room for a frame of each call the pump carries, at any rate it may change to
        // (see `largestFrame`); made as a call joins, so a step allocates nothing.
        std::vector<std::int16_t> played;
        std::vector<std::int16_t> captured;
        std::array<std::uint8_t, KELVOR_MEDIA_PACKET_BYTES> packetData{};
        std::array<char, 128> packetDestination{};
        kelvor_media_packet_t packet{};
        // A fresh packet over these buffers, for the engine to write; then what it wrote
        // there: the packet's bytes and where they go.
        kelvor_media_packet_t& freshPacket();
        std::span<const std::uint8_t> bytes() const;
        std::string_view destination() const;
        // Grows the frame buffers to `frame` samples (allocates: never in a step).
        void fit(std::size_t frame);
    };
    // The most samples a frame of this call holds, at its rate or at any it may change to.
    std::size_t largestFrame() const;
    // Returns the time it read as it ended.
    Clock::time_point step(Clock::time_point now, StepBuffers& buffers);
    int socketDescriptor() const;
    // The RTCP socket joins the pump's watch once the pump has taken the media in (pump only;
    // nothing once the media closed), and leaves it as the media closes (the descriptor
    // watched, or -1): a call that ends before its first look never registers it.
    void watchRtcp(MediaPump& pump);
    int unwatchedRtcp();
    void drainReceive(bool rtcp);
    // A read of the RTP socket in the pump's batch (pump only): queued (its number in the
    // batch, none when it cannot be), then, once the batch ran, handed to the engine.
    std::optional<std::size_t> queueRead(DatagramBatch& batch);
    void takeRead(const DatagramBatch::Received& read);
    // The engine's side of the `n` bytes read into received_ from receivedFrom_ at `nowMs`,
    // at the socket named `at`.
    void deliver(std::size_t n, std::size_t fromLength, std::string_view at, bool rtcp, std::uint64_t nowMs);
    // Hands the engine the RTP datagram held for this call's next step, if any (pump only):
    // before the step plays a frame, and before anything else is read into received_.
    void deliverWaiting();
    // Whether this step asks the engine's RTCP and transmit queues (pump only).
    bool queuesDue();
    bool mediaStillThere();
    // What the engine made of a datagram (a KelvorArrival): whether RTP flows, whether an
    // answer may wait in its queues.
    void noteArrival(std::uint32_t arrival);
    void frameStep(bool& alive, StepBuffers& buffers);
    void drainQueued(bool rtcp, StepBuffers& buffers);
    // Sends the packet the engine wrote into `buffers`.
    void dispatchPacket(bool rtcp, StepBuffers& buffers);
    void noteLocal();  // under ioMutex_
    // The local address into `out`, its length.
    std::size_t local(std::array<char, 64>& out) const;
    void chunk(std::size_t n, StepBuffers& buffers);
    void captureOne(std::size_t n, StepBuffers& buffers);
    void finishFrames();

    // The pump reaches each of its calls once a frame, by when the call's lines have left the
    // core's cache: what a step or a read works in is kept together, a few lines the pump asks
    // for ahead (see `prefetchStep` and `prefetchRead`), and what other threads write every
    // frame sits on lines of its own.

    // Read by every thread, written seldom.
    KelvorStack& stack_;
    std::uint64_t handle_ = 0;
    const bool pumpsFrames_;
    std::chrono::nanoseconds period_{20'000'000};
    // frame shape, read from any thread; the frame's buffers are the pump's (StepBuffers)
    std::atomic<std::uint32_t> sampleRate_{0};
    std::atomic<std::size_t> frameSamples_{0};
    MediaPump* pump_ = nullptr;
    std::shared_ptr<Broadcast<Frame>> frameBroadcast_;
    // captured samples waiting to be sent; made once the frame shape is known
    std::unique_ptr<SampleFifo> outgoing_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> rateAsked_{false};
    std::atomic<bool> carriedByConference_{false};
    // Set at creation and after a renegotiation: the call asks for retransmissions, whose
    // requests leave at once.
    std::atomic<bool> asksRetransmission_{false};
    std::atomic<bool> copyingRecording_{false};
    // Whether RTCP runs on a port of its own; read from the engine when the media starts.
    std::atomic<bool> rtcpSeparate_{false};

    // pump only: when this frame's step is due, whether the media is still there, the last step
    Clock::time_point deadline_{};
    std::optional<Clock::time_point> lastTurn_;
    // The pump's order of its calls: this media's slot in its heap (pump only).
    static constexpr std::size_t notInHeap = static_cast<std::size_t>(-1);
    std::size_t heapSlot_ = notInHeap;
    // pump only: steps in a row after which more than the kept lead still waited
    int standingLead_ = 0;
    // pump only: the frame queued now came before its period opened; steps in a row whose
    // frame did; the step now running is the one that catches up (it leaves the deadline)
    int waitedSteps_ = 0;
    bool queuedAhead_ = false;
    bool catchingUp_ = false;
    // pump only: whether the last step's frame was the host's (not silence for a gap)
    bool feeding_ = false;
    bool alive_ = true;
    // pump only: let go of while a nudge was on its way; held until the nudge is taken.
    bool parked_ = false;
    // pump only: RTP has arrived (the call is set up); a datagram other than RTP or RTCP
    // came since the queues were last asked; steps left until they are asked anyway.
    bool mediaFlows_ = false;
    bool queuesWanted_ = true;
    int stepsUntilQueues_ = 0;
    // pump only: an RTP datagram waiting in received_ for the call's next step, which hands
    // it to the engine with the time it came (see `takeRead`)
    bool rtpWaiting_ = false;
    std::size_t waitingBytes_ = 0;
    std::size_t waitingFromLength_ = 0;
    std::uint64_t waitingAtMs_ = 0;
    // Set while the pump's batch holds a datagram to send from, or a read of, this media's
    // socket that has not run yet: a close or a socket swap waits for it to run.
    std::atomic<bool> inBatch_{false};
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<std::uint64_t> deviationSumNs_{0};
    std::atomic<std::uint64_t> deviationMaxNs_{0};

    // Whether a nudge waits in the pump's list (set for good once the pump let go), and the
    // next in it: written by the thread that hands the frames over as well as the pump.
    alignas(64) std::atomic<bool> nudged_{false};
    Media* nextNudged_ = nullptr;
    // Asks the pump for a look before the time this media last gave it.
    void nudge();

    // sockets: every read, write and swap
    alignas(64) mutable std::mutex ioMutex_;
    UDPSocket* socket_;
    UDPSocket* textSocket_;
    bool socketClosed_ = false;
    // The pump took this media in, so its RTCP socket is to be watched, and the descriptor
    // it watches now (-1 for none).
    bool rtcpWatchDue_ = false;
    int rtcpWatched_ = -1;
    // The RTP socket's local address, kept as text so the loop names it without allocating.
    std::size_t localLength_ = 0;
    std::array<char, 64> localText_{};
    // Where the loop last sent, parsed once and kept: RTP (and multiplexed RTCP), and RTCP
    // on its own port.
    UDPSocket::KeptPeer rtpDestination_;

    // Held by the pump only while it hands a frame over.
    std::mutex playedMutex_;
    Played playedTo_;
    const void* playedOwner_ = nullptr;

    // pump only: the source last written to remoteAddress_
    std::size_t lastFromLength_ = 0;
    std::array<char, 64> lastFrom_{};
    // the loop's buffers for this call's reads (a batch reads many calls at once)
    std::array<char, 64> receivedFrom_{};
    std::array<std::uint8_t, receiveBytes> received_{};

    // The lines of the next step, and of the next read, asked for ahead of them.
    void prefetchStep() const noexcept;
    void prefetchRead() const noexcept;

    // A rate change the pump makes between two steps while the asking thread waits. The
    // pump takes rateMutex_ only to read a change and to give its outcome, never across
    // the engine's calls.
    struct RateChange {
        std::uint32_t hz = 0;
        Clock::time_point busyUntil{};
        bool taken = false;
        bool inPump = false;
        bool done = false;
        std::exception_ptr error;
    };
    std::mutex rateMutex_;
    std::condition_variable rateChanged_;
    RateChange* rateChange_ = nullptr;  // under rateMutex_
    // Makes `change` here and now: the engine's rate, then the frame shape.
    void applyRate(RateChange& change);
    // pump only: the change asked, if any, made or (busy) left for the next turn.
    void serveRateChange(Clock::time_point now);

    UDPSocket::KeptPeer rtcpDestination_;

    mutable std::mutex stateMutex_;
    std::optional<std::string> remoteAddress_;
    std::optional<StreamStatistics> finalRecord_;

    std::mutex closeMutex_;
    bool closeDone_ = false;

    // real-time text and the recording copy, pumped every turn; the sockets under ioMutex_
    void pumpText(StepBuffers& buffers);
    void pumpRecording(StepBuffers& buffers);
    std::unique_ptr<UDPSocket> recordingThisEnd_;
    std::unique_ptr<UDPSocket> recordingFarEnd_;
};

}  // namespace Kelvor

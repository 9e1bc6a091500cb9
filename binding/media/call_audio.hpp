#pragma once
// One call's audio on the host, when the host plays and captures it (application mode):
// opens an audio device, plays every frame the call receives, hands every captured block
// to the call's media object, and keeps the device usable through hold, interruptions,
// device failures, route changes, mute and a loss of the system's media services. A
// failed device is reopened with a back-off that grows while devices keep dying young.
// Every change is kept in a short history and sent to any number of readers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "binding/events/broadcast.hpp"

namespace Kelvor {

class Call;
class Media;

enum class CallAudioState { idle, running, paused, recovering, stopped };
enum class CallAudioPause { held, interrupted, sessionInactive };
using CallAudioPauses = std::set<CallAudioPause>;

struct CallAudioRoute {
    enum class Reason { newDeviceAvailable, oldDeviceUnavailable, other };
    std::string output;
    std::string outputType;
    Reason reason = Reason::other;
    friend bool operator==(const CallAudioRoute&, const CallAudioRoute&) = default;
};

struct CallAudioTransition {
    enum class Kind {
        paused, interruptionEnded, routeChanged, muteChanged, deviceFailed, deviceRestored,
        started, resumed, mediaServicesLost, mediaServicesReset, stopped,
    };
    Kind kind = Kind::started;
    CallAudioPauses pauses;   // paused
    bool flag = false;        // interruptionEnded: shouldResume; muteChanged: muted
    CallAudioRoute route;     // routeChanged
    std::string text;         // deviceFailed
    int attempts = 0;         // deviceRestored

    static CallAudioTransition of(Kind kind) { return {kind, {}, false, {}, {}, 0}; }
    static CallAudioTransition paused(CallAudioPauses p) { return {Kind::paused, std::move(p), false, {}, {}, 0}; }
    static CallAudioTransition interruptionEnded(bool shouldResume) { return {Kind::interruptionEnded, {}, shouldResume, {}, {}, 0}; }
    static CallAudioTransition routeChanged(CallAudioRoute r) { return {Kind::routeChanged, {}, false, std::move(r), {}, 0}; }
    static CallAudioTransition muteChanged(bool muted) { return {Kind::muteChanged, {}, muted, {}, {}, 0}; }
    static CallAudioTransition deviceFailed(std::string why) { return {Kind::deviceFailed, {}, false, {}, std::move(why), 0}; }
    static CallAudioTransition deviceRestored(int attempts) { return {Kind::deviceRestored, {}, false, {}, {}, attempts}; }
    friend bool operator==(const CallAudioTransition&, const CallAudioTransition&) = default;
};

// Open streams of a device: `play` queues one frame after those already queued; `close`
// stops the device, after which `play` does nothing.
class CallAudioStreams {
public:
    virtual ~CallAudioStreams() = default;
    virtual void play(std::span<const std::int16_t> frame) = 0;
    virtual void close() = 0;
};

// Opens a device for one call. `capture` receives every captured block of mono samples at
// `sampleRate`; `failed` is told, once, when the open streams stop working for good. Both
// may be called on any thread, also after the streams closed. Throws when it cannot open.
class CallAudioDevice {
public:
    using Capture = std::function<void(std::span<const std::int16_t>)>;
    using Failed = std::function<void(const std::string&)>;
    virtual ~CallAudioDevice() = default;
    virtual std::shared_ptr<CallAudioStreams> open(std::uint32_t sampleRate, std::size_t frameSamples, Capture capture,
                                                   Failed failed) = 0;
};

// Where device work runs and what time it is. The standard one runs the work, one item at
// a time and in time order, on a thread of its own; a test steps it by hand.
class CallAudioTiming {
public:
    virtual ~CallAudioTiming() = default;
    virtual std::int64_t nowNs() = 0;
    virtual void after(double seconds, std::function<void()> work) = 0;
    static std::shared_ptr<CallAudioTiming> standard();
};

class CallAudio : public std::enable_shared_from_this<CallAudio> {
public:
    using Frame = std::vector<std::int16_t>;
    using Send = std::function<void(std::span<const std::int16_t>)>;
    static const std::vector<double> defaultRetryDelays;
    static constexpr std::size_t historyLimit = 64;

    // `retryDelays` (seconds) holds at least one value.
    static std::shared_ptr<CallAudio> make(std::uint32_t sampleRate, std::size_t frameSamples,
                                           Broadcast<Frame>::Reader frames, Send send,
                                           std::shared_ptr<CallAudioDevice> device,
                                           std::vector<double> retryDelays = defaultRetryDelays,
                                           std::shared_ptr<CallAudioTiming> timing = nullptr);
    // Over a call's media: its rate and frame, its played frames, and its `sendAudio`
    // (held weakly: a block captured after the media went is dropped). From `start` until
    // `close` the media's pump hands each frame played straight to the open streams.
    static std::shared_ptr<CallAudio> make(const std::shared_ptr<Media>& media, std::shared_ptr<CallAudioDevice> device,
                                           std::vector<double> retryDelays = defaultRetryDelays,
                                           std::shared_ptr<CallAudioTiming> timing = nullptr);
    ~CallAudio();
    CallAudio(const CallAudio&) = delete;
    CallAudio& operator=(const CallAudio&) = delete;

    CallAudioState state() const;
    std::uint32_t sampleRate() const { return sampleRate_; }
    CallAudioPauses pauses() const;
    std::vector<CallAudioTransition> history() const;
    Broadcast<CallAudioTransition>::Reader transitions();

    void start();
    void pause(CallAudioPause reason);
    void resume(CallAudioPause reason);
    void interruptionBegan() { pause(CallAudioPause::interrupted); }
    void interruptionEnded(bool shouldResume);
    void routeChanged(const CallAudioRoute& route);
    void setMuted(bool muted);
    // The newest peaks as 0 to 1 (a 16-bit peak over 32,767): of the block the microphone
    // last sent (0 while muted or closed) and of the frame last played.
    struct Levels {
        double microphone = 0;
        double speaker = 0;
    };
    Levels levels() const;
    void mediaServicesLost();
    void mediaServicesReset();
    // Closes this object when the call ends.
    void follow(Call& call);
    void close();

private:
    CallAudio(std::uint32_t sampleRate, std::size_t frameSamples, Send send, std::shared_ptr<CallAudioDevice> device,
              std::vector<double> retryDelays, std::shared_ptr<CallAudioTiming> timing);
    void scheduleOpen(double seconds);
    void attemptOpen(std::uint64_t ticket);
    void closeCurrent();
    void noteFailure(const std::string& text);
    void streamsFailed(std::uint64_t ticket, const std::string& text);
    void captured(std::span<const std::int16_t> block);
    void play(std::span<const std::int16_t> frame);
    void record(CallAudioTransition transition);
    void resumeLocked(CallAudioPause reason);

    const std::uint32_t sampleRate_;
    const std::size_t frameSamples_;
    const Send send_;
    const std::shared_ptr<CallAudioDevice> device_;
    const std::vector<double> retryDelays_;
    const std::shared_ptr<CallAudioTiming> timing_;
    const std::shared_ptr<Broadcast<CallAudioTransition>> broadcast_;
    // Muted capture sends these zeros, a piece at a time, so the audio thread allocates nothing.
    const std::vector<std::int16_t> zeros_;

    mutable std::mutex mutex_;
    std::shared_ptr<CallAudioStreams> current_;
    std::uint64_t generation_ = 0;
    CallAudioPauses pauses_;
    bool started_ = false;
    bool stopped_ = false;
    bool everOpened_ = false;
    bool failing_ = false;
    int attempts_ = 0;
    std::optional<std::int64_t> openedAt_;
    int shortLivedInARow_ = 0;
    bool openScheduled_ = false;
    bool muted_ = false;
    std::optional<CallAudioRoute> lastRoute_;
    CallAudioState state_ = CallAudioState::idle;
    std::vector<CallAudioTransition> history_;
    // The frames to play, until `start` hands them to the playback thread.
    std::optional<Broadcast<Frame>::Reader> frames_;
    // Or the media whose pump plays them (its `playTo`), when made over one.
    std::weak_ptr<Media> media_;
    // Asks the media to stop handing frames over; returns once it no longer does.
    void stopPlayingFromMedia();
    // Peaks of the newest captured block and played frame, written by the audio threads.
    std::atomic<std::uint16_t> capturePeak_{0};
    std::atomic<std::uint16_t> playPeak_{0};
    // Set by `close`: the playback and call-watching threads leave at their next look.
    std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace Kelvor

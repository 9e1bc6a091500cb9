/*
 * Keeps one call's device streams open while they are wanted, moving received frames to them and
 * captured blocks to the sender. Opening and closing are queued on a timing object, while the
 * methods that change state do so under one mutex and leave the slow work to that queue. A
 * generation number marks each queued open and each set of streams, so results and failures that
 * arrive late can be recognised and dropped. Background work holds the object weakly, which is why
 * it must be owned by a shared pointer and is built through `make`. Closing is final: a stopped
 * object cannot be started again.
 */
#include "binding/media/call_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "binding/calls/call.hpp"
#include "binding/events/event.hpp"
#include "binding/media/media.hpp"

namespace Kelvor {

// Seconds to wait, indexed by `noteFailure`; the last value repeats once the index runs past the
// end.
const std::vector<double> CallAudio::defaultRetryDelays{0, 0.1, 0.25, 0.5, 1, 2};

namespace {

using namespace std::chrono_literals;

// The standard timing: one thread that runs each item at its time, in time order (items
// due at the same moment in the order given).
class WorkerTiming final : public CallAudioTiming {
public:
    // `state_` is declared before `thread_`, so it exists when the thread starts. The thread's
    // lambda holds its own share of it.
    WorkerTiming() : state_(std::make_shared<State>()), thread_([state = state_] { loop(*state); }) {
        // Named, so a profile (or a count of what is left running) can tell it from the rest.
        (void)::pthread_setname_np(thread_.native_handle(), "call audio");
    }
    // An item already running is finished before a join returns; items still queued are not run,
    // since the loop tests `stopping` before it takes the next one.
    ~WorkerTiming() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        // The last owner may let go from inside an item: the thread then ends by itself,
        // on the state it shares, which outlives this object.
        if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();
        else thread_.join();
    }
    // The steady clock does not jump when the system's time is set, so differences between two
    // readings are real durations.
    std::int64_t nowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // A negative delay counts as 0. The item is only queued here, never run, so a caller may hold
    // a lock that the item itself will take.
    void after(double seconds, std::function<void()> work) override {
        const auto at = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(seconds, 0.0)));
        // The item may hold the timing's last owner: once it is queued the worker may run it and
        // end the timing, so only this call's own hold on the state is used from then on.
        const std::shared_ptr<State> state = state_;
        {
            std::lock_guard lock(state->mutex);
            state->work.emplace(at, std::move(work));
        }
        state->wake.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        // A multimap keeps entries with equal keys in insertion order, which gives items due at
        // the same moment their order.
        std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> work;
        bool stopping = false;
    };

    // Each wait is followed by a fresh look at the queue from the top. That covers spurious
    // wake-ups, a stop, and a new item due earlier than the one being waited for.
    static void loop(State& state) {
        std::unique_lock lock(state.mutex);
        while (!state.stopping) {
            if (state.work.empty()) {
                state.wake.wait(lock);
                continue;
            }
            const auto at = state.work.begin()->first;
            if (std::chrono::steady_clock::now() < at) {
                state.wake.wait_until(lock, at);
                continue;
            }
            auto work = std::move(state.work.begin()->second);
            state.work.erase(state.work.begin());
            // The item runs unlocked because it may call `after`, which takes this same mutex.
            lock.unlock();
            work();
            // Destroying the item can run the timing's destructor, which locks the mutex, so this
            // has to happen before the lock is taken again.
            work = nullptr;  // may end the timing itself: only `state` is read after this
            lock.lock();
        }
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<CallAudioTiming> CallAudioTiming::standard() { return std::make_shared<WorkerTiming>(); }

// An empty list of delays is replaced by the default, so `noteFailure` can subtract 1 from its
// size without wrapping. The block of zeros has at least 960 samples, however small the frame is.
CallAudio::CallAudio(std::uint32_t sampleRate, std::size_t frameSamples, Send send,
                     std::shared_ptr<CallAudioDevice> device, std::vector<double> retryDelays,
                     std::shared_ptr<CallAudioTiming> timing)
    : sampleRate_(sampleRate),
      frameSamples_(frameSamples),
      send_(std::move(send)),
      device_(std::move(device)),
      retryDelays_(retryDelays.empty() ? defaultRetryDelays : std::move(retryDelays)),
      timing_(timing ? std::move(timing) : CallAudioTiming::standard()),
      broadcast_(Broadcast<CallAudioTransition>::make("org.kelvor.call-audio.transitions", historyLimit)),
      zeros_(std::max<std::size_t>(frameSamples, 960), 0) {}

// Setting `quit_` lets the detached threads leave at their next look, within about 100 ms when
// they are waiting; they share the flag, so it outlives this object.
CallAudio::~CallAudio() {
    quit_->store(true);
    // A frame the pump is handing over ends before this object does.
    stopPlayingFromMedia();
}

std::shared_ptr<CallAudio> CallAudio::make(std::uint32_t sampleRate, std::size_t frameSamples,
                                           Broadcast<Frame>::Reader frames, Send send,
                                           std::shared_ptr<CallAudioDevice> device, std::vector<double> retryDelays,
                                           std::shared_ptr<CallAudioTiming> timing) {
    // The constructor is private, so `std::make_shared` cannot reach it.
    std::shared_ptr<CallAudio> audio(
        new CallAudio(sampleRate, frameSamples, std::move(send), std::move(device), std::move(retryDelays), std::move(timing)));
    audio->frames_.emplace(std::move(frames));
    return audio;
}

// `frames_` stays empty here, and that is how `start` knows to use the media's pump instead of a
// playback thread.
std::shared_ptr<CallAudio> CallAudio::make(const std::shared_ptr<Media>& media, std::shared_ptr<CallAudioDevice> device,
                                           std::vector<double> retryDelays, std::shared_ptr<CallAudioTiming> timing) {
    std::weak_ptr<Media> weak = media;
    Send send = [weak](std::span<const std::int16_t> block) {
        if (auto m = weak.lock(); m && m->pumpsFrames()) m->sendAudio(block);
    };
    std::shared_ptr<CallAudio> audio(new CallAudio(media->sampleRate(), media->frameSamples(), std::move(send),
                                                   std::move(device), std::move(retryDelays), std::move(timing)));
    audio->media_ = media;
    return audio;
}

void CallAudio::stopPlayingFromMedia() {
    if (auto media = media_.lock()) media->playTo(this, nullptr);
}

CallAudioState CallAudio::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

CallAudioPauses CallAudio::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

std::vector<CallAudioTransition> CallAudio::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

Broadcast<CallAudioTransition>::Reader CallAudio::transitions() { return broadcast_->stream(historyLimit); }

// Called with `mutex_` held, so the history and the broadcast receive transitions in the same
// order. At 64 entries the oldest one is erased first, leaving 63 plus the new one.
void CallAudio::record(CallAudioTransition transition) {
    if (history_.size() >= historyLimit) {
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - historyLimit + 1));
    }
    history_.push_back(transition);
    broadcast_->send(transition);
}

void CallAudio::start() {
    std::optional<Broadcast<Frame>::Reader> frames;
    {
        std::lock_guard lock(mutex_);
        if (started_ || stopped_) return;
        started_ = true;
        // A pause set before the start keeps the device closed; removing the last reason then
        // opens it. Without a pause the state stays idle until the queued open has finished.
        if (!pauses_.empty()) {
            state_ = CallAudioState::paused;
        } else {
            scheduleOpen(0);
        }
        frames = std::move(frames_);
        // Moving from an optional leaves it holding a moved-from reader, so it is emptied
        // explicitly.
        frames_.reset();
    }
    if (!frames) {
        // Over a call's media: its pump plays each frame here as the engine gives it. The
        // media holds this object by address only; `close` and the destructor take it back,
        // and a `close` that came while it was being handed over takes it back here.
        auto media = media_.lock();
        if (!media) return;
        media->playTo(this, [this](std::span<const std::int16_t> frame) { play(frame); });
        bool stopped = false;
        {
            std::lock_guard lock(mutex_);
            stopped = stopped_;
        }
        if (stopped) media->playTo(this, nullptr);
        return;
    }
    // The playback thread holds this object weakly and leaves when told, when the frames
    // end, or when the object is gone.
    std::weak_ptr<CallAudio> weak = weak_from_this();
    std::thread([weak, quit = quit_, reader = std::move(*frames)]() mutable {
        while (!quit->load()) {
            // An empty result means either a time-out or the end of the frames, and `ended` tells
            // them apart. The short wait bounds how long a stop goes unnoticed.
            auto frame = reader.next(100ms);
            if (!frame) {
                if (reader.ended()) return;
                continue;
            }
            // Owned only while one frame is played, so this thread does not keep the object alive
            // between frames.
            auto self = weak.lock();
            if (!self) return;
            self->play(*frame);
        }
    }).detach();
}

namespace {

// Samples are widened to int before negation, since -32768 has no positive 16-bit counterpart. Its
// peak of 32768 is then capped at 32767, so a level never exceeds 1.0.
std::uint16_t peakOf(std::span<const std::int16_t> samples) {
    int peak = 0;
    for (std::int16_t v : samples) peak = std::max(peak, v < 0 ? -int(v) : int(v));
    return static_cast<std::uint16_t>(std::min(peak, 32767));
}

}  // namespace

// The streams are copied under the lock and played outside it, so a slow device does not block the
// other methods. A frame that arrives with no streams open is dropped and sets the peak to 0.
void CallAudio::play(std::span<const std::int16_t> frame) {
    std::shared_ptr<CallAudioStreams> streams;
    {
        std::lock_guard lock(mutex_);
        streams = current_;
    }
    playPeak_.store(streams ? peakOf(frame) : 0, std::memory_order_relaxed);
    if (streams) streams->play(frame);
}

CallAudio::Levels CallAudio::levels() const {
    // Relaxed order is enough because each peak is a number on its own that guards no other data;
    // the two may come from slightly different moments.
    return {capturePeak_.load(std::memory_order_relaxed) / 32767.0, playPeak_.load(std::memory_order_relaxed) / 32767.0};
}

// Called with `mutex_` held, and queues at most one open at a time; a request made while one is
// pending keeps the earlier one and its delay. The timing must not run the item inside `after`,
// because `attemptOpen` locks the same mutex.
void CallAudio::scheduleOpen(double seconds) {
    if (openScheduled_) return;
    openScheduled_ = true;
    const std::uint64_t ticket = generation_;
    std::weak_ptr<CallAudio> weak = weak_from_this();
    timing_->after(seconds, [weak, ticket] {
        if (auto self = weak.lock()) self->attemptOpen(ticket);
    });
}

void CallAudio::attemptOpen(std::uint64_t ticket) {
    {
        std::lock_guard lock(mutex_);
        openScheduled_ = false;
        // The situation may have changed since this was queued: streams were closed, the object
        // stopped, a pause began, or another open succeeded.
        if (ticket != generation_ || stopped_ || !pauses_.empty() || current_) return;
    }
    std::weak_ptr<CallAudio> weak = weak_from_this();
    std::shared_ptr<CallAudioStreams> streams;
    std::optional<std::string> error;
    try {
        // Opened without the lock, since this can be slow and the callbacks given here take the
        // mutex. They hold the object weakly, so the device does not keep it alive.
        streams = device_->open(
            sampleRate_, frameSamples_,
            [weak](std::span<const std::int16_t> block) {
                if (auto self = weak.lock()) self->captured(block);
            },
            [weak, ticket](const std::string& why) {
                if (auto self = weak.lock()) self->streamsFailed(ticket, why);
            });
        if (!streams) error = "the audio device opened no streams";
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "the audio device failed to open";
    }
    std::shared_ptr<CallAudioStreams> stale;
    {
        std::lock_guard lock(mutex_);
        ++attempts_;
        if (error) {
            noteFailure(*error);
        } else if (ticket == generation_ && !stopped_ && pauses_.empty()) {
            current_ = streams;
            // Open streams are known by their ticket plus 1: opened with ticket 4, they run at
            // generation 5, the match `streamsFailed` looks for. Closing them moves on to 6, so a
            // late failure report is ignored.
            ++generation_;
            state_ = CallAudioState::running;
            record(failing_     ? CallAudioTransition::deviceRestored(attempts_)
                   : everOpened_ ? CallAudioTransition::of(CallAudioTransition::Kind::resumed)
                                 : CallAudioTransition::of(CallAudioTransition::Kind::started));
            failing_ = false;
            everOpened_ = true;
            openedAt_ = timing_->nowNs();
        } else {
            stale = streams;
        }
    }
    if (stale) timing_->after(0, [stale] { stale->close(); });
}

// Called with `mutex_` held. The close is queued rather than made here, which keeps device work
// outside the lock. With the standard timing, an open queued afterwards with no delay runs after
// this close, so the old streams are closed before new ones open.
void CallAudio::closeCurrent() {
    if (!current_) return;
    auto streams = std::move(current_);
    current_.reset();
    ++generation_;
    timing_->after(0, [streams] { streams->close(); });
}

// Only the first failure of a streak is recorded and resets the attempt count; later ones just
// lengthen the wait. With the default delays, repeated failed opens wait 0, 0.1, 0.25 seconds and
// so on. Streams that die less than 2 seconds after opening also raise `shortLivedInARow_`, so
// after three such deaths in a row the first wait is entry 3, 0.5 seconds. A streak that begins 2
// seconds or more after the last opening sets that count back to 0.
void CallAudio::noteFailure(const std::string& text) {
    if (!failing_) {
        failing_ = true;
        attempts_ = 0;
        if (!openedAt_ || timing_->nowNs() - *openedAt_ > 1'999'999'999) {
            shortLivedInARow_ = 0;
        } else {
            ++shortLivedInARow_;
        }
        record(CallAudioTransition::deviceFailed(text));
    }
    state_ = CallAudioState::recovering;
    const std::size_t last = retryDelays_.size() - 1;
    const auto i = std::min<std::size_t>(last, static_cast<std::size_t>(attempts_ + shortLivedInARow_));
    scheduleOpen(retryDelays_[i]);
}

void CallAudio::streamsFailed(std::uint64_t ticket, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (ticket + 1 != generation_ || !current_ || stopped_) return;
    closeCurrent();
    noteFailure(text);
}

// The flags are read under the lock, but the block is sent outside it, so `send_` may take its
// time or call back into this object. Blocks that arrive before the streams are installed or after
// they are closed are dropped.
void CallAudio::captured(std::span<const std::int16_t> block) {
    bool open = false, muted = false;
    {
        std::lock_guard lock(mutex_);
        open = current_ != nullptr;
        muted = muted_;
    }
    if (!open || block.empty()) return;
    capturePeak_.store(muted ? 0 : peakOf(block), std::memory_order_relaxed);
    if (!muted) {
        send_(block);
        return;
    }
    // Silence of the same length keeps the stream of samples continuous while muted. With 960
    // zeros, a block of 2000 samples goes out as 960, 960 and 80.
    for (std::size_t at = 0; at < block.size(); at += zeros_.size()) {
        send_(std::span<const std::int16_t>(zeros_.data(), std::min(zeros_.size(), block.size() - at)));
    }
}

// Reasons form a set, so giving the same one twice has no further effect, and each must be resumed
// by itself. Before `start` the reason is kept and recorded, but the state stays idle.
void CallAudio::pause(CallAudioPause reason) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (!pauses_.insert(reason).second) return;
    record(CallAudioTransition::paused(pauses_));
    closeCurrent();
    if (started_) state_ = CallAudioState::paused;
}

void CallAudio::resume(CallAudioPause reason) {
    std::lock_guard lock(mutex_);
    resumeLocked(reason);
}

// Expects `mutex_` to be held, so that `interruptionEnded` can use it without locking twice. If
// held and interrupted are both set, resuming held only records the remaining pause; resuming
// interrupted then queues the open. The resumed transition comes from `attemptOpen`, once the
// device is really open.
void CallAudio::resumeLocked(CallAudioPause reason) {
    if (stopped_) return;
    if (pauses_.erase(reason) == 0) return;
    if (!pauses_.empty()) {
        record(CallAudioTransition::paused(pauses_));
        return;
    }
    if (started_) scheduleOpen(0);
}

// With `shouldResume` false the interrupted reason stays set, and the device stays closed until
// `resume` is called for it.
void CallAudio::interruptionEnded(bool shouldResume) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    record(CallAudioTransition::interruptionEnded(shouldResume));
    if (shouldResume && pauses_.contains(CallAudioPause::interrupted)) resumeLocked(CallAudioPause::interrupted);
}

// Only records the change; the streams are left as they are. A route equal to the last one, its
// reason included, is ignored.
void CallAudio::routeChanged(const CallAudioRoute& route) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (lastRoute_ && *lastRoute_ == route) return;
    lastRoute_ = route;
    record(CallAudioTransition::routeChanged(route));
}

// The streams stay open: `captured` reads the flag for each block, so muting needs no reopening
// and also works before `start`.
void CallAudio::setMuted(bool muted) {
    std::lock_guard lock(mutex_);
    if (stopped_ || muted == muted_) return;
    muted_ = muted;
    record(CallAudioTransition::muteChanged(muted));
}

void CallAudio::mediaServicesLost() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    record(CallAudioTransition::of(CallAudioTransition::Kind::mediaServicesLost));
    closeCurrent();
    failing_ = true;
    attempts_ = 0;
    // Raised even when no streams were open, so an open already queued or in progress is void.
    // Clearing `openScheduled_` lets `mediaServicesReset` queue a new one; none is queued here. As
    // `failing_` is set, the next successful open is recorded as a restored device.
    ++generation_;
    openScheduled_ = false;
    if (started_) state_ = CallAudioState::recovering;
}

void CallAudio::mediaServicesReset() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    record(CallAudioTransition::of(CallAudioTransition::Kind::mediaServicesReset));
    closeCurrent();
    // After a loss the streak is already under way and its attempt count is kept; a reset that
    // comes without one starts a streak here.
    if (!failing_) {
        failing_ = true;
        attempts_ = 0;
    }
    ++generation_;
    openScheduled_ = false;
    // While a pause is in force nothing is queued; resuming the last reason opens the device.
    if (started_ && pauses_.empty()) {
        state_ = CallAudioState::recovering;
        scheduleOpen(0);
    }
}

// The event reader is taken before the thread starts, and the thread keeps no reference to `call`.
// Either the ended event or the end of the event stream closes this object; a plain time-out only
// leads to another look.
void CallAudio::follow(Call& call) {
    std::weak_ptr<CallAudio> weak = weak_from_this();
    std::thread([weak, quit = quit_, events = call.events()]() mutable {
        while (!quit->load()) {
            auto event = events.next(100ms);
            const bool over = event ? event->kind == KelvorEventKind::callEnded : events.ended();
            if (!over) continue;
            if (auto self = weak.lock()) self->close();
            return;
        }
    }).detach();
}

void CallAudio::close() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // Set under the lock before the media is asked to stop, so a `start` running at the same
        // time sees it after its own hand-over. Later calls to `close` return early.
        stopped_ = true;
        closeCurrent();
        ++generation_;
        state_ = CallAudioState::stopped;
        record(CallAudioTransition::of(CallAudioTransition::Kind::stopped));
        frames_.reset();
    }
    quit_->store(true);
    // Done without the lock: the media returns only when no frame is being handed over, and such a
    // frame needs `mutex_` in `play`, so holding it here could deadlock.
    stopPlayingFromMedia();
    broadcast_->finish();
}

}  // namespace Kelvor
